// SQLite parameter names with their lead characters, through PDO and
// through SQLite3Stmt, beside php-cli 8.2: PDO finds a name as written only
// after a colon (an at-sign or dollar-sign parameter is then out of range at
// execute), SQLite3Stmt after a colon or an at sign; and the column types a
// SQLite3Result answers for indexes past its columns.
#include <gtest/gtest.h>

#include "db/script.h"
#include "support/test_guards.h"

using namespace tavun;
using oracle::I;
using oracle::S;

namespace {

TEST(SqliteNamesOracle, LeadCharactersOfParameterNames) {
    const std::vector<dbscript::Step> steps = {
        {"a", "new PDO", "", {S("sqlite::memory:")}},
        {"r", "a", "setAttribute", {I(3), I(2)}},
        {"s", "a", "prepare", {S("SELECT $o AS o")}},
        {"r", "s", "bindValue", {S("$o"), I(5)}},
        {"r", "s", "execute", {}},
        {"s", "a", "prepare", {S("SELECT @m AS m")}},
        {"r", "s", "bindValue", {S("@m"), I(5)}},
        {"r", "s", "execute", {}},
        {"s", "a", "prepare", {S("SELECT :n AS n")}},
        {"r", "s", "bindValue", {S("n"), I(5)}},
        {"r", "s", "execute", {}},
        {"r", "s", "fetch", {I(2)}},
        {"d", "new SQLite3", "", {S("")}},
        {"p", "d", "prepare", {S("SELECT :n AS n, @m AS m, $o AS o")}},
        {"r", "p", "bindValue", {S("n"), I(1)}},
        {"r", "p", "bindValue", {S("@m"), I(2)}},
        {"r", "p", "bindValue", {S("m"), I(2)}},
        {"r", "p", "bindValue", {S("$o"), I(3)}},
        {"r", "p", "bindValue", {I(3), I(3)}},
        {"q", "p", "execute", {}},
        {"r", "q", "columnType", {I(0)}},
        {"r", "q", "fetchArray", {I(1)}},
        {"r", "q", "columnType", {I(2)}},
        {"r", "q", "columnType", {I(3)}},
        {"r", "q", "columnType", {I(-1)}},
    };
    const std::vector<std::string> native = dbscript::run_native(steps);
    ASSERT_EQ(native.size(), steps.size());
    if (!tavun_test::php_oracle()) return;
    const std::vector<std::string> php = dbscript::run_php(steps);
    ASSERT_EQ(php.size(), steps.size()) << dbscript::php_text(steps);
    for (size_t i = 0; i < steps.size(); i++)
        EXPECT_EQ(native[i], php[i]) << "step " << i << ": " << steps[i].recv << "->" << steps[i].method;
}

}  // namespace
