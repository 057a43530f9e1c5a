#include "widgets/layout.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "gui/themes.h"
#include "render/boxes.h"
#include "render/caches.h"

namespace {

int font_height(const XFontStruct* font) { return font ? font->ascent + font->descent : 0; }

std::string_view line_text(const std::string& text, std::size_t start, std::size_t length) {
  return std::string_view(text).substr(start, length);
}

// The advance that every one of the 256 byte values has in a font, or -1 when
// they differ. A core font's text width is the sum of its bytes' advances (no
// kerning), so with one advance for all bytes text_width(font, t) is exactly
// that advance times t's length, and wrapping a long report needs no lookups.
// Fonts are never freed, so a font's entry never goes stale.
int uniform_advance(XFontStruct* font) {
  static auto& known = *new std::unordered_map<const XFontStruct*, int>();
  auto found = known.find(font);
  if (found != known.end()) return found->second;
  int advance = -1;
  for (int c = 0; c < 256; ++c) {
    const char byte = static_cast<char>(c);
    const int w = XTextWidth(font, &byte, 1);
    if (c == 0) {
      advance = w;
    } else if (w != advance) {
      advance = -1;
      break;
    }
  }
  known.emplace(font, advance);
  return advance;
}

}  // namespace

// --- text view ---

int text_view_text_inset(const TextView& view) {
  if (!rounded_look_on()) return view.inset;
  int base = std::clamp(rounded_look.base_radius, 0, 40);
  int widened = static_cast<int>(std::lround(base * rounded_look.inset_factor));
  return std::max(view.inset, widened);
}

int text_view_line_height(const TextView& view) {
  Style style = widget_style(view.base);
  return style.font ? font_height(style.font) + 4 : 16;
}

int text_view_visible_lines(const TextView& view) {
  int inner = (view.base.y1 - view.base.y0) - 2 * text_view_text_inset(view);
  int lines = inner / text_view_line_height(view);
  return lines > 0 ? lines : 1;
}

int text_view_line_x(const TextView& view, std::string_view line) {
  int inset = text_view_text_inset(view);
  int left = view.base.x0 + inset;
  if (view.alignment == 0) return left;
  Style style = widget_style(view.base);
  int slack = (view.base.x1 - view.base.x0) - 2 * inset - text_width(style.font, line);
  if (slack <= 0) return left;
  return view.alignment == 1 ? left + slack / 2 : left + slack;
}

std::vector<TextLine> text_view_layout(const TextView& view) {
  Style style = widget_style(view.base);
  const std::string& text = view.base.text;
  int available = (view.base.x1 - view.base.x0) - 2 * text_view_text_inset(view) - 4;
  bool breaking = view.wrap && available > 10;
  const int advance = style.font ? uniform_advance(style.font) : -1;
  auto width = [&](std::size_t start, std::size_t length) {
    if (advance >= 0) return static_cast<int>(length) * advance;
    return text_width(style.font, line_text(text, start, length));
  };

  // No byte is wider than the font's widest advance (8 pixels without a font),
  // so a text whose byte count times that fits is known to fit unmeasured.
  const long long widest = style.font ? style.font->max_bounds.width : 8;
  auto surely_fitting = [&](std::size_t length) {
    return static_cast<long long>(length) * widest <= available;
  };

  // Prefix widths never decrease (advance widths are not negative), so the
  // longest fitting prefix is found by bisection between the prefix known to
  // fit at the widest advance and the whole rest, which does not fit. Called
  // only for a rest that does not surely fit, so `widest` is positive here.
  auto longest_fitting_prefix = [&](std::size_t start, std::size_t rest) {
    std::size_t fits = std::min<std::size_t>(static_cast<std::size_t>(available / widest), rest - 1);
    std::size_t too_wide = rest;
    while (too_wide - fits > 1) {
      std::size_t guess = fits + (too_wide - fits) / 2;
      if (width(start, guess) > available)
        too_wide = guess;
      else
        fits = guess;
    }
    return fits;
  };

  std::vector<TextLine> lines;
  auto emit = [&lines](std::size_t start, std::size_t length) {
    lines.push_back({static_cast<std::int32_t>(start), static_cast<std::int32_t>(length)});
  };
  std::size_t pos = 0;
  for (;;) {
    std::size_t newline = text.find('\n', pos);
    std::size_t end = newline == std::string::npos ? text.size() : newline;
    if (!breaking) {
      emit(pos, end - pos);
    } else {
      // Break the rest while it is too wide, preferring the last fitting space.
      bool consumed = false;
      for (;;) {
        if (surely_fitting(end - pos)) break;
        if (width(pos, end - pos) <= available) break;
        std::size_t fitting = longest_fitting_prefix(pos, end - pos);
        std::size_t at_space = fitting;
        while (at_space > 0 && text[pos + at_space - 1] != ' ') --at_space;
        std::size_t cut = at_space > 0 ? at_space : std::max<std::size_t>(fitting, 1);
        emit(pos, cut);
        pos += cut;
        if (pos >= end) {
          consumed = true;
          break;
        }
      }
      if (!consumed) emit(pos, end - pos);
    }
    if (newline == std::string::npos) break;
    pos = newline + 1;
  }
  if (lines.empty()) emit(0, 0);
  return lines;
}

std::size_t text_view_cursor_line(const std::vector<TextLine>& lines, std::int32_t cursor) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].start <= cursor && lines[i].start + lines[i].length >= cursor) return i;
  return lines.empty() ? 0 : lines.size() - 1;
}

// --- label ---

int label_line_height(const Style& style) { return style.font ? font_height(style.font) + 2 : 14; }

std::vector<std::string> label_lines(const Label& label, const Style& style) {
  const std::string& text = label.base.text;
  std::string source;
  if (label.mnemonics) {
    // "&&" is a literal '&'; a single '&' marks the next byte and is dropped.
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '&') {
        source.push_back(text[i]);
      } else if (i + 1 < text.size() && text[i + 1] == '&') {
        source.push_back('&');
        ++i;
      }
    }
  } else {
    source = text;
  }
  if (!label.wrap) return {source};

  int available = (label.base.x1 - label.base.x0) - 2 * rounded_text_inset(style.font);
  std::vector<std::string> lines;
  std::string current;
  std::size_t pos = 0;
  for (;;) {
    std::size_t space = source.find(' ', pos);
    std::string_view word =
        std::string_view(source).substr(pos, space == std::string::npos ? std::string::npos : space - pos);
    if (current.empty()) {
      current = std::string(word);
    } else {
      std::string candidate = current + " " + std::string(word);
      if (text_width(style.font, candidate) <= available) {
        current = std::move(candidate);
      } else {
        lines.push_back(std::move(current));
        current = std::string(word);
      }
    }
    if (space == std::string::npos) break;
    pos = space + 1;
  }
  lines.push_back(std::move(current));
  return lines;
}
