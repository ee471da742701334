// The document model and the parser: the trees the parser builds, the model
// operations, the entity expansion limit and documents nested far deeper
// than any call stack would allow.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/php_cli.h"
#include "support/work_count.h"
#include "xml/mod.h"
#include "xml/parse.h"
#include "xml/serialize.h"
#include "xml/xpath.h"

using namespace tavun::xml;

namespace {

// Uses EXPECT because a function that returns a value cannot use ASSERT. After a failure the
// caller gets an empty Document whose root is unset, so a test that goes on to read *d.root relies
// on the parse having worked.
Document parsed(const std::string& text, int64_t options = 0) {
    parse::Result r = parse::parse(text, options);
    EXPECT_TRUE(r.document) << text;
    return r.document ? std::move(*r.document) : Document{};
}

std::vector<int> codes(const std::string& text, int64_t options = 0) {
    std::vector<int> out;
    // The loop reads a member of a temporary Result. That is valid because the range binds to the
    // data member directly, which keeps the whole temporary alive until the loop ends; an accessor
    // that returned a reference would not do so.
    for (const XmlError& e : parse::parse(text, options).errors) out.push_back(e.code);
    return out;
}

// The kinds and texts of an element's children, as "k:text" items.
std::vector<std::string> kids(const Document& d, NodeId n) {
    // Lists direct children in document order and does not descend. An instruction shows its name
    // without its data, and a reference shows both its name and the text it stands for, as in
    // R:foo=bar.
    std::vector<std::string> out;
    for (NodeId c : d.nodes[n].children) {
        const Node& x = d.nodes[c];
        switch (x.kind) {
            case NodeKind::Element: out.push_back("E:" + x.name); break;
            case NodeKind::Text: out.push_back("T:" + x.text); break;
            case NodeKind::CData: out.push_back("C:" + x.text); break;
            case NodeKind::Comment: out.push_back("M:" + x.text); break;
            case NodeKind::ProcessingInstruction: out.push_back("P:" + x.name); break;
            case NodeKind::EntityRef: out.push_back("R:" + x.name + "=" + x.value()); break;
        }
    }
    return out;
}

// Input with no bytes is neither a document nor an error, so a caller cannot take an empty error
// list as proof of a document.
TEST(XmlParse, EmptyInputGivesNothing) {
    parse::Result r = parse::parse("");
    EXPECT_FALSE(r.document);
    EXPECT_TRUE(r.errors.empty());
    // The three bytes are a UTF-8 byte order mark, which does not count as content. Blanks do
    // count: two blanks and a line end give code 4 in PositionsAndMessages.
    r = parse::parse("\xEF\xBB\xBF");
    EXPECT_FALSE(r.document);
    EXPECT_TRUE(r.errors.empty());
}

TEST(XmlParse, SingleElement) {
    Document d = parsed("<a/>");
    ASSERT_TRUE(d.root);
    EXPECT_EQ(d.top_level, std::vector<NodeId>{*d.root});
    EXPECT_FALSE(d.version || d.encoding || d.standalone || d.doctype);
    // The input is converted to UTF-8 on reading: the single byte E9 becomes C3 A9 in the text
    // node, while d.encoding keeps the declared name.
    d = parsed("<?xml version='1.0' encoding='ISO-8859-1'?><a>\xE9</a>");
    EXPECT_EQ(d.encoding, "ISO-8859-1");
    EXPECT_EQ(kids(d, *d.root), std::vector<std::string>{"T:\xC3\xA9"});
    // A declaration counts only at the very start. After one blank the same text is an instruction
    // named xml, so version stays unset and the instruction takes its place in top_level ahead of
    // the root.
    d = parsed(" <?xml version='1.0'?><a/>");
    EXPECT_FALSE(d.version);
    ASSERT_EQ(d.top_level.size(), 2u);
    EXPECT_EQ(d.nodes[d.top_level[0]].name, "xml");
}

// Character references and predefined entities join the text around them, so the first row gives
// one node, 1&2AB. A CDATA section splits the text in three unless CDATA_AS_TEXT merges it into
// xyz.
TEST(XmlParse, ChildrenAsTheOptionsBuildThem) {
    // DROP_BLANKS removes the blanks around an element but keeps the blank before an entity
    // reference. A literal CR LF in text becomes one line end, the reference to 13 stays a CR, and
    // a CDATA section keeps both bytes.
    struct Row {
        const char* text;
        int64_t options;
        std::vector<std::string> children;
    } rows[] = {
        {"<a>1&amp;2&#x41;&#66;</a>", 0, {"T:1&2AB"}},
        {"<a>x<![CDATA[y]]>z</a>", 0, {"T:x", "C:y", "T:z"}},
        {"<a>x<![CDATA[y]]>z</a>", parse::CDATA_AS_TEXT, {"T:xyz"}},
        {"<a> <b/> </a>", parse::DROP_BLANKS, {"E:b"}},
        {"<a> <b/> </a>", 0, {"T: ", "E:b", "T: "}},
        {"<!DOCTYPE a [<!ENTITY foo 'bar'>]><a>&foo;</a>", 0, {"R:foo=bar"}},
        {"<!DOCTYPE a [<!ENTITY foo 'bar'>]><a> &foo;</a>", parse::DROP_BLANKS, {"T: ", "R:foo=bar"}},
        {"<!DOCTYPE a [<!ENTITY foo 'bar'>]><a>&foo;</a>", parse::SUBSTITUTE_ENTITIES, {"T:bar"}},
        {"<!DOCTYPE a [<!ENTITY foo '&lt;b/&gt;'>]><a>&foo;</a>", parse::SUBSTITUTE_ENTITIES, {"T:&lt;b/&gt;"}},
        {"<a>x\r\ny\rz</a>", 0, {"T:x\ny\nz"}},
        {"<a>&#13;</a>", 0, {"T:\r"}},
        {"<a><![CDATA[x\r\ny]]></a>", 0, {"C:x\r\ny"}},
        {"<a>x<!--c-->y<?p d?></a>", 0, {"T:x", "M:c", "T:y", "P:p"}},
    };
    for (const Row& r : rows) {
        Document d = parsed(r.text, r.options);
        // parsed() has already recorded a failure if there is no root; the test keeps the loop
        // from dereferencing an empty root and lets the remaining rows run.
        if (d.root) {
            EXPECT_EQ(kids(d, *d.root), r.children) << r.text;
        }
    }
}

// Literal white space in a value turns into blanks, with CR LF counting as one: 1, CR LF, 2, tab,
// 3 reads as 1 2 3. A line end written as a reference stays a line end.
TEST(XmlParse, AttributeValuesAndDeclarations) {
    Document d = parsed("<a x='1\r\n2\t3' y='&#10;' xmlns:p='u' xmlns='d'/>");
    const Node& a = d.nodes[*d.root];
    // Four things are written in the tag, and two of them are declarations, which go into
    // namespaces and not into attrs. The size is asserted because the lines below index into the
    // vector.
    ASSERT_EQ(a.attrs.size(), 2u);
    EXPECT_EQ(a.attrs[0].value, "1 2 3");
    EXPECT_EQ(a.attrs[1].value, "\n");
    ASSERT_EQ(a.namespaces.size(), 2u);
    EXPECT_EQ(a.namespaces[0].prefix, "p");
    // The default namespace is stored as a declaration with an empty prefix.
    EXPECT_EQ(a.namespaces[1].prefix, "");
}

TEST(XmlParse, PositionsAndMessages) {
    // The text has eight bytes, so column 9 is the place just behind the mismatched end tag, not
    // its start.
    parse::Result r = parse::parse("<a>x</b>");
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0].message, "Opening and ending tag mismatch: a line 1 and b\n");
    EXPECT_EQ(r.errors[0].level, 3);
    EXPECT_EQ(r.errors[0].line, 1u);
    EXPECT_EQ(r.errors[0].column, 9u);
    r = parse::parse("  \n");
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0].code, 4);
    EXPECT_EQ(r.errors[0].line, 2u);
    EXPECT_EQ(r.errors[0].column, 1u);
    // A namespace error keeps the document.
    r = parse::parse("<p:a/>");
    EXPECT_TRUE(r.document);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0].level, 2);
    EXPECT_EQ(r.errors[0].message, "Namespace prefix p on a is not defined\n");
    // Node positions: the line and byte column of each node's start.
    Document d = parsed("<a>\n  <b>t</b>\n</a>");
    // The line and column count from 1, the offsets from 0. Before b there are three bytes of a
    // start tag, a line end and two blanks, so start is 6; the element is eight bytes long and
    // end, 14, points behind its last byte.
    NodeId b = d.element_children(*d.root)[0];
    EXPECT_EQ(d.nodes[b].line, 2u);
    EXPECT_EQ(d.nodes[b].column, 3u);
    EXPECT_EQ(d.nodes[b].start, 6u);
    EXPECT_EQ(d.nodes[b].end, 14u);
}

// Each broken input's diagnostics as "level code line:column" items, in the
// order they are recorded.
TEST(XmlParse, DiagnosticSetsOfBrokenInput) {
    // In the row with q:a and p:b the element's record stands at column 23, the slash, and the
    // attribute's at column 24, the closing bracket. The prefix xml in the same tag needs no
    // declaration and leaves no record.
    struct Row {
        const char* text;
        std::vector<std::string> records;
    } rows[] = {
        {"<a b='1'c='2'/>", {"3 65 1:9", "3 73 1:9"}},
        {"<a b=1/>", {"3 39 1:6", "3 65 1:6", "3 73 1:6", "3 5 1:6"}},
        {"<a b/>", {"3 41 1:5", "3 65 1:5", "3 73 1:5", "3 5 1:5"}},
        {"<a><b c=1/></a>", {"3 39 1:9", "3 65 1:9", "3 73 1:9"}},
        {"<a x='1", {"3 40 1:8"}},
        {"<a>&#x;</a>", {"3 6 1:7", "3 9 1:7"}},
        {"<a>&#;</a>", {"3 7 1:6", "3 9 1:6"}},
        {"<a><?pi x</a>", {"3 47 1:14"}},
        {"<a><!-- x</a>", {"3 45 1:14", "3 77 1:14"}},
        {"<a><b></a>", {"3 76 1:11", "3 77 1:11"}},
        {"<a><b><c></b></a>", {"3 76 1:14", "3 77 1:14"}},
        {"<a>x</b>", {"3 76 1:9"}},
        {"<a/>\n<?xml version='1.0'?>", {"3 5 2:1"}},
        {"<a/><?xml\tx?>", {"3 5 1:5"}},
        {"<a/><?xml<x?>", {"3 5 1:5"}},
        {"<a/><?xml?><?xml-stylesheet x?>", {}},
        {"<p:a/>", {"2 201 1:5"}},
        {"<a p:b='1'/>", {"2 202 1:12"}},
        {"<a p:b='1'>x</a>", {"2 202 1:11"}},
        {"<q:a p:b='1' xml:c='2'/>", {"2 201 1:23", "2 202 1:24"}},
    };
    for (const Row& r : rows) {
        parse::Result res = parse::parse(r.text);
        std::vector<std::string> got;
        for (const XmlError& e : res.errors)
            got.push_back(std::to_string(e.level) + " " + std::to_string(e.code) + " " + std::to_string(e.line) + ":" +
                          std::to_string(e.column));
        EXPECT_EQ(got, r.records) << r.text;
        // The level of the first record decides, because no row mixes levels. Level 3 means no
        // document; level 2 or no record at all means there is one.
        bool fatal = !r.records.empty() && r.records[0][0] == '3';
        EXPECT_EQ(res.document.has_value(), !fatal) << r.text;
    }
    EXPECT_EQ(parse::parse("<a p:b='1'/>").errors[0].message, "Namespace prefix p for b on a is not defined\n");
    EXPECT_EQ(parse::parse("<a b/>").errors[0].message, "Attribute b must have a value\n");
    EXPECT_EQ(parse::parse("<a/> <?xml version='1.0'?>").errors[0].message,
              "Extra content at the end of the document\n");
}

TEST(XmlParse, DisallowedCharacterReferencesAreFatal) {
    // The values cover zero, a control character, a surrogate, U+FFFE, the first number past
    // U+10FFFF, and 4294967296, which is 2 to the power 32 and does not fit in 32 bits.
    for (const char* text : {"<a>&#0;</a>", "<a>&#1;</a>", "<a>&#xD800;</a>", "<a>&#xFFFE;</a>", "<a>&#x110000;</a>",
                             "<a b='&#0;'/>", "<a>&#4294967296;</a>"}) {
        parse::Result r = parse::parse(text);
        EXPECT_FALSE(r.document) << text;
        ASSERT_FALSE(r.errors.empty()) << text;
        // Looks at the last record, since a malformed reference can leave one of its own before
        // code 9.
        EXPECT_EQ(r.errors.back().code, 9) << text;
    }
    EXPECT_EQ(parse::parse("<a>&#0;</a>").errors.back().message, "xmlParseCharRef: invalid xmlChar value 0\n");
    // These sit at the edges of the allowed ranges: U+D7FF and U+E000 enclose the surrogates, and
    // U+10FFFF is the last code point.
    EXPECT_TRUE(parse::parse("<a>&#9;&#xA;&#xD7FF;&#xE000;&#x10FFFF;</a>").document);
}

// U+FFFE and U+FFFF read as they are in text and attribute values, and a
// document without a declared encoding writes them as references like every
// character from U+0080; a reference to them is refused when read (as
// libxml2 refuses it: they are no XML characters), so such a document does
// not read back.
TEST(XmlParse, NonCharactersAreWrittenAsReferences) {
    // The bytes EF BF BF are U+FFFF and EF BF BE are U+FFFE; E4 B8 AD is U+4E2D, an ordinary
    // character that must come out as a reference too.
    const std::string text = "<a b=\"x\xEF\xBF\xBF\">\xEF\xBF\xBE\xE4\xB8\xAD<![CDATA[\xEF\xBF\xBF]]></a>";
    for (int64_t options : {int64_t{0}, int64_t{parse::CDATA_AS_TEXT}}) {
        parse::Result first = parse::parse(text, options);
        ASSERT_TRUE(first.document) << options;
        std::string once = serialize::document(*first.document);
        // The searched piece ends before the content of the CDATA section, so it is the same
        // whether the section is kept or merged into the text.
        EXPECT_NE(once.find("<a b=\"x&#xFFFF;\">&#xFFFE;&#x4E2D;"), std::string::npos) << once;
        parse::Result second = parse::parse(once, options);
        EXPECT_FALSE(second.document) << once;
        ASSERT_FALSE(second.errors.empty()) << once;
        // The refused value is 65535, the U+FFFF of the attribute, which comes before the U+FFFE
        // of the text: reading stops at the first bad reference.
        EXPECT_EQ(second.errors.back().message, "xmlParseCharRef: invalid xmlChar value 65535\n") << once;
    }
}

std::string laughs(int levels) {
    // Each entity refers ten times to the one before it, so the last of ten stands for a billion
    // copies of lol, 3,000,000,000 bytes, from a text of 750 bytes. levels must be at least 1, as
    // the root refers to lol followed by levels - 1.
    std::string dt = "<!DOCTYPE lolz [<!ENTITY lol0 'lol'>";
    for (int i = 1; i < levels; i++) {
        dt += "<!ENTITY lol" + std::to_string(i) + " '";
        for (int k = 0; k < 10; k++) dt += "&lol" + std::to_string(i - 1) + ";";
        dt += "'>";
    }
    return dt + "]><lolz>&lol" + std::to_string(levels - 1) + ";</lolz>";
}

// One entity of `size` bytes referenced `count` times in text.
std::string wide(size_t size, size_t count) {
    std::string t = "<!DOCTYPE r [<!ENTITY a '" + std::string(size, 'A') + "'>]><r>";
    // Room for three bytes per reference and four for the end tag, so the loop does not reallocate
    // a text that may already hold megabytes.
    t.reserve(t.size() + 3 * count + 4);
    for (size_t i = 0; i < count; i++) t += "&a;";
    return t + "</r>";
}

// Without substitution nothing is expanded: references share the entity's
// one value and cost nothing, the billion laughs included. With it (and
// in attribute values, always substituted) the substituted bytes may reach
// ten times the input and 10,000,000 whatever the input, as libxml2 allows:
// php-cli parses each case below the same way.
TEST(XmlParse, EntityExpansionIsLimited) {
    // Must succeed without expanding anything: a parser that built the text of the reference here
    // would need gigabytes.
    EXPECT_TRUE(parse::parse(laughs(10)).document);
    parse::Result r = parse::parse(laughs(10), parse::SUBSTITUTE_ENTITIES);
    EXPECT_FALSE(r.document);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0].code, parse::AMPLIFICATION_CODE);
    EXPECT_EQ(r.errors[0].message, "Detected an entity reference loop\n");
    // The attribute stands for 200 x 100,000 = 20,000,000 bytes. The input is little more than
    // 100,000 bytes, so ten times that is about 1,000,000 and the fixed limit of 10,000,000
    // applies. No option is set, since attribute values are substituted anyway.
    std::string attr = "<!DOCTYPE r [<!ENTITY a '" + std::string(100000, 'A') + "'>]><r x='";
    for (int i = 0; i < 200; i++) attr += "&a;";
    EXPECT_EQ(codes(attr + "'/>"), std::vector<int>{parse::AMPLIFICATION_CODE});

    // The sizes lie close to both limits. 99 references to 100,000 bytes make 9,900,000 and pass,
    // 101 make 10,100,000 and fail. With 5,000,000 bytes the input sets the limit at a little over
    // 50,000,000, so ten references pass and twelve do not.
    struct Case {
        size_t size, count;
        bool refused_substituted;
    } cases[] = {
        {50000, 30, false},    {2000, 1000, false}, {100000, 99, false}, {5000000, 3, false},
        {5000000, 10, false},  {1000, 20000, true}, {100000, 101, true}, {5000000, 12, true},
        {1000000, 11, true},   {100000, 2000, true},
    };
    // PHP builds the same texts with str_repeat, which keeps the script small; quoting them would
    // put many megabytes into it.
    std::string script = "<?php\nlibxml_use_internal_errors(true);\n";
    for (const Case& c : cases) {
        const std::string text = wide(c.size, c.count);
        parse::Result kept = parse::parse(text);
        EXPECT_TRUE(kept.document) << c.size << " x " << c.count;
        EXPECT_TRUE(kept.errors.empty()) << c.size << " x " << c.count;
        parse::Result substituted = parse::parse(text, parse::SUBSTITUTE_ENTITIES);
        EXPECT_EQ(!substituted.document, c.refused_substituted) << c.size << " x " << c.count;
        if (c.refused_substituted) {
            EXPECT_EQ(codes(text, parse::SUBSTITUTE_ENTITIES), std::vector<int>{parse::AMPLIFICATION_CODE});
        } else {
            ASSERT_TRUE(substituted.document);
            const Document& d = *substituted.document;
            // Accepted text has to be complete, not cut off at the limit.
            EXPECT_EQ(d.text_content(*d.root).size(), c.size * c.count);
        }
        // Two lines come out per case, first without and then with substitution, which is why the
        // results are read at 2 * i and 2 * i + 1.
        for (int options : {0, 2})
            script += "$x = \"<!DOCTYPE r [<!ENTITY a '\" . str_repeat('A', " + std::to_string(c.size) +
                      ") . \"'>]><r>\" . str_repeat('&a;', " + std::to_string(c.count) +
                      ") . '</r>'; libxml_clear_errors(); $d = new DOMDocument;"
                      " $ok = $d->loadXML($x, " + std::to_string(options) +
                      "); $e = libxml_get_errors(); echo $ok ? 'ok' : 'refused ' . $e[0]->code, \"\\n\";\n";
    }
    // The bound keeps what references stand for linear in the input.
    EXPECT_EQ(parse::expansion_limit(10), 10000000u);
    // Ten times 2 to the power 30 is 10,737,418,240, more than 32 bits hold, so the limit has to
    // be computed in 64 bits.
    EXPECT_EQ(parse::expansion_limit(uint64_t{1} << 30), uint64_t{10} << 30);
    // The checks above need no php-cli and have run by now; from here on the table itself is
    // compared with PHP's answers.
    if (!tavun_test::php_oracle()) return;
    std::optional<std::string> out = tavun_test::php_file_output(script, "");
    ASSERT_TRUE(out);
    std::vector<std::string> lines = tavun_test::lines(*out);
    ASSERT_EQ(lines.size(), 2 * std::size(cases)) << *out;
    for (size_t i = 0; i < std::size(cases); i++) {
        EXPECT_EQ(lines[2 * i], "ok") << cases[i].size << " x " << cases[i].count;
        EXPECT_EQ(lines[2 * i + 1], cases[i].refused_substituted ? "refused 89" : "ok")
            << cases[i].size << " x " << cases[i].count;
    }
}

TEST(XmlParse, DeepNestingNeedsNoStack) {
    // Parsing, text_content, order, serializing, evaluation and detach all run on this depth, so a
    // recursive version of any of them would be likely to overflow the call stack here.
    constexpr int DEPTH = 200000;
    std::string text;
    for (int i = 0; i < DEPTH; i++) text += "<e a='1'>";
    text += "x";
    for (int i = 0; i < DEPTH; i++) text += "</e>";
    Document d = parsed(text);
    ASSERT_TRUE(d.root);
    EXPECT_EQ(d.text_content(*d.root), "x");
    std::vector<size_t> order = d.order();
    // order() is indexed by node id and gives positions in document order, so the root is at 0.
    EXPECT_EQ(order[*d.root], 0u);
    std::string out = serialize::document(d);
    EXPECT_EQ(out, "<?xml version=\"1.0\"?>\n" + std::string() + [&] {
        std::string s;
        for (int i = 0; i < DEPTH; i++) s += "<e a=\"1\">";
        s += "x";
        for (int i = 0; i < DEPTH; i++) s += "</e>";
        return s;
    }() + "\n");
    // The text's ancestors are the same 200,000 elements that count(//e) finds, and the document's
    // text is one character long: 2 x 200,000 + 1 = 400,001.
    auto v = xpath::evaluate(d, {}, xpath::XNode{}, "count(//e) + count(//text()/ancestor::*) + string-length(string(/))");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->number, 2.0 * DEPTH + 1);
    d.detach(*d.root);
    // The flag on the last stored node shows that detach marks the whole subtree and not just the
    // node it is given.
    EXPECT_TRUE(d.nodes.back().removed);

    // The same depth with prefixed names: the namespace checks and name
    // tests take one step per element, not a walk to the root each.
    std::string ns = "<p:e xmlns:p='urn:p'>";
    // Starts at 1 because the outermost element is already written and has no q:a, which leaves
    // 199,999 undeclared attribute prefixes and as many errors.
    for (int i = 1; i < DEPTH; i++) ns += "<p:e q:a='1'>";
    for (int i = 0; i < DEPTH; i++) ns += "</p:e>";
    parse::Result pr = parse::parse(ns);
    ASSERT_TRUE(pr.document);
    EXPECT_EQ(pr.errors.size(), static_cast<size_t>(DEPTH - 1));  // q is declared nowhere
    // The prefix x is bound to the name the document calls p, so the first count is 200,000. The
    // unprefixed e selects elements without a namespace, of which there are none, so the
    // difference is the depth.
    auto n = xpath::evaluate(*pr.document, {{"x", "urn:p"}}, xpath::XNode{}, "count(//x:e) - count(//e)");
    ASSERT_TRUE(n);
    EXPECT_EQ(n->number, DEPTH);
}

TEST(XmlModel, NamesAndNamespaces) {
    Document d = parsed("<r xmlns='u' xmlns:p='u1'><a:b:c/><x id='1' xml:lang='en'/><b xmlns:p=''><c/></b></r>");
    std::vector<NodeId> e = d.element_children(*d.root);
    ASSERT_EQ(e.size(), 3u);
    // A name splits at its first colon: a:b:c has the prefix a and the local name b:c.
    EXPECT_EQ(d.local_name(e[0]), "b:c");
    EXPECT_EQ(d.prefix(e[0]), "a");
    EXPECT_EQ(d.ns_uri(e[1]), "u");
    // The default namespace reaches the element x but not its unprefixed attribute id.
    EXPECT_FALSE(d.attr_ns_uri(e[1], "id"));
    EXPECT_EQ(d.attr_ns_uri(e[1], "xml:lang"), XML_NAMESPACE);
    EXPECT_EQ(d.lookup_ns(e[1], "xml"), XML_NAMESPACE);
    NodeId c = d.element_children(e[2])[0];
    // The empty declaration of p on the parent takes the prefix away for c as well, although the
    // root still binds it to u1. The lookup must stop at the nearest declaration and not go on to
    // an outer one.
    EXPECT_FALSE(d.lookup_ns(c, "p"));
    EXPECT_EQ(d.lookup_ns(*d.root, "p"), "u1");
    EXPECT_FALSE(d.lookup_ns(c, "xmlns"));
    // The first of two declarations of one prefix wins.
    d.nodes[c].namespaces = {{"q", "first"}, {"q", "second"}};
    EXPECT_EQ(d.lookup_ns(c, "q"), "first");
}

TEST(XmlModel, TextAndChanges) {
    Document d = parsed("<a>x<!--c-->y<?p d?><![CDATA[z]]><b>w</b></a>");
    // Comments and instructions add nothing to an element's text, CDATA does. direct_text also
    // leaves out the w, which belongs to the child b.
    EXPECT_EQ(d.text_content(*d.root), "xyzw");
    EXPECT_EQ(d.direct_text(*d.root), "xyz");
    Document top = parsed("<!--c--><a/>");
    EXPECT_EQ(top.text_content(top.top_level[0]), "c");
    EXPECT_TRUE(d.element_children(d.nodes[*d.root].children[0]).empty());

    NodeId root = *d.root;
    // A copy, because set_text replaces the child list while the ids are still needed to check the
    // old nodes.
    std::vector<NodeId> old = d.nodes[root].children;
    // Nodes are appended and ids are never reused here, so the present size is the id of the next
    // node made. That set_text with new creates exactly that id shows that the empty text before
    // it made no node.
    size_t count = d.nodes.size();
    d.set_text(root, "");
    EXPECT_TRUE(d.nodes[root].children.empty());
    for (NodeId o : old) EXPECT_TRUE(d.nodes[o].removed);
    d.set_text(root, "new");
    EXPECT_EQ(d.nodes[root].children, std::vector<NodeId>{count});
    // Detaching the root clears root and top_level, yet the node stays in d.nodes with its
    // children linked. order() then gives NO_POSITION for it and its subtree, and the serializer
    // writes the declaration alone.
    d.detach(root);
    EXPECT_FALSE(d.root);
    EXPECT_TRUE(d.top_level.empty());
    std::vector<size_t> order = d.order();
    EXPECT_EQ(order[root], NO_POSITION);
    EXPECT_EQ(order[count], NO_POSITION);
    EXPECT_EQ(d.nodes[root].children, std::vector<NodeId>{count});
    EXPECT_EQ(serialize::document(d), "<?xml version=\"1.0\"?>\n");
}

TEST(XmlModel, ScriptNamesMustBeXmlNames) {
    // Colons are accepted anywhere, even first or last, so this test says nothing about whether a
    // name splits into a usable prefix and local part.
    for (const char* good : {"a", "p:item", "_x", "a-b.c", "\xE4\xB8\xAD", ":a", "a:"}) EXPECT_TRUE(is_xml_name(good)) << good;
    // The byte FF never occurs in UTF-8, so malformed text is refused along with markup
    // characters, blanks and names that start with a digit or a hyphen.
    for (const char* bad : {"", "a><x", "1a", "a b", "-a", "a\"", "a/", "\xFF", "a=b", "<", "a&b"})
        EXPECT_FALSE(is_xml_name(bad)) << bad;
}

}  // namespace

// Duplicate attributes and namespace declarations are found through hashed
// sets, entities through a hashed index: a tag with many attributes, or a
// document with many entities and references, compares about one name per
// lookup, not one per name seen before.
TEST(XmlParse, AttributeAndEntityLookupsStayLinear) {
    auto attributes = [](size_t n) {
        std::string t = "<r";
        for (size_t i = 0; i < n; i++) t += " a" + std::to_string(i) + "='v' xmlns:p" + std::to_string(i) + "='u'";
        return t + "/>";
    };
    // References run from the last entity to the first, so a lookup that relied on the order of
    // declaration would gain nothing.
    auto entities = [](size_t n) {
        std::string t = "<!DOCTYPE r [";
        for (size_t i = 0; i < n; i++) t += "<!ENTITY e" + std::to_string(i) + " 'x'>";
        t += "]><r>";
        for (size_t i = 0; i < n; i++) t += "&e" + std::to_string(n - 1 - i) + ";";
        return t + "</r>";
    };
    struct Row {
        const char* what;
        std::string (*make)(size_t);
    };
    // The unary plus turns a lambda without captures into the plain function pointer that Row
    // stores.
    const Row rows[] = {{"attributes", +attributes}, {"entities", +entities}};
    // Either text of n has 2n names to look up (n attributes and n
    // prefixes, or n declarations and n references): two probes each at
    // most, where a scan of the names seen before would make n x n.
    for (const Row& row : rows)
        for (size_t n : {2000u, 8000u}) {
            const std::string text = row.make(n);
            // The text is built beforehand, so the count covers the parse alone. For n = 8000 the
            // bound is 32,000 probes, against 64,000,000 for n x n.
            const uint64_t probes = tavun::support::work::of(tavun::support::work::XML_NAME_PROBES, [&] { EXPECT_TRUE(parse::parse(text).document); });
            EXPECT_LE(probes, 4 * n) << row.what << " " << n;
        }
    // Still refused: a name twice, a prefix declared twice.
    EXPECT_EQ(codes("<r a='1' b='2' a='3'/>"), std::vector<int>{42});
    EXPECT_EQ(codes("<r xmlns:p='1' xmlns:q='2' xmlns:p='3'/>"), std::vector<int>{42});
    // The first declaration of an entity counts.
    Document d = parsed("<!DOCTYPE r [<!ENTITY e 'one'><!ENTITY e 'two'>]><r>&e;</r>", 2);
    EXPECT_EQ(d.text_content(*d.root), "one");
}
