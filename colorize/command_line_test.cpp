/*
 * Checks flag parsing against strtol's rules with 32-bit saturation, and each outcome of the size
 * check together with the zoom it reports.
 */
#include "colorize/command_line.h"

#include <gtest/gtest.h>

TEST(CommandLine, FlagReadsAsAnInteger) {
  struct Case {
    const char* text;
    bool on;
  };
  // Leading space, a sign and trailing text still read 1; "0x1" reads 0, stopping at the x; values
  // past 32 bits saturate instead of wrapping to 1.
  for (const Case& c : {Case{"1", true},
                        {"01", true},
                        {"+1", true},
                        {" 1", true},
                        {"\t1", true},
                        {"1.5", true},
                        {"1abc", true},
                        {"0", false},
                        {"2", false},
                        {"-1", false},
                        {"0x1", false},
                        {"abc", false},
                        {"", false},
                        {"4294967297", false},
                        {"-4294967295", false},
                        {"99999999999999999999999", false}})
    EXPECT_EQ(read_flag(c.text), c.on) << '"' << c.text << '"';
}

TEST(CommandLine, SizeChecks) {
  struct Case {
    int lw, lh, hw, hh;
    SizeCheck result;
  };
  // Equal sizes in one direction count as not smaller; 3 x 3 to 10 x 10 is ok here even though its
  // zoom is not whole.
  for (const Case& c : {Case{100, 50, 100, 100, SizeCheck::not_smaller},
                        {100, 100, 200, 100, SizeCheck::not_smaller},
                        {200, 100, 100, 200, SizeCheck::not_smaller},
                        {100, 50, 200, 150, SizeCheck::ratios_differ},
                        {100, 100, 300, 301, SizeCheck::ratios_differ},
                        {3, 3, 10, 10, SizeCheck::ok},
                        {112, 75, 448, 300, SizeCheck::ok}}) {
    double zoom = 0;
    EXPECT_EQ(check_sizes(c.lw, c.lh, c.hw, c.hh, zoom), c.result)
        << c.lw << "x" << c.lh << " " << c.hw << "x" << c.hh;
    // zoom is checked only on success, where it must equal hw / lw exactly.
    if (c.result == SizeCheck::ok) {
      EXPECT_EQ(zoom, double(c.hw) / c.lw);
    }
  }
}
