/*
 * Tests for the 24-bit BMP reader, the writer and the plane conversions built on them: row stride
 * and zero padding, the header fields left in the global bmp_headers, byte-exact round trips
 * through read_bmp24, load_bmp_planes and save_bmp_planes, and exact refusal strings for broken
 * files. Writer tests check that the previous file survives any failure and that no temporary
 * entry is left. Failures are forced by lowering a process resource limit (address space, file
 * size, open descriptors) around one call and restoring it afterwards, or by putting a FIFO or a
 * directory where a file is expected. Each test works inside its own TempDir, and checks of
 * bmp_headers rely on the call just before them.
 */
#include "image_io/bmp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <limits>
#include <new>

#include "tests/support/test_support.h"

namespace {

// Reads a little-endian 32-bit field at byte offset `at`; bytes 0x36 0x00 0x00 0x00 give 54. The
// caller keeps `at + 3` inside the vector.
uint32_t get32(const std::vector<uint8_t>& bytes, size_t at) {
  return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
         uint32_t(bytes[at + 3]) << 24;
}

// Stores `value` low byte first, the inverse of get32. It patches header fields in raw file bytes:
// offset 10 is the pixel offset, 18 the width and 22 the height.
void set32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  for (int k = 0; k < 4; ++k) bytes[at + k] = uint8_t(value >> (8 * k));
}

// Lists the names in one directory, without recursing. Tests compare the result with an empty list
// or a single name, so any temporary file a writer leaves behind shows up.
std::vector<std::string> directory_entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  return names;
}

// Packed pixels whose bytes run through every value 0..255 (37 is odd, so k * 37 mod 256
// visits all of them in any 256 consecutive bytes), with the channels differing.
Rgb8 varied_pixels(int32_t width, int32_t height) {
  // The uint8_t cast keeps k * 37 + 11 modulo 256: k = 0 gives 11, k = 1 gives 48, k = 7 gives 270
  // - 256 = 14.
  Rgb8 pixels(3 * size_t(width) * size_t(height));
  for (size_t k = 0; k < pixels.size(); ++k) pixels[k] = uint8_t(k * 37 + 11);
  return pixels;
}

// Each stride is 3 x width rounded up to 4, so width 5 gives 15 rounded to 16. The pixels are all
// 0xFF, so a padding byte that the writer fails to zero cannot pass for pixel data.
TEST(BmpLayout, StrideAndFileSizeWithZeroPadding) {
  struct StrideCase {
    int width;
    int stride;
  };
  TempDir dir;
  for (auto [width, stride] : std::vector<StrideCase>{{1, 4}, {2, 8}, {3, 12}, {4, 12}, {5, 16}}) {
    EXPECT_EQ(row_stride(width), stride) << "width " << width;
    const int32_t height = 3;
    const std::string path = dir.file("w" + std::to_string(width) + ".bmp");
    std::string error;
    ASSERT_TRUE(write_bmp24(path, width, height, Rgb8(3 * width * height, 0xFF), error)) << error;
    const std::vector<uint8_t> bytes = read_file(path);
    // With height 3, width 5 must give 54 + 3 x 16 = 102 bytes.
    ASSERT_EQ(bytes.size(), size_t(54 + height * stride)) << "width " << width;
    // Offset 2 holds the file-size field, which must match the real length.
    EXPECT_EQ(get32(bytes, 2), bytes.size());
    // Padding occupies bytes 3 x width up to the stride in each row.
    for (int32_t row = 0; row < height; ++row)
      for (int p = 3 * width; p < stride; ++p)
        EXPECT_EQ(bytes[54 + row * stride + p], 0) << "width " << width << " row " << row;
  }
}

// A 5 x 7 image has stride 16, so the file size is 54 + 7 x 16 = 166. 0x4D42 is "BM" read
// little-endian.
TEST(BmpLayout, HeadersAfterWrite) {
  TempDir dir;
  std::string error;
  ASSERT_TRUE(write_bmp24(dir.file("a.bmp"), 5, 7, Rgb8(3 * 5 * 7, 1), error)) << error;
  const BmpHeaders& h = bmp_headers;
  EXPECT_EQ(h.type, 0x4D42);
  EXPECT_EQ(h.file_size, 54u + 7 * 16);
  EXPECT_EQ(h.reserved1, 0);
  EXPECT_EQ(h.reserved2, 0);
  EXPECT_EQ(h.pixel_offset, 54u);
  EXPECT_EQ(h.info_size, 40u);
  EXPECT_EQ(h.width, 5);
  EXPECT_EQ(h.height, 7);
  EXPECT_EQ(h.planes, 1);
  EXPECT_EQ(h.bits_per_pixel, 24);
  EXPECT_EQ(h.compression, 0u);
  EXPECT_EQ(h.image_size, 0u);
  EXPECT_EQ(h.x_pixels_per_metre, 2834);
  EXPECT_EQ(h.y_pixels_per_metre, 2834);
  EXPECT_EQ(h.colours_used, 0u);
  EXPECT_EQ(h.important_colours, 0u);
  // The written headers are the ones of an independently made file of the same size.
  BmpFixture fixture;
  fixture.width = 5;
  fixture.height = 7;
  const std::vector<uint8_t> expected = fixture.bytes();
  const std::vector<uint8_t> written = read_file(dir.file("a.bmp"));
  // Only the 54 header bytes are compared; the fixture's pixel bytes play no part in this check.
  EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + 54, written.begin()));
}

// Widths with 0, 1, 2 and 3 padding bytes per row, several rows each, so the in-place
// repacking runs with the destination 1 or 2 bytes behind the source.
TEST(BmpRoundTrip, EveryByteValueSurvivesLoadAndSave) {
  TempDir dir;
  for (int32_t width : {1, 2, 3, 4, 5, 6, 7, 9}) {
    // This height always gives at least 256 pixel bytes, so varied_pixels produces every byte
    // value. Width 1 gives 87 rows (261 bytes); width 9 gives 11 rows (297 bytes).
    const int32_t height = 256 / (3 * width) + 2;
    const Rgb8 pixels = varied_pixels(width, height);
    BmpFixture fixture;
    fixture.width = width;
    fixture.height = height;
    fixture.pixels = pixels;
    const std::string in = dir.file("in.bmp"), out = dir.file("out.bmp");
    write_file(in, fixture.bytes());

    int32_t w = 0, h = 0;
    std::string error;
    const auto packed = read_bmp24(in, w, h, error);
    ASSERT_TRUE(packed) << error;
    EXPECT_EQ(w, width);
    EXPECT_EQ(h, height);
    EXPECT_EQ(*packed, pixels) << "width " << width;

    const auto image = load_bmp_planes(in, error);
    ASSERT_TRUE(image) << error;
    ASSERT_EQ(image->width, width);
    ASSERT_EQ(image->height, height);
    for (size_t i = 0; i < size_t(width) * height; ++i) {
      // The expected value is a double division rounded to float, and the comparison is exact, so
      // byte_to_unit must produce exactly this float.
      ASSERT_EQ(image->r[i], float(pixels[3 * i] / 255.0)) << "width " << width << " pixel " << i;
      ASSERT_EQ(image->g[i], float(pixels[3 * i + 1] / 255.0));
      ASSERT_EQ(image->b[i], float(pixels[3 * i + 2] / 255.0));
    }

    ASSERT_TRUE(save_bmp_planes(out, width, height, image->r, image->g, image->b, error)) << error;
    // Saving the loaded planes must reproduce the input file byte for byte, headers and padding
    // included.
    EXPECT_EQ(read_file(out), fixture.bytes()) << "width " << width;
  }
}

TEST(BmpConversion, ByteToUnitAndBack) {
  EXPECT_EQ(byte_to_unit(0), 0.0f);
  EXPECT_EQ(byte_to_unit(255), 1.0f);
  for (int b = 0; b < 256; ++b) {
    EXPECT_EQ(byte_to_unit(uint8_t(b)), static_cast<float>(b / 255.0));
    // All 256 bytes must survive the conversion to unit values and back unchanged.
    EXPECT_EQ(unit_to_byte(byte_to_unit(uint8_t(b))), b);
  }
}

TEST(BmpConversion, UnitToByteClampsAndTruncates) {
  struct Case {
    float value;
    int byte;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // These cases show truncation, not rounding: 0.5 x 255 = 127.5 gives 127 and 0.99 x 255 = 252.45
  // gives 252. NaN and -0.0 give 0, and infinities clamp to the ends of the range.
  for (auto [value, byte] : std::vector<Case>{{-0.5f, 0},
                                              {0.0f, 0},
                                              {0.5f, 127},
                                              {0.99f, 252},
                                              {1.0f, 255},
                                              {1.5f, 255},
                                              {nan, 0},
                                              {-inf, 0},
                                              {inf, 255},
                                              {-0.0f, 0}})
    EXPECT_EQ(unit_to_byte(value), byte) << "value " << value;
}

TEST(BmpPlanes, OnePlaneAsThreeChannelsAndRowOrder) {
  TempDir dir;
  const int32_t width = 2, height = 3;
  const Plane gray = {0.0f, 0.1f,   // row 0: the first row stored, the bottom of the picture
                      0.5f, 0.6f,   // row 1
                      0.9f, 1.0f};  // row 2
  std::string error;
  ASSERT_TRUE(save_bmp_planes(dir.file("g.bmp"), width, height, gray, gray, gray, error)) << error;
  const std::vector<uint8_t> bytes = read_file(dir.file("g.bmp"));
  const int expected_bytes[] = {0, 25, 127, 153, 229, 255};
  // Two pixels need 6 bytes per row, rounded up to 8.
  const int stride = 8;
  for (int32_t row = 0; row < height; ++row)
    for (int32_t col = 0; col < width; ++col) {
      const size_t at = 54 + row * stride + 3 * col;
      const int expected = expected_bytes[row * width + col];
      EXPECT_EQ(bytes[at], expected) << row << "," << col;
      EXPECT_EQ(bytes[at + 1], expected) << row << "," << col;
      EXPECT_EQ(bytes[at + 2], expected) << row << "," << col;
    }
}

TEST(BmpPlanes, SaveRefusesPlanesOfTheWrongSize) {
  TempDir dir;
  const Plane full(6, 0.5f), short_plane(5, 0.5f);
  std::string error;
  // The green plane holds 5 values where 2 x 3 = 6 are needed, so the save is refused without
  // creating the file.
  EXPECT_FALSE(save_bmp_planes(dir.file("x.bmp"), 2, 3, full, short_plane, full, error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(file_exists(dir.file("x.bmp")));
}

// `name` labels a failing case; `reason` is the exact error text that both read_bmp24 and
// load_bmp_planes must give.
struct RefusalCase {
  std::string name;
  std::vector<uint8_t> bytes;
  std::string reason;
};

// A 3 x 2 image needs 9 bytes per row, padded to a stride of 12, so its pixel block is 24 bytes.
BmpFixture small_fixture() {
  BmpFixture f;
  f.width = 3;
  f.height = 2;
  f.pixels = varied_pixels(3, 2);
  return f;
}

// The fixture is taken by value, so each change edits a fresh copy. The capture-less lambdas
// convert to the function pointer.
std::vector<uint8_t> with(BmpFixture f, void (*change)(BmpFixture&)) {
  change(f);
  return f.bytes();
}

std::vector<RefusalCase> refusal_cases() {
  std::vector<RefusalCase> cases;
  const std::vector<uint8_t> good = small_fixture().bytes();

  cases.push_back({"wrong magic", with(small_fixture(), [](BmpFixture& f) { f.magic[1] = 'X'; }),
                   "not a BMP file"});
  cases.push_back({"8 bits", with(small_fixture(), [](BmpFixture& f) { f.bits_per_pixel = 8; }),
                   "not a 24-bit BMP file (8 bits per pixel)"});
  cases.push_back({"32 bits", with(small_fixture(), [](BmpFixture& f) { f.bits_per_pixel = 32; }),
                   "not a 24-bit BMP file (32 bits per pixel)"});
  // The size field of the oldest version's 12-byte header decides, whatever follows it.
  cases.push_back({"12-byte header size",
                   with(small_fixture(), [](BmpFixture& f) { f.info_size = 12; }),
                   "unsupported BMP header (12-byte core header)"});
  cases.push_back({"one byte short", {good.begin(), good.end() - 1}, "truncated pixel data"});
  cases.push_back({"headers only", {good.begin(), good.begin() + 54}, "truncated pixel data"});
  // An empty file or a single byte cannot hold the two magic bytes, so it is reported as not a BMP
  // file rather than as a truncated header.
  cases.push_back({"empty file", {}, "not a BMP file"});
  cases.push_back({"one byte", {good.begin(), good.begin() + 1}, "not a BMP file"});
  // Every cut from 2 bytes up to 53 keeps the magic bytes but ends inside the 54 header bytes.
  for (size_t cut : {2, 10, 14, 20, 30, 53})
    cases.push_back({"header cut at " + std::to_string(cut),
                     {good.begin(), good.begin() + cut},
                     "truncated header"});

  struct SizeCase {
    int32_t width, height;
    const char* reason;
  };
  for (auto [width, height, reason] :
       std::vector<SizeCase>{{0, 2, "invalid width or height"},
                             {3, 0, "invalid width or height"},
                             {-3, 2, "invalid width or height"},
                             {3, -2, "invalid width or height"},
                             {60000, 60000, "image too large"},
                             {46341, 46341, "image too large"}}) {  // just past 2^31 - 1 pixels
    // Only the 54 header bytes are kept, yet the size checks must report their own reason, not
    // truncated pixel data. Negative sizes are stored as two's complement.
    std::vector<uint8_t> bytes(good.begin(), good.begin() + 54);
    set32(bytes, 18, uint32_t(width));
    set32(bytes, 22, uint32_t(height));
    cases.push_back({std::to_string(width) + " x " + std::to_string(height), bytes, reason});
  }

  std::vector<uint8_t> far_offset = good;
  // Puts the pixel offset one byte past the end of the file.
  set32(far_offset, 10, uint32_t(good.size() + 1));
  cases.push_back({"offset beyond end", far_offset, "pixel data offset beyond end of file"});
  std::vector<uint8_t> huge_offset = good;
  // The largest possible offset must also be reported as beyond the end of the file.
  set32(huge_offset, 10, 0xFFFFFFFFu);
  cases.push_back({"offset 2^32 - 1", huge_offset, "pixel data offset beyond end of file"});
  std::vector<uint8_t> late_offset = good;
  // Starting the pixels 4 bytes past the headers leaves 4 bytes fewer than the two 12-byte rows
  // need.
  set32(late_offset, 10, 58);
  cases.push_back({"offset leaves the block short", late_offset, "truncated pixel data"});
  return cases;
}

TEST(BmpRead, RefusesBrokenFiles) {
  TempDir dir;
  for (const RefusalCase& c : refusal_cases()) {
    const std::string path = dir.file("bad.bmp");
    write_file(path, c.bytes);
    int32_t width = 0, height = 0;
    std::string error;
    EXPECT_FALSE(read_bmp24(path, width, height, error)) << c.name;
    EXPECT_EQ(error, c.reason) << c.name;
    // The error is cleared so the second check cannot pass on text left by the first call.
    error.clear();
    EXPECT_FALSE(load_bmp_planes(path, error)) << c.name;
    EXPECT_EQ(error, c.reason) << c.name;
  }
}

// A 54-byte file that claims a pixel block of several gigabytes is refused from its length
// alone: with the address space capped the read must neither allocate the block nor throw.
TEST(BmpRead, RefusesAHugeClaimBeforeAllocating) {
  // 46340 x 46340 stays under 2^31 - 1 pixels, but at 139020 bytes per row the claimed block is
  // about 6.4 GB, and the file stops after its headers.
  TempDir dir;
  std::vector<uint8_t> bytes = small_fixture().bytes();
  bytes.resize(54);
  set32(bytes, 18, 46340);
  set32(bytes, 22, 46340);
  write_file(dir.file("huge.bmp"), bytes);

  long pages = 0;
  // The first field of /proc/self/statm is the process's current total size in pages.
  std::ifstream("/proc/self/statm") >> pages;
  ASSERT_GT(pages, 0);
  rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_AS, &old_limit), 0);
  rlimit capped = old_limit;
  // The cap is the current size plus 1 GiB, enough for small allocations but far too little for
  // the claimed block.
  capped.rlim_cur = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(1) << 30);
  ASSERT_EQ(setrlimit(RLIMIT_AS, &capped), 0);
  bool threw = false, refused = false;
  std::string error;
  try {
    int32_t width = 0, height = 0;
    refused = !read_bmp24(dir.file("huge.bmp"), width, height, error);
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  // The old limit is restored before the expectations run, so test reporting works under normal
  // limits.
  setrlimit(RLIMIT_AS, &old_limit);
  EXPECT_FALSE(threw);
  EXPECT_TRUE(refused);
  EXPECT_EQ(error, "truncated pixel data");
}

// A FIFO with no writer is refused at once: opening it must not wait for one.
TEST(BmpRead, RefusesMissingFileDirectoryAndFifo) {
  TempDir dir;
  // Nothing ever opens this FIFO for writing.
  ASSERT_EQ(mkfifo(dir.file("fifo.bmp").c_str(), 0644), 0);
  struct Case {
    std::string path;
    const char* reason;
  };
  for (const Case& c :
       {Case{dir.file("missing.bmp"), "cannot open file: No such file or directory"},
        {dir.path(), "is a directory"},
        {dir.file("fifo.bmp"), "not a regular file"}}) {
    int32_t width = 0, height = 0;
    std::string error;
    EXPECT_FALSE(read_bmp24(c.path, width, height, error)) << c.path;
    EXPECT_EQ(error, c.reason) << c.path;
  }
}

// open returns the lowest free descriptor number, so opening and closing at once tells which
// number the next open will get. A descriptor leaked by the reader raises it.
int lowest_free_descriptor() {
  const int fd = open("/dev/null", O_RDONLY);
  close(fd);
  return fd;
}

// Every way through the reader, refusal or success, closes what it opened.
TEST(BmpRead, LeavesNoDescriptorOpen) {
  TempDir dir;
  ASSERT_EQ(mkfifo(dir.file("fifo.bmp").c_str(), 0644), 0);
  write_file(dir.file("good.bmp"), small_fixture().bytes());
  write_file(dir.file("bad.bmp"),
             with(small_fixture(), [](BmpFixture& f) { f.bits_per_pixel = 8; }));
  // "." names the test directory itself, which covers the directory refusal.
  for (const char* name : {"missing.bmp", "fifo.bmp", "good.bmp", "bad.bmp", "."}) {
    const int before = lowest_free_descriptor();
    ASSERT_GE(before, 0);
    int32_t width = 0, height = 0;
    std::string error;
    // The result is ignored; only the number of open descriptors matters here.
    read_bmp24(dir.file(name), width, height, error);
    EXPECT_EQ(lowest_free_descriptor(), before) << name;
  }
}

TEST(BmpRead, AcceptsExtraBytesALaterPixelBlockAndALongerInformationHeader) {
  TempDir dir;
  const BmpFixture base = small_fixture();

  std::vector<uint8_t> extra = base.bytes();
  // Adds 100 bytes after the pixel block.
  extra.insert(extra.end(), 100, 0xAB);
  BmpFixture later = base;
  later.pixel_offset = 54 + 1024;  // room for a 256-entry colour table
  // The layout that common image programs write: a 124-byte information header, whose fields
  // past the first 40 bytes (masks, colour space, intent) are ignored.
  BmpFixture longer_header = base;
  longer_header.info_size = 124;
  longer_header.pixel_offset = 138;
  std::vector<uint8_t> longer = longer_header.bytes();
  // Offset 70 lies 56 bytes into the information header, past the 40 bytes that are read.
  set32(longer, 70, 0x73524742);  // colour space "sRGB"
  set32(longer, 122, 4);          // rendering intent

  for (const auto& bytes : {extra, later.bytes(), longer}) {
    write_file(dir.file("ok.bmp"), bytes);
    int32_t width = 0, height = 0;
    std::string error;
    const auto pixels = read_bmp24(dir.file("ok.bmp"), width, height, error);
    ASSERT_TRUE(pixels) << error;
    EXPECT_EQ(width, base.width);
    EXPECT_EQ(height, base.height);
    EXPECT_EQ(*pixels, base.pixels);
    // bmp_headers records the pixel offset found in each file, not a fixed 54.
    EXPECT_EQ(bmp_headers.pixel_offset, get32(bytes, 10));
  }
}

TEST(BmpWrite, RefusesSizesItCannotWrite) {
  TempDir dir;
  struct Case {
    int32_t width, height;
    size_t bytes;
    const char* reason;
  };
  // 40000 pixels need a 120000-byte stride, and 40000 rows of that is 4.8e9 bytes, more than 2^32.
  // Eleven bytes do not fill 2 x 2 x 3 = 12.
  for (auto [width, height, bytes, reason] : std::vector<Case>{
           {0, 1, 0, "invalid width or height"},
           {1, -1, 3, "invalid width or height"},
           {40000, 40000, 0, "image too large"},  // file length past the 32-bit size field
           {2, 2, 11, "pixel data does not match the image size"}}) {
    std::string error;
    EXPECT_FALSE(write_bmp24(dir.file("x.bmp"), width, height, Rgb8(bytes), error));
    EXPECT_EQ(error, reason);
  }
  // A refused write creates no entry, not even a temporary one.
  EXPECT_TRUE(directory_entries(dir.path()).empty());
}

TEST(BmpWrite, NewFileGetsTheUsualPermissions) {
  TempDir dir;
  // Mask 027 clears group write and all permission bits for others. The old mask is restored
  // before the assertion, so a failure cannot leave it changed.
  const mode_t old_mask = umask(027);
  std::string error;
  const bool ok = write_bmp24(dir.file("p.bmp"), 1, 1, Rgb8(3), error);
  umask(old_mask);
  ASSERT_TRUE(ok) << error;
  struct stat info;
  ASSERT_EQ(stat(dir.file("p.bmp").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST(BmpWrite, ReplacesAnExistingFile) {
  TempDir dir;
  const std::string path = dir.file("r.bmp");
  write_file(path, std::vector<uint8_t>(5000, 0x55));
  std::string error;
  ASSERT_TRUE(write_bmp24(path, 2, 1, Rgb8{1, 2, 3, 4, 5, 6}, error)) << error;
  EXPECT_EQ(bmp_pixels(path), (Rgb8{1, 2, 3, 4, 5, 6}));
  // A 2 x 1 image has stride 8, so 54 + 8 = 62 bytes replace the old 5000.
  EXPECT_EQ(read_file(path).size(), 62u);
  EXPECT_EQ(directory_entries(dir.path()), std::vector<std::string>{"r.bmp"});
}

TEST(BmpWrite, FailedCreateOrRenameLeavesNothingBehind) {
  TempDir dir;
  std::string error;
  EXPECT_FALSE(write_bmp24(dir.file("no/such/dir.bmp"), 1, 1, Rgb8(3), error));
  EXPECT_EQ(error, "cannot create file: No such file or directory");

  // An existing directory in place of the file: everything is written, the rename fails.
  std::filesystem::create_directory(dir.file("taken.bmp"));
  error.clear();
  EXPECT_FALSE(write_bmp24(dir.file("taken.bmp"), 1, 1, Rgb8(3), error));
  // rfind starting at position 0 returning 0 means the error text begins with this prefix.
  EXPECT_EQ(error.rfind("cannot write file: ", 0), 0u) << error;
  EXPECT_EQ(directory_entries(dir.path()), std::vector<std::string>{"taken.bmp"});
}

// Runs `action` with the process's file size limit lowered to `limit` bytes, so that writes
// fail part way even for root.
template <typename Action>
void with_file_size_limit(rlim_t limit, Action action) {
  rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // With SIGXFSZ ignored, a write past the limit fails with EFBIG ("File too large") instead of
  // ending the process.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small_limit = old_limit;
  small_limit.rlim_cur = limit;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small_limit), 0);
  action();
  // Limit and handler are restored in reverse order of setting.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
}

// The larger image fails in a row write, the smaller one (all of it buffered) only at the final
// flush.
TEST(BmpWrite, FailedWriteKeepsThePreviousFile) {
  // Both sizes exceed the 1000-byte limit: side 100 needs 54 + 30000 bytes and side 20 needs 54 +
  // 1200. A fresh TempDir is used on each pass.
  for (int32_t side : {100, 20}) {
    TempDir dir;
    const std::string path = dir.file("keep.bmp");
    // The 3000-byte previous file is written before the limit drops, so its size does not matter.
    const std::vector<uint8_t> previous(3000, 0x77);
    write_file(path, previous);
    const Plane plane(size_t(side) * side, 0.25f);
    bool ok = true;
    std::string error;
    with_file_size_limit(
        1000, [&] { ok = save_bmp_planes(path, side, side, plane, plane, plane, error); });
    EXPECT_FALSE(ok) << "side " << side;
    EXPECT_EQ(error, "cannot write file: File too large");
    EXPECT_EQ(read_file(path), previous);
    EXPECT_EQ(directory_entries(dir.path()), std::vector<std::string>{"keep.bmp"});
  }
}

// Runs `action` with room for exactly one more open file: the descriptor limit is set just
// above the lowest free descriptor number, which binds root as well.
template <typename Action>
void with_one_free_descriptor(Action action) {
  // Finds the lowest free descriptor the same way lowest_free_descriptor does.
  const int lowest_free = open("/dev/null", O_RDONLY);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  rlimit small_limit = old_limit;
  // Only descriptor numbers below lowest_free + 1 may be opened, which leaves exactly one slot.
  small_limit.rlim_cur = rlim_t(lowest_free) + 1;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &small_limit), 0);
  action();
  setrlimit(RLIMIT_NOFILE, &old_limit);
}

// The temporary file takes the last descriptor, so the directory cannot be opened for the sync
// that makes the rename last: the write fails before the previous file is replaced.
TEST(BmpWrite, ADirectoryThatCannotBeOpenedForSyncingKeepsThePreviousFile) {
  TempDir dir;
  const std::string path = dir.file("keep.bmp");
  const std::vector<uint8_t> previous(3000, 0x77);
  write_file(path, previous);
  bool ok = true;
  std::string error;
  // Rgb8(12, 9) is 12 bytes of value 9, just enough for 2 x 2 pixels.
  with_one_free_descriptor([&] { ok = write_bmp24(path, 2, 2, Rgb8(12, 9), error); });
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, "cannot sync directory: Too many open files");
  EXPECT_EQ(read_file(path), previous);
  EXPECT_EQ(directory_entries(dir.path()), std::vector<std::string>{"keep.bmp"});

  // With the descriptor limit restored, the same write succeeds, so the earlier failure came only
  // from the limit.
  ASSERT_TRUE(write_bmp24(path, 2, 2, Rgb8(12, 9), error)) << error;
  EXPECT_EQ(bmp_pixels(path), Rgb8(12, 9));
}

}  // namespace
