// The markdown parser (blocks and inline spans) and the layout of its
// blocks, as case tables. Layout cases measure with 10 pixels per
// character, so positions are exact without any glyph source.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/work_count.h"
#include "ui/fixture.h"
#include "ui/layout/layout.h"
#include "ui/markdown/markdown.h"
#include "ui/widgets/ops.h"
#include "value/utf8.h"

namespace {

using namespace tavun::ui::markdown;
using tavun::ui::Rect;
using tavun::ui::markdown::Run;

// Drops flags and links and joins the bare text, so block cases do not depend on how a line was
// split into spans.
std::string spans_text(const std::vector<Span>& spans) {
    std::string out;
    for (const Span& s : spans) out += s.text;
    return out;
}

// One line per block: a kind letter, its fields, then the text.
std::string describe(const std::vector<Block>& blocks) {
    std::string out;
    for (const Block& b : blocks) {
        if (const auto* h = std::get_if<block::Heading>(&b)) {
            out += "H" + std::to_string(h->level) + ":" + spans_text(h->spans);
        } else if (const auto* p = std::get_if<block::Paragraph>(&b)) {
            out += "P:" + spans_text(p->spans);
        } else if (const auto* li = std::get_if<block::ListItem>(&b)) {
            // The depth comes first, then the number and a dot or a hyphen: "12. a" gives
            // "L012.:a", depth 0 and number 12. The dot is written for "1)" as well.
            out += "L" + std::to_string(li->depth) + (li->ordered ? std::to_string(li->number) + "." : "-");
            // A checkbox value of 2 marks an item without a task box; 0 is open and 1 is ticked.
            // The task index stands before the mark, so a ticked first task reads "[0x]".
            if (li->checkbox != 2) out += "[" + std::to_string(li->task_index) + (li->checkbox ? "x]" : " ]");
            out += ":" + spans_text(li->spans);
        } else if (const auto* q = std::get_if<block::Quote>(&b)) {
            out += "Q:" + spans_text(q->spans);
        } else if (const auto* c = std::get_if<block::Code>(&b)) {
            out += "C:" + c->text;
        } else {
            out += "R";
        }
        // Ends every block, the last one too, so that a block without text still shows: "-" gives
        // "L0-:|", while empty input gives an empty string.
        out += "|";
    }
    return out;
}

TEST(MarkdownBlocks, Cases) {
    struct Case {
        const char* text;
        const char* blocks;
    };
    // Several neighbours differ in one detail that changes the result: "- - -" is an item with the
    // text "- -" but "- - - -" is a break, and "para\n---" stays one paragraph while "para\n***"
    // ends it with a break.
    const Case cases[] = {
        {"", ""},
        {"## word ##", "H2:word|"},
        {"# C#", "H1:C#|"},
        {"# ###", "H1:|"},
        {"#5", "P:#5|"},
        {"####### x", "P:####### x|"},
        {"    # not a heading", "P:# not a heading|"},
        {"para\n---", "P:para ---|"},
        {"para\n\n---", "P:para|R|"},
        {"para\n***", "P:para|R|"},
        {"- - -", "L0-:- -|"},
        {"* * *", "L0-:* *|"},
        {"- - - -", "R|"},
        {"_ _ _", "R|"},
        {"1) a", "L01.:a|"},
        {"12. a", "L012.:a|"},
        {"1234567890. a", "P:1234567890. a|"},
        {"1.a", "P:1.a|"},
        {"-", "L0-:|"},
        {"- a\n- [x] b\n- [ ] c", "L0-:a|L0-[0x]:b|L0-[1 ]:c|"},
        // Task indexes count every task item, '+' and ordered ones too,
        // and nothing inside a code fence.
        {"+ [ ] a\n1. [x] b\n```\n- [ ] not\n```\n* [X] c\n- [ ]", "L0-[0 ]:a|L01.[1x]:b|C:- [ ] not|L0-[2x]:c|L0-[3 ]:|"},
        {"- a\n  - b\n    - c\n  - d\n- e", "L0-:a|L1-:b|L2-:c|L1-:d|L0-:e|"},
        {"- a\n  more\n   and more\n- b", "L0-:a more and more|L0-:b|"},
        {"- a\nnot more", "L0-:a|P:not more|"},
        {"> a\nb\n\nc", "Q:a b|P:c|"},
        {"p\n> q", "P:p|Q:q|"},
        {">q\n>  r", "Q:q  r|"},
        {"~~~\ncode\n```\nmore\n~~~\nafter", "C:code\n```\nmore|P:after|"},
        {"```\nopen\n\nrest", "C:open\n\nrest|"},
        {"  ```js\n    x\n\ty\n  ```", "C:  x\ny|"},  // a tab reaching past the indent goes
        {"a\r\nb\r\n", "P:a b|"},
        {"a\n\n\n", "P:a|"},
    };
    for (const Case& k : cases) EXPECT_EQ(describe(parse(k.text)), k.blocks) << k.text;
}

// Spans as {flags|text|link}, flags b i c s.
std::string describe(const std::vector<Span>& spans) {
    // The flags are written in a fixed order, so a bold italic span reads "{bi|b}" whichever
    // marker came first in the text.
    std::string out;
    for (const Span& s : spans) {
        out += "{";
        if (s.bold) out += "b";
        if (s.italic) out += "i";
        if (s.code) out += "c";
        if (s.strike) out += "s";
        out += "|" + s.text;
        if (s.link) out += "|" + *s.link;
        out += "}";
    }
    return out;
}

TEST(MarkdownInline, Cases) {
    struct Case {
        const char* text;
        const char* spans;
    };
    // Syntax that fails to match stays in the text with its markers, as in "{|**a}". A backslash
    // goes before '*' but stays before 'q'. In "[a [b](c) d](u)" the outer link wins and the inner
    // one is kept as text. A mailto link loses its scheme in the shown text but not in the target.
    const Case cases[] = {
        {"snake_case_name", "{|snake_case_name}"},
        {"*a*", "{i|a}"},
        {"_a_", "{i|a}"},
        {"**a**", "{b|a}"},
        {"__a__", "{b|a}"},
        {"~~a~~", "{s|a}"},
        {"~a~", "{|~a~}"},
        {"**a", "{|**a}"},
        {"* a*", "{|* a*}"},
        {"a **b** c", "{|a }{b|b}{| c}"},
        {"***a***", "{b|*a}{|*}"},  // "**" closes at the first "**" after the "a"
        {"**a *b* c**", "{b|a }{bi|b}{b| c}"},
        {"``a`b``", "{c|a`b}"},
        {"`` a ``", "{c|a}"},
        {"`  `", "{c|  }"},
        {"`open", "{|`open}"},
        {"\\*a\\* \\q", "{|*a* \\q}"},
        {"[t](<http://x>)", "{|t|http://x}"},
        {"[ t ]( u )", "{| t |u}"},
        {"[a [b] c](u)", "{|a [b] c|u}"},
        {"[a [b](c) d](u)", "{|a [b](c) d|u}"},
        {"[no link] (x)", "{|[no link] (x)}"},
        {"[**b**](u)", "{b|b|u}"},
        {"<https://example.com>", "{|https://example.com|https://example.com}"},
        {"<mailto:a@b.c>", "{|a@b.c|mailto:a@b.c}"},
        {"<http:/x>", "{|<http:/x>}"},
        {"<http://a b>", "{|<http://a b>}"},
        {"<HTTP://example.com>", "{|<HTTP://example.com>}"},
    };
    for (const Case& k : cases) EXPECT_EQ(describe(inline_spans(k.text)), k.spans) << k.text;
}

// The inputs are a stray byte before emphasis, a three-byte character cut after two bytes, and a
// lone continuation byte inside a code span. Validity of the resulting text is checked, not what
// stands in for the bad bytes.
TEST(MarkdownInline, InvalidUtf8StaysValid) {
    for (std::string_view text : {std::string_view("a\xff*b*"), std::string_view("\xe4\xb8"), std::string_view("`\x80`")})
        for (const Span& s : inline_spans(text)) EXPECT_TRUE(tavun::value::utf8::is_valid(s.text));
}

// Counts code points, not bytes, so a CJK character of three bytes is 10 wide like a letter. The
// font size and the flag are ignored, so headings and bold text measure the same per character.
const MeasureFn ten = [](std::string_view s, int32_t, bool) {
    std::vector<uint32_t> cs;
    tavun::value::utf8::decode(s, cs);
    return static_cast<uint32_t>(cs.size() * 10);
};

// Lays the text out from the origin at size 14, so the coordinates expected below are offsets from
// the top left corner. An entry in states overrides the box written in the text for that task
// index.
Layout lay(const char* text, int32_t width, const std::map<uint64_t, bool>& states = {}) {
    return layout(parse(text), 0, 0, width, 14, states, ten);
}

TEST(MarkdownLayout, ParagraphWrapsBetweenWordsAndCjkCharacters) {
    struct Case {
        const char* text;
        int32_t width;
        std::vector<std::pair<std::string, Rect>> runs;
        int32_t height;
    };
    const Case cases[] = {
        {"aaa bbb ccc", 80, {{"aaa bbb ", {0, 0, 80, 20}}, {"ccc", {0, 20, 30, 20}}}, 40},
        // Blanks stay at the end of their line; no line starts with one.
        {"aaa   bbb", 50, {{"aaa   ", {0, 0, 60, 20}}, {"bbb", {0, 20, 30, 20}}}, 40},
        {"\xe4\xb8\x80\xe4\xba\x8c\xe4\xb8\x89\xe5\x9b\x9b\xe4\xba\x94", 40,
         {{"\xe4\xb8\x80\xe4\xba\x8c\xe4\xb8\x89\xe5\x9b\x9b", {0, 0, 40, 20}}, {"\xe4\xba\x94", {0, 20, 10, 20}}}, 40},
        {"a **b**", 100, {{"a ", {0, 0, 20, 20}}, {"b", {20, 0, 10, 20}}}, 20},
        {"`x y`", 100, {{"x y", {0, 0, 24 + 14, 20}}}, 20},  // 4 more per code word, words merged
    };
    for (const Case& k : cases) {
        Layout l = lay(k.text, k.width);
        // Has to be an ASSERT: it leaves the test on a mismatch, before the loop indexes k.runs by
        // the positions in l.runs.
        ASSERT_EQ(l.runs.size(), k.runs.size()) << k.text;
        for (size_t i = 0; i < l.runs.size(); i++) {
            const tavun::ui::markdown::Run& r = l.runs[i];
            EXPECT_EQ(r.text, k.runs[i].first) << k.text;
            EXPECT_EQ((Rect{r.x, r.y, r.width, r.line_height}), k.runs[i].second) << k.text << " run " << i;
        }
        EXPECT_EQ(l.height, k.height) << k.text;
    }
}

TEST(MarkdownLayout, BlockGapsAndListMarkers) {
    Layout l = lay("para\n\n- x\n- y\n1. z\n- [ ] t", 300, {{0, true}});
    // Paragraph 0..20; gap 9; items 20 high, 3 apart.
    ASSERT_EQ(l.runs.size(), 5u);
    EXPECT_EQ(l.runs[1].y, 29);
    EXPECT_EQ(l.runs[1].x, 18);
    // 29 for the first item plus its height of 20 and the gap of 3; the next ones follow at 75 and
    // 98.
    EXPECT_EQ(l.runs[2].y, 52);
    EXPECT_EQ(l.runs[3].y, 75);
    EXPECT_EQ(l.runs[3].x, 20 + 6);  // "1." is 20 wide, above the 14 floor
    EXPECT_EQ(l.runs[4].x, 15 + 10);
    EXPECT_EQ(l.runs[4].checked, 1);  // the checklist state overrides the text
    EXPECT_EQ(l.height, 118);
    // Entry i is the number of runs up to and including block i, so the runs of a block start
    // where the previous entry ends. With one run per block that counts 1 to 5.
    EXPECT_EQ(l.block_ends, (std::vector<size_t>{1, 2, 3, 4, 5}));
    ASSERT_EQ(l.decorations.size(), 4u);
    // std::get throws when the decoration is of another type, so the order of the decorations is
    // checked along with their values. The paragraph has none, which puts the first bullet at
    // index 0.
    const auto& bullet = std::get<deco::Bullet>(l.decorations[0]);
    // 39 is the middle of the item's line, which runs from 29 to 49.
    EXPECT_EQ(std::make_pair(bullet.x, bullet.y), std::make_pair(6, 39));
    EXPECT_EQ(std::get<deco::Number>(l.decorations[2]).text, "1.");
    const auto& box = std::get<deco::Checkbox>(l.decorations[3]);
    // Rect only serves to compare four numbers at once here; its last field holds the checked
    // flag, not a height. 98 is the top of the item's line.
    EXPECT_EQ((Rect{box.x, box.y, box.size, box.checked}), (Rect{2, 98 + 2, 15, 1}));
}

TEST(MarkdownLayout, HeadingsCodeQuotesAndRules) {
    Layout h = lay("# Hi", 300);
    ASSERT_EQ(h.runs.size(), 1u);
    EXPECT_EQ(h.runs[0].font_size, 26);
    EXPECT_EQ(h.runs[0].heading, 1);
    EXPECT_EQ(h.height, 38 + 5);
    ASSERT_EQ(h.decorations.size(), 1u);
    EXPECT_EQ(std::get<deco::HeadingRule>(h.decorations[0]).y, 40);

    // The blank line before the closing fence is a code line of its own and gets a run, hence two
    // runs and two line heights.
    Layout c = lay("```\na\tb\n\n```", 300);
    ASSERT_EQ(c.runs.size(), 2u);
    EXPECT_EQ(c.runs[0].text, "a    b");
    // The tab has become four blanks, so the run is 6 characters or 60 pixels wide. The last field
    // compared is the font size.
    EXPECT_EQ((Rect{c.runs[0].x, c.runs[0].y, c.runs[0].width, c.runs[0].font_size}), (Rect{10, 8, 60, 13}));
    EXPECT_EQ(c.runs[1].y, 8 + 19);
    // Two lines of 19, and 16 for the 8 above the first line and 8 below the last.
    EXPECT_EQ(c.height, 2 * 19 + 16);

    Layout q = lay("> q\n\n---", 300);
    ASSERT_EQ(q.decorations.size(), 2u);
    EXPECT_EQ(q.runs[0].x, 12);
    EXPECT_EQ(q.runs[0].quote, 1);
    EXPECT_EQ(std::get<deco::QuoteBar>(q.decorations[0]).height, 20);
    // The quote's 20, the gap of 9, then 4 into the break, which takes up 9 in all: the line is
    // drawn at 33 and the layout ends at 38.
    EXPECT_EQ(std::get<deco::Rule>(q.decorations[1]).y, 20 + 9 + 4);
    EXPECT_EQ(q.height, 20 + 9 + 9);

    EXPECT_EQ(lay("", 300).height, 0);
}

TEST(MarkdownView, MeasuresItsLaidOutHeight) {
    using namespace uitest;
    with_context([&](UiContext& c) {
        WidgetId id = c.insert(make_kind(WidgetKind::MarkdownView));
        c.find(id)->style.padding = {2, 3, 4, 5};
        EXPECT_EQ(tavun::ui::layout::measure(c, id, 500), (tavun::ui::layout::Size{500, 32}));
        // Assigned straight to the kind, without widgets::set_text, so measure has to work from
        // the source as it stands at the call.
        std::get<kinds::MarkdownView>(c.find(id)->kind).source = "para\n\npara";
        // Two paragraphs of one line each at 14: 20 + 9 + 20.
        EXPECT_EQ(tavun::ui::layout::measure(c, id, 500).height, 49 + 6 + 8);
    });
}

}  // namespace

namespace {

TEST(MarkdownView, TaskStatesComeFromTheParser) {
    using namespace uitest;
    struct Case {
        const char* text;
        std::map<uint64_t, bool> states;
    };
    // The keys are task indexes, not item positions: "- plain\n- [x]" yields key 0 for the second
    // item because the plain one takes no index. "-[x]" without a blank and "[y]" yield no task.
    const Case cases[] = {
        {"- [ ] a\n- [x] b", {{0, false}, {1, true}}},
        // '+' and ordered items are tasks too; a fenced "- [ ]" is code.
        {"+ [ ] a\n1. [x] b\n```\n- [ ] not\n```\n* [X] c", {{0, false}, {1, true}, {2, true}}},
        {"- plain\n- [x]", {{0, true}}},
        {"-[x] no\n- [y] no", {}},
    };
    for (const Case& k : cases) {
        // A new widget per case, so no checklist state carries over from the previous text.
        WidgetId id = make(WidgetKind::MarkdownView);
        widgets::set_text(id, k.text);
        EXPECT_EQ(uitest::kind<kinds::MarkdownView>(id).checklist_state, k.states) << k.text;
    }
}

}  // namespace

namespace {

std::string repeat(const std::string& unit, size_t n) {
    std::string out;
    out.reserve(unit.size() * n);
    for (size_t i = 0; i < n; i++) out += unit;
    return out;
}

}  // namespace

// Syntax that never completes, repeated along one paragraph, and a long
// paragraph wrapped into many lines: four times the text takes at most
// about four times the characters examined by the parser and the steps of
// layout (a quadratic step would take sixteen).
TEST(MarkdownCost, ParseAndLayoutGrowLinearly) {
    // The check on small keeps a counter that never counted from passing as 0 against 0. The
    // factor of 5 leaves some slack above the fourfold text and stays far below sixteen.
    auto grows_linearly = [](uint64_t small, uint64_t large) { return small > 0 && large <= 5 * small; };
    const char* units[] = {"[a](", "[", "(", "*a ", "_a ", "~~a ", "**a ", "` `` ", "<http://x ", "<", "[a] "};
    for (const char* unit : units) {
        const size_t n = 20000;
        std::string small = repeat(unit, n), large = repeat(unit, 4 * n);
        std::vector<Block> parsed_small;
        // Work is compared as a count and not as time, so the result does not depend on the speed
        // or load of the machine. The blocks are kept for the checks below.
        const uint64_t small_work = tavun::support::work::of(tavun::support::work::MARKDOWN_CHARS, [&] { parsed_small = parse(small); });
        const uint64_t large_work = tavun::support::work::of(tavun::support::work::MARKDOWN_CHARS, [&] { parse(large); });
        EXPECT_PRED2(grows_linearly, small_work, large_work) << unit;
        // No unit holds a line break, so the text must stay one paragraph; the ASSERT also guards
        // the access to element 0 below.
        ASSERT_EQ(parsed_small.size(), 1u) << unit;
        if (unit[0] == '`') continue;  // code spans of one and of two backticks do close
        // Unclosed syntax stays text.
        std::string shown = spans_text(std::get<block::Paragraph>(parsed_small[0]).spans);
        // A paragraph loses its final blank: 20000 times "*a " is 60000 characters and shows
        // 59999, while "[a](" shows all 80000.
        EXPECT_EQ(shown.size(), small.size() - (small.back() == ' ' ? 1 : 0)) << unit;
    }
    auto laid = [&](size_t words) {
        // Parsed outside the counted call, so the steps belong to layout alone.
        std::vector<Block> blocks = parse(repeat("word ", words));
        Layout l;
        const uint64_t steps = tavun::support::work::of(tavun::support::work::MARKDOWN_STEPS, [&] { l = layout(blocks, 0, 0, 200, 14, {}, ten); });
        return std::pair{l, steps};
    };
    const auto [small_layout, small_steps] = laid(20000);
    EXPECT_EQ(small_layout.runs.size(), 20000u / 4);  // four words of 50 pixels a line
    // Four times the words at the same width make four times the lines, so the cost of each line
    // must not grow with the lines before it.
    EXPECT_PRED2(grows_linearly, small_steps, laid(80000).second);
}
