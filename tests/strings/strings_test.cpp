// The trim family and str_replace against php-cli.
#include <functional>

#include "stdlib_str/replace.h"
#include "errors/errors.h"
#include "support/php_oracle.h"

using namespace oracle;
using namespace tavun;

namespace {

TEST(Trim, MatchesPhp) {
    struct Case {
        std::string subject;
        const char* chars;  // null: default set
    };
    // Holds inputs only; the expected results come from PHP. The explicit length 8 in the first
    // row keeps the trailing NUL, which a plain C string would lose. For "0120" with "0..1", trim
    // gives "2", ltrim "20" and rtrim "012".
    std::vector<Case> table = {
        {std::string("\t hello\0", 8), nullptr},
        {std::string("\v\r\n x \x0b", 6), nullptr},
        {"abcxyzedcba", "a..e"},
        {"abcxyzedcba", "e..a"},
        {"e.a.xyz.e", "e..a"},
        {"xxxx", "x"},
        {"", nullptr},
        {"  ", nullptr},
        {"/path//", "/"},
        {"..a..", "."},
        {"a..b", "a.."},
        {"0120", "0..1"},
        {"\xff\xfeok\xff", "\xfe..\xff"},
    };
    std::vector<std::string> exprs;
    // Adds three expressions per row in the order trim, ltrim, rtrim. The comparison below walks
    // the answers with one running index, so got[] must keep this order.
    for (auto& c : table)
        for (const char* fn : {"trim", "ltrim", "rtrim"})
            exprs.push_back(std::string(fn) + "(" + php_literal(c.subject) +
                            (c.chars ? ", " + php_literal(c.chars) : std::string()) + ")");
    std::vector<std::string> php;
    // Without the oracle php stays empty: the functions still run on each row, but only the fixed
    // expectations at the end are checked.
    if (php_oracle()) php = php_eval(exprs);
    size_t k = 0;
    for (auto& c : table) {
        Pval chars = c.chars ? S(c.chars) : value::absent();
        std::string got[3] = {str(tavun_trim(S(c.subject), chars)), str(tavun_ltrim(S(c.subject), chars)),
                              str(tavun_rtrim(S(c.subject), chars))};
        for (int i = 0; i < 3; i++, k++)
            if (!php.empty()) {
                EXPECT_EQ(got[i], php[k]) << c.subject << " / " << (c.chars ? c.chars : "default") << " #" << i;
            }
    }
    EXPECT_EQ(str(tavun_fn_chop(S("ab  \n"), value::absent())), "ab");
    EXPECT_EQ(str(tavun_fn_chop(S("ab  \n"), N())), "ab  \n");  // null is the empty list (deprecated)
    // The integer is converted to "1200" first; the 1 in front stops the trimming on the left.
    EXPECT_EQ(str(tavun_trim(I(1200), S("0"))), "12");
    EXPECT_EQ(str(tavun_rtrim(S("  "), value::absent())), "");
}

TEST(StrReplace, MatchesPhp) {
    struct Case {
        // Callables, so the values are built when the row is tested, not when the table is set up.
        std::function<Pval()> search, replace, subject;
        std::string php;  // "search, replace, subject"
        // When set, this replaces PHP's answer as the expected dump and is checked even without
        // the oracle.
        const char* departure = nullptr;
    };
    // Pairs are applied one after another to the whole subject: "ab" becomes "bb" and then "cc",
    // three replacements in all. With the shorter list ['x'], b is replaced by nothing, leaving
    // "x".
    std::vector<Case> table = {
        {[] { return L({S("a"), S("b")}); }, [] { return L({S("b"), S("c")}); }, [] { return S("ab"); },
         "['a','b'], ['b','c'], 'ab'"},
        {[] { return L({S("a"), S("b")}); }, [] { return L({S("x")}); }, [] { return S("ab"); },
         "['a','b'], ['x'], 'ab'"},
        {[] { return S(""); }, [] { return S("x"); }, [] { return S("abc"); }, "'', 'x', 'abc'"},
        {[] { return S("aa"); }, [] { return S("b"); }, [] { return S("aaaaa"); }, "'aa', 'b', 'aaaaa'"},
        {[] { return S("long needle"); }, [] { return S("x"); }, [] { return S("short"); }, "'long needle', 'x', 'short'"},
        {[] { return L({S("a"), S("b")}); }, [] { return S("-"); }, [] { return S("abcab"); }, "['a','b'], '-', 'abcab'"},
        {[] { return L({}); }, [] { return S("-"); }, [] { return S("abc"); }, "[], '-', 'abc'"},
        {[] { return I(1); }, [] { return N(); }, [] { return I(121); }, "1, null, 121"},
        {[] { return S("o"); }, [] { return S("0"); },
         [] { return M({{S("k"), S("foo")}, {I(3), L({S("oo")})}, {I(4), I(10)}}); },
         "'o', '0', ['k'=>'foo', 3=>['oo'], 4=>10]"},  // the nested array becomes "Array", with a warning
        {[] { return L({S("\xc3\xa9")}); }, [] { return L({S("e")}); }, [] { return S("caf\xc3\xa9\xc3\xa9"); },
         "[\"\\xc3\\xa9\"], ['e'], \"caf\\xc3\\xa9\\xc3\\xa9\""},
    };
    std::vector<std::string> exprs;
    for (auto& c : table)
        exprs.push_back("(function() { $r = str_replace(" + c.php + ", $n); return tdump([$n, $r]); })()");
    std::vector<std::string> php;
    if (php_oracle()) php = php_eval(exprs);
    for (size_t i = 0; i < table.size(); i++) {
        auto& c = table[i];
        Pval r = tavun_fn_str_replace(c.search(), c.replace(), c.subject());
        if (c.departure) {
            EXPECT_EQ(typed_dump(r), c.departure) << c.php << " (departure)";
        } else if (!php.empty()) {
            EXPECT_EQ(typed_dump(r), php[i]) << c.php;
        }
    }
}

TEST(StrReplace, StringSearchWithArrayReplaceIsTypeError) {
    int64_t n = 0;
    try {
        stdlib_str::str_replace(S("a"), L({S("b")}), S("a"), n);
        // Reached only if nothing was thrown; without it a call that returns normally would pass
        // the test.
        FAIL();
    } catch (const errors::Raise& e) {
        EXPECT_EQ(e.class_name(), "TypeError");
        EXPECT_EQ(e.message(),
                  "str_replace(): Argument #2 ($replace) must be of type string when argument #1 ($search) is a string");
    }
}

}  // namespace
