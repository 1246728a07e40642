#pragma once
#include <cstdint>

#include "colorize/color_space.h"

// Fills the 5 x 5 window around (y, x): entry (dy + 2) x 5 + (dx + 2). Entries outside the
// plane get the value -1 and the centre's index.
void gather_window5(int32_t* indices, float* values, int32_t x, const Plane& plane, int32_t y,
                    int32_t w, int32_t h);

// Places each low-resolution pixel's Y, U, V on the high-resolution pixel of the 5 x 5 window
// whose gray value is closest to its luminance. The seed planes hold 0 on entry. The zoom
// factor must be a whole number, so that the walk visits one position per low pixel.
void seed_colors(const Yuv& low, const Plane& gray, int32_t hw, int32_t hh, double zoom,
                 Yuv& seeds);

// Seeded pixels (seed Y not 0) take the seed's colour, every other pixel the gray value.
void make_marked_image(const Yuv& seeds, const Plane& gray, Plane& marked_r, Plane& marked_g,
                       Plane& marked_b);

// The gray image and the marked image of a run.
struct SeedImages {
  Plane gray;
  Plane marked_r, marked_g, marked_b;
};

// Converts both inputs, seeds and builds the marked image. Takes the inputs over so that their
// planes are released as soon as they are converted.
SeedImages make_seed_images(PlanarImage low, PlanarImage high, double zoom);
