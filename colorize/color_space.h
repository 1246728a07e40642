#pragma once
#include "image_io/plane.h"

struct Yuv {
  Plane y, u, v;
};
struct Yiq {
  Plane y, i, q;
};
struct Rgb {
  float r, g, b;
};

Yuv rgb_to_yuv(const Plane& r, const Plane& g, const Plane& b);
Rgb yuv_to_rgb(float y, float u, float v);
Yiq rgb_to_yiq(const Plane& r, const Plane& g, const Plane& b);
// Converts in place: R over Y, G over I, B over Q.
void yiq_to_rgb(Plane& y_to_r, Plane& i_to_g, Plane& q_to_b);

// The luminance shared by YUV and YIQ, for one pixel.
float luminance(float r, float g, float b);

// The Y plane of rgb_to_yuv alone, for images whose chroma is not needed.
Plane luminance_plane(const Plane& r, const Plane& g, const Plane& b);
