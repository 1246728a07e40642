#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <vector>

// A fresh directory under the system's temporary directory, removed with everything in it
// when the object goes out of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Makes `path` the working directory until the object goes out of scope.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::string& path);
  ~WorkingDirectory();
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  std::string previous_;
};

// Packed pixels, R, G, B per pixel, rows in file order (bottom row first).
using Rgb8 = std::vector<uint8_t>;

// The bytes of a 24-bit BMP file made independently of the project's writer. Header fields
// can be overridden to build broken files.
struct BmpFixture {
  int32_t width = 0;
  int32_t height = 0;
  Rgb8 pixels;  // width x height x 3 bytes; zero-filled when shorter
  uint16_t bits_per_pixel = 24;
  uint32_t info_size = 40;     // 124 for the longest information header, whose end is at 138
  uint32_t pixel_offset = 54;  // bytes between the first 54 and this offset are zero
  char magic[2] = {'B', 'M'};
  std::vector<uint8_t> bytes() const;
};

void write_file(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> read_file(const std::string& path);
bool file_exists(const std::string& path);
// The names of the entries of a directory.
std::set<std::string> listing(const std::string& dir);

// The bytes of the files a run writes into `dir`: "mask.bmp", "gray.bmp" and "Result.bmp".
std::vector<std::vector<uint8_t>> read_outputs(const TempDir& dir);

// Writes a valid 24-bit BMP file of the given packed pixels.
void write_bmp(const std::string& path, int32_t width, int32_t height, const Rgb8& pixels);
// Packed pixels of a file written in the standard layout (54-byte headers, padded rows).
Rgb8 bmp_pixels(const std::string& path, int32_t* width = nullptr, int32_t* height = nullptr);

// A colourful `lw` x `lh` low-resolution image as "low.bmp" and a gray image with some texture
// four times its size as "high.bmp", in `dir`.
void write_zoom4_pair(const TempDir& dir, int32_t lw, int32_t lh);

struct RunResult {
  int status = -1;  // exit status, or -1 when the process did not exit normally
  int signal = 0;   // the signal that ended the process, 0 when it exited
  std::string out;
  std::string err;
  long max_rss_kib = 0;  // the largest resident size the process reached (ru_maxrss)
};
// Resource limits of the child of run_program; a negative value leaves the limit alone.
struct ChildLimits {
  // Largest file the child may write, in bytes (RLIMIT_FSIZE), as `ulimit -f` sets it; SIGXFSZ
  // keeps the action the child inherits.
  int64_t file_size = -1;
  // Highest descriptor number the child may open plus one (RLIMIT_NOFILE); the child starts
  // with descriptors 0, 1 and 2 only, so 4 leaves room for one more open file.
  int64_t open_files = -1;
  // Largest address space the child may map, in bytes (RLIMIT_AS), as `ulimit -v` sets it.
  int64_t address_space = -1;
  // Standard descriptors (0, 1, 2) that the child starts without; what it would have written
  // to a closed 1 or 2 is not in the result.
  std::vector<int> closed_descriptors = {};
  // A library loaded into the child before any other (LD_PRELOAD), or "". Its folder is searched
  // after library_path's, so its path may hold spaces, but no ':' or ';'.
  std::string preload = {};
  // Folders searched for the child's shared libraries before the system's (LD_LIBRARY_PATH),
  // or "".
  std::string library_path = {};
  // Variables set in the child's environment, "NAME=VALUE" each, over those it inherits.
  std::vector<std::string> environment = {};
  // Signals that the child starts with ignored, as daemons and shells hand them down.
  std::vector<int> ignored_signals = {};
};
// Runs a program with the arguments in the working directory `cwd`, standard input empty, no
// descriptor but the standard three and no core file.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& cwd, const ChildLimits& limits = {});
