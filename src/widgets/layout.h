// Text layout: text view lines and metrics, label lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "render/styles.h"
#include "widgets/widgets.h"

// --- text view ---
int text_view_text_inset(const TextView& view);     // inset, widened under the rounded look
int text_view_line_height(const TextView& view);    // ascent + descent + 4, or 16 without a font
int text_view_visible_lines(const TextView& view);  // at least 1
int text_view_line_x(const TextView& view, std::string_view line);  // left edge under the alignment
std::vector<TextLine> text_view_layout(const TextView& view);       // never empty
// Index of the first line holding the cursor (a wrap point belongs to the upper line), else the last.
std::size_t text_view_cursor_line(const std::vector<TextLine>& lines, std::int32_t cursor);

// --- label ---
int label_line_height(const Style& style);  // ascent + descent + 2, or 14 without a font
std::vector<std::string> label_lines(const Label& label, const Style& style);  // never empty
