#include "colorize/color_space.h"

#include <cstddef>

// Every formula widens its single-precision operands to double, keeps the parentheses in the
// order written and rounds once to single where the result is stored.
namespace {
constexpr float kYR = 0.299f, kYG = 0.587f, kYB = 0.114f;
constexpr float kUR = 0.169f, kUG = 0.331f, kUB = 0.5f;
constexpr float kVR = 0.5f, kVG = 0.419f, kVB = 0.081f;
constexpr float kRV = 1.4075f, kGU = 0.3455f, kGV = 0.7169f, kBU = 1.779f;
constexpr float kIR = 0.596f, kIG = 0.275f, kIB = 0.321f;
constexpr float kQR = 0.212f, kQG = 0.523f, kQB = 0.311f;
constexpr float kRI = 0.9563f, kRQ = 0.621f, kGI = 0.2721f, kGQ = 0.6474f, kBI = 1.107f,
                kBQ = 1.7046f;
}  // namespace

float luminance(float r, float g, float b) {
  return static_cast<float>((double(kYR) * r + double(kYG) * g) + double(kYB) * b);
}

Yuv rgb_to_yuv(const Plane& r, const Plane& g, const Plane& b) {
  const size_t n = r.size();
  Yuv out{Plane(n), Plane(n), Plane(n)};
  for (size_t k = 0; k < n; ++k) {
    const double R = r[k], G = g[k], B = b[k];
    // Passing the float inputs through luminance, not the widened R, G, B, keeps Y identical to
    // the other routines.
    out.y[k] = luminance(r[k], g[k], b[k]);
    // For pure red (1, 0, 0): U = 0 - (0.169 + 0) + 0.5 = 0.331 and V = (0.5 - 0) - 0 + 0.5 = 1.0.
    out.u[k] = static_cast<float>((double(kUB) * B - (double(kUR) * R + double(kUG) * G)) + 0.5);
    out.v[k] = static_cast<float>(((double(kVR) * R - double(kVG) * G) - double(kVB) * B) + 0.5);
  }
  return out;
}

Rgb yuv_to_rgb(float y, float u, float v) {
  // Taking 0.5 off in double makes U and V exactly 0 for neutral chroma, so all three channels
  // come out as Y unchanged.
  const double Y = y, U = double(u) - 0.5, V = double(v) - 0.5;
  return {static_cast<float>(Y + double(kRV) * V),
          static_cast<float>((Y - double(kGU) * U) - double(kGV) * V),
          static_cast<float>(Y + double(kBU) * U)};
}

Yiq rgb_to_yiq(const Plane& r, const Plane& g, const Plane& b) {
  const size_t n = r.size();
  Yiq out{Plane(n), Plane(n), Plane(n)};
  for (size_t k = 0; k < n; ++k) {
    const double R = r[k], G = g[k], B = b[k];
    out.y[k] = luminance(r[k], g[k], b[k]);
    out.i[k] = static_cast<float>((double(kIR) * R - double(kIG) * G) - double(kIB) * B);
    out.q[k] = static_cast<float>((double(kQR) * R - double(kQG) * G) + double(kQB) * B);
  }
  return out;
}

void yiq_to_rgb(Plane& y_to_r, Plane& i_to_g, Plane& q_to_b) {
  const size_t n = y_to_r.size();
  for (size_t k = 0; k < n; ++k) {
    // All three inputs of pixel k are read before any of them is overwritten, which is what lets
    // the conversion run in place.
    const double Y = y_to_r[k], I = i_to_g[k], Q = q_to_b[k];
    y_to_r[k] = static_cast<float>((Y + double(kRI) * I) + double(kRQ) * Q);
    i_to_g[k] = static_cast<float>((Y - double(kGI) * I) - double(kGQ) * Q);
    q_to_b[k] = static_cast<float>((Y - double(kBI) * I) + double(kBQ) * Q);
  }
}

Plane luminance_plane(const Plane& r, const Plane& g, const Plane& b) {
  Plane y(r.size());
  for (size_t k = 0; k < y.size(); ++k) y[k] = luminance(r[k], g[k], b[k]);
  return y;
}
