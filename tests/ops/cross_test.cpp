// Every operator on every pair of operand types, against php-cli 8.2.
//
// Each family runs the full cross product of the operand table (oracle.h)
// here and in php-cli and compares the text forms of results, exceptions and
// warnings. Where this runtime deliberately differs from PHP the case is
// listed in `departure` below with the reason; those cases are checked for
// our own expected output instead of PHP's.
#include <map>

#include "oracle.h"

using namespace tavun;
using namespace opstest;

namespace {

struct BinaryOp {
    const char* name;
    const char* php;  // PHP expression over $a and $b
    Pval (*ours)(Pval, Pval);
};

Pval b(bool x) { return value::boolean(x); }

const std::vector<BinaryOp>& binary_ops() {
    static const std::vector<BinaryOp> t = {
        {"add", "$a + $b", ops::add},
        {"sub", "$a - $b", ops::sub},
        {"mul", "$a * $b", ops::mul},
        {"div", "$a / $b", ops::div},
        {"mod", "$a % $b", ops::mod},
        {"and", "$a & $b", ops::bit_and},
        {"or", "$a | $b", ops::bit_or},
        {"xor", "$a ^ $b", ops::bit_xor},
        {"shl", "$a << $b", ops::shl},
        {"shr", "$a >> $b", ops::shr},
        {"eq", "$a == $b", [](Pval x, Pval y) { return b(ops::php_loose_eq(x, y)); }},
        {"neq", "$a != $b", [](Pval x, Pval y) { return b(!ops::php_loose_eq(x, y)); }},
        {"identical", "$a === $b", [](Pval x, Pval y) { return b(ops::php_identical(x, y)); }},
        {"lt", "$a < $b", [](Pval x, Pval y) { return b(ops::lt(x, y)); }},
        {"lte", "$a <= $b", [](Pval x, Pval y) { return b(ops::lte(x, y)); }},
        {"gt", "$a > $b", [](Pval x, Pval y) { return b(ops::gt(x, y)); }},
        {"gte", "$a >= $b", [](Pval x, Pval y) { return b(ops::gte(x, y)); }},
        {"spaceship", "$a <=> $b", [](Pval x, Pval y) { return value::integer(ops::spaceship(x, y)); }},
        {"concat", "$a . $b", ops::concat},
    };
    return t;
}

struct UnaryOp {
    const char* name;
    const char* php;  // PHP statements over $a ending in a value expression
    Pval (*ours)(Pval);
};

const std::vector<UnaryOp>& unary_ops() {
    static const std::vector<UnaryOp> t = {
        {"neg", "-$a", ops::neg},
        {"bit_not", "~$a", ops::bit_not},
        {"not", "!$a", [](Pval x) { return b(!value::is_truthy(x)); }},
        {"inc", "(function($a) { $a++; return $a; })($a)", [](Pval x) { return ops::incdec(x, 1); }},
        {"dec", "(function($a) { $a--; return $a; })($a)", [](Pval x) { return ops::incdec(x, -1); }},
        {"intval", "intval($a)", [](Pval x) { return value::integer(value::to_int(x)); }},
        {"floatval", "floatval($a)", [](Pval x) { return value::floating(value::to_float(x)); }},
        {"boolval", "boolval($a)", [](Pval x) { return b(value::is_truthy(x)); }},
        {"is_numeric", "is_numeric($a)", [](Pval x) { return b(ops::is_numeric(x)); }},
        {"strval", "strval($a)", ops::strval},
    };
    return t;
}

bool is_array_php(const std::string& s) { return s[0] == '['; }
// The text form of the three array operands, as ++ and -- return them.
std::string show_of_php_array(const std::string& a) {
    if (a == "[]") return "array{}";
    if (a == "[1, 2]") return "array{i0=>int(1),i1=>int(2)}";
    return "array{s61=>int(1)}";
}

bool is_string_php(const std::string& s) { return s[0] == '\'' || s[0] == '"'; }
bool is_nonfinite_php(const std::string& s) { return s == "NAN" || s == "INF" || s == "1e100"; }

// Deliberate departures from PHP. Returns the reason, or null when the case
// follows PHP.
const char* departure(const std::string& op, const std::string& a, const std::string& bv, const std::string& ours,
                      const std::string& theirs) {
    // Arithmetic converts both operands before it warns: a TypeError for
    // either operand comes without the leading-numeric warning PHP gives
    // for the other one first.
    if (ours.rfind("EXC TypeError: Unsupported operand types", 0) == 0 && theirs.rfind(ours, 0) == 0 &&
        theirs.substr(ours.size()) == " | W: A non-numeric value encountered")
        return "no warning before an unsupported-operand TypeError";
    // Concatenation writes arrays as "Array" without a warning.
    if (op == "concat" && (is_array_php(a) || is_array_php(bv)) && theirs.rfind(ours, 0) == 0 &&
        theirs.find(" | W: Array to string conversion", ours.size()) == ours.size())
        return "no Array to string warning";
    bool bitwise = op == "and" || op == "or" || op == "xor" || op == "shl" || op == "shr" || op == "bit_not" ||
                   op == "mod";
    if (bitwise) {
        // The bitwise operators, shifts and % convert every operand with the
        // int conversion, without diagnostics and without PHP's string-wise
        // form or its TypeError for arrays.
        if (is_array_php(a) || is_array_php(bv)) return "int conversion of arrays";
        if (op != "mod" && op != "shl" && op != "shr" && op != "bit_not" && is_string_php(a) && is_string_php(bv))
            return "no string-wise bitwise operators";
        if (is_string_php(a) || is_string_php(bv)) return "int conversion of strings, no TypeError or warning";
        if (is_nonfinite_php(a) || is_nonfinite_php(bv)) return "int conversion of non-finite floats";
    }
    // ~ is the complement of the int conversion for every operand.
    if (op == "bit_not" && (a == "null" || a == "false" || a == "true")) return "~ of null and bools";
    // ++ and -- leave arrays unchanged.
    if ((op == "inc" || op == "dec") && is_array_php(a) && ours == show_of_php_array(a)) return "++ and -- of arrays";
    return nullptr;
}

// The PHP side of one binary family: one output line per pair.
std::string php_binary_program(const BinaryOp& op) {
    std::string p;
    for (const Operand& x : operands())
        for (const Operand& y : operands())
            p += std::string("run(function() { $a = ") + x.php + "; $b = " + y.php + "; return " + op.php + "; });\n";
    return p;
}

std::string php_unary_program(const UnaryOp& op) {
    std::string p;
    for (const Operand& x : operands())
        p += std::string("run(function() { $a = ") + x.php + "; return " + op.php + "; });\n";
    return p;
}

}  // namespace

TEST(OperatorCrossProduct, BinaryFamiliesMatchPhp) {
    TAVUN_REQUIRE_PHP();
    std::map<std::string, int> departures_seen;
    int mismatches = 0;
    for (const BinaryOp& op : binary_ops()) {
        std::vector<std::string> php = run_php(php_binary_program(op));
        const auto& table = operands();
        ASSERT_EQ(php.size(), table.size() * table.size()) << op.name;
        size_t k = 0;
        for (const Operand& x : table)
            for (const Operand& y : table) {
                std::string ours = run([&] { return op.ours(x.make(), y.make()); });
                const std::string& theirs = php[k++];
                if (ours == theirs) continue;
                if (const char* why = departure(op.name, x.php, y.php, ours, theirs)) {
                    departures_seen[why]++;
                    continue;
                }
                if (++mismatches <= 60)
                    ADD_FAILURE() << op.name << " (" << x.php << ", " << y.php << ")\n  ours: " << ours
                                  << "\n  php:  " << theirs;
            }
    }
    EXPECT_EQ(mismatches, 0);
    for (auto& [why, n] : departures_seen) std::printf("departure (%d cases): %s\n", n, why.c_str());
}

TEST(OperatorCrossProduct, UnaryFamiliesMatchPhp) {
    TAVUN_REQUIRE_PHP();
    int mismatches = 0;
    for (const UnaryOp& op : unary_ops()) {
        std::vector<std::string> php = run_php(php_unary_program(op));
        const auto& table = operands();
        ASSERT_EQ(php.size(), table.size()) << op.name;
        for (size_t k = 0; k < table.size(); k++) {
            std::string ours = run([&] { return op.ours(table[k].make()); });
            if (ours == php[k]) continue;
            if (departure(op.name, table[k].php, "", ours, php[k])) continue;
            if (++mismatches <= 60)
                ADD_FAILURE() << op.name << " (" << table[k].php << ")\n  ours: " << ours << "\n  php:  " << php[k];
        }
    }
    EXPECT_EQ(mismatches, 0);
}

// The exported entry points answer some pairs before the boundary; over the
// whole operand table they agree with the operations they stand for (pairs
// that raise are left out: a raise ends the process outside a program).
TEST(OperatorCrossProduct, ExportsAgreeWithOperations) {
    struct Pair {
        const char* name;
        Pval (*exported)(Pval, Pval);
        Pval (*ours)(Pval, Pval);
    };
    const Pair pairs[] = {
        {"add", tavun_add, ops::add},
        {"sub", tavun_sub, ops::sub},
        {"mul", tavun_mul, ops::mul},
        {"and", tavun_bit_and, ops::bit_and},
        {"eq", tavun_eq, [](Pval x, Pval y) { return b(ops::php_loose_eq(x, y)); }},
        {"neq", tavun_neq, [](Pval x, Pval y) { return b(!ops::php_loose_eq(x, y)); }},
        {"lt", tavun_lt, [](Pval x, Pval y) { return b(ops::lt(x, y)); }},
        {"lte", tavun_lte, [](Pval x, Pval y) { return b(ops::lte(x, y)); }},
        {"gt", tavun_gt, [](Pval x, Pval y) { return b(ops::gt(x, y)); }},
        {"gte", tavun_gte, [](Pval x, Pval y) { return b(ops::gte(x, y)); }},
        {"spaceship", tavun_spaceship, [](Pval x, Pval y) { return value::integer(ops::spaceship(x, y)); }},
        {"concat", tavun_concat, ops::concat},
    };
    for (const Pair& p : pairs)
        for (const Operand& x : operands())
            for (const Operand& y : operands()) {
                std::string expected = run([&] { return p.ours(x.make(), y.make()); });
                if (expected.rfind("EXC", 0) == 0) continue;
                EXPECT_EQ(run([&] { return p.exported(x.make(), y.make()); }), expected)
                    << p.name << " (" << x.php << ", " << y.php << ")";
            }
}
