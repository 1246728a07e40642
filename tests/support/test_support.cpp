/*
 * Helpers for the tests that build BMP inputs, read back what the tool writes and run the tool as
 * a child process under chosen limits and loader settings. TempDir and WorkingDirectory tie a
 * directory's life, or the working directory, to a scope. BmpFixture::bytes lays out headers and
 * padded rows by hand; write_bmp and write_zoom4_pair build on it, and bmp_pixels reads the
 * standard layout back. run_program forks, sets up the child's descriptors, limits and environment
 * before execv, then waits and collects the exit status, signal, peak resident size and both
 * captured streams.
 */
#include "tests/support/test_support.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX in place, so the buffer then holds the created
  // directory's path.
  std::string pattern = (fs::temp_directory_path() / "marrowlight-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have made the directory read-only; make it writable again to remove it.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  // The error_code overloads keep the destructor from throwing; a failed removal is ignored.
  fs::remove_all(path_, ec);
}

WorkingDirectory::WorkingDirectory(const std::string& path)
    : previous_(fs::current_path().string()) {
  fs::current_path(path);
}

WorkingDirectory::~WorkingDirectory() { fs::current_path(previous_); }

namespace {
// Low byte first, the order in which BMP headers store numbers.
void put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(v & 0xFF);
  out.push_back((v >> 8) & 0xFF);
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}
}  // namespace

std::vector<uint8_t> BmpFixture::bytes() const {
  // Rows are padded to a multiple of 4 bytes: a width of 5 gives 15 bytes, and (15 + 3) / 4 * 4 =
  // 18.
  const int64_t stride = (3 * int64_t(width) + 3) / 4 * 4;
  const int64_t rows = height > 0 ? height : 0;
  // A height or width that is not positive gives no pixel block, so the size field is pixel_offset
  // alone.
  const int64_t block = width > 0 ? stride * rows : 0;
  std::vector<uint8_t> out;
  out.push_back(uint8_t(magic[0]));
  out.push_back(uint8_t(magic[1]));
  put32(out, uint32_t(pixel_offset + block));
  put16(out, 0);
  put16(out, 0);
  put32(out, pixel_offset);
  put32(out, info_size);
  put32(out, uint32_t(width));
  put32(out, uint32_t(height));
  put16(out, 1);
  put16(out, bits_per_pixel);
  put32(out, 0);
  put32(out, 0);
  // The horizontal and vertical resolution fields, in pixels per metre.
  put32(out, 2834);
  put32(out, 2834);
  put32(out, 0);
  put32(out, 0);
  // Zero bytes fill the gap between the 54 header bytes and pixel_offset; an offset below 54 cuts
  // the header short.
  out.resize(pixel_offset, 0);
  for (int64_t r = 0; r < rows && width > 0; ++r) {
    for (int64_t c = 0; c < width; ++c) {
      const size_t i = size_t(3 * (r * width + c));
      // Pixel bytes past the end of `pixels` are written as 0.
      auto at = [&](size_t k) { return k < pixels.size() ? pixels[k] : uint8_t(0); };
      // BMP stores each pixel as blue, green, red, so the packed R, G, B bytes go out reversed.
      out.push_back(at(i + 2));
      out.push_back(at(i + 1));
      out.push_back(at(i));
    }
    for (int64_t p = 3 * int64_t(width); p < stride; ++p) out.push_back(0);
  }
  return out;
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  // The stream's state after the write also catches a file that could not be opened.
  if (!f) throw std::runtime_error("cannot write " + path);
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

bool file_exists(const std::string& path) { return fs::exists(path); }

std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir))
    names.insert(entry.path().filename().string());
  return names;
}

std::vector<std::vector<uint8_t>> read_outputs(const TempDir& dir) {
  std::vector<std::vector<uint8_t>> files;
  // read_file throws when any of the three files is missing, so a run that wrote no Result.bmp
  // fails here.
  for (const char* name : {"mask.bmp", "gray.bmp", "Result.bmp"})
    files.push_back(read_file(dir.file(name)));
  return files;
}

void write_bmp(const std::string& path, int32_t width, int32_t height, const Rgb8& pixels) {
  BmpFixture f;
  f.width = width;
  f.height = height;
  f.pixels = pixels;
  write_file(path, f.bytes());
}

void write_zoom4_pair(const TempDir& dir, int32_t lw, int32_t lh) {
  Rgb8 low, high;
  for (int32_t r = 0; r < lh; ++r)
    for (int32_t c = 0; c < lw; ++c)
      low.insert(low.end(), {uint8_t(40 + (c * 37) % 200), uint8_t(60 + (r * 53) % 150),
                             uint8_t(30 + ((r + c) * 29) % 210)});
  for (int32_t r = 0; r < 4 * lh; ++r)
    for (int32_t c = 0; c < 4 * lw; ++c) {
      // Each gray level lies in 50..209; at r = 0, c = 0 it is 50.
      const uint8_t v = uint8_t(50 + (r * 11 + c * 7 + (r * c) % 13) % 160);
      high.insert(high.end(), {v, v, v});
    }
  write_bmp(dir.file("low.bmp"), lw, lh, low);
  write_bmp(dir.file("high.bmp"), 4 * lw, 4 * lh, high);
}

Rgb8 bmp_pixels(const std::string& path, int32_t* width, int32_t* height) {
  const std::vector<uint8_t> bytes = read_file(path);
  // 54 bytes are the 14-byte file header and the 40-byte information header.
  if (bytes.size() < 54) throw std::runtime_error(path + ": shorter than a BMP header");
  auto get32 = [&](size_t at) {
    return int32_t(uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 |
                   uint32_t(bytes[at + 2]) << 16 | uint32_t(bytes[at + 3]) << 24);
  };
  // Offset 10 holds the pixel data's start, 18 the width and 22 the height.
  const int32_t w = get32(18), h = get32(22), offset = get32(10);
  const size_t stride = (3 * size_t(w) + 3) / 4 * 4;
  if (bytes.size() < size_t(offset) + stride * size_t(h))
    throw std::runtime_error(path + ": truncated");
  Rgb8 out(size_t(w) * size_t(h) * 3);
  for (int32_t r = 0; r < h; ++r)
    for (int32_t c = 0; c < w; ++c) {
      const size_t src = size_t(offset) + size_t(r) * stride + 3 * size_t(c);
      const size_t dst = 3 * (size_t(r) * size_t(w) + size_t(c));
      // The file's blue, green, red order is turned back into R, G, B.
      out[dst] = bytes[src + 2];
      out[dst + 1] = bytes[src + 1];
      out[dst + 2] = bytes[src];
    }
  if (width) *width = w;
  if (height) *height = h;
  return out;
}

namespace {
std::string slurp_fd(int fd) {
  std::string s;
  // The child wrote through a descriptor that shares this file's offset, which is left at the end,
  // so reading starts over from byte 0.
  lseek(fd, 0, SEEK_SET);
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, size_t(n));
  return s;
}

// Sets a resource limit of this process, soft and hard; a negative value leaves it alone.
bool set_limit(decltype(RLIMIT_AS) resource, int64_t value) {
  if (value < 0) return true;
  // The soft and the hard limit are both set, so the child cannot raise the limit again.
  const rlimit limit{rlim_t(value), rlim_t(value)};
  return setrlimit(resource, &limit) == 0;
}

// The child's LD_PRELOAD and LD_LIBRARY_PATH; "" leaves the variable as the child inherits it.
struct LoaderVariables {
  std::string preload;
  std::string library_path;
};

// The loader splits LD_PRELOAD at spaces and colons, so a library given there by a path that
// holds either would not load. LD_PRELOAD gets the library's file name alone, and
// LD_LIBRARY_PATH, which splits at colons and semicolons only, gets its folder: after the
// folders the caller asked for, before those this process was given.
LoaderVariables loader_variables(const ChildLimits& limits) {
  LoaderVariables variables;
  std::string preload_folder;
  if (!limits.preload.empty()) {
    const fs::path library(limits.preload);
    preload_folder = library.parent_path().string();
    if (preload_folder.find_first_of(":;") != std::string::npos)
      throw std::runtime_error("cannot preload " + limits.preload +
                               ": the loader would split its folder's path at ':' or ';'");
    variables.preload = library.filename().string();
  }
  if (limits.library_path.empty() && preload_folder.empty()) return variables;
  const char* inherited = std::getenv("LD_LIBRARY_PATH");
  // A library_path of "a", a preload folder "/p" and an inherited "b" give "a:/p:b".
  for (const std::string& folders : {limits.library_path, preload_folder,
                                     std::string(inherited ? inherited : "")})
    if (!folders.empty())
      variables.library_path += (variables.library_path.empty() ? "" : ":") + folders;
  return variables;
}
}  // namespace

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& cwd, const ChildLimits& limits) {
  const LoaderVariables loader = loader_variables(limits);
  // The child's standard output and error go to these files through dup2, and the parent reads
  // them after the child ends.
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  if (!out || !err) throw std::runtime_error("tmpfile failed");
  // Flushing before fork keeps output buffered in this process from being written a second time by
  // the child.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(fileno(out), 1);
    dup2(fileno(err), 2);
    // Every descriptor from 3 up is closed, including /dev/null's and the two temporary files'
    // originals, which 0, 1 and 2 already duplicate.
    if (close_range(3, ~0u, 0) != 0) _exit(126);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    // No core file: a child ended by a signal whose default action dumps one would leave it in
    // the folder that the test inspects.
    if (!set_limit(RLIMIT_CORE, 0) || !set_limit(RLIMIT_FSIZE, limits.file_size) ||
        !set_limit(RLIMIT_NOFILE, limits.open_files) ||
        !set_limit(RLIMIT_AS, limits.address_space))
      _exit(126);
    // These environment changes happen after fork, so only the child sees them.
    if (!loader.preload.empty() && setenv("LD_PRELOAD", loader.preload.c_str(), 1) != 0) _exit(126);
    if (!loader.library_path.empty() &&
        setenv("LD_LIBRARY_PATH", loader.library_path.c_str(), 1) != 0)
      _exit(126);
    // putenv keeps a pointer into the setting's string; `limits` outlives the execv, which copies
    // the environment.
    for (const std::string& setting : limits.environment)
      if (putenv(const_cast<char*>(setting.c_str())) != 0) _exit(126);
    for (int signal : limits.ignored_signals) std::signal(signal, SIG_IGN);
    // This runs after the dup2 calls, so the descriptors named here really are missing in the
    // program.
    for (int fd : limits.closed_descriptors) close(fd);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Exit status 127 marks an execv that failed, 126 a setup step that failed.
    _exit(127);
  }
  int wstatus = 0;
  rusage usage{};
  // wait4 blocks until the child ends and also fills in its resource usage.
  wait4(pid, &wstatus, 0, &usage);
  RunResult result;
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  result.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
  // On Linux, ru_maxrss is given in KiB.
  result.max_rss_kib = usage.ru_maxrss;
  result.out = slurp_fd(fileno(out));
  result.err = slurp_fd(fileno(err));
  std::fclose(out);
  std::fclose(err);
  return result;
}
