// A self-contained PNG writer: stored deflate blocks, CRC-32 and Adler-32.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

// --- writing ---
// Writes an RGB image (width * height * 3 bytes, rows top to bottom) to path, creating missing
// parent directories: into a new file beside the target, flushed to the disk, then renamed over
// it. True only when all of that succeeded; otherwise false with error "cannot write screenshot "
// + path, + ": not a regular file" for an existing FIFO, device, directory or socket or a
// directory's name (ending in "/", "." or ".."), or + ": " + shared_dir_link_reason for a planted
// link (walk_path); an earlier file is then left as it was and the directories made are gone.
bool write_png(const std::string& path, int width, int height, const std::uint8_t* pixels,
               std::string& error);
// Writes one chunk (length, type, data, CRC); false when a write fails.
bool write_png_chunk(std::FILE* file, const char type[4], std::string_view data);

// --- checksums ---
std::uint32_t png_crc32(std::string_view bytes);  // bit by bit, polynomial EDB88320
std::uint32_t adler32(std::string_view bytes);    // RFC 1950
