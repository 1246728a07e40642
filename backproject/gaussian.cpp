#include "backproject/gaussian.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace {

bool is_valid_kernel_size(int size) { return size >= 1 && size % 2 == 1; }

int clamp_index(int index, int size) { return std::min(std::max(index, 0), size - 1); }

// One output pixel, every tap clamped to the plane on its own.
float clamped_pixel(const float* input, int width, int height, const float* kernel, int ksize,
                    int row, int column) {
  const int h = ksize / 2;
  float sum = 0.0f;
  for (int a = -h; a <= h; ++a) {
    const int x = clamp_index(column + a, width);
    for (int b = -h; b <= h; ++b) {
      const int y = clamp_index(row + b, height);
      const double tap = kernel[(a + h) * ksize + (b + h)];
      sum = static_cast<float>(double(sum) + double(input[std::size_t(y) * width + x]) * tap);
    }
  }
  return sum;
}

// Neighbouring interior pixels filtered together. A fixed count lets the compiler vectorise
// the pixel loop at -O2, where it leaves loops of unknown length scalar.
constexpr int kBlockPixels = 32;

// Output columns [column, column + kBlockPixels) of one row, where no column offset leaves the
// plane. Every pixel takes its taps in the same order as clamped_pixel, so the results are the
// same bits; only the row of each tap is clamped.
void interior_block(const float* input, int width, int height, const float* kernel, int ksize,
                    int row, int column, float* output_row) {
  const int h = ksize / 2;
  float sum[kBlockPixels] = {};
  for (int a = -h; a <= h; ++a) {
    for (int b = -h; b <= h; ++b) {
      const float* source =
          input + std::size_t(clamp_index(row + b, height)) * width + (column + a);
      const double tap = kernel[(a + h) * ksize + (b + h)];
      for (int i = 0; i < kBlockPixels; ++i)
        sum[i] = static_cast<float>(double(sum[i]) + double(source[i]) * tap);
    }
  }
  std::copy(sum, sum + kBlockPixels, output_row + column);
}

// Output rows [first, end) of the filtered plane, from the unfiltered `input`.
// Columns from h to width - h - 1 reach no edge with any column offset: they go in blocks, and
// the edge columns pixel by pixel. The last block ends at the last interior column and may
// overlap the one before it, which writes the overlapped pixels again with the same bits; only
// an interior narrower than a block goes pixel by pixel as a whole.
void convolve_rows(const float* input, int width, int height, const float* kernel, int ksize,
                   int first, int end, float* output) {
  const int h = ksize / 2;
  const int interior_end = width - h;
  for (int row = first; row < end; ++row) {
    float* output_row = output + std::size_t(row) * width;
    int x = 0;
    for (; x < h && x < width; ++x)
      output_row[x] = clamped_pixel(input, width, height, kernel, ksize, row, x);
    if (x + kBlockPixels <= interior_end) {
      for (; x + kBlockPixels <= interior_end; x += kBlockPixels)
        interior_block(input, width, height, kernel, ksize, row, x, output_row);
      if (x < interior_end) {
        interior_block(input, width, height, kernel, ksize, row, interior_end - kBlockPixels,
                       output_row);
        x = interior_end;
      }
    }
    for (; x < width; ++x)
      output_row[x] = clamped_pixel(input, width, height, kernel, ksize, row, x);
  }
}

}  // namespace

void make_gaussian_kernel(float* kernel, float sigma, int size) {
  if (!is_valid_kernel_size(size)) return;
  const int c = size / 2;
  auto cell = [&](int row, int column) -> float& { return kernel[row * size + column]; };

  const float k = static_cast<float>(1.0 / (2.0 * double(sigma) * double(sigma)));
  cell(c, c) = 1.0f;
  float sum = 1.0f;

  // Each distance from the centre costs one exponential; every other cell is a product.
  std::vector<float> g(std::size_t(c) + 1, 1.0f);
  for (int i = 1; i <= c; ++i) {
    const float t = static_cast<float>(-double(i * i) * double(k));
    g[i] = static_cast<float>(std::exp(double(t)));
    cell(c, c - i) = g[i];
    cell(c, c + i) = g[i];
    cell(c - i, c) = g[i];
    cell(c + i, c) = g[i];
    sum = static_cast<float>(double(sum) + 4.0 * double(g[i]));
  }
  for (int r = 1; r <= c; ++r) {
    for (int j = 1; j <= c; ++j) {
      const float p = static_cast<float>(double(g[j]) * double(g[r]));
      cell(c - r, c - j) = p;
      cell(c + r, c - j) = p;
      cell(c - r, c + j) = p;
      cell(c + r, c + j) = p;
      sum = static_cast<float>(double(sum) + 4.0 * double(p));
    }
  }

  for (int i = 0; i < size * size; ++i)
    kernel[i] = static_cast<float>(double(kernel[i]) / double(sum));
}

void convolve_clamped(float* image, int width, int height, const float* kernel, int ksize,
                      float* scratch, RowWorkers& workers) {
  if (!is_valid_kernel_size(ksize) || width <= 0 || height <= 0) return;
  const std::size_t count = std::size_t(width) * height;
  std::vector<float> own_copy;
  if (!scratch) {
    own_copy.resize(count);
    scratch = own_copy.data();
  }
  std::copy(image, image + count, scratch);
  // Each output row reads only the copy and writes only itself.
  workers.for_rows(height, [&](int32_t first, int32_t end) {
    convolve_rows(scratch, width, height, kernel, ksize, first, end, image);
  });
}

void bilinear_weights(BilinearWeights& weights, float x, float y) {
  const float fx = x - std::trunc(x);
  const float fy = y - std::trunc(y);
  const float w00 = static_cast<float>((1.0 - double(fx)) * (1.0 - double(fy)));
  const float w01 = static_cast<float>((1.0 - double(fx)) * double(fy));
  const float w10 = static_cast<float>(double(fx) * (1.0 - double(fy)));
  const float w11 = static_cast<float>(double(fx) * double(fy));
  const float sum = static_cast<float>(((double(w00) + double(w01)) + double(w10)) + double(w11));
  weights.w00 = static_cast<float>(double(w00) / double(sum));
  weights.w01 = static_cast<float>(double(w01) / double(sum));
  weights.w10 = static_cast<float>(double(w10) / double(sum));
  weights.w11 = static_cast<float>(double(w11) / double(sum));
}
