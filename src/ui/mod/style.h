// ui/mod/style: how the loose script values that scripts pass as styles are
// read, alike for every setter, constructor and entry point: colours (words,
// "@token", hex strings, ints), the border shorthand, edge lists,
// alignment words, breakpoint lists, option lookup and the array helpers.
// No value is an error: a value that names nothing gives none (or 255 for an
// alignment) and the caller decides what that changes. Conversions of
// objects may run their cast hook; callers convert before borrowing the UI
// context.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "tavun.h"

namespace tavun::ui {

// 32-bit ARGB from a script value: an int's low 32 bits (up to FFFFFF made
// opaque); a string: "@token", a colour word, or hex ("#", "0x" or bare; 3
// digits doubled, 8 digits ARGB as written); anything else none.
std::optional<uint32_t> color_arg(Pval v);
// The colour of a text, as color_arg reads a string.
std::optional<uint32_t> color_text(std::string_view text);

struct Border {
    int32_t width = 1;
    std::optional<uint32_t> color;
};
// "2px solid #e5e7eb": words of "Npx" or N set the width, words that read
// as colours the colour; the last of each wins.
Border parse_border(std::string_view text);

using Edges = std::array<int32_t, 4>;  // top, right, bottom, left
// An int gives all four; a non-empty array spreads 1 to 4 values as CSS
// shorthand does; anything else none.
std::optional<Edges> edges_arg(Pval v);

namespace Align {
inline constexpr uint8_t START = 0, CENTER = 1, END = 2, STRETCH = 3, SPACE_BETWEEN = 4, SPACE_AROUND = 5,
                         SPACE_EVENLY = 6, NONE = 255;
// Lower-cased, "-" and "_" dropped: start/top/left/flexstart ... ; 255 for
// anything else.
uint8_t parse(std::string_view text);
}  // namespace Align

// (minimum width, column count) pairs, widest first.
std::vector<std::pair<int32_t, uint64_t>> parse_breakpoints(Pval v);

// The value under the first string key equal to `key` byte for byte.
std::optional<Pval> option_value(Pval options, std::string_view key);
std::vector<Pval> array_values(Pval v);
std::vector<std::pair<Pval, Pval>> array_pairs(Pval v);

}  // namespace tavun::ui
