// The float texts of the sprintf engine against the C library's printf on
// random doubles, and the short form.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "errors/errors.h"
#include "format/format.h"
#include "output/output.h"
#include "support/asan.h"
#include "support/child.h"
#include "support/php_cli.h"
#include "tavun.h"
#include "value/array.h"
#include "value/pval.h"

using namespace tavun;

namespace {

std::string ours(const std::string& fmt, double d) {
    Pval v = value::floating(d);
    return format::php_sprintf(fmt, std::span<const Pval>(&v, 1));
}

std::string libc(const char* fmt, int precision, double d) {
    char buf[2048];
    std::snprintf(buf, sizeof buf, fmt, precision, d);
    return buf;
}

// printf's exponent has at least two digits; this system writes it without
// leading zeros.
std::string short_exponent(std::string s) {
    size_t e = s.find_first_of("eE");
    if (e == std::string::npos) return s;
    size_t digits = e + 2;
    while (digits + 1 < s.size() && s[digits] == '0') s.erase(digits, 1);
    return s;
}

double random_double(std::mt19937_64& rng) {
    for (;;) {
        uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        if (std::isfinite(d)) return d;
    }
}

TEST(SprintfFloats, ExponentAndFixedDigitsMatchPrintf) {
    std::mt19937_64 rng(20261226);
    for (int n = 0; n < 100000; ++n) {
        // Half the values over the whole range of doubles, half of ordinary size.
        double d = n % 2 ? random_double(rng) : std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 80) - 90);
        int p = static_cast<int>(rng() % 18);
        std::string pe = std::to_string(p);
        ASSERT_EQ(ours("%." + pe + "e", d), short_exponent(libc("%.*e", p, d))) << d << " p=" << p;
        if (std::fabs(d) < 1e30) {
            ASSERT_EQ(ours("%." + pe + "f", d), libc("%.*f", p, d)) << d << " p=" << p;
        }
    }
}

TEST(SprintfFloats, GeneralFormAgreesWithPrintfAwayFromPowersOfTen) {
    // %g picks its form from the unrounded value and drops the point of a
    // bare mantissa; away from values that round up to a power of ten that is
    // printf's %g with the exponent shortened.
    std::mt19937_64 rng(7);
    for (int n = 0; n < 20000; ++n) {
        double d = std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 100) - 80);
        int p = 1 + static_cast<int>(rng() % 16);
        std::string mine = ours("%." + std::to_string(p) + "g", d);
        std::string theirs = short_exponent(libc("%.*g", p, d));
        if (mine != theirs) {
            // Only a carry into the next power of ten may differ.
            int x = static_cast<int>(std::floor(std::log10(std::fabs(d))));
            double rounded = std::stod(libc("%.*e", p - 1, d));
            ASSERT_GE(std::fabs(rounded), std::pow(10.0, x + 1) * 0.999999) << d << " p=" << p << " " << mine << " " << theirs;
        }
    }
}

TEST(SprintfFloats, LongPrecisionIsCappedAndExact) {
    EXPECT_EQ(ours("%.70000f", 0.5).size(), 2u + 65535u);
    std::string exact = ours("%.1074f", 5e-324);
    EXPECT_EQ(exact.substr(exact.size() - 5), libc("%.*f", 1074, 5e-324).substr(exact.size() - 5));
}

// A width or precision beyond INT_MAX is refused before anything is
// allocated, with php-cli's message; within it any width is written.
TEST(SprintfSizes, WidthsBeyondIntMaxAreRefusedBeforeAllocating) {
    Pval v = value::from_str("x");
    const std::pair<const char*, const char*> cases[] = {
        {"%2147483648s", "Width must be greater than zero and less than 2147483647"},
        {"%18446744073709551616s", "Width must be greater than zero and less than 2147483647"},
        {"%.2147483648s", "Precision must be greater than zero and less than 2147483647"},
    };
    for (auto [f, message] : cases) {
        try {
            format::php_sprintf(f, std::span<const Pval>(&v, 1));
            ADD_FAILURE() << f << " was accepted";
        } catch (const errors::Raise& e) {
            EXPECT_EQ(e.message(), message) << f;
        }
    }
    EXPECT_EQ(format::php_sprintf("%1000000s", std::span<const Pval>(&v, 1)).size(), 1000000u);
}

// Results past 256 MiB, as php-cli gives them: a width of 268435457, and a
// 300 MB string the caller holds through sprintf, vsprintf and printf's
// text (the engine's, echoed), in a child whose address space may grow by
// 3 GiB (the results and their copies).
TEST(SprintfSizes, ResultsPast256MiB) {
    TAVUN_REQUIRE_PHP();
    const std::string theirs =
        tavun_test::php_file_output("<?php $a = str_repeat('a', 300000000);"
                                    " echo strlen(sprintf('%268435457s', 'x')), ' ', strlen(sprintf('%s', $a)), ' ',"
                                    " strlen(vsprintf('%s%s', [$a, 'b'])), ' ';"
                                    " ob_start(); $n = printf('%s', $a); $o = ob_get_clean(); echo $n, ' ', strlen($o);",
                                    "-d memory_limit=-1")
            .value_or("");
    EXPECT_EQ(theirs, "268435457 300000000 300000001 300000000 300000000");
    auto end = tavun_test::run_in_child([] {
#if !defined(TAVUN_ASAN)
        tavun_test::limit_address_space(size_t{3} << 30);
#endif
        auto length = [](Pval s) { return std::to_string(value::string_bytes(s).size()); };
        Pval args[2] = {value::from_str("%268435457s"), value::from_str("x")};
        std::string said = length(tavun_fn_sprintf(args, 2));
        Pval a = value::from_string(std::string(300000000, 'a'));
        args[0] = value::from_str("%s");
        args[1] = a;
        said += " " + length(tavun_fn_sprintf(args, 2));
        said += " " + length(tavun_fn_vsprintf(value::from_str("%s%s"),
                                                value::list_from_values({a, value::from_str("b")})));
        output::ob_start(value::absent());
        Pval printed = tavun_fn_sprintf(args, 2);
        tavun_echo(printed);
        std::string echoed;
        output::ob_contents(echoed);
        output::ob_reset();
        said += " " + length(printed) + " " + std::to_string(echoed.size());
        fputs(said.c_str(), stderr);
    });
    EXPECT_TRUE(end.exited) << "ended by signal " << end.signal;
    EXPECT_EQ(end.err, theirs);
}

TEST(SprintfShortForm, ReducedGrammar) {
    struct Case {
        const char* format;
        Pval value;
        const char* expected;
    } cases[] = {
        {"%d%%%q", value::integer(7), "7%%q"},
        {"%f", value::floating(2.50), "2.5"},
        {"%f", value::floating(1e21), "1000000000000000000000"},
        {"%f", value::floating(0.1), "0.1"},
        {"%x|%X", value::integer(-1), "ffffffffffffffff|0"},
        {"%5d", value::integer(3), "%5d"},
        {"%s%", value::integer(3), "3%"},
        {"%f", value::floating(-INFINITY), "-inf"},
        // The format and an %s value are read as Unicode text: a bad byte
        // becomes U+FFFD.
        {"a\xFF%d", value::integer(1), "a\xEF\xBF\xBD" "1"},
        {"[%s]", value::from_str("x\xC3"), "[x\xEF\xBF\xBD]"},
    };
    for (const Case& c : cases) {
        Pval r = tavun_sprintf(value::from_str(c.format), c.value, value::absent(), value::absent(), value::absent(),
                               value::absent());
        EXPECT_EQ(value::string_bytes(r), c.expected) << c.format;
    }
}

}  // namespace
