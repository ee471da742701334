// Every case file under cases/ is one test: each expression is evaluated by
// the runtime and its output compared with php-cli running the same
// expression (or, without php-cli, with the outputs recorded from it in
// cases/<topic>.expected; under CI a missing php-cli fails instead, since the
// CI command installs it). Departure lines are compared with the output
// recorded beside them. TAVUN_CONFORMANCE_RECORD=1 rewrites the .expected
// files from php-cli.
//
// The same runner, built with TAVUN_CONFORMANCE_STD, checks the Tavun\Std
// library against the case files under std_cases/: the library's functions
// are registered first, so that their bare names shadow the runtime's
// built-ins as they do in a compiled program.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <iostream>

#include "cases.h"
#include "evaluate.h"
#include "expr.h"
#include "support/php_cli.h"
#ifdef TAVUN_CONFORMANCE_STD
#include "std_lib.h"
#endif

namespace {

#ifdef TAVUN_CONFORMANCE_STD
std::string cases_dir() { return std::string(TAVUN_CONFORMANCE_DIR) + "/std_cases"; }
#else
std::string cases_dir() { return std::string(TAVUN_CONFORMANCE_DIR) + "/cases"; }
#endif

std::vector<std::string> topics() {
    std::vector<std::string> out;
    if (DIR* d = opendir(cases_dir().c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 6 && n.substr(n.size() - 6) == ".cases") out.push_back(n.substr(0, n.size() - 6));
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Output lines as a departure block ("| " before each line).
std::string as_recorded(const std::string& out) {
    std::string r;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t eol = out.find('\n', pos);
        if (eol == std::string::npos) eol = out.size();
        r += "| " + out.substr(pos, eol - pos) + "\n";
        pos = eol + 1;
    }
    return r;
}

class Conformance : public testing::TestWithParam<std::string> {
protected:
    static void SetUpTestSuite() {
        setenv("TZ", conformance::ZONE, 1);
        tzset();
        conformance::bind_runtime();
#ifdef TAVUN_CONFORMANCE_STD
        tavun::std_lib::register_functions();
#endif
    }
};

TEST_P(Conformance, MatchesPhpCli) {
    std::string base = cases_dir() + "/" + GetParam();
    std::vector<conformance::Case> cases = conformance::read_cases(base + ".cases");
    ASSERT_FALSE(cases.empty()) << base;
    std::vector<std::string> php, lost;
    std::string prelude;
    if (std::ifstream in(base + ".php"); in) prelude.assign(std::istreambuf_iterator<char>(in), {});
    bool live = conformance::run_php(cases, php, lost, prelude);
    if (!live && tavun_test::php_required()) FAIL() << GetParam() << ": " << tavun_test::PHP_MISSING_UNDER_CI;
    std::map<int, std::string> recorded = conformance::read_recorded(base + ".expected");
    if (live && std::getenv("TAVUN_CONFORMANCE_RECORD")) {
        // A case php-cli crashed in keeps the output recorded before.
        std::vector<std::string> record = php;
        for (size_t i = 0; i < cases.size(); i++)
            if (!lost[i].empty() && recorded.count(cases[i].line)) record[i] = recorded[cases[i].line];
        conformance::write_recorded(base + ".expected", cases, record);
    }
    for (size_t i = 0; i < cases.size(); i++) {
        const conformance::Case& c = cases[i];
        std::string ours;
        try {
            ours = conformance::run_ours(*conformance::parse(c.expression));
        } catch (const std::exception& e) {
            ADD_FAILURE() << GetParam() << ".cases:" << c.line << ": " << e.what();
            continue;
        }
        if (c.departure) {
            EXPECT_EQ(ours, c.expected) << GetParam() << ".cases:" << c.line << ": " << c.expression
                                        << "\n  (departure: " << c.reason << ")";
            continue;
        }
        std::string expected;
        if (live && !lost[i].empty()) {
            // Marked like a departure: reported with its reason, and compared
            // with the recorded output instead when there is one.
            std::cout << "[ lost     ] " << GetParam() << ".cases:" << c.line << ": " << c.expression << ": "
                      << lost[i] << (recorded.count(c.line) ? "; compared with the recorded output" : "") << "\n";
            if (!recorded.count(c.line)) continue;
            expected = recorded[c.line];
        } else if (live) {
            expected = php[i];
        } else if (recorded.count(c.line)) {
            expected = recorded[c.line];
        } else {
            ADD_FAILURE() << GetParam() << ".cases:" << c.line << ": no php-cli and no recorded output";
            continue;
        }
        EXPECT_EQ(ours, expected) << GetParam() << ".cases:" << c.line << ": " << c.expression
                                  << "\n  this system's output, as a departure would record it:\n"
                                  << as_recorded(ours);
    }
}

#ifndef TAVUN_CONFORMANCE_STD
// A case that kills php-cli by a signal (as Debian's php-gd does now and then)
// costs only that case: the cases after it run in a new php-cli.
TEST(ConformanceRunner, ACrashOfPhpCliCostsOnlyItsCase) {
    TAVUN_REQUIRE_PHP();
    std::vector<conformance::Case> cases(4);
    const char* exprs[] = {"1", "posix_kill(posix_getpid(), 11)", "'two'", "3"};
    for (size_t i = 0; i < cases.size(); i++) {
        cases[i].line = static_cast<int>(i + 1);
        cases[i].expression = exprs[i];
    }
    std::vector<std::string> php, lost;
    ASSERT_TRUE(conformance::run_php(cases, php, lost));
    EXPECT_EQ(php, (std::vector<std::string>{"int(1)\n", "", "string(3) \"two\"\n", "int(3)\n"}));
    EXPECT_EQ(lost, (std::vector<std::string>{"", "php-cli crashed (signal 11)", "", ""}));
}
#endif

INSTANTIATE_TEST_SUITE_P(Topics, Conformance, testing::ValuesIn(topics()),
                         [](const testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
