// XPath syntax: tokens, the accepted language and every syntax-error
// message, the nesting bound, and the conversions of values.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "deflate/deflate.h"
#include "support/work_count.h"
#include "xml/parse.h"
#include "xml/xpath.h"

using namespace tavun::xml;
using namespace tavun::xml::xpath;

namespace {

std::string kinds(const std::string& expr) {
    auto toks = lex(expr);
    if (!toks) return "! " + toks.error();
    std::string out;
    for (const Token& t : *toks) {
        if (!out.empty()) out += ' ';
        out += tok_name(t.kind);
        if (t.kind == Tok::Name || t.kind == Tok::Literal) out += "(" + t.text + ")";
    }
    return out;
}

TEST(XPathSyntax, Tokens) {
    struct Row {
        const char* expr;
        const char* tokens;
    } rows[] = {
        {"2*3", "Number Star Number"},
        {"*", "Name(*)"},
        {"a/*", "Name(a) Slash Name(*)"},
        {"@*", "At Name(*)"},
        {"2 * *", "Number Star Name(*)"},
        {"/div", "Slash Name(div)"},
        {"div", "Name(div)"},
        {"child::and", "Name(child) ColonColon Name(and)"},
        {"a div b", "Name(a) Div Name(b)"},
        {"a-b", "Name(a-b)"},
        {"a - b", "Name(a) Minus Name(b)"},
        {"p:1x", "Name(p:1x)"},
        {"a: b", "Name(a:) Name(b)"},
        {"p:*", "Name(p:*)"},
        {"a:", "! unexpected character ':'"},
        {"a:b:c", "! unexpected character ':'"},
        {"!", "! unexpected character '!'"},
        {"#", "! unexpected character '#'"},
        {"\"it's\"", "Literal(it's)"},
        {"'say \"x\"'", "Literal(say \"x\")"},
        {"'abc", "! unterminated literal"},
        {"1.2.3", "! bad number"},
        {"1e3", "Number Name(e3)"},
        {"$x", "Dollar Name(x)"},
        {"a!=b<=c>=d", "Name(a) Neq Name(b) Le Name(c) Ge Name(d)"},
        {"..//.", "DDot DSlash Dot"},
        {"\xE4\xB8\xAD", "Name(\xE4\xB8\xAD)"},
    };
    for (const Row& r : rows) EXPECT_EQ(kinds(r.expr), r.tokens) << r.expr;
    EXPECT_EQ(lex(".5")->front().number, 0.5);
    EXPECT_EQ(lex("5.")->front().number, 5.0);
    EXPECT_TRUE((Token{Tok::Name, "a", 0} == Token{Tok::Name, "a", 0}));
    EXPECT_FALSE((Token{Tok::Name, "a", 0} == Token{Tok::Name, "b", 0}));
}

TEST(XPathSyntax, ErrorsAndAcceptedForms) {
    struct Row {
        const char* expr;
        const char* error;  // "" when it parses
    } rows[] = {
        {"", "empty expression"},
        {" \t\n", "empty expression"},
        {"1e3", "unexpected token after the expression"},
        {"a: b", "unexpected token after the expression"},
        {"$x", "variables are not supported"},
        {"1 or $x", "variables are not supported"},
        {"namespace::*", "unknown axis namespace"},
        {"foo::x", "unknown axis foo"},
        {"count(1 2)", "expected Comma"},
        {"(1", "expected RParen"},
        {"a[1", "expected RBracket"},
        {"child::", "expected a node test"},
        {"@", "expected a node test"},
        {"//", "expected a node test"},
        {"1 +", "unexpected token"},
        {"..[1]", "unexpected token after the expression"},
        {"a/b()", "unexpected token after the expression"},
        {"text('x')", ""},
        {"processing-instruction('xml-stylesheet')", ""},
        {"(.)[1]", ""},
        {"/", ""},
        {"/ | /a", ""},
        {"- - 1", ""},
        {"a|b|c", ""},
        {"//a[@id='x']/following-sibling::*[last()]", ""},
    };
    for (const Row& r : rows) {
        auto c = compile(r.expr);
        if (*r.error) {
            ASSERT_FALSE(c) << r.expr;
            EXPECT_EQ(c.error(), r.error) << r.expr;
        } else {
            EXPECT_TRUE(c) << r.expr << ": " << (c ? "" : c.error());
        }
    }
    auto pi = xpath::parse("processing-instruction('t')");
    ASSERT_TRUE(pi);
    EXPECT_EQ((*pi)->steps[0].test.target, "t");
    auto assoc = xpath::parse("8 - 2 - 1");
    ASSERT_TRUE(assoc);
    EXPECT_EQ((*assoc)->left->kind, Expr::Arith);
}

TEST(XPathSyntax, NestingIsBounded) {
    auto nested = [](const char* open, const char* inner, const char* close, size_t n) {
        std::string s;
        for (size_t i = 0; i < n; i++) s += open;
        s += inner;
        for (size_t i = 0; i < n; i++) s += close;
        return s;
    };
    const std::string too_deep = "expression nested too deeply";
    for (size_t n : {size_t{100000}, MAX_NESTING + 1}) {
        EXPECT_EQ(compile(nested("(", "1", ")", n)).error(), too_deep);
        EXPECT_EQ(compile(nested("a[", "1", "]", n)).error(), too_deep);
        EXPECT_EQ(compile(nested("-", "1", "", n)).error(), too_deep);
        EXPECT_EQ(compile(nested("f(", "1", ")", n)).error(), too_deep);
    }
    EXPECT_TRUE(compile(nested("(", "1", ")", 100)));
    // A long path is a list of steps, not a nesting.
    std::string path = "a";
    for (int i = 0; i < 10000; i++) path += "/a";
    EXPECT_TRUE(compile(path));
}

// A chain of operators is no nesting: chains of 300 and of 20,000 terms
// parse, evaluate and are dropped (walked by recursion, the longer one would
// take more than the 8 MiB stack of a thread), inside a predicate and with
// parentheses around it too. php-cli takes such a generated query of 1,000 terms.
TEST(XPathSyntax, LongChainsOfOperatorsAreNoNesting) {
    parse::Result r = parse::parse("<r><e id='0'/><e id='7'/><e id='299'/></r>");
    ASSERT_TRUE(r.document);
    const Document& d = *r.document;
    auto chain = [](size_t n, const std::string& first, const std::string& op, const std::string& term) {
        std::string s = first;
        for (size_t i = 1; i < n; i++) s += op + term;
        return s;
    };
    auto ids = [](size_t n, const char* op, const char* cmp) {
        std::string s;
        for (size_t i = 0; i < n; i++) s += (i ? op : std::string()) + "@id" + cmp + "'" + std::to_string(i) + "'";
        return s;
    };
    for (size_t n : {size_t{300}, size_t{20000}}) {
        const std::string count = std::to_string(n);
        struct Row {
            std::string expr;
            double number;
        } rows[] = {
            {"count(//e[" + ids(n, " or ", "=") + "])", n > 299 ? 3.0 : 2.0},
            {"count(//e[" + ids(n, " and ", "!=") + "])", 0},
            {"count(//e[(" + ids(n, " or ", "=") + ")])", n > 299 ? 3.0 : 2.0},
            {chain(n, "1", " + ", "1"), static_cast<double>(n)},
            {chain(n, "1", " * ", "1") + " - " + chain(n, "2", " - ", "1"), -static_cast<double>(n)},
            {"count(" + chain(n, "//e", " | ", "//e") + ")", 3},
            {"number(" + chain(n, "1", " = ", "1") + ")", 1},
            {"number(" + chain(n, "1", " < ", "2") + ")", 1},
        };
        for (const Row& row : rows) {
            auto v = evaluate(d, {}, XNode{}, row.expr);
            ASSERT_TRUE(v) << n << " terms: " << row.expr.substr(0, 60) << ": " << v.error();
            EXPECT_EQ(v->number, row.number) << n << " terms: " << row.expr.substr(0, 60);
        }
    }
}

TEST(XPathValues, Conversions) {
    struct Row {
        const char* text;
        double number;
    } rows[] = {
        {" 12 ", 12}, {"1e3", 1000}, {"+5", 5}, {"-.5", -0.5}, {"5.", 5}, {"inf", INFINITY}, {"-Infinity", -INFINITY},
    };
    for (const Row& r : rows) EXPECT_EQ(str_to_number(r.text), r.number) << r.text;
    for (const char* nan : {"0x10", "", "1 2", "1e", "..5", "abc", "nan", "1,5"})
        EXPECT_TRUE(std::isnan(str_to_number(nan))) << nan;
    struct Text {
        double d;
        const char* text;
    } texts[] = {
        {1e15, "1000000000000000"}, {0.1 + 0.2, "0.30000000000000004"}, {1.0 / 3, "0.3333333333333333"},
        {100, "100"}, {-3, "-3"}, {-0.0, "0"}, {1e-7, "0.0000001"}, {-2.5, "-2.5"}, {1e21, "1000000000000000000000"},
        {NAN, "NaN"}, {INFINITY, "Infinity"}, {-INFINITY, "-Infinity"}, {123456789012345678.0, "123456789012345680"},
    };
    for (const Text& t : texts) EXPECT_EQ(number_string(t.d), t.text) << t.text;
}

TEST(XPathEval, ErrorsOfEvaluation) {
    parse::Result r = parse::parse("<r><x/></r>");
    ASSERT_TRUE(r.document);
    const Document& d = *r.document;
    XNode root{XNode::Node, *d.root, 0};
    struct Row {
        const char* expr;
        const char* error;
    } rows[] = {
        {"'a' | //x", "union of non node-sets"},
        {"'abc'[1]", "predicate on a non node-set"},
        {"'abc'/x", "predicate on a non node-set"},
        {"foo(1 div 0)", "unregistered function foo"},
        {"id('x')", "unregistered function id"},
        {"fn:count(x)", "unregistered function fn:count"},
        {"count('a')", "count(): not a node-set"},
        {"count()", "count(): wrong number of arguments"},
        {"count(//a, //b)", "count(): wrong number of arguments"},
        {"translate('a', 'b')", "translate(): wrong number of arguments"},
        {"sum()", "sum(): not a node-set"},
        {"sum(1)", "sum(): not a node-set"},
        {"floor()", "floor(): no argument"},
        {"ceiling()", "ceiling(): no argument"},
        {"round()", "round(): no argument"},
        {"unknown(count('a'))", "count(): not a node-set"},
    };
    for (const Row& row : rows) {
        auto v = evaluate(d, {}, root, row.expr);
        ASSERT_FALSE(v) << row.expr;
        EXPECT_EQ(v.error(), row.error) << row.expr;
    }
}

TEST(XPathEval, DetachedNodesAndOrder) {
    parse::Result r = parse::parse("<r><a/><b/><c/></r>");
    ASSERT_TRUE(r.document);
    Document& d = *r.document;
    std::vector<NodeId> kids = d.element_children(*d.root);
    d.detach(kids[1]);
    auto sibs = evaluate(d, {}, XNode{XNode::Node, kids[1], 0}, "count(preceding-sibling::* | following-sibling::*)");
    ASSERT_TRUE(sibs);
    EXPECT_EQ(sibs->number, 0);
    auto after = evaluate(d, {}, XNode{XNode::Node, kids[0], 0}, "following-sibling::*");
    ASSERT_TRUE(after);
    ASSERT_EQ(after->nodes.size(), 1u);
    EXPECT_EQ(after->nodes[0].id, kids[2]);
    std::vector<size_t> order = d.order();
    EXPECT_LT(doc_cmp(order, XNode{}, XNode{XNode::Node, kids[0], 0}), 0);
    EXPECT_LT(doc_cmp(order, XNode{XNode::Node, *d.root, 0}, XNode{XNode::Attribute, *d.root, 0}), 0);
    EXPECT_GT(doc_cmp(order, XNode{XNode::Node, kids[1], 0}, XNode{XNode::Node, kids[2], 0}), 0);
    EXPECT_EQ(doc_cmp(order, XNode{XNode::Node, kids[2], 0}, XNode{XNode::Node, kids[2], 0}), 0);
}

}  // namespace

// An evaluation has no step budget: the query is the program's own, and one
// over a large document answers whatever it costs. A count inside a
// predicate over 3,600 elements visits about 26 million nodes, past the
// twenty million steps that once stopped such a query.
TEST(XPathEval, LargeDocumentsAnswerWithoutBudget) {
    std::string text = "<r>";
    for (int i = 0; i < 3600; i++) text += "<a/>";
    parse::Result r = parse::parse(text + "</r>");
    ASSERT_TRUE(r.document);
    auto v = evaluate(*r.document, {}, XNode{}, "count(//a[count(//a) > 1])");
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(v->number, 3600);
}

// A comparison of two node-sets of thousands of nodes answers whatever its
// pairs give, and its cost grows with the nodes, not the pairs: with 4,500
// values on each side (20,250,000 pairs) every operator answers within a
// budget a tenth of the pairs.
TEST(XPathEval, NodeSetComparisonsOfThousandsOfNodes) {
    const size_t n = 4500;
    std::string text = "<r>";
    for (size_t i = 0; i < n; i++) text += "<a>" + std::to_string(i) + "</a><b>" + std::to_string(n + i) + "</b>";
    parse::Result parsed = parse::parse(text + "<c>x</c></r>");
    ASSERT_TRUE(parsed.document);
    const Document& d = *parsed.document;
    XNode root{XNode::Node, *d.root, 0};
    struct Row {
        const char* expr;
        double count;
    } rows[] = {
        {"count(/r[a = a])", 1},  {"count(/r[a = b])", 0},  {"count(/r[a != b])", 1}, {"count(/r[a != a])", 1},
        {"count(/r[c != c])", 0}, {"count(/r[a < b])", 1},  {"count(/r[a > b])", 0},  {"count(/r[b >= a])", 1},
        {"count(/r[a >= b])", 0}, {"count(/r[a <= a])", 1}, {"count(/r[c < c])", 0},  {"count(/r[c = c])", 1},
    };
    for (const Row& row : rows) {
        auto v = evaluate(d, {}, root, row.expr);
        ASSERT_TRUE(v) << row.expr << ": " << v.error();
        EXPECT_EQ(v.value().number, row.count) << row.expr;
    }
}

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// Comparisons with node-sets cost about the document's size, not the sum of
// the nodes' string-values: 40,000 nested elements around 100 KB of text
// have string-values of 4 GB together, and each operator answers building
// and hashing a few times the document's text. Nested chains whose values
// all differ the same, and so do their numbers (and sum) where the text
// cannot be a number.
TEST(XPathEval, ComparisonsCostTheDocumentNotItsNesting) {
    auto packed = tavun::deflate::gunzip(read_file(std::string(TAVUN_TEST_SOURCE_DIR) + "/xml/fixtures/deep40000_t100k.xml.gz"));
    ASSERT_TRUE(packed);
    // 3,000 levels, each adding a letter before its child: a "y" (which a
    // number's text may hold, in "infinity") or a "q" (which none may).
    auto chain_of = [](const char* letter) {
        std::string chain;
        for (int k = 0; k < 3000; k++) chain += std::string("<a>") + letter;
        chain += "z";
        for (int k = 0; k < 3000; k++) chain += "</a>";
        return chain;
    };
    const std::string chain = chain_of("y"), letters = chain_of("q");
    struct Row {
        const std::string* text;
        const char* expr;
        bool answer;
    } rows[] = {
        {&*packed, "//a = //a", true},       {&*packed, "//a != //a", false},     {&*packed, "//a = 'zz'", false},
        {&*packed, "//a != 'zz'", true},     {&*packed, "'zz' = //a", false},     {&*packed, "//a = //a/text()", true},
        {&*packed, "//a != //a/text()", false}, {&*packed, "//a < //a", false},   {&*packed, "//a = 5", false},
        {&chain, "//a = //a", true},         {&chain, "//a != //a", true},        {&chain, "//a = 'yz'", true},
        {&chain, "//a != 'z'", true},        {&chain, "//a = /a/a", true},        {&chain, "//a[last()] = 'yz'", true},
        // Numbers of string-values that hold a byte no number has are NaN
        // without building them.
        {&letters, "//a = 5", false},        {&letters, "//a != 5", true},        {&letters, "//a < //a", false},
        {&letters, "//a >= 0", false},       {&letters, "sum(//a) = sum(//a)", false},
    };
    for (const Row& row : rows) {
        parse::Result r = parse::parse(*row.text);
        ASSERT_TRUE(r.document);
        tavun::support::TextResult<Value> v = tavun::support::TextError("");
        uint64_t bytes = tavun::support::work::of(tavun::support::work::XPATH_STRING_BYTES,
                                                  [&] { v = evaluate(*r.document, {}, XNode{}, row.expr); });
        ASSERT_TRUE(v) << row.expr << ": " << v.error();
        EXPECT_EQ(v->boolean, row.answer) << row.expr;
        EXPECT_LE(bytes, 4 * row.text->size()) << row.expr;
    }
}
