// The argument readers of built-in functions against php-cli: every operand
// read for an int, float, bool and string parameter of a real PHP function,
// with the TypeError texts and the deprecations PHP reports on the way.
#include "oracle.h"
#include "callable/callable.h"
#include "ops/arguments.h"
#include "ops/object_link.h"
#include "storage/codecs.h"
#include "support/test_guards.h"
#include "tavun.h"

using namespace tavun;
using namespace opstest;

namespace {

// The operands of the shared table and the texts that only parameters
// treat differently from the conversions.
std::vector<Operand> argument_operands() {
    std::vector<Operand> all = operands();
    const std::vector<Operand> more = {
        {"'0x5'", [] { return S("0x5"); }},
        {"'12abc'", [] { return S("12abc"); }},
        {"' 12abc'", [] { return S(" 12abc"); }},
        {"'5 '", [] { return S("5 "); }},
        {"\"\\n5\\t\"", [] { return S("\n5\t"); }},
        {"'  '", [] { return S("  "); }},
        {"'1e3'", [] { return S("1e3"); }},
        {"'1e3x'", [] { return S("1e3x"); }},
        {"'1e'", [] { return S("1e"); }},
        {"'1e100'", [] { return S("1e100"); }},
        {"'1e999'", [] { return S("1e999"); }},
        {"'.5'", [] { return S(".5"); }},
        {"'5.'", [] { return S("5."); }},
        {"'-0.0'", [] { return S("-0.0"); }},
        {"'+5'", [] { return S("+5"); }},
        {"'-9223372036854775809'", [] { return S("-9223372036854775809"); }},
        {"'0.0'", [] { return S("0.0"); }},
        {"9.2233720368547758E+18", [] { return F(9223372036854775808.0); }},
        {"-9.2233720368547758E+18", [] { return F(-9223372036854775808.0); }},
        {"0.1 + 0.2", [] { return F(0.1 + 0.2); }},
        {"1e15 + 0.5", [] { return F(1e15 + 0.5); }},
        {"new stdClass", [] { return ops::object_model().new_std_object(nullptr); }},
        {"STDIN", [] { return Pval{1, TAVUN_T_STREAM}; }},
    };
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

struct Reader {
    const char* php;  // a PHP expression reading $a through a parameter
    std::function<Pval(Pval)> ours;
};

// Runs every case and records all diagnostics, deprecations included.
const char* RECORD_ALL = R"PHP(
set_error_handler(function ($no, $str) { global $W; $W[] = $str; return true; });
)PHP";

// The program's guards for the length of a case that calls by name (a
// PHP throw comes back as the test's exception); the ones before it are put
// back after, since other cases expect the runtime's own.
struct ProgramGuards {
    errors::ThrowRoutine throw_routine = errors::throw_routine();
    callable::NativeCallGuard call_guard = callable::native_call_guard();
    ProgramGuards() { testsupport::install_test_guards(); }
    ~ProgramGuards() {
        errors::set_throw_routine(throw_routine);
        callable::set_native_call_guard(call_guard);
    }
};

}  // namespace

TEST(ArgumentReaders, MatchPhpForEveryOperand) {
    if (!php_available()) GTEST_SKIP() << "php-cli not installed";
    const std::vector<Reader> readers = {
        // intdiv(int $num1, int $num2): the int read as it is.
        {"intdiv($a, 1)", [](Pval v) { return value::integer(ops::int_param(v, {"intdiv", 1, "num1"})); }},
        // fdiv(float $num1, float $num2): the float read as it is.
        {"fdiv($a, 1)", [](Pval v) { return value::floating(ops::float_param(v, {"fdiv", 1, "num1"})); }},
        // print_r(mixed $value, bool $return): returns "" when $return is true.
        {"print_r('', $a) === ''", [](Pval v) { return value::boolean(ops::bool_param(v, {"print_r", 2, "return"})); }},
        // str_repeat(string $string, int $times): the string read as it is.
        {"str_repeat($a, 1)", [](Pval v) { return value::from_str(ops::string_param(v, {"str_repeat", 1, "string"})); }},
        // A second position and a parameter read with a caller's name.
        {"parse_url('http://h/', $a) === 'http' ? 'scheme' : 'other'",
         [](Pval v) {
             int64_t c = ops::int_param(v, {"parse_url", 2, "component"});
             return value::from_str(c == 0 ? "scheme" : "other");
         }},
    };
    const std::vector<Operand> table = argument_operands();
    std::string program = RECORD_ALL;
    for (const Reader& r : readers)
        for (const Operand& o : table)
            program += "run(function() { $a = " + std::string(o.php) + "; return " + r.php + "; });\n";
    std::vector<std::string> php = run_php(program);
    ASSERT_EQ(php.size(), readers.size() * table.size());
    size_t k = 0;
    for (const Reader& r : readers)
        for (const Operand& o : table) {
            const std::string& theirs = php[k++];
            // parse_url answers other components than 0 and -1 here too;
            // only the reading of the argument is compared.
            if (std::string(r.php).rfind("parse_url", 0) == 0 && theirs.find("ValueError") != std::string::npos)
                continue;
            EXPECT_EQ(run([&] { return r.ours(o.make()); }), theirs) << r.php << " with $a = " << o.php;
        }
}

// A call by name reads the arguments once: a built-in that reads its own
// parameters reports each deprecation, warning and TypeError once, as
// php-cli does, and answers what the direct call answers.
TEST(ArgumentReaders, ACallByNameReportsOnce) {
    if (!php_available()) GTEST_SKIP() << "php-cli not installed";
    // A PHP throw of a call by name is written as run() writes a raise.
    ProgramGuards guards;
    const Pval absent{0, TAVUN_T_ABSENT};
    auto by_name = [](const char* name, std::vector<Pval> args) {
        try {
            return callable::invoke(S(name), args.data(), args.size());
        } catch (const testsupport::TestThrown& t) {
            Pval message = tavun_object_get_named(t.value, "message", 7);
            throw errors::Raise(value::object_class_name(t.value), value::string_bytes(message));
        }
    };
    struct Case {
        const char* php;
        std::function<Pval()> ours;
    };
    const std::vector<Case> cases = {
        {"call_user_func('gzinflate', gzdeflate('abc'), null)",
         [&] { return by_name("gzinflate", {storage::gzdeflate(S("abc"), absent, absent), value::null()}); }},
        {"call_user_func('gzdecode', gzencode('abc'), null)",
         [&] { return by_name("gzdecode", {storage::gzencode(S("abc"), absent, absent), value::null()}); }},
        {"call_user_func('gzuncompress', gzcompress('abc'), null)",
         [&] { return by_name("gzuncompress", {storage::gzcompress(S("abc"), absent, absent), value::null()}); }},
        {"call_user_func('gzinflate', 'abc', null)", [&] { return by_name("gzinflate", {S("abc"), value::null()}); }},
        {"call_user_func('gzinflate', null)", [&] { return by_name("gzinflate", {value::null()}); }},
        {"call_user_func('gzinflate', 'abc', '1.5')", [&] { return by_name("gzinflate", {S("abc"), S("1.5")}); }},
        {"call_user_func('gzinflate', [], 0)", [&] { return by_name("gzinflate", {list({}), I(0)}); }},
        {"gzinflate(call_user_func('gzdeflate', 'abc', null))",
         [&] { return storage::gzinflate(by_name("gzdeflate", {S("abc"), value::null()}), absent); }},
        {"gzdecode(call_user_func('gzencode', 'abc', null, null))",
         [&] { return storage::gzdecode(by_name("gzencode", {S("abc"), value::null(), value::null()}), absent); }},
        {"gzuncompress(call_user_func('gzcompress', 'abc', 5.5))",
         [&] { return storage::gzuncompress(by_name("gzcompress", {S("abc"), F(5.5)}), absent); }},
    };
    std::string program = RECORD_ALL;
    for (const Case& c : cases) program += "run(function() { return " + std::string(c.php) + "; });\n";
    std::vector<std::string> php = run_php(program);
    ASSERT_EQ(php.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++) EXPECT_EQ(run(cases[i].ours), php[i]) << cases[i].php;
}

// date's timestamp is read by the entry's own rule, by name as directly: a
// text that is no strict integer means the current time, without a word.
// Departure kept: php-cli reads " 4.2 " as 4 with a deprecation; the entry's
// rule for a text timestamp (a strict integer, else the current time) is the
// one a direct call keeps, and a call by name answers as a direct call does.
TEST(ArgumentReaders, DateByNameAnswersAsTheDirectCall) {
    ProgramGuards guards;
    for (const char* stamp : {" 4.2 ", "42abc", " 42 "}) {
        const std::string direct = run([&] { return tavun_date(S("Y"), S(stamp)); });
        const std::string named = run([&] {
            Pval args[] = {S("Y"), S(stamp)};
            return callable::invoke(S("date"), args, 2);
        });
        EXPECT_EQ(named, direct) << stamp;
        EXPECT_EQ(named.find(" | W: "), std::string::npos) << stamp << ": " << named;
        EXPECT_EQ(direct.find(" | W: "), std::string::npos) << stamp << ": " << direct;
    }
}

TEST(ArgumentReaders, OmittedArgumentsTakeTheCallersDefault) {
    const Pval omitted{0, TAVUN_T_ABSENT};
    const ops::Param p{"f", 3, "x"};
    EXPECT_EQ(run([&] { return value::integer(ops::int_param(omitted, p, -1)); }), "int(-1)");
    EXPECT_EQ(run([&] { return value::floating(ops::float_param(omitted, p, 2.5)); }), "float(2.5)");
    EXPECT_EQ(run([&] { return value::boolean(ops::bool_param(omitted, p, true)); }), "bool(true)");
    EXPECT_EQ(run([&] { return value::from_str(ops::string_param(omitted, p, "d")); }), "string(" + hex("d") + ")");
}

TEST(ArgumentTexts, OneFormatWithAndWithoutTheParameterName) {
    struct Case {
        std::string made;
        const char* text;
    };
    const Case cases[] = {
        {ops::argument_type_error_text("f", 2, "name", "int", S("x")), "f(): Argument #2 ($name) must be of type int, string given"},
        {ops::argument_type_error_text("sort", 1, "", "array", I(1)), "sort(): Argument #1 must be of type array, int given"},
        {ops::argument_type_error_text("f", 1, "a", "array", value::null()), "f(): Argument #1 ($a) must be of type array, null given"},
        {ops::argument_type_error_text("f", 1, "a", "array", Pval{0, TAVUN_T_ABSENT}), "f(): Argument #1 ($a) must be of type array, null given"},
        {ops::argument_type_error_text("f", 1, "a", "string", list({})), "f(): Argument #1 ($a) must be of type string, array given"},
        {ops::argument_type_error_text("f", 1, "a", "int", F(1.5)), "f(): Argument #1 ($a) must be of type int, float given"},
        {ops::argument_type_error_text("f", 1, "a", "int", value::boolean(true)), "f(): Argument #1 ($a) must be of type int, bool given"},
        {ops::argument_type_error_text("f", 1, "a", "int", Pval{3, TAVUN_T_STREAM}), "f(): Argument #1 ($a) must be of type int, resource given"},
        {ops::argument_value_error_text("str_split", 2, "length", "greater than 0"), "str_split(): Argument #2 ($length) must be greater than 0"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.made, c.text);
}
