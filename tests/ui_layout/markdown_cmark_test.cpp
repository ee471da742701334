// The block structure of the markdown parser beside cmark's: the sequence
// of headings (with level), paragraphs, list items, quotes, code blocks and
// breaks, paragraphs inside items and quotes not counted. Where the grammar
// deliberately differs from CommonMark the case is a departure and states
// both sides.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "ui/markdown/markdown.h"

namespace {

using namespace tavun::ui::markdown;

// The shell's exit status decides: std::system returns 0 when command -v finds cmark on the PATH,
// and the redirections keep the lookup out of the test output.
bool have_cmark() { return std::system("command -v cmark >/dev/null 2>&1") == 0; }

// Appends one letter per block, with the level after a heading, so "# h\npara\n> q\n\n---\n- i"
// gives "H1PQRL". The text of the blocks is not compared.
std::string ours(std::string_view text) {
    std::string out;
    for (const Block& b : parse(text)) {
        if (const auto* h = std::get_if<block::Heading>(&b)) {
            out += "H" + std::to_string(h->level);
        } else if (std::holds_alternative<block::Paragraph>(b)) {
            out += "P";
        } else if (std::holds_alternative<block::ListItem>(b)) {
            out += "L";
        } else if (std::holds_alternative<block::Quote>(b)) {
            out += "Q";
        } else if (std::holds_alternative<block::Code>(b)) {
            out += "C";
        } else {
            // Reached by any alternative not tested above, so a block type added to the variant
            // would count as a break until it gets its own branch.
            out += "R";
        }
    }
    return out;
}

// cmark's XML reduced to the same letters.
std::string theirs(const std::string& text) {
    char path[] = "/tmp/tavun_md_XXXXXX";
    // mkstemp replaces the X's in place, so path has to be a writable array; cmark and unlink then
    // use the name it left there.
    int fd = mkstemp(path);
    // ours never returns "?", so where both sides must agree, a failed temporary file shows as a
    // mismatch and not as an empty document.
    if (fd < 0) return "?";
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        close(fd);
        return "?";
    }
    close(fd);
    std::string cmd = std::string("cmark -t xml ") + path;
    FILE* p = popen(cmd.c_str(), "r");
    std::string xml;
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) xml.append(buf, n);
    if (p) pclose(p);
    unlink(path);
    std::string out;
    int inside = 0;  // open items and quotes
    for (size_t i = xml.find('<'); i != std::string::npos; i = xml.find('<', i + 1)) {
        bool closing = xml[i + 1] == '/';
        size_t start = i + (closing ? 2 : 1);
        // The name ends at a blank, '>' or '/', so "<thematic_break />" gives "thematic_break".
        // For a closing tag, start is already past the slash; otherwise the name would come out
        // empty.
        std::string tag = xml.substr(start, xml.find_first_of(" >/", start) - start);
        if (tag == "item" || tag == "block_quote") {
            if (closing) {
                inside--;
            } else {
                // Written at any depth, so "- a\n  - b\n- c" gives "LLL" with the nested item
                // counted.
                out += tag == "item" ? "L" : "Q";
                inside++;
            }
        } else if (closing) {
            continue;
        } else if (tag == "heading") {
            size_t lv = xml.find("level=\"", i);
            // Skips the 7 characters of level=" and takes one digit, which is enough for levels 1
            // to 6.
            out += "H" + xml.substr(lv + 7, 1);
        } else if (tag == "paragraph" && inside == 0) {
            // cmark wraps the text of items and quotes in paragraphs, while ours keeps it in the
            // item or quote itself; counting them would turn "QL" for "> a\n- b" into "QPLP".
            out += "P";
        } else if (tag == "code_block" && inside == 0) {
            out += "C";
        } else if (tag == "thematic_break" && inside == 0) {
            out += "R";
        }
    }
    return out;
}

TEST(MarkdownCmark, BlockStructure) {
    if (!have_cmark()) {
        if (std::getenv("CI")) FAIL() << "cmark is not installed";
        GTEST_SKIP() << "cmark is not installed";
    }
    struct Case {
        const char* text;
        const char* departure;  // ours where we differ, with the reason
        const char* reason;
    };
    const Case cases[] = {
        {"## word ##", nullptr, nullptr},
        {"# C#", nullptr, nullptr},
        {"#5", nullptr, nullptr},
        {"####### x", nullptr, nullptr},
        {"a\n\nb", nullptr, nullptr},
        {"para\n\n---", nullptr, nullptr},
        {"- - - -", nullptr, nullptr},
        {"_ _ _", nullptr, nullptr},
        {"***", nullptr, nullptr},
        {"1) a", nullptr, nullptr},
        {"12. a\n13. b", nullptr, nullptr},
        {"1234567890. a", nullptr, nullptr},
        {"- a\n- b\n+ c", nullptr, nullptr},
        {"- a\n  - b\n- c", nullptr, nullptr},
        {"> a\n> b", nullptr, nullptr},
        {"```\ncode\n```\ntext", nullptr, nullptr},
        {"~~~\na\n```\n~~~", nullptr, nullptr},
        {"```\nopen", nullptr, nullptr},
        {"# h\npara\n> q\n\n---\n- i", nullptr, nullptr},
        {"> a\n- b", nullptr, nullptr},
        {"para\n---", "P", "no setext headings: the hyphens continue the paragraph"},
        {"- - -", "L", "a list item whose text is not itself a break is an item"},
        {"* * *", "L", "a list item whose text is not itself a break is an item"},
        {"    indented", "P", "no indented code blocks"},
        {"- a\n\n  b", "LP", "a blank line ends the item; no loose items"},
    };
    for (const Case& k : cases) {
        std::string want = theirs(k.text);
        if (k.departure) {
            // Both sides are checked: "- a\n\n  b" is "L" for cmark and "LP" here. Once the two
            // agree, this expectation fails and the case no longer belongs among the departures.
            EXPECT_NE(want, k.departure) << "no longer a departure: " << k.text;
            EXPECT_EQ(ours(k.text), k.departure) << k.text << " (" << k.reason << ")";
        } else {
            EXPECT_EQ(ours(k.text), want) << k.text;
        }
    }
}

}  // namespace
