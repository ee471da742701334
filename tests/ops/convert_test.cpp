// Conversions: numeric strings, int, float, truthiness, float texts, the
// UTF-8 string form and the argument readers.
#include <cmath>

#include "value/utf8.h"
#include "oracle.h"

using namespace tavun;
using namespace opstest;

namespace {

// Numeric strings with white space, exponents, overflow, hex and octal text.
const std::vector<std::string>& numeric_strings() {
    // Built on the first call and handed out by reference, so the loop that writes the PHP program
    // and the loop that reads its answers walk one table in one order. The no-break space entry is
    // split into two literals because a hex escape takes as many hex digits as follow, and would
    // swallow the "12".
    static const std::vector<std::string> t = {
        "0", "12", "  12", "12  ", " \t\n\r\v\f12 \t\n\r\v\f", "12 x", "  12abc", "-12", "+12", "--12", "- 12",
        "1.5", "-.5", ".5", "5.", ".", "-.", "+", "-", "", "   ", "1e3", "1E3", "1e+3", "1e-3", "-1.5e-3", "1e",
        "1e+", "1ex", "1.e3", ".e3", "1e999", "-1e999", "1e-400", "0x1A", " 0x1A", "0X1a", "012", "0o17", "0b11",
        "0777", "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
        "18446744073709551616", "1e19", "-1e19", "99999999999999999999999", "1.5.5", "inf", "INF", "-infinity",
        "nan", "NAN", "1_000", "\xc2\xa0" "12", "12\0", "0.1e1", "00012", "-0", "-0.0", "abc", "5 apples", "   .5  ",
    };
    return t;
}

// Writes every byte as a hex escape inside a double-quoted PHP literal, so quotes, dollar signs,
// line breaks and bytes above 0x7f need no rule of their own. "12" becomes "\x31\x32".
std::string php_string_literal(const std::string& s) {
    std::string out = "\"";
    // The bytes are taken as unsigned char because a negative plain char would be widened with its
    // sign and print as more than two hex digits.
    for (unsigned char c : s) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
    }
    return out + "\"";
}

// One text and what its numeric prefix must be. For NUMERIC_NONE only the kind is compared, so
// is_float and number are mere fillers in those rows.
struct PrefixCase {
    const char* text;
    value::NumericKind kind;
    bool is_float;
    // Ints are compared after a cast to double, which is inexact near the limits:
    // 9223372036854775807 becomes 2^63, the same double as the float row below it. There it is
    // is_float that tells the two rows apart.
    double number;  // the int or float value
};

}  // namespace

TEST(NumericPrefix, GrammarTable) {
    const PrefixCase cases[] = {
        {"12 ", value::NUMERIC_WHOLE, false, 12},
        {" 12", value::NUMERIC_WHOLE, false, 12},
        {"12 x", value::NUMERIC_LEADING, false, 12},
        {"  12abc", value::NUMERIC_LEADING, false, 12},
        {".", value::NUMERIC_NONE, false, 0},
        {"-.", value::NUMERIC_NONE, false, 0},
        {"+", value::NUMERIC_NONE, false, 0},
        {"", value::NUMERIC_NONE, false, 0},
        {" \t ", value::NUMERIC_NONE, false, 0},
        {"-.5", value::NUMERIC_WHOLE, true, -0.5},
        {"5.", value::NUMERIC_WHOLE, true, 5},
        {".5", value::NUMERIC_WHOLE, true, 0.5},
        {"1e", value::NUMERIC_LEADING, false, 1},
        {"1e+", value::NUMERIC_LEADING, false, 1},
        {"1e5", value::NUMERIC_WHOLE, true, 1e5},
        {"1E-2", value::NUMERIC_WHOLE, true, 0.01},
        {"0x1A", value::NUMERIC_LEADING, false, 0},
        {"012", value::NUMERIC_WHOLE, false, 12},
        {"9223372036854775807", value::NUMERIC_WHOLE, false, 9223372036854775807.0},
        {"9223372036854775808", value::NUMERIC_WHOLE, true, 9223372036854775808.0},
        {"-9223372036854775808", value::NUMERIC_WHOLE, false, -9223372036854775808.0},
        {"-9223372036854775809", value::NUMERIC_WHOLE, true, -9223372036854775808.0},
        {"1e999", value::NUMERIC_WHOLE, true, INFINITY},
        {"-1e999", value::NUMERIC_WHOLE, true, -INFINITY},
        {"1e-400", value::NUMERIC_WHOLE, true, 0},
        {"1.5.5", value::NUMERIC_LEADING, true, 1.5},
        {"--1", value::NUMERIC_NONE, false, 0},
        {"inf", value::NUMERIC_NONE, false, 0},
        {"12\0", value::NUMERIC_WHOLE, false, 12},  // C literal: the NUL ends it
    };
    for (const PrefixCase& c : cases) {
        value::NumericPrefix p = value::parse_numeric_prefix(c.text);
        EXPECT_EQ(p.kind, c.kind) << '"' << c.text << '"';
        // Without a number there is no value to compare, so the remaining checks apply only to
        // whole and leading matches.
        if (p.kind == value::NUMERIC_NONE) continue;
        EXPECT_EQ(p.is_float, c.is_float) << '"' << c.text << '"';
        if (p.is_float)
            EXPECT_EQ(p.d, c.number) << '"' << c.text << '"';
        else
            EXPECT_EQ(static_cast<double>(p.i), c.number) << '"' << c.text << '"';
    }
    // The parse of 9223372036854775808 is the float 2^63, whose round-trip text
    // is the shortest one.
    value::NumericPrefix big = value::parse_numeric_prefix("9223372036854775808");
    // 2^63 has 19 digits, but the 16 digits 9.223372036854776 already read back as the same
    // double, so the text stops there.
    EXPECT_EQ(value::format_php_float_repr(big.d), "9.223372036854776E+18");
    // Bytes after a NUL are other bytes.
    EXPECT_EQ(value::parse_numeric_prefix(std::string_view("12\0", 3)).kind, value::NUMERIC_LEADING);
}

// A text is canonical only when printing its int gives the same text back. Both ends of the int64
// range are included.
TEST(NumericPrefix, CanonicalIntString) {
    EXPECT_EQ(value::canonical_int_string("0"), 0);
    EXPECT_EQ(value::canonical_int_string("-12"), -12);
    EXPECT_EQ(value::canonical_int_string("9223372036854775807"), INT64_MAX);
    EXPECT_EQ(value::canonical_int_string("-9223372036854775808"), INT64_MIN);
    // Each of these breaks the round trip: a sign on zero, leading zeros, a plus sign, white
    // space, an exponent, no digits at all, or a value one past INT64_MAX.
    for (const char* s : {"-0", "00", "01", "9223372036854775808", " 1", "1 ", "+1", "", "-", "1e3"})
        EXPECT_FALSE(value::canonical_int_string(s).has_value()) << s;
}

// (int), (float), is_numeric, + 0 and intval with bases 16, 8 and 0 of every
// string in the table, against php-cli.
TEST(NumericStrings, ConversionsMatchPhp) {
    TAVUN_REQUIRE_PHP();
    // Pairs a PHP expression over $a with the call that must give the same result for the same
    // string.
    struct Conv {
        const char* php;
        std::function<Pval(Pval)> ours;
    };
    const std::vector<Conv> convs = {
        {"(int)$a", [](Pval v) { return value::integer(value::to_int(v)); }},
        {"(float)$a", [](Pval v) { return value::floating(value::to_float(v)); }},
        {"is_numeric($a)", [](Pval v) { return value::boolean(ops::is_numeric(v)); }},
        {"$a + 0", [](Pval v) { return ops::add(v, value::integer(0)); }},
        {"$a == 12", [](Pval v) { return value::boolean(ops::php_loose_eq(v, value::integer(12))); }},
        {"intval($a, 16)", [](Pval v) { return value::integer(ops::intval_base(v, value::integer(16))); }},
        {"intval($a, 8)", [](Pval v) { return value::integer(ops::intval_base(v, value::integer(8))); }},
        {"intval($a, 0)", [](Pval v) { return value::integer(ops::intval_base(v, value::integer(0))); }},
        {"intval($a, 36)", [](Pval v) { return value::integer(ops::intval_base(v, value::integer(36))); }},
    };
    // One run() call per pair, conversions outside and strings inside. The answers carry no label,
    // so the reading loop below has to nest the same way: string number s of conversion number c
    // is answer c * table size + s.
    std::string program;
    for (const Conv& c : convs)
        for (const std::string& s : numeric_strings())
            program += "run(function() { $a = " + php_string_literal(s) + "; return " + c.php + "; });\n";
    std::vector<std::string> php = run_php(program);
    // This must stop the test, since the loop below indexes php without a bounds check and a
    // missing answer would also shift all later ones.
    ASSERT_EQ(php.size(), convs.size() * numeric_strings().size());
    size_t k = 0;
    for (const Conv& c : convs)
        for (const std::string& s : numeric_strings()) {
            // The conversion is made inside run(), which gives the result in the textual form the
            // PHP side is compared in, such as int(15).
            std::string ours = run([&] { return c.ours(value::from_str(s)); });
            // The answer is consumed before the departures are looked at. If one of them continued
            // without advancing k, every later string would be compared with its neighbour's
            // answer.
            const std::string& theirs = php[k++];
            // Departure: a numeric string whose float is infinite saturates
            // in the int conversion (PHP gives 0).
            if (std::string(c.php) == "(int)$a" && (s == "1e999" || s == "-1e999")) {
                // The sign of the text picks the limit. This holds for strings only: the float
                // INFINITY itself converts to 0, as the ToInt test pins down.
                EXPECT_EQ(ours, s[0] == '-' ? "int(-9223372036854775808)" : "int(9223372036854775807)");
                continue;
            }
            // Departure: "-0" is the int 0, so its float is +0.0 (PHP -0.0).
            if (std::string(c.php) == "(float)$a" && s == "-0") {
                // Only the integer spelling is excepted. "-0.0" has a fraction, is parsed as a
                // float, and still has to match PHP.
                EXPECT_EQ(ours, "float(0)");
                continue;
            }
            // Departure: intval reads the explicit octal prefix 0o in bases
            // 8 and 0 (PHP 8.2 stops at the letter).
            if (s == "0o17" && (std::string(c.php) == "intval($a, 8)" || std::string(c.php) == "intval($a, 0)")) {
                // 0o17 is 1 * 8 + 7 = 15. Bases 16 and 36 are not excepted and are still compared
                // with PHP for this text.
                EXPECT_EQ(ours, "int(15)");
                continue;
            }
            // The bytes are shown in hex as well, because several strings differ only in white
            // space or contain bytes that do not print.
            EXPECT_EQ(ours, theirs) << c.php << " of \"" << hex(s) << "\" (" << s << ")";
        }
}

// Finite floats outside the int64 range wrap modulo 2^64, while numeric strings stop at the
// nearest limit. The same number therefore gives different ints depending on the type it arrives
// in.
TEST(ToInt, FloatsWrapStringsSaturate) {
    // 1e19 - 2^64 = 10000000000000000000 - 18446744073709551616 = -8446744073709551616, which lies
    // in the int64 range.
    EXPECT_EQ(value::to_int(value::floating(1e19)), -8446744073709551616);
    // Doubles just above 2^64 are 4096 apart, so adding 8192 is exact and the wrap leaves exactly
    // that remainder.
    EXPECT_EQ(value::to_int(value::floating(18446744073709551616.0 + 4096 * 2)), 8192);
    EXPECT_EQ(value::to_int(value::floating(-1e19)), 8446744073709551616);
    EXPECT_EQ(value::to_int(value::from_str("1e19")), INT64_MAX);
    EXPECT_EQ(value::to_int(value::from_str("-1e19")), INT64_MIN);
    EXPECT_EQ(value::to_int(value::floating(-0.5)), 0);
    // NaN and the infinities have no remainder modulo 2^64, so they become 0.
    EXPECT_EQ(value::to_int(value::floating(NAN)), 0);
    EXPECT_EQ(value::to_int(value::floating(INFINITY)), 0);
    EXPECT_EQ(value::to_int(value::floating(-9223372036854775808.0)), INT64_MIN);
    EXPECT_EQ(value::to_int(value::from_str("  12abc")), 12);
    // The prefix ends at the x, leaving the int 0; hex text is not read as hex here.
    EXPECT_EQ(value::to_int(value::from_str(" 0x1A")), 0);
    EXPECT_EQ(value::to_int(value::from_str("")), 0);
    EXPECT_EQ(value::to_int(value::from_str("1e")), 1);
    // An array converts by whether it has elements, not by their values: a single null element is
    // enough for 1.
    EXPECT_EQ(value::to_int(list({})), 0);
    EXPECT_EQ(value::to_int(list({value::null()})), 1);
    // A stream gives 1 whatever its payload, so the 5 must not show through in the int or the
    // float.
    EXPECT_EQ(value::to_int(Pval{5, TAVUN_T_STREAM}), 1);
    EXPECT_EQ(value::to_float(Pval{5, TAVUN_T_STREAM}), 1.0);
    EXPECT_EQ(value::to_float(value::boolean(true)), 1.0);
    // to_number has no answer for arrays and streams even though to_int has one, so a caller must
    // test is_none() before using the result. Null does count as a number, an int.
    EXPECT_TRUE(value::to_number(list({})).is_none());
    EXPECT_TRUE(value::to_number(Pval{5, TAVUN_T_STREAM}).is_none());
    EXPECT_EQ(value::to_number(value::null()).kind, value::Number::INT);
}

// The only false strings are the empty one and "0"; "0.0", "00" and a space are true. A zero
// payload means an empty array under the array tag but a true value under the stream tag, so the
// type has to be looked at before the payload.
TEST(Truthiness, Table) {
    struct Case {
        Pval v;
        bool truthy;
    } cases[] = {
        {value::absent(), false},
        {value::null(), false},
        {value::boolean(false), false},
        {value::integer(0), false},
        {value::integer(-1), true},
        {value::floating(0.0), false},
        {value::floating(-0.0), false},
        {value::floating(NAN), true},
        {S(""), false},
        {S("0"), false},
        {S("0.0"), true},
        {S(" "), true},
        {S("00"), true},
        {list({}), false},
        {Pval{0, TAVUN_T_ARRAY}, false},
        {list({value::null()}), true},
        {Pval{0, TAVUN_T_STREAM}, true},
    };
    for (const Case& c : cases) EXPECT_EQ(value::is_truthy(c.v), c.truthy) << show(c.v);
    // The exported entry point must agree with the internal function on every row, so both run
    // over the same table.
    for (const Case& c : cases) EXPECT_EQ(tavun_is_truthy(c.v), c.truthy) << show(c.v);
}

namespace {

// One double with its two expected texts. The PHP expression lets the same rows be checked against
// php-cli, which keeps the expectations themselves honest.
struct FloatText {
    double d;
    const char* php;     // the PHP expression for the same double
    const char* text;    // 14 digits
    const char* repr;    // round trip
};

// The rows sit around the points where the layout changes. With 14 digits 1e13 is plain and 1e14
// takes an exponent; the round-trip form stays plain up to 1e16 and switches at 1e17. Among small
// values both switch between 0.0001 and 0.00001. 99999999999999.99 shows that rounding comes
// first: at 14 digits it becomes 1.0E+14.
const FloatText FLOAT_TEXTS[] = {
    {0.1 + 0.2, "0.1 + 0.2", "0.3", "0.30000000000000004"},
    {1e14, "1e14", "1.0E+14", "100000000000000"},
    {1e13, "1e13", "10000000000000", "10000000000000"},
    {1e15, "1e15", "1.0E+15", "1000000000000000"},
    {1e16, "1e16", "1.0E+16", "10000000000000000"},
    {1e17, "1e17", "1.0E+17", "1.0E+17"},
    {-0.0, "-0.0", "-0", "-0"},
    {1.0 / 3, "1/3", "0.33333333333333", "0.3333333333333333"},
    {9223372036854775808.0, "2**63", "9.2233720368548E+18", "9.223372036854776E+18"},
    {INFINITY, "INF", "INF", "INF"},
    {-INFINITY, "-INF", "-INF", "-INF"},
    {NAN, "NAN", "NAN", "NAN"},
    {0.0001, "0.0001", "0.0001", "0.0001"},
    {0.00001, "0.00001", "1.0E-5", "1.0E-5"},
    {1.5, "1.5", "1.5", "1.5"},
    {-1.5e-7, "-1.5e-7", "-1.5E-7", "-1.5E-7"},
    {100.0, "100.0", "100", "100"},
    {0.0, "0.0", "0", "0"},
    {1e22, "1e22", "1.0E+22", "1.0E+22"},
    {123456789012345678.0, "123456789012345678.0", "1.2345678901235E+17", "1.2345678901234568E+17"},
    {5e-324, "5e-324", "4.9406564584125E-324", "5.0E-324"},
    {1.7976931348623157e308, "1.7976931348623157e308", "1.7976931348623E+308", "1.7976931348623157E+308"},
    {99999999999999.99, "99999999999999.99", "1.0E+14", "99999999999999.98"},
    {0.30000000000000004 * 3, "0.30000000000000004 * 3", "0.9", "0.9000000000000001"},
    {-2.5, "-2.5", "-2.5", "-2.5"},
    {1234567.891, "1234567.891", "1234567.891", "1234567.891"},
};

}  // namespace

TEST(FloatText, AwkwardValues) {
    for (const FloatText& f : FLOAT_TEXTS) {
        EXPECT_EQ(value::format_php_float(f.d), f.text) << f.php;
        EXPECT_EQ(value::format_php_float_repr(f.d), f.repr) << f.php;
        // Two functions produce the round-trip text and must not drift apart, while the plain
        // string conversion of a float has to use the 14-digit text.
        EXPECT_EQ(value::float_roundtrip_text(f.d), f.repr) << f.php;
        EXPECT_EQ(value::to_string_lossy(value::floating(f.d)), f.text) << f.php;
    }
}

// The same values through echo and var_dump of php-cli.
TEST(FloatText, MatchesPhp) {
    TAVUN_REQUIRE_PHP();
    std::string program;
    for (const FloatText& f : FLOAT_TEXTS)
        program += std::string("$f = ") + f.php + "; echo $f, \"\\n\"; var_dump($f);\n";
    std::vector<std::string> php = run_php(program);
    // Each row prints twice, so row i owns answers 2 * i (echo) and 2 * i + 1 (var_dump).
    ASSERT_EQ(php.size(), 2 * std::size(FLOAT_TEXTS));
    for (size_t i = 0; i < std::size(FLOAT_TEXTS); i++) {
        const FloatText& f = FLOAT_TEXTS[i];
        // What is checked here is the table, not the runtime's formatter. AwkwardValues compares
        // the formatter with the same table, so the two tests together tie it to PHP.
        EXPECT_EQ(php[2 * i], f.text) << f.php;
        EXPECT_EQ(php[2 * i + 1], std::string("float(") + f.repr + ")") << f.php;
    }
}

// The arguments are the sign, the digits with one before the point, the decimal exponent and the
// digit limit. Plain layout is used for exponents from -4 up to one below the limit, so with a
// limit of 14 exponent 13 is plain and 14 is not.
TEST(FloatText, Layout) {
    // Trailing zeros are dropped, but the exponent form keeps one digit after the point: 1.0E+25,
    // not 1E+25.
    EXPECT_EQ(value::float_text_layout(false, "1.0000000000000", 25, 14), "1.0E+25");
    EXPECT_EQ(value::float_text_layout(true, "1.5", -5, 14), "-1.5E-5");
    EXPECT_EQ(value::float_text_layout(false, "1.5", -4, 14), "0.00015");
    // "1.2300" loses its zeros to leave 123, and exponent 1 puts the point after the second digit:
    // 12.3. In the next row the digits run out first and zeros fill the gap.
    EXPECT_EQ(value::float_text_layout(false, "1.2300", 1, 14), "12.3");
    EXPECT_EQ(value::float_text_layout(false, "1.23", 4, 14), "12300");
    EXPECT_EQ(value::float_text_layout(false, "0.000", 0, 14), "0");
    EXPECT_EQ(value::float_text_layout(false, "1", 13, 14), "10000000000000");
    EXPECT_EQ(value::float_text_layout(false, "1", 14, 14), "1.0E+14");
}

TEST(StringForm, ValuesOfEveryType) {
    EXPECT_EQ(value::to_string_lossy(value::absent()), "");
    EXPECT_EQ(value::to_string_lossy(value::boolean(true)), "1");
    EXPECT_EQ(value::to_string_lossy(value::boolean(false)), "");
    EXPECT_EQ(value::to_string_lossy(value::integer(INT64_MIN)), "-9223372036854775808");
    EXPECT_EQ(value::to_string_lossy(list({})), "Array");
    // An object tag with a zero payload has no block to read a class name from, and must still
    // give a text.
    EXPECT_EQ(value::to_string_lossy(Pval{0, TAVUN_T_OBJECT}), "object(null)");
    EXPECT_EQ(value::to_string_lossy(Pval{3, TAVUN_T_STREAM}), "Pval(type=26)");
    EXPECT_EQ(value::to_string_lossy(Pval{3, TAVUN_T_FIBER}), "Pval(type=8)");
    // A key-value handle is a number, never read as a block.
    EXPECT_EQ(value::to_string_lossy(Pval{7, make_tag(TAVUN_T_OBJECT, TAVUN_AUX_KV_HANDLE)}), "object(KeyValueStore)");
    EXPECT_EQ(value::object_class_name(Pval{7, make_tag(TAVUN_T_OBJECT, TAVUN_AUX_KV_HANDLE)}), "");
    // to_php_bytes keeps a string's bytes; the lossy form decodes them.
    Pval bad = value::from_str("a\xff" "b");
    // The literal is split so that the b is not taken as a third hex digit of the escape. Byte
    // 0xff never occurs in UTF-8, so the lossy form replaces it with U+FFFD, the bytes EF BF BD.
    EXPECT_EQ(value::to_php_bytes(bad).bytes(), "a\xff" "b");
    EXPECT_EQ(value::to_string_lossy(bad), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(value::string_arg(bad), "a\xff" "b");
    EXPECT_EQ(value::to_php_bytes(value::integer(42)).bytes(), "42");
    Pval args[] = {value::integer(1), bad, value::floating(0.5)};
    std::vector<std::string> texts = value::strings_of(args);
    // strings_of uses the lossy form for each element and keeps the order, so the bad byte arrives
    // here already replaced.
    EXPECT_EQ(texts, (std::vector<std::string>{"1", "a\xEF\xBF\xBD" "b", "0.5"}));
}

// A sequence that is valid so far but cut short gets one replacement. Where the second byte is
// already not allowed, the lead byte is replaced alone and the rest are judged afresh: after ED
// only 80 to 9F may follow, so ED A0 80 gives three, and F4 90 80 80, past U+10FFFF, gives four.
TEST(StringForm, Utf8MaximalSubparts) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xC3", "\xEF\xBF\xBD"},
        {"\xE2\x82", "\xEF\xBF\xBD"},              // truncated 3-byte sequence: one replacement
        {"\xE2\x82x", "\xEF\xBF\xBDx"},
        {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong: each byte
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\x80\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(value::utf8::lossy(in), out) << hex(in);
}

TEST(ArgumentReaders, DefaultsAndClamps) {
    const Pval null = value::null();
    EXPECT_EQ(value::nonneg_int_arg(value::integer(-5)), 0);
    EXPECT_EQ(value::nonneg_int_arg(S("7")), 7);
    // Null and absent both select the default, but false is a value and converts to 0.
    EXPECT_EQ(value::int_arg_or(null, 42), 42);
    EXPECT_EQ(value::int_arg_or(value::absent(), 42), 42);
    EXPECT_EQ(value::int_arg_or(value::boolean(false), 42), 0);
    EXPECT_EQ(value::int_arg_or_zero(std::nullopt), 0);
    EXPECT_EQ(value::int_arg_or_zero(value::integer(-3)), 0);
    EXPECT_EQ(value::int_arg_or_zero(value::integer(3)), 3);
    EXPECT_EQ(value::int_arg_or_1920(std::nullopt), 1920);
    // Only a missing argument gets the default. Null converts to 0 and is then raised to the
    // minimum of 16, so passing null is not the same as leaving the argument out.
    EXPECT_EQ(value::int_arg_or_1920(null), 16);
    EXPECT_EQ(value::int_arg_or_1920(value::integer(800)), 800);
    EXPECT_EQ(value::int_arg_or_1080(std::nullopt), 1080);
    EXPECT_EQ(value::int_arg_or_1080(value::integer(3)), 16);
    EXPECT_EQ(value::int_arg_or_60(std::nullopt), 60);
    EXPECT_EQ(value::int_arg_or_60(null), 1);
    // The value is held between 1 and 240, which is also why null gives 1 above.
    EXPECT_EQ(value::int_arg_or_60(value::integer(1000)), 240);
    EXPECT_EQ(value::int_arg_or_60(value::integer(120)), 120);
    constexpr int64_t BASE = int64_t{1} << 41;
    // Directory handles are numbered from 2^41, and the reader returns the offset from there. Ints
    // below the base are no handle, an integral float is accepted, and a stream is refused even
    // when its payload is the right number.
    EXPECT_EQ(value::dir_handle_arg(value::integer(BASE + 5)), 5u);
    EXPECT_EQ(value::dir_handle_arg(value::integer(BASE - 1)), std::nullopt);
    EXPECT_EQ(value::dir_handle_arg(value::floating(static_cast<double>(BASE))), 0u);
    EXPECT_EQ(value::dir_handle_arg(null), std::nullopt);
    EXPECT_EQ(value::dir_handle_arg(list({})), std::nullopt);
    EXPECT_EQ(value::dir_handle_arg(Pval{static_cast<uint64_t>(BASE + 5), TAVUN_T_STREAM}), std::nullopt);
    EXPECT_EQ(value::float_arg_or_zero(std::nullopt), 0.0f);
    EXPECT_EQ(value::float_arg_or_zero(value::floating(0.1)), 0.1f);
    EXPECT_EQ(value::float_arg_or_ten(null), 10.0);
    EXPECT_EQ(value::float_arg_or_ten(S("2.5")), 2.5);
    Pval opts = assoc({{"gain", S("1.5")}, {"none", null}, {"7", value::integer(9)}});
    EXPECT_EQ(value::float_option(opts, "gain", 3.0), 1.5);
    // A null entry counts as not set, like a missing key or options that are no array.
    EXPECT_EQ(value::float_option(opts, "none", 3.0), 3.0);
    EXPECT_EQ(value::float_option(opts, "missing", 3.0), 3.0);
    EXPECT_EQ(value::float_option(value::integer(1), "gain", 3.0), 3.0);
    EXPECT_EQ(value::lookup_str_key(opts, "7").value().payload, 9u);  // canonical integer key
    // 1.5 * 1000 = 1500. Negative and NaN products become 0 and one too large for uint64 becomes
    // UINT64_MAX; a plain cast of such doubles would be undefined.
    EXPECT_EQ(value::scaled_count(value::floating(1.5), 1000), 1500u);
    EXPECT_EQ(value::scaled_count(value::floating(-1), 1000), 0u);
    EXPECT_EQ(value::scaled_count(value::floating(NAN), 1), 0u);
    EXPECT_EQ(value::scaled_count(value::floating(1e30), 1), UINT64_MAX);
    EXPECT_TRUE(value::bool_arg_or_true(std::nullopt));
    EXPECT_FALSE(value::bool_arg_or_true(null));
    EXPECT_FALSE(value::bool_arg_or_false(std::nullopt));
    EXPECT_TRUE(value::bool_arg_or_false(S("x")));
    EXPECT_FALSE(value::option_to_bool(std::nullopt));
    EXPECT_TRUE(value::option_is_audio(std::nullopt));
    EXPECT_TRUE(value::option_is_audio(null));
    EXPECT_FALSE(value::option_is_audio(S("audio")));
    EXPECT_TRUE(value::option_is_audio(S("video")));
    EXPECT_TRUE(value::cast_result_to_bool(std::nullopt));
    // Null is converted like any other value, to false here and 0.0 below; the true and 1.0
    // results belong to no result at all.
    EXPECT_FALSE(value::cast_result_to_bool(null));
    EXPECT_EQ(value::cast_result_to_float(std::nullopt), 1.0);
    EXPECT_EQ(value::cast_result_to_float(null), 0.0);
    Pval nested = assoc({{"list", list({value::integer(1), value::integer(2)})}, {"n", value::integer(1)}});
    EXPECT_EQ(value::lookup_entries(nested, "list").size(), 2u);
    // An entry that is not an array looks the same to the caller as a missing key: both give an
    // empty list.
    EXPECT_TRUE(value::lookup_entries(nested, "n").empty());
    EXPECT_TRUE(value::lookup_entries(nested, "x").empty());
}

// substr_range against PHP's substr over a grid of offsets and lengths.
TEST(ArgumentReaders, SubstrRangeMatchesPhp) {
    TAVUN_REQUIRE_PHP();
    const std::string s = "abcdef";
    const int offsets[] = {-10, -6, -5, -1, 0, 1, 3, 5, 6, 7, 20};
    // Lengths are kept as PHP source text so that null can stand in the same grid as the numbers.
    const char* lengths[] = {"null", "-10", "-6", "-3", "-1", "0", "1", "2", "6", "100"};
    std::string program;
    for (int o : offsets)
        for (const char* l : lengths)
            program += "run(fn() => substr('abcdef', " + std::to_string(o) + ", " + l + "));\n";
    std::vector<std::string> php = run_php(program);
    ASSERT_EQ(php.size(), std::size(offsets) * std::size(lengths));
    size_t k = 0;
    for (int o : offsets)
        for (const char* l : lengths) {
            std::optional<Pval> len;
            // For "null" len stays empty, which stands for a length that was not given.
            if (std::string(l) != "null") len = value::integer(std::atoi(l));
            auto [start, end] = value::substr_range(s.size(), value::integer(o), len);
            // start and end are byte positions, end excluded: offset -5 with length -3 gives 1 and
            // 3, "bc". The range must satisfy start <= end <= size even for offset 20, because
            // std::string::substr throws when start is past the end and a negative difference
            // would wrap to a huge count.
            EXPECT_EQ(show(value::from_str(s.substr(start, end - start))), php[k++]) << o << ", " << l;
        }
    auto [st, en] = value::substr_range(6, value::integer(2), std::nullopt);
    EXPECT_EQ(st, 2u);
    EXPECT_EQ(en, 6u);
}
