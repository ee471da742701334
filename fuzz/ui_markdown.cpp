// libFuzzer target of the markdown parser and its layout: any text parses
// and lays out without a crash; every span and run holds valid UTF-8 (cuts
// stay on character boundaries); task indexes count 0, 1, 2, ... in order;
// block ends never decrease and end at the run count; the height is never
// negative.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ui/markdown/markdown.h"
#include "value/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavun::ui::markdown;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const bool valid = tavun::value::utf8::is_valid(input);
    std::vector<Block> blocks = parse(input);
    uint64_t next_task = 0;
    for (const Block& b : blocks) {
        if (const auto* li = std::get_if<block::ListItem>(&b)) {
            if (li->checkbox > 2) std::abort();
            if (li->checkbox != 2 && li->task_index != next_task++) std::abort();
            for (const Span& s : li->spans)
                if (valid && !tavun::value::utf8::is_valid(s.text)) std::abort();
        }
        if (const auto* p = std::get_if<block::Paragraph>(&b))
            for (const Span& s : p->spans)
                if (s.text.empty() || (valid && !tavun::value::utf8::is_valid(s.text))) std::abort();
    }
    // Widths of 7 per byte: deterministic, no glyph source needed.
    MeasureFn measure = [](std::string_view s, int32_t, bool) { return static_cast<uint32_t>(s.size() * 7); };
    Layout l = layout(blocks, 3, 5, 120, 14, {{0, true}}, measure);
    if (l.height < 0 || l.block_ends.size() != blocks.size()) std::abort();
    size_t prev = 0;
    for (size_t e : l.block_ends) {
        if (e < prev) std::abort();
        prev = e;
    }
    if (prev != l.runs.size()) std::abort();
    for (const Run& r : l.runs)
        if (valid && !tavun::value::utf8::is_valid(r.text)) std::abort();
    return 0;
}
