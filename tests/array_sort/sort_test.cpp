// The sort builtins against php-cli 8.2 on tables of inputs: flags, mixed
// types, stability of equal elements, keys of the result and the next key
// after the sort (each result gets one appended element), natural order and
// callbacks. Cases where this runtime deliberately orders differently are
// listed separately with their expected output.
#include <gtest/gtest.h>

#include <map>

#include "array_support/values.h"
#include "tavun.h"
#include "support/rooted.h"

using namespace testing_arrays;
using testsupport::Rooted;

namespace {

struct SortCase {
    const char* input;  // PHP literal
    const char* fn;     // sort builtin
    const char* arg;    // flags (a PHP int) or the name of a callback below
};

// Callbacks by name: the PHP closure and our native equivalent.
struct Callback {
    const char* php;
    NativeFn native;
};

int spaceship(Pval a, Pval b) {
    int r = cow::seam::php_compare(a, b);
    return r == cow::seam::UNCOMPARABLE ? 1 : r;
}

const std::map<std::string, Callback>& callbacks() {
    static const std::map<std::string, Callback> table = {
        {"cmp", {"fn($a,$b)=>$a<=>$b", [](const Pval* a, uint32_t, bool&) { return value::integer(spaceship(a[0], a[1])); }}},
        {"rev", {"fn($a,$b)=>$b<=>$a", [](const Pval* a, uint32_t, bool&) { return value::integer(spaceship(a[1], a[0])); }}},
        {"len", {"fn($a,$b)=>strlen($a)-strlen($b)", [](const Pval* a, uint32_t, bool&) {
             return value::integer(static_cast<int64_t>(value::string_length(a[0])) - static_cast<int64_t>(value::string_length(a[1])));
         }}},
        {"half", {"fn($a,$b)=>0.5", [](const Pval*, uint32_t, bool&) { return value::floating(0.5); }}},
        {"strneg", {"fn($a,$b)=>$a<$b?'-1':'1'", [](const Pval* a, uint32_t, bool&) {
             return value::from_str(spaceship(a[0], a[1]) < 0 ? "-1" : "1");
         }}},
        {"bool", {"fn($a,$b)=>$a>$b", [](const Pval* a, uint32_t, bool&) { return value::boolean(spaceship(a[0], a[1]) > 0); }}},
    };
    return table;
}

Pval run_ours(const SortCase& c, Pval in) {
    std::string fn = c.fn;
    auto cb = callbacks().find(c.arg);
    Rooted arg = cb != callbacks().end() ? native_callable(cb->second.native) : value::integer(std::atoll(c.arg));
    if (fn == "sort") return tavun_fn_sort(in, arg);
    if (fn == "rsort") return tavun_fn_rsort(in, arg);
    if (fn == "asort") return tavun_fn_asort(in, arg);
    if (fn == "arsort") return tavun_fn_arsort(in, arg);
    if (fn == "ksort") return tavun_fn_ksort(in, arg);
    if (fn == "krsort") return tavun_fn_krsort(in, arg);
    if (fn == "usort") return tavun_fn_usort(in, arg);
    if (fn == "uasort") return tavun_fn_uasort(in, arg);
    if (fn == "uksort") return tavun_fn_uksort(in, arg);
    if (fn == "natsort") return tavun_fn_natsort(in);
    if (fn == "natcasesort") return tavun_fn_natcasesort(in);
    ADD_FAILURE() << "unknown builtin " << fn;
    return value::null();
}

std::string php_call(const SortCase& c) {
    std::string fn = c.fn;
    auto cb = callbacks().find(c.arg);
    if (fn == "natsort" || fn == "natcasesort") return fn + "($r);";
    if (cb != callbacks().end()) return fn + "($r, " + cb->second.php + ");";
    return fn + "($r, " + c.arg + ");";
}

// Runs every case in one php-cli process; returns "input\tresult" lines.
std::vector<std::string> php_results(const std::vector<SortCase>& cases) {
    std::string body;
    for (const SortCase& c : cases)
        body += std::string("$a = ") + c.input + "; $r = $a; " + php_call(c) +
                " $r[] = '@'; echo d($a), \"\\t\", d($r), \"\\n\";\n";
    return lines(run_php(body));
}

std::string ours_after_append(const SortCase& c, Pval in) {
    std::string before = dump(in);
    Rooted r = run_ours(c, in);
    EXPECT_EQ(dump(in), before) << "the argument must not change";
    return dump(tavun_array_push_cow(r, value::from_str("@")));
}

const std::vector<SortCase> ORACLE_CASES = {
    // regular comparison: numbers, numeric strings, byte order of the rest
    {"[3, '10', 2]", "sort", "0"},
    {"[5, '4', 3.5, '3.25', -1, '10', 0.0, '-2']", "sort", "0"},
    {"['abc', '10', '9', 'b', '1e1', 'A']", "sort", "0"},
    {"['abc', '10', '9', 'b', '1e1', 'A']", "rsort", "0"},
    {"[1, '1', 2]", "rsort", "0"},
    {"[1, 1.0, 2]", "rsort", "0"},
    {"[[1, 2], [1], [0, 5], []]", "sort", "0"},
    {"[]", "sort", "0"},
    {"['only']", "sort", "0"},
    // numeric and string flags
    {"['10', '9', '9a']", "sort", "2"},
    {"['10', '9', '9a']", "sort", "1"},
    {"['10', '9', '1e1']", "sort", "1"},
    {"[3, '10', 2.5, 'abc']", "sort", "2"},
    {"['1', '1.0', '01', ' 1', 1, 1.0, true]", "sort", "1"},
    {"['b', 'a', 'c', 10, 9]", "sort", "2"},
    {"['b', 'a', 'c', 10, 9]", "rsort", "2"},
    {"[0.5, 0.25, 3, 2]", "sort", "1"},
    {"[PHP_INT_MAX, PHP_INT_MAX - 1, 9007199254740993, 9007199254740992]", "sort", "1"},
    // keys kept
    {"['x' => 3, 'y' => 1, 'z' => 2]", "asort", "0"},
    {"['x' => 3, 'y' => 1, 'z' => 2]", "arsort", "0"},
    {"[5 => 'a', 2 => 'b']", "asort", "0"},
    {"[10 => 'a', 9 => 'b', 'x' => 'c']", "ksort", "0"},
    {"[10 => 'a', 9 => 'b', 'x' => 'c']", "krsort", "0"},
    {"['b' => 1, 'a' => 2, 10 => 3, 9 => 4]", "ksort", "2"},
    {"['b' => 1, 'a' => 2, 10 => 3, 9 => 4]", "ksort", "1"},
    {"[-5 => 'a', 3 => 'b', -10 => 'c']", "ksort", "0"},
    // stability of equal elements, visible through the kept keys
    {"(function(){ mt_srand(5); $a = []; for ($i = 0; $i < 300; $i++) $a['k'.$i] = mt_rand(0, 20); return $a; })()", "asort", "0"},
    {"(function(){ mt_srand(5); $a = []; for ($i = 0; $i < 300; $i++) $a['k'.$i] = mt_rand(0, 20); return $a; })()", "arsort", "0"},
    {"(function(){ mt_srand(7); $a = []; for ($i = 0; $i < 300; $i++) $a['k'.$i] = (string)mt_rand(0, 9) . (mt_rand(0,1) ? '.0' : ''); return $a; })()", "asort", "1"},
    {"(function(){ mt_srand(9); $a = []; for ($i = 0; $i < 2000; $i++) $a[] = mt_rand(-1000, 1000); return $a; })()", "sort", "0"},
    {"(function(){ mt_srand(9); $a = []; for ($i = 0; $i < 2000; $i++) $a[] = mt_rand(-1000, 1000) / 8; return $a; })()", "rsort", "0"},
    {"(function(){ mt_srand(3); $a = []; for ($i = 0; $i < 500; $i++) $a[] = 'w' . mt_rand(0, 99); return $a; })()", "sort", "0"},
    {"(function(){ mt_srand(3); $a = []; for ($i = 0; $i < 500; $i++) $a[] = 'w' . mt_rand(0, 99); return $a; })()", "sort", "2"},
    // numeric and non-numeric strings whose comparisons still form one order
    // (a string like 0x1A would not: under the PHP comparison it sorts below
    // 1.5 by bytes, 1.5 below 5 by value, and 5 below 0x1A by bytes)
    {"(function(){ mt_srand(13); $p = [' 5', '5 ', '05', '1e3', 'abc', '1.5', '-2', '', ' ', 'B', '1000', '5', '.5', 'INF']; $a = []; for ($i = 0; $i < 400; $i++) $a['k'.$i] = $p[mt_rand(0, count($p) - 1)]; return $a; })()", "asort", "0"},
    {"(function(){ mt_srand(13); $p = [' 5', '5 ', '05', '1e3', 'abc', '1.5', '-2', '', ' ', 'B', '1000', '5', '.5', 'INF']; $a = []; for ($i = 0; $i < 400; $i++) $a['k'.$i] = $p[mt_rand(0, count($p) - 1)]; return $a; })()", "arsort", "0"},
    {"['1.5' => 'a', '01' => 'b', 'abc' => 'c', ' 2' => 'd', '1e0' => 'e']", "ksort", "0"},
    // callbacks
    {"[3, 1, 2]", "usort", "cmp"},
    {"['x' => 3, 'y' => 1, 'z' => 2]", "usort", "rev"},
    {"['x' => 3, 'y' => 1, 'z' => 2]", "uasort", "cmp"},
    {"['bb' => 1, 'a' => 2, 'ccc' => 3, 'dd' => 4]", "uksort", "len"},
    {"['ccc', 'a', 'bb', 'dd', 'e']", "usort", "len"},
    {"[3, 1, 2]", "usort", "half"},
    {"[3, 1, 2]", "usort", "strneg"},
    {"(function(){ mt_srand(11); $a = []; for ($i = 0; $i < 400; $i++) $a['k'.$i] = mt_rand(0, 30); return $a; })()", "uasort", "cmp"},
    // natural order
    {"['img12', 'img10', 'IMG2', 'img2']", "natsort", ""},
    {"['img12', 'img10', 'IMG2', 'img2']", "natcasesort", ""},
    {"['b' => 'x10', 'a' => 'x9', 3 => 'X1', 'x1']", "natsort", ""},
    {"['b' => 'x10', 'a' => 'x9', 3 => 'X1', 'x1']", "natcasesort", ""},
    {"['file1.txt', 'file10.txt', 'file2.txt', 'File3.txt']", "natsort", ""},
    {"[10, 9, 2.5, '1']", "natsort", ""},
};

// Where this runtime orders differently from php-cli on purpose: flags 10
// does not fold case and 6 is the regular comparison here; a callback that
// returns a bool never means "less" (php-cli retries with swapped arguments);
// natural order has no special handling of leading zeros or blanks.
struct Departure {
    SortCase c;
    const char* expected;  // our result after appending "@"
};

const std::vector<Departure> DEPARTURES = {
    {{"['b', 'B', 'a']", "sort", "10"}, "[i0;=>s1:B,i1;=>s1:a,i2;=>s1:b,i3;=>s1:@,]"},
    {{"['img12', 'img10', 'img2']", "sort", "6"}, "[i0;=>s5:img10,i1;=>s5:img12,i2;=>s4:img2,i3;=>s1:@,]"},
    {{"[3, 1, 2]", "usort", "bool"}, "[i0;=>i3;,i1;=>i1;,i2;=>i2;,i3;=>s1:@,]"},
    {{"['file1.txt', 'file10.txt', 'file2.txt', 'File3.txt', 'file02.txt']", "natsort", ""},
     "[i3;=>s9:File3.txt,i0;=>s9:file1.txt,i2;=>s9:file2.txt,i4;=>s10:file02.txt,i1;=>s10:file10.txt,i5;=>s1:@,]"},
    {{"['a01', 'a1', 'a001b', 'a1a']", "natsort", ""}, "[i0;=>s3:a01,i1;=>s2:a1,i3;=>s3:a1a,i2;=>s5:a001b,i4;=>s1:@,]"},
};

}  // namespace

TEST(SortOracle, MatchesPhpCli) {
    TAVUN_REQUIRE_PHP();
    std::vector<std::string> php = php_results(ORACLE_CASES);
    ASSERT_GE(php.size(), ORACLE_CASES.size());
    for (size_t i = 0; i < ORACLE_CASES.size(); i++) {
        const SortCase& c = ORACLE_CASES[i];
        size_t tab = php[i].find('\t');
        ASSERT_NE(tab, std::string::npos) << php[i];
        Rooted in = parse(php[i].substr(0, tab));
        EXPECT_EQ(ours_after_append(c, in), php[i].substr(tab + 1)) << c.fn << "(" << c.input << ", " << c.arg << ")";
    }
}

TEST(SortDepartures, DifferFromPhpAsDesigned) {
    for (const Departure& d : DEPARTURES) {
        std::string lit = d.c.input;
        // The inputs are plain lists of quoted strings and ints.
        TavunArray a = TavunArray::with_capacity(0);
        size_t at = 1;
        while (at < lit.size() && lit[at] != ']') {
            while (lit[at] == ' ' || lit[at] == ',') at++;
            if (lit[at] == '\'') {
                size_t end = lit.find('\'', at + 1);
                a.push(value::from_str(lit.substr(at + 1, end - at - 1)));
                at = end + 1;
            } else {
                size_t end = lit.find_first_of(",]", at);
                a.push(value::integer(std::atoll(lit.substr(at, end - at).c_str())));
                at = end;
            }
        }
        Rooted in = cow::new_array(a);
        EXPECT_EQ(ours_after_append(d.c, in), d.expected) << d.c.fn << "(" << d.c.input << ", " << d.c.arg << ")";
    }
}
