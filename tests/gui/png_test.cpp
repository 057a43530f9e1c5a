// The PNG writer byte by byte, decoded by libpng and pngcheck, and its failures.
#include <gtest/gtest.h>

#include "gui/png.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "files.h"
#include "png_decode.h"
#include "run_binary.h"
#include "temp_dir.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A fresh directory per test, removed afterwards.
class PngFileTest : public ::testing::Test {
 protected:
  // With an empty dir, dir + "/one.png" would name a file in the root directory.
  void SetUp() override { ASSERT_FALSE(dir.empty()); }
  TempDir temp{"prioscope-png"};
  // Initialised from temp, so it has to stay declared after it.
  const std::string dir = temp.path.string();
};

Bytes read_bytes(const std::string& path) {
  const std::string text = read_file(path);
  // Turns plain chars into unsigned bytes, so that 0x89 compares as 137 also where char is signed.
  return Bytes(text.begin(), text.end());
}

// A pattern where neighbouring pixels and rows differ, so swapped or shifted bytes show.
Bytes pattern(int width, int height) {
  Bytes pixels(static_cast<std::size_t>(width) * height * 3);
  // The seed depends only on the size, so a failure can be repeated with the same pixels while
  // images of different sizes get different ones.
  std::uint32_t state = 0x9E3779B9u ^ static_cast<std::uint32_t>(width * 7919 + height);
  for (std::uint8_t& b : pixels) {
    state = state * 1664525u + 1013904223u;
    // The top byte is used because the low bits of such a generator repeat after very few steps.
    // The unsigned arithmetic above wraps by definition.
    b = static_cast<std::uint8_t>(state >> 24);
  }
  return pixels;
}

std::uint32_t be32(const Bytes& b, std::size_t at) {
  // Each byte is widened before the shift, since a byte of 0x80 or more shifted by 24 would not
  // fit an int. The caller must make sure that four bytes are there.
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 |
         b[at + 3];
}

void push_be32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// zlib's CRC, an implementation independent of the writer's.
std::uint32_t zlib_crc(const Bytes& b, std::size_t at, std::size_t size) {
  // A chunk's CRC covers its type and data but not its length field, so callers start 4 bytes into
  // the chunk and add 4 to the data size.
  return static_cast<std::uint32_t>(crc32(0L, b.data() + at, static_cast<uInt>(size)));
}

// One stored deflate block as found in the file.
struct Block {
  bool last;
  // Payload only, without the 5 bytes of block header.
  std::size_t size;
};

// Walks the only IDAT chunk's zlib stream, checking each block's header and complement, and
// returns the blocks and the bytes they carry.
void walk_stored_stream(const Bytes& file, std::vector<Block>& blocks, Bytes& raw) {
  // 33 is the 8-byte signature plus the IHDR chunk of 4 + 4 + 13 + 4 bytes, and 12 is the frame of
  // a chunk. An ASSERT leaves only this function, so callers must test HasFatalFailure before
  // using the results.
  ASSERT_GE(file.size(), 33u + 12u);
  const std::size_t idat = 33;
  ASSERT_EQ(std::string(file.begin() + idat + 4, file.begin() + idat + 8), "IDAT");
  const std::size_t n = be32(file, idat);
  // 45 is 33 plus the 12 bytes around the IDAT data, and the last 12 are the empty IEND. A 1x1
  // image has n = 15, so 45 + 15 + 12 = 72. Passing this also proves that end lies within the
  // file.
  ASSERT_EQ(file.size(), 45 + n + 12) << "one IDAT chunk, then IEND";
  const std::size_t start = idat + 8, end = start + n;
  EXPECT_EQ(be32(file, end), zlib_crc(file, idat + 4, 4 + n));
  ASSERT_EQ(file[start], 0x78);
  ASSERT_EQ(file[start + 1], 0x01);
  std::size_t p = start + 2;
  bool last = false;
  while (!last) {
    // The last 4 bytes belong to the Adler-32. Each round advances by at least 5 bytes, so a
    // stream without a last block fails here instead of looping forever.
    ASSERT_LE(p + 5, end - 4);
    ASSERT_TRUE(file[p] == 0 || file[p] == 1) << "block header " << int(file[p]);
    last = file[p] == 1;
    // Block lengths are little-endian, unlike the chunk fields. A length of 4 reads 04 00 and its
    // complement FB FF; the mask below cuts the wider std::size_t back to 16 bits.
    const std::size_t k = file[p + 1] | file[p + 2] << 8;
    const std::size_t nk = file[p + 3] | file[p + 4] << 8;
    ASSERT_EQ(nk, (~k) & 0xffff);
    ASSERT_LE(p + 5 + k, end - 4);
    raw.insert(raw.end(), file.begin() + p + 5, file.begin() + p + 5 + k);
    blocks.push_back({last, k});
    p += 5 + k;
  }
  ASSERT_EQ(p, end - 4) << "the Adler-32 follows the last block";
  // The Adler-32 is taken over the raw bytes without block headers, whereas the chunk's CRC covers
  // the stream as stored.
  EXPECT_EQ(be32(file, p),
            static_cast<std::uint32_t>(adler32(1L, raw.data(), static_cast<uInt>(raw.size()))));
}

TEST(PngChecksums, MatchKnownValuesAndZlibOnLongRuns) {
  struct Row {
    std::string bytes;
    std::uint32_t crc, adler;
  };
  // For "IEND" the running sums are 74, 143, 221 and 289. The last one, 0x0121, is the low half of
  // the Adler-32, and their total of 727, 0x02D7, is the high half.
  const Row rows[] = {
      {"", 0x00000000u, 0x00000001u},
      {"123456789", 0xCBF43926u, 0x091E01DEu},
      {"IEND", 0xAE426082u, 0x02D70121u},
      {"Wikipedia", 0xADAAC02Eu, 0x11E60398u},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(png_crc32(row.bytes), row.crc) << row.bytes;
    EXPECT_EQ(adler32(row.bytes), row.adler) << row.bytes;
  }
  // Long runs of 0xFF push the sums past 32 bits unless reduced in time.
  for (std::size_t size : {5551u, 5552u, 5553u, 65536u, 1000003u}) {
    // 5552 is the longest run of 0xFF that 32-bit Adler sums take between two reductions, so the
    // sizes lie on both sides of it. The bytes are negative where char is signed and must still
    // count as 255.
    const std::string ones(size, '\xff');
    const auto* data = reinterpret_cast<const Bytef*>(ones.data());
    EXPECT_EQ(adler32(ones), static_cast<std::uint32_t>(::adler32(1L, data, static_cast<uInt>(size))))
        << size;
    EXPECT_EQ(png_crc32(ones), static_cast<std::uint32_t>(::crc32(0L, data, static_cast<uInt>(size))))
        << size;
  }
}

TEST_F(PngFileTest, OnePixelImageIsExactlyTheExpectedBytes) {
  const std::string path = dir + "/one.png";
  const std::uint8_t pixel[3] = {0x12, 0x34, 0x56};
  // A successful write has to clear the text left from an earlier failure.
  std::string error = "stale";
  ASSERT_TRUE(write_png(path, 1, 1, pixel, error)) << error;
  EXPECT_EQ(error, "");

  Bytes expected = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D',
                    'R',  0,   0,   0,   1,    0,    0,    0,    1, 8, 2, 0,  0,   0};
  // Offset 12 skips the signature and the length; 17 is the type plus 13 bytes of header data. The
  // vector then has 33 bytes, where the IDAT chunk begins.
  push_be32(expected, zlib_crc(expected, 12, 17));
  const std::size_t idat = expected.size();
  // 0x9D = 1 + 0 + 0x12 + 0x34 + 0x56, 0xF8 = 4 + 3 * 0x12 + 2 * 0x34 + 0x56.
  const Bytes idat_body = {0,    0,    0,    15,   'I',  'D',  'A',  'T',  0x78, 0x01, 0x01, 0x04,
                           0x00, 0xFB, 0xFF, 0x00, 0x12, 0x34, 0x56, 0x00, 0xF8, 0x00, 0x9D};
  expected.insert(expected.end(), idat_body.begin(), idat_body.end());
  push_be32(expected, zlib_crc(expected, idat + 4, 4 + 15));
  const Bytes iend = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  expected.insert(expected.end(), iend.begin(), iend.end());

  ASSERT_EQ(expected.size(), 72u);
  EXPECT_EQ(read_bytes(path), expected);
}

TEST_F(PngFileTest, RawDataIsSplitIntoStoredBlocksOfAtMost65535Bytes) {
  struct Row {
    int width, height;  // raw data: height * (1 + 3 * width) bytes
    std::vector<std::size_t> blocks;
  };
  // A stored block has a 16-bit length, hence the limit. 85x256 gives 256 * (1 + 255) = 65536 raw
  // bytes, one too many for a block; 760x560 gives 560 * 2281 = 1277360, which is 19 * 65535 +
  // 32195.
  const Row rows[] = {
      {1, 1, {4}},
      {10, 2114, {65534}},         // one byte short of a full block
      {28, 771, {65535}},          // exactly one full block, marked last
      {85, 256, {65535, 1}},       // one byte more: a full block not marked last
      {28, 1542, {65535, 65535}},  // two full blocks, the second one last
      {760, 560, {65535, 65535, 65535, 65535, 65535, 65535, 65535, 65535, 65535, 65535,
                  65535, 65535, 65535, 65535, 65535, 65535, 65535, 65535, 65535, 32195}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.width) + "x" + std::to_string(row.height));
    const std::string path = dir + "/blocks.png";
    const Bytes pixels = pattern(row.width, row.height);
    std::string error;
    ASSERT_TRUE(write_png(path, row.width, row.height, pixels.data(), error)) << error;

    const Bytes file = read_bytes(path);
    std::vector<Block> blocks;
    Bytes raw;
    walk_stored_stream(file, blocks, raw);
    if (HasFatalFailure()) return;
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      sizes.push_back(blocks[i].size);
      EXPECT_EQ(blocks[i].last, i + 1 == blocks.size()) << "block " << i;
    }
    EXPECT_EQ(sizes, row.blocks);

    Bytes expected_raw;
    const std::size_t row_bytes = static_cast<std::size_t>(row.width) * 3;
    for (int y = 0; y < row.height; ++y) {
      // Filter type 0 in front of each row says that the row is stored as it is.
      expected_raw.push_back(0);
      expected_raw.insert(expected_raw.end(), pixels.begin() + y * row_bytes,
                          pixels.begin() + (y + 1) * row_bytes);
    }
    // Compared as a bool, so a mismatch does not print over a million bytes.
    EXPECT_TRUE(raw == expected_raw) << "the blocks carry the filtered rows unchanged";
  }
}

TEST_F(PngFileTest, DecodersReadBackExactlyTheInputPixels) {
  struct Row {
    int width, height;
  };
  // The 30000x1 row takes 90001 raw bytes and so crosses a block border within a single row, while
  // 1x30000 has a filter byte after every 3 colour bytes.
  const Row rows[] = {{1, 1}, {3, 2}, {1, 30000}, {30000, 1}, {85, 256}, {760, 560}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.width) + "x" + std::to_string(row.height));
    const std::string path =
        dir + "/round_" + std::to_string(row.width) + "x" + std::to_string(row.height) + ".png";
    const Bytes pixels = pattern(row.width, row.height);
    std::string error;
    ASSERT_TRUE(write_png(path, row.width, row.height, pixels.data(), error)) << error;

    int width = 0, height = 0;
    Bytes decoded;
    ASSERT_TRUE(decode_png(path, width, height, decoded, error)) << error;
    EXPECT_EQ(width, row.width);
    EXPECT_EQ(height, row.height);
    EXPECT_TRUE(decoded == pixels) << "libpng decodes different pixels";

    // Needs pngcheck installed at this path. It checks the file's structure on its own, apart from
    // what libpng accepts.
    const ChildResult check = run_binary({"/usr/bin/pngcheck", path});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_NE(check.out.find("OK"), std::string::npos) << check.out;
  }
}

TEST_F(PngFileTest, ReplacesALongerExistingFileCompletely) {
  const std::string path = dir + "/again.png";
  const Bytes big = pattern(200, 100);
  std::string error;
  ASSERT_TRUE(write_png(path, 200, 100, big.data(), error)) << error;
  const std::uint8_t pixel[3] = {1, 2, 3};
  ASSERT_TRUE(write_png(path, 1, 1, pixel, error)) << error;
  // The first image takes 60168 bytes, so anything above 72 would be a tail left from it.
  EXPECT_EQ(read_bytes(path).size(), 72u);
}

TEST_F(PngFileTest, CreatesMissingParentDirectories) {
  const std::string path = dir + "/shots/today/window.png";
  const std::uint8_t pixel[3] = {255, 128, 0};
  std::string error;
  ASSERT_TRUE(write_png(path, 1, 1, pixel, error)) << error;
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/shots/today"));
  int width = 0, height = 0;
  Bytes decoded;
  ASSERT_TRUE(decode_png(path, width, height, decoded, error)) << error;
  EXPECT_EQ(decoded, (Bytes{255, 128, 0}));
}

TEST_F(PngFileTest, ReportsEveryFileThatWasNotWrittenWithThePath) {
  // A regular file where a directory is needed: no user, root included, can create below it.
  const std::string blocker = dir + "/plain";
  // The temporary stream closes at the end of the statement, so the file exists before the first
  // write below.
  std::ofstream(blocker) << "x";
  const Bytes big = pattern(760, 560);
  const std::uint8_t pixel[3] = {9, 9, 9};
  struct Row {
    const char* what;
    std::string path;
    int width, height;
    const std::uint8_t* pixels;
    const char* reason;  // after the path
  };
  // The device refuses data only when it is written, yet both sizes expect the message about the
  // file type, so the refusal must not depend on how much is written.
  const Row rows[] = {
      {"directory cannot be created", blocker + "/sub/shot.png", 1, 1, pixel, ""},
      {"a device, small image", "/dev/full", 1, 1, pixel, ": not a regular file"},
      {"a device, large image", "/dev/full", 760, 560, big.data(), ": not a regular file"},
      {"no pixels", dir + "/empty.png", 0, 0, pixel, ""},
  };
  for (const Row& row : rows) {
    std::string error;
    EXPECT_FALSE(write_png(row.path, row.width, row.height, row.pixels, error)) << row.what;
    EXPECT_EQ(error, "cannot write screenshot " + row.path + row.reason) << row.what;
  }
  // Failed calls must leave nothing behind, neither a directory nor an empty file.
  EXPECT_FALSE(std::filesystem::exists(blocker + "/sub"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/empty.png"));
}

}  // namespace
