#include "colorize/whole_image.h"

#include <gtest/gtest.h>

TEST(WholeImage, FlipRowsReversesRowsAndUndoesItself) {
  const Plane source{1, 2, 3, 4, 5, 6};  // 3 x 2
  const Plane flipped = flip_rows(source, 3, 2);
  EXPECT_EQ(flipped, (Plane{4, 5, 6, 1, 2, 3}));
  EXPECT_EQ(flip_rows(flipped, 3, 2), source);
  EXPECT_EQ(flip_rows(Plane{7, 8, 9}, 1, 3), (Plane{9, 8, 7}));
}
