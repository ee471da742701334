// ui/markdown: the markdown text of a MarkdownView as blocks of styled
// spans (`parse`, `inline_spans`), and those blocks laid out at a width into
// positioned text runs and decorations (`layout`). No colours here: the
// painter gives runs and decorations their theme colours.
//
// The grammar is a small line-oriented subset: ATX headings, paragraphs,
// bullet and ordered lists with nesting and task checkboxes, block quotes,
// fenced code blocks and thematic breaks; inline emphasis, strong emphasis,
// strikethrough, code spans, links, autolinks and backslash escapes. Any
// text is accepted; syntax that does not complete stays text. Task items
// are numbered 0, 1, 2, ... in document order by the parser, so the task
// index of a checkbox is always that of the item the text has.
//
// Pure functions; `parse_cached` keeps the last parse of each text on the
// calling thread so a view is parsed once per text change, not on every
// measure and paint.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/work_count.h"

namespace tavun::ui::markdown {

struct Span {
    std::string text;
    std::optional<std::string> link;
    bool bold = false, italic = false, code = false, strike = false;
    bool operator==(const Span&) const = default;
};

namespace block {
struct Heading {
    int level = 1;
    std::vector<Span> spans;
};
struct Paragraph {
    std::vector<Span> spans;
};
struct ListItem {
    bool ordered = false;
    uint64_t number = 0;
    std::vector<Span> spans;
    uint64_t task_index = 0;
    uint8_t checkbox = 2;  // 0 unchecked, 1 checked, 2 not a task item
    uint64_t depth = 0;
};
struct Quote {
    std::vector<Span> spans;
};
struct Code {
    std::string text;
};
struct Rule {};
}  // namespace block

using Block = std::variant<block::Heading, block::Paragraph, block::ListItem, block::Quote, block::Code, block::Rule>;

std::vector<Block> parse(std::string_view text);
std::vector<Span> inline_spans(std::string_view text);
// The blocks of `text`, parsed at most once per distinct text in a row.
std::shared_ptr<const std::vector<Block>> parse_cached(const std::string& text);

struct Run {
    std::string text;
    size_t span = 0;  // index of the span it comes from, within its block
    std::optional<std::string> link;
    uint8_t bold = 0, italic = 0, code = 0, strike = 0;
    int32_t x = 0, y = 0, width = 0, line_height = 0, font_size = 0;
    uint8_t heading = 0, quote = 0, checked = 0;
};

namespace deco {
struct Bullet {
    uint64_t depth;
    int32_t x, y;
};
struct Number {
    std::string text;
    int32_t x, y, font_size;
};
struct Checkbox {
    uint64_t task_index;
    int32_t x, y, size;
    uint8_t checked;
};
struct QuoteBar {
    int32_t x, y, height;
};
struct CodeBackground {
    int32_t x, y, width, height;
};
struct Rule {
    int32_t x, y, width;
};
struct HeadingRule {
    int32_t x, y, width;
};
}  // namespace deco

using Deco = std::variant<deco::Bullet, deco::Number, deco::Checkbox, deco::QuoteBar, deco::CodeBackground,
                          deco::Rule, deco::HeadingRule>;

struct Layout {
    std::vector<Run> runs;
    std::vector<Deco> decorations;
    std::vector<size_t> block_ends;
    int32_t height = 0;
};

// (text, font size, bold) -> width (font::measure_scaled is the UI's measure).
using MeasureFn = std::function<uint32_t(std::string_view, int32_t, bool)>;

Layout layout(const std::vector<Block>& blocks, int32_t x, int32_t y, int32_t width, int32_t font_size,
              const std::map<uint64_t, bool>& checklist, const MeasureFn& measure);

}  // namespace tavun::ui::markdown
