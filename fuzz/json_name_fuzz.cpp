// append_json_string and append_json_entry against a strict decoder of JSON
// strings written here: every output is printable ASCII, and decoding the
// name (each code point taken as one byte) gives back the input bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "monitor/json_report.h"

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the JSON string starting at text[at] (its opening quote) as RFC 8259
// reads it; at is left after the closing quote. nullopt when it is not a valid
// string or holds a code point above 0xFF (which no name byte gives).
std::optional<std::string> decode_string(std::string_view text, std::size_t& at) {
  if (at >= text.size() || text[at] != '"') return std::nullopt;
  std::string bytes;
  for (++at; at < text.size(); ++at) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c == '"') {
      ++at;
      return bytes;
    }
    if (c < 0x20) return std::nullopt;  // control characters must be escaped
    if (c != '\\') {
      bytes += static_cast<char>(c);
      continue;
    }
    if (++at >= text.size()) return std::nullopt;
    switch (text[at]) {
      case '"':
        bytes += '"';
        break;
      case '\\':
        bytes += '\\';
        break;
      case '/':
        bytes += '/';
        break;
      case 'b':
        bytes += '\b';
        break;
      case 'f':
        bytes += '\f';
        break;
      case 'n':
        bytes += '\n';
        break;
      case 'r':
        bytes += '\r';
        break;
      case 't':
        bytes += '\t';
        break;
      case 'u': {
        if (at + 4 >= text.size()) return std::nullopt;
        int code = 0;
        for (int i = 1; i <= 4; ++i) {
          const int digit = hex_digit(text[at + i]);
          if (digit < 0) return std::nullopt;
          code = code * 16 + digit;
        }
        if (code > 0xff) return std::nullopt;
        bytes += static_cast<char>(code);
        at += 4;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const std::string name(reinterpret_cast<const char*>(data), size);

  std::string encoded;
  append_json_string(encoded, name);
  FUZZ_CHECK(fuzz_all_printable(encoded), "not printable ASCII: " << fuzz_escaped(encoded));
  std::size_t at = 0;
  const std::optional<std::string> decoded = decode_string(encoded, at);
  FUZZ_CHECK(decoded.has_value() && at == encoded.size(), "not one JSON string: " << fuzz_escaped(encoded));
  FUZZ_CHECK(*decoded == name,
             "decoded '" << fuzz_escaped(*decoded) << "', expected '" << fuzz_escaped(name) << "'");
  // The bytes the encoder lets through unescaped are exactly 0x20..0x7E without '"' and '\'.
  std::size_t escapes = 0;
  for (unsigned char c : name) escapes += (c < 0x20 || c > 0x7e) ? 5 : (c == '"' || c == '\\') ? 1 : 0;
  FUZZ_CHECK(encoded.size() == name.size() + 2 + escapes,
             "length " << encoded.size() << " for '" << fuzz_escaped(name) << "'");

  // In an entry the name is the value after "name": and the entry stays one line.
  ProcInfo info;
  info.pid = size > 0 ? data[0] : 1;
  info.name = name;
  std::string entry;
  append_json_entry(entry, info);
  FUZZ_CHECK(fuzz_all_printable(entry), "entry not printable ASCII: " << fuzz_escaped(entry));
  const std::size_t key = entry.find(",\"name\":");
  FUZZ_CHECK(key != std::string::npos, "no name key: " << fuzz_escaped(entry));
  at = key + 8;
  const std::optional<std::string> in_entry = decode_string(entry, at);
  FUZZ_CHECK(in_entry.has_value() && *in_entry == name && entry.compare(at, 9, ",\"nice\":0") == 0,
             "entry's name: " << fuzz_escaped(entry));
  return 0;
}
