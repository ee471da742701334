// The applet JSON model: what the lenient parser takes and refuses, the
// one fixed writer (compact and pretty), and its numbers against python3's
// shortest round-trip decimal text.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "applet_package/json.h"
#include "../zip/support.h"

using tavun::applet_package::Json;

TEST(AppletJson, ParseTable) {
    struct Case {
        const char* in;
        const char* compact;  // null: refused
    };
    // Numbers are lenient on input: "+1", "007", ".5" and "1." are taken and written back as 1, 7,
    // 0.5 and 1, while a trailing comma is refused. A surrogate pair written as escapes is
    // refused, though the same character as raw UTF-8 is taken. 1e999 overflows a double and is
    // written as null. Duplicate keys survive in order.
    const Case cases[] = {
        {" \n{}\r\t", "{}"},
        {"{} x", nullptr},
        {"", nullptr},
        {"[1,]", nullptr},
        {"{\"a\":1,}", nullptr},
        {"{1:2}", nullptr},
        {"{\"a\" 1}", nullptr},
        {"\"\\u00e9\"", "\"\xC3\xA9\""},
        {"\"\\ud83d\\ude00\"", nullptr},
        {"\"\xF0\x9F\x98\x80\"", "\"\xF0\x9F\x98\x80\""},
        {"\"\xC3\"", nullptr},
        {"\"\x80\"", nullptr},
        {"\"tab\there\"", "\"tab\\there\""},
        {"\"\\q\"", nullptr},
        {"\"open", nullptr},
        {"[+1,007,.5,1.]", "[1,7,0.5,1]"},
        {"1e999", "null"},
        {"-", nullptr},
        {"--1", nullptr},
        {"1e", nullptr},
        {"tru", nullptr},
        {"[true,false,null]", "[true,false,null]"},
        {"{\"a\":1,\"a\":2}", "{\"a\":1,\"a\":2}"},
        {"[\"\\/\\b\\f\\n\\r\"]", "[\"/\\u0008\\u000c\\n\\r\"]"},
    };
    for (const Case& c : cases) {
        // The whole text must be one value with optional white space around it, which is why "{}
        // x" is refused.
        auto v = Json::parse(c.in);
        if (!c.compact) {
            EXPECT_FALSE(v) << c.in;
            continue;
        }
        ASSERT_TRUE(v) << c.in;
        EXPECT_EQ(v->to_text(), c.compact) << c.in;
    }
    // A word is taken exactly; what follows is the caller's.
    size_t pos = 0;
    // Unlike parse, parse_value accepts text after the value and moves pos just past it: 4 here,
    // at the "x".
    auto t = Json::parse_value("truex", pos);
    ASSERT_TRUE(t);
    EXPECT_EQ(pos, 4u);
    // Nesting is bounded.
    EXPECT_TRUE(Json::parse(std::string(Json::MAX_DEPTH, '[') + std::string(Json::MAX_DEPTH, ']')));
    // The limit is exact: MAX_DEPTH nested arrays are taken, one more is refused.
    EXPECT_FALSE(Json::parse(std::string(Json::MAX_DEPTH + 1, '[') + std::string(Json::MAX_DEPTH + 1, ']')));
    // The parser has to return a refusal here and not exhaust the stack on 100000 open brackets.
    EXPECT_FALSE(Json::parse(std::string(100000, '[')));
}

TEST(AppletJson, FirstPairCounts) {
    auto v = Json::parse("{\"a\":\"x\",\"a\":\"y\",\"n\":3}");
    ASSERT_TRUE(v);
    // Both pairs named "a" are kept, and a lookup stops at the first, giving "x" and not "y".
    EXPECT_EQ(v->get("a")->text, "x");
    EXPECT_EQ(v->str_of("a"), "x");
    // str_of answers only for a string value, so the number 3 gives nothing, just as a missing key
    // does for get.
    EXPECT_FALSE(v->str_of("n"));
    EXPECT_FALSE(v->get("zz"));
    // Asking a value that is not an object is allowed and finds nothing.
    EXPECT_FALSE(Json::of_string("a").get("a"));
}

TEST(AppletJson, Writer) {
    Json obj = Json::object({{"a", Json::of_number(1)},
                             {"b", Json::array({Json::of_bool(true), Json::of_string("x")})}});
    // The pretty form indents by two spaces per level and ends with a newline. The compact form
    // has neither.
    EXPECT_EQ(obj.to_pretty(), "{\n  \"a\": 1,\n  \"b\": [\n    true,\n    \"x\"\n  ]\n}\n");
    EXPECT_EQ(obj.to_text(), "{\"a\":1,\"b\":[true,\"x\"]}");
    // An empty container stays on one line, also when nested inside another.
    EXPECT_EQ(Json::array({}).to_pretty(), "[]\n");
    EXPECT_EQ(Json::array({Json::array({})}).to_pretty(), "[\n  []\n]\n");
    EXPECT_EQ(Json::object(std::vector<std::pair<std::string, Json>>{}).to_pretty(), "{}\n");
    // The length 8 counts bytes, with the two-byte é as 2. Tab, quote, backslash and 0x1f are
    // escaped, while é, the slash and 0x7f pass unchanged.
    EXPECT_EQ(Json::of_string(std::string("\t\"\\\x1f\xC3\xA9/\x7f", 8)).to_text(), "\"\\t\\\"\\\\\\u001f\xC3\xA9/\x7f\"");
    struct Num {
        double d;
        const char* text;
    };
    // No number is written with an exponent: 1e20 gets all its digits and 1.5e-7 its leading
    // zeros. Negative zero loses its sign, and NaN and infinity become null.
    const Num nums[] = {{3.0, "3"}, {1e15, "1000000000000000"}, {12.5, "12.5"}, {-0.0, "0"}, {0.000001, "0.000001"},
                        {1e20, "100000000000000000000"}, {0.1, "0.1"}, {1.5e-7, "0.00000015"},
                        {-999999999999999.0, "-999999999999999"}, {NAN, "null"}, {-INFINITY, "null"}};
    for (const Num& n : nums) EXPECT_EQ(Json::of_number(n.d).to_text(), n.text) << n.d;
}

TEST(AppletJson, NumbersMatchPythonsShortestDecimal) {
    ZIP_REQUIRE_TOOL("python3 -c 'import decimal'", "python3");
    // The fixed seed gives the same 200 values on each run, so a failure can be repeated.
    std::mt19937_64 g(5);
    std::vector<double> values;
    for (int i = 0; i < 200; ++i) {
        uint64_t bits = g();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        // Random bits can form NaN, an infinity or a magnitude whose plain decimal runs to
        // hundreds of digits. Those are replaced by a seventh of an integer below 100000, which
        // usually needs many digits after the point.
        if (!std::isfinite(d) || std::fabs(d) > 1e40 || std::fabs(d) < 1e-40) d = static_cast<double>(g() % 100000) / 7.0;
        values.push_back(d);
    }
    std::string args;
    for (double d : values) {
        char buf[40];
        // The hexadecimal form carries the double exactly, and float.fromhex reads it back without
        // rounding. The trailing space separates the arguments.
        std::snprintf(buf, sizeof buf, "%a ", d);
        args += buf;
    }
    // Python prints whole numbers below 1e15 as integers, to avoid a trailing ".0". For the others
    // repr gives the shortest digits that read back the same, and format 'f' spells them without
    // an exponent.
    std::string out = ziptest::run(
        "python3 -c \"import sys\nfrom decimal import Decimal\n"
        "for a in sys.argv[1:]:\n  x=float.fromhex(a)\n"
        "  print(int(x) if abs(x)<1e15 and x==int(x) else format(Decimal(repr(x)),'f'))\" " + args);
    size_t pos = 0;
    for (double d : values) {
        // Python prints one line per value in argument order, so the output is walked in step with
        // the values. Too few lines stop the test here.
        size_t nl = out.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        EXPECT_EQ(Json::of_number(d).to_text(), out.substr(pos, nl - pos)) << d;
        pos = nl + 1;
    }
}

// Numbers read the same in a locale whose decimal point is a comma (one built
// here with localedef from the system's locale sources).
TEST(AppletJson, NumbersIgnoreTheLocale) {
    ZIP_REQUIRE_TOOL("test -f /usr/share/i18n/locales/de_DE && command -v localedef", "localedef with locales");
    ziptest::TempDir dir;
    int status = 0;
    ziptest::run("localedef -i de_DE -f UTF-8 " + dir.path + "/de_DE.UTF-8 2>&1", &status);
    ASSERT_EQ(status, 0);
    const char* old_path = std::getenv("LOCPATH");
    // Copied because setenv may invalidate the pointer from getenv. After that old_path only tells
    // whether the variable was set.
    std::string saved_path = old_path ? old_path : "";
    setenv("LOCPATH", dir.path.c_str(), 1);
    // Copied into a string, as a later setlocale call may overwrite the text it returned.
    std::string before = std::setlocale(LC_NUMERIC, nullptr);
    ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr);
    // Proves that the comma is really in force. Without this the test could pass with an unchanged
    // locale.
    ASSERT_EQ(std::string(std::localeconv()->decimal_point), ",");
    // Only this parse runs under the comma locale. A parser built on strtod would stop at the
    // point there and read 1.5 as 1.
    auto one = Json::parse("[1.5, -2.25e1, 0.125]");
    // Locale and LOCPATH are restored before the results are checked, so a failed check below
    // cannot leave them changed for other tests.
    std::setlocale(LC_NUMERIC, before.c_str());
    if (old_path) setenv("LOCPATH", saved_path.c_str(), 1);
    else unsetenv("LOCPATH");
    ASSERT_TRUE(one);
    ASSERT_EQ(one->items.size(), 3u);
    EXPECT_EQ(one->items[0].number, 1.5);
    EXPECT_EQ(one->items[1].number, -22.5);
    EXPECT_EQ(one->items[2].number, 0.125);
}
