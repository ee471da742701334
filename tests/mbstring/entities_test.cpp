// HTML entities on inputs built to be slow: many "&" with no ";" after them
// (each "&" would otherwise look for its ";" through the rest of the text),
// and long reference-like runs. The results are checked exactly; the ctest
// time-out catches a quadratic scan.
#include <gtest/gtest.h>

#include <string>

#include "arena/arena.h"
#include "stdlib_str/text.h"
#include "value/pval.h"

using namespace tavun;

namespace {

struct Scope {
    Scope() { arena::begin_request_scope(); }
    ~Scope() { arena::end_request_scope(); }
};

std::string escaped_kept(const std::string& in) {
    const Pval r = tavun_fn_htmlspecialchars(value::from_str(in), value::integer(11), value::absent(), value::boolean(false));
    return std::string(value::string_bytes(r));
}

}  // namespace

TEST(Entities, ManyAmpersandsWithoutSemicolonStayLinear) {
    Scope scope;
    const size_t n = 1 << 20;
    struct Case {
        std::string in;
        std::string piece_out;  // what each repeated piece becomes
        std::string tail_out;
    };
    const Case cases[] = {
        {std::string(n, '&'), "&amp;", ""},
        {[&] { std::string s; while (s.size() < n) s += "&amp"; return s; }(), "&amp;amp", ""},
        {[&] { std::string s; while (s.size() < n) s += "&#12"; return s + ";"; }(), "&amp;#12", ";"},
    };
    for (const Case& c : cases) {
        std::string want;
        size_t piece = c.in.size() >= 4 && c.in[1] != '&' ? 4 : 1;
        size_t body = c.in.size() - c.tail_out.size();
        for (size_t i = 0; i + piece <= body; i += piece) want += c.piece_out;
        // The last piece before a final ";" is a reference and keeps its "&".
        if (!c.tail_out.empty()) want.replace(want.size() - c.piece_out.size(), c.piece_out.size(), "&#12");
        want += c.tail_out;
        EXPECT_EQ(escaped_kept(c.in), want) << c.in.substr(0, 8);
    }
    const Pval decoded = tavun_fn_html_entity_decode(value::from_str(std::string(n, '&') + "amp;"), value::absent());
    EXPECT_EQ(value::string_bytes(decoded), std::string(n, '&'));
}

TEST(Entities, TableHoldsTheHtml401ReferencesButTheBasicFour) {
    EXPECT_EQ(stdlib_str::named_entity_count(), 248u);
    struct Case {
        const char* name;
        int64_t flags;
        bool known;
    };
    const Case cases[] = {
        {"nbsp", 11, true},  {"diams", 11, true}, {"thetasym", 11, true}, {"lt", 16, true},
        {"apos", 11, false}, {"apos", 16, true},  {"apos", 32, true},     {"copy", 16, false},
        {"copy", 32, true},  {"copy", 48, true},  {"Copy", 11, false},    {"hellip", 11, true},
    };
    for (const Case& c : cases) EXPECT_EQ(stdlib_str::is_named_entity(c.name, c.flags), c.known) << c.name << " " << c.flags;
}
