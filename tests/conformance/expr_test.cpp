/*
 * Checks the parser through the text show() gives for the parsed tree, so a wrong node kind,
 * nesting or operand order appears as a string mismatch. The second test feeds input that has to
 * end in ParseError, such as unclosed brackets, interpolated variables and leftover tokens.
 */
#include <gtest/gtest.h>

#include "expr.h"

using conformance::parse;
using conformance::show;

// The number cases pin the base and range rules: "017" is octal, 1 * 8 + 7 = 15, and
// 9223372036854775808, one above the largest 64-bit integer, becomes a float.
TEST(ConformanceParser, LiteralsAndCalls) {
    struct Case {
        const char* source;
        const char* tree;
    } cases[] = {
        {"42", "int:42"},
        {"-7", "-(int:7)"},
        {"0x1F", "int:31"},
        {"0b101", "int:5"},
        {"0o17", "int:15"},
        {"017", "int:15"},
        {"1_000", "int:1000"},
        {"9223372036854775808", "float:9.2233720368547758e+18"},
        {"1.5", "float:1.5"},
        {".5", "float:0.5"},
        {"1e3", "float:1000"},
        {"2E-2", "float:0.02"},
        {"'a\\'b\\\\c\\n'", "str:a'b\\c\\n"},
        {"\"t\\tq\\\"\\x41\\101\\u{e9}\\$\"", "str:t\tq\"AA\xc3\xa9$"},
        // A "$" that starts no variable is literal.
        {"\"^$|\"", "str:^$|"},
        {"\"a$\"", "str:a$"},
        {"\"$1 $- a$ b { $\"", "str:$1 $- a$ b { $"},
        {"TRUE", "true"},
        {"Null", "null"},
        {"PHP_INT_MAX", "const:PHP_INT_MAX"},
        {"[]", "[]"},
        {"[1, 'a' => [2], 3,]", "[int:1, str:a => [int:2], int:3]"},
        {"array(1, 2 => 'x')", "[int:1, int:2 => str:x]"},
        {"json_encode([\"a\" => 1.0, 2], JSON_PRESERVE_ZERO_FRACTION)",
         "json_encode([str:a => float:1, int:2], const:JSON_PRESERVE_ZERO_FRACTION)"},
        {"strtoupper(substr('hello', 1))", "strtoupper(substr(str:hello, int:1))"},
        {"\\strlen('x')", "\\strlen(str:x)"},
        {"f()", "f()"},
        {"f(A | B | 4, -1)", "f(((const:A | const:B) | int:4), -(int:1))"},
    };
    for (const Case& c : cases) EXPECT_EQ(show(*parse(c.source)), c.tree) << c.source;
}

TEST(ConformanceParser, RejectsWhatItCannotEvaluate) {
    // A letter or underscore after "$" starts a variable and is refused, while "$1" in the test
    // above stays literal.
    for (const char* bad : {"", "f(", "[1, 2", "'open", "\"$x\"", "\"a${b}\"", "\"{$x}\"", "\"$_\"", "1 2", "f(1,,2)", "@"}) {
        EXPECT_THROW(parse(bad), conformance::ParseError) << bad;
    }
}
