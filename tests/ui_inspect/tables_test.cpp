// The export's text forms (numbers, escaping, paths), the source-site map,
// call-site traces, and the class tables with their JSON schema (checked by
// python3's JSON reader).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>

#include "oracle.h"
#include "ui/fixture.h"
#include "ui/uixml/uixml.h"
#include "ui/widgets/ops.h"

namespace {

using namespace uitest;
namespace X = tavun::ui::uixml;

// Whole values print every digit with no point or exponent, so 1e20 gives 21 digits, and negative
// zero loses its sign. 0.9f widens to the double 0.8999999761581421, and the text shows that
// double's digits, not the float's short form.
TEST(ExportText, NumbersAreIntegersOrShortestPositionalText) {
    struct Case {
        double v;
        const char* text;
    } cases[] = {
        {1.5, "1.5"},
        {2.0, "2"},
        {0.1, "0.1"},
        {-0.0, "0"},
        {-7.0, "-7"},
        {1e20, "100000000000000000000"},
        {1e15, "1000000000000000"},
        {static_cast<double>(0.9f), "0.8999999761581421"},
        {-2.25, "-2.25"},
        {std::nan(""), "NaN"},
        {INFINITY, "inf"},
        {-INFINITY, "-inf"},
    };
    for (const Case& c : cases) EXPECT_EQ(X::format_number(c.v), c.text) << c.text;
}

// Tab, line feed and carriage return become character references because an XML reader turns raw
// ones in an attribute into spaces. The apostrophe stays as it is, which suits values held in
// double quotes.
TEST(ExportText, EscapingKeepsTheDocumentWellFormed) {
    // The explicit length 6 counts the control bytes of that input. The U+FFFE case is split
    // before "b" because b is a hex digit and would otherwise be read into the \xBE escape.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a\tb\nc\rd", "a&#9;b&#10;c&#13;d"},
        {"\"<&>'", "&quot;&lt;&amp;&gt;'"},
        // Characters XML cannot carry are dropped, not copied.
        {std::string("x\x01y\x0Cz\x1F", 6), "xyz"},
        {"a\xEF\xBF\xBE" "b\xEF\xBF\xBF", "ab"},
        // Invalid UTF-8 reads as the replacement character.
        {"\xC3(", "\xEF\xBF\xBD("},
        {"\xE4\xB8\xAD", "\xE4\xB8\xAD"},
    };
    for (const Case& c : cases) EXPECT_EQ(X::escape_attr(c.in), c.out);
}

TEST(ExportText, PathSegmentsAndOrder) {
    // A segment's trailing digits become its position: "Column12" gives ("Column", 12), and
    // "Text", with no digits, gets position 0.
    auto segs = X::path_segments("Window0.Column12.Text");
    ASSERT_EQ(segs.size(), 3u);
    EXPECT_EQ(segs[1], (std::pair<std::string, uint64_t>{"Column", 12}));
    EXPECT_EQ(segs[2], (std::pair<std::string, uint64_t>{"Text", 0}));
    // More digits than uint64_t can hold read as 0; they neither wrap nor stop at the maximum.
    EXPECT_EQ(X::path_segments("A99999999999999999999999")[0].second, 0u);  // overflow
    // Positions compare as numbers, so 2 comes before 10, where plain text order would put "10"
    // first.
    EXPECT_TRUE(X::path_less("Window0.Column0.Button2", "Window0.Column0.Button10"));
    EXPECT_FALSE(X::path_less("Window0.Column0.Button10", "Window0.Column0.Button2"));
    // A path that is a prefix of another sorts first, so a parent precedes its children.
    EXPECT_TRUE(X::path_less("Window0.Column0", "Window0.Column0.Button0"));
    EXPECT_TRUE(X::path_less("Window0.Button5", "Window0.Column0"));  // names before positions
    // Equal paths are not less than each other, as a comparator for std::sort must have it.
    EXPECT_FALSE(X::path_less("Window0", "Window0"));
}

TEST(SiteMap, LinesKeysAndValues) {
    // The first tab ends the key and the second becomes the colon; a later tab stays in the value,
    // so "t" maps to "f:1\t2". A line with a single tab gives no entry, and of two lines with the
    // same key the last one wins.
    auto m = X::parse_site_map("k\tsrc/App\t42\nt\tf\t1\t2\none\ttab\nk2\ta\tb\nk2\tc\td");
    EXPECT_EQ(m.at("k"), "src/App:42");
    EXPECT_EQ(m.at("t"), "f:1\t2");
    EXPECT_FALSE(m.contains("one"));
    EXPECT_EQ(m.at("k2"), "c:d");
    // The carriage return of a CRLF line end is taken off; left in, it would end up at the end of
    // the value.
    EXPECT_EQ(X::parse_site_map("a\tb\tc\r\nd\te\tf\r\n"), X::parse_site_map("a\tb\tc\nd\te\tf\n"));
    EXPECT_EQ(X::parse_site_map("a\tb\tc\r\n").at("a"), "b:c");
}

TEST(Traces, SetterSitesKeepOneEntryPerName) {
    std::vector<std::pair<std::string, uint32_t>> s{{"a", 3}, {"n", 5}, {"b", 7}};
    // The old entry for "n" leaves the middle and the new one goes to the end, so the list stays
    // in order of each name's latest call.
    X::remove_site(s, "n", 9);
    EXPECT_EQ(s, (decltype(s){{"a", 3}, {"b", 7}, {"n", 9}}));
}

TEST(Traces, OperationsChildAddsAndCreations) {
    on_fresh_thread([] {
        WidgetId w = make(WidgetKind::Column);
        // Names are stored in lower case. The second setText replaces site 10 by 12 and moves
        // behind setcolor, which is why setcolor comes first in the expected list.
        X::record_site(w, 10, "setText", false);
        X::record_site(w, 11, "setColor", false);
        X::record_site(w, 12, "setText", false);
        // Two adds at the same site stay two entries in child_adds, one per call, while setters
        // keeps one entry per name.
        X::record_site(w, 3, "add", false);
        X::record_site(w, 3, "addChild", false);
        X::record_site(w, 4, "append", false);
        const X::Trace* t = X::trace_of(w);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->setters, (std::vector<std::pair<std::string, uint32_t>>{
                                  {"setcolor", 11}, {"settext", 12}, {"add", 3}, {"addchild", 3}, {"append", 4}}));
        EXPECT_EQ(t->child_adds, (std::vector<uint32_t>{3, 3, 4}));

        WidgetId b = make(WidgetKind::Button);
        // The class is cut to the part after its last backslash, and the number after the last
        // colon is the argument count: "new:App\\Ui\\Button:42" gives "Button" and 42.
        X::record_site(b, 7, "new:App\\Ui\\Button:42", false);
        // A second creation on the same widget does not replace ctor; its lower-cased class name
        // is filed among the setters instead.
        X::record_site(b, 8, "new:Other:1", false);
        const X::Trace* bt = X::trace_of(b);
        ASSERT_TRUE(bt->ctor);
        EXPECT_EQ(bt->ctor->cls, "Button");
        EXPECT_EQ(bt->ctor->line, 7u);
        EXPECT_EQ(bt->ctor->args, 42u);
        EXPECT_EQ(bt->setters, (std::vector<std::pair<std::string, uint32_t>>{{"other", 8}}));

        // The count is an optional sign and then digits up to the end of the text. Trailing
        // letters, a lone sign, no number or an overflow all give 0.
        struct Num {
            const char* op;
            uint64_t n;
        } nums[] = {{"new:T:12x", 0}, {"new:T:+5", 5}, {"new:T:+", 0}, {"new:T:-", 0},
                    {"new:T", 0},     {"new:T:99999999999999999999", 0}};
        for (const Num& c : nums) {
            // Each case needs a new widget, because the first creation recorded on a widget is the
            // one that ctor keeps.
            WidgetId x = make(WidgetKind::Text);
            X::record_site(x, 1, c.op, false);
            EXPECT_EQ(X::trace_of(x)->ctor->args, c.n) << c.op;
        }
        // An object's creation names the element once.
        WidgetId o = make(WidgetKind::Column);
        // With the last argument true the short class name also becomes the element. The second
        // creation changes neither the element nor the constructor's site, 20.
        X::record_site(o, 20, "new:App\\LoginForm:0", true);
        X::record_site(o, 21, "new:Other:0", true);
        EXPECT_EQ(X::trace_of(o)->element, "LoginForm");
        EXPECT_EQ(X::trace_of(o)->ctor->line, 20u);
    });
}

TEST(Traces, SiteFunctionTracesOnlyMarkedHandlesAndAnswersItsValue) {
    on_fresh_thread([] {
        WidgetId w = make(WidgetKind::Button);
        uint64_t before = X::site_revision();
        // This integer has the same number as the widget's handle but is not marked as one, so the
        // call returns it and records nothing.
        Pval plain = value::integer(static_cast<int64_t>(w));
        Pval r = X::ui_site(value::integer(5), value::from_str("setText"), plain);
        EXPECT_EQ(r.payload, plain.payload);
        EXPECT_EQ(r.tag, plain.tag);
        EXPECT_EQ(X::trace_of(w), nullptr);
        EXPECT_EQ(X::site_revision(), before);

        Pval h = handle_value(w);
        r = X::ui_site(value::integer(9), value::from_str("setText"), h);
        EXPECT_EQ(r.tag, h.tag);
        ASSERT_NE(X::trace_of(w), nullptr);
        EXPECT_EQ(X::trace_of(w)->setters.back(), (std::pair<std::string, uint32_t>{"settext", 9}));
        // The revision moves by one for the recorded call, so a reader can tell from it that
        // traces have changed.
        EXPECT_EQ(X::site_revision(), before + 1);

        // A stale handle, null and strings pass through untouched.
        Pval stale = handle_value(w + 1000000);
        // No widget has this id. The value still comes back, since the call stands in an
        // expression whose result must not change.
        EXPECT_EQ(X::ui_site(value::integer(1), value::from_str("x"), stale).payload, stale.payload);
        EXPECT_EQ(type_code(X::ui_site(value::integer(1), value::from_str("x"), Pval{0, TAVUN_T_NULL})),
                  TAVUN_T_NULL);
        EXPECT_EQ(X::site_revision(), before + 1);
    });
}

TEST(ClassTables, ConstructorsSettersAndKinds) {
    using V = std::vector<std::string_view>;
    // The list follows the constructor's argument order. "$text" stands for the widget's text,
    // which the schema names per class (label, title, placeholder), and an empty name marks an
    // argument without a property, written as null in the schema.
    EXPECT_EQ(X::ctor_props("Radio"), (V{"$text", "group", "", "checked"}));
    EXPECT_EQ(X::ctor_props("HStack"), (V{"spacing", "padding"}));
    EXPECT_EQ(X::ctor_props("Unknown"), V{});
    // The lookup key is the lower-case name, the form in which traces store setters; "setSize"
    // finds nothing.
    EXPECT_EQ(X::setter_props("setsize"), (V{"width", "height"}));
    EXPECT_EQ(X::setter_props("setSize"), V{});
    EXPECT_EQ(X::setter_props("settitle"), V{"$text"});
    EXPECT_EQ(X::setter_for("a11yLabel"), "setAccessibilityLabel");
    // A property without a setter can still have a kind, as group and italic do below. The schema
    // leaves both out of its property lists.
    EXPECT_EQ(X::setter_for("group"), std::nullopt);
    EXPECT_EQ(X::setter_for("italic"), std::nullopt);
    EXPECT_EQ(X::prop_kind("italic"), "bool");
    EXPECT_EQ(X::prop_kind("padding"), "edges");
    EXPECT_EQ(X::prop_kind("alignSelf"), "enum");
    EXPECT_EQ(X::prop_kind("group"), "string");
    EXPECT_EQ(X::setter_args("setpadding", "padding"), std::nullopt);
    // The result is the zero-based index of the argument that carries the property: height is the
    // second argument of setSize, so 1. Unlike setter_props, this lookup also takes the mixed-case
    // name.
    EXPECT_EQ(X::setter_args("setSize", "height"), 1u);
    EXPECT_EQ(X::setter_args("setborder", "borderColor"), 1u);
    EXPECT_EQ(X::setter_args("setminmax", "min"), 0u);
}

// The schema read back by python3's JSON reader: its layout, and the
// classes' constructor lists and properties.
TEST(Schema, IsValidJsonWithTheClassTables) {
    std::string json = X::schema_json();
    std::string path = oracle::temp_path("schema.json");
    {
        // The inner scope closes the stream, which flushes the text to disk before python3 opens
        // the file.
        std::ofstream f(path);
        f << json;
    }
    ASSERT_TRUE(oracle::have("python3"));
    EXPECT_EQ(oracle::run("python3 -m json.tool " + path + " > /dev/null"), 0);
    // Python dictionaries keep the order of the JSON text, so the first and last keys check the
    // order of classes and properties. json.dumps prints null where a plain print would show None.
    std::string script =
        "import json,sys\n"
        "d=json.load(open(sys.argv[1]))\n"
        "print(len(d), list(d)[0], list(d)[-1])\n"
        "for c in ['Stack','Container','ScrollView','RichText']: print(c, d[c]['ctor'], len(d[c]['props']))\n"
        "for c in ['TextField','PasswordField','TextArea','Radio','Dialog','Window']: print(c, json.dumps(d[c]['ctor']))\n"
        "w=d['Window']['props']; print(list(w)[0], w['title'], list(w)[-1], w['a11yLabel'])\n"
        "print(json.dumps(d['Column']['props']['alignSelf']))\n"
        "print('group' in d['Radio']['props'], any('italic' in v['props'] for v in d.values()))\n";
    std::string out = oracle::python(script, path);
    EXPECT_EQ(out,
              "26 Window Dialog\n"
              "Stack [] 27\nContainer [] 27\nScrollView [] 27\nRichText [] 27\n"
              "TextField [\"placeholder\", null, null, null]\n"
              "PasswordField [\"placeholder\", null, null, null]\n"
              "TextArea [\"placeholder\", null, null, null]\n"
              "Radio [\"label\", \"group\", null, \"checked\"]\n"
              "Dialog [\"title\", \"message\"]\n"
              "Window [\"title\", \"width\", \"height\"]\n"
              "title {'type': 'string', 'setter': 'setText'} a11yLabel {'type': 'string', 'setter': "
              "'setAccessibilityLabel'}\n"
              "{\"type\": \"enum\", \"values\": [\"start\", \"center\", \"end\", \"stretch\", \"content\"], "
              "\"setter\": \"setAlignSelf\"}\n"
              "False False\n");
    // The exact text layout: two-space class indent, four-space closing.
    EXPECT_TRUE(json.starts_with("{\n  \"Window\": {\n    \"ctor\": [\"title\", \"width\", \"height\"],\n    \"props\": {\n"
                                 "      \"title\": {\"type\": \"string\", \"setter\": \"setText\"},\n"));
    EXPECT_TRUE(json.ends_with("\"setAccessibilityLabel\"}\n    }\n  }\n}\n"));
}

}  // namespace

namespace {

// The process-wide map is read once, from TAVUN_UI_SITES: these run in a
// child process of this suite with the variable set.
TEST(SiteMapChild, ReadsTheNamedFileOnce) {
    const char* want = std::getenv("TAVUN_UI_INSPECT_CHILD");
    if (!want) GTEST_SKIP() << "runs in the child of SiteMap.ProcessMapFromTheEnvironment";
    if (std::string_view(want) == "missing") {
        // With no file to read, the map is empty and lookups find nothing.
        EXPECT_EQ(X::site_lookup("42"), std::nullopt);
        return;
    }
    EXPECT_EQ(X::site_lookup("42"), "src/App.php:7");
    EXPECT_EQ(X::site_lookup("__tavun_closure_3"), "src/B.php:9\tx");
    EXPECT_EQ(X::site_lookup("nope"), std::nullopt);
    // Changing the variable later changes nothing.
    setenv("TAVUN_UI_SITES", "/nonexistent", 1);
    // A second read would find no file at the new path and return nothing here.
    EXPECT_EQ(X::site_lookup("42"), "src/App.php:7");
    on_fresh_thread([] {
        WidgetId w = make(WidgetKind::Window);
        WidgetId t = make(WidgetKind::Text);
        // The text must hang under a listed window for the export to reach it.
        with_context([&](UiContext& c) {
            c.windows.push_back(w);
            widgets::add_child_in(c, w, t);
        });
        // Site 42, written in decimal, is the key looked up in the map, which is how the element
        // gets its qv:src.
        X::record_site(t, 42, "new:Text:1", false);
        std::string doc = X::export_xml(w);
        EXPECT_NE(doc.find(" qv:site=\"42\" qv:src=\"src/App.php:7\""), std::string::npos) << doc;
    });
}

TEST(SiteMap, ProcessMapFromTheEnvironment) {
    // The variable is set in the children this test starts, so the guard keeps a child from
    // starting children of its own.
    if (std::getenv("TAVUN_UI_INSPECT_CHILD")) GTEST_SKIP();
    std::string path = oracle::temp_path("sites.txt");
    {
        // Binary mode writes the mixed CRLF and LF line ends exactly as given on every platform.
        std::ofstream f(path, std::ios::binary);
        f << "42\tsrc/App.php\t7\r\n__tavun_closure_3\tsrc/B.php\t9\tx\none\ttab\n";
    }
    std::string self = TAVUN_TEST_BINARY;
    std::string filter = " --gtest_filter=SiteMapChild.* > " + oracle::temp_path("child.out") + " 2>&1";
    // The child exits with 0 only if its tests pass; on failure its captured output becomes the
    // message here.
    EXPECT_EQ(oracle::run("TAVUN_UI_INSPECT_CHILD=1 TAVUN_UI_SITES=" + path + " " + self + filter), 0)
        << oracle::output("cat " + oracle::temp_path("child.out"));
    std::string err = oracle::temp_path("child.err");
    // Standard output is thrown away and standard error goes to its own file, so the check below
    // sees only what the child reports as an error.
    EXPECT_EQ(oracle::run("TAVUN_UI_INSPECT_CHILD=missing TAVUN_UI_SITES=/nonexistent/sites " + self +
                          " --gtest_filter=SiteMapChild.* --gtest_brief=1 > /dev/null 2> " + err),
              0);
    EXPECT_EQ(oracle::output("cat " + err), "");  // a missing file is no message
}

}  // namespace
