#include "gui/png.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <string>

#include "eventlog/file_owner.h"
#include "eventlog/parent_dirs.h"

namespace {

constexpr unsigned char png_signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::size_t max_stored_block = 65535;
// A PNG chunk length is limited to 2^31 - 1.
constexpr std::size_t max_chunk_data = 0x7fffffff;

std::uint32_t crc32_update(std::uint32_t crc, std::string_view bytes) {
  for (unsigned char byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc;
}

void put_be32(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>(value >> 24));
  out.push_back(static_cast<char>(value >> 16));
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value));
}

void put_le16(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>(value & 0xff));
  out.push_back(static_cast<char>((value >> 8) & 0xff));
}

bool write_all(std::FILE* file, const void* data, std::size_t size) {
  return size == 0 || std::fwrite(data, 1, size, file) == size;
}

// One filter byte 0 per row, then the row unchanged.
std::string raw_image_data(int width, int height, const std::uint8_t* pixels) {
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 3;
  std::string raw;
  raw.reserve(static_cast<std::size_t>(height) * (row_bytes + 1));
  for (int y = 0; y < height; ++y) {
    raw.push_back('\0');
    raw.append(reinterpret_cast<const char*>(pixels) + static_cast<std::size_t>(y) * row_bytes, row_bytes);
  }
  return raw;
}

// zlib header 78 01, stored deflate blocks of at most 65535 bytes, Adler-32.
std::string zlib_stored_stream(std::string_view raw) {
  std::string stream;
  const std::size_t blocks = raw.size() / max_stored_block + 1;
  stream.reserve(2 + raw.size() + 5 * blocks + 4);
  stream.push_back('\x78');
  stream.push_back('\x01');
  std::size_t p = 0;
  while (p < raw.size()) {
    const std::size_t remaining = raw.size() - p;
    const std::size_t k = remaining > max_stored_block - 1 ? max_stored_block : remaining;
    const bool last = p + k == raw.size();
    stream.push_back(last ? '\x01' : '\x00');
    put_le16(stream, static_cast<std::uint32_t>(k));
    put_le16(stream, static_cast<std::uint32_t>(~k & 0xffff));
    stream.append(raw.substr(p, k));
    p += k;
  }
  put_be32(stream, adler32(raw));
  return stream;
}

// A new file beside another, made exclusively: fd -1 when none could be made.
struct TempFile {
  int fd = -1;
  std::string path;
  bool created = false;  // path is ours to remove
};

// ".NAME.PID-N" in the directory of target, mode 0666 less the umask, as a new
// file at the target would get; a name in use is never opened, another is tried.
TempFile create_temp_beside(const std::string& target) {
  static std::atomic<unsigned> counter{0};
  const std::size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  TempFile temp;
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp.path = dir + "." + name + "." + std::to_string(getpid()) + "-" + std::to_string(counter++);
    temp.fd = open(temp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (temp.fd >= 0 || errno != EEXIST) break;
  }
  temp.created = temp.fd >= 0;
  return temp;
}

void remove_temp(const TempFile& temp) {
  if (temp.created) unlink(temp.path.c_str());
}

// False with the error when the name the PNG goes to is refused before anything
// is opened: a planted link, a name no file can have, a FIFO, a device or a
// directory at the name (a FIFO would block the open for as long as no reader
// comes, the others cannot take the rename).
bool usable_target(const PreparedTarget& target, const std::string& failure, std::string& error) {
  if (target.walked.refused) {
    error = failure + ": " + shared_dir_link_reason;
    return false;
  }
  struct stat existing {};
  if (target.name_error == EISDIR ||
      (target.name_error == 0 && stat(target.walked.resolved.c_str(), &existing) == 0 &&
       !S_ISREG(existing.st_mode))) {
    error = failure + ": not a regular file";
    return false;
  }
  if (target.name_error != 0) error = failure;
  return target.name_error == 0;
}

}  // namespace

// --- writing ---

bool write_png_chunk(std::FILE* file, const char type[4], std::string_view data) {
  if (data.size() > max_chunk_data) return false;
  std::string head;
  put_be32(head, static_cast<std::uint32_t>(data.size()));
  head.append(type, 4);
  std::uint32_t crc = crc32_update(0xffffffffu, std::string_view(type, 4));
  crc = crc32_update(crc, data) ^ 0xffffffffu;
  std::string tail;
  put_be32(tail, crc);
  return write_all(file, head.data(), head.size()) && write_all(file, data.data(), data.size()) &&
         write_all(file, tail.data(), tail.size());
}

bool write_png(const std::string& path, int width, int height, const std::uint8_t* pixels,
               std::string& error) {
  error.clear();
  const std::string failure = "cannot write screenshot " + path;
  // An empty or oversized image cannot be stored as one valid IDAT chunk.
  const std::size_t raw_size =
      width > 0 && height > 0 ? static_cast<std::size_t>(height) * (1 + 3 * static_cast<std::size_t>(width))
                              : 0;
  if (raw_size == 0 || !pixels || raw_size + raw_size / max_stored_block * 5 + 11 > max_chunk_data) {
    error = failure;
    return false;
  }

  // The directories made are taken away again unless the file is written.
  PreparedTarget target = prepare_target(path, true);
  if (!usable_target(target, failure, error)) return false;
  const std::string& resolved = target.walked.resolved;

  std::string header;
  put_be32(header, static_cast<std::uint32_t>(width));
  put_be32(header, static_cast<std::uint32_t>(height));
  header += '\x08';  // bit depth
  header += '\x02';  // colour type: truecolour
  header += '\x00';  // compression method
  header += '\x00';  // filter method
  header += '\x00';  // no interlace

  const std::string zlib_stream = zlib_stored_stream(raw_image_data(width, height, pixels));

  // Written beside the target and renamed over it only when complete, so that a
  // failure leaves an earlier file as it was and no partial PNG behind.
  TempFile temp = create_temp_beside(resolved);
  OwnedFile out(temp.created ? fdopen(temp.fd, "wb") : nullptr);
  if (out.stream == nullptr) {
    if (temp.created) close(temp.fd);
    remove_temp(temp);
    error = failure;
    return false;
  }

  // Every write, the flush to the disk and the close count: a full disk must not pass for a written file.
  const bool written = write_all(out.stream, png_signature, sizeof png_signature) &&
                       write_png_chunk(out.stream, "IHDR", header) &&
                       write_png_chunk(out.stream, "IDAT", zlib_stream) &&
                       write_png_chunk(out.stream, "IEND", {}) && std::fflush(out.stream) == 0 &&
                       fsync(fileno(out.stream)) == 0;
  const bool closed = out.close();
  if (!written || !closed || rename(temp.path.c_str(), resolved.c_str()) != 0) {
    remove_temp(temp);
    error = failure;
    return false;
  }
  target.made.keep();
  return true;
}

// --- checksums ---

std::uint32_t png_crc32(std::string_view bytes) { return crc32_update(0xffffffffu, bytes) ^ 0xffffffffu; }

std::uint32_t adler32(std::string_view bytes) {
  constexpr std::uint32_t modulus = 65521;
  // 5552 bytes is the longest run whose sums cannot overflow 32 bits before the modulo.
  constexpr std::size_t run = 5552;
  std::uint32_t a = 1, b = 0;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t end = bytes.size() - i > run ? i + run : bytes.size();
    for (; i < end; ++i) {
      a += static_cast<unsigned char>(bytes[i]);
      b += a;
    }
    a %= modulus;
    b %= modulus;
  }
  return (b << 16) | a;
}
