// Shared helpers of the fuzz targets: property checks that stop the run with
// a readable report, a private temporary directory, byte-exact file access.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

// Text with every byte outside 0x20..0x7E shown as \xNN, for failure reports.
inline std::string fuzz_escaped(std::string_view text) {
  std::string out;
  char hex[8];
  for (unsigned char c : text) {
    if (c >= 0x20 && c <= 0x7e && c != '\\') {
      out += static_cast<char>(c);
    } else {
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

inline const std::filesystem::path& fuzz_temp_dir();

// A failed property: report it and abort, so libFuzzer saves the input. The
// abort skips the exit handlers, so the private directory goes first.
[[noreturn]] inline void fuzz_fail(const char* file, int line, const char* condition,
                                   const std::string& detail) {
  std::fprintf(stderr, "\n%s:%d: property failed: %s\n%s\n", file, line, condition, detail.c_str());
  std::fflush(stderr);
  std::error_code ignored;
  std::filesystem::remove_all(fuzz_temp_dir(), ignored);
  std::abort();
}

// FUZZ_CHECK(condition, detail): detail is any expression streamed into an ostringstream.
#define FUZZ_CHECK(condition, detail)                                      \
  do {                                                                     \
    if (!(condition)) {                                                    \
      std::ostringstream fuzz_detail_stream;                               \
      fuzz_detail_stream << detail;                                        \
      fuzz_fail(__FILE__, __LINE__, #condition, fuzz_detail_stream.str()); \
    }                                                                      \
  } while (0)

// The input after its first byte as words separated by NUL bytes (an argument
// vector); none when nothing follows the first byte.
inline std::vector<std::string> fuzz_nul_separated_words(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words;
  std::string current;
  for (std::size_t i = 1; i < size; ++i) {
    if (data[i] == 0) {
      words.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  if (size > 1) words.push_back(current);
  return words;
}

// True when every byte is printable ASCII (0x20..0x7E).
// A word as a message shows it: bytes outside 0x20..0x7E as '?'.
inline std::string displayed(std::string_view word) {
  std::string shown(word);
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
  return shown;
}

// A number as the options take it: only a sign, digits, a point and an exponent
// (no blanks, no hexadecimal, no "inf" or "nan").
inline bool fuzz_decimal(std::string_view text) {
  return text.find_first_not_of("0123456789+-.eE") == std::string_view::npos;
}

inline bool fuzz_all_printable(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

// One private directory under TMPDIR (or /tmp) for the whole run, removed at exit.
inline const std::filesystem::path& fuzz_temp_dir() {
  static const std::filesystem::path* dir = [] {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/prioscope-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    // Absolute: a target may change its working directory while it runs.
    auto* path = new std::filesystem::path(std::filesystem::absolute(pattern));
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(fuzz_temp_dir(), ignored);
    });
    return path;
  }();
  return *dir;
}

// Removes everything inside the private directory (not the directory itself).
inline void fuzz_clear_temp_dir() {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(fuzz_temp_dir(), ignored))
    std::filesystem::remove_all(entry.path(), ignored);
}

// The file's bytes; false when it cannot be opened.
inline bool fuzz_read_file(const std::filesystem::path& path, std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

inline void fuzz_write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) fuzz_fail(__FILE__, __LINE__, "write", "cannot write fixture " + path.string());
}
