// PDO with SQLite and the SQLite3 classes against php-cli 8.2's pdo_sqlite
// and sqlite3 extensions: one script of calls per topic, run by both, every
// step's result, exception and warning compared. Deliberate differences are
// listed per step with their reason.
#include <gtest/gtest.h>

#include "db/script.h"
#include "support/test_guards.h"

using namespace tavun;
using dbscript::Ref;
using dbscript::Step;
using dbscript::Var;
using oracle::B;
using oracle::F;
using oracle::I;
using oracle::L;
using oracle::M;
using oracle::N;
using oracle::S;

namespace {

// One place where the native result is meant to differ from php-cli's. compare() demands exactly
// this line from the native run and then puts it in place of php-cli's, so the closing
// step-by-step comparison can still cover the whole script.
struct Departure {
    // Counts from the first step of the script, connection steps included. Inserting or removing a
    // step shifts the index of the departures after it, and these have to be renumbered by hand.
    size_t step;           // 0-based step
    std::string expected;  // this system's line for it
    std::string reason;
};

// Runs one script natively and, where the oracle is available, through php-cli, then matches the
// two lists of result lines index by index. The expected values are therefore not written in the
// tests, apart from those in the departures. The ASSERT macros leave only this function, not the
// test that called it, so code placed after a call to compare() would still run.
void compare(const std::vector<Step>& steps, const std::vector<Departure>& departures = {}) {
    std::vector<std::string> native = dbscript::run_native(steps);
    ASSERT_EQ(native.size(), steps.size());
    // Without php-cli, the run proves only that the native side gives one line per step. The
    // departures are not checked either, because their loop comes after this return.
    if (!tavun_test::php_oracle()) return;
    std::vector<std::string> php = dbscript::run_php(steps);
    // A differing count would pair lines of different steps, so this stops here and prints the
    // generated PHP text instead.
    ASSERT_EQ(php.size(), steps.size()) << dbscript::php_text(steps);
    for (const Departure& d : departures) {
        // One bound serves both lists, since native and php were each found above to have
        // steps.size() lines.
        ASSERT_LT(d.step, native.size());
        EXPECT_EQ(native[d.step], d.expected) << "departure at step " << d.step << ": " << d.reason;
        // Makes the final loop compare this step with the departure rather than with php-cli's
        // answer. If the native line is wrong, the step is reported twice: above with the reason,
        // and below with its receiver and method.
        php[d.step] = d.expected;
    }
    // EXPECT rather than ASSERT, so one run lists all the differing steps. Steps build on
    // variables set by earlier ones, so the first mismatch reported is often the cause of those
    // after it.
    for (size_t i = 0; i < steps.size(); i++)
        EXPECT_EQ(native[i], php[i]) << "step " << i << ": " << steps[i].recv << "->" << steps[i].method;
}

// The key of the error mode attribute, passed as the first argument of getAttribute and
// setAttribute. The mode itself is the second argument: 0 is silent and 1 is warning.
const Pval ERRMODE = I(3);

TEST(PdoOracle, ConstructorErrorsAndDsnForms) {
    // The connection made at step 2 serves steps 3 to 5. Its options mix a string key with an
    // integer one, and the fetch and getAttribute after it show what the constructor made of them.
    // The statement and its row share the variable r, so the fetch replaces the statement it read
    // from. The departure's index 9 is the last step, counting from "nocolon" as 0.
    compare({
                {"a", "new PDO", "", {S("nocolon")}},
                {"a", "new PDO", "", {S("odbc:x")}},
                {"a", "new PDO", "", {S("sqlite::memory:"), N(), N(), M({{S("x"), I(1)}, {I(19), I(3)}})}},
                {"r", "a", "query", {S("SELECT 1 AS one")}},
                {"r", "r", "fetch", {}},
                {"r", "a", "getAttribute", {ERRMODE}},
                {"e", "new PDO", "", {S("sqlite:/nonexistent-dir/x.db")}},
                {"e", "new PDO", "", {S("sqlite::memory:"), N(), N(), M({{I(3), I(7)}})}},
                {"b", "new PDO", "", {S(" SQLite :")}},
                {"r", "PDO::", "getAvailableDrivers", {}},
            },
            {{9, "R a{i0=s6d7973716c,i1=s73716c697465,}",
              "PostgreSQL connections work but are not listed among the available drivers"}});
}

TEST(PdoOracle, Attributes) {
    // One connection carries its settings from step to step, so the order matters. Stringifying
    // (attribute 17) is switched on once and stays on for all the queries after it, and the case
    // mode (8) keeps its last value, 1. Attribute 12345 is set once in silent mode, with errorCode
    // read after it, and again once the error mode is 2, to show the same call reported in two
    // ways. Queries are repeated before a fetch that needs unread rows.
    compare({
        {"a", "new PDO", "", {S("sqlite::memory:")}},
        {"r", "a", "getAttribute", {I(16)}},
        {"r", "a", "getAttribute", {I(5)}},
        {"r", "a", "getAttribute", {I(4)}},
        {"r", "a", "getAttribute", {I(6)}},
        {"r", "a", "getAttribute", {I(12)}},
        {"r", "a", "getAttribute", {I(17)}},
        {"r", "a", "setAttribute", {ERRMODE, I(5)}},
        {"r", "a", "errorCode", {}},
        {"r", "a", "setAttribute", {I(8), I(2)}},
        {"r", "a", "query", {S("SELECT 1 AS MiXed")}},
        {"r", "r", "fetch", {I(2)}},
        {"r", "a", "setAttribute", {I(8), I(1)}},
        {"r", "a", "query", {S("SELECT 1 AS MiXed")}},
        {"r", "r", "fetch", {I(2)}},
        {"r", "a", "setAttribute", {I(17), B(true)}},
        {"r", "a", "query", {S("SELECT 5 AS n, 1.5 AS f, NULL AS z")}},
        {"r", "r", "fetch", {I(2)}},
        {"r", "a", "quote", {S("it's")}},
        {"r", "a", "quote", {S("")}},
        {"r", "a", "getAttribute", {I(19)}},
        {"r", "a", "setAttribute", {I(19), I(3)}},
        {"r", "a", "query", {S("SELECT 1, 2")}},
        {"r", "r", "fetch", {}},
        {"r", "a", "nosuchmethod", {}},
        // The attributes the layer passes to the driver or takes as they
        // come, in silent mode.
        {"r", "a", "setAttribute", {ERRMODE, I(0)}},
        {"r", "a", "getAttribute", {I(2)}},
        {"r", "a", "errorCode", {}},
        {"r", "a", "getAttribute", {I(18)}},
        {"r", "a", "setAttribute", {I(2), I(5)}},
        {"r", "a", "setAttribute", {I(1000), I(6)}},
        {"r", "a", "setAttribute", {I(18), I(1)}},
        {"r", "a", "setAttribute", {I(11), I(1)}},
        {"r", "a", "errorCode", {}},
        {"r", "a", "setAttribute", {I(12345), I(1)}},
        {"r", "a", "errorCode", {}},
        {"r", "a", "setAttribute", {ERRMODE, I(2)}},
        {"r", "a", "setAttribute", {I(12345), I(1)}},
        // The key-pair refusal in silent and warning mode, and columns out of
        // range as argument errors in any mode.
        {"r", "a", "setAttribute", {ERRMODE, I(0)}},
        {"s", "a", "query", {S("SELECT 1, 2, 3 UNION ALL SELECT 4, 5, 6")}},
        {"r", "s", "fetch", {I(12)}},
        {"r", "s", "errorCode", {}},
        {"r", "s", "fetchAll", {I(12)}},
        {"s", "a", "query", {S("SELECT 1, 2, 3 UNION ALL SELECT 4, 5, 6")}},
        {"r", "s", "fetchColumn", {I(9)}},
        {"r", "s", "errorCode", {}},
        {"r", "s", "fetchColumn", {I(-1)}},
        {"r", "a", "setAttribute", {ERRMODE, I(1)}},
        {"s", "a", "query", {S("SELECT 1, 2, 3 UNION ALL SELECT 4, 5, 6")}},
        {"r", "s", "fetch", {I(12)}},
        {"r", "s", "fetchAll", {I(12)}},
        {"r", "s", "getColumnMeta", {I(-2)}},
        // Column mode's column from setFetchMode: fetchAll without arguments
        // and foreach read it, a mode given to fetchAll reads its own.
        {"s", "a", "query", {S("SELECT 1 AS a, 2 AS b UNION ALL SELECT 3, 4")}},
        {"r", "s", "setFetchMode", {I(7), I(1)}},
        {"r", "s", "fetchAll", {I(7)}},
        {"s", "a", "query", {S("SELECT 1 AS a, 2 AS b UNION ALL SELECT 3, 4")}},
        {"r", "s", "setFetchMode", {I(7), I(1)}},
        {"r", "s", "foreach", {}},
        {"r", "s", "setFetchMode", {I(7)}},
    });
}

// The fetch methods' arguments, checked by mode.
TEST(PdoOracle, FetchArguments) {
    // The three setFetchMode calls act on one statement, and the fetch without arguments after
    // them shows which mode was left in force. The fetchAll calls each get a new query, because
    // the query yields a single row and an earlier call could have used it up.
    compare({
        {"a", "new PDO", "", {S("sqlite::memory:")}},
        {"s", "a", "query", {S("SELECT 1 AS a, 2 AS b")}},
        {"r", "s", "setFetchMode", {I(2), I(1)}},
        {"r", "s", "setFetchMode", {I(12), I(1)}},
        {"r", "s", "setFetchMode", {I(0)}},
        {"r", "s", "fetch", {}},
        {"s", "a", "query", {S("SELECT 1 AS a, 2 AS b")}},
        {"r", "s", "fetchAll", {I(2), I(1)}},
        {"s", "a", "query", {S("SELECT 1 AS a, 2 AS b")}},
        {"r", "s", "fetchAll", {I(7), S("x")}},
        {"s", "a", "query", {S("SELECT 1 AS a, 2 AS b")}},
        {"r", "s", "fetchAll", {I(10)}},
        {"s", "a", "query", {S("SELECT 1 AS a, 2 AS b")}},
        {"r", "s", "fetch", {I(10)}},
        {"r", "s", "rowCount", {}},
        {"r", "s", "columnCount", {}},
    });
}

// Argument checks of the connection's methods and attributes.
TEST(PdoOracle, ConnectionArguments) {
    // Setting an attribute is followed in several places by reading it back, which shows whether a
    // questionable value was stored, converted or refused without touching the old one. For the
    // case mode, 5 is tried and read back, and later -1 and then 2 are set before the next read.
    // Extra arguments to query are a fetch mode and its own arguments, so the fetch after it shows
    // whether they took effect.
    compare({
        {"a", "new PDO", "", {S("sqlite::memory:")}},
        {"s", "a", "query", {S("SELECT 1"), I(99)}},
        {"r", "a", "setAttribute", {I(19), I(99)}},
        {"r", "a", "setAttribute", {I(8), I(5)}},
        {"r", "a", "getAttribute", {I(8)}},
        {"r", "a", "quote", {I(5)}},
        {"r", "a", "lastInsertId", {S("x")}},
        {"r", "a", "setAttribute", {I(17), I(1)}},
        {"r", "a", "getAttribute", {I(17)}},
        {"r", "a", "setAttribute", {I(12), I(1)}},
        {"r", "a", "getAttribute", {I(12)}},
        {"s", "a", "query", {S("SELECT 1 AS a"), I(7), I(0)}},
        {"r", "s", "fetch", {}},
        {"s", "a", "query", {S("SELECT 1 AS a"), I(2), I(0)}},
        {"r", "s", "fetch", {}},
        {"r", "a", "exec", {S("")}},
        {"s", "a", "query", {S("SELECT 1 AS a, 2 AS b"), I(7)}},
        {"s", "a", "query", {S("SELECT 1 AS a, 2 AS b"), I(7), I(1)}},
        {"r", "s", "fetch", {}},
        {"r", "a", "setAttribute", {I(8), I(-1)}},
        {"r", "a", "setAttribute", {I(8), I(2)}},
        {"r", "a", "getAttribute", {I(8)}},
        {"e", "new PDO", "", {S("sqlite::memory:"), N(), N(), M({{I(8), I(9)}})}},
    });
}

TEST(PdoOracle, Transactions) {
    // The table is created before beginTransaction because SQLite rolls back schema changes too;
    // created inside, it would vanish with the rollBack and the counts would fail. commit and
    // rollBack are first tried with no transaction open, and beginTransaction is tried again
    // inside one. The counts trace the effect: rows 1 and 2 are undone, giving 0, then row 3 is
    // committed, giving 1.
    compare({
        {"a", "new PDO", "", {S("sqlite::memory:")}},
        {"r", "a", "exec", {S("CREATE TABLE t(x)")}},
        {"r", "a", "inTransaction", {}},
        {"r", "a", "commit", {}},
        {"r", "a", "rollBack", {}},
        {"r", "a", "beginTransaction", {}},
        {"r", "a", "inTransaction", {}},
        {"r", "a", "beginTransaction", {}},
        {"r", "a", "exec", {S("INSERT INTO t VALUES (1), (2)")}},
        {"r", "a", "rollBack", {}},
        {"r", "a", "query", {S("SELECT count(*) FROM t")}},
        {"r", "r", "fetchColumn", {}},
        {"r", "a", "beginTransaction", {}},
        {"r", "a", "exec", {S("INSERT INTO t VALUES (3)")}},
        {"r", "a", "commit", {}},
        {"r", "a", "inTransaction", {}},
        {"r", "a", "lastInsertId", {}},
        {"r", "a", "lastInsertId", {I(5)}},
        {"r", "a", "query", {S("SELECT count(*) FROM t")}},
        {"r", "r", "fetchColumn", {}},
    });
}

// Connection a keeps the default error mode, b is silent and c gives warnings. On a, the value 1
// is already in the UNIQUE column, so the first execute collides; on b and c the first execute
// inserts it and the second collides. The calls to quote and execute(2) placed between reads of
// errorCode show whether a call that succeeds clears the stored error. The last step returns to a,
// and its index 34 is the one the departure names.
TEST(PdoOracle, ErrorModes) {
    // One connection per mode: php-cli's statements report by the mode of
    // their connection at the time of the error, the runtime's by the mode
    // copied at prepare, so no mode changes under a live statement here.
    compare({
        {"a", "new PDO", "", {S("sqlite::memory:")}},
        {"r", "a", "exec", {S("CREATE TABLE t(x UNIQUE); INSERT INTO t VALUES (1)")}},
        {"r", "a", "exec", {S("SELECT * FROM nope")}},
        {"r", "a", "errorInfo", {}},
        {"s", "a", "prepare", {S("INSERT INTO t VALUES (?)")}},
        {"r", "s", "execute", {L({I(1)})}},
        {"r", "a", "query", {S("SELECT * FROM nope")}},
        {"r", "a", "setAttribute", {ERRMODE, I(3)}},
        {"r", "a", "getAttribute", {ERRMODE}},
        {"b", "new PDO", "", {S("sqlite::memory:"), N(), N(), L({})}},
        {"r", "b", "setAttribute", {ERRMODE, I(0)}},
        {"r", "b", "exec", {S("CREATE TABLE t(x UNIQUE)")}},
        {"r", "b", "exec", {S("SELECT * FROM nope")}},
        {"r", "b", "errorCode", {}},
        {"r", "b", "errorInfo", {}},
        {"r", "b", "quote", {S("x")}},
        {"r", "b", "errorCode", {}},
        {"r", "b", "prepare", {S("SELEC 1")}},
        {"r", "b", "errorInfo", {}},
        {"s", "b", "prepare", {S("INSERT INTO t VALUES (?)")}},
        {"r", "s", "execute", {L({I(1)})}},
        {"r", "s", "execute", {L({I(1)})}},
        {"r", "s", "errorCode", {}},
        {"r", "s", "errorInfo", {}},
        {"r", "s", "errorInfo", {}},
        {"r", "s", "execute", {L({I(2)})}},
        {"r", "s", "errorCode", {}},
        {"c", "new PDO", "", {S("sqlite::memory:")}},
        {"r", "c", "setAttribute", {ERRMODE, I(1)}},
        {"r", "c", "exec", {S("CREATE TABLE t(x UNIQUE)")}},
        {"s", "c", "prepare", {S("INSERT INTO t VALUES (?)")}},
        {"r", "s", "execute", {L({I(1)})}},
        {"r", "s", "execute", {L({I(1)})}},
        {"r", "c", "query", {S("SELECT * FROM nope")}},
        {"r", "a", "query", {S("")}},
    },
            {{34, "E PDOException:SQLSTATE[HY000]: General error: 21 not an error:s4859303030",
              "a text without a statement is refused by the driver's prepare, not as an empty argument"}});
}

TEST(PdoOracle, FetchModes) {
    testsupport::install_test_native_guard();
    // The rows are chosen for their edge cases: the name 'a' occurs twice, so that groups and key
    // pairs meet a repeated key, one score is NULL and one is negative.
    const std::vector<Step> setup = {
        {"a", "new PDO", "", {S("sqlite::memory:")}},
        {"r", "a", "exec",
         {S("CREATE TABLE t(id INTEGER, name TEXT, score REAL);"
            "INSERT INTO t VALUES (1, 'a', 1.5), (2, 'b', NULL), (3, 'a', -0.25)")}},
    };
    std::vector<Step> steps = setup;
    // Each query replaces the statement in s, and call() below works on whatever s holds at that
    // point in the script. These helpers only append steps; nothing runs until compare().
    auto q = [&](const char* sql) { steps.push_back({"s", "a", "query", {S(sql)}}); };
    auto call = [&](const char* m, std::vector<dbscript::Arg> args) { steps.push_back({"r", "s", m, std::move(args)}); };
    // Three columns, so the key-pair mode 12 meets a column count it does not accept in the first
    // loop. Results of two columns and of one follow the loop.
    const char* all = "SELECT id, name, score FROM t ORDER BY id";
    for (int64_t mode : {2, 3, 4, 11, 12, 7, 6, 0, 99}) {
        q(all);
        call("fetch", {I(mode)});
    }
    q("SELECT id, name FROM t ORDER BY id");
    call("fetch", {I(12)});
    q("SELECT id FROM t");
    call("fetch", {I(12)});
    q("SELECT id FROM t");
    call("fetchAll", {I(12)});
    // A result without rows shows whether the column count is checked even when there is nothing
    // to fetch.
    q("SELECT id FROM t WHERE 0");
    call("fetchAll", {I(12)});
    // 0x10000 added to a mode groups the rows by their first column, and 0x30000 contains that bit
    // as well. With name selected first, grouping puts ids 1 and 3 under 'a' and id 2 under 'b'.
    for (int64_t mode : {2, 3, 4, 7, 11, 0, 6, 7 | 0x10000, 2 | 0x10000, 3 | 0x30000, 2 | 0x30000, 12}) {
        // Mode 12 gets two columns because it refuses three. Its key 'a' comes up twice, with the
        // values 1 and 3.
        q(mode == 12 ? "SELECT name, id FROM t ORDER BY id" : "SELECT name, id, score FROM t ORDER BY id");
        call("fetchAll", {I(mode)});
    }
    q(all);
    call("fetchAll", {I(7), I(1)});
    q(all);
    call("fetchAll", {I(7), I(9)});
    q(all);
    // Columns count from 0, so column 1 is name. The fetch takes 'a' from the first row, and
    // fetchAll without arguments takes 'b' and 'a' from the two rows left.
    call("setFetchMode", {I(7), I(1)});
    call("fetch", {});
    call("fetchAll", {});
    q(all);
    call("fetchColumn", {I(1)});
    // Columns -3 and 7 lie outside the three that exist. Since the result has just three rows, the
    // calls after these show whether a refused call uses up a row.
    call("fetchColumn", {I(-3)});
    call("fetchColumn", {I(7)});
    call("fetchColumn", {});
    call("fetchColumn", {});
    call("fetch", {});
    q(all);
    call("fetch", {I(5)});
    call("fetchObject", {});
    call("setFetchMode", {I(8)});
    call("rowCount", {});
    call("columnCount", {});
    call("getColumnMeta", {I(-1)});
    // The columns are 0 to 2, so 3 is the first index past the end.
    call("getColumnMeta", {I(3)});
    call("closeCursor", {});
    call("fetch", {});
    q("SELECT 1 AS id, 2 AS ID");
    call("fetch", {I(2)});
    // Under this case mode id and ID become one name, where the same query above kept them apart.
    // The setting stays on the connection for the rest of the script.
    steps.push_back({"r", "a", "setAttribute", {I(8), I(2)}});
    q("SELECT 1 AS id, 2 AS ID");
    call("fetch", {I(2)});
    q(all);
    steps.push_back({"r", "s", "foreach", {}});
    // The key comes twice as the integer 1 and once as the string '1'. PHP arrays treat these as
    // the same key, so the three values x, y and z belong in one group.
    q("SELECT 1 AS k, 'x' AS v UNION ALL SELECT 1, 'y' UNION ALL SELECT '1', 'z'");
    call("fetchAll", {I(7 | 0x10000)});
    q("SELECT 1 AS n, 'a' AS s");
    // Set while the statement from the query above is still open but unread. The later queries on
    // this connection run with stringifying on.
    steps.push_back({"r", "a", "setAttribute", {I(17), B(true)}});
    q("SELECT 5 AS n, 'a' AS s");
    call("fetch", {I(2)});
    q("SELECT 5 AS n, 'a' AS s");
    call("fetch", {I(12)});
    // FETCH_FUNC calls a built-in by name with each row's values (natural
    // types even under stringify).
    q(all);
    call("fetchAll", {I(10), S("max")});
    q(all);
    // gettype takes one argument but is given three column values per row, so this step covers a
    // built-in that rejects its call.
    call("fetchAll", {I(10), S("gettype")});
    const char* object_modes = "E PDOException:this fetch mode (objects) is not supported by Tavun yet; use PDO::FETCH_ASSOC:i0";
    // The indexes count the generated steps: 2 of setup, 18 from nine fetch modes, 8 from the
    // two-column, one-column and empty cases, 24 from twelve fetchAll modes and 15 up to the last
    // fetch before the object modes. That makes 67 the query and 68 the fetch in mode 5. One more
    // mode in either loop moves all four indexes up by 2.
    compare(steps,
            {{68, object_modes, "object fetch modes are not built"},
             {69, "E PDOException:fetchObject() is not supported by Tavun yet; use fetch(PDO::FETCH_ASSOC):i0",
              "object fetch modes are not built"},
             {70, object_modes, "object fetch modes are not built"},
             {74, "R b0", "getColumnMeta answers false beyond the last column"}});
}

// Rows of one statement share a layout of their keys; these results are
// ones where a layout is not one entry per column (a name used twice, by
// itself or beside the group column fetchAll's groups leave out) or is
// indexed (more than eight entries), each read by the row-building modes
// over two rows and by fetchAll, grouped or not, and again after the case
// mode made two names one. (Names that are decimal integers are left out:
// php-cli keeps them as string keys, and FETCH_NAMED gathers a twice-used
// name's values into a list; neither is built here.)
TEST(PdoOracle, RowLayouts) {
    testsupport::install_test_native_guard();
    std::vector<Step> steps = {{"a", "new PDO", "", {S("sqlite::memory:")}}};
    auto q = [&](const std::string& sql) { steps.push_back({"s", "a", "query", {S(sql)}}); };
    auto call = [&](const char* m, std::vector<dbscript::Arg> args) { steps.push_back({"r", "s", m, std::move(args)}); };
    std::string ten = "SELECT 'k' AS c0";
    // Gives "'k' AS c0, 2 AS c1" and so on up to "10 AS c9": ten distinct names, which is over the
    // eight entries where a layout becomes indexed.
    for (int i = 1; i < 10; i++) ten += ", " + std::to_string(i + 1) + " AS c" + std::to_string(i);
    // In order: a name repeated by itself, a repeated name beside a group column of its own, a
    // group column that shares its name with a value column, and the ten-column row. The second
    // and fourth keep one group key over both rows, while the first and third change it.
    const std::string results[] = {
        "SELECT 1 AS a, 'x' AS a UNION ALL SELECT 2, 'y'",
        "SELECT 'k' AS g, 1 AS a, 2 AS a, 3 AS b UNION ALL SELECT 'k', 3, 4, 5",
        "SELECT 'k' AS a, 1 AS a, 2 AS b UNION ALL SELECT 'j', 3, 4",
        ten + " UNION ALL " + ten,
    };
    for (const std::string& sql : results) {
        for (int64_t mode : {2, 3, 4}) {
            q(sql);
            call("fetch", {I(mode)});
            call("fetch", {I(mode)});
            // The results have two rows, so the third fetch reads past the end.
            call("fetch", {I(mode)});
        }
        // The last three modes group by the first column, so that column is missing from the rows
        // and their keys differ from those of the ungrouped modes.
        for (int64_t mode : {2, 3, 4, 2 | 0x10000, 4 | 0x10000, 3 | 0x30000}) {
            q(sql);
            call("fetchAll", {I(mode)});
        }
    }
    q(ten);
    call("fetch", {I(11)});
    steps.push_back({"r", "a", "setAttribute", {I(8), I(1)}});
    q("SELECT 1 AS Mixed, 2 AS mixed UNION ALL SELECT 3, 4");
    // The two fetches read different rows of one statement: mode 2 gets the row 1, 2 and mode 4
    // gets the row 3, 4.
    call("fetch", {I(2)});
    call("fetch", {I(4)});
    steps.push_back({"r", "a", "setAttribute", {I(8), I(0)}});
    // The same text as before the case mode changed. A layout kept from that earlier query would
    // show up here as merged names.
    q("SELECT 1 AS Mixed, 2 AS mixed UNION ALL SELECT 3, 4");
    call("fetch", {I(2)});
    call("fetch", {I(4)});
    compare(steps);
}

TEST(PdoOracle, BindingAndBoundColumns) {
    // bindParam ties :id to the variable x, not to its value, so execute without arguments reads x
    // afresh: first 2, then the string "7abc" under an integer type. The name and v values bound
    // earlier stay in force for those runs. Names are given both with and without the colon. For
    // bindColumn, the "=" steps after the fetch are what reveal the values written to n, i and b;
    // unused, bound as "NAME", is read last to show whether the name matched in another case.
    compare({
                {"a", "new PDO", "", {S("sqlite::memory:")}},
                {"r", "a", "exec", {S("CREATE TABLE t(id INTEGER, name TEXT, v)")}},
                {"s", "a", "prepare", {S("INSERT INTO t VALUES (:id, :name, :v)")}},
                {"r", "s", "bindValue", {S(":id"), I(1)}},
                {"r", "s", "bindValue", {S("name"), S("one")}},
                {"r", "s", "bindValue", {S(":v"), I(25), I(1)}},
                {"r", "s", "execute", {}},
                {"x", "", "=", {I(2)}},
                {"r", "s", "bindParam", {S(":id"), Ref("x"), I(1)}},
                {"r", "s", "execute", {}},
                {"x", "", "=", {S("7abc")}},
                {"r", "s", "execute", {}},
                {"r", "s", "bindValue", {I(0), I(1)}},
                {"r", "s", "execute", {M({{S("id"), I(9)}, {S(":name"), S("nine")}, {S("v"), N()}})}},
                {"r", "s", "execute", {L({I(10), S("ten"), B(true)})}},
                {"r", "s", "rowCount", {}},
                {"r", "s", "execute", {M({{S(":nope"), I(1)}})}},
                {"q", "a", "prepare", {S("SELECT id, name, v FROM t ORDER BY rowid")}},
                {"r", "q", "bindColumn", {S("name"), Ref("n")}},
                {"r", "q", "bindColumn", {I(1), Ref("i"), I(2)}},
                {"r", "q", "bindColumn", {S("NAME"), Ref("unused")}},
                {"r", "q", "bindColumn", {I(3), Ref("b"), I(5)}},
                {"r", "q", "execute", {}},
                {"r", "q", "fetch", {I(6)}},
                {"r", "", "=", {Var("n")}},
                {"r", "", "=", {Var("i")}},
                {"r", "", "=", {Var("b")}},
                {"r", "q", "fetchAll", {I(3)}},
                {"r", "", "=", {Var("unused")}},
            },
            {{16, "E PDOException:SQLSTATE[HY000]: General error: 25 column index out of range:s4859303030",
              "an unknown parameter name is reported as the SQLite driver's range error"}});
}

TEST(PdoOracle, Sqlite3Classes) {
    // The steps share one database, so earlier failures set what lastErrorCode and lastErrorMsg
    // report later. Three rows are fetched with columnType read after each, and a fourth fetch
    // runs past the end; the departure at step 26 then still gives the type of v in the third row,
    // NULL. Parameter 2 of p is first tied to x and later given the plain value 8, so changing x
    // to 3 afterwards shows whether the old tie is gone. Statement i fails on the duplicate 'a'
    // once before enableExceptions and once after.
    compare({
        {"d", "new SQLite3", "", {S("")}},
        {"r", "d", "exec", {S("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT UNIQUE, v)")}},
        {"r", "d", "exec", {S("INSERT INTO t(name, v) VALUES ('a', 1.5), ('b', x'00ff'), ('c', NULL)")}},
        {"r", "d", "changes", {}},
        {"r", "d", "lastInsertRowID", {}},
        {"r", "d", "exec", {S("INSERT INTO t(name) VALUES ('a')")}},
        {"r", "d", "lastErrorCode", {}},
        {"r", "d", "lastExtendedErrorCode", {}},
        {"r", "d", "lastErrorMsg", {}},
        {"r", "d", "lastErrorMsg", {}},
        {"r", "d", "changes", {}},
        {"r", "d", "lastErrorCode", {}},
        {"r", "d", "exec", {S("SELEC 1")}},
        {"r", "d", "lastErrorCode", {}},
        {"q", "d", "query", {S("SELECT id, name, v FROM t ORDER BY id")}},
        {"r", "q", "numColumns", {}},
        {"r", "q", "columnName", {I(1)}},
        {"r", "q", "columnName", {I(5)}},
        {"r", "q", "columnType", {I(0)}},
        {"r", "q", "fetchArray", {}},
        {"r", "q", "columnType", {I(2)}},
        {"r", "q", "fetchArray", {I(1)}},
        {"r", "q", "columnType", {I(2)}},
        {"r", "q", "fetchArray", {I(2)}},
        {"r", "q", "columnType", {I(2)}},
        {"r", "q", "fetchArray", {}},
        {"r", "q", "columnType", {I(2)}},
        {"r", "q", "reset", {}},
        {"r", "q", "fetchArray", {I(2)}},
        {"r", "q", "finalize", {}},
        {"r", "q", "fetchArray", {}},
        {"r", "d", "querySingle", {S("SELECT name FROM t ORDER BY id")}},
        {"r", "d", "querySingle", {S("SELECT id, name FROM t ORDER BY id"), B(true)}},
        {"r", "d", "querySingle", {S("SELECT id FROM t WHERE 0")}},
        {"r", "d", "querySingle", {S("SELECT id FROM t WHERE 0"), B(true)}},
        {"r", "d", "query", {S("")}},
        {"r", "d", "prepare", {S("   ")}},
        {"r", "d", "prepare", {S("SELEC 1")}},
        {"p", "d", "prepare", {S("SELECT :a AS a, ? AS b; SELECT 2")}},
        {"r", "p", "paramCount", {}},
        {"r", "p", "readOnly", {}},
        {"r", "p", "getSQL", {}},
        {"r", "p", "bindValue", {S("a"), N(), I(1)}},
        {"r", "p", "bindValue", {I(2), S("s"), I(5)}},
        {"r", "p", "bindValue", {S("@a"), I(1)}},
        {"x", "", "=", {I(1)}},
        {"r", "p", "bindParam", {I(2), Ref("x")}},
        {"res", "p", "execute", {}},
        {"r", "res", "fetchArray", {I(1)}},
        {"x", "", "=", {B(true)}},
        {"res2", "p", "execute", {}},
        {"r", "res", "fetchArray", {I(1)}},
        {"r", "p", "bindValue", {I(2), I(8)}},
        {"x", "", "=", {I(3)}},
        {"res", "p", "execute", {}},
        {"r", "res", "fetchArray", {I(3)}},
        {"r", "p", "clear", {}},
        {"res", "p", "execute", {}},
        {"r", "res", "fetchArray", {I(2)}},
        {"r", "p", "close", {}},
        {"r", "res", "fetchArray", {I(2)}},
        {"r", "p", "paramCount", {}},
        {"i", "d", "prepare", {S("INSERT INTO t(name) VALUES (?)")}},
        {"r", "i", "bindValue", {I(1), S("a")}},
        {"r", "i", "execute", {}},
        {"r", "d", "lastErrorCode", {}},
        {"r", "d", "enableExceptions", {B(true)}},
        {"r", "d", "enableExceptions", {B(true)}},
        {"r", "d", "exec", {S("SELEC 1")}},
        {"r", "i", "execute", {}},
        {"r", "d", "escapeString", {S("it's")}},
        {"r", "SQLite3::", "escapeString", {S("a'b''")}},
        {"r", "SQLite3::", "version", {}},
        {"r", "d", "nosuch", {}},
        {"r", "d", "close", {}},
        {"r", "d", "close", {}},
        {"r", "d", "exec", {S("SELECT 1")}},
        {"r", "d", "escapeString", {S("'")}},
        {"e", "new SQLite3", "", {S("/nonexistent-dir/x.db")}},
    },
            {{11, "R i0", "a successful method resets the stored error"},
             {26, "R i5", "columnType keeps the types of the last row returned"},
             {36, "R b0", "a text without a statement prepares nothing"},
             {60, "R b0", "a result keeps its statement after the statement handle is closed"},
             {61, "E Error:" + std::string("The SQLite3Stmt object has not been correctly initialised or is already closed:i0"),
              "a closed statement names its own class"}});
}

// Binding by name, the expanded text, column names by index and the
// warnings of query and querySingle, beside php-cli's sqlite3.
TEST(PdoOracle, Sqlite3NamesTextsAndPrepareWarnings) {
    // SQLite numbers the parameters :n, @m and $o as 1, 2 and 3, while ?5 asks for 5 itself, so
    // the count is 5 and number 4 has no name. n is bound twice, 7 and then 'x', and getSQL(true)
    // follows the bindings so that the expanded text shows what each parameter ended up with. The
    // result's columns are 0 to 3, which puts -1 and 4 just outside. enableExceptions comes near
    // the end because the warnings must be seen before it takes effect.
    compare({
        {"d", "new SQLite3", "", {S("")}},
        {"r", "d", "querySingle", {S("SELECT 1 AS a, 2 AS b, 3 AS a"), B(true)}},
        {"p", "d", "prepare", {S("SELECT :n AS n, @m AS m, $o AS o, ?5 AS f")}},
        {"r", "p", "paramCount", {}},
        {"r", "p", "bindValue", {I(0), I(1)}},
        {"r", "p", "bindValue", {S("n"), I(7)}},
        {"r", "p", "bindValue", {S("m"), I(8)}},
        {"r", "p", "bindValue", {S("@m"), I(8)}},
        {"r", "p", "bindValue", {S("$o"), F(1.5)}},
        {"r", "p", "bindValue", {S(":n"), S("x"), I(5)}},
        {"r", "p", "bindValue", {I(5), S("it's")}},
        {"r", "p", "getSQL", {B(true)}},
        {"r", "p", "getSQL", {B(false)}},
        {"res", "p", "execute", {}},
        {"r", "res", "columnType", {I(0)}},
        {"r", "res", "columnName", {I(-1)}},
        {"r", "res", "columnName", {I(3)}},
        {"r", "res", "columnName", {I(4)}},
        {"r", "res", "fetchArray", {I(3)}},
        {"r", "res", "fetchArray", {I(0)}},
        {"r", "d", "exec", {S("CREATE TABLE t(a)")}},
        {"r", "d", "querySingle", {S("SELECT * FROM nosuch")}},
        {"r", "d", "lastErrorCode", {}},
        {"r", "d", "query", {S("SELECT * FROM nosuch")}},
        {"r", "d", "lastErrorMsg", {}},
        {"r", "d", "prepare", {S("SELECT * FROM nosuch")}},
        {"r", "d", "enableExceptions", {B(true)}},
        {"r", "d", "query", {S("SELEC 1")}},
        {"r", "d", "querySingle", {S("SELEC 1")}},
    });
}

}  // namespace
