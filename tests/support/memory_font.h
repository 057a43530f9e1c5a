// A core font built in memory: XTextWidth measures it on the client, so text
// widths can be tried with chosen advances and font ids, without a server.
#pragma once

#include <X11/Xlib.h>

#include <algorithm>
#include <vector>

// Every byte 0..255 has the advance the function gives (a glyph of width 0
// still exists); ascent 10, descent 2.
struct MemoryFont {
  std::vector<XCharStruct> glyphs = std::vector<XCharStruct>(256);
  XFontStruct font{};

  MemoryFont(Font fid, int (*advance)(unsigned char)) {
    font.fid = fid;
    font.min_char_or_byte2 = 0;
    font.max_char_or_byte2 = 255;
    font.ascent = 10;
    font.descent = 2;
    font.min_bounds.width = 32767;
    font.max_bounds.width = 0;
    for (int c = 0; c < 256; ++c) {
      XCharStruct& glyph = glyphs[static_cast<std::size_t>(c)];
      glyph.width = static_cast<short>(advance(static_cast<unsigned char>(c)));
      glyph.ascent = 1;
      font.min_bounds.width = std::min(font.min_bounds.width, glyph.width);
      font.max_bounds.width = std::max(font.max_bounds.width, glyph.width);
    }
    font.per_char = glyphs.data();
  }
  MemoryFont(const MemoryFont&) = delete;
  MemoryFont& operator=(const MemoryFont&) = delete;
};
