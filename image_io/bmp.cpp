#include "image_io/bmp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>

#include "image_io/temporary_file.h"

BmpHeaders bmp_headers;

namespace {

constexpr size_t kHeaderBytes = 54;
constexpr uint16_t kBmpType = 0x4D42;  // "BM"
constexpr size_t kInfoSizeField = 14;  // the information header's size, its first field
constexpr uint32_t kCoreHeaderBytes = 12;
constexpr uint16_t kBitsPerPixel = 24;
constexpr int64_t kMaxPixels = INT32_MAX;  // pixels are indexed with 32-bit integers elsewhere

using HeaderBytes = std::array<uint8_t, kHeaderBytes>;

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// A file descriptor closed when it goes out of scope; negative when the open failed.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::string system_reason(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

uint32_t get_le(const uint8_t* at, int bytes) {
  uint32_t value = 0;
  for (int k = bytes - 1; k >= 0; --k) value = (value << 8) | at[k];
  return value;
}

void put_le(uint8_t* at, int bytes, uint32_t value) {
  for (int k = 0; k < bytes; ++k) at[k] = uint8_t(value >> (8 * k));
}

BmpHeaders decode_headers(const HeaderBytes& in) {
  const uint8_t* p = in.data();
  BmpHeaders h;
  h.type = uint16_t(get_le(p + 0, 2));
  h.file_size = get_le(p + 2, 4);
  h.reserved1 = uint16_t(get_le(p + 6, 2));
  h.reserved2 = uint16_t(get_le(p + 8, 2));
  h.pixel_offset = get_le(p + 10, 4);
  h.info_size = get_le(p + 14, 4);
  h.width = int32_t(get_le(p + 18, 4));
  h.height = int32_t(get_le(p + 22, 4));
  h.planes = uint16_t(get_le(p + 26, 2));
  h.bits_per_pixel = uint16_t(get_le(p + 28, 2));
  h.compression = get_le(p + 30, 4);
  h.image_size = get_le(p + 34, 4);
  h.x_pixels_per_metre = int32_t(get_le(p + 38, 4));
  h.y_pixels_per_metre = int32_t(get_le(p + 42, 4));
  h.colours_used = get_le(p + 46, 4);
  h.important_colours = get_le(p + 50, 4);
  return h;
}

HeaderBytes encode_headers(const BmpHeaders& h) {
  HeaderBytes out{};
  uint8_t* p = out.data();
  put_le(p + 0, 2, h.type);
  put_le(p + 2, 4, h.file_size);
  put_le(p + 6, 2, h.reserved1);
  put_le(p + 8, 2, h.reserved2);
  put_le(p + 10, 4, h.pixel_offset);
  put_le(p + 14, 4, h.info_size);
  put_le(p + 18, 4, uint32_t(h.width));
  put_le(p + 22, 4, uint32_t(h.height));
  put_le(p + 26, 2, h.planes);
  put_le(p + 28, 2, h.bits_per_pixel);
  put_le(p + 30, 4, h.compression);
  put_le(p + 34, 4, h.image_size);
  put_le(p + 38, 4, uint32_t(h.x_pixels_per_metre));
  put_le(p + 42, 4, uint32_t(h.y_pixels_per_metre));
  put_le(p + 46, 4, h.colours_used);
  put_le(p + 50, 4, h.important_colours);
  return out;
}

BmpHeaders headers_for_writing(int32_t width, int32_t height) {
  BmpHeaders h;
  h.type = kBmpType;
  h.file_size = uint32_t(kHeaderBytes + height * row_stride(width));
  h.pixel_offset = kHeaderBytes;
  h.info_size = 40;
  h.width = width;
  h.height = height;
  h.planes = 1;
  h.bits_per_pixel = kBitsPerPixel;
  h.x_pixels_per_metre = 2834;
  h.y_pixels_per_metre = 2834;
  return h;
}

// "8 bits per pixel": what a refused file holds, so that a palette or alpha file is recognised.
std::string bit_depth(const BmpHeaders& h) {
  return std::to_string(h.bits_per_pixel) + (h.bits_per_pixel == 1 ? " bit" : " bits") +
         " per pixel";
}

// Checks the headers against the file's length before anything is allocated, so a small file
// that claims a huge image is refused at once. Returns an empty string when the block fits.
std::string header_problem(const BmpHeaders& h, int64_t file_length) {
  if (h.type != kBmpType) return "not a BMP file";
  if (h.bits_per_pixel != kBitsPerPixel) return "not a 24-bit BMP file (" + bit_depth(h) + ")";
  if (h.width <= 0 || h.height <= 0) return "invalid width or height";
  if (int64_t(h.width) * h.height > kMaxPixels) return "image too large";
  if (int64_t(h.pixel_offset) > file_length) return "pixel data offset beyond end of file";
  if (int64_t(h.pixel_offset) + h.height * row_stride(h.width) > file_length)
    return "truncated pixel data";
  return {};
}

// The oldest BMP version has a 12-byte information header with a 16-bit width and height, so
// its fields are not where those of the 40-byte header are read. Its size field tells it, even
// in a small file of that version that is shorter than the 54 bytes of the longer headers.
bool has_core_header(const HeaderBytes& header, size_t bytes_read) {
  return bytes_read >= kInfoSizeField + 4 &&
         get_le(header.data() + kInfoSizeField, 4) == kCoreHeaderBytes;
}

// A written image must be readable again, and its length must fit the 32-bit file size field.
bool writable_size(int32_t width, int32_t height, std::string& error) {
  if (width <= 0 || height <= 0) {
    error = "invalid width or height";
    return false;
  }
  if (row_stride(width) > (int64_t(UINT32_MAX) - int64_t(kHeaderBytes)) / height) {
    error = "image too large";
    return false;
  }
  return true;
}

// Turns the padded B, G, R rows of a pixel block into packed R, G, B pixels in the same buffer.
// From the second row on the destination may trail the source by only 1 or 2 bytes, so all
// three source bytes of a pixel are read before any destination byte is written.
void pack_rows_in_place(std::vector<uint8_t>& block, int32_t width, int32_t height) {
  const size_t padding = size_t(row_stride(width) - 3 * int64_t(width));
  size_t src = 0, dst = 0;
  for (int32_t row = 0; row < height; ++row) {
    for (int32_t col = 0; col < width; ++col, src += 3, dst += 3) {
      const uint8_t blue = block[src], green = block[src + 1], red = block[src + 2];
      block[dst] = red;
      block[dst + 1] = green;
      block[dst + 2] = blue;
    }
    src += padding;
  }
  block.resize(dst);
}

// Writes the headers and the rows, one stride per write from a single zero-padded row buffer.
bool write_contents(FILE* file, int32_t width, int32_t height, const std::vector<uint8_t>& pixels) {
  const HeaderBytes header = encode_headers(bmp_headers);
  if (std::fwrite(header.data(), 1, header.size(), file) != header.size()) return false;
  const size_t packed_row = 3 * size_t(width);
  std::vector<uint8_t> row(size_t(row_stride(width)), 0);
  for (int32_t r = 0; r < height; ++r) {
    std::memcpy(row.data(), pixels.data() + size_t(r) * packed_row, packed_row);
    for (size_t p = 0; p < packed_row; p += 3) std::swap(row[p], row[p + 2]);
    if (std::fwrite(row.data(), 1, row.size(), file) != row.size()) return false;
  }
  return true;
}

// The permissions a plain fopen(path, "wb") would give a new file.
mode_t new_file_mode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// Opens the directory that holds `path`, so that a rename in it can be synced.
int open_parent_directory(const std::string& path) {
  const std::string parent = std::filesystem::path(path).parent_path().string();
  return open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Flushes the directory's entries to the disc, so that a rename in it survives a crash. Some
// network and shared-folder file systems cannot sync a directory at all (EINVAL); there the
// rename is as durable as the file system makes it.
bool sync_directory(int fd, std::string& error) {
  if (fsync(fd) == 0 || errno == EINVAL) return true;
  error = system_reason("cannot sync directory");
  return false;
}

// Writes the whole file to the descriptor of the temporary file, flushes it to the disc and
// closes it.
bool write_temporary(int fd, int32_t width, int32_t height, const std::vector<uint8_t>& pixels,
                     std::string& error) {
  if (fchmod(fd, new_file_mode()) != 0) {
    error = system_reason("cannot write file");
    close(fd);
    return false;
  }
  File file(fdopen(fd, "wb"));
  if (!file) {
    error = system_reason("cannot write file");
    close(fd);
    return false;
  }
  if (!write_contents(file.get(), width, height, pixels)) {
    error = system_reason("cannot write file");
    return false;
  }
  // Without the sync, a crash after the rename may leave the name with no data behind it.
  if (std::fflush(file.get()) != 0 || fsync(fileno(file.get())) != 0) {
    error = system_reason("cannot write file");
    return false;
  }
  if (std::fclose(file.release()) != 0) {
    error = system_reason("cannot write file");
    return false;
  }
  return true;
}

// Opens an input for reading and gives its length. The open must not wait: without O_NONBLOCK
// a FIFO would block it until a writer came. The length of the file bounds what its headers may
// claim, and the low-resolution input is read twice: only regular files qualify, and they are
// read in blocking mode as usual.
File open_regular_file(const std::string& path, int64_t& length, std::string& error) {
  Descriptor fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    error = system_reason("cannot open file");
    return nullptr;
  }
  struct stat info;
  if (fstat(fd.get(), &info) != 0) {
    error = system_reason("cannot read file");
    return nullptr;
  }
  if (!S_ISREG(info.st_mode)) {
    error = S_ISDIR(info.st_mode) ? "is a directory" : "not a regular file";
    return nullptr;
  }
  const int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    error = system_reason("cannot read file");
    return nullptr;
  }
  File file(fdopen(fd.get(), "rb"));
  if (!file) {
    error = system_reason("cannot read file");
    return nullptr;
  }
  fd.release();  // the stream closes it now
  length = int64_t(info.st_size);
  return file;
}

}  // namespace

int64_t row_stride(int64_t width) { return (3 * width + 3) / 4 * 4; }

std::optional<std::vector<uint8_t>> read_bmp24(const std::string& path, int32_t& width,
                                               int32_t& height, std::string& error) {
  int64_t length = 0;
  File file = open_regular_file(path, length, error);
  if (!file) return std::nullopt;

  HeaderBytes header{};
  const size_t header_read = std::fread(header.data(), 1, header.size(), file.get());
  if (std::ferror(file.get())) {
    error = system_reason("cannot read file");
    return std::nullopt;
  }
  if (header_read < 2 || get_le(header.data(), 2) != kBmpType) {
    error = "not a BMP file";
    return std::nullopt;
  }
  if (has_core_header(header, header_read)) {
    error = "unsupported BMP header (12-byte core header)";
    return std::nullopt;
  }
  if (header_read < header.size()) {
    error = "truncated header";
    return std::nullopt;
  }
  bmp_headers = decode_headers(header);

  error = header_problem(bmp_headers, length);
  if (!error.empty()) return std::nullopt;

  const int32_t w = bmp_headers.width, h = bmp_headers.height;
  std::vector<uint8_t> block(size_t(h * row_stride(w)));
  if (std::fseek(file.get(), long(bmp_headers.pixel_offset), SEEK_SET) != 0) {
    error = system_reason("cannot read file");
    return std::nullopt;
  }
  if (std::fread(block.data(), 1, block.size(), file.get()) != block.size()) {
    error = std::ferror(file.get()) ? system_reason("cannot read file") : "truncated pixel data";
    return std::nullopt;
  }
  file.reset();

  pack_rows_in_place(block, w, h);
  width = w;
  height = h;
  return block;
}

bool write_bmp24(const std::string& path, int32_t width, int32_t height,
                 const std::vector<uint8_t>& pixels, std::string& error) {
  if (!writable_size(width, height, error)) return false;
  if (pixels.size() != 3 * size_t(width) * size_t(height)) {
    error = "pixel data does not match the image size";
    return false;
  }
  bmp_headers = headers_for_writing(width, height);

  // The file is written under a temporary name, synced and renamed into place, so a failed
  // write leaves any previous file untouched and never a truncated one; the directory is synced
  // last, so that the rename survives a crash.
  std::string temporary;
  const int fd = create_temporary_file(path, temporary);
  if (fd < 0) {
    error = system_reason("cannot create file");
    return false;
  }
  // Opened before anything is written: a directory that cannot be synced fails the write while
  // the previous file is still in place.
  const Descriptor directory(open_parent_directory(path));
  if (directory.get() < 0) {
    error = system_reason("cannot sync directory");
    close(fd);
    remove_temporary_file(temporary);
    return false;
  }
  bool written = write_temporary(fd, width, height, pixels, error);
  if (written && !rename_temporary_file(temporary, path)) {
    error = system_reason("cannot write file");
    written = false;
  }
  if (!written) {
    remove_temporary_file(temporary);
    return false;
  }
  // The new file is in place; a failure here still fails the write, since it may not last.
  return sync_directory(directory.get(), error);
}

float byte_to_unit(uint8_t byte) { return static_cast<float>(double(byte) / 255.0); }

uint8_t unit_to_byte(float value) {
  if (!(value >= 0.0f)) return 0;  // below zero, or not a number
  if (value > 1.0f) return 255;
  return static_cast<uint8_t>(double(value) * 255.0);  // truncated, exact in double
}

std::optional<PlanarImage> load_bmp_planes(const std::string& path, std::string& error) {
  PlanarImage image;
  const std::optional<std::vector<uint8_t>> pixels =
      read_bmp24(path, image.width, image.height, error);
  if (!pixels) return std::nullopt;
  const size_t count = size_t(image.width) * size_t(image.height);
  image.r.resize(count);
  image.g.resize(count);
  image.b.resize(count);
  // Pixel i = row x width + column: rows in the outer order, columns in the inner one.
  for (size_t i = 0; i < count; ++i) {
    image.r[i] = byte_to_unit((*pixels)[3 * i]);
    image.g[i] = byte_to_unit((*pixels)[3 * i + 1]);
    image.b[i] = byte_to_unit((*pixels)[3 * i + 2]);
  }
  return image;
}

bool save_bmp_planes(const std::string& path, int32_t width, int32_t height, const Plane& r,
                     const Plane& g, const Plane& b, std::string& error) {
  if (!writable_size(width, height, error)) return false;
  const size_t count = size_t(width) * size_t(height);
  if (r.size() != count || g.size() != count || b.size() != count) {
    error = "plane size does not match the image size";
    return false;
  }
  std::vector<uint8_t> pixels(3 * count);
  for (size_t i = 0; i < count; ++i) {
    pixels[3 * i] = unit_to_byte(r[i]);
    pixels[3 * i + 1] = unit_to_byte(g[i]);
    pixels[3 * i + 2] = unit_to_byte(b[i]);
  }
  return write_bmp24(path, width, height, pixels, error);
}
