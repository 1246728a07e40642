// Broken and hostile inputs and outputs that cannot be written, run against the built tool.
// A refused input gives one line on standard error naming the file, status 1, and leaves the
// working directory as it was; a failed write never passes for success and never leaves a
// half-written file behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

const std::string kBinary = MARROWLIGHT_BINARY;
const std::string kBanner = "Marrowlight\n";
const std::vector<std::string> kOutputs = {"mask.bmp", "gray.bmp", "Result.bmp"};

Rgb8 pattern(int32_t w, int32_t h) {
  Rgb8 px;
  for (int32_t r = 0; r < h; ++r)
    for (int32_t c = 0; c < w; ++c)
      px.insert(px.end(), {uint8_t(30 + 9 * r + 5 * c), uint8_t(200 - 7 * c), uint8_t(60 + 3 * r)});
  return px;
}

Bytes bmp_bytes(int32_t w, int32_t h) {
  BmpFixture f;
  f.width = w;
  f.height = h;
  f.pixels = pattern(w, h);
  return f.bytes();
}

// Where the header fields that the reader checks lie.
constexpr size_t kTypeField = 0, kOffsetField = 10, kWidthField = 18, kHeightField = 22,
                 kBitsField = 28;

// A file with one little-endian header field replaced.
Bytes with_field(Bytes bytes, size_t at, size_t size, uint32_t value) {
  for (size_t k = 0; k < size; ++k) bytes[at + k] = uint8_t(value >> (8 * k));
  return bytes;
}

Bytes with_size(const Bytes& bytes, uint32_t width, uint32_t height) {
  return with_field(with_field(bytes, kWidthField, 4, width), kHeightField, 4, height);
}

// A 24-bit file of the oldest BMP version, as ImageMagick writes it for "BMP2:": a 12-byte
// information header (its size, a 16-bit width and height, planes, bits per pixel) and the
// same padded rows as in a 54-byte-header file from byte 26.
Bytes core_header_bmp(int32_t w, int32_t h) {
  const Bytes modern = bmp_bytes(w, h);
  const size_t headers = 14 + 12;
  struct Field {
    size_t at, size;
    uint32_t value;
  };
  Bytes core(headers, 0);
  for (const Field& f : std::vector<Field>{{kTypeField, 2, 0x4D42},
                                           {2, 4, uint32_t(headers + modern.size() - 54)},
                                           {kOffsetField, 4, uint32_t(headers)},
                                           {14, 4, 12},
                                           {18, 2, uint32_t(w)},
                                           {20, 2, uint32_t(h)},
                                           {22, 2, 1},
                                           {24, 2, 24}})
    core = with_field(std::move(core), f.at, f.size, f.value);
  core.insert(core.end(), modern.begin() + 54, modern.end());
  return core;
}

// A 5 x 3 low-resolution file (a padding byte per row) and a 10 x 6 high-resolution file.
struct Workspace {
  TempDir dir;
  Workspace() {
    write_file(dir.file("low.bmp"), bmp_bytes(5, 3));
    write_file(dir.file("high.bmp"), bmp_bytes(10, 6));
  }
  RunResult run(const std::vector<std::string>& args, const ChildLimits& limits = {}) const {
    return run_program(kBinary, args, dir.path(), limits);
  }
};

// The tool refuses `path` with `reason` and leaves the directory holding exactly `files`.
void expect_refused(const RunResult& r, const std::string& path, const std::string& reason,
                    const std::string& dir, const std::set<std::string>& files) {
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kBanner);
  EXPECT_EQ(r.err, "marrowlight: " + path + ": " + reason + "\n");
  EXPECT_EQ(listing(dir), files);
}

// Runs `path` as the low-resolution input and then as the high-resolution one, the other input
// being valid, and expects it refused both times.
void expect_refused_as_either_input(const Workspace& ws, const std::string& path,
                                    const std::string& reason) {
  const std::set<std::string> before = listing(ws.dir.path());
  {
    SCOPED_TRACE("as the low-resolution input");
    expect_refused(ws.run({path, "high.bmp"}), path, reason, ws.dir.path(), before);
  }
  {
    SCOPED_TRACE("as the high-resolution input");
    expect_refused(ws.run({"low.bmp", path}), path, reason, ws.dir.path(), before);
  }
}

}  // namespace

TEST(BadInput, EveryTruncationOfAValidFileIsRefused) {
  Workspace ws;
  const Bytes whole = bmp_bytes(5, 3);
  ASSERT_EQ(whole.size(), 54u + 3 * 16);
  for (size_t length = 0; length < whole.size(); ++length) {
    SCOPED_TRACE("first " + std::to_string(length) + " bytes");
    write_file(ws.dir.file("cut.bmp"), Bytes(whole.begin(), whole.begin() + ptrdiff_t(length)));
    const std::string reason = length < 2    ? "not a BMP file"
                               : length < 54 ? "truncated header"
                                             : "truncated pixel data";
    expect_refused_as_either_input(ws, "cut.bmp", reason);
  }
}

TEST(BadInput, BrokenHeaderFieldsAreRefused) {
  const Bytes valid = bmp_bytes(5, 3);
  auto bits = [&](uint32_t value) { return with_field(valid, kBitsField, 2, value); };
  auto offset = [&](uint32_t value) { return with_field(valid, kOffsetField, 4, value); };
  const uint32_t length = uint32_t(valid.size());
  const Bytes small_core = core_header_bmp(2, 2);
  const char* const kCoreHeaderRefusal = "unsupported BMP header (12-byte core header)";
  struct Case {
    const char* what;
    Bytes bytes;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"type MB", with_field(valid, kTypeField, 2, 0x424D), "not a BMP file"},
      {"0 bits per pixel", bits(0), "not a 24-bit BMP file (0 bits per pixel)"},
      {"1 bit per pixel", bits(1), "not a 24-bit BMP file (1 bit per pixel)"},
      {"4 bits per pixel", bits(4), "not a 24-bit BMP file (4 bits per pixel)"},
      {"8 bits per pixel", bits(8), "not a 24-bit BMP file (8 bits per pixel)"},
      {"16 bits per pixel", bits(16), "not a 24-bit BMP file (16 bits per pixel)"},
      {"32 bits per pixel", bits(32), "not a 24-bit BMP file (32 bits per pixel)"},
      {"65535 bits per pixel", bits(65535), "not a 24-bit BMP file (65535 bits per pixel)"},
      {"width 0", with_size(valid, 0, 3), "invalid width or height"},
      {"height 0", with_size(valid, 5, 0), "invalid width or height"},
      {"width -5", with_size(valid, uint32_t(-5), 3), "invalid width or height"},
      {"height -3 (top-down rows)", with_size(valid, 5, uint32_t(-3)), "invalid width or height"},
      {"width -2^31", with_size(valid, 0x80000000u, 3), "invalid width or height"},
      {"height -2^31", with_size(valid, 5, 0x80000000u), "invalid width or height"},
      // width x height overflows 32 bits
      {"65536 x 65536", with_size(valid, 65536, 65536), "image too large"},
      // height x stride overflows 64 bits
      {"(2^31 - 1) x (2^31 - 1)", with_size(valid, 0x7FFFFFFF, 0x7FFFFFFF), "image too large"},
      // fewer than 2^31 pixels, but height x stride overflows 32 bits
      {"46341 x 46340", with_size(valid, 46341, 46340), "truncated pixel data"},
      {"(2^31 - 1) x 1", with_size(valid, 0x7FFFFFFF, 1), "truncated pixel data"},
      {"1 x (2^31 - 1)", with_size(valid, 1, 0x7FFFFFFF), "truncated pixel data"},
      // 3 x width wraps to 2 in 32 bits, which would make a 4-byte stride
      {"1431655766 x 1", with_size(valid, 1431655766u, 1), "truncated pixel data"},
      {"pixel offset at the end", offset(length), "truncated pixel data"},
      {"pixel offset one byte late", offset(55), "truncated pixel data"},
      {"pixel offset past the end", offset(length + 1), "pixel data offset beyond end of file"},
      {"pixel offset 4096", offset(4096), "pixel data offset beyond end of file"},
      {"pixel offset 2^32 - 1", offset(0xFFFFFFFFu), "pixel data offset beyond end of file"},
      // The oldest BMP version, recognised by its header size alone: a 2 x 2 file of it is
      // shorter than the 54 bytes of headers that the other versions have.
      {"5 x 3, 12-byte header", core_header_bmp(5, 3), kCoreHeaderRefusal},
      {"2 x 2, 12-byte header", small_core, kCoreHeaderRefusal},
      {"12-byte header, cut after its size", Bytes(small_core.begin(), small_core.begin() + 18),
       kCoreHeaderRefusal},
  };
  Workspace ws;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(ws.dir.file("broken.bmp"), c.bytes);
    expect_refused_as_either_input(ws, "broken.bmp", c.reason);
  }
}

TEST(BadInput, PathsThatAreNotBmpFilesAreRefused) {
  Workspace ws;
  write_file(ws.dir.file("empty.bmp"), {});
  ASSERT_EQ(mkdir(ws.dir.file("folder.bmp").c_str(), 0755), 0);
  ASSERT_EQ(symlink("nowhere.bmp", ws.dir.file("dangling.bmp").c_str()), 0);
  // No process writes to it: opening it to read must not wait for one.
  ASSERT_EQ(mkfifo(ws.dir.file("fifo.bmp").c_str(), 0644), 0);
  struct Case {
    std::string path;
    std::string reason;
  };
  for (const Case& c : {Case{"empty.bmp", "not a BMP file"},
                        {"folder.bmp", "is a directory"},
                        {"fifo.bmp", "not a regular file"},
                        {"dangling.bmp", "cannot open file: No such file or directory"},
                        {"no/such/folder.bmp", "cannot open file: No such file or directory"},
                        {"low.bmp/inside.bmp", "cannot open file: Not a directory"},
                        {"/dev/null", "not a regular file"},
                        {"/dev/zero", "not a regular file"}}) {
    SCOPED_TRACE(c.path);
    expect_refused_as_either_input(ws, c.path, c.reason);
  }
}

TEST(BadInput, PathsWithSpacesAndNonAsciiCharactersWork) {
  TempDir dir;
  const std::string folder = "photos of the cat/ünïcödé 写真";
  fs::create_directories(dir.file(folder));
  const std::string low = folder + "/low résolution.bmp", high = folder + "/high 高.bmp";
  write_file(dir.file(low), bmp_bytes(4, 3));
  write_file(dir.file(high), bmp_bytes(8, 6));

  const RunResult r = run_program(kBinary, {low, high}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  for (const std::string& name : kOutputs) {
    int32_t w = 0, h = 0;
    bmp_pixels(dir.file(name), &w, &h);
    EXPECT_EQ(w, 8) << name;
    EXPECT_EQ(h, 6) << name;
  }

  const std::string broken = folder + "/broken ✗.bmp";
  write_file(dir.file(broken), with_field(bmp_bytes(4, 3), kBitsField, 2, 32));
  const RunResult refused = run_program(kBinary, {broken, high}, dir.path());
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "marrowlight: " + broken + ": not a 24-bit BMP file (32 bits per pixel)\n");
}

TEST(NothingLost, AnInputHardLinkedToAnOutputNameIsRefused) {
  for (const std::string& output : kOutputs) {
    Workspace ws;
    ASSERT_EQ(link(ws.dir.file("low.bmp").c_str(), ws.dir.file(output).c_str()), 0);
    const Bytes before = read_file(ws.dir.file("low.bmp"));
    const std::string reason =
        "is the output file \"" + output + "\" of this run; copy it elsewhere first";
    SCOPED_TRACE(output);
    expect_refused(ws.run({"low.bmp", "high.bmp"}), "low.bmp", reason, ws.dir.path(),
                   {"low.bmp", "high.bmp", output});
    EXPECT_EQ(read_file(ws.dir.file(output)), before);
  }
}

TEST(NothingLost, ARefusedInputLeavesEarlierOutputsAlone) {
  Workspace ws;
  for (const std::string& name : kOutputs) write_file(ws.dir.file(name), {'o', 'l', 'd'});
  write_file(ws.dir.file("broken.bmp"), with_field(bmp_bytes(10, 6), kBitsField, 2, 8));
  const RunResult r = ws.run({"low.bmp", "broken.bmp"});
  EXPECT_EQ(r.status, 1);
  for (const std::string& name : kOutputs)
    EXPECT_EQ(read_file(ws.dir.file(name)), Bytes({'o', 'l', 'd'})) << name;
}

TEST(NothingLost, AnOutputNameThatIsASymlinkIsReplacedNotWrittenThrough) {
  Workspace ws;
  TempDir elsewhere;
  const Bytes keep = {'k', 'e', 'e', 'p'};
  write_file(elsewhere.file("precious.bmp"), keep);
  ASSERT_EQ(symlink(elsewhere.file("precious.bmp").c_str(), ws.dir.file("mask.bmp").c_str()), 0);
  const RunResult r = ws.run({"low.bmp", "high.bmp"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(elsewhere.file("precious.bmp")), keep);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(ws.dir.file("mask.bmp"))));
}

TEST(Unwritable, AWorkingDirectoryThatRefusesNewFilesIsAnError) {
  // Even root cannot create files in /sys.
  if (!fs::is_directory("/sys")) GTEST_SKIP() << "no /sys";
  Workspace ws;
  const RunResult r =
      run_program(kBinary, {ws.dir.file("low.bmp"), ws.dir.file("high.bmp")}, "/sys");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kBanner);
  EXPECT_EQ(r.err.rfind("marrowlight: mask.bmp: cannot create file: ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  for (const std::string& name : kOutputs) EXPECT_FALSE(file_exists("/sys/" + name));
}

TEST(Unwritable, ADirectoryStandingAtAnOutputNameIsAnErrorAndStaysIntact) {
  struct Case {
    std::string blocked;
    std::set<std::string> written;  // outputs complete before the blocked one
  };
  for (const Case& c : {Case{"mask.bmp", {}}, Case{"Result.bmp", {"mask.bmp", "gray.bmp"}}}) {
    SCOPED_TRACE(c.blocked);
    Workspace ws;
    fs::create_directory(ws.dir.file(c.blocked));
    write_file(ws.dir.file(c.blocked) + "/inside.txt", {'x'});
    const RunResult r = ws.run({"low.bmp", "high.bmp"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "marrowlight: " + c.blocked + ": cannot write file: Is a directory\n");
    std::set<std::string> expected = {"low.bmp", "high.bmp", c.blocked};
    expected.insert(c.written.begin(), c.written.end());
    EXPECT_EQ(listing(ws.dir.path()), expected);
    EXPECT_EQ(listing(ws.dir.file(c.blocked)), std::set<std::string>{"inside.txt"});
    for (const std::string& name : c.written) {
      int32_t w = 0, h = 0;
      bmp_pixels(ws.dir.file(name), &w, &h);
      EXPECT_EQ(w * h, 60) << name;
    }
  }
}

TEST(Unwritable, AFileSizeLimitFailsTheWriteAndKeepsThePreviousFile) {
  // As `ulimit -f` sets it: SIGXFSZ, whose default action would end the run silently, is not
  // ignored for the tool. 64 x 32 files are 6198 bytes, more than one 4096-byte stdio buffer: a
  // limit of 256 bytes fails a write of rows, 4096 and 6197 the final flush.
  TempDir dir;
  write_file(dir.file("low.bmp"), bmp_bytes(16, 8));
  write_file(dir.file("high.bmp"), bmp_bytes(64, 32));
  const Bytes previous = bmp_bytes(2, 2);
  for (const int64_t limit : {256, 4096, 6197}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    write_file(dir.file("mask.bmp"), previous);
    const RunResult r = run_program(kBinary, {"low.bmp", "high.bmp"}, dir.path(), {limit});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "marrowlight: mask.bmp: cannot write file: File too large\n");
    EXPECT_EQ(read_file(dir.file("mask.bmp")), previous);
    EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"low.bmp", "high.bmp", "mask.bmp"}));
  }
  const RunResult full = run_program(kBinary, {"low.bmp", "high.bmp"}, dir.path(), {6198});
  EXPECT_EQ(full.status, 0) << full.err;
  EXPECT_EQ(read_file(dir.file("mask.bmp")).size(), 6198u);
}

TEST(Unwritable, NoDescriptorForSyncingTheDirectoryFailsTheWriteAndKeepsThePreviousFile) {
  // With one descriptor beyond the standard three, the inputs are read and the temporary file
  // is made, but the directory cannot be opened to sync the rename.
  Workspace ws;
  const Bytes previous = bmp_bytes(2, 2);
  write_file(ws.dir.file("mask.bmp"), previous);
  ChildLimits limits;
  limits.open_files = 4;
  const RunResult r = ws.run({"low.bmp", "high.bmp"}, limits);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kBanner);
  EXPECT_EQ(r.err, "marrowlight: mask.bmp: cannot sync directory: Too many open files\n");
  EXPECT_EQ(read_file(ws.dir.file("mask.bmp")), previous);
  EXPECT_EQ(listing(ws.dir.path()), (std::set<std::string>{"low.bmp", "high.bmp", "mask.bmp"}));
}
