// The PostgreSQL driver against PostgreSQL 15 started by the test (see
// pg_server.h): every authentication method and sslmode, verify-full against
// the run's CA, typed rows, statements, quoting under both settings of
// standard_conforming_strings, the error texts beside php-cli's pdo_pgsql on
// the same server, and a scripted server (pg_script_server.py) for the
// answers a real server does not give.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/pgsql.h"
#include "db/pg_server.h"
#include "db/script.h"
#include "db/types.h"
#include "gcheap/heap_fixture.h"
#include "ini/ini.h"
#include "support/oracle_process.h"
#include "support/pdo_rows.h"
#include "support/work_count.h"

using namespace tavun;
using dbscript::Step;
using oracle::B;
using oracle::I;
using oracle::M;
using oracle::N;
using oracle::S;

namespace {

// The first call starts the server, which takes an initdb and an openssl run, and later calls hand
// back the same one. Tests reach it after PG_REQUIRE(), which turns a failed start into a message.
// Without that check a failed start would go on with port 0 in its DSNs.
pgtest::Server& srv() { return pgtest::server(); }

std::string hex(std::string_view s) { return oracle::hexs(s); }
// The line run_native prints for a string result: "R " for a returned value, "s" for a string,
// then its bytes in hex. str("2") gives "R s32". Hex keeps quotes, line breaks and zero bytes from
// disturbing the one-line-per-step form.
std::string str(std::string_view s) { return "R s" + hex(s); }

// The connection's user and whether it runs over TLS, as the server sees it.
const char* WHO = "SELECT current_user || ' ' || ssl::text FROM pg_stat_ssl WHERE pid = pg_backend_pid()";

// Connects and asks WHO: "R s<hex>" of "user ssl", or the exception line.
std::string login(const std::string& dsn, const char* user, const char* password) {
    // A null user or password is passed as a PHP null rather than an empty string, which leaves
    // the credentials to the DSN; the case with user= and password= in its DSN depends on this.
    auto lines = dbscript::run_native({
        {"c", "new PDO", "", {S(dsn), user ? S(user) : N(), password ? S(password) : N()}},
        {"q", "c", "query", {S(WHO)}},
        {"r", "q", "fetchColumn", {}},
    });
    return lines[0].rfind("E ", 0) == 0 ? lines[0] : lines[2];
}

// Each row of the table makes its own connection and asks the server who it is and whether TLS is
// on, so a case passes by what the server saw and not by what the driver believes. The user picks
// the authentication method through the lines of pg_hba.conf that pg_server.h writes, and sslmode
// picks the stream.
TEST(PgsqlServer, AuthenticationMethodsAndSslModes) {
    // The macro holds FAIL, GTEST_SKIP and ASSERT_TRUE, which return from the enclosing function.
    // It therefore has to stand in the test body itself: inside a helper it would leave the helper
    // and let the test run on.
    PG_REQUIRE();
    // The server's certificate is signed by ca; other_ca is a valid authority that did not sign
    // it. The same sslmode with one or the other thus separates a checked chain from an unchecked
    // one.
    const std::string ca = "sslrootcert=" + srv().ca, other = "sslrootcert=" + srv().other_ca;
    struct Case {
        std::string dsn;
        const char* user;
        const char* password;
        std::string expected;  // a full line, or the start of one ending in "..."
    };
    const Case cases[] = {
        {srv().dsn("sslmode=disable"), "scram_user", "scram-pass", str("scram_user false")},
        {srv().dsn(), "scram_user", "scram-pass", str("scram_user true")},
        {srv().dsn("sslmode=require"), "scram_user", "scram-pass", str("scram_user true")},
        {srv().dsn("sslmode=verify-ca;" + ca), "scram_user", "scram-pass", str("scram_user true")},
        {srv().dsn("sslmode=verify-full;" + ca), "scram_user", "scram-pass", str("scram_user true")},
        {srv().dsn("sslmode=verify-full;user=scram_user;password='scram-pass';" + ca), nullptr, nullptr,
         str("scram_user true")},
        {srv().dsn("sslmode=allow"), "md5_user", "md5-pass", str("md5_user false")},
        {srv().dsn("sslmode=verify-full;" + ca), "md5_user", "md5-pass", str("md5_user true")},
        {srv().dsn("sslmode=verify-full;" + ca), "pw_user", "pw-pass", str("pw_user true")},
        {srv().dsn("sslmode=require;" + ca), "pw_user", "pw-pass", str("pw_user true")},
        // A server set to "password" gets it as it asks, over whatever
        // stream sslmode made.
        {srv().dsn("sslmode=disable"), "pw_user", "pw-pass", str("pw_user false")},
        {srv().dsn(), "pw_user", "pw-pass", str("pw_user true")},
        {srv().dsn("sslmode=require"), "pw_user", "pw-pass", str("pw_user true")},
        // Rejected passwords: the server's text, sqlstate 08006.
        {srv().dsn(), "scram_user", "wrong",
         "E PDOException:SQLSTATE[08006] [7] FATAL:  password authentication failed for user \"scram_user\":i7"},
        {srv().dsn("sslmode=disable"), "md5_user", "wrong",
         "E PDOException:SQLSTATE[08006] [7] FATAL:  password authentication failed for user \"md5_user\":i7"},
        {srv().dsn("sslmode=verify-full;" + ca), "pw_user", "wrong",
         "E PDOException:SQLSTATE[08006] [7] FATAL:  password authentication failed for user \"pw_user\":i7"},
        // Certificates: a name the certificate does not hold, a CA that did
        // not sign it, verify-ca without a CA file.
        {srv().dsn("sslmode=verify-full;" + ca, "127.0.0.1"), "scram_user", "scram-pass",
         "E PDOException:SQLSTATE[08006] [7] SSL error: ..."},
        {srv().dsn("sslmode=verify-full;" + other), "scram_user", "scram-pass",
         "E PDOException:SQLSTATE[08006] [7] SSL error: ..."},
        {srv().dsn("sslmode=verify-ca;" + other), "scram_user", "scram-pass",
         "E PDOException:SQLSTATE[08006] [7] SSL error: ..."},
        {srv().dsn("sslmode=verify-ca"), "scram_user", "scram-pass",
         "E PDOException:SQLSTATE[08006] [7] root certificate file is required for sslmode \"verify-ca\" "
         "(sslrootcert):i7"},
    };
    // An expected text ending in "..." is compared without its last three characters, as a prefix.
    // The certificate cases use it because the words after "SSL error: " come from the TLS
    // library. Every other case must match to the last byte, including the ":i7" that carries the
    // exception's code.
    for (const Case& c : cases) {
        std::string got = login(c.dsn, c.user, c.password);
        if (c.expected.ends_with("..."))
            EXPECT_EQ(got.rfind(c.expected.substr(0, c.expected.size() - 3), 0), 0u) << c.dsn << "\n" << got;
        else
            EXPECT_EQ(got, c.expected) << c.dsn << " as " << (c.user ? c.user : "-");
    }
}

// The DSN leaves dbname out, so the login works because pg_server.h creates a database called
// scram_user beside the user of that name. The second half needs no server: it asks for a port
// nobody listens on and a host that does not resolve.
TEST(PgsqlServer, StartupSettingsAndConnectFailures) {
    PG_REQUIRE();
    // Without dbname the user's name is the database; application_name is
    // sent; the server's version is kept.
    auto lines = dbscript::run_native({
        {"c", "new PDO", "",
         {S("pgsql:host=localhost;port=" + std::to_string(srv().port) + ";application_name=tavun-test"),
          S("scram_user"), S("scram-pass")}},
        {"q", "c", "query", {S("SELECT current_database() || ' ' || current_setting('application_name')")}},
        {"r", "q", "fetchColumn", {}},
        {"r", "c", "getAttribute", {I(4)}},
        {"r", "c", "getAttribute", {I(5)}},
        {"r", "c", "getAttribute", {I(16)}},
    });
    EXPECT_EQ(lines[2], str("scram_user tavun-test"));
    // A prefix is enough here: the answer comes from the installed server, whose minor release
    // after "15." differs between machines. The two attributes below are fixed by the driver and
    // compared whole.
    EXPECT_EQ(lines[3].rfind("R s" + hex("15."), 0), 0u) << lines[3];
    EXPECT_EQ(lines[4], str("16.0"));
    EXPECT_EQ(lines[5], str("pgsql"));

    net_test::ClosedPort held;
    // The number is kept because the expected message quotes it. The numeric host leaves a single
    // address to try, where localhost may resolve to an IPv6 and an IPv4 one.
    const int closed = held.port();
    std::string refused = login("pgsql:host=127.0.0.1;port=" + std::to_string(closed), "u", "p");
    // Error 111 is ECONNREFUSED on Linux, so this text holds for that platform. The line breaks
    // and tabs are part of the message.
    EXPECT_EQ(refused, "E PDOException:SQLSTATE[08006] [7] could not connect to server: Connection refused (os error "
                       "111)\n\tIs the server running on host \"127.0.0.1\" and accepting\n\tTCP/IP connections on port " +
                           std::to_string(closed) + "?:i7");
    // The .invalid top-level domain is reserved and does not resolve, so the lookup fails whatever
    // network the test runs on.
    EXPECT_EQ(login("pgsql:host=no-such-host.invalid", "u", "p"),
              "E PDOException:SQLSTATE[08006] [7] could not translate host name \"no-such-host.invalid\" to address: "
              "Unknown host:i7");
}

// The credentials travel inside the DSN, so "new PDO" needs one argument. Tests that call
// db::pgsql::connect directly cut the first six characters, "pgsql:", because that function takes
// what follows the driver's prefix.
std::string scram_dsn() { return srv().dsn("user=scram_user;password=scram-pass"); }

// Two scripts share the work. The first runs a wide query under column names and then a time zone
// query through fetch and getColumnMeta. The second fetches the wide row by position, so that its
// cells can be checked one by one.
TEST(PgsqlServer, TypedRowsAndColumns) {
    PG_REQUIRE();
    // SET TIME ZONE 'UTC' comes before the query whose timestamptz is read. The server renders
    // that type in the session's zone, so without this step the expected text would depend on the
    // machine.
    auto lines = dbscript::run_native({
        {"c", "new PDO", "", {S(scram_dsn())}},
        {"q", "c", "query",
         {S("SELECT 42::int4 AS i4, (-7)::int2 AS i2, 9000000000::int8 AS i8, 16384::oid AS o, 1.5::float8 AS f8, "
            "2.50::numeric AS num, true AS t, false AS f, '\\x00ff41'::bytea AS by, ''::bytea AS empty, "
            "'{\"a\": [1, 2]}'::json AS js, '{\"a\": 1}'::jsonb AS jb, "
            "timestamp '2024-01-02 03:04:05.25' AS ts, timestamptz '2024-01-02 03:04:05+00' AS tz, "
            "date '2024-02-29' AS d, NULL::int4 AS nul, 'é'::text AS tx")}},
        {"r", "c", "exec", {S("SET TIME ZONE 'UTC'")}},
        {"q", "c", "query", {S("SELECT timestamptz '2024-01-02 03:04:05+02' AS tz, interval '1 day 2 hours' AS iv")}},
        {"r", "q", "fetch", {I(3)}},
        {"m", "q", "getColumnMeta", {I(0)}},
    });
    ASSERT_EQ(lines[0], "R HPDO");
    // The first query's row, fetched natively: each cell by its type.
    auto row = dbscript::run_native({
        {"c", "new PDO", "", {S(scram_dsn())}},
        {"r", "c", "exec", {S("SET TIME ZONE 'UTC'")}},
        {"q", "c", "query",
         {S("SELECT 42::int4, (-7)::int2, 9000000000::int8, 16384::oid, 1.5::float8, 2.50::numeric, true, false, "
            "'\\x00ff41'::bytea, ''::bytea, '{\"a\": [1, 2]}'::json, '{\"a\": 1}'::jsonb, "
            "timestamp '2024-01-02 03:04:05.25', timestamptz '2024-01-02 03:04:05+00', date '2024-02-29', "
            "NULL::int4, 'é'::text")}},
        {"r", "q", "fetch", {I(3)}},
    });
    // Integer types and oid arrive as integers and booleans as booleans, while float8, numeric,
    // json and dates stay the server's text; "2.50" keeps its last zero. The bytea is decoded to
    // the three bytes 00 ff 41. Its literal gives the length 3 because a zero byte would end a C
    // string, and is split before "A" because \xffA would be read as one hex escape.
    const std::vector<std::string> cells = {
        "i42", "i-7", "i9000000000", "i16384", "s" + hex("1.5"), "s" + hex("2.50"), "b1", "b0",
        "s" + hex(std::string("\0\xff" "A", 3)), "s", "s" + hex("{\"a\": [1, 2]}"), "s" + hex("{\"a\": 1}"),
        "s" + hex("2024-01-02 03:04:05.25"), "s" + hex("2024-01-02 03:04:05+00"), "s" + hex("2024-02-29"), "N",
        "s" + hex("é")};
    // Builds the printed form of an array with positions as keys, a comma after every pair: "R
    // a{i0=i42,i1=i-7,...,}". The position in cells is the column number, so a column added to the
    // query needs its cell at the same place.
    std::string expected = "R a{";
    for (size_t i = 0; i < cells.size(); i++) expected += "i" + std::to_string(i) + "=" + cells[i] + ",";
    EXPECT_EQ(row[3], expected + "}");
    // 03:04:05 at offset +02 is 01:04:05 in UTC, which is how the server prints it after the SET
    // above.
    EXPECT_EQ(lines[4], "R a{i0=s" + hex("2024-01-02 01:04:05+00") + ",i1=s" + hex("1 day 02:00:00") + ",}");
    // The metadata array has more entries than this one, so the test looks for the single key and
    // value pair and leaves the rest open.
    EXPECT_NE(lines[5].find("s" + hex("native_type") + "=s" + hex("timestamptz")), std::string::npos) << lines[5];
}

// One long session in which the steps build on each other: ids, row counts and transaction state
// come from the steps before. Inserting or moving a step shifts later expectations as well as
// their positions.
TEST(PgsqlServer, StatementsAndTransactions) {
    PG_REQUIRE();
    // The second execute passes name alone, and qty is then NULL rather than the 3 of the
    // execution before; the IS NOT DISTINCT FROM query finds "ink" through that NULL. Parameter
    // names are accepted with and without their colon. The failing INSERT-free steps, such as
    // SELECT nosuch inside a transaction, are there to put the block in its aborted state.
    auto lines = dbscript::run_native({
        {"c", "new PDO", "", {S(scram_dsn())}},
        {"r", "c", "exec", {S("CREATE TEMP TABLE items (id bigserial PRIMARY KEY, name text, qty int)")}},
        {"r", "c", "lastInsertId", {}},
        {"s", "c", "prepare", {S("INSERT INTO items (name, qty) VALUES (:name, :qty)")}},
        {"r", "s", "execute", {M({{S(":name"), S("pen")}, {S("qty"), I(3)}})}},
        {"r", "s", "rowCount", {}},
        {"r", "s", "execute", {M({{S("name"), S("ink")}})}},
        {"r", "c", "lastInsertId", {}},
        {"r", "c", "lastInsertId", {S("items_id_seq")}},
        {"s", "c", "prepare", {S("SELECT name, qty FROM items WHERE qty IS NOT DISTINCT FROM ? ORDER BY id")}},
        {"r", "s", "bindValue", {I(1), N(), I(0)}},
        {"r", "s", "execute", {}},
        {"r", "s", "fetchAll", {I(2)}},
        {"r", "c", "exec", {S("UPDATE items SET qty = 1")}},
        {"r", "c", "exec", {S("SELECT 1; UPDATE items SET qty = 2 WHERE name = 'pen'")}},
        {"s", "c", "query", {S("SELECT 1; SELECT 2")}},
        {"s", "c", "prepare", {S("INSERT INTO items (name) VALUES (?) RETURNING id")}},
        {"r", "s", "execute", {M({{I(0), S("cap")}})}},
        {"r", "s", "fetchColumn", {}},
        {"r", "c", "beginTransaction", {}},
        {"r", "c", "exec", {S("SELECT nosuch")}},
        {"r", "c", "inTransaction", {}},
        {"r", "c", "lastInsertId", {S("it's")}},
        {"r", "c", "rollBack", {}},
        {"r", "c", "inTransaction", {}},
        {"r", "c", "exec", {S("BEGIN")}},
        {"r", "c", "inTransaction", {}},
        {"r", "c", "exec", {S("COMMIT")}},
        {"s", "c", "prepare", {S("SELECT ? FRM x")}},
        {"r", "s", "execute", {M({{I(0), I(1)}})}},
        {"s", "c", "prepare", {S("SELECT :a, ?")}},
        // A fresh connection in a transaction block: lastInsertId's failed
        // LASTVAL still fails the block.
        {"d", "new PDO", "", {S(scram_dsn())}},
        {"r", "d", "beginTransaction", {}},
        {"r", "d", "lastInsertId", {}},
        {"r", "d", "exec", {S("SELECT 1")}},
        {"r", "d", "rollBack", {}},
        {"r", "d", "exec", {S("SELECT 1")}},
    });
    // Three contrasts to keep. exec() takes several commands and returns the last one's count (1
    // for "pen"), while query() refuses them as a prepared statement would. "SELECT ? FRM x"
    // prepares without complaint and fails when executed, since the server first sees it then;
    // mixing :a with ? fails at prepare. After the failed SELECT nosuch, inTransaction() is still
    // true until rollBack().
    const std::vector<std::string> expected = {
        "R HPDO",
        "R i0",
        "R s",  // no sequence value yet: the server's error is dropped
        "R HPDOStatement",
        "R b1",
        "R i1",
        "R b1",
        str("2"),
        str("2"),
        "R HPDOStatement",
        "R b1",
        "R b1",
        "R a{i0=a{s" + hex("name") + "=s" + hex("ink") + ",s" + hex("qty") + "=N,},}",
        "R i2",
        "R i1",
        "E PDOException:SQLSTATE[42601]: Syntax error: 7 ERROR:  cannot insert multiple commands into a prepared "
        "statement:s" + hex("42601"),
        "R HPDOStatement",
        "R b1",
        "R i3",
        "R b1",
        "E PDOException:SQLSTATE[42703]: Undefined column: 7 ERROR:  column \"nosuch\" does not exist\nLINE 1: "
        "SELECT nosuch\n               ^:s" + hex("42703"),
        "R b1",
        "E PDOException:SQLSTATE[25P02]: In failed sql transaction: 7 ERROR:  current transaction is aborted, "
        "commands ignored until end of transaction block:s" + hex("25P02"),
        "R b1",
        "R b0",
        "R i0",
        "R b1",
        "R i0",
        "R HPDOStatement",
        "E PDOException:SQLSTATE[42601]: Syntax error: 7 ERROR:  syntax error at or near \"x\"\nLINE 1: SELECT $1 "
        "FRM x\n                      ^:s" + hex("42601"),
        "E PDOException:SQLSTATE[HY093]: Invalid parameter number: mixed named and positional parameters:s" +
            hex("HY093"),
        "R HPDO",
        "R b1",
        "R s",
        "E PDOException:SQLSTATE[25P02]: In failed sql transaction: 7 ERROR:  current transaction is aborted, "
        "commands ignored until end of transaction block:s" + hex("25P02"),
        "R b1",
        "R i1",
    };
    // The sizes must agree before the loop, which uses one index for both lists. A mismatch stops
    // the test here instead of reading past the shorter one.
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) EXPECT_EQ(lines[i], expected[i]) << "step " << i;
}

// Statements of one connection on several threads take turns on its one
// socket: every answer belongs to its own question.
TEST(PgsqlServer, StatementsOfOneConnectionOnThreads) {
    PG_REQUIRE();
    std::unique_ptr<db::Connection> conn;
    // The driver's calls return an error that tests as true, so ASSERT_FALSE means success. The
    // two empty strings are the separate user and password, left to the DSN.
    ASSERT_FALSE(db::pgsql::connect(scram_dsn().substr(6), "", "", conn));
    // The answer to round i on thread t is i * 10 + t, so thread 2 in round 57 expects 572. With
    // fewer than ten threads the last digit names the thread, and all 800 answers differ: one
    // delivered to the wrong statement cannot pass unnoticed.
    constexpr int THREADS = 4, ROUNDS = 200;
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < THREADS; t++)
        threads.emplace_back([&, t] {
            // Each thread has its own statement on the shared connection. The row's last digit
            // sits in the SQL text and the round number travels as the parameter, so a mix-up of
            // either shows in the value.
            std::unique_ptr<db::Statement> st;
            if (conn->prepare("SELECT ?::int * 10 + " + std::to_string(t), st)) {
                wrong++;
                return;
            }
            for (int i = 0; i < ROUNDS; i++) {
                std::optional<db::Row> row;
                // The chain stops at the first failure: a true return from bind, execute or
                // next_row is an error, and the row is read only after !row has ruled out an empty
                // result. Parameter positions count from 1, columns from 0.
                if (st->bind(1, db::DbValue::integer(i)) || st->execute() || st->next_row(row) || !row ||
                    row->at(0).i != i * 10 + t)
                    wrong++;
            }
        });
    // The threads hold conn and wrong by reference, so all must be joined before the count is read
    // and before the connection goes out of scope.
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    // The connection must still be usable afterwards: a reply left unread on the socket would be
    // taken for the answer to this request.
    EXPECT_TRUE(conn->ping());
}

// A statement is parsed once on the server and bound again for each later
// execution (the server's list of the session's statements shows it once);
// a dropped statement is closed with the connection's next request.
TEST(PgsqlServer, StatementsKeepTheirParseUntilDropped) {
    PG_REQUIRE();
    std::unique_ptr<db::Connection> conn;
    ASSERT_FALSE(db::pgsql::connect(scram_dsn().substr(6), "", "", conn));
    std::unique_ptr<db::Statement> st, ask;
    ASSERT_FALSE(conn->prepare("SELECT ?::int + 1", st));
    // Four executions of one prepared statement. If each parsed anew, the server's list below
    // would hold more rows than distinct texts.
    for (int i = 0; i < 4; i++) {
        std::optional<db::Row> row;
        ASSERT_FALSE(st->bind(1, db::DbValue::integer(i)));
        ASSERT_FALSE(st->execute());
        ASSERT_FALSE(st->next_row(row));
        ASSERT_TRUE(row);
        EXPECT_EQ(row->at(0).i, i + 1);
    }
    ASSERT_FALSE(conn->prepare("SELECT count(*), count(DISTINCT statement) FROM pg_prepared_statements", ask));
    // Asking runs a prepared statement too, so the answer counts ask itself. The lambda uses
    // EXPECT, not ASSERT, because a fatal assertion returns nothing and cannot stand in a function
    // that returns a string.
    auto counts = [&] {
        std::optional<db::Row> row;
        EXPECT_FALSE(ask->execute());
        EXPECT_FALSE(ask->next_row(row));
        return row ? std::to_string(row->at(0).i) + " " + std::to_string(row->at(1).i) : std::string("none");
    };
    // The first number counts the listed statements and the second their distinct texts. Equal
    // numbers mean that no text was parsed twice: "5 2" would be four parses of st and one of ask.
    EXPECT_EQ(counts(), "2 2");  // this statement and the one before
    // An error in a later execution keeps the parse.
    ASSERT_FALSE(st->bind(1, db::DbValue::text("x")));
    // Binding "x" to an ::int parameter is accepted by the driver, and the server refuses it when
    // the statement runs. The count after it shows that the parse under st survived.
    EXPECT_TRUE(st->execute());
    EXPECT_EQ(counts(), "2 2");
    // Dropping the statement sends nothing by itself. The execute inside the next counts() carries
    // the close, which the server handles before the query, so ask finds itself alone: "1 1".
    st.reset();
    EXPECT_EQ(counts(), "1 1");
}

// A result keeps its rows as the server sent them: executing decodes no
// cell, and each fetch decodes the cells of its row alone, into the record
// of the row before.
TEST(PgsqlServer, RowsAreDecodedOnlyWhenFetched) {
    // The test counts decoded cells rather than time. work::of runs the lambda and returns how far
    // the counter moved, so an execute that decoded early would give a number other than 0.
    PG_REQUIRE();
    namespace work = support::work;
    std::unique_ptr<db::Connection> conn;
    ASSERT_FALSE(db::pgsql::connect(scram_dsn().substr(6), "", "", conn));
    std::unique_ptr<db::Statement> st;
    // Three columns of different types, an integer, a text and a numeric, over 1000 rows. A full
    // read is therefore 3000 cells, split below into 9 and 2991.
    ASSERT_FALSE(conn->prepare("SELECT i, 'name' || i, i * 0.5 FROM generate_series(1, 1000) AS i WHERE i >= ?", st));
    ASSERT_FALSE(st->bind(1, db::DbValue::integer(1)));
    EXPECT_EQ(work::of(work::DB_CELLS_DECODED, [&] { ASSERT_FALSE(st->execute()); }), 0u);
    std::optional<db::Row> row;
    // Three fetches of three cells make 9. The ASSERT inside the lambda leaves the lambda alone,
    // so a failure there is followed by the check of the count.
    EXPECT_EQ(work::of(work::DB_CELLS_DECODED, [&] {
                  for (int i = 0; i < 3; i++) ASSERT_FALSE(st->next_row(row));
              }),
              9u);
    ASSERT_TRUE(row);
    // The address of the row's cells is kept to show that later fetches write into the same
    // storage. Code that holds a row across next_row() therefore sees its cells replaced and must
    // copy what it wants to keep.
    const db::DbValue* first = row->data();
    EXPECT_EQ(row->at(0).i, 3);
    EXPECT_EQ(row->at(1).bytes, "name3");
    EXPECT_EQ(row->at(2).bytes, "1.5");
    // Starts at 3 for the rows already fetched, so that the total can be compared with 1000.
    int64_t rows = 3;
    // next_row() reports the end by leaving row empty without an error. The 997 rows left give
    // 2991 cells, and the last call, which finds no row, must decode none.
    EXPECT_EQ(work::of(work::DB_CELLS_DECODED, [&] {
                  while (!st->next_row(row) && row) {
                      EXPECT_EQ(row->data(), first) << "the record is reused";
                      rows++;
                  }
              }),
              997u * 3);
    // The loop above ends on an error as well as on the last row; the full count tells the two
    // apart.
    EXPECT_EQ(rows, 1000);
    EXPECT_EQ(st->row_count(), 1000u);
}

// The values a statement makes ahead of its fetches outlive a collection
// (support/pdo_rows.h). The server sleeps at row 10,000: the driver finds
// nothing to read while the rows it holds wait.
TEST(PgsqlServer, ValuesMadeAheadOfTheFetchesOutliveACollection) {
    PG_REQUIRE();
    heapfix::Bound b;
    // The connection is kept in r[0] rather than in a plain local, and that slot is what the
    // helper receives, so the value stays reachable for the collector through the whole read.
    heapfix::Rooted r(1);
    // An absent argument differs from a null one: db::create gets the DSN alone, as if the script
    // had passed nothing for user, password and options.
    const Pval none{0, TAVUN_T_ABSENT};
    r[0] = db::create(value::from_str(scram_dsn()), none, none, none);
    // The rows run from 0 to 19999, so the pause at 10000 falls halfway. pg_sleep returns void,
    // whose text is empty, and the ELSE branch is empty too: row 10000 still reads 'name10000' and
    // all rows keep one pattern.
    tavun_test::expect_rows_after_a_collection(
        b, r[0],
        "SELECT i, 'name' || i || CASE WHEN i = 10000 THEN pg_sleep(0.2)::text ELSE '' END "
        "FROM generate_series(0, 19999) AS i",
        20000);
}

// quote() and lastInsertId($name) read back exactly under both settings.
TEST(PgsqlServer, QuotingFollowsStandardConformingStrings) {
    // Each setting takes two scripts, because the second needs the literal that quote() returned
    // in the first. The setting belongs to a session, so both connections set it before anything
    // is quoted or read.
    PG_REQUIRE();
    const std::string tricky = "a\\'; SELECT 1; -- \\\\ ' '' \\x41";
    for (const char* setting : {"on", "off"}) {
        auto lines = dbscript::run_native({
            {"c", "new PDO", "", {S(scram_dsn())}},
            {"r", "c", "exec", {S(std::string("SET standard_conforming_strings = ") + setting)}},
            {"q", "c", "quote", {S(tricky)}},
        });
        ASSERT_EQ(lines[1], "R i0");
        // substr(3) drops "R s" and leaves the hex of the quoted literal, which is then placed in
        // the second script's SQL as it is.
        std::string quoted = oracle::unhex(lines[2].substr(3));
        // With the setting off, a plain literal treats backslashes as escapes, so the driver
        // writes the E'...' form, which reads the same whatever the setting. With it on, a plain
        // literal is expected. The comparison checks both directions at once.
        EXPECT_EQ(quoted.front() == 'E', std::string(setting) == "off") << quoted;
        auto back = dbscript::run_native({
            {"c", "new PDO", "", {S(scram_dsn())}},
            {"r", "c", "exec", {S(std::string("SET standard_conforming_strings = ") + setting)}},
            {"q", "c", "query", {S("SELECT " + quoted + " AS v")}},
            {"r", "q", "fetchColumn", {}},
            {"r", "c", "lastInsertId", {S("no\\'pe")}},
        });
        EXPECT_EQ(back[3], str(tricky)) << setting << ": " << quoted;
        // The name reaches the server whole: the relation it names is missing.
        EXPECT_EQ(back[4].rfind("E PDOException:SQLSTATE[42P01]: Undefined table: 7 ERROR:  relation \"no\\'pe\" does "
                                "not exist\nLINE 1: SELECT CURRVAL(",
                                0),
                  0u)
            << setting << ": " << back[4];
    }
}

// ---- beside php-cli's pdo_pgsql ------------------------------------------------------------

struct Departure {
    // Counts from 0 in the list of steps, so 14 is the fifteenth step. Adding or removing an
    // earlier step means renumbering the departures after it.
    size_t step;
    // The native side's line after flat(), with line breaks written as backslash and n. A text
    // ending in "..." is compared as a prefix.
    std::string expected;
    std::string reason;
};

// Messages span lines (the position excerpt): both sides print each line
// break as "\n", so that every step stays one line.
std::string flat(std::string s) {
    // The search resumes two characters on, past the replacement. "a" and "b" on two lines become
    // the four characters a\nb.
    for (size_t at = 0; (at = s.find('\n', at)) != std::string::npos; at += 2) s.replace(at, 1, "\\n");
    return s;
}

// The native lines can be flattened afterwards, but php's output is split at line breaks, so the
// replacement has to happen inside the script. Both expressions that print a message are wrapped
// in str_replace in the generated text.
std::vector<std::string> run_php_flat(const std::vector<Step>& steps) {
    std::string text = dbscript::php_text(steps);
    for (const char* what : {"$e->getMessage()", "$le['message']"}) {
        // After C++ has read the escapes, the PHP text searches for "\n" in double quotes, a real
        // line break, and puts in '\n' in single quotes, a backslash and an n. That is the form
        // flat() gives the native side.
        const std::string with = std::string("str_replace(\"\\n\", '\\n', ") + what + ")";
        // The replacement contains the text searched for. Stepping over its whole length keeps the
        // loop from finding it again inside its own wrapper and never ending.
        for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += with.size())
            text.replace(at, std::strlen(what), with);
    }
    // A php run without a result becomes empty output, which compare() then rejects by the number
    // of lines.
    return tavun_test::lines(tavun_test::php_file_output(text, "-d display_errors=0").value_or(""));
}

// Runs the same steps in the driver and in php-cli and expects equal lines, apart from the listed
// departures, which are held to their own text. It returns void because it uses ASSERT, and such a
// failure ends compare() but not the calling test.
void compare(const std::vector<Step>& steps, const std::vector<Departure>& departures) {
    std::vector<std::string> native = dbscript::run_native(steps);
    ASSERT_EQ(native.size(), steps.size());
    for (std::string& line : native) line = flat(line);
    // Without a php to compare with, the check ends here: the steps have run and their count is
    // right, but neither the lines nor the departures have been looked at.
    if (!tavun_test::php_oracle()) return;
    std::vector<std::string> php = run_php_flat(steps);
    ASSERT_EQ(php.size(), steps.size()) << dbscript::php_text(steps);
    for (const Departure& d : departures) {
        // Comes before the index is used, so a departure that points past the last step fails by
        // message and not by a read out of bounds.
        ASSERT_LT(d.step, native.size());
        if (d.expected.ends_with("..."))
            EXPECT_EQ(native[d.step].rfind(d.expected.substr(0, d.expected.size() - 3), 0), 0u)
                << "departure at step " << d.step << ": " << d.reason << "\n" << native[d.step];
        else
            EXPECT_EQ(native[d.step], d.expected) << "departure at step " << d.step << ": " << d.reason;
        // The departure has been judged above. Copying the native line over php's makes the final
        // loop pass at this step, so the loop needs no list of exceptions.
        php[d.step] = native[d.step];
    }
    for (size_t i = 0; i < steps.size(); i++)
        EXPECT_EQ(native[i], php[i]) << "step " << i << ": " << steps[i].recv << "->" << steps[i].method;
}

// The driver's attributes through the script's own calls: attribute 1000
// (PDO::PGSQL_ATTR_DISABLE_PREPARES) is taken and read back, PDO::ATTR_TIMEOUT
// is not taken after the connect (false, no error), and neither is read as
// ATTR_TIMEOUT.
TEST(PgsqlOracle, DriverAttributesBesidePdoPgsql) {
    PG_REQUIRE();
    // The empty second list means that every line has to equal php's, including the answers to the
    // refused attribute.
    compare(
        {
            {"c", "new PDO", "", {S(scram_dsn())}},
            {"r", "c", "getAttribute", {I(1000)}},
            {"r", "c", "setAttribute", {I(1000), B(true)}},
            {"r", "c", "getAttribute", {I(1000)}},
            {"r", "c", "setAttribute", {I(2), I(5)}},
            {"r", "c", "errorCode", {}},
            {"r", "c", "getAttribute", {I(2)}},
        },
        {});
}

TEST(PgsqlOracle, ErrorTextsBesidePdoPgsql) {
    PG_REQUIRE();
    compare(
        {
            {"c", "new PDO", "", {S(scram_dsn())}},
            {"r", "c", "exec", {S("SELEC 1")}},
            {"r", "c", "query", {S("SELECT 1\n  FROM nosuch")}},
            {"r", "c", "exec", {S("CREATE TEMP TABLE u (id int PRIMARY KEY, v text NOT NULL)")}},
            {"r", "c", "exec", {S("INSERT INTO u VALUES (1, 'a')")}},
            {"r", "c", "exec", {S("INSERT INTO u VALUES (1, 'b')")}},
            {"r", "c", "errorInfo", {}},
            {"r", "c", "errorCode", {}},
            {"r", "c", "exec", {S("INSERT INTO u VALUES (2, NULL)")}},
            {"r", "c", "query", {S("SELECT 1/0")}},
            {"r", "c", "exec", {S("DO $$BEGIN RAISE EXCEPTION 'boom' USING HINT = 'try again'; END$$")}},
            {"r", "c", "exec",
             {S("DO $$BEGIN RAISE EXCEPTION 'code' USING ERRCODE = '57014', DETAIL = 'the detail'; END$$")}},
            {"r", "c", "query", {S("SELECT 'x'::int")}},
            {"r", "c", "query", {S("SELECT nosuchfn(1)")}},
            {"r", "c", "query",
             {S("SELECT 1 AS first_column_name, 2 AS second_column_name, 3 AS third_column_name, 4 AS fourth FRM t")}},
            {"r", "c", "query",
             {S("SELECT 1 AS first_column_name, 2 AS second_column_name, 3 AS third_column_name, 4 AS fourth_"
                "column_name, 5 AS fifth_column_name, 6 AS sixth_column_name, 7 AS seventh FRM t")}},
            {"r", "c", "query", {S("SELEC 1 AS first_column_name, 2 AS second_column_name, 3 AS third_column_name")}},
            {"s", "c", "prepare", {S("SELECT v FROM u WHERE id = ? AND nosuch = ?")}},
            {"r", "s", "execute", {M({{I(0), I(1)}, {I(1), I(2)}})}},
            {"r", "s", "errorInfo", {}},
            {"s", "c", "prepare", {S("SELECT v FROM u WHERE id = :id")}},
            {"r", "s", "execute", {M({{S("id"), I(1)}})}},
            {"r", "s", "fetch", {I(2)}},
            {"r", "c", "query",
             {S("SELECT 42 AS n, true AS b, NULL AS z, 'x'::text AS t, 7::int8 AS big, 1.5::float8 AS f, "
                "2.50::numeric AS num, '{\"a\": 1}'::jsonb AS j, date '2024-02-29' AS d, 26::oid AS o")}},
            {"r", "r", "fetch", {I(2)}},
            {"r", "c", "quote", {S("it's")}},
            {"r", "c", "beginTransaction", {}},
            {"r", "c", "exec", {S("SELECT nosuch")}},
            {"r", "c", "inTransaction", {}},
            {"r", "c", "exec", {S("SELECT 1")}},
            {"r", "c", "rollBack", {}},
            {"r", "c", "inTransaction", {}},
            {"r", "c", "exec", {S("CREATE TEMP TABLE s (id serial, v text)")}},
            {"r", "c", "exec", {S("INSERT INTO s (v) VALUES ('x'), ('y')")}},
            {"r", "c", "lastInsertId", {}},
            {"r", "c", "lastInsertId", {S("s_id_seq")}},
            {"r", "c", "lastInsertId", {S("no'seq")}},
            {"r", "c", "getAttribute", {I(4)}},
            {"e", "new PDO", "", {S(srv().dsn("sslmode=disable")), S("scram_user"), S("wrong")}},
            {"e", "new PDO", "", {S(srv().dsn("sslmode=verify-ca"))}},
            {"e", "new PDO", "", {S(srv().dsn("colour=red"))}},
        },
        {
            {14, "E PDOException:SQLSTATE[42601]: Syntax error: 7 ERROR:  syntax error at or near \"FRM\"\\nLINE 1: "
                 "..._column_name, 3 AS third_column_name, 4 AS fourth FRM t\\n" + std::string(61, ' ') + "^:s" +
                     hex("42601"),
             "a long line is cut 50 characters before the caret; libpq first cuts the right end 10 after it"},
            {15, "E PDOException:SQLSTATE[42601]: Syntax error: 7 ERROR:  syntax error at or near \"FRM\"\\nLINE 1: "
                 "...column_name, 6 AS sixth_column_name, 7 AS seventh FRM t\\n" + std::string(61, ' ') + "^:s" +
                     hex("42601"),
             "as above"},
            {36, "E PDOException:SQLSTATE[42P01]: Undefined table: 7 ERROR:  relation \"no'seq\" does not exist\\nLINE 1: "
                 "SELECT CURRVAL('no''seq')\\n                       ^:s" + hex("42P01"),
             "the name travels quoted in the statement text (pdo_pgsql binds it), so the server points into the text"},
            {38, "E PDOException:SQLSTATE[08006] [7] FATAL:  password authentication failed for user \"scram_user\":i7",
             "libpq puts \"connection to server at ... failed: \" before the server's text"},
            {39, "E PDOException:SQLSTATE[08006] [7] root certificate file is required for sslmode \"verify-ca\" "
                 "(sslrootcert):i7",
             "libpq looks for ~/.postgresql/root.crt and names it"},
            {40, "E PDOException:SQLSTATE[08006] [7] invalid connection option \"colour\":i7",
             "libpq adds a new line to its DSN messages"},
        });
}

// ---- the scripted server -------------------------------------------------------------------

class Scripted {
public:
    // On port 0: the port is the one the script's process holds.
    explicit Scripted(const std::string& scenario)
        : child_({"python3", std::string(TAVUN_TEST_SOURCE_DIR) + "/db/pg_script_server.py", "0", scenario}),
          port_(net_test::held_port(child_.pid())) {
        // No port means that the script did not come to listen. Tests assert ok() before using
        // dsn(), which would otherwise name a port that is not there.
        ok_ = port_ > 0;
    }
    bool ok() const { return ok_; }
    // The default, prefer, asks for TLS and goes on in the clear when the script declines, so most
    // scenarios need no certificate. A caller that passes extra replaces the whole text and has to
    // name its own sslmode.
    std::string dsn(const std::string& extra = "sslmode=prefer") const {
        return "pgsql:host=127.0.0.1;port=" + std::to_string(port_) + ";dbname=d;" + extra;
    }

private:
    // Has to stay above port_: members are initialized in the order of declaration, and port_ is
    // found from this child's process id.
    net_test::Child child_;
    int port_;
    bool ok_ = false;
};

// Every case starts its own scripted server, which plays one scenario named on its command line,
// so a broken exchange leaves nothing behind for the next. An error here is a start-up error,
// hence the common 08006 prefix and the ":i7" code.
TEST(PgsqlScripted, AuthenticationAnswers) {
    NET_REQUIRE("python3");
    const std::string e = "E PDOException:SQLSTATE[08006] [7] ";
    struct Case {
        const char* scenario;
        const char* password;
        std::string expected;
        // The default lets most rows leave the field out. The rows that name it are those where
        // sslmode changes the answer: scram-good connects under prefer but fails under require and
        // verify-ca, because the script offers no TLS.
        std::string extra = "sslmode=prefer";
    };
    // The SCRAM cases break one part of the exchange at a time: nonce, salt, iteration count, then
    // the server's signature. A missing or wrong signature fails even though the password was
    // right, since it proves that the server knows the password too. The iteration count is
    // refused above 1000000, which bounds the hashing a server can demand.
    const Case cases[] = {
        {"scram-good", "secret", str("scripted-ok")},
        {"scram-good", "wrong", e + "FATAL:  password authentication failed for user \"scripted\":i7"},
        {"scram-bad-nonce", "secret", e + "invalid SCRAM nonce from the server:i7"},
        {"scram-no-salt", "secret", e + "malformed SCRAM message from the server:i7"},
        {"scram-bad-salt", "secret", e + "malformed SCRAM salt:i7"},
        {"scram-bad-iterations", "secret", e + "malformed SCRAM iteration count:i7"},
        {"scram-many-iterations", "secret", e + "SCRAM iteration count 4000000000 is above the limit of 1000000:i7"},
        {"scram-no-verifier", "secret", e + "incorrect server signature:i7"},
        {"scram-wrong-verifier", "secret", e + "incorrect server signature:i7"},
        {"sasl-other", "secret", e + "none of the server's SASL authentication mechanisms are supported:i7"},
        {"auth-gss", "secret", e + "authentication method 7 not supported (GSSAPI / SSPI / Kerberos):i7"},
        {"auth-short", "secret", e + "authentication method 4294967295 not supported (GSSAPI / SSPI / Kerberos):i7"},
        {"md5-short", "secret", e + "malformed MD5 authentication request:i7"},
        {"clear-text", "secret", str("scripted-ok")},
        {"clear-text", "wrong", e + "FATAL:  password authentication failed for user \"scripted\":i7"},
        {"unexpected", "secret", e + "unexpected message from the server:i7"},
        {"huge-startup", "secret", e + "message from the server too long (2147483628 bytes, the limit is 1048576):i7"},
        {"ssl-invalid", "secret", e + "received invalid response to SSL negotiation:i7"},
        {"scram-good", "secret", e + "server does not support SSL, but SSL was required:i7", "sslmode=require"},
        {"scram-good", "secret", e + "server does not support SSL, but SSL was required:i7",
         "sslmode=verify-ca"},
        {"startup-echo", "secret", e + "FATAL:  user=u database=d client_encoding=UTF8 application_name=app:i7",
         "sslmode=disable;application_name=app"},
    };
    for (const Case& c : cases) {
        Scripted s(c.scenario);
        ASSERT_TRUE(s.ok()) << c.scenario;
        // The startup-echo scenario sends the start-up parameters back in its error, so its user
        // must be the "u" that the expected text quotes. The others log in as "scripted", the name
        // in their rejection messages.
        auto lines = dbscript::run_native({
            {"c", "new PDO", "", {S(s.dsn(c.extra)), S(c.scenario == std::string("startup-echo") ? "u" : "scripted"),
                                  S(c.password)}},
            {"q", "c", "query", {S("SELECT 1")}},
            {"r", "q", "fetchColumn", {}},
        });
        std::string got = lines[0].rfind("E ", 0) == 0 ? lines[0] : lines[2];
        // str("scripted-ok") is a marker for success and is not compared with any output. Such a
        // case needs the connect to return an object and the query to give 42, which shows that
        // the exchange after the login works too.
        if (c.expected == str("scripted-ok")) {
            EXPECT_EQ(lines[0], "R HPDO") << c.scenario;
            EXPECT_EQ(lines[2], "R i42") << c.scenario;
        } else {
            EXPECT_EQ(got, c.expected) << c.scenario << " " << c.extra;
        }
    }
}

// Each block breaks an established session in one way and then sends another statement. The point
// is the second answer: a malformed row or a refused COPY leaves the connection usable, while a
// lost place in the byte stream does not.
TEST(PgsqlScripted, MessagesAfterStartUp) {
    NET_REQUIRE("python3");
    const std::string e = "E PDOException:SQLSTATE[08006] [7] ";
    {
        // A DataRow shorter than it says: an error of that query only.
        Scripted s("short-row");
        ASSERT_TRUE(s.ok());
        auto lines = dbscript::run_native({
            {"c", "new PDO", "", {S(s.dsn()), S("u"), S("p")}},
            {"r", "c", "query", {S("SELECT 1")}},
            {"q", "c", "query", {S("SELECT 1")}},
            {"r", "q", "fetchColumn", {}},
            {"r", "c", "getAttribute", {I(4)}},
        });
        // The same SQL is sent twice: the first reply holds the short row, the second a good one.
        // Since the message's length was right, the driver can drop it and still find the start of
        // the next.
        EXPECT_EQ(lines[1], "E PDOException:SQLSTATE[HY000]: General error: 7 malformed DataRow message from the "
                            "server:s" + hex("HY000"));
        EXPECT_EQ(lines[3], "R i42");
        EXPECT_EQ(lines[4], str("15.99 scripted"));
    }
    {
        // A COPY from the client is refused and the exchange still ends.
        Scripted s("copy-in");
        ASSERT_TRUE(s.ok());
        auto lines = dbscript::run_native({
            {"c", "new PDO", "", {S(s.dsn()), S("u"), S("p")}},
            {"r", "c", "exec", {S("COPY t FROM STDIN")}},
            {"q", "c", "query", {S("SELECT 1")}},
            {"r", "q", "fetchColumn", {}},
        });
        // The words after "COPY from stdin failed: " are the driver's, sent in its refusal and
        // returned inside the server's error. The 42 from the next query shows that the end of the
        // exchange was read and nothing was left on the socket.
        EXPECT_EQ(lines[1], "E PDOException:SQLSTATE[57014]: Query canceled: 7 ERROR:  COPY from stdin failed: "
                            "COPY from the client is not supported:s" + hex("57014"));
        EXPECT_EQ(lines[3], "R i42");
    }
    {
        // Announced lengths over the cap, and a long body cut short: the
        // statement fails, and so does every later one on the connection.
        for (const char* scenario : {"huge-row", "cut-row"}) {
            Scripted s(scenario);
            ASSERT_TRUE(s.ok());
            auto lines = dbscript::run_native({
                {"c", "new PDO", "", {S(s.dsn()), S("u"), S("p")}},
                {"s", "c", "prepare", {S("SELECT ?")}},
                {"r", "s", "execute", {M({{I(0), I(1)}})}},
                {"r", "c", "exec", {S("SELECT 1")}},
                {"r", "c", "lastInsertId", {}},
            });
            // The limit after the login is 1074790400 bytes, 1 GiB plus 1 MiB, against the 1 MiB
            // that the huge-startup case meets before it. The length is judged as announced, so
            // the row is refused without waiting for its body.
            const std::string cause = scenario == std::string("huge-row")
                                          ? "message from the server too long (1610612732 bytes, the limit is 1074790400)"
                                          : "server closed the connection unexpectedly (failed to fill whole buffer)";
            EXPECT_EQ(lines[2], "E PDOException:SQLSTATE[08006]: Connection failure: 7 " + cause + ":s" + hex("08006"))
                << scenario;
            // The later statement reports the cause of the first failure again, not a new one, so
            // a script that missed the first error still learns why the connection is gone.
            EXPECT_EQ(lines[3], "E PDOException:SQLSTATE[08006]: Connection failure: 7 " + cause + ":s" + hex("08006"))
                << scenario;
            // lastInsertId() without a name gives an empty string when its query fails, here as on
            // a healthy connection with no sequence value yet.
            EXPECT_EQ(lines[4], "R s") << scenario;
        }
    }
}

// A reply that never ends fails as soon as what it buffered reaches the
// script's memory limit (counted by the driver); the process goes on and
// the connection is given up.
TEST(PgsqlScripted, EndlessRepliesStopAtTheMemoryLimit) {
    NET_REQUIRE("python3");
    // 16 << 20 is 16777216, the byte count of the "16M" set below; the two must change together.
    const size_t limit = 16u << 20;
    for (const char* scenario : {"endless-rows", "endless-notices"}) {
        ini::ini_set("memory_limit", "16M");
        Scripted s(scenario);
        ASSERT_TRUE(s.ok());
        // The peak is kept across connections, so it is cleared before the script runs. Otherwise
        // a larger reply from an earlier test or scenario would be measured here.
        db::reset_reply_bytes_peak();
        auto lines = dbscript::run_native({
            {"c", "new PDO", "", {S(s.dsn()), S("u"), S("p")}},
            {"r", "c", "query", {S("SELECT n FROM endless")}},
            {"r", "c", "exec", {S("SELECT 1")}},
        });
        const size_t peak = db::reply_bytes_peak();
        // The peak is read and the limit put back before the checks, so a failing expectation does
        // not leave 16M in force for later tests.
        ini::ini_reset();
        EXPECT_EQ(lines[1], "E PDOException:SQLSTATE[HY000]: General error: result set too large:s" + hex("HY000"))
            << scenario;
        // The first error is that of the query, HY000. The next statement gets 08006 with the same
        // cause, because the endless reply is still coming and the connection cannot be brought
        // back in step.
        EXPECT_EQ(lines[2],
                  "E PDOException:SQLSTATE[08006]: Connection failure: 7 result set too large:s" + hex("08006"))
            << scenario;
        EXPECT_LE(peak, limit) << scenario;
        // The lower bound, 8 MiB, shows that the reply was stopped by the memory it held and not
        // by an earlier failure; together the two keep the peak between 8 and 16 MiB.
        EXPECT_GT(peak, limit / 2) << scenario;
    }
    // A start-up that never ends is refused after a bounded count.
    Scripted s("startup-flood");
    ASSERT_TRUE(s.ok());
    auto lines = dbscript::run_native({{"c", "new PDO", "", {S(s.dsn()), S("u"), S("p")}}});
    // The 16M limit is no longer set here, so what stops the flood is the count of start-up
    // messages.
    EXPECT_EQ(lines[0], "E PDOException:SQLSTATE[08006] [7] too many messages from the server during start-up:i7");
}

// Time-outs: connect_timeout bounds the whole start-up however the server
// spreads its bytes, TLS included; once connected, a reply slower than
// PDO::ATTR_TIMEOUT still arrives. Hang checks only.
TEST(PgsqlScripted, TimeOuts) {
    // The two failing scenarios stall at different places: one sends start-up bytes slowly, the
    // other stops during the TLS negotiation. A limit that began again with every byte would let
    // the slow one continue past its two seconds.
    NET_REQUIRE("python3");
    const std::string lost = "E PDOException:SQLSTATE[08006] [7] timeout expired:i7";
    for (const char* scenario : {"startup-trickle", "ssl-stall"}) {
        Scripted s(scenario);
        ASSERT_TRUE(s.ok());
        // Taken after the script is up, so the time python needs to start is not counted as
        // connecting.
        auto start = std::chrono::steady_clock::now();
        auto lines = dbscript::run_native({
            {"c", "new PDO", "", {S(s.dsn(std::string("connect_timeout=2;sslmode=") +
                                          (scenario == std::string("ssl-stall") ? "require" : "prefer"))),
                                  S("u"), S("p")}},
        });
        EXPECT_EQ(lines[0], lost) << scenario;
        // Ten times the connect_timeout of 2: wide enough for a loaded machine, and still short of
        // a connect that hangs.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << scenario;
    }
    // The option array gives the time-out at connect as 2, and the query's reply is expected whole
    // all the same: the value bounds the connect and not the wait for an answer.
    Scripted s("slow");
    ASSERT_TRUE(s.ok());
    auto lines = dbscript::run_native({
        {"c", "new PDO", "", {S(s.dsn()), S("u"), S("p"), M({{I(2), I(2)}})}},
        {"q", "c", "query", {S("SELECT 42")}},
        {"r", "q", "fetchColumn", {}},
    });
    EXPECT_EQ(lines[2], "R i42") << lines[1];
}

}  // namespace
