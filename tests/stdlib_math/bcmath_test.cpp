// The bc functions on 1000-digit operands against bc(1) and php-cli, and the
// size checks that keep huge arguments from running away.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "stdlib_math/bcmath.h"
#include "support/php_cli.h"

using namespace tavun;
using namespace tavun::stdlib_math;

namespace {

// Computes sums, products, quotients, remainders, roots and modular powers with the library and
// with bc or php-cli, and compares the decimal texts digit for digit. The random operands come
// from generators with fixed seeds, so the same cases return on each run, and one list of long
// operands serves both programs. All cases go out in a single script that prints one line each, so
// results are matched by order. The last tests need no other program: they pin the size limits, a
// few results known by arithmetic, and the way numbers are read.
std::string random_number(std::mt19937_64& rng, size_t int_digits, size_t frac_digits) {
    std::string s = (rng() & 1) ? "-" : "";
    // From 1 to 9, so the number really has int_digits digits. Each digit takes one draw from the
    // generator, so a change here alters all operands drawn later.
    s += static_cast<char>('1' + rng() % 9);
    for (size_t i = 1; i < int_digits; ++i) s += static_cast<char>('0' + rng() % 10);
    // With no fraction asked for, the point is left out too, which gives the whole numbers used
    // for the remainders.
    if (frac_digits) {
        s += '.';
        for (size_t i = 0; i < frac_digits; ++i) s += static_cast<char>('0' + rng() % 10);
    }
    return s;
}

std::string ours(const std::string& op, const std::string& a, const std::string& b, uint64_t scale) {
    // The name and position serve the error text for a malformed number, which these operands do
    // not trigger.
    BcNum x = bc_parse(a, op.c_str(), 1), y = bc_parse(b, op.c_str(), 2);
    if (op == "add") return bc_write(bc_add(x, y, scale, "bcadd"), scale);
    if (op == "sub") return bc_write(bc_sub(x, y, scale, "bcsub"), scale);
    if (op == "mul") return bc_write(bc_mul(x, y, scale), scale);
    if (op == "div") return bc_write(bc_div(x, y, scale, "bcdiv"), scale);
    if (op == "mod") return bc_write(bc_mod(x, y, scale), scale);
    // Whatever is not named above ends here, so sqrt has no test of its own; b has been parsed but
    // is not used.
    return bc_write(bc_sqrt(x, scale), scale);
}

// bc writes ".5" and "-.5"; this system writes "0.5" and "-0.5".
std::string normalised_bc(std::string s) {
    // rfind at position 0 is a prefix test. For "-.5", substr(1) is ".5", and "-0" in front of it
    // gives "-0.5".
    if (s.rfind(".", 0) == 0) s = "0" + s;
    if (s.rfind("-.", 0) == 0) s = "-0" + s.substr(1);
    return s;
}

std::vector<std::string> run_lines(const std::string& command, const std::string& input) {
    char path[] = "/tmp/tavun_bc_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return {};
    // The stream takes over the descriptor, so the fclose below closes both. It must come before
    // the command runs, or buffered input might not be in the file yet.
    FILE* f = fdopen(fd, "w");
    std::fwrite(input.data(), 1, input.size(), f);
    std::fclose(f);
    std::string cmd = command + " " + path + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    std::vector<std::string> lines;
    if (p) {
        std::string cur;
        int c;
        while ((c = std::fgetc(p)) != EOF) {
            // A line counts only once its newline arrives; text after the last one is dropped. If
            // the command cannot be started the list stays empty, which the caller's count check
            // reports.
            if (c == '\n') { lines.push_back(cur); cur.clear(); }
            else cur += static_cast<char>(c);
        }
        pclose(p);
    }
    std::remove(path);
    return lines;
}

struct Case {
    // op is the function name without "bc". For sqrt, b is a "0" that takes no part in the result.
    std::string op, a, b;
    uint64_t scale;
};

std::vector<Case> thousand_digit_cases() {
    std::mt19937_64 rng(1000);
    std::vector<Case> cases;
    for (int i = 0; i < 8; ++i) {
        // The second operand has 990, 890 or 790 whole digits in turn, so operands of unequal
        // length are covered.
        std::string a = random_number(rng, 1000, 20), b = random_number(rng, 990 - 100 * (i % 3), 20);
        cases.push_back({"add", a, b, 20});
        cases.push_back({"sub", a, b, 20});
        // Two fractions of 20 digits give a product with 40, so nothing is cut off. bc also prints
        // exactly 40 here, and 20 for the sums, which lets the texts be compared without padding.
        cases.push_back({"mul", a, b, 40});
        cases.push_back({"div", a, b, 50});
        std::string ia = random_number(rng, 1000, 0), ib = random_number(rng, 400 + 50 * i, 0);
        cases.push_back({"mod", ia, ib, 0});
        cases.push_back({"div", ia, ib, 0});
        // The sign is taken off because a negative number has no real root.
        std::string pa = a[0] == '-' ? a.substr(1) : a;
        cases.push_back({"sqrt", pa, "0", 30});
    }
    return cases;
}

TEST(BcMath, ThousandDigitOperandsAgreeWithBc) {
    if (std::system("command -v bc >/dev/null 2>&1") != 0) GTEST_SKIP() << "bc(1) is not installed";
    std::vector<Case> cases = thousand_digit_cases();
    std::string script;
    for (const Case& c : cases) {
        script += "scale=" + std::to_string(c.scale) + "\n";
        // The parentheses around both operands in the script keep a negative b apart from the
        // operator; without them "a - -b" would reach bc as "a--b".
        const char* sym = c.op == "add" ? "+" : c.op == "sub" ? "-" : c.op == "mul" ? "*" : c.op == "div" ? "/" : "%";
        if (c.op == "sqrt") script += "sqrt(" + c.a + ")\n";
        else script += "(" + c.a + ")" + sym + "(" + c.b + ")\n";
    }
    script += "quit\n";
    // GNU bc breaks long results over several lines by default; a line length of 0 turns that off.
    // Otherwise one result would fill many lines and the count below would not match.
    std::vector<std::string> lines = run_lines("BC_LINE_LENGTH=0 bc -q", script);
    ASSERT_EQ(lines.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(ours(cases[i].op, cases[i].a, cases[i].b, cases[i].scale), normalised_bc(lines[i]))
            << cases[i].op << " case " << i;
}

TEST(BcMath, ThousandDigitOperandsAgreeWithPhp) {
    TAVUN_REQUIRE_PHP();
    std::vector<Case> cases = thousand_digit_cases();
    // The option -n makes php-cli ignore php.ini, so an extension that is not built in has to be
    // loaded by the script itself. If that fails, the script prints "none" and stops, which is
    // looked for before any result is read.
    std::string script = "<?php if (!extension_loaded('bcmath')) { if (!@dl('bcmath.so')) { echo \"none\\n\"; exit; } }\n";
    for (const Case& c : cases) {
        std::string fn = c.op == "sqrt" ? "bcsqrt('" + c.a + "', " : "bc" + c.op + "('" + c.a + "', '" + c.b + "', ";
        script += "echo " + fn + std::to_string(c.scale) + "), \"\\n\";\n";
    }
    std::optional<std::string> out = tavun_test::php_file_output(script, "-n", "2>&1");
    ASSERT_TRUE(out.has_value());
    if (out->rfind("none", 0) == 0) {
        // Where PHP is required, a missing extension must fail the test; a skip would hide that
        // nothing was compared.
        if (tavun_test::php_required()) FAIL() << "php-cli has no bcmath under CI (scripts/setup.sh installs php8.2-bcmath)";
        GTEST_SKIP() << "php-cli has no bcmath";
    }
    std::istringstream in(*out);
    std::string line;
    for (size_t i = 0; i < cases.size(); ++i) {
        // Stops at the first missing line, for instance if the script broke off early, instead of
        // comparing the remaining cases with stale text.
        ASSERT_TRUE(static_cast<bool>(std::getline(in, line)));
        EXPECT_EQ(ours(cases[i].op, cases[i].a, cases[i].b, cases[i].scale), line) << cases[i].op << " case " << i;
    }
}

// bcpowmod on random whole numbers (bases of either sign up to 40 digits,
// exponents up to 30, moduli of either sign up to 30, scales 0 to 3) against
// php-cli.
TEST(BcMath, ModularPowersAgreeWithPhp) {
    TAVUN_REQUIRE_PHP();
    std::mt19937_64 rng(2027);
    auto number = [&](size_t max_digits, bool signed_, bool nonzero) {
        std::string s = signed_ && (rng() & 1) ? "-" : "";
        size_t n = 1 + rng() % max_digits;
        // A first digit of at least 1 keeps the modulus from being zero. The other operands may
        // begin with 0, so numbers with leading zeros, and zero itself, can occur.
        s += static_cast<char>((nonzero ? '1' : '0') + rng() % (nonzero ? 9 : 10));
        for (size_t i = 1; i < n; ++i) s += static_cast<char>('0' + rng() % 10);
        return s;
    };
    struct PowMod {
        std::string b, e, m;
        uint64_t scale;
    };
    std::vector<PowMod> cases;
    // The operands are drawn inside braces, which C++ evaluates from left to right, so the seed
    // gives the same cases with any compiler.
    for (int i = 0; i < 200; ++i)
        cases.push_back({number(40, true, false), number(30, false, false), number(30, true, true), rng() % 4});
    std::string script = "<?php if (!extension_loaded('bcmath')) { if (!@dl('bcmath.so')) { echo \"none\\n\"; exit; } }\n";
    for (const PowMod& c : cases)
        script += "echo bcpowmod('" + c.b + "', '" + c.e + "', '" + c.m + "', " + std::to_string(c.scale) + "), \"\\n\";\n";
    std::optional<std::string> out = tavun_test::php_file_output(script, "-n", "2>&1");
    ASSERT_TRUE(out.has_value());
    if (out->rfind("none", 0) == 0) {
        if (tavun_test::php_required()) FAIL() << "php-cli has no bcmath under CI (scripts/setup.sh installs php8.2-bcmath)";
        GTEST_SKIP() << "php-cli has no bcmath";
    }
    std::istringstream in(*out);
    std::string line;
    for (const PowMod& c : cases) {
        ASSERT_TRUE(static_cast<bool>(std::getline(in, line)));
        BcNum b = bc_parse(c.b, "bcpowmod", 1), e = bc_parse(c.e, "bcpowmod", 2), m = bc_parse(c.m, "bcpowmod", 3);
        EXPECT_EQ(bc_write(bc_powmod(b, e, m, c.scale), c.scale), line) << c.b << " " << c.e << " " << c.m;
    }
}

std::string raised(const std::function<void()>& f) {
    try {
        f();
    } catch (const errors::Raise& e) {
        return e.message();
    }
    // Differs from every message expected below, so a call that wrongly succeeds shows up as a
    // mismatch.
    return "no error";
}

TEST(BcMath, SizesAreCheckedBeforeAnyWork) {
    BcNum two = bc_parse("2", "bcpow", 1), half = bc_parse("0.5", "bcpow", 1), three = bc_parse("3", "bcdiv", 2);
    struct Check {
        // Deferred, so that parsing and computing both happen inside raised(). The first exponent,
        // 2^64 - 1, still fits in 64 bits and the second does not, yet both must give the same
        // message.
        std::function<void()> run;
        const char* message;
    } checks[] = {
        {[&] { bc_pow(two, bc_parse("18446744073709551615", "bcpow", 2), 0); }, "bcpow(): Argument #2 ($exponent) is too large"},
        {[&] { bc_pow(two, bc_parse("99999999999999999999999", "bcpow", 2), 0); }, "bcpow(): Argument #2 ($exponent) is too large"},
        {[&] { bc_pow(half, bc_parse("10000000", "bcpow", 2), 2); }, "bcpow(): Argument #2 ($exponent) is too large"},
        {[&] { bc_div(two, three, 2147483647, "bcdiv"); }, "bcdiv(): Argument #3 ($scale) is too large"},
        {[&] { bc_sqrt(two, 2147483647); }, "bcsqrt(): Argument #2 ($scale) is too large"},
        {[&] { bc_add(two, three, 2147483647, "bcadd"); }, "bcadd(): Argument #3 ($scale) is too large"},
        {[&] { bc_mul(two, three, 2147483647); }, "bcmul(): Argument #3 ($scale) is too large"},
        {[&] {
             // Exponent and modulus both have 3000 digits, and the two together are refused. The
             // 301-digit exponent at the end of this test passes with a modulus of 1000.
             std::string nines(3000, '9');
             bc_powmod(three, bc_parse(nines, "bcpowmod", 2), bc_parse(nines, "bcpowmod", 3), 0);
         },
         "bcpowmod(): Argument #2 ($exponent) is too large"},
    };
    for (const Check& c : checks) EXPECT_EQ(raised(c.run), c.message);
    // Powers that stay small are computed whatever the exponent.
    EXPECT_EQ(bc_write(bc_pow(bc_parse("-1", "bcpow", 1), bc_parse("9223372036854775807", "bcpow", 2), 0), 0), "-1");
    EXPECT_EQ(bc_write(bc_pow(bc_parse("0", "bcpow", 1), bc_parse("9223372036854775807", "bcpow", 2), 3), 3), "0.000");
    // 1000 times log10(2) is about 301.03, so 2^1000 has 302 digits.
    EXPECT_EQ(bc_write(bc_pow(two, bc_parse("1000", "bcpow", 2), 0), 0).size(), 302u);
    // A modular power with a long exponent and a small modulus is computed:
    // 2^(10^300) mod 1000 ends in 376, as every 2^(100k) with k > 0 does.
    std::string ten300 = "1" + std::string(300, '0');
    // 2^100 leaves 1 modulo 125 and 0 modulo 8, as do its powers, and 376 is the only number below
    // 1000 with both remainders.
    EXPECT_EQ(bc_write(bc_powmod(two, bc_parse(ten300, "bcpowmod", 2), bc_parse("1000", "bcpowmod", 3), 0), 0), "376");
}

// A number is [+-]digits[.digits] with either part (or both) empty, so "",
// "-" and "." are 0; white space of any kind around it is refused.
TEST(BcMath, NumbersAreReadWithoutWhiteSpace) {
    struct Case {
        // The no-break space is written as a separate literal from the "3" after it, since a hex
        // escape would otherwise take the digit in as well.
        const char* text;
        const char* value;  // written at scale 1, or the error
    } cases[] = {
        {"", "0.0"},
        {"-", "0.0"},
        {"+.", "0.0"},
        {"-.5", "-0.5"},
        {"7.", "7.0"},
        {" \t1.5\n", "bcadd(): Argument #1 ($num1) is not well-formed"},
        {"1.5 ", "bcadd(): Argument #1 ($num1) is not well-formed"},
        {"\xC2\xA0" "3", "bcadd(): Argument #1 ($num1) is not well-formed"},
        {"--1", "bcadd(): Argument #1 ($num1) is not well-formed"},
        {"1.2.3", "bcadd(): Argument #1 ($num1) is not well-formed"},
    };
    for (const Case& c : cases) {
        // Holds either the written number or the error message, so one comparison serves accepted
        // and refused texts alike.
        std::string got;
        try {
            got = bc_write(bc_parse(c.text, "bcadd", 1), 1);
        } catch (const errors::Raise& e) {
            got = e.message();
        }
        EXPECT_EQ(got, c.value) << c.text;
    }
}

}  // namespace
