/*
 * Tests that flip_rows reverses row order and is its own inverse, and that solve_whole_image
 * refuses missing or wrongly sized read-backs before writing anything.
 */
#include "colorize/whole_image.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

TEST(WholeImage, FlipRowsReversesRowsAndUndoesItself) {
  const Plane source{1, 2, 3, 4, 5, 6};  // 3 x 2
  const Plane flipped = flip_rows(source, 3, 2);
  EXPECT_EQ(flipped, (Plane{4, 5, 6, 1, 2, 3}));
  EXPECT_EQ(flip_rows(flipped, 3, 2), source);
  EXPECT_EQ(flip_rows(Plane{7, 8, 9}, 1, 3), (Plane{9, 8, 7}));
}

TEST(WholeImage, RefusesReadBacksThatAreMissingOrOfAnotherSize) {
  TempDir dir;
  WorkingDirectory in(dir.path());
  // 4 x 3 pixels of 3 bytes each, all 100; the same bytes also serve for the 3 x 4 mask.
  const Rgb8 gray(4 * 3 * 3, 100);
  std::string error;
  EXPECT_FALSE(solve_whole_image(4, 3, error));
  EXPECT_NE(error.find("gray.bmp"), std::string::npos) << error;

  write_bmp("gray.bmp", 4, 3, gray);
  write_bmp("mask.bmp", 3, 4, gray);
  error.clear();
  EXPECT_FALSE(solve_whole_image(4, 3, error));
  EXPECT_NE(error.find("mask.bmp"), std::string::npos) << error;

  write_bmp("mask.bmp", 4, 3, gray);
  error.clear();
  // Both files are 4 x 3 now, so asking for 5 x 3 fails on gray.bmp, the file read first.
  EXPECT_FALSE(solve_whole_image(5, 3, error));
  EXPECT_NE(error.find("gray.bmp"), std::string::npos) << error;
  EXPECT_FALSE(file_exists("Result.bmp"));
}
