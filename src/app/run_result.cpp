#include "app/run_result.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr char escape = 0x1b;
constexpr std::size_t status_line_limit = 110;

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

// --- printing and display texts ---

void print_run_result(const RunResult& result) {
  // The window has no exit status to give a write error, so it is ignored.
  std::string ignored;
  write_run_result(result, stdout, stderr, ignored);
}

bool write_run_result(const RunResult& result, std::FILE* out, std::FILE* err, std::string& error) {
  errno = 0;
  const bool written =
      std::fwrite(result.output.data(), 1, result.output.size(), out) == result.output.size() &&
      flush_output(out, error);
  if (!written && error.empty()) error = std::strerror(errno != 0 ? errno : EIO);
  // Errors on err itself have nowhere left to go.
  for (const std::string& line : result.errors) std::fprintf(err, "%s\n", line.c_str());
  std::fflush(err);
  return written;
}

bool flush_output(std::FILE* out, std::string& error) {
  // A write that failed before (the buffer ran over) leaves the error flag set.
  const int before = errno;
  errno = 0;
  const bool written = std::fflush(out) == 0 && !std::ferror(out);
  if (!written) error = std::strerror(errno != 0 ? errno : before != 0 ? before : EIO);
  return written;
}

std::string sanitize_for_display(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == escape && i + 1 < text.size() && text[i + 1] == '[') {
      // A control sequence runs to its final letter; unterminated, it eats the rest.
      std::size_t j = i + 2;
      while (j < text.size() && !is_ascii_letter(text[j])) ++j;
      if (j == text.size()) break;
      i = j;
      continue;
    }
    const unsigned char byte = static_cast<unsigned char>(c);
    if (c == '\t' || c == '\n' || (byte >= 0x20 && byte <= 0x7e)) {
      out += c;
    } else {
      out += '?';
    }
  }
  return out;
}

std::string display_text(const RunResult& result) {
  std::string text = sanitize_for_display(result.output);
  for (const std::string& line : result.errors) {
    text += sanitize_for_display(line);
    text += '\n';
  }
  return text;
}

std::string status_line(const RunResult& result) {
  if (!result.errors.empty()) return sanitize_for_display(result.errors.back());
  const std::string text = sanitize_for_display(result.output);
  const std::size_t last = text.find_last_not_of('\n');
  if (last == std::string::npos) return {};
  const std::size_t newline = text.rfind('\n', last);
  const std::size_t first = newline == std::string::npos ? 0 : newline + 1;
  return text.substr(first, std::min(last + 1 - first, status_line_limit));
}
