#pragma once
#include <cstdint>

#include "workers/row_workers.h"

// Interpolation weights of a fractional position; first digit column step, second row step.
struct BilinearWeights {
  float w00 = 0, w01 = 0, w10 = 0, w11 = 0;
};

// Fills size x size cells (row-major) with a normalised Gaussian of standard deviation sigma.
// An even or non-positive size leaves the kernel untouched.
void make_gaussian_kernel(float* kernel, float sigma, int size);

// Filters the plane in place with a ksize x ksize kernel, replicating edge pixels. `scratch`
// (width x height floats, or null) receives the unfiltered input. An even or non-positive
// ksize leaves the plane untouched. The rows are shared among the threads of `workers`; every
// pixel takes its taps in the same order, so the result has the same bits for any number.
void convolve_clamped(float* image, int width, int height, const float* kernel, int ksize,
                      float* scratch, RowWorkers& workers);

// The weights of the four pixels around (x, y); x and y are finite and not negative.
void bilinear_weights(BilinearWeights& weights, float x, float y);
