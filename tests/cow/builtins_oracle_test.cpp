// Array entry points and builtins against php-cli 8.2: each case gives up to
// three PHP inputs $a, $b, $c, the PHP expression and the same operation
// through our exports. Results that PHP returns through by-reference
// parameters are compared in our list form ([new array, removed] etc.).
#include <gtest/gtest.h>

#include <functional>

#include "array_support/values.h"
#include "tavun.h"
#include "support/rooted.h"

using namespace testing_arrays;
using testsupport::Rooted;

namespace {

// The first four members are PHP source pasted into the script as they stand, so an unused input
// has to be a valid expression such as "null"; an empty string would leave "$b = ;" and break the
// script for all cases.
struct Case {
    const char* a;
    const char* b;
    const char* c;
    const char* php;
    std::function<Pval(Pval, Pval, Pval)> ours;
};

// Takes the full 64-bit range: the table passes INT64_MAX as a slice length from offset 1, where
// adding offset and length would overflow.
Pval I(int64_t i) { return value::integer(i); }
Pval S(const char* s) { return value::from_str(s); }
// Stands for an optional argument that was left out, as opposed to one given as null. The table
// uses both for the length of array_slice and the callback of array_filter, and either has to act
// as the omitted argument does in PHP.
const Pval ABSENT = value::absent();

// The PHP side of this case returns the integer $v % 2 and this one a boolean; they agree because
// array_filter looks only at truthiness. Comparing with != 0 also keeps negative odd numbers,
// whose remainder is -1.
Pval odd_cb() {
    return native_callable([](const Pval* a, uint32_t, bool&) { return value::boolean(cow::seam::to_int(a[0]) % 2 != 0); });
}
// Reads the last argument, so one callback serves both filter modes: with the key alone it is
// a[0], with value and key it is a[1]. It needs at least one argument, as n - 1 would wrap around
// for n == 0.
Pval key_is_string_cb() {
    return native_callable([](const Pval* a, uint32_t n, bool&) { return value::boolean(value::is_string(a[n - 1])); });
}
Pval double_cb() {
    return native_callable([](const Pval* a, uint32_t, bool&) { return value::integer(cow::seam::to_int(a[0]) * 2); });
}
// Adds up however many arguments arrive, one per mapped array. Shorter arrays are padded with
// null, which has to count as 0: for inputs of 1, 2 and 1 elements the rows are 1 + 2 + 10 = 13
// and null + 3 + null = 3.
Pval sum_cb() {
    return native_callable([](const Pval* a, uint32_t n, bool&) {
        int64_t s = 0;
        for (uint32_t i = 0; i < n; i++) s += cow::seam::to_int(a[i]);
        return value::integer(s);
    });
}

// Lets a case write arrays and sort flags in PHP's argument order; the export wants them as a
// pointer and a count. The vector owns that storage until the call has returned.
Pval multisort(std::initializer_list<Pval> args) {
    std::vector<Pval> v(args);
    return tavun_fn___tavun_array_multisort(v.data(), static_cast<uint32_t>(v.size()));
}

// Built on the first call and then returned by reference, so the test sees the same table in the
// same order each time; that order pairs a case with its line of PHP output. Some entries append
// an element to the result to expose the next free integer key: after filtering [0 => 1, 1 => 0, 2
// => 2, 'a' => ''], 'next' has to land on key 3.
const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        // merge, keys, values, slice
        {"[5 => 'a', 'x' => 1]", "[5 => 'b', 'x' => 2]", "null", "array_merge($a, $b)",
         [](Pval a, Pval b, Pval) { return tavun_array_merge(a, b); }},
        {"[-3 => 'a', 'k' => [1], 7 => 'b']", "[]", "null", "array_merge($a, $b)",
         [](Pval a, Pval b, Pval) { return tavun_array_merge(a, b); }},
        {"['x' => 1, 5 => 2, '07' => 3]", "null", "null", "array_keys($a)",
         [](Pval a, Pval, Pval) { return tavun_array_keys(a); }},
        {"['x' => 1, 5 => [2], '07' => 3]", "null", "null", "array_values($a)",
         [](Pval a, Pval, Pval) { return tavun_array_values(a); }},
        {"['a', 'b', 'c']", "null", "null", "array_slice($a, -2)",
         [](Pval a, Pval, Pval) { return tavun_array_slice(a, I(-2), ABSENT, ABSENT); }},
        {"['a', 'b', 'c']", "null", "null", "array_slice($a, 1, -1)",
         [](Pval a, Pval, Pval) { return tavun_array_slice(a, I(1), I(-1), ABSENT); }},
        {"['a', 'b', 'c']", "null", "null", "array_slice($a, 1, PHP_INT_MAX, true)",
         [](Pval a, Pval, Pval) { return tavun_array_slice(a, I(1), I(INT64_MAX), value::boolean(true)); }},
        {"['a', 'x' => 'b', 5 => 'c', 'd']", "null", "null", "array_slice($a, 1)",
         [](Pval a, Pval, Pval) { return tavun_array_slice(a, I(1), value::null(), ABSENT); }},
        {"['a', 'b', 'c']", "null", "null", "array_slice($a, 5)",
         [](Pval a, Pval, Pval) { return tavun_array_slice(a, I(5), ABSENT, ABSENT); }},
        // count, key_exists, isset
        {"[1, [2, 3], [4, [5]]]", "null", "null", "[count($a), count($a, 1), sizeof($a, 1)]",
         [](Pval a, Pval, Pval) {
             TavunArray r = TavunArray::with_capacity(0);
             r.push(tavun_count(a));
             // sizeof is PHP's alias of count, so this slot answers count($a, 1). Recursive
             // counting includes the nested arrays themselves: 3 at the top, 2 in [2, 3], 2 in [4,
             // [5]] and 1 in [5] make 8.
             r.push(tavun_fn_sizeof(a, I(1)));
             r.push(tavun_fn_sizeof(a, I(1)));
             return cow::new_array(r);
         }},
        {"['k' => null, 1 => 0]", "null", "null", "[array_key_exists('k', $a), isset($a['k']), isset($a[1]), key_exists('1', $a), array_key_exists('z', $a)]",
         [](Pval a, Pval, Pval) {
             TavunArray r = TavunArray::with_capacity(0);
             // Key 'k' holds null, which separates the two lookups: array_key_exists finds it,
             // isset does not.
             r.push(value::boolean(tavun_array_key_exists(S("k"), a)));
             r.push(value::boolean(tavun_array_isset(a, S("k"))));
             r.push(value::boolean(tavun_array_isset(a, I(1))));
             // The string "1" has to find the integer key 1, since PHP turns decimal integer
             // strings into integer keys.
             r.push(tavun_fn_key_exists(S("1"), a));
             r.push(value::boolean(tavun_array_key_exists(S("z"), a)));
             return cow::new_array(r);
         }},
        // string offsets: reads and writes
        {"'abc'", "null", "null", "[$a[1], $a[-1], $a['2'], isset($a[3]), isset($a[-3]), $a[10] ?? null]",
         [](Pval a, Pval, Pval) {
             TavunArray r = TavunArray::with_capacity(0);
             r.push(tavun_array_get(a, I(1)));
             r.push(tavun_array_get(a, I(-1)));
             r.push(tavun_array_get(a, S("2")));
             // With length 3 the valid offsets run from -3 to 2, so 3 is just outside and -3 is
             // the first byte.
             r.push(value::boolean(tavun_array_isset(a, I(3))));
             r.push(value::boolean(tavun_array_isset(a, I(-3))));
             r.push(tavun_array_get_quiet(a, I(10)));
             return cow::new_array(r);
         }},
        {"'abc'", "null", "null", "(function($s){ $t = $s; $t[5] = 'xyz'; $u = $s; $u[-1] = 'xyz'; $v = $s; $v['1'] = 'xyz'; $w = $s; $w[0] = 7; return [$t, $u, $v, $w, $s]; })($a)",
         [](Pval a, Pval, Pval) {
             TavunArray r = TavunArray::with_capacity(0);
             // A string offset write stores only the first byte of the value and pads a gap with
             // spaces: offset 5 gives "abc", two spaces and "x". The next three writes give "abx",
             // "axc" and "7bc". Each starts from the same a, so one that altered its input would
             // spoil the results after it.
             r.push(tavun_array_set_cow(a, I(5), S("xyz")));
             r.push(tavun_array_set_cow(a, I(-1), S("xyz")));
             r.push(tavun_array_set_cow(a, S("1"), S("xyz")));
             r.push(tavun_array_set_cow(a, I(0), I(7)));
             r.push(a);
             return cow::new_array(r);
         }},
        // internal pointer
        {"['x' => 1, 'y' => 2]", "null", "null", "(function($a){ $r = [current($a), key($a)]; $r[] = next($a); $r[] = key($a); $r[] = next($a); $r[] = key($a); $r[] = current($a); $r[] = prev($a); $r[] = reset($a); $r[] = end($a); $r[] = key($a); return $r; })($a)",
         [](Pval a, Pval, Pval) {
             TavunArray r = TavunArray::with_capacity(0);
             // The moving functions return a pair, the array with its new position in slot 0 and
             // the value in slot 1. Storing slot 0 back into a stands in for PHP's by-reference
             // parameter; without it each call would start from the old position. Only the
             // lambda's own copy of the handle is reassigned, not the test's input.
             auto move = [&](Pval (*f)(Pval)) {
                 Pval res = f(a);
                 a = tavun_array_iter_val(res, 0);
                 r.push(tavun_array_iter_val(res, 1));
             };
             r.push(tavun_fn_current(a));
             r.push(tavun_fn_key(a));
             move(tavun_fn_next);
             r.push(tavun_fn_key(a));
             // This step leaves the array: next gives false, then key gives null and current gives
             // false.
             move(tavun_fn_next);
             r.push(tavun_fn_key(a));
             r.push(tavun_fn_current(a));
             // Once past the end, prev cannot come back and gives false too, so reset has to
             // follow before end and key yield 2 and 'y'.
             move(tavun_fn_prev);
             move(tavun_fn_reset);
             move(tavun_fn_end);
             r.push(tavun_fn_key(a));
             return cow::new_array(r);
         }},
        {"[]", "null", "null", "(function($a){ return [end($a), reset($a), next($a), current($a), key($a)]; })($a)",
         [](Pval a, Pval, Pval) {
             TavunArray r = TavunArray::with_capacity(0);
             // An empty array has no position to carry along, so slot 0 is dropped and the calls
             // all take the same a. The moves and current give false, key gives null.
             r.push(tavun_array_iter_val(tavun_fn_end(a), 1));
             r.push(tavun_array_iter_val(tavun_fn_reset(a), 1));
             r.push(tavun_array_iter_val(tavun_fn_next(a), 1));
             r.push(tavun_fn_current(a));
             r.push(tavun_fn_key(a));
             return cow::new_array(r);
         }},
        // array_filter
        {"[0 => 1, 1 => 0, 2 => 2, 'a' => '']", "null", "null", "(function($a){ $r = array_filter($a); $r[] = 'next'; return $r; })($a)",
         [](Pval a, Pval, Pval) { return tavun_array_push_cow(tavun_fn_array_filter(a, ABSENT, ABSENT), S("next")); }},
        {"[1, 2, 3, 4, 'x' => 5]", "null", "null", "array_filter($a, fn($v) => $v % 2)",
         [](Pval a, Pval, Pval) { return tavun_fn_array_filter(a, odd_cb(), ABSENT); }},
        {"[1, 'k' => 2, 3]", "null", "null", "array_filter($a, fn($k) => is_string($k), ARRAY_FILTER_USE_KEY)",
         [](Pval a, Pval, Pval) { return tavun_fn_array_filter(a, key_is_string_cb(), I(2)); }},
        {"[1, 'k' => 2, 3]", "null", "null", "array_filter($a, fn($v, $k) => is_string($k), ARRAY_FILTER_USE_BOTH)",
         [](Pval a, Pval, Pval) { return tavun_fn_array_filter(a, key_is_string_cb(), I(1)); }},
        {"[null, false, '0', 0.0, [], 'a', [0]]", "null", "null", "array_filter($a)",
         [](Pval a, Pval, Pval) { return tavun_fn_array_filter(a, value::null(), ABSENT); }},
        // array_map
        {"['x' => 1, 5 => 2]", "null", "null", "(function($a){ $r = array_map(fn($v) => $v * 2, $a); $r[] = 'n'; return $r; })($a)",
         [](Pval a, Pval, Pval) { return tavun_array_push_cow(tavun_fn_array_map(double_cb(), a), S("n")); }},
        {"['x' => 1, 5 => 2]", "null", "null", "array_map(null, $a)",
         [](Pval a, Pval, Pval) { return tavun_fn_array_map(value::null(), a); }},
        {"[1, 2]", "['a']", "null", "array_map(null, $a, $b)",
         [](Pval a, Pval b, Pval) { Pval v[3] = {value::null(), a, b}; return tavun_fn_array_map_v(v, 3); }},
        {"['x' => 1]", "[5 => 2, 6 => 3]", "[10]", "array_map(fn(...$x) => array_sum($x), $a, $b, $c)",
         [](Pval a, Pval b, Pval c) { Pval v[4] = {sum_cb(), a, b, c}; return tavun_fn_array_map_v(v, 4); }},
        // array_search, in_array
        {"[0 => '1', 'k' => 2, 'z' => 'abc']", "null", "null", "[array_search(1, $a), array_search(1, $a, true), array_search('2', $a), in_array('abc', $a), in_array(0, $a), in_array(null, $a), in_array('2', $a, true), array_search('q', $a)]",
         [](Pval a, Pval, Pval) {
             TavunArray r = TavunArray::with_capacity(0);
             // Loose search matches 1 with the string '1' and returns its key 0; the strict search
             // on the next line finds no integer 1 and returns false. Key 0 and false must stay
             // distinct in the result.
             r.push(tavun_fn_array_search(I(1), a, ABSENT));
             r.push(tavun_fn_array_search(I(1), a, value::boolean(true)));
             r.push(tavun_fn_array_search(S("2"), a, ABSENT));
             r.push(tavun_in_array(S("abc"), a, ABSENT));
             // PHP 8 compares a number with a non-numeric string as strings, so 0 does not equal
             // 'abc' and the answer is false.
             r.push(tavun_in_array(I(0), a, ABSENT));
             r.push(tavun_in_array(value::null(), a, ABSENT));
             r.push(tavun_in_array(S("2"), a, value::boolean(true)));
             r.push(tavun_fn_array_search(S("q"), a, ABSENT));
             return cow::new_array(r);
         }},
        // array_splice: [kept, removed]
        {"['a', 'b', 'c', 'd']", "null", "null", "(function($a){ $r = array_splice($a, 1, 2, 'X'); return [$a, $r]; })($a)",
         [](Pval a, Pval, Pval) { return tavun_fn_array_splice(a, I(1), I(2), S("X")); }},
        {"['a', 'b', 'c', 'd']", "null", "null", "(function($a){ $r = array_splice($a, -1); return [$a, $r]; })($a)",
         [](Pval a, Pval, Pval) { return tavun_fn_array_splice(a, I(-1), ABSENT, ABSENT); }},
        {"['a', 'b', 'c', 'd']", "['y', 'k' => 'z']", "null", "(function($a, $b){ $r = array_splice($a, 4, 0, $b); return [$a, $r]; })($a, $b)",
         [](Pval a, Pval b, Pval) { return tavun_fn_array_splice(a, I(4), I(0), b); }},
        {"['a', 'b', 'c', 'd']", "null", "null", "(function($a){ $r = array_splice($a, 0, -1); return [$a, $r]; })($a)",
         [](Pval a, Pval, Pval) { return tavun_fn_array_splice(a, I(0), I(-1), ABSENT); }},
        {"['x' => 1, 5 => 2, 'y' => 3, 9 => 4]", "null", "null", "(function($a){ $r = array_splice($a, 1, 2); return [$a, $r]; })($a)",
         [](Pval a, Pval, Pval) { return tavun_fn_array_splice(a, I(1), I(2), ABSENT); }},
        // array_multisort: [true, args...]
        {"[3, 1, 2]", "['c', 'a', 'b']", "null", "(function($a, $b){ $ok = array_multisort($a, $b); return [$ok, $a, $b]; })($a, $b)",
         [](Pval a, Pval b, Pval) { return multisort({a, b}); }},
        {"[1, 1, 2]", "[30, 10, 20]", "null", "(function($a, $b){ $ok = array_multisort($a, SORT_DESC, $b); return [$ok, $a, SORT_DESC, $b]; })($a, $b)",
         [](Pval a, Pval b, Pval) { return multisort({a, I(3), b}); }},
        {"['k' => 2, 5 => 1]", "null", "null", "(function($a){ $ok = array_multisort($a); return [$ok, $a]; })($a)",
         [](Pval a, Pval, Pval) { return multisort({a}); }},
        {"['10', '9', 'x1', 'X2']", "[1, 2, 3, 4]", "null", "(function($a, $b){ $ok = array_multisort($a, SORT_STRING, $b); return [$ok, $a, SORT_STRING, $b]; })($a, $b)",
         [](Pval a, Pval b, Pval) { return multisort({a, I(2), b}); }},
        {"['b', 'B', 'a']", "null", "null", "(function($a){ $ok = array_multisort($a, SORT_STRING | SORT_FLAG_CASE); return [$ok, $a, 10]; })($a)",
         [](Pval a, Pval, Pval) { return multisort({a, I(10)}); }},
        {"['img12', 'img10', 'img2']", "null", "null", "(function($a){ $ok = array_multisort($a, SORT_NATURAL); return [$ok, $a, 6]; })($a)",
         [](Pval a, Pval, Pval) { return multisort({a, I(6)}); }},
        {"[1.5, '1.5', 1, '0x1']", "[4, 3, 2, 1]", "null", "(function($a, $b){ $ok = array_multisort($a, SORT_NUMERIC, $b); return [$ok, $a, 1, $b]; })($a, $b)",
         [](Pval a, Pval b, Pval) { return multisort({a, I(1), b}); }},
    };
    return table;
}

}  // namespace

// Runs all cases in one PHP script that prints a line per case: the three inputs, then the result,
// separated by tabs. The inputs are read back from that line and passed to our function, so both
// sides start from the same values.
TEST(ArrayBuiltinsOracle, MatchesPhpCli) {
    TAVUN_REQUIRE_PHP();
    std::string body;
    // $r is computed before the inputs are dumped, so an expression that changed $a would print
    // the changed value as input. Cases with by-reference functions such as next or array_splice
    // therefore work inside a closure on its own copy. The dumps must hold no raw tab or newline,
    // as these split the output.
    for (const Case& c : cases())
        body += std::string("$a = ") + c.a + "; $b = " + c.b + "; $c = " + c.c + "; $r = " + c.php +
                "; echo d($a), \"\\t\", d($b), \"\\t\", d($c), \"\\t\", d($r), \"\\n\";\n";
    std::vector<std::string> php = lines(run_php(body));
    // Has to stop the test when lines are missing, for instance after a fatal error in the script,
    // because the loop indexes php by case number.
    ASSERT_GE(php.size(), cases().size());
    for (size_t i = 0; i < cases().size(); i++) {
        const Case& c = cases()[i];
        std::vector<std::string> parts;
        size_t at = 0;
        for (int k = 0; k < 3; k++) {
            size_t tab = php[i].find('\t', at);
            // Stopping here matters: npos + 1 is 0, so a missing tab would send the search back to
            // the start of the line.
            ASSERT_NE(tab, std::string::npos) << php[i];
            parts.push_back(php[i].substr(at, tab - at));
            at = tab + 1;
        }
        Rooted a = cow::share(parse(parts[0])), b = cow::share(parse(parts[1])), cc = cow::share(parse(parts[2]));
        Rooted r = c.ours(a, b, cc);
        // After three fields, at stands on the first character of the result, which runs to the
        // end of the line. The match is on text, so dump has to write values exactly as d() does
        // in the script.
        EXPECT_EQ(dump(r), php[i].substr(at)) << c.php;
        // Copy-on-write check: a is dumped again after the call and has to equal the text it was
        // built from, even where the operation returned a changed array or string.
        EXPECT_EQ(dump(a), parts[0]) << "input changed: " << c.php;
    }
}
