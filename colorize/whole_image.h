#pragma once
#include <cstdint>
#include <string>

#include "image_io/plane.h"

// Row r of the result is row h - 1 - r of the source.
Plane flip_rows(const Plane& source, int32_t w, int32_t h);

// Reads "gray.bmp" and "mask.bmp" back, solves them as one block with the rows reversed, in
// the calling process, and writes "Result.bmp". Both files must be `width` x `height`;
// otherwise, or when a file cannot be read or written, it gives false with "<file>: <reason>"
// in `error`, and "whole image: <reason>" when the block cannot be solved.
bool solve_whole_image(int32_t width, int32_t height, std::string& error);
