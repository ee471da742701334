// The parser's diagnostics, the serializer's bytes and XPath node sets and
// values against php-cli's XML extensions (libxml2): each case is parsed on
// both sides with internal errors on; the records (level, code, line,
// column, message), the whole document as written, and each XPath
// expression's result evaluated with the document element as context node
// are compared line by line. A case where this system answers otherwise on
// purpose carries the reason and this system's own lines.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/php_cli.h"
#include "value/convert.h"
#include "xml/parse.h"
#include "xml/serialize.h"
#include "xml/xpath.h"

using namespace tavun;
using namespace tavun::xml;

namespace {

// Rows are written as positional aggregates, so the field order is part of the test tables: xml,
// options, xpaths, ns, departure, ours. The defaults let a row stop early; one that holds just a
// text means options 0, no expressions, no bindings and full agreement with php-cli. A field
// inserted in the middle would shift the values of the rows that go on past it.
struct Case {
    std::string xml;
    int64_t options = 0;
    std::vector<std::string> xpaths = {};
    xpath::Bindings ns = {};
    // A deliberate difference: the reason, and this system's output.
    const char* departure = nullptr;
    // Read only when departure is set, and then compared byte for byte with the result of ours(c).
    // It therefore needs the E lines first, then the S line, then one X line per expression, each
    // closed by a real line end, while line ends inside a value are spelt \x0a as hex() writes
    // them.
    std::string ours = "";
};

// A start tag of n attributes a<i> and n namespace declarations p<i>, then
// `tail` inside the tag.
std::string many_attributes(size_t n, const std::string& tail) {
    // The tail follows the last quote directly, so it must bring its own leading blank. With n =
    // 3000 and a tail that sets a0 again, the repeated name comes after 3000 attributes and 3000
    // declarations have been read.
    std::string t = "<r";
    for (size_t i = 0; i < n; i++) t += " a" + std::to_string(i) + "='v' xmlns:p" + std::to_string(i) + "='u'";
    return t + tail + "/>";
}

// Control bytes and the backslash as \xNN, everything else as it is.
std::string hex(std::string_view s) {
    // The two sides are compared as lines, so a raw line end inside a value would break one record
    // in two. The backslash is escaped as well; otherwise a value holding the four characters \x0a
    // would look the same as one holding a line end. The function h in the script has to escape
    // the same set of bytes.
    static const char d[] = "0123456789abcdef";
    std::string out;
    // The loop variable is unsigned so that the UTF-8 bytes from 0x80 up pass through as they are.
    // As a signed char they would be negative, count as less than 0x20 and give a negative index
    // into d.
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7F || c == '\\') {
            out += "\\x";
            // The high half comes first: a line end, 0x0A, gives d[0] and d[10], hence 0a. That is
            // the form %02x prints in the script.
            out += d[c >> 4];
            out += d[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Has to agree with num() in the script, which spells NaN and the two infinities the same way and
// passes other values through var_export.
std::string number_text(double d) {
    if (std::isnan(d)) return "NAN";
    if (std::isinf(d)) return d > 0 ? "INF" : "-INF";
    std::string s = value::format_php_float_repr(d);
    // A whole number loses its fraction, so 100.0 ends as 100. The size test comes first because
    // size() is unsigned, and subtracting 2 from a shorter text would wrap.
    if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
    return s;
}

// One node as "type name value", as DOM names them.
std::string describe(const Document& d, const xpath::XNode& x) {
    // Answered before x.id is used as an index, since the document is named by its kind alone.
    if (x.kind == xpath::XNode::Root) return "9 #document";
    if (x.kind == xpath::XNode::Attribute) {
        // An attribute is addressed through its element: x.id is the element's node and x.attr the
        // index into that element's attrs. Both hold only for the document the node set was
        // computed on.
        const Attr& a = d.nodes[x.id].attrs[x.attr];
        return "2 " + a.name + " " + hex(a.value);
    }
    const Node& n = d.nodes[x.id];
    switch (n.kind) {
        // The value of an element is the text of its whole subtree, like textContent in the
        // script, so an element with no text prints its name and a trailing blank.
        case NodeKind::Element: return "1 " + n.name + " " + hex(d.text_content(x.id));
        case NodeKind::Text: return "3 #text " + hex(n.text);
        case NodeKind::CData: return "4 #cdata-section " + hex(n.text);
        // A reference prints the text its entity stands for, obtained through value(), and not the
        // node's own text field as the kinds around it do.
        case NodeKind::EntityRef: return "5 " + n.name + " " + hex(n.value());
        case NodeKind::ProcessingInstruction: return "7 " + n.name + " " + hex(n.text);
        case NodeKind::Comment: return "8 #comment " + hex(n.text);
    }
    return "?";
}

// Builds the lines that run() in the script echoes for the same case: E for a diagnostic, S for
// the written document, X for an expression. A change to the layout has to be made here, in the
// script and in the expected lines of the departures together.
std::string ours(const Case& c) {
    std::string out;
    parse::Result r = parse::parse(c.xml, c.options);
    for (const XmlError& e : r.errors) {
        std::string m = e.message;
        // Messages carry a closing line end, which would leave an escaped \x0a at the end of the
        // record; the script removes it with rtrim. The empty test is needed because back() on an
        // empty string is undefined.
        if (!m.empty() && m.back() == '\n') m.pop_back();
        out += "E " + std::to_string(e.level) + " " + std::to_string(e.code) + " " + std::to_string(e.line) + " " +
               std::to_string(e.column) + " " + hex(m) + "\n";
    }
    // Without a document there is nothing to evaluate, so the output ends here even if the case
    // lists expressions. run() returns at the same point.
    if (!r.document) return out + "S -\n";
    const Document& d = *r.document;
    out += "S " + hex(serialize::document(d)) + "\n";
    for (const std::string& x : c.xpaths) {
        xpath::XNode ctx;
        // Relative paths start at the document element, which is $el in the script. In the node
        // set cases a/b finds nodes from r, where the same path from the document would find none.
        if (d.root) ctx = xpath::XNode{xpath::XNode::Node, *d.root, 0};
        support::TextResult<xpath::Value> v = xpath::evaluate(d, c.ns, ctx, x);
        out += "X " + x + " => ";
        // A failed evaluation is reduced to one word, because the wording of XPath errors is not
        // compared. The loop then goes on, so one bad expression does not hide the results after
        // it.
        if (!v) {
            out += "error\n";
            continue;
        }
        // The letter keeps the result types apart: the string 1 and the number 1 print as S 1 and
        // F 1. Nodes are listed in the order the node set holds them, so a wrong order fails a
        // case just as a wrong node does.
        switch (v->kind) {
            case xpath::Value::NodeSet:
                out += "N";
                for (const xpath::XNode& n : v->nodes) out += " [" + describe(d, n) + "]";
                break;
            case xpath::Value::Boolean: out += v->boolean ? "B true" : "B false"; break;
            case xpath::Value::Number: out += "F " + number_text(v->number); break;
            case xpath::Value::String: out += "S " + hex(v->string); break;
        }
        out += "\n";
    }
    return out;
}

// Makes one script for the whole table, so php-cli starts once per test and not once per case. The
// output of the cases is told apart by the marker lines that split_cases reads.
std::string php_script(const std::vector<Case>& cases) {
    // The raw literal hands its backslashes to PHP unchanged. In the script, the error handler
    // turns any PHP warning into the flag xerr, and errors collected by libxml set it too. The
    // flag and the collected errors are cleared before each expression, so a failure is charged to
    // the expression that caused it.
    std::string s = R"PHP(<?php
libxml_use_internal_errors(true);
function h($s) {
  return preg_replace_callback('/[\\x00-\\x1f\\x7f\\\\\\\\]/', fn($m) => sprintf('\\x%02x', ord($m[0])), (string)$s);
}
$GLOBALS['xerr'] = false;
set_error_handler(function () { $GLOBALS['xerr'] = true; return true; });
function num($f) {
  if (is_nan($f)) return 'NAN';
  if (is_infinite($f)) return $f > 0 ? 'INF' : '-INF';
  $t = var_export($f, true);
  if (substr($t, -2) === '.0') $t = substr($t, 0, -2);
  return $t;
}
function desc($n) {
  switch ($n->nodeType) {
    case XML_DOCUMENT_NODE: return '9 #document';
    case XML_ATTRIBUTE_NODE: return '2 ' . $n->nodeName . ' ' . h($n->value);
    case XML_ELEMENT_NODE: return '1 ' . $n->nodeName . ' ' . h($n->textContent);
    case XML_TEXT_NODE: return '3 #text ' . h($n->data);
    case XML_CDATA_SECTION_NODE: return '4 #cdata-section ' . h($n->data);
    case XML_ENTITY_REF_NODE: return '5 ' . $n->nodeName . ' ' . h($n->textContent);
    case XML_PI_NODE: return '7 ' . $n->target . ' ' . h($n->data);
    case XML_COMMENT_NODE: return '8 #comment ' . h($n->data);
  }
  return '?';
}
function run($xml, $opts, $xpaths, $ns) {
  libxml_clear_errors();
  $sx = simplexml_load_string($xml, 'SimpleXMLElement', $opts);
  foreach (libxml_get_errors() as $e)
    echo 'E ', $e->level, ' ', $e->code, ' ', $e->line, ' ', $e->column, ' ', h(rtrim($e->message, "\n")), "\n";
  if ($sx === false) { echo "S -\n"; return; }
  echo 'S ', h($sx->asXML()), "\n";
  $el = dom_import_simplexml($sx);
  $xp = new DOMXPath($el->ownerDocument);
  foreach ($ns as $p => $u) $xp->registerNamespace($p, $u);
  foreach ($xpaths as $x) {
    $GLOBALS['xerr'] = false;
    libxml_clear_errors();
    $r = $xp->evaluate($x, $el);
    if (libxml_get_errors()) $GLOBALS['xerr'] = true;
    echo 'X ', $x, ' => ';
    if ($GLOBALS['xerr']) echo 'error';
    elseif ($r instanceof DOMNodeList) { echo 'N'; foreach ($r as $n) echo ' [', desc($n), ']'; }
    elseif (is_bool($r)) echo 'B ', $r ? 'true' : 'false';
    elseif (is_float($r)) echo 'F ', num($r);
    else echo 'S ', h($r);
    echo "\n";
  }
}
)PHP";
    for (size_t i = 0; i < cases.size(); i++) {
        const Case& c = cases[i];
        // PHP reads at most two hex digits after \x, so for case 12 the marker is the byte 1
        // followed by the text 12. h() escapes that byte in the values it prints, which keeps a
        // value from passing for a marker.
        s += "echo \"\\x01" + std::to_string(i) + "\\n\";\n";
        // The options go to PHP as a plain number, so the flags of the parse namespace must have
        // the same numeric values as PHP's own LIBXML constants.
        s += "run(" + tavun_test::php_quote(c.xml) + ", " + std::to_string(c.options) + ", [";
        // PHP accepts a comma after the last array item, so the last expression needs no special
        // treatment.
        for (const std::string& x : c.xpaths) s += tavun_test::php_quote(x) + ", ";
        s += "], [";
        for (const auto& [p, u] : c.ns) s += tavun_test::php_quote(p) + " => " + tavun_test::php_quote(u) + ", ";
        s += "]);\n";
    }
    return s;
}

// The result has n entries whatever the script printed. A case whose marker never came out stays
// empty.
std::vector<std::string> split_cases(const std::string& out, size_t n) {
    std::vector<std::string> parts(n);
    size_t pos = 0;
    // No case is open yet, so anything PHP prints before the first marker is dropped.
    long current = -1;
    while (pos < out.size()) {
        size_t mark = out.find('\x01', pos);
        // The text up to the next marker, or to the end when there is none, belongs to the open
        // case. The number was read from the output, so it is checked against n before it serves
        // as an index.
        if (current >= 0 && current < static_cast<long>(n))
            parts[static_cast<size_t>(current)] += out.substr(pos, mark == std::string::npos ? std::string::npos : mark - pos);
        if (mark == std::string::npos) break;
        size_t eol = out.find('\n', mark);
        // atol stops at the line end after the digits, and reading goes on behind that line end. A
        // marker, the digit 0, a line end and then S - thus put the S line into parts[0].
        current = std::atol(out.c_str() + mark + 1);
        pos = eol == std::string::npos ? out.size() : eol + 1;
    }
    return parts;
}

// Returns void because the ASSERT macros leave the function with a plain return.
void run_cases(const std::vector<Case>& cases) {
    // Where no php-cli is to be used the function ends here, before ours() has run, so the
    // expected lines of the departures are not checked either.
    if (!tavun_test::php_oracle()) return;
    std::optional<std::string> out = tavun_test::php_file_output(php_script(cases), "");
    ASSERT_TRUE(out);
    // No marker at all means the script stopped before its first case. Stopping here shows what
    // PHP printed once, in place of a mismatch for each case.
    ASSERT_NE(out->find("\x01"), std::string::npos) << "php-cli with dom and SimpleXML did not run: " << *out;
    std::vector<std::string> php = split_cases(*out, cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        const Case& c = cases[i];
        std::string got = ours(c);
        // A departure is checked from both sides. This system must give the recorded lines, and
        // php-cli must still give something else; once the two agree, the second check fails and
        // the row should lose its departure.
        if (c.departure) {
            EXPECT_EQ(got, c.ours) << "departure (" << c.departure << ") of " << c.xml;
            EXPECT_NE(php[i], c.ours) << "php-cli now agrees with the departure of " << c.xml;
        } else {
            EXPECT_EQ(got, php[i]) << "case " << i << ": " << c.xml;
        }
    }
}

// These rows list no expressions, so their output is E lines and one S line. A fatal record leaves
// S with a dash, while a namespace record of level 2 is followed by the written document.
TEST(XmlOracle, Diagnostics) {
    // In the recorded lines the numbers after E are level, code, line and column, the column
    // counted from 1. For the attribute c that follows b='1' without a blank, the eight characters
    // before it put both records at column 9.
    run_cases({
        {"  \n"},
        {"<a>x</b>"},
        {"<a><b></a>"},
        {"<a b='1' b='2'/>"},
        {"<a b='1'c='2'/>", 0, {}, {},
         "this system's own codes: an attribute with no blank before it gives 65 and 73 only (php-cli adds 5)",
         "E 3 65 1 9 attributes construct error\nE 3 73 1 9 Couldn't find end of Start Tag a line 1\nS -\n"},
        {"<a b=1/>"},
        {"<a>x"},
        {"<a/><b/>"},
        {"<a>&foo;</a>"},
        {"<a>&#0;</a>"},
        {"<a>&#xD800;</a>"},
        {"<a>&#1;</a>"},
        {"<a>&#xFFFE;</a>"},
        {"<a>&#x;</a>", 0, {}, {},
         "this system's own codes: no digits is 6 then 9 with the value 0, both at the ';' (php-cli: only 9, after the ';')",
         "E 3 6 1 7 CharRef: invalid hexadecimal value\nE 3 9 1 7 xmlParseCharRef: invalid xmlChar value 0\nS -\n"},
        {"<a>&#12</a>"},
        {"<a>& b</a>"},
        {"<a>&b c;</a>"},
        {"<p:a/>"},
        {"<a p:b='1'/>", 0, {}, {},
         "this system's own code and position: an undeclared attribute prefix is 202 at the tag's final '>' "
         "(php-cli: 201 at the '/')",
         "E 2 202 1 12 Namespace prefix p for b on a is not defined\nS <?xml version=\"1.0\"?>\\x0a<a p:b=\"1\"/>\\x0a\n"},
        {"<a xml:lang='en'/>"},
        {"<a><!-- x</a>"},
        {"<a><![CDATA[abc</a>"},
        {"<a><?pi x</a>", 0, {}, {},
         "this system's own codes: an unterminated instruction stops with its own 47 (php-cli adds 77)",
         "E 3 47 1 14 ParsePI: PI pi never end ...\nS -\n"},
        {"<a><? x?></a>"},
        {"<a x='<'/>"},
        {"<a x='1", 0, {}, {},
         "this system's own codes: the end of the text inside a value is 40 alone (php-cli adds 65 and 73)",
         "E 3 40 1 8 AttValue: ' expected\nS -\n"},
        {"<a xmlns:p='u' xmlns:p='v'/>"},
        {"<?xml version='1.0'", 0, {}, {}, "the declaration's pseudo-attributes are not checked, so an unclosed one reports only its missing end",
         "E 3 57 1 20 parsing XML declaration: '?>' expected\nS -\n"},
        {"<!DOCTYPE a [<!ENTITY x 'y'>", 0, {}, {}, "the internal subset is scanned, not parsed: only its missing end is reported",
         "E 3 61 1 29 DOCTYPE improperly terminated\nS -\n"},
        {"<r xmlns='d'/>", 0, {}, {}, "namespace names are not checked as URIs, so no warning for a relative one",
         "S <?xml version=\"1.0\"?>\\x0a<r xmlns=\"d\"/>\\x0a\n"},
        {"<a>\n<b>\n</c></a>", 0, {}, {},
         "this system's own codes: a mismatched end tag with an element still open adds 77 for that element "
         "(php-cli: 76 alone)",
         "E 3 76 3 5 Opening and ending tag mismatch: b line 2 and c\n"
         "E 3 77 3 5 Premature end of data in tag a line 1\nS -\n"},
        {"<1a/>"},
        {"x"},
        {"<a/>\n<?xml version='1.0'?>", 0, {}, {},
         "this system's own code and position: a late declaration is extra content, 5 at its '<' "
         "(php-cli: 64 after the name)",
         "E 3 5 2 1 Extra content at the end of the document\nS -\n"},
        {"<a/><?xml?>", 0, {}, {},
         "this system's own answer: an instruction named xml with no data is an instruction (php-cli: 64)",
         "S <?xml version=\"1.0\"?>\\x0a<a/>\\x0a<?xml?>\\x0a\n"},
        {"<a/><?xml<x?>", 0, {}, {},
         "written back it would read as a late declaration, so it is extra content, 5 at its '<' (php-cli: 64)",
         "E 3 5 1 5 Extra content at the end of the document\nS -\n"},
        {"<a/><?xml-stylesheet x?>"},
        // The duplicate checks and the entity lookup by name, past many
        // names (hashed here): a late duplicate, a default namespace
        // declared twice, an entity declared twice (the first counts).
        {many_attributes(3000, " a0='x'")},
        {many_attributes(3000, " xmlns:p0='w'")},
        {"<a xmlns='http://u' xmlns='http://v'/>"},
        {"<!DOCTYPE r [<!ENTITY e 'one'><!ENTITY e 'two'>]><r>&e;&e;</r>", 2, {}, {},
         "the internal subset is written back as it was read (php-cli keeps only the first declaration); "
         "the first declaration counts on both sides",
         "S <?xml version=\"1.0\"?>\\x0a<!DOCTYPE r [\\x0a<!ENTITY e 'one'>\\x0a<!ENTITY e 'two'>\\x0a]>\\x0a"
         "<r>oneone</r>\\x0a\n"},
    });
}

// The plain Chinese character appears with and without a declared encoding because the writer
// treats the two differently: without one, characters from U+0080 up become references; with one
// they are written as UTF-8 bytes.
TEST(XmlOracle, SerializedDocuments) {
    // Several rows pair a literal line end or tab with its character reference. The literal ones
    // are normalized on reading, the references are not, so the writer has to spell the latter in
    // a way that survives the next reading.
    run_cases({
        {"<a/>"},
        {"<a></a>"},
        {"<a>\xE4\xB8\xAD</a>"},
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><a t='\xE4\xB8\xAD'>\xE4\xB8\xAD</a>"},
        {"<a t='\xE4\xB8\xAD'/>"},
        {"<?xml version='1.0' encoding='ISO-8859-1'?><a>\xE9</a>", 0, {}, {}, "output is always UTF-8, whatever the declared encoding",
         "S <?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\\x0a<a>\xC3\xA9</a>\\x0a\n"},
        {"<r xmlns:p='u' b='1' xmlns='urn:d'/>"},
        {"<a>1&amp;2&#x41;&#66;&lt;&gt;&quot;&apos;</a>"},
        {"<a>x\r\ny\rz</a>"},
        {"<a b='x\r\ny\tz&#10;w&#9;&#13;'/>"},
        {"<a>&#13;</a>"},
        {"<a><![CDATA[x\r\ny]]></a>", 0, {}, {}, "line ends inside a CDATA section are kept as written",
         "S <?xml version=\"1.0\"?>\\x0a<a><![CDATA[x\\x0d\\x0ay]]></a>\\x0a\n"},
        {"<a>x<![CDATA[y]]>z</a>"},
        {"<a>x<![CDATA[y]]>z</a>", parse::CDATA_AS_TEXT},
        {"<a> <b/> </a>", parse::DROP_BLANKS},
        {"<a> <b/> </a>"},
        {"<!--c--><?t?><a/><!--d-->"},
        {"<a><?t  data ?></a>"},
        {"<!DOCTYPE a [<!ENTITY foo \"bar\">]><a>&foo;</a>"},
        {"<!DOCTYPE a [<!ENTITY foo \"bar\">]><a>&foo;</a>", parse::SUBSTITUTE_ENTITIES},
        {"<!DOCTYPE a [<!ENTITY foo 'bar'>]><a>&foo;</a>", 0, {}, {}, "the DOCTYPE is written from its text, quotes as written",
         "S <?xml version=\"1.0\"?>\\x0a<!DOCTYPE a [\\x0a<!ENTITY foo 'bar'>\\x0a]>\\x0a<a>&foo;</a>\\x0a\n"},
        {"<!DOCTYPE  note  [ <!ENTITY   a   'x  y' >  <!-- c  d --> ]><note/>", 0, {}, {},
         "the DOCTYPE is written from its text: quotes as written, every declaration and comment on a line of its own",
         "S <?xml version=\"1.0\"?>\\x0a<!DOCTYPE note [\\x0a<!ENTITY a 'x  y'>\\x0a<!-- c  d -->\\x0a]>\\x0a<note/>\\x0a\n"},
        {"<!DOCTYPE html SYSTEM \"about:legacy-compat\"><html/>"},
        {"<?xml version='1.0' standalone='yes'?><a/>"},
        {" <?xml version='1.0'?><a/>", 0, {}, {}, "libxml2 refuses a declaration after white space; here it is a processing instruction",
         "S " + hex("<?xml version=\"1.0\"?>\n<?xml version='1.0'?>\n<a/>\n") + "\n"},
        {"<a>\"'</a>"},
        {"<a b='&quot;&apos;&lt;&gt;&amp;'/>"},
        {"<a:b xmlns:a='u'><a:c/></a:b>"},
    });
}

// Literals, operators and functions are grouped on one document so that a single parse serves many
// expressions. The later rows hold one or two expressions each, because a departure applies to a
// whole row and would take the agreeing expressions with it.
TEST(XmlOracle, XPathValues) {
    // The second n has blanks around its digit, so numeric conversion must strip them: sum(//n) is
    // 1 + 2 = 3. The e elements hold letters, which makes sum(//e) NaN.
    const std::string doc = "<r><n>1</n><n> 2 </n><e>a</e><e>b</e><s>12345</s></r>";
    // The S line shared by the departures below, without its leading S. The line ends are already
    // in the escaped form of hex(), since the recorded lines are compared after escaping.
    const std::string serialized = "<?xml version=\"1.0\"?>\\x0a" + doc + "\\x0a";
    // Worked values for the departures. In substring('12345', -1.5, 4) the start rounds to -2 and
    // -2 + 4 = 2, so just position 1 lies below the end and the result is 1. Dividing 1 by the sum
    // of no nodes shows the sign of that zero: -INF means it was negative. round(-0.5) is
    // floor(0), a zero without a sign, and prints as 0.
    run_cases({{doc,
                0,
                {"1 div 0", "-1 div 0", "0 div 0", "-0", "5 mod 3", "-5 mod 3", "5 mod -3", "5 mod 0", "5.5 mod 2",
                 "0.1 + 0.2", "1 div 3", "100", "number(' 12 ')", "number('')", "number('1 2')",
                 "number('0x10')", "1 = '1.0'", "'1' = '1.0'", "true() = 'x'", "false() = ''", "//e = 'a'",
                 "//e != 'a'", "//nothing = 'a'", "//nothing != 'a'", "//nothing = false()", "count(//x)",
                 "sum(//n)", "sum(//e)", "substring('12345', 2, 3)",
                 "substring('12345', 1.5, 2.6)", "substring('12345', 0, 3)", "substring('12345', 0 div 0, 3)", "substring('12345', -42, 1 div 0)", "translate('bar', 'abc', 'ABC')",
                 "translate('--aaa--', 'abc-', 'ABC')", "translate('aba', 'aa', 'xy')", "normalize-space('  a    b  ')",
                 "string-length('h\xC3\xA9llo')", "round(0.5)", "round(2.5)", "round(-2.5)", "floor(-1.5)",
                 "ceiling(-0.5)", "substring-after('a=b=c', '=')", "substring-before('abc', 'x')", "contains('abc', '')",
                 "starts-with('abc', 'ab')", "string(/)", "string(//s)", "name(/)", "local-name(/*)", "- - 1", "1 - - 1", "8 - 2 - 1", "2*3", "//n[2] > //n[1]", "boolean(//e)",
                 "not(//e)", "true() or unknown-fn()", "false() and unknown-fn()", "string(1 = 1)", "e | n",
                 "(//e)[2]", "//e[last()]", "//*[position() = 2]"}},
               // Node-sets on both sides: equal strings, different strings,
               // orderings over numbers, and values that are no number.
               {"<r><p>3</p><p>x</p><p>-1</p><q>3</q><q>y</q><u>7</u><u>7</u><w>x</w></r>",
                0,
                {"//p = //q", "//p = //u", "//w = //p", "//u != //u", "//p != //p", "//w != //w", "//u != //w",
                 "//p < //q", "//q < //p", "//q <= //p", "//u > //p", "//p > //u", "//p >= //q", "//w < //w",
                 "//w >= //p", "//u >= //u", "//u > //u", "//p = //nothing", "//nothing != //p"}},
               // Equal strings from different nodes: text split over
               // children, a chain of elements around one text, an
               // attribute, a comment, and empty elements.
               {"<r><a>ab<b>c</b></a><a><b>ab</b>c</a><c>abc</c><d x='abc'/><!--abc--><e/><f/>"
                "<g><h><i>abc</i></h></g><k>abd</k><k>abc</k></r>",
                0,
                {"/r/a[1] = /r/a[2]", "/r/a[1] != /r/a[2]", "/r/a = /r/d/@x", "//comment() = /r/c", "/r/g = /r/c",
                 "//g | //h | //i != /r/c", "//g | //h | //i = 'abc'", "//g | //h | //i != 'abc'", "/r/a != 'abc'",
                 "/r/a = 'abd'", "//b = 'c'", "//b != //b", "/r/e = /r/f", "/r/e != /r/f", "/r/e = ''",
                 "/r/k = /r/a", "/r/k != /r/c", "/r/k[1] = /r/c", "//g | //c != //i", "//* = //k[1]"}},
               {doc, 0, {"1e15"}, {}, "numbers have no exponent: 1e15 is the number 1 and the name e15",
                "S " + serialized + "\nX 1e15 => error\n"},
               {doc, 0, {"1 div sum(/nothing)"}, {}, "the sum of no nodes is negative zero",
                "S " + serialized + "\nX 1 div sum(/nothing) => F -INF\n"},
               {doc, 0, {"concat('a')"}, {}, "concat takes any number of arguments",
                "S " + serialized + "\nX concat('a') => S a\n"},
               {doc, 0, {"substring('12345', -1.5, 4)"}, {}, "substring rounds halves away from zero",
                "S " + serialized + "\nX substring('12345', -1.5, 4) => S 1\n"},
               {doc, 0, {"round(-0.5)"}, {}, "round is floor(x + 0.5), so -0.5 rounds to positive zero",
                "S " + serialized + "\nX round(-0.5) => F 0\n"},
               {doc, 0, {"last()", "position()"}, {}, "the outermost context has position 1 and size 1",
                "S " + serialized + "\nX last() => F 1\nX position() => F 1\n"}});
}

// Each expression starts at the document element r, so a/b and child::a are relative to r, while
// paths with a leading slash start at the document. An N with nothing after it is an empty node
// set, which is a result and not an error.
TEST(XmlOracle, XPathNodeSets) {
    // Bindings match by namespace name, not by prefix: the document writes x:id and the expression
    // q:id, and both prefixes stand for u. In the recorded line for a:b the code 201 stands at
    // column 8, the slash of the tag, and the blank before the closing bracket is the element's
    // empty text.
    run_cases({
        {"<r><a><b>1</b><b>2</b></a><a><b>3</b></a><c/></r>",
         0,
         {"//b", "/descendant::b", "//b[1]", "/descendant::b[1]", "//b/ancestor::*[1]", "//c/preceding-sibling::*[1]",
          "//b[2]/preceding::*", "//a[1]/following::*", "//b/..", "/", "/self::node()", "/..", "(//a | //a)", "//a|//c",
          "a/b[last()]", "*/b/text()", "//node()", "descendant-or-self::node()", "ancestor-or-self::node()",
          "//b[.='2']/following-sibling::*", "child::a", "a[b='3']", "//a[count(b)=2]", "//*[name()='c']"}},
        {"<r id='1' x='2'><a id='3'/></r>", 0, {"@*", "//@id", "../@*", "@*/..", "//attribute::id", "@*[2]", "a/@id"}},
        {"<r xmlns='urn:u'><a/></r>", 0, {"/r", "//a", "/p:r/p:a", "//p:a"}, {{"p", "urn:u"}}},
        {"<r xmlns:x='u'><e x:id='1' id='2'/></r>", 0, {"//e/@q:id", "//e/@id", "//e/@*", "local-name(//e/@*[1])",
                                                        "namespace-uri(//e/@*[1])", "name(//e/@*[1])"},
         {{"q", "u"}}},
        {"<r><a:b/></r>", 0, {"local-name(//*[1])"}},
        {"<r><a:b/></r>", 0, {"//b"}, {}, "an element whose prefix is declared nowhere has no namespace, so b selects a:b",
         "E 2 201 1 8 Namespace prefix a on b is not defined\nS <?xml version=\"1.0\"?>\\x0a<r><a:b/></r>\\x0a\n"
         "X //b => N [1 a:b ]\n"},
        {"<r/>", 0, {"//z:a"}, {}, "an unbound prefix in a name test selects nothing instead of failing",
         "S <?xml version=\"1.0\"?>\\x0a<r/>\\x0a\nX //z:a => N\n"},
        {"<r>x<![CDATA[y]]><!--c--><?a d?><?b e?></r>", 0,
         {"text()", "comment()", "processing-instruction()", "processing-instruction('a')", "node()", "@*/text()",
          "string(.)"}},
    });
}

}  // namespace
