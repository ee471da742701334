// The __tavun_xml_ functions through their exported entries: documents and
// their handles, the error state and its reset at the end of a request, the
// reading and changing functions, names checked before they reach the
// tree, and documents freed by the collector.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "arena/arena.h"
#include "diag/diag.h"
#include "gc/pin_frame.h"
#include "gcheap/heap_fixture.h"
#include "tavun.h"
#include "value/array.h"
#include "value/pval.h"
#include "xml/api.h"

using namespace tavun;

namespace {

// The helpers s and i build the values a script would pass, so the tests reach the exported
// entries with the same argument types.
Pval s(std::string_view text) { return value::from_str(text); }
Pval i(int64_t n) { return value::integer(n); }
// Stands for an argument the caller left out. It differs from an empty string: in ReadingNodes an
// absent namespace lists three children, while "" lists none.
const Pval NONE = value::absent();

// A compact text of a result: ints, "strings", true/false/null, [lists]
// and {key: value} maps.
std::string dump(Pval v) {
    // Types without a case here, floats among them, print as "?", so a result of an unexpected
    // type fails a comparison instead of stopping the test.
    switch (type_code(v)) {
        case TAVUN_T_NULL:
        // Null and absent give the same text, so a test that must tell them apart has to look at
        // the type code.
        case TAVUN_T_ABSENT: return "null";
        case TAVUN_T_BOOL: return v.payload ? "true" : "false";
        case TAVUN_T_INT: return std::to_string(value::int_of(v));
        // The bytes go in unescaped, so the expected texts hold raw quotes and newlines inside the
        // outer quotes.
        case TAVUN_T_STRING: return "\"" + std::string(value::string_bytes(v)) + "\"";
        case TAVUN_T_ARRAY: {
            const TavunArray* a = value::array_block(v);
            bool list = true;
            // An array counts as a list when its keys are the ints 0, 1, 2 and so on in entry
            // order. An empty array passes without a check and prints as "[]", even where a filled
            // result would be a map.
            for (uint64_t k = 0; k < a->count(); k++)
                if (type_code(a->entries[k].key) != TAVUN_T_INT || value::int_of(a->entries[k].key) != static_cast<int64_t>(k))
                    list = false;
            std::string out = list ? "[" : "{";
            for (uint64_t k = 0; k < a->count(); k++) {
                if (k) out += ", ";
                if (!list) out += dump(a->entries[k].key) + ": ";
                out += dump(a->entries[k].value);
            }
            return out + (list ? "]" : "}");
        }
        default: return "?";
    }
}

// Collects diagnostics for as long as the object lives. The sink holds the object's address, and
// the destructor clears the sink without restoring an earlier one, so keep one instance alive at a
// time and give it a block of its own.
class Warnings {
public:
    Warnings() { diag::set_test_sink(&sink, this); }
    ~Warnings() { diag::set_test_sink(nullptr, nullptr); }
    std::vector<std::string> items;

private:
    // The first argument is dropped, so tests compare the message texts and their order and
    // nothing else.
    static void sink(int, std::string_view message, void* ctx) {
        static_cast<Warnings*>(ctx)->items.emplace_back(message);
    }
};

// Gives an int handle on success and false when the text does not parse. The third argument is the
// label that prefixes parse warnings, as "L" does in ParseWarningsWithTheSwitchOff.
Pval parse_doc(std::string_view text, int64_t options = 0) {
    return tavun_fn___tavun_xml_parse(s(text), i(options), s("test"));
}

// The result keeps the outer quotes that dump adds, so a node that does not exist reads as two
// quote characters, not as an empty C++ string.
std::string xml_of(Pval doc, int64_t node) {
    return dump(tavun_fn___tavun_xml_to_string(doc, i(node), value::boolean(false)));
}

// Turns on the recording of errors for one test and starts it from a clean state, whatever earlier
// tests left behind.
struct Internal {
    Internal() {
        tavun_fn___tavun_xml_internal_errors(value::boolean(true));
        tavun_fn___tavun_xml_clear_errors();
    }
    ~Internal() {
        // Switching off empties the list of records but leaves the last error standing, so the
        // clear after it is needed to keep that error out of the next test.
        tavun_fn___tavun_xml_internal_errors(value::boolean(false));
        tavun_fn___tavun_xml_clear_errors();
    }
};

TEST(XmlApi, ErrorRecordsAndTheSwitch) {
    Internal on;
    EXPECT_EQ(dump(parse_doc("<a>x</b>")), "false");
    // The last field of a record is the line: 1 here, and 2 for the blank text below, whose
    // newline moves the error to the second line.
    EXPECT_EQ(dump(tavun_fn___tavun_xml_errors()), "[[3, 76, 9, \"Opening and ending tag mismatch: a line 1 and b\n\", 1]]");
    EXPECT_EQ(dump(tavun_fn___tavun_xml_last_error()), "[3, 76, 9, \"Opening and ending tag mismatch: a line 1 and b\n\", 1]");
    // Records accumulate; reading consumes nothing; a good parse keeps the last error.
    parse_doc("  \n");
    EXPECT_NE(type_code(parse_doc("<ok/>")), TAVUN_T_BOOL);
    // The two records are the tag mismatch and the missing start tag; the good parse between them
    // and this check adds none.
    EXPECT_EQ(value::array_block(tavun_fn___tavun_xml_errors())->count(), 2u);
    EXPECT_EQ(dump(tavun_fn___tavun_xml_last_error()), "[3, 4, 1, \"Start tag expected, '<' not found\n\", 2]");
    // Empty text: false, nothing recorded.
    EXPECT_EQ(dump(parse_doc("")), "false");
    EXPECT_EQ(value::array_block(tavun_fn___tavun_xml_errors())->count(), 2u);
    // The switch: true keeps the records, no argument changes nothing, false empties them.
    EXPECT_EQ(dump(tavun_fn___tavun_xml_internal_errors(value::boolean(true))), "true");
    EXPECT_EQ(value::array_block(tavun_fn___tavun_xml_errors())->count(), 2u);
    EXPECT_EQ(dump(tavun_fn___tavun_xml_internal_errors(NONE)), "true");
    // The return value is the setting before the call, so the call that switches recording off
    // still answers true.
    EXPECT_EQ(dump(tavun_fn___tavun_xml_internal_errors(value::boolean(false))), "true");
    EXPECT_EQ(dump(tavun_fn___tavun_xml_errors()), "[]");
    // The last error is kept apart from the list: emptying the list leaves it, and clear_errors
    // removes it.
    EXPECT_NE(dump(tavun_fn___tavun_xml_last_error()), "false");
    EXPECT_EQ(dump(tavun_fn___tavun_xml_clear_errors()), "null");
    EXPECT_EQ(dump(tavun_fn___tavun_xml_last_error()), "false");
}

TEST(XmlApi, ParseWarningsWithTheSwitchOff) {
    // The last error outlives a test, so it is cleared here before the rows set their own.
    tavun_fn___tavun_xml_clear_errors();
    struct Row {
        const char* text;
        // Each diagnosis arrives as three warnings: the message, the source line and a caret
        // padded to the column. For "<a>x", four characters long, four spaces put the caret just
        // past the end. In the row with "</c>" both diagnoses share one caret position, right
        // after that tag.
        std::vector<std::string> warnings;
    } rows[] = {
        {"  \n", {"L: Entity: line 2: parser error : Start tag expected, '<' not found", "L: ", "L: ^"}},
        {"<a>\n<b>\n</c></a>", {"L: Entity: line 3: parser error : Opening and ending tag mismatch: b line 2 and c",
                                "L: </c></a>", "L:     ^",
                                "L: Entity: line 3: parser error : Premature end of data in tag a line 1",
                                "L: </c></a>", "L:     ^"}},
        {"<a>\r\n<p:b/></a>", {"L: Entity: line 2: namespace warning : Namespace prefix p on b is not defined", "L: <p:b/></a>",
                               "L:     ^"}},
        {"<a>x", {"L: Entity: line 1: parser error : Premature end of data in tag a line 1", "L: <a>x", "L:     ^"}},
    };
    for (const Row& r : rows) {
        // A new collector for each row keeps the warnings of one text out of the comparison for
        // the next.
        Warnings w;
        tavun_fn___tavun_xml_parse(s(r.text), NONE, s("L"));
        EXPECT_EQ(w.items, r.warnings) << r.text;
    }
    // With the switch off the list stays empty, yet the last error is still set, here by the final
    // row.
    EXPECT_EQ(dump(tavun_fn___tavun_xml_errors()), "[]");
    EXPECT_EQ(dump(tavun_fn___tavun_xml_last_error()), "[3, 77, 5, \"Premature end of data in tag a line 1\n\", 1]");
    tavun_fn___tavun_xml_clear_errors();
}

// A document handle is a plain int: the same number made up by the script,
// a numeric string (read by its prefix) and a float all name it, and another
// thread reaches the same document.
TEST(XmlApi, HandlesArePlainIntsForEveryThread) {
    Pval a = parse_doc("<a/>");
    Pval b = parse_doc("<b/>");
    ASSERT_EQ(TAVUN_TYPE_CODE(a), TAVUN_T_INT);
    // A handle carries no auxiliary bits, which is why a number built with i(id) can stand in for
    // it.
    EXPECT_EQ(TAVUN_AUX(a), 0u);
    const int64_t id = value::int_of(a);
    // Handles are given out in sequence; the thread below relies on this when it reaches the
    // second document as id + 1.
    EXPECT_EQ(value::int_of(b), id + 1);
    EXPECT_EQ(xml_of(b, 0), "\"<b/>\"");
    for (Pval handle : {i(id), s(std::to_string(id)), s(std::to_string(id) + " apples"), value::floating(id + 0.5)})
        EXPECT_EQ(dump(tavun_fn___tavun_xml_root(handle)), "0");
    EXPECT_EQ(dump(tavun_fn___tavun_xml_children(i(id), i(0), NONE, NONE, NONE)), "[]");
    // A number that names no document gives -1, the same answer as a document whose root was
    // removed.
    EXPECT_EQ(dump(tavun_fn___tavun_xml_root(i(id + 1000000))), "-1");
    std::string root, text;
    std::thread other([&] {
        root = dump(tavun_fn___tavun_xml_root(i(id)));
        text = xml_of(i(id + 1), 0);
    });
    // The thread writes to locals captured by reference, so they may be read only after the join.
    other.join();
    EXPECT_EQ(root, "0");
    EXPECT_EQ(text, "\"<b/>\"");
}

TEST(XmlApi, EndOfRequestDropsDocumentsAndResetsErrors) {
    // Parsed before any request scope begins, so this document belongs to no request and must
    // survive both scope ends below.
    Pval outside = parse_doc("<kept/>");
    arena::begin_request_scope();
    tavun_fn___tavun_xml_internal_errors(value::boolean(true));
    parse_doc("<a>x</b>");
    Pval inside = parse_doc("<secret>text</secret>");
    EXPECT_EQ(dump(tavun_fn___tavun_xml_root(inside)), "0");
    // The bare number is kept so that the next request can try exactly the same handle.
    int64_t id = value::int_of(inside);
    arena::end_request_scope();
    // The next request sees neither the documents nor the errors of this one.
    arena::begin_request_scope();
    // The switch was on when the request ended, so false here shows that the setting itself is
    // reset along with the records.
    EXPECT_EQ(dump(tavun_fn___tavun_xml_internal_errors(NONE)), "false");
    EXPECT_EQ(dump(tavun_fn___tavun_xml_errors()), "[]");
    EXPECT_EQ(dump(tavun_fn___tavun_xml_last_error()), "false");
    EXPECT_EQ(dump(tavun_fn___tavun_xml_root(Pval{static_cast<uint64_t>(id), inside.tag})), "-1");
    EXPECT_EQ(xml_of(Pval{static_cast<uint64_t>(id), inside.tag}, 0), "\"\"");
    arena::end_request_scope();
    EXPECT_EQ(xml_of(outside, 0), "\"<kept/>\"");
}

TEST(XmlApi, ToString) {
    Pval d = parse_doc("<a t='\xE4\xB8\xAD'>\xE4\xB8\xAD<!--c--></a>");
    // With true as the last argument the whole document is written with its declaration, and the
    // node number is ignored: 99 names no node here. The character U+4E2D becomes a numeric
    // reference in both the attribute and the text.
    EXPECT_EQ(dump(tavun_fn___tavun_xml_to_string(d, i(99), value::boolean(true))),
              "\"<?xml version=\"1.0\"?>\n<a t=\"&#x4E2D;\">&#x4E2D;<!--c--></a>\n\"");
    // Written as a single node, the attribute value still gets the numeric reference, but the text
    // keeps its UTF-8 bytes.
    EXPECT_EQ(xml_of(d, 0), "\"<a t=\"&#x4E2D;\">\xE4\xB8\xAD<!--c--></a>\"");
    // The nodes are a (0), its text (1) and the comment (2), so 3 is the first number past the
    // end. It gives an empty string, as a negative number does.
    EXPECT_EQ(xml_of(d, 3), "\"\"");
    EXPECT_EQ(xml_of(d, -1), "\"\"");
}

TEST(XmlApi, ReadingNodes) {
    // Nodes are numbered in document order: r is 0, a is 1, p:b is 2, c is 3 and x:e is 4. The
    // prefix x is left undeclared on purpose for the checks below.
    Pval d = parse_doc("<r xmlns='u' xmlns:p='v'><a/><p:b/><c xmlns=''/><x:e/></r>");
    // Without a namespace the filter takes unprefixed children and those whose prefix has no
    // declaration, so a, c and x:e match and p:b does not. That is also why the name "b" alone
    // finds nothing. A namespace is matched by its URI, or by its prefix when is_prefix is true.
    struct Row {
        Pval ns;
        bool is_prefix;
        Pval name;
        const char* children;
    } rows[] = {
        {NONE, false, NONE, "[1, 3, 4]"},
        {s("v"), false, NONE, "[2]"},
        {s("p"), true, NONE, "[2]"},
        {s("u"), false, NONE, "[1]"},
        {NONE, false, s("b"), "[]"},
        {s(""), false, NONE, "[]"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(dump(tavun_fn___tavun_xml_children(d, i(0), r.ns, value::boolean(r.is_prefix), r.name)), r.children);
    // The fields are local name, prefix, namespace, whether the node is an element and whether it
    // is still live. An undeclared prefix is kept while the namespace stays null.
    EXPECT_EQ(dump(tavun_fn___tavun_xml_info(d, i(4))), "[\"e\", \"x\", null, true, true]");
    EXPECT_EQ(dump(tavun_fn___tavun_xml_info(d, i(2))), "[\"b\", \"p\", \"v\", true, true]");
    EXPECT_EQ(dump(tavun_fn___tavun_xml_info(d, i(9))), "false");
    EXPECT_EQ(dump(tavun_fn___tavun_xml_parent(d, i(0))), "-1");
    EXPECT_EQ(dump(tavun_fn___tavun_xml_parent(d, i(2))), "0");
    // Node 5 does not exist, and the answer is the same -1 the root gets, so -1 alone does not
    // prove that a node is there.
    EXPECT_EQ(dump(tavun_fn___tavun_xml_parent(d, i(5))), "-1");

    Pval e = parse_doc("<e a='1' p:b='2' xml:lang='en' xmlns:p='v'/>");
    // Each entry holds the full name, the local name and the value. Namespace declarations are not
    // listed as attributes, and without a namespace the prefixed attributes are left out.
    EXPECT_EQ(dump(tavun_fn___tavun_xml_attrs(e, i(0), NONE, NONE)), "[[\"a\", \"a\", \"1\"]]");
    EXPECT_EQ(dump(tavun_fn___tavun_xml_attrs(e, i(0), s("v"), NONE)), "[[\"p:b\", \"b\", \"2\"]]");
    EXPECT_EQ(dump(tavun_fn___tavun_xml_attrs(e, i(0), s("xml"), value::boolean(true))),
              "[[\"xml:lang\", \"lang\", \"en\"]]");
    // With false as the last argument the result holds the namespaces in use, so xml appears
    // because of xml:lang. With true it holds declarations, and xml is not declared in the text.
    EXPECT_EQ(dump(tavun_fn___tavun_xml_namespaces(e, i(0), NONE, value::boolean(false))),
              "{\"p\": \"v\", \"xml\": \"http://www.w3.org/XML/1998/namespace\"}");
    EXPECT_EQ(dump(tavun_fn___tavun_xml_namespaces(e, i(0), NONE, value::boolean(true))), "{\"p\": \"v\"}");
    // The empty default namespace declared on c does not replace the root's entry for the empty
    // prefix.
    EXPECT_EQ(dump(tavun_fn___tavun_xml_namespaces(d, i(0), value::boolean(true), value::boolean(true))),
              "{\"\": \"u\", \"p\": \"v\"}");

    Pval t = parse_doc("<e>a<![CDATA[b]]>c<f>d</f></e>");
    // Text joins the element's own text and CDATA children, "a", "b" and "c", and does not go down
    // into f. The plain form on the next line leaves the CDATA part out.
    EXPECT_EQ(dump(tavun_fn___tavun_xml_text(t, i(0))), "\"abc\"");
    EXPECT_EQ(dump(tavun_fn___tavun_xml_plain_text(t, i(0))), "\"ac\"");
    EXPECT_EQ(dump(tavun_fn___tavun_xml_text(t, i(1))), "\"\"");
}

TEST(XmlApi, XPathEntries) {
    Pval d = parse_doc("<r><a>x</a><a id='i'>y<b/>z</a></r>");
    auto q = [&](const char* expr, Pval bindings = NONE) {
        return dump(tavun_fn___tavun_xml_xpath(d, i(0), s(expr), bindings));
    };
    // A text node is reported through its parent element. The "y" and "z" on either side of b both
    // belong to node 3, so 3 appears twice: results are not merged.
    EXPECT_EQ(q("//text()"), "[[0, 1], [0, 3], [0, 3]]");
    EXPECT_EQ(q("/"), "[[0, 0]]");
    // An expression that yields a number rather than nodes gives an empty list, not false.
    EXPECT_EQ(q("count(//a)"), "[]");
    // An attribute result starts with 1 instead of 0 and adds the attribute's name to the number
    // of the element that holds it.
    EXPECT_EQ(q("//attribute::id"), "[[1, 3, \"id\"]]");
    {
        Warnings w;
        EXPECT_EQ(q("//a["), "false");
        EXPECT_EQ(dump(tavun_fn___tavun_xml_xpath(i(12345), i(0), s("/"), NONE)), "false");
        EXPECT_EQ(dump(tavun_fn___tavun_xml_xpath(d, i(99), s("/"), NONE)), "false");
        // A syntax error, an unknown document and an unknown node all give false with this same
        // warning, once each.
        EXPECT_EQ(w.items, std::vector<std::string>(3, "SimpleXMLElement::xpath(): Invalid expression"));
    }
    {
        // An expression that is costly answers, without a warning (there
        // is no step budget; the XPath tests count one past the old one).
        std::string big = "<r>";
        for (int k = 0; k < 300; k++) big += "<a/>";
        Pval b = parse_doc(big + "</r>");
        Warnings w;
        // The predicate holds for each a, since the count is 300, so all 300 come back. Counting
        // afresh for each candidate would visit 300 times 300, or 90,000, elements.
        Pval found = tavun_fn___tavun_xml_xpath(b, i(0), s("//a[count(//a) > 1]"), NONE);
        ASSERT_EQ(type_code(found), TAVUN_T_ARRAY);
        EXPECT_EQ(value::array_block(found)->count(), 300u);
        EXPECT_TRUE(w.items.empty());
    }
    Pval n = parse_doc("<r xmlns:p='v'><p:a/><w:a xmlns:w='w'/></r>");
    TavunArray map = TavunArray::with_capacity(1);
    // Without bindings p takes the document's own declaration and finds node 1. The map binds p to
    // the namespace of w:a, and the binding wins over the document, so node 2 is found.
    map.set(s("p"), s("w"));
    EXPECT_EQ(dump(tavun_fn___tavun_xml_xpath(n, i(0), s("//p:a"), NONE)), "[[0, 1]]");
    EXPECT_EQ(dump(tavun_fn___tavun_xml_xpath(n, i(0), s("//p:a"), value::from_array(map))), "[[0, 2]]");
}

TEST(XmlApi, AddingChildren) {
    Pval d = parse_doc("<p:list xmlns:p='urn:p'><q xmlns:p='other'/></p:list>");
    // With neither prefix nor namespace given, the child takes the parent's namespace and is
    // written as p:item.
    EXPECT_EQ(dump(tavun_fn___tavun_xml_add_child(d, i(0), s("item"), NONE, NONE)), "2");
    // An undeclared prefix is not refused; the name is written as given, with no declaration
    // added.
    EXPECT_EQ(dump(tavun_fn___tavun_xml_add_child(d, i(0), s("q:item"), NONE, NONE)), "3");
    EXPECT_EQ(dump(tavun_fn___tavun_xml_add_child(d, i(0), s("item"), NONE, s("urn:x"))), "4");
    EXPECT_EQ(dump(tavun_fn___tavun_xml_add_child(d, i(0), s("p:item"), NONE, s("urn:p"))), "5");
    // Under q the prefix p means another namespace, so the new element must declare p again. The
    // same call on the root in the line before reuses the declaration in scope.
    EXPECT_EQ(dump(tavun_fn___tavun_xml_add_child(d, i(1), s("p:item"), NONE, s("urn:p"))), "6");
    // The text becomes a node of its own and takes number 8, so the next element is 9. Empty text
    // creates no node, which leaves ten nodes in all.
    EXPECT_EQ(dump(tavun_fn___tavun_xml_add_child(d, i(0), s("t"), s("0"), NONE)), "7");
    EXPECT_EQ(dump(tavun_fn___tavun_xml_add_child(d, i(0), s("t"), s(""), NONE)), "9");
    EXPECT_EQ(xml_of(d, 0),
              "\"<p:list xmlns:p=\"urn:p\"><q xmlns:p=\"other\"><p:item xmlns:p=\"urn:p\"/></q><p:item/><q:item/>"
              "<item xmlns=\"urn:x\"/><p:item/><p:t>0</p:t><p:t/></p:list>\"");
    // A parent number equal to the node count names no node.
    EXPECT_EQ(dump(tavun_fn___tavun_xml_add_child(d, i(10), s("x"), NONE, NONE)), "false");

    struct Row {
        // The text of a new child is read for references, and one bad reference drops the whole
        // text, even the good "&lt;" before it. Refused are a bare "&", names XML does not
        // predefine, surrogates such as D800, codes above 10FFFF and a capital X as the hex mark.
        const char* text;
        const char* child;  // the new element as written
        const char* rest;   // the text after the bad reference's "&", when there is one
    } rows[] = {
        {"a&amp;b&#65;&#x42;", "<t>a&amp;bAB</t>", nullptr},
        {"x &nbsp; y", "<t/>", "nbsp; y"},
        {"a & b", "<t/>", " b"},
        {"a &b c", "<t/>", "b c"},
        // Code 0 adds nothing, as php-cli's SimpleXML drops it (where the
        // text would hold a NUL byte); any other scalar value is the
        // character, a control character too.
        {"a&#0;b", "<t>ab</t>", nullptr},
        {"&#1;&#x1F;", "<t>\x01\x1F</t>", nullptr},
        {"&#xD800;", "<t/>", "#xD800;"},
        {"&#x110000;", "<t/>", "#x110000;"},
        {"&#X41;", "<t/>", "#X41;"},
        {"&lt;&unknown-entity-name-longer;", "<t/>", "unknown-entity-name-longer;"},
        {"&#x10FFFF;", "<t>\xF4\x8F\xBF\xBF</t>", nullptr},
    };
    for (const Row& r : rows) {
        Pval e = parse_doc("<e/>");
        Warnings w;
        Pval id = tavun_fn___tavun_xml_add_child(e, i(0), s("t"), s(r.text), NONE);
        // The element is created even when its text is refused, so the number is 1 in each row.
        ASSERT_EQ(dump(id), "1") << r.text;
        EXPECT_EQ(xml_of(e, 1), std::string("\"") + r.child + "\"") << r.text;
        std::vector<std::string> want;
        if (r.rest) {
            std::string rest = r.rest;
            // The warning right-aligns the rest in 15 columns: "nbsp; y" has 7 characters and gets
            // 8 spaces in front. Longer rests are printed in full.
            if (rest.size() < 15) rest.insert(0, 15 - rest.size(), ' ');
            want.push_back("SimpleXMLElement::addChild(): unterminated entity reference " + rest);
        }
        EXPECT_EQ(w.items, want) << r.text;
    }
}

TEST(XmlApi, NamesThatAreNoXmlNamesAreRefused) {
    Pval d = parse_doc("<r/>");
    Warnings w;
    for (const char* bad : {"a><x", "a b", "1a", "", "a/", "xmlns:p", "x=\"1\""})
        EXPECT_EQ(dump(tavun_fn___tavun_xml_add_child(d, i(0), s(bad), NONE, NONE)), "false") << bad;
    for (const char* bad : {"a><x", "b='1' c", "xmlns", "xmlns:p", ""})
        EXPECT_EQ(dump(tavun_fn___tavun_xml_set_attr(d, i(0), s(bad), s("v"), NONE, NONE)), "false") << bad;
    // One warning for each refused name: seven element names and five attribute names.
    EXPECT_EQ(w.items.size(), 12u);
    EXPECT_EQ(w.items.front(), "SimpleXMLElement::addChild(): Element name is not a valid XML name");
    EXPECT_EQ(w.items.back(), "SimpleXMLElement::addAttribute(): Attribute name is not a valid XML name");
    // The refusals leave the tree untouched.
    EXPECT_EQ(xml_of(d, 0), "\"<r/>\"");
    // Values are escaped, whatever they hold.
    EXPECT_EQ(dump(tavun_fn___tavun_xml_set_attr(d, i(0), s("v"), s("\"/><x a=\""), NONE, NONE)), "true");
    tavun_fn___tavun_xml_set_text(d, i(0), s("</r><x/>"));
    EXPECT_EQ(xml_of(d, 0), "\"<r v=\"&quot;/&gt;&lt;x a=&quot;\">&lt;/r&gt;&lt;x/&gt;</r>\"");
}

TEST(XmlApi, ChangingDocuments) {
    Pval d = parse_doc("<r id='1'><a>x</a><b id='1' id2='2'/></r>");
    // With true as the last argument an existing attribute is not overwritten and the call gives
    // false. With false the value is replaced in place.
    EXPECT_EQ(dump(tavun_fn___tavun_xml_set_attr(d, i(0), s("id"), s("9"), NONE, value::boolean(true))), "false");
    EXPECT_EQ(dump(tavun_fn___tavun_xml_set_attr(d, i(0), s("id"), s("9"), NONE, value::boolean(false))), "true");
    EXPECT_EQ(dump(tavun_fn___tavun_xml_set_attr(d, i(0), s("new"), s("n"), NONE, NONE)), "true");
    EXPECT_EQ(dump(tavun_fn___tavun_xml_set_attr(d, i(2), s("id"), s("9"), NONE, NONE)), "false");  // a Text node
    EXPECT_EQ(dump(tavun_fn___tavun_xml_set_attr(d, i(0), s("p:a"), s("1"), s("urn:y"), NONE)), "true");
    EXPECT_EQ(dump(tavun_fn___tavun_xml_set_attr(d, i(0), s("p:b"), s("2"), s("urn:y"), NONE)), "true");
    // An unprefixed attribute cannot carry a namespace in XML, so the output below shows a plain c
    // and no declaration for urn:z. The prefixed pair before it shares a single declaration of p.
    EXPECT_EQ(dump(tavun_fn___tavun_xml_set_attr(d, i(0), s("c"), s("3"), s("urn:z"), NONE)), "true");
    EXPECT_EQ(xml_of(d, 0),
              "\"<r xmlns:p=\"urn:y\" id=\"9\" new=\"n\" p:a=\"1\" p:b=\"2\" c=\"3\"><a>x</a><b id=\"1\" id2=\"2\"/></r>\"");
    // The name must match exactly: id2 stays, and removing a name that is not there changes
    // nothing.
    tavun_fn___tavun_xml_remove_attr(d, i(3), s("id"));
    tavun_fn___tavun_xml_remove_attr(d, i(3), s("absent"));
    EXPECT_EQ(xml_of(d, 3), "\"<b id2=\"2\"/>\"");
    tavun_fn___tavun_xml_set_text(d, i(1), s(""));
    EXPECT_EQ(xml_of(d, 1), "\"<a/>\"");
    // The old text of a was detached by the empty text. Its number still answers, with an empty
    // name and both flags false, so numbers held by callers do not shift.
    EXPECT_EQ(dump(tavun_fn___tavun_xml_info(d, i(2))), "[\"\", null, null, false, false]");
    tavun_fn___tavun_xml_set_text(d, i(1), NONE);
    tavun_fn___tavun_xml_remove(d, i(0));
    EXPECT_EQ(dump(tavun_fn___tavun_xml_root(d)), "-1");
    // A removed node keeps its links to its children, but the next check shows that b, below the
    // removed root, no longer counts as live.
    EXPECT_EQ(dump(tavun_fn___tavun_xml_children(d, i(0), NONE, NONE, NONE)), "[1, 3]");
    EXPECT_EQ(dump(tavun_fn___tavun_xml_info(d, i(3))), "[\"b\", null, null, true, false]");
    EXPECT_EQ(dump(tavun_fn___tavun_xml_to_string(d, i(0), value::boolean(true))), "\"<?xml version=\"1.0\"?>\n\"");
    // A child added under a removed node is live itself and reaches nothing.
    EXPECT_EQ(dump(tavun_fn___tavun_xml_add_child(d, i(3), s("n"), NONE, NONE)), "4");
    EXPECT_EQ(dump(tavun_fn___tavun_xml_info(d, i(4))), "[\"n\", null, null, true, true]");
}

// A document parsed outside a request stays until the process ends, whether
// or not a value still names it: its handle may live on as a plain number.
TEST(XmlApiHeap, DocumentsOutsideARequestOutliveCollections) {
    heapfix::Bound bound;
    // Earlier tests in the same process leave documents behind, so the count is compared with this
    // starting value rather than with zero.
    size_t before = xml::api::live_documents();
    int64_t first = value::int_of(parse_doc("<dropped>0</dropped>"));
    // The handles are thrown away at once, so no value names these nineteen documents when the
    // collector runs.
    for (int k = 1; k < 20; k++) parse_doc("<dropped/>");
    EXPECT_EQ(xml::api::live_documents(), before + 20);
    bound.collect();
    bound.collect();
    EXPECT_EQ(xml::api::live_documents(), before + 20);
    // The document is reached through a bare number the collector knows nothing of, and its
    // content must still be whole, not merely counted.
    EXPECT_EQ(xml_of(i(first), 0), "\"<dropped>0</dropped>\"");
}

}  // namespace
