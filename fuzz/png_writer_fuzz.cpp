// write_png on random images: the file is taken apart here (signature,
// chunks and their CRCs, the zlib header, every stored block, the Adler-32)
// with checksums computed differently from the writer's, the raw rows are
// compared with the pixels, and libpng must decode the same pixels.
#include <fuzzer/FuzzedDataProvider.h>
#include <png.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "gui/png.h"

namespace {

// CRC-32 by a 256-entry table (the writer goes bit by bit).
std::uint32_t table_crc(std::string_view bytes) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char b : bytes) crc = table[(crc ^ b) & 0xff] ^ (crc >> 8);
  return crc ^ 0xffffffffu;
}

// Adler-32 with the modulo after every byte.
std::uint32_t slow_adler(std::string_view bytes) {
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : bytes) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

std::uint32_t be32(std::string_view s, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3]));
}
std::uint32_t le16(std::string_view s, std::size_t at) {
  return static_cast<unsigned char>(s[at]) | static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1]))
                                                 << 8;
}

// One chunk at offset at: checks its CRC, returns its data, advances at.
std::string_view chunk(std::string_view file, std::size_t& at, const char* type) {
  FUZZ_CHECK(at + 12 <= file.size(), "chunk " << type << " cut short");
  const std::uint32_t length = be32(file, at);
  FUZZ_CHECK(file.substr(at + 4, 4) == type,
             "chunk type '" << fuzz_escaped(file.substr(at + 4, 4)) << "', expected " << type);
  FUZZ_CHECK(at + 12 + length <= file.size(), "chunk " << type << " longer than the file");
  const std::string_view typed = file.substr(at + 4, 4 + length);
  FUZZ_CHECK(be32(file, at + 8 + length) == table_crc(typed), "CRC of " << type);
  at += 12 + length;
  return typed.substr(4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const int width = input.ConsumeIntegralInRange<int>(1, 256);
  const int height = input.ConsumeIntegralInRange<int>(1, 128);
  const std::string seed = input.ConsumeRemainingBytesAsString();
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 3);
  // The pixels repeat the input (or count up without one), so large images stay cheap to describe.
  for (std::size_t i = 0; i < pixels.size(); ++i)
    pixels[i] = seed.empty() ? static_cast<std::uint8_t>(i * 7)
                             : static_cast<std::uint8_t>(seed[i % seed.size()] + i / seed.size());

  const std::string path = (fuzz_temp_dir() / "shot.png").string();
  std::string error = "stale";
  FUZZ_CHECK(write_png(path, width, height, pixels.data(), error), "write_png failed: " << error);
  FUZZ_CHECK(error.empty(), "error text after success: " << error);
  std::string file;
  FUZZ_CHECK(fuzz_read_file(path, file), "cannot read " << path);
  const std::string context = std::to_string(width) + "x" + std::to_string(height);

  // Signature and IHDR.
  FUZZ_CHECK(file.compare(0, 8, "\x89PNG\r\n\x1a\n", 8) == 0, "signature; " << context);
  std::size_t at = 8;
  const std::string_view ihdr = chunk(file, at, "IHDR");
  FUZZ_CHECK(ihdr.size() == 13 && be32(ihdr, 0) == static_cast<std::uint32_t>(width) &&
                 be32(ihdr, 4) == static_cast<std::uint32_t>(height) &&
                 ihdr.substr(8) == std::string_view("\x08\x02\0\0\0", 5),
             "IHDR; " << context);

  // IDAT: the zlib header, stored blocks of 65535 bytes but the last, Adler-32.
  const std::string_view stream = chunk(file, at, "IDAT");
  FUZZ_CHECK(
      stream.size() >= 2 + 5 + 4 && stream.substr(0, 2) == "\x78\x01" && ((0x78u << 8) | 0x01u) % 31 == 0,
      "zlib header; " << context);
  std::string raw;
  std::size_t p = 2;
  for (bool last = false; !last;) {
    FUZZ_CHECK(p + 5 <= stream.size(), "block header cut short; " << context);
    const unsigned char head = static_cast<unsigned char>(stream[p]);
    FUZZ_CHECK(head == 0 || head == 1, "block header " << int(head) << "; " << context);
    last = head == 1;
    const std::uint32_t k = le16(stream, p + 1);
    FUZZ_CHECK((le16(stream, p + 3) ^ 0xffffu) == k, "NLEN; " << context);
    FUZZ_CHECK(k >= 1 && (last || k == 65535), "block of " << k << " bytes; " << context);
    FUZZ_CHECK(p + 5 + k <= stream.size(), "block longer than the stream; " << context);
    raw.append(stream.substr(p + 5, k));
    p += 5 + k;
  }
  FUZZ_CHECK(p + 4 == stream.size(), "bytes after the Adler-32; " << context);
  FUZZ_CHECK(be32(stream, p) == slow_adler(raw), "Adler-32; " << context);
  FUZZ_CHECK(at + 12 == file.size() && chunk(file, at, "IEND").empty(), "IEND last; " << context);

  // The raw rows: filter byte 0, then the row's pixels unchanged.
  const std::size_t row = static_cast<std::size_t>(width) * 3;
  FUZZ_CHECK(raw.size() == static_cast<std::size_t>(height) * (row + 1), "raw size; " << context);
  for (int y = 0; y < height; ++y) {
    const std::size_t start = static_cast<std::size_t>(y) * (row + 1);
    FUZZ_CHECK(raw[start] == 0, "filter byte of row " << y);
    FUZZ_CHECK(raw.compare(start + 1, row, reinterpret_cast<const char*>(pixels.data()) + y * row, row) == 0,
               "row " << y << " differs; " << context);
  }
  FUZZ_CHECK(png_crc32(ihdr) == table_crc(ihdr) && adler32(raw) == slow_adler(raw), "checksum functions");

  // An independent decoder agrees.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  FUZZ_CHECK(png_image_begin_read_from_memory(&image, file.data(), file.size()), "libpng: " << image.message);
  image.format = PNG_FORMAT_RGB;
  std::vector<std::uint8_t> decoded(PNG_IMAGE_SIZE(image));
  FUZZ_CHECK(png_image_finish_read(&image, nullptr, decoded.data(), 0, nullptr), "libpng: " << image.message);
  FUZZ_CHECK(image.width == static_cast<png_uint_32>(width) &&
                 image.height == static_cast<png_uint_32>(height) && decoded == pixels,
             "libpng decodes other pixels; " << context);
  return 0;
}
