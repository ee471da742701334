// The MySQL driver against a real MariaDB 10.11 started for the test
// program: connecting over TCP, a Unix socket and TLS, emulated and native
// statements as the server's general log records them, escaping after a
// character-set change, connection operations, statement closes queued
// while the connection is busy, and a server that goes away.
#include <gtest/gtest.h>

#include <thread>

#include "db/mysql.h"
#include "gcheap/heap_fixture.h"
#include "mysql/server.h"
#include "support/pdo_rows.h"
#include "support/work_count.h"
#include "value/pval.h"

using namespace tavun;
using namespace tavun::db;

namespace {

using Opts = mysql::Options;

struct Conn {
    std::unique_ptr<Connection> c;
    Err error;
};

Conn open(const std::string& dsn, const Opts& options = {}, const char* user = "app", const char* pass = "secret") {
    Conn out;
    std::string rest = dsn.substr(dsn.find(':') + 1);
    out.error = mysql::connect_dsn(rest, user, pass, options, out.c);
    return out;
}

// Every row of the first result of `sql` as "v|v|..." lines.
std::vector<std::string> rows_of(Statement& s) {
    std::vector<std::string> out;
    std::optional<Row> row;
    while (!s.next_row(row) && row) {
        std::string line;
        for (const DbValue& v : *row) {
            if (!line.empty()) line += "|";
            switch (v.tag) {
                case DbValue::Tag::Null: line += "NULL"; break;
                case DbValue::Tag::Int: line += "i" + std::to_string(v.i); break;
                case DbValue::Tag::Float: line += "f" + std::to_string(v.f); break;
                default: line += "s" + v.bytes;
            }
        }
        out.push_back(line);
    }
    return out;
}

std::vector<std::string> query_rows(Connection& c, const std::string& sql, std::vector<DbValue> params = {}) {
    std::unique_ptr<Statement> s;
    Err e = c.prepare(sql, s);
    EXPECT_FALSE(e) << sql << ": " << (e ? e->message : "");
    if (e) return {};
    for (size_t i = 0; i < params.size(); i++) s->bind(i + 1, params[i]);
    e = s->execute();
    EXPECT_FALSE(e) << sql << ": " << (e ? e->message : "");
    if (e) return {};
    return rows_of(*s);
}

void exec_ok(Connection& c, const std::string& sql) {
    int64_t n = 0;
    Err e = c.exec(sql, n);
    ASSERT_FALSE(e) << sql << ": " << e->message;
}

std::string one(Connection& c, const std::string& sql) {
    auto r = query_rows(c, sql);
    return r.empty() ? "<none>" : r[0];
}

}  // namespace

TEST(MariaDb, ConnectsOverTcpSocketAndTls) {
    MARIADB_REQUIRE(m);
    struct Case {
        std::string dsn;
        Opts options;
        std::string status;
        bool tls;
    };
    const Case cases[] = {
        {m->tcp_dsn(), {}, "127.0.0.1 via TCP/IP", false},
        {m->socket_dsn(), {}, "Localhost via UNIX socket", false},
        {m->tcp_dsn(), {{1009, value::from_str(m->ca())}}, "127.0.0.1 via TCP/IP", true},
        {"mysql:host=localhost;port=" + std::to_string(m->port()) + ";dbname=shop",
         {{1009, value::from_str(m->ca())}},
         "localhost via TCP/IP",
         true},
        {m->tcp_dsn(), {{1014, value::boolean(false)}}, "127.0.0.1 via TCP/IP", true},
    };
    for (const Case& k : cases) {
        Conn c = open(k.dsn, k.options);
        ASSERT_FALSE(c.error) << k.dsn << ": " << c.error->message;
        EXPECT_EQ(c.c->connection_status().value_or(""), k.status);
        EXPECT_NE(c.c->server_version().find("10.11"), std::string::npos);
        std::string cipher = one(*c.c, "SHOW SESSION STATUS LIKE 'Ssl_cipher'");
        EXPECT_EQ(cipher != "sSsl_cipher|s", k.tls) << k.dsn << " " << cipher;
        EXPECT_EQ(one(*c.c, "SELECT DATABASE(), USER() LIKE 'app@%'"), "sshop|i1") << k.dsn;
    }
}

// PDO::ATTR_TIMEOUT bounds connecting only: a query that runs longer than
// it answers, over TCP and the Unix socket (php-cli's pdo_mysql waits too).
TEST(MariaDb, QueriesOutlastTheConnectTimeOut) {
    MARIADB_REQUIRE(m);
    for (const std::string& dsn : {m->tcp_dsn(), m->socket_dsn()}) {
        Conn c = open(dsn, {{2, value::integer(1)}});
        ASSERT_FALSE(c.error) << dsn << ": " << c.error->message;
        EXPECT_EQ(one(*c.c, "SELECT SLEEP(2), 7"), "i0|i7") << dsn;
    }
}

TEST(MariaDb, ConnectFailures) {
    MARIADB_REQUIRE(m);
    struct Case {
        std::string dsn;
        Opts options;
        const char* user;
        const char* pass;
        int64_t code;
        std::string message_start;
    };
    const Case cases[] = {
        {m->tcp_dsn(), {}, "app", "wrong", 1045, "Access denied for user 'app'@'127.0.0.1'"},
        // The system trust store does not know the test CA.
        {m->tcp_dsn(), {{1011, value::from_str("x")}}, "app", "secret", 2026, "SSL connection error: "},
        {m->socket_dsn(), {{1014, value::boolean(false)}}, "app", "secret", 2026,
         "SSL connection error: TLS needs a TCP connection"},
        {m->tcp_dsn(), {{1008, value::from_str("c")}, {1010, value::from_str("d")}}, "app", "secret", 2026,
         "SSL connection error: client certificates"},
        {"mysql:unix_socket=" + m->dir() + "/nothing;dbname=shop", {}, "app", "secret", 2002,
         "No such file or directory"},
        {"mysql:host=no-such-host.invalid", {}, "app", "secret", 2002,
         "php_network_getaddresses: getaddrinfo for no-such-host.invalid failed: No such host is known."},
        {m->tcp_dsn(";charset=utf8mb4"), {{1002, value::from_str("SELECT nonsense FROM nowhere")}}, "app", "secret",
         1146, "Table 'shop.nowhere' doesn't exist"},
    };
    for (const Case& k : cases) {
        Conn c = open(k.dsn, k.options, k.user, k.pass);
        ASSERT_TRUE(c.error) << k.dsn;
        EXPECT_EQ(c.error->code, k.code) << k.dsn << ": " << c.error->message;
        EXPECT_EQ(c.error->sqlstate, "HY000");
        EXPECT_EQ(c.error->message.rfind(k.message_start, 0), 0u) << c.error->message;
    }
}

TEST(MariaDb, EmulatedAndNativeGiveTheSameRows) {
    MARIADB_REQUIRE(m);
    Conn c = open(m->tcp_dsn());
    ASSERT_FALSE(c.error) << c.error->message;
    exec_ok(*c.c, "DROP TABLE IF EXISTS people");
    exec_ok(*c.c,
            "CREATE TABLE people (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(40), score DOUBLE, big BIGINT "
            "UNSIGNED, born DATETIME(3), t TIME, f FLOAT, b BIT(16), y YEAR, d DECIMAL(6,2), raw BLOB)");
    std::unique_ptr<Statement> ins;
    ASSERT_FALSE(c.c->prepare("INSERT INTO people (name, score, big, born, t, f, b, y, d, raw) VALUES (:name, :score, "
                              "18446744073709551615, '2024-01-02 03:04:05.12', '-26:03:04', 0.1, b'0000000100000010', "
                              "2024, 1.50, :raw)",
                              ins));
    ins->bind(1, DbValue::text("O'Reilly"));
    ins->bind(2, DbValue::real(2.5));
    ins->bind(3, DbValue::blob(std::string("\0\x01\\'\"\x1a", 6)));
    ASSERT_FALSE(ins->execute());
    EXPECT_EQ(ins->row_count(), 1u);
    EXPECT_EQ(c.c->last_insert_id(), "1");
    ins->bind(1, DbValue::null());
    ASSERT_FALSE(ins->execute());
    EXPECT_EQ(c.c->last_insert_id(), "2");

    const std::string select = "SELECT id, name, score, big, born, t, f, b, y, d, raw FROM people WHERE id >= ? ORDER BY id";
    auto emulated = query_rows(*c.c, select, {DbValue::integer(1)});
    ASSERT_TRUE(c.c->set_attribute(20, value::boolean(false)));
    auto native = query_rows(*c.c, select, {DbValue::integer(1)});
    ASSERT_EQ(emulated.size(), 2u);
    EXPECT_EQ(emulated[0],
              "i1|sO'Reilly|f2.500000|s18446744073709551615|s2024-01-02 03:04:05.120|s-26:03:04|f0.100000|s\x01\x02|"
              "s2024|s1.50|s" +
                  std::string("\0\x01\\'\"\x1a", 6));
    // The binary protocol gives BIT as a number; everything else is alike.
    std::string expected_native = emulated[0];
    expected_native.replace(expected_native.find("s\x01\x02"), 3, "i258");
    EXPECT_EQ(native[0], expected_native);
    EXPECT_EQ(native[1].substr(0, 8), "i2|NULL|");

    // The general log has the emulated text with its escaped literal, and
    // the native statement's prepare and execute.
    std::string log = mysql_test::read_text(m->log());
    EXPECT_NE(log.find("VALUES ('O\\'Reilly', 2.5, 18446744073709551615"), std::string::npos);
    EXPECT_NE(log.find("Prepare\tSELECT id, name, score, big, born, t, f, b, y, d, raw FROM people WHERE id >= ? ORDER BY id"),
              std::string::npos);
    EXPECT_NE(log.find("Execute\tSELECT id, name, score, big, born, t, f, b, y, d, raw FROM people WHERE id >= 1 ORDER BY id"),
              std::string::npos);

    // Native statements with names are prepared with "?"; a repeated name is refused.
    std::unique_ptr<Statement> s;
    ASSERT_FALSE(c.c->prepare("SELECT name FROM people WHERE id = :id AND :x = 1", s));
    s->bind(1, DbValue::integer(1));
    s->bind(2, DbValue::integer(1));
    ASSERT_FALSE(s->execute());
    EXPECT_EQ(rows_of(*s), std::vector<std::string>{"sO'Reilly"});
    EXPECT_NE(mysql_test::read_text(m->log()).find("Prepare\tSELECT name FROM people WHERE id = ? AND ? = 1"),
              std::string::npos);
    ASSERT_FALSE(c.c->prepare("SELECT :a, :a", s));
    s->bind(1, DbValue::integer(1));
    Err e = s->execute();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->sqlstate, "HY093");
    EXPECT_EQ(e->message, "");
    // Placeholders with nothing bound fail before anything is sent.
    ASSERT_FALSE(c.c->prepare("SELECT ?", s));
    e = s->execute();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, 2031);
    // A statement the binary protocol refuses runs emulated.
    ASSERT_FALSE(c.c->prepare("LOCK TABLES people READ", s));
    EXPECT_FALSE(s->execute());
    exec_ok(*c.c, "UNLOCK TABLES");
}

// A buffered result keeps its rows as the server sent them, text rows and
// binary ones alike: executing decodes no cell, and each fetch decodes the
// cells of its row alone, into the record of the row before.
TEST(MariaDb, BufferedRowsAreDecodedOnlyWhenFetched) {
    MARIADB_REQUIRE(m);
    namespace work = support::work;
    for (bool emulate : {true, false}) {
        SCOPED_TRACE(emulate ? "emulated" : "native");
        Conn c = open(m->tcp_dsn());
        ASSERT_FALSE(c.error) << c.error->message;
        ASSERT_TRUE(c.c->set_attribute(20, value::boolean(emulate)));
        std::unique_ptr<Statement> s;
        ASSERT_FALSE(c.c->prepare("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
                                  "SELECT i, CONCAT('name', i), i * 0.5e0 FROM n WHERE i >= ?",
                                  s));
        s->bind(1, DbValue::integer(1));
        EXPECT_EQ(work::of(work::DB_CELLS_DECODED, [&] { ASSERT_FALSE(s->execute()); }), 0u);
        std::optional<Row> row;
        EXPECT_EQ(work::of(work::DB_CELLS_DECODED, [&] {
                      for (int i = 0; i < 3; i++) ASSERT_FALSE(s->next_row(row));
                  }),
                  9u);
        ASSERT_TRUE(row);
        const DbValue* first = row->data();
        EXPECT_EQ(row->at(0).i, 3);
        EXPECT_EQ(row->at(1).bytes, "name3");
        EXPECT_EQ(row->at(2).f, 1.5);
        int64_t rows = 3;
        EXPECT_EQ(work::of(work::DB_CELLS_DECODED, [&] {
                      while (!s->next_row(row) && row) {
                          EXPECT_EQ(row->data(), first) << "the record is reused";
                          rows++;
                      }
                  }),
                  497u * 3);
        EXPECT_EQ(rows, 500);
    }
}

TEST(MariaDb, EscapingFollowsTheCharacterSet) {
    MARIADB_REQUIRE(m);
    Conn c = open(m->tcp_dsn());
    ASSERT_FALSE(c.error) << c.error->message;
    exec_ok(*c.c, "DROP TABLE IF EXISTS words");
    exec_ok(*c.c, "CREATE TABLE words (id INT PRIMARY KEY, w VARBINARY(40))");
    // 0xBF 0x27 in gbk: 0xBF is a lead byte, but 0xBF 0x27 is no character,
    // so the quote must still be escaped.
    const std::string attack = "\xBF\x27 OR 1=1 -- ";
    EXPECT_EQ(c.c->quote(attack), "'\xBF' '\\' OR 1=1 -- '");
    exec_ok(*c.c, "SET NAMES gbk");
    EXPECT_EQ(c.c->quote(attack), "'\\\xBF\\' OR 1=1 -- '");
    // 0xBF 0x5C is one character in gbk and two in utf8mb4: a literal that
    // reads as the same bytes in both is a hexadecimal one.
    EXPECT_EQ(c.c->quote("\xBF\x5C"), "X'BF5C'");
    std::unique_ptr<Statement> s;
    ASSERT_FALSE(c.c->prepare("INSERT INTO words VALUES (1, ?)", s));
    s->bind(1, DbValue::text("\xBF\x5C\x27"));
    ASSERT_FALSE(s->execute());
    // 0xBF 0x5C is one character; the quote after it is escaped.
    EXPECT_EQ(one(*c.c, "SELECT HEX(w) FROM words WHERE id = 1"), "sBF5C27");
    ASSERT_FALSE(c.c->prepare("INSERT INTO words VALUES (3, ?)", s));
    s->bind(1, DbValue::text(attack));
    ASSERT_FALSE(s->execute());
    EXPECT_EQ(one(*c.c, "SELECT HEX(w) FROM words WHERE id = 3"), "sBF27204F5220313D31202D2D20");
    exec_ok(*c.c, "SET NAMES utf8mb4");
    // No escaping backslash right after a byte of 0x80 or above: the
    // literal is closed and opened again there.
    EXPECT_EQ(c.c->quote("\xBF\x5C"), "'\xBF' '\\\\'");
    ASSERT_FALSE(c.c->prepare("INSERT INTO words VALUES (4, ?)", s));
    s->bind(1, DbValue::text("\xBF\x5C'\xC3\xA9\""));
    ASSERT_FALSE(s->execute());
    EXPECT_EQ(one(*c.c, "SELECT HEX(w) FROM words WHERE id = 4"), "sBF5C27C3A922");
    // The server's NO_BACKSLASH_ESCAPES mode doubles quotes instead.
    exec_ok(*c.c, "SET sql_mode = 'NO_BACKSLASH_ESCAPES'");
    EXPECT_EQ(c.c->quote("O'Reilly\\"), "'O''Reilly\\'");
    ASSERT_FALSE(c.c->prepare("INSERT INTO words VALUES (2, ?)", s));
    s->bind(1, DbValue::text("O'Reilly\\"));
    ASSERT_FALSE(s->execute());
    EXPECT_EQ(one(*c.c, "SELECT w FROM words WHERE id = 2"), "sO'Reilly\\");
}

// Every way of switching the session to a character set with lead bytes
// whose second byte may be a backslash: neither quote() nor an emulated
// prepare lets the value end its literal early, so no row leaks.
TEST(MariaDb, NoCharsetSwitchMakesQuotingInjectable) {
    MARIADB_REQUIRE(m);
    {
        Conn c = open(m->tcp_dsn());
        ASSERT_FALSE(c.error) << c.error->message;
        exec_ok(*c.c, "DROP TABLE IF EXISTS leak");
        exec_ok(*c.c, "CREATE TABLE leak (id INT, secret VARCHAR(20)) CHARACTER SET utf8mb4");
        exec_ok(*c.c, "INSERT INTO leak VALUES (1, 'one'), (2, 'two')");
    }
    // {} is the character set's name.
    const char* forms[] = {
        "SET NAMES {}",
        "SET NAMES '{}'",
        "SET NAMES `{}`",
        "SET NAMES {} COLLATE {}_bin",
        "SET CHARACTER SET {}",
        "SET CHARSET {}",
        "SET character_set_client = {}",
        "SET @@character_set_client = '{}'",
        "SET @@session.character_set_client = '{}'",
        "SET SESSION character_set_client = '{}'",
        "SET LOCAL character_set_client = '{}'",
        "/*!40101 SET NAMES {} */",
        "/*!40101 SET @@character_set_client = '{}' */",
        "SET @cs = '{}'; SET character_set_client = @cs",
        "SELECT 1; SET NAMES {}",
        "EXECUTE IMMEDIATE 'SET NAMES {}'",
        "EXECUTE IMMEDIATE CONCAT('SET @@character_set', '_client = {}')",
        "PREPARE s FROM 'SET NAMES {}'; EXECUTE s",
        "init command: SET @@character_set_client = '{}'",
        "dsn: {}",
    };
    struct Charset {
        const char* name;
        const char* lead;  // a lead byte that takes a backslash after it
    };
    const Charset charsets[] = {{"gbk", "\xBF"}, {"big5", "\xA1"}, {"cp932", "\x81"}, {"sjis", "\x95"}};
    auto fill = [](std::string form, const std::string& name) {
        for (size_t at; (at = form.find("{}")) != std::string::npos;) form.replace(at, 2, name);
        return form;
    };
    for (const Charset& cs : charsets) {
        for (const char* form : forms) {
            const std::string text = fill(form, cs.name);
            Opts options;
            std::string dsn = m->tcp_dsn();
            std::string sql = text;
            if (text.rfind("init command: ", 0) == 0) {
                options.emplace_back(1002, value::from_str(text.substr(14)));
                sql.clear();
            } else if (text.rfind("dsn: ", 0) == 0) {
                dsn += ";charset=" + std::string(cs.name);
                sql.clear();
            }
            Conn c = open(dsn, options);
            ASSERT_FALSE(c.error) << text << ": " << c.error->message;
            if (!sql.empty()) {
                int64_t n = 0;
                Err e = c.c->exec(sql, n);
                ASSERT_FALSE(e) << text << ": " << e->message;
            }
            // The switch took place.
            ASSERT_EQ(one(*c.c, "SELECT @@character_set_client"), "s" + std::string(cs.name)) << text;
            const std::string attack = std::string(cs.lead) + "' OR 1=1 -- ";
            std::unique_ptr<Statement> s;
            // The attack is real: escaped for utf8mb4, every row leaks.
            EXPECT_EQ(one(*c.c, "SELECT COUNT(*) FROM leak WHERE secret = '" +
                                    mysql::escape_string(attack, "utf8mb4", false) + "'"),
                      "i2")
                << text;
            ASSERT_FALSE(c.c->prepare("SELECT COUNT(*) FROM leak WHERE secret = " + c.c->quote(attack), s));
            Err e = s->execute();
            if (!e) {
                EXPECT_EQ(rows_of(*s), std::vector<std::string>{"i0"}) << text << " (quote)";
            }
            ASSERT_FALSE(c.c->prepare("SELECT COUNT(*) FROM leak WHERE secret = ?", s));
            s->bind(1, DbValue::text(attack));
            e = s->execute();
            if (!e) {
                EXPECT_EQ(rows_of(*s), std::vector<std::string>{"i0"}) << text << " (emulated prepare)";
            }
        }
        // A statement whose own text switches before the value is read.
        Conn c = open(m->tcp_dsn());
        ASSERT_FALSE(c.error) << c.error->message;
        std::unique_ptr<Statement> s;
        ASSERT_FALSE(
            c.c->prepare("SET NAMES " + std::string(cs.name) + "; SELECT COUNT(*) FROM leak WHERE secret = ?", s));
        s->bind(1, DbValue::text(std::string(cs.lead) + "' OR 1=1 -- "));
        if (!s->execute()) {
            bool more = false;
            ASSERT_FALSE(s->next_rowset(more));
            ASSERT_TRUE(more);
            EXPECT_EQ(rows_of(*s), std::vector<std::string>{"i0"}) << cs.name << " (switch in the statement)";
        }
    }
}

// PDO::MYSQL_ATTR_USE_BUFFERED_QUERY false: both kinds of statement read
// their rows from the wire as they are fetched; while they are there the
// connection refuses other commands, and once read (or dropped by
// closeCursor) it takes them again.
TEST(MariaDb, UnbufferedResultsStream) {
    MARIADB_REQUIRE(m);
    for (bool emulate : {true, false}) {
        Conn c = open(m->tcp_dsn(), {{20, value::boolean(emulate)}});
        ASSERT_FALSE(c.error) << c.error->message;
        exec_ok(*c.c, "CREATE TABLE IF NOT EXISTS many (n INT)");
        exec_ok(*c.c, "TRUNCATE many");
        exec_ok(*c.c, "INSERT INTO many SELECT seq FROM seq_1_to_1000");
        ASSERT_TRUE(c.c->set_attribute(1000, value::boolean(false)));
        std::unique_ptr<Statement> s;
        ASSERT_FALSE(c.c->prepare("SELECT n FROM many ORDER BY n", s));
        ASSERT_FALSE(s->execute());
        std::vector<std::string> first;
        std::optional<Row> row;
        for (int i = 0; i < 10 && !s->next_row(row) && row; i++) first.push_back(std::to_string(row->front().i));
        EXPECT_EQ(first.size(), 10u);
        EXPECT_EQ(first[9], "10");
        int64_t n = 0;
        Err e = c.c->exec("SELECT 1", n);
        ASSERT_TRUE(e) << emulate;
        EXPECT_EQ(e->code, 2014);
        EXPECT_EQ(rows_of(*s).size(), 990u) << emulate;
        exec_ok(*c.c, "SELECT 1");
        // Dropped half-way: the connection is usable again.
        ASSERT_FALSE(s->execute());
        ASSERT_FALSE(s->next_row(row));
        s->close_cursor();
        EXPECT_EQ(one(*c.c, "SELECT COUNT(*) FROM many"), "i1000");
        if (emulate) {
            // Several results: each streamed in turn.
            ASSERT_FALSE(c.c->prepare("SELECT 1; SELECT n FROM many WHERE n <= 3; SELECT 9", s));
            ASSERT_FALSE(s->execute());
            EXPECT_EQ(rows_of(*s), std::vector<std::string>{"i1"});
            bool more = false;
            ASSERT_FALSE(s->next_rowset(more));
            ASSERT_TRUE(more);
            ASSERT_FALSE(s->next_row(row));
            ASSERT_FALSE(s->next_rowset(more));
            ASSERT_TRUE(more);
            EXPECT_EQ(rows_of(*s), std::vector<std::string>{"i9"});
            exec_ok(*c.c, "SELECT 1");
        }
        s.reset();
        exec_ok(*c.c, "SELECT 1");
    }
}

TEST(MariaDb, ConnectionOperations) {
    MARIADB_REQUIRE(m);
    Conn c = open(m->socket_dsn());
    ASSERT_FALSE(c.error) << c.error->message;
    exec_ok(*c.c, "DROP TABLE IF EXISTS n");
    exec_ok(*c.c, "CREATE TABLE n (v INT)");
    int64_t affected = 0;
    ASSERT_FALSE(c.c->exec("INSERT INTO n VALUES (1), (2), (3), (4), (5)", affected));
    EXPECT_EQ(affected, 5);
    ASSERT_FALSE(c.c->exec("UPDATE n SET v = v + 10 WHERE v <= 3", affected));
    EXPECT_EQ(affected, 3);
    ASSERT_FALSE(c.c->exec("SELECT * FROM n", affected));
    EXPECT_EQ(affected, 5);
    EXPECT_EQ(c.c->last_insert_id(), "0");
    EXPECT_EQ(c.c->in_transaction(), Tri::No);
    ASSERT_FALSE(c.c->begin());
    EXPECT_EQ(c.c->in_transaction(), Tri::Yes);
    ASSERT_FALSE(c.c->exec("DELETE FROM n", affected));
    ASSERT_FALSE(c.c->rollback());
    EXPECT_EQ(c.c->in_transaction(), Tri::No);
    EXPECT_EQ(one(*c.c, "SELECT COUNT(*) FROM n"), "i5");
    EXPECT_EQ(value::int_of(*c.c->get_attribute(0)), 1);
    ASSERT_TRUE(c.c->set_attribute(0, value::boolean(false)));
    EXPECT_EQ(value::int_of(*c.c->get_attribute(0)), 0);
    EXPECT_TRUE(c.c->set_attribute(1003, value::boolean(true)));
    EXPECT_FALSE(c.c->set_attribute(21, value::boolean(true)));
    EXPECT_TRUE(c.c->ping());
    EXPECT_NE(c.c->server_info().value_or("").find("Uptime: "), std::string::npos);
    EXPECT_EQ(c.c->client_version(), "mysqlnd 8.2.0");

    // A procedure's two result sets and its final OK.
    exec_ok(*c.c, "DROP PROCEDURE IF EXISTS two");
    exec_ok(*c.c, "CREATE PROCEDURE two() BEGIN SELECT 1 AS a; SELECT 2 AS b, 3 AS c; END");
    for (bool emulate : {true, false}) {
        c.c->set_attribute(20, value::boolean(emulate));
        std::unique_ptr<Statement> s;
        ASSERT_FALSE(c.c->prepare("CALL two()", s));
        ASSERT_FALSE(s->execute());
        EXPECT_EQ(rows_of(*s), std::vector<std::string>{"i1"});
        bool more = false;
        s->next_rowset(more);
        ASSERT_TRUE(more);
        EXPECT_EQ(s->columns().size(), 2u);
        EXPECT_EQ(rows_of(*s), std::vector<std::string>{"i2|i3"});
        s->next_rowset(more);
        EXPECT_TRUE(more) << "the final OK counts as a result";
        EXPECT_TRUE(s->columns().empty());
        s->next_rowset(more);
        EXPECT_FALSE(more);
    }
}

TEST(MariaDb, DroppedStatementOfABusyConnectionIsClosedByTheNextCommand) {
    MARIADB_REQUIRE(m);
    Conn c = open(m->tcp_dsn(), {{20, value::boolean(false)}});
    ASSERT_FALSE(c.error) << c.error->message;
    auto* mc = static_cast<mysql::MysqlConnection*>(c.c.get());
    auto closes = [&] {
        c.c->set_attribute(20, value::boolean(true));
        std::string r = one(*c.c, "SHOW SESSION STATUS LIKE 'Com_stmt_close'");
        c.c->set_attribute(20, value::boolean(false));
        return std::stoi(r.substr(r.find("|s") + 2));
    };
    int before = closes();
    std::unique_ptr<Statement> s;
    ASSERT_FALSE(c.c->prepare("SELECT 1", s));
    // Dropped while another thread holds the connection.
    mc->wire()->mu.lock();
    s.reset();
    mc->wire()->mu.unlock();
    EXPECT_EQ(closes(), before + 1);
    // And when it is free, at once.
    ASSERT_FALSE(c.c->prepare("SELECT 2", s));
    s.reset();
    EXPECT_EQ(closes(), before + 2);
}

TEST(MariaDb, ServerStoppedMakesPingFalseThenGoneAway) {
    MARIADB_REQUIRE(m);
    Conn c = open(m->tcp_dsn());
    ASSERT_FALSE(c.error) << c.error->message;
    EXPECT_TRUE(c.c->ping());
    m->stop();
    EXPECT_FALSE(c.c->ping());
    int64_t n;
    Err e = c.c->exec("SELECT 1", n);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, 2006);
    EXPECT_EQ(e->message, "MySQL server has gone away");
    EXPECT_FALSE(c.c->server_info());
    // The wire's state still answers.
    EXPECT_EQ(c.c->connection_status().value_or(""), "127.0.0.1 via TCP/IP");
    ASSERT_TRUE(m->start());
}

// The values a statement makes ahead of its fetches outlive a collection
// (support/pdo_rows.h).
TEST(MariaDb, ValuesMadeAheadOfTheFetchesOutliveACollection) {
    MARIADB_REQUIRE(m);
    heapfix::Bound b;
    heapfix::Rooted r(1);
    r[0] = db::create(value::from_str(m->tcp_dsn()), value::from_str("app"), value::from_str("secret"),
                      Pval{0, TAVUN_T_ABSENT});
    tavun_test::expect_rows_after_a_collection(b, r[0], "SELECT seq, CONCAT('name', seq) FROM seq_0_to_19999", 20000);
}

// Binding is linear in the number of parameters: the most a statement can
// have (65,535), positional and named, emulated and prepared by the server,
// bound and executed with a few table probes each (the lookups counted in
// DB_BINDING_PROBES), and checked by the server's answer.
TEST(MariaDb, BindingManyParametersCostsLinearWork) {
    MARIADB_REQUIRE(m);
    const uint64_t n = mysql::MAX_PARAMS;
    for (bool emulate : {true, false}) {
        for (bool named : {false, true}) {
            SCOPED_TRACE(std::string(emulate ? "emulated" : "native") + (named ? ", named" : ", positional"));
            Conn c = open(m->tcp_dsn(), {{20, value::boolean(emulate)}});
            ASSERT_FALSE(c.error) << c.error->message;
            // SELECT :p0 FROM DUAL WHERE 0 NOT IN (:p1, :p2, ...) gives the
            // first value (the others are never 0).
            std::string sql = named ? "SELECT :p0 FROM DUAL WHERE 0 NOT IN (-1" : "SELECT ? FROM DUAL WHERE 0 NOT IN (-1";
            for (uint64_t i = 1; i < n; i++) sql += named ? ", :p" + std::to_string(i) : std::string(", ?");
            sql += ")";
            std::unique_ptr<Statement> s;
            ASSERT_FALSE(c.c->prepare(sql, s));
            std::string first;
            const uint64_t probes = support::work::of(support::work::DB_BINDING_PROBES, [&] {
                for (int run = 0; run < 2; run++) {
                    for (uint64_t i = 0; i < n; i++) {
                        uint64_t position = i + 1;
                        if (named) position = s->param_index(":p" + std::to_string(i)).value_or(0);
                        ASSERT_EQ(position, i + 1);
                        ASSERT_FALSE(s->bind(position, DbValue::integer(static_cast<int64_t>(i + 7 + run))));
                    }
                    Err e = s->execute();
                    ASSERT_FALSE(e) << e->message;
                    std::vector<std::string> rows = rows_of(*s);
                    ASSERT_EQ(rows.size(), 1u);
                    first += rows[0] + ";";
                }
            });
            EXPECT_EQ(first, "i7;i8;");
            // Two runs of n binds, n reads of the bound values and, named,
            // n name lookups (a few probes each; a search of the bound
            // values or of the names would be billions).
            EXPECT_GE(probes, 2 * n) << "every bind looks its parameter up";
            EXPECT_LE(probes, 16 * n);
        }
    }
}

