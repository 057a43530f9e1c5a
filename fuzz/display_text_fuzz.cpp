// sanitize_for_display, display_text and status_line against a byte-by-byte
// reference of the sanitising rules, plus the properties the window relies
// on: only printable bytes, tab and line feed survive; a status line taken
// from the output has no line feed and at most 110 characters.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/run_result.h"
#include "fuzz_support.h"

namespace {

// ASCII ranges only, so the result does not depend on the locale and bytes from 0x80 up are never
// letters.
bool letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Each input byte adds at most one output byte, and an escape sequence adds none: ESC "[31mred"
// gives "red", while byte 0x07 gives "?".
std::string reference_sanitize(const std::string& in) {
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == 0x1b && i + 1 < in.size() && in[i + 1] == '[') {
      // The search starts after the '[', so parameters such as "1;31" are skipped up to the first
      // letter. Without a letter j stops at in.size(), i becomes one more, and the rest of the
      // text is dropped.
      std::size_t j = i + 2;
      while (j < in.size() && !letter(in[j])) ++j;
      i = j + 1;  // past the letter, or past the end when there is none
      continue;
    }
    // An ESC not followed by '[' costs only itself; the next byte is judged on its own, so ESC "c"
    // gives "?c".
    if (c == 0x1b)
      out += '?';
    else if (c == '\t' || c == '\n' || (c >= 0x20 && c <= 0x7e))
      out += static_cast<char>(c);
    else
      out += '?';
    ++i;
  }
  return out;
}

// The last error wins and is returned whole, without the line and length cuts made for output.
std::string reference_status(const RunResult& r) {
  if (!r.errors.empty()) return reference_sanitize(r.errors.back());
  // Sanitising comes before the cut, so escape sequences do not count towards the 110. Trailing
  // line feeds go first, or "a\nb\n\n" would give an empty line instead of "b".
  std::string s = reference_sanitize(r.output);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  const std::size_t newline = s.rfind('\n');
  std::string line = newline == std::string::npos ? s : s.substr(newline + 1);
  if (line.size() > 110) line.resize(110);
  return line;
}

void check_sanitized(const std::string& in, const std::string& out) {
  for (unsigned char c : out)
    FUZZ_CHECK(c == '\t' || c == '\n' || (c >= 0x20 && c <= 0x7e),
               "byte " << static_cast<int>(c) << " kept from '" << fuzz_escaped(in) << "'");
  FUZZ_CHECK(out.size() <= in.size(), "grew from '" << fuzz_escaped(in) << "'");
  const std::string want = reference_sanitize(in);
  FUZZ_CHECK(out == want, "'" << fuzz_escaped(out) << "', expected '" << fuzz_escaped(want) << "' from '"
                              << fuzz_escaped(in) << "'");
  FUZZ_CHECK(sanitize_for_display(out) == out, "not idempotent on '" << fuzz_escaped(in) << "'");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  RunResult result;
  result.output = input.ConsumeRandomLengthString(4096);
  const std::size_t error_count = input.ConsumeIntegralInRange<std::size_t>(0, 4);
  // Stops early once the input is used up, so there may be fewer errors than error_count.
  for (std::size_t i = 0; i < error_count && input.remaining_bytes() > 0; ++i)
    result.errors.push_back(input.ConsumeRandomLengthString(1024));

  const std::string sanitized = sanitize_for_display(result.output);
  check_sanitized(result.output, sanitized);

  std::string want_display = sanitized;
  for (const std::string& line : result.errors) {
    const std::string clean = sanitize_for_display(line);
    check_sanitized(line, clean);
    // Only errors get a line feed added; output without a final one runs straight into the first
    // error.
    want_display += clean + "\n";
  }
  const std::string display = display_text(result);
  FUZZ_CHECK(display == want_display, "display_text '" << fuzz_escaped(display) << "'");

  const std::string status = status_line(result);
  const std::string want_status = reference_status(result);
  FUZZ_CHECK(status == want_status,
             "status_line '" << fuzz_escaped(status) << "', expected '" << fuzz_escaped(want_status) << "'");
  // Limited to runs without errors, because an error line may keep line feeds and exceed 110
  // characters.
  if (result.errors.empty()) {
    FUZZ_CHECK(status.find('\n') == std::string::npos && status.size() <= 110,
               "status line from output '" << fuzz_escaped(status) << "'");
    FUZZ_CHECK(sanitized.find(status) != std::string::npos, "status line not in the sanitized output");
  }
  return 0;
}
