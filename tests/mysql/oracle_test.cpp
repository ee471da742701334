// PDO on MariaDB beside php-cli 8.2's pdo_mysql (mysqlnd) against the same
// server: one script of calls per topic run by both, every step's result,
// exception and warning compared. Deliberate differences are listed per
// step with their reason.
#include <gtest/gtest.h>

#include "db/script.h"
#include "mysql/server.h"

using namespace tavun;
using dbscript::Step;
using dbscript::Var;
using oracle::B;
using oracle::I;
using oracle::L;
using oracle::M;
using oracle::N;
using oracle::S;

namespace {

// One step where the native result is meant to differ from php's. The native side is still pinned
// to an exact text, so a listed difference is checked rather than skipped.
struct Departure {
    // Zero-based index into the whole list, counting the connection that open_steps() puts at 0.
    // Adding or removing a step before it means renumbering.
    size_t step;
    // The full result in the runners' own notation, as in the lists below: "R " begins a returned
    // value, "E " an exception.
    std::string expected;
    std::string reason;
};

// Runs the steps natively, then through php, and matches the results by index. Both runs use the
// same server one after the other, so a script has to reset what it leaves behind; the DROP TABLE
// IF EXISTS steps do that, and also restart AUTO_INCREMENT so that both runs see the same ids.
void compare(const std::vector<Step>& steps, const std::vector<Departure>& departures = {}) {
    std::vector<std::string> native = dbscript::run_native(steps);
    ASSERT_EQ(native.size(), steps.size());
    // Without php the native run has still happened, but only its number of results is checked;
    // the departures below are not looked at either.
    if (!tavun_test::php_oracle()) return;
    std::vector<std::string> php = dbscript::run_php(steps);
    // The php text is printed on a mismatch because a script that stops early shows up here as too
    // few results. The check also keeps the indexing below in range.
    ASSERT_EQ(php.size(), steps.size()) << dbscript::php_text(steps);
    for (const Departure& d : departures) {
        ASSERT_LT(d.step, native.size());
        EXPECT_EQ(native[d.step], d.expected) << "departure at step " << d.step << ": " << d.reason;
        // php's answer gives way to the expected text, so the loop below compares this step like
        // the others without reporting the accepted difference.
        php[d.step] = d.expected;
    }
    // EXPECT rather than ASSERT lets every differing step be reported. Steps share variables, so
    // one early difference can cause later ones; read the lowest number first.
    for (size_t i = 0; i < steps.size(); i++)
        EXPECT_EQ(native[i], php[i]) << "step " << i << ": " << steps[i].recv << "->" << steps[i].method;
}

const Pval EMULATE = I(20);
const int64_t FETCH_ASSOC = 2, FETCH_NUM = 3;

// Gives the connection as step 0, stored in the variable db that later steps call. Entry n of a
// test's own list, counted from 0, therefore becomes step n + 1.
std::vector<Step> open_steps(mysql_test::MariaDb* m, const std::string& dsn) {
    (void)m;
    // The fields are the variable that takes the result, the receiver, the method and the
    // arguments. The user and password are those the server's init.sql creates.
    return {{"db", "new PDO", "", {S(dsn), S("app"), S("secret")}}};
}

}  // namespace

TEST(MysqlOracle, ValuesOfEveryTypeEmulatedAndNative) {
    // Declares m and leaves the test body when there is no server, so it must stand in the body
    // itself, before the first use of m.
    MARIADB_REQUIRE(m);
    auto steps = open_steps(m, m->tcp_dsn());
    // Row 1 holds extreme values and row 2 zeros, empty strings and early dates. They are read
    // first with emulated prepares, then again with EMULATE off. The BIT column has its own query
    // in the first half, which confines the departure to one step; the later SELECT * includes it.
    std::vector<Step> more = {
        {"r", "db", "exec", {S("DROP TABLE IF EXISTS vals")}},
        {"r", "db", "exec",
         {S("CREATE TABLE vals (id INT PRIMARY KEY, ti TINYINT, si SMALLINT UNSIGNED, bi BIGINT, ub BIGINT UNSIGNED, "
            "fl FLOAT, db DOUBLE, de DECIMAL(8,3), vc VARCHAR(20), bl BLOB, dt DATETIME(3), d DATE, t TIME, "
            "y YEAR, bt BIT(12), e ENUM('a','b'), j JSON, nu INT)")}},
        {"r", "db", "exec",
         {S("INSERT INTO vals VALUES (1, -128, 65535, -9223372036854775808, 18446744073709551615, 0.1, 1e300, "
            "-12.5, 'héllo', x'00FF27', '2024-01-02 03:04:05.5', '2024-02-29', '-838:59:59', 2024, b'101', 'b', "
            "'{\"a\": 1}', NULL), (2, 0, 0, 0, 0, 0, 0, 0, '', '', '1000-01-01', '1000-01-01', '00:00:00', 1901, "
            "b'0', 'a', '[]', 5)")}},
        {"r", "db", "query", {S("SELECT id, ti, si, bi, ub, fl, db, de, vc, bl, dt, d, t, y, e, j, nu FROM vals ORDER BY id")}},
        {"rows", "r", "fetchAll", {I(FETCH_ASSOC)}},
        {"r", "db", "query", {S("SELECT bt FROM vals ORDER BY id")}},
        {"rows", "r", "fetchAll", {I(FETCH_NUM)}},
        {"r", "db", "setAttribute", {EMULATE, B(false)}},
        {"s", "db", "prepare", {S("SELECT * FROM vals WHERE id >= ? ORDER BY id")}},
        {"r", "s", "execute", {L({I(1)})}},
        {"rows", "s", "fetchAll", {I(FETCH_ASSOC)}},
        {"r", "s", "rowCount", {}},
        {"r", "s", "columnCount", {}},
        {"r", "db", "query", {S("SELECT 1 + 1 AS two, 'x' AS s, NULL AS n, 2.5 AS f, CAST(1.5 AS DOUBLE) AS dd")}},
        {"rows", "r", "fetchAll", {I(FETCH_NUM)}},
    };
    steps.insert(steps.end(), more.begin(), more.end());
    // BIT(12) needs two bytes, so b'101' arrives as 0005 and b'0' as 0000, shown in hex after the
    // s.
    compare(steps, {{7, "R a{i0=a{i0=s0005,},i1=a{i0=s0000,},}",
                     "text rows give a BIT column's bytes as the server sends them; binary rows give the number"}});
}

TEST(MysqlOracle, QuotingStatementsAndErrors) {
    MARIADB_REQUIRE(m);
    auto steps = open_steps(m, m->socket_dsn());
    // The length 8 keeps the text after the embedded NUL: 3 + 1 + 4 bytes. The failing exec runs
    // once before and once after the change to silent mode, to cover both ways of reporting. By
    // the late prepared SELECT the UPDATE has renamed everyone to 'x' and the rollback has undone
    // only the DELETE, so "Ann" matches nothing and the row comes from id = 1.
    std::vector<Step> more = {
        {"r", "db", "quote", {S("O'Reilly \\ \"x\"\n\r\x1a")}},
        {"r", "db", "quote", {S(std::string("nul\0byte", 8))}},
        {"r", "db", "exec", {S("DROP TABLE IF EXISTS people")}},
        {"r", "db", "exec", {S("CREATE TABLE people (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(40))")}},
        {"s", "db", "prepare", {S("INSERT INTO people (name) VALUES (:name)")}},
        {"r", "s", "execute", {M({{S("name"), S("O'Reilly")}})}},
        {"r", "db", "lastInsertId", {}},
        {"r", "s", "execute", {M({{S(":name"), S("Ann")}})}},
        {"r", "db", "lastInsertId", {}},
        {"r", "s", "rowCount", {}},
        {"r", "s", "execute", {L({})}},
        {"r", "db", "query", {S("SELECT name FROM people ORDER BY id")}},
        {"rows", "r", "fetchAll", {I(7)}},
        {"r", "db", "exec", {S("UPDATE people SET name = 'x'")}},
        {"r", "db", "exec", {S("SELECT nothing FROM nowhere")}},
        {"r", "db", "errorCode", {}},
        {"r", "db", "setAttribute", {I(3), I(0)}},
        {"r", "db", "exec", {S("SELECT nothing FROM nowhere")}},
        {"r", "db", "errorInfo", {}},
        {"r", "db", "beginTransaction", {}},
        {"r", "db", "inTransaction", {}},
        {"r", "db", "exec", {S("DELETE FROM people")}},
        {"r", "db", "rollBack", {}},
        {"r", "db", "inTransaction", {}},
        {"r", "db", "query", {S("SELECT COUNT(*) FROM people")}},
        {"r", "r", "fetchColumn", {}},
        {"r", "db", "getAttribute", {I(0)}},
        {"r", "db", "getAttribute", {EMULATE}},
        {"r", "db", "getAttribute", {I(16)}},
        {"r", "db", "getAttribute", {I(7)}},
        {"r", "db", "setAttribute", {EMULATE, B(false)}},
        {"s", "db", "prepare", {S("SELECT id, name FROM people WHERE name = ? OR id = ?")}},
        {"r", "s", "execute", {L({S("Ann"), I(1)})}},
        {"rows", "s", "fetchAll", {I(FETCH_NUM)}},
        {"r", "s", "execute", {L({S("Ann")})}},
        {"r", "db", "prepare", {S("SELECT ? AND :x")}},
        {"e", "new PDO", "", {S(m->socket_dsn()), S("app"), S("wrong")}},
        {"e", "new PDO", "", {S("mysql:host=no-such-host.invalid;dbname=shop"), S("app"), S("secret")}},
    };
    steps.insert(steps.end(), more.begin(), more.end());
    // Steps 11, 36 and 38 are entries 10, 35 and 37 of the list above: the empty execute, the
    // prepare mixing ? with :x, and the unknown host.
    compare(steps,
            {{11,
              "E PDOException:SQLSTATE[HY093]: Invalid parameter number: number of bound variables does not match "
              "number of tokens:s4859303933",
              "an empty argument list for a statement with a placeholder is refused before anything is sent"},
             {36, "R b0", "the silent error mode answers false without the warning mysqlnd's parser adds"},
             {38,
              "E PDOException:SQLSTATE[HY000] [2002] php_network_getaddresses: getaddrinfo for no-such-host.invalid "
              "failed: No such host is known.:i2002",
              "a host that does not resolve has one fixed text, not the resolver's"}});
}

// PDO::MYSQL_ATTR_USE_BUFFERED_QUERY set and read by the script, by
// setAttribute and by the constructor's options: with it off, another
// statement on the connection fails with 2014 while a result is open, and
// works again once the result is closed or read to its end. PDO's
// ATTR_TIMEOUT and attribute 1000 are the driver's (SQLite takes the
// time-out, not 1000).
TEST(MysqlOracle, UnbufferedQueries) {
    MARIADB_REQUIRE(m);
    auto steps = open_steps(m, m->tcp_dsn());
    const Pval BUFFERED = I(1000), TIMEOUT = I(2);
    // Results go to r while st keeps the open statement, since overwriting st could release it and
    // end the conflict under test. On db2 the three rows take fetchColumn calls before and after
    // the refused exec; the fourth call finds the end, and only then is exec tried again.
    std::vector<Step> more = {
        {"r", "db", "getAttribute", {BUFFERED}},
        {"r", "db", "setAttribute", {BUFFERED, B(false)}},
        {"r", "db", "getAttribute", {BUFFERED}},
        {"r", "db", "setAttribute", {TIMEOUT, I(5)}},
        {"st", "db", "query", {S("SELECT seq FROM seq_1_to_5")}},
        {"r", "st", "fetch", {I(FETCH_NUM)}},
        {"r", "db", "query", {S("SELECT 1")}},
        {"r", "db", "exec", {S("DO 1")}},
        {"s2", "db", "prepare", {S("SELECT 2")}},
        {"r", "s2", "execute", {}},
        {"r", "st", "fetch", {I(FETCH_NUM)}},
        {"r", "st", "closeCursor", {}},
        {"r", "db", "exec", {S("DO 1")}},
        {"st", "db", "query", {S("SELECT seq FROM seq_1_to_3")}},
        {"rows", "st", "fetchAll", {I(FETCH_NUM)}},
        {"r", "db", "exec", {S("DO 1")}},
        {"db2", "new PDO", "", {S(m->tcp_dsn()), S("app"), S("secret"), M({{BUFFERED, B(false)}})}},
        {"r", "db2", "getAttribute", {BUFFERED}},
        {"st2", "db2", "query", {S("SELECT seq FROM seq_1_to_3")}},
        {"r", "st2", "fetchColumn", {}},
        {"r", "db2", "exec", {S("DO 1")}},
        {"r", "db2", "errorInfo", {}},
        {"r", "st2", "fetchColumn", {}},
        {"r", "st2", "fetchColumn", {}},
        {"r", "st2", "fetchColumn", {}},
        {"r", "db2", "exec", {S("DO 1")}},
        {"lite", "new PDO", "", {S("sqlite::memory:")}},
        {"r", "lite", "setAttribute", {BUFFERED, I(1)}},
        {"r", "lite", "setAttribute", {TIMEOUT, I(1)}},
        {"r", "lite", "getAttribute", {BUFFERED}},
    };
    steps.insert(steps.end(), more.begin(), more.end());
    // No departures here: every step has to equal php's, error texts included.
    compare(steps);
}
