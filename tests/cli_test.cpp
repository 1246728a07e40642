// End-to-end runs of the tool in a temporary working directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {
const std::string kBinary = MARROWLIGHT_BINARY;
// Exact standard output expected when the tool is given no arguments or only one, compared byte
// for byte, including the trailing "\n\n " with its space, so any change to the tool's usage text
// must be made here too.
const std::string kUsage =
    "Marrowlight\n\n\nUsage: XXX.exe input1.bmp input2.bmp F\n\n"
    "input1.bmp:  low resolution color image\n"
    "input2.bmp:  high resolution grayscale image\n"
    "F: flag. F=1 with back projection. F=0(default) without back projection\n\n ";
// Expected when one dimension of the low image is not smaller than the high one: the cases below
// pair 8 x 4 with 8 x 8 (equal widths) and 8 x 8 with 16 x 8 (equal heights).
const std::string kNotSmaller =
    "Marrowlight\n\nThe resolution of low res. image is higher than the resolution of high "
    "res. image\n";
// Expected when both dimensions are smaller but do not share one whole zoom factor: 10 x 5 to 20 x
// 15 gives 2 across and 3 down, and 10 x 10 to 30 x 31 gives 3 across but 31 is no multiple of 10.
const std::string kRatios =
    "Marrowlight\n\nlow and high resolution not match\n"
    "make sure: low res. width * zoomfactor = high res. width \n"
    "           low res. height * zoomfactor = high res. height\n";

// The temporary directory becomes the tool's working directory, so relative input names resolve in
// it and the three outputs are written there.
RunResult run_in(const TempDir& dir, const std::vector<std::string>& args) {
  return run_program(kBinary, args, dir.path());
}

// A gray image whose three channels are equal, with a gentle pattern.
Rgb8 gray_image(int32_t w, int32_t h) {
  Rgb8 px;
  for (int32_t r = 0; r < h; ++r)
    for (int32_t c = 0; c < w; ++c) {
      // Values stay within 40..219 because the modulus keeps the sum below 180; for row 1, column
      // 2 the value is 40 + (7 + 6) % 180 = 53. Pixels go row by row, three equal bytes each.
      const uint8_t v = uint8_t(40 + (r * 7 + c * 3) % 180);
      px.insert(px.end(), {v, v, v});
    }
  return px;
}

Rgb8 solid(int32_t w, int32_t h, uint8_t r, uint8_t g, uint8_t b) {
  Rgb8 px;
  // Three bytes per pixel, w * h pixels; the count is computed in int32_t.
  for (int32_t i = 0; i < w * h; ++i) px.insert(px.end(), {r, g, b});
  return px;
}

void expect_no_outputs(const TempDir& dir) {
  // These three names are every file a run writes, so a refused run is checked to have left none
  // of them.
  for (const char* name : {"mask.bmp", "gray.bmp", "Result.bmp"})
    EXPECT_FALSE(file_exists(dir.file(name))) << name;
}

std::string progress(const std::string& line, int n) {
  // Expected progress text: the header line, then "Solve Matrix: n" twice, where n is the pixel
  // count of the image or tile being solved, for example 300 for a 20 x 15 image.
  return line + "Solve Matrix: " + std::to_string(n) + "\nSolve Matrix: " + std::to_string(n) +
         "\n";
}
// Header printed when the image is solved in one piece; a tiled run prints a different line with a
// tile number.
const std::string kWholeImageLine = "\nStarting solving matrix ( within 2 minutes)\n";
}  // namespace

TEST(Cli, UsageWithoutArguments) {
  TempDir dir;
  const RunResult r = run_in(dir, {});
  // A bare call prints usage and still exits with 0, while a single argument exits with 1.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kUsage);
  EXPECT_EQ(r.err, "");
  expect_no_outputs(dir);
}

// At start-up the tool reserves heap memory that it leaves untouched, except in the builds with
// AddressSanitizer or ThreadSanitizer, whose runtimes would write shadow memory for all of it
// (128 MiB and more) and slow every start, and where malloc is asked to fill every block with a
// pattern, as test harnesses ask it to: it would write all of it. A start stays far below that.
TEST(Cli, StartUpTouchesLittleMemory) {
  // Both variables are glibc ways to ask malloc to fill every block, so the bound is checked with
  // filling off and on.
  for (const std::vector<std::string>& environment :
       std::vector<std::vector<std::string>>{{},
                                             {"MALLOC_PERTURB_=165"},
                                             {"GLIBC_TUNABLES=glibc.malloc.perturb=165"}}) {
    SCOPED_TRACE(environment.empty() ? "ordinary environment" : environment[0]);
    TempDir dir;
    ChildLimits settings;
    settings.environment = environment;
    const RunResult r = run_program(kBinary, {}, dir.path(), settings);
    ASSERT_EQ(r.status, 0);
    // Peak resident size must stay under 64 MiB, that is 65536 KiB.
    EXPECT_LT(r.max_rss_kib, 64 * 1024);
  }
}

TEST(Cli, OneArgumentIsAUsageError) {
  TempDir dir;
  const RunResult r = run_in(dir, {"low.bmp"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kUsage);
  expect_no_outputs(dir);
}

TEST(Cli, SizeChecksFailWithTheirMessages) {
  struct Case {
    int32_t lw, lh, hw, hh;
    const std::string* message;
  };
  // The first two cases hit the size check; the last two pass it and hit the ratio check.
  for (const Case& c : {Case{8, 4, 8, 8, &kNotSmaller},
                        {8, 8, 16, 8, &kNotSmaller},
                        {10, 5, 20, 15, &kRatios},
                        {10, 10, 30, 31, &kRatios}}) {
    TempDir dir;
    write_bmp(dir.file("low.bmp"), c.lw, c.lh, solid(c.lw, c.lh, 10, 20, 30));
    write_bmp(dir.file("high.bmp"), c.hw, c.hh, gray_image(c.hw, c.hh));
    const RunResult r = run_in(dir, {"low.bmp", "high.bmp"});
    SCOPED_TRACE(std::to_string(c.lw) + "x" + std::to_string(c.lh) + " " + std::to_string(c.hw) +
                 "x" + std::to_string(c.hh));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, *c.message);
    expect_no_outputs(dir);
  }
}

TEST(Cli, UnusableInputsAreRefusedWithOneLineNamingTheFile) {
  TempDir dir;
  write_bmp(dir.file("low.bmp"), 4, 4, solid(4, 4, 10, 20, 30));
  write_bmp(dir.file("high.bmp"), 8, 8, gray_image(8, 8));
  // 10 x 10 is no whole multiple of 3 x 3, yet the case that pairs them expects a one-line error
  // that names odd.bmp rather than the ratio message.
  write_bmp(dir.file("odd.bmp"), 10, 10, gray_image(10, 10));
  write_bmp(dir.file("three.bmp"), 3, 3, solid(3, 3, 10, 20, 30));
  // Five bytes that cannot be read as a bitmap.
  write_file(dir.file("text.bmp"), {'h', 'e', 'l', 'l', 'o'});
  struct Case {
    std::vector<std::string> args;
    std::string named;
  };
  for (const Case& c : {Case{{"missing.bmp", "high.bmp"}, "missing.bmp"},
                        {{"low.bmp", "missing.bmp"}, "missing.bmp"},
                        {{"text.bmp", "high.bmp"}, "text.bmp"},
                        {{"low.bmp", "text.bmp"}, "text.bmp"},
                        {{"three.bmp", "odd.bmp"}, "odd.bmp"}}) {
    const RunResult r = run_in(dir, c.args);
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    EXPECT_EQ(r.status, 1);
    // Only the banner reaches standard output; the reason goes to standard error.
    EXPECT_EQ(r.out, "Marrowlight\n");
    EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
    // The error text must be a single line: its first newline is its last character.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    expect_no_outputs(dir);
  }
}

TEST(Cli, WritesMaskAndGrayBitForBit) {
  // 4 x 3 seeds at zoom 5, whose search windows do not overlap, on a 20 x 15 gray image whose
  // channels are equal.
  TempDir dir;
  // Zoom 5 in both directions: 4 * 5 = 20 and 3 * 5 = 15.
  const int32_t lw = 4, lh = 3, hw = 20, hh = 15;
  Rgb8 low = solid(lw, lh, 200, 100, 50);
  const Rgb8 high = gray_image(hw, hh);
  write_bmp(dir.file("low.bmp"), lw, lh, low);
  write_bmp(dir.file("high.bmp"), hw, hh, high);
  const RunResult r = run_in(dir, {"low.bmp", "high.bmp"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Marrowlight\n" + progress(kWholeImageLine, hw * hh));

  const std::vector<uint8_t> gray_file = read_file(dir.file("gray.bmp"));
  // The high image already has equal channels, so the gray output must equal the input file byte
  // for byte.
  EXPECT_EQ(gray_file, read_file(dir.file("high.bmp")));
  const Rgb8 mask = bmp_pixels(dir.file("mask.bmp"));
  int seeds = 0;
  for (size_t i = 0; i < mask.size(); i += 3) {
    // Pixels that still match the high image are not seeds; every other pixel must carry the seed
    // colour.
    if (mask[i] == high[i] && mask[i + 1] == high[i + 1] && mask[i + 2] == high[i + 2]) continue;
    ++seeds;
    // The seed colour expected in the mask is 200, 99, 49, one step below the low image's 100 and
    // 50 in green and blue.
    EXPECT_EQ(mask[i], 200);
    EXPECT_EQ(mask[i + 1], 99);
    EXPECT_EQ(mask[i + 2], 49);
  }
  // One seed per low pixel: 4 * 3 = 12.
  EXPECT_EQ(seeds, lw * lh);
  // The result has the gray image's dimensions, so its file has the same size.
  EXPECT_EQ(read_file(dir.file("Result.bmp")).size(), gray_file.size());
}

TEST(Cli, InputsWithLongerInformationHeadersGiveTheSameRun) {
  // Image programs commonly write a 124-byte information header, the pixels starting at 138;
  // ImageMagick 6 writes a gray image with a 108-byte one, the pixels starting at 122.
  const int32_t lw = 8, lh = 6, hw = 32, hh = 24;
  Rgb8 low;
  for (int32_t i = 0; i < lw * lh; ++i) low.insert(low.end(), {uint8_t(30 * (i % 8)), 90, 160});
  auto write_input = [](const std::string& path, int32_t w, int32_t h, const Rgb8& pixels,
                        uint32_t info_size) {
    BmpFixture f;
    f.width = w;
    f.height = h;
    f.pixels = pixels;
    f.info_size = info_size;
    // Pixels follow the 14-byte file header and the information header: 14 + 124 = 138 and 14 +
    // 108 = 122.
    f.pixel_offset = 14 + info_size;
    write_file(path, f.bytes());
  };
  TempDir usual;
  write_input(usual.file("low.bmp"), lw, lh, low, 40);
  write_input(usual.file("high.bmp"), hw, hh, gray_image(hw, hh), 40);
  // Flag "1" adds back projection, so that step is compared as well.
  const RunResult expected = run_in(usual, {"low.bmp", "high.bmp", "1"});
  ASSERT_EQ(expected.status, 0) << expected.err;

  for (uint32_t info_size : {108u, 124u}) {
    SCOPED_TRACE(std::to_string(info_size) + "-byte information header");
    TempDir longer;
    write_input(longer.file("low.bmp"), lw, lh, low, info_size);
    write_input(longer.file("high.bmp"), hw, hh, gray_image(hw, hh), info_size);
    const RunResult r = run_in(longer, {"low.bmp", "high.bmp", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected.out);
    // Every output must match the run with the usual 40-byte header, so the header length of an
    // input never reaches the outputs.
    for (const char* name : {"mask.bmp", "gray.bmp", "Result.bmp"})
      EXPECT_EQ(read_file(longer.file(name)), read_file(usual.file(name))) << name;
  }
}

TEST(Cli, ResultKeepsThePictureOrientation) {
  // Bottom half of the low image red, top half blue; rows are stored bottom-up.
  TempDir dir;
  const int32_t lw = 8, lh = 8, z = 4;
  Rgb8 low;
  for (int32_t r = 0; r < lh; ++r)
    for (int32_t c = 0; c < lw; ++c) {
      // Row 0 is the bottom row of a bitmap, so the first lh / 2 rows are the bottom half.
      if (r < lh / 2)
        low.insert(low.end(), {200, 40, 40});
      else
        low.insert(low.end(), {40, 40, 200});
    }
  write_bmp(dir.file("low.bmp"), lw, lh, low);
  // 32 x 32 at zoom 4 in a single gray, so colour can only come from the seeds.
  write_bmp(dir.file("high.bmp"), lw * z, lh * z, solid(lw * z, lh * z, 90, 90, 90));
  const RunResult r = run_in(dir, {"low.bmp", "high.bmp"});
  ASSERT_EQ(r.status, 0) << r.err;
  int32_t w = 0, h = 0;
  const Rgb8 result = bmp_pixels(dir.file("Result.bmp"), &w, &h);
  auto at = [&](int32_t row, int32_t col, int ch) {
    // Pixels come row by row from the bottom; row 2 lies near the bottom, row h - 3 near the top.
    return int(result[size_t(3 * (row * w + col) + ch)]);
  };
  EXPECT_GT(at(2, 10, 0), at(2, 10, 2)) << "bottom should be reddish";
  EXPECT_LT(at(h - 3, 10, 0), at(h - 3, 10, 2)) << "top should be bluish";
}

TEST(Cli, RefusesAnInputThatIsOneOfItsOutputs) {
  for (const char* name : {"mask.bmp", "gray.bmp", "Result.bmp"}) {
    TempDir dir;
    write_bmp(dir.file(name), 4, 4, solid(4, 4, 10, 20, 30));
    write_bmp(dir.file("high.bmp"), 8, 8, gray_image(8, 8));
    const std::vector<uint8_t> before = read_file(dir.file(name));
    // link.bmp points at the output-named input, so a path that only leads to an output by a link
    // must be refused too.
    ASSERT_EQ(symlink(dir.file(name).c_str(), dir.file("link.bmp").c_str()), 0);
    for (const std::string& path :
         {std::string(name), std::string("./") + name, dir.file(name), std::string("link.bmp")}) {
      const RunResult r = run_in(dir, {path, "high.bmp"});
      EXPECT_EQ(r.status, 1) << path;
      // The error names the input exactly as it was given.
      EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
      // The refused input must be left unchanged.
      EXPECT_EQ(read_file(dir.file(name)), before) << path;
    }
  }
}

TEST(Cli, AnOutputThatCannotBeWrittenIsAnError) {
  TempDir dir;
  write_bmp(dir.file("low.bmp"), 4, 4, solid(4, 4, 10, 20, 30));
  write_bmp(dir.file("high.bmp"), 8, 8, gray_image(8, 8));
  // A directory in the way of "gray.bmp" makes its write fail, even for root.
  ASSERT_EQ(mkdir(dir.file("gray.bmp").c_str(), 0755), 0);
  const RunResult r = run_in(dir, {"low.bmp", "high.bmp"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("gray.bmp"), std::string::npos) << r.err;
  // The failed gray.bmp ends the run before Result.bmp is written.
  EXPECT_FALSE(file_exists(dir.file("Result.bmp")));
}

TEST(Cli, TiledRunSolvesEachTileOnItsOwn) {
  // 520 x 8 from 65 x 1 at zoom 8: tile 1 is 512 x 8 and holds the red seeds; tile 2 is 8 x 8
  // and gets no seed, because the low pixel placed there is black.
  TempDir dir;
  // 65 * 8 = 520 across; the single low row becomes 8 high rows.
  const int32_t lw = 65, hw = 520, hh = 8;
  Rgb8 low = solid(lw, 1, 220, 60, 40);
  // Low pixel 64, the last one, is made black; it is the one placed in the second tile.
  low[3 * 64] = low[3 * 64 + 1] = low[3 * 64 + 2] = 0;
  const Rgb8 high = solid(hw, hh, 120, 120, 120);
  write_bmp(dir.file("low.bmp"), lw, 1, low);
  write_bmp(dir.file("high.bmp"), hw, hh, high);
  const RunResult r = run_in(dir, {"low.bmp", "high.bmp"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string tile_line = "\nStarting solving matrix ( each within 2 minutes)   ";
  // One progress block per tile: 512 * 8 = 4096 pixels for tile 1, 8 * 8 = 64 for tile 2.
  EXPECT_EQ(r.out, "Marrowlight\n" + progress(tile_line + "(1/2)\n", 512 * 8) +
                       progress(tile_line + "(2/2)\n", 8 * 8));

  // 54 bytes of headers, then 8 rows of 520 * 3 = 1560 bytes; 1560 is a multiple of 4, so rows
  // carry no padding.
  const size_t file_size = 54 + 8 * 1560;
  for (const char* name : {"mask.bmp", "gray.bmp", "Result.bmp"})
    EXPECT_EQ(read_file(dir.file(name)).size(), file_size) << name;
  // "mask.bmp" keeps the marked image: 64 seeds, gray everywhere else.
  const Rgb8 mask = bmp_pixels(dir.file("mask.bmp"));
  int seeds = 0;
  // A red channel other than 120 marks a seed; the 64 coloured low pixels give 64 seeds, and the
  // black one gives none.
  for (size_t i = 0; i < mask.size(); i += 3) seeds += mask[i] != 120;
  EXPECT_EQ(seeds, 64);

  const Rgb8 result = bmp_pixels(dir.file("Result.bmp"));
  auto pixel = [&](int32_t row, int32_t col) { return &result[size_t(3 * (row * hw + col))]; };
  // Inside tile 1 the red seeds must leave red above blue at every column checked.
  for (int32_t col : {0, 100, 300, 511}) EXPECT_GT(pixel(4, col)[0], pixel(4, col)[2]) << col;
  // Tile 2 has no seed, so each of its pixels keeps the plain gray of the high image.
  for (int32_t col = 512; col < hw; ++col)
    for (int32_t row = 0; row < hh; ++row) {
      const uint8_t* p = pixel(row, col);
      EXPECT_TRUE(p[0] == 120 && p[1] == 120 && p[2] == 120) << row << "," << col;
    }
}

TEST(Cli, FlagOneAddsBackProjection) {
  TempDir dir;
  Rgb8 low;
  for (int32_t i = 0; i < 8 * 6; ++i) low.insert(low.end(), {uint8_t(30 * (i % 8)), 90, 160});
  write_bmp(dir.file("low.bmp"), 8, 6, low);
  write_bmp(dir.file("high.bmp"), 32, 24, gray_image(32, 24));
  const std::string plain = "Marrowlight\n" + progress(kWholeImageLine, 32 * 24);

  struct Case {
    std::vector<std::string> args;
    bool back_projection;
  };
  std::vector<uint8_t> without;
  // A fourth argument turns back projection off even with "1", and " +01" with a space and a sign
  // still counts as 1. The back-projection case must come last, because it compares against the
  // result saved by the earlier cases.
  for (const Case& c : {Case{{"low.bmp", "high.bmp"}, false},
                        {{"low.bmp", "high.bmp", "0"}, false},
                        {{"low.bmp", "high.bmp", "1", "x"}, false},
                        {{"low.bmp", "high.bmp", " +01"}, true}}) {
    const RunResult r = run_in(dir, c.args);
    SCOPED_TRACE(c.args.size());
    ASSERT_EQ(r.status, 0) << r.err;
    if (!c.back_projection) {
      EXPECT_EQ(r.out, plain);
      without = read_file(dir.file("Result.bmp"));
    } else {
      EXPECT_EQ(r.out, plain + "\nBack projection...[DONE]\n");
      EXPECT_NE(read_file(dir.file("Result.bmp")), without);
    }
  }
}

// Job systems and shell scripts start programs with standard descriptors closed
// (`marrowlight low.bmp high.bmp >&-`). Nothing that the run opens, a file or the socket of a
// worker process, may take their place, or console text would go into it.
TEST(Cli, ClosedStandardDescriptorsLeaveTheFilesOfAnOrdinaryRun) {
  struct Road {
    const char* name;
    int32_t lw, lh;
  };
  const std::vector<std::string> args = {"low.bmp", "high.bmp", "1"};
  for (const Road& road : {Road{"two tiles", 130, 2}, {"whole image", 16, 12}}) {
    TempDir ordinary;
    write_zoom4_pair(ordinary, road.lw, road.lh);
    const RunResult expected = run_in(ordinary, args);
    ASSERT_EQ(expected.status, 0) << expected.err;
    // Closing each standard descriptor alone and all three together; every run must still succeed.
    for (const std::vector<int>& closed : std::vector<std::vector<int>>{{0}, {1}, {2}, {0, 1, 2}}) {
      std::string names;
      for (int fd : closed) names += " " + std::to_string(fd);
      SCOPED_TRACE(std::string(road.name) + ", closed:" + names);
      TempDir dir;
      write_zoom4_pair(dir, road.lw, road.lh);
      ChildLimits limits;
      limits.closed_descriptors = closed;
      const RunResult r = run_program(kBinary, args, dir.path(), limits);
      EXPECT_EQ(r.status, 0) << r.err;
      // Output text can be compared only when both stdout and stderr are still open.
      if (closed.size() == 1 && closed[0] == 0) {
        EXPECT_EQ(r.out, expected.out);
        EXPECT_EQ(r.err, "");
      }
      // Whatever is closed, the written files must equal those of the run with all descriptors
      // open.
      EXPECT_TRUE(read_outputs(dir) == read_outputs(ordinary));
    }
  }
}
