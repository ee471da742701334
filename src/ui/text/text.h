// ui::text: text into lines for a pixel width, and the character-indexed
// substring operations of the runtime. Two line breakers that serve
// different needs and stay apart:
//   - display wrapping (`wrap_lines_weighted`): the lines of painted plain
//     text as new strings, trailing blanks trimmed, CJK breakable anywhere,
//     over-long words cut;
//   - editing lines (`visual_lines`): the text of a text field split into
//     (start, end) character ranges so that every character, blanks
//     included, belongs to exactly one line (line feeds lie between lines).
// Every index here counts Unicode scalar values, never bytes. Widths are
// glyph advances of the glyph cache (font/font.h) at a pixel size.
// Display wrapping keeps each thread's recent answers (texts up to 1 KiB)
// until the fonts change (font::fonts_generation).
//
// This directory depends only on font/ and value/ (no widget state), so
// the GD text functions and the editing model share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavun::ui::text {

using VisualLine = std::pair<uint32_t, uint32_t>;  // [start, end) in characters

std::vector<std::string> wrap_lines_weighted(std::string_view text, int32_t size, int32_t max_width, bool bold);
inline std::vector<std::string> wrap_lines(std::string_view text, int32_t size, int32_t max_width) {
    return wrap_lines_weighted(text, size, max_width, false);
}

std::vector<VisualLine> visual_lines(std::string_view text, int32_t size, int32_t width);
// (line number, column) of a character index: an index at a soft break
// belongs to the start of the next line, one just before a line feed to
// the end of its own line.
std::pair<uint32_t, uint32_t> visual_pos(const std::vector<VisualLine>& lines, uint32_t index);
// The character index for a pixel position within one line: the first
// character whose left half lies right of x, else the character count.
uint32_t index_at_x(std::string_view line, int32_t x, int32_t size);
// The width of the first n characters (all of them when n is larger).
uint32_t prefix_width(std::string_view line, size_t n, int32_t size);

// Characters start .. start + n - 1 (shorter or empty where the text ends).
std::string char_range(std::string_view text, size_t start, size_t n);
// The first n characters (the whole text when it has fewer).
std::string take_chars(std::string_view text, size_t n);

// The text's code points, and code points back to UTF-8.
std::u32string to_chars(std::string_view text);
std::string from_chars(std::u32string_view chars);

}  // namespace tavun::ui::text
