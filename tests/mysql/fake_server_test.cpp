// The MySQL driver against the scripted server of fake_server.py: the
// SHA-256 plugins with the RSA-OAEP password (decrypted and checked by
// python3-cryptography), the rule on server-sent keys, auth switches, ERR
// forms, packets split at 16 MiB, LOCAL INFILE requests, the packet cap and
// a server that closes the connection.
#include <gtest/gtest.h>

#include <chrono>

#include "db/mysql.h"
#include "gcheap/heap_fixture.h"
#include "ini/ini.h"
#include "mysql/server.h"
#include "support/php_oracle.h"
#include "tavun.h"
#include "value/array.h"
#include "value/pval.h"

using namespace tavun;
using namespace tavun::db;
using mysql_test::FakeServer;

namespace {

#define FAKE_REQUIRE()                       \
    do {                                     \
        NET_REQUIRE("python3");              \
        NET_REQUIRE("openssl");              \
    } while (0)

struct Outcome {
    std::unique_ptr<Connection> c;
    Err error;
};

Outcome connect(FakeServer& f, const mysql::Options& options = {}, const std::string& extra = "") {
    Outcome o;
    EXPECT_TRUE(f.ok());
    o.error = mysql::connect_dsn(f.dsn(extra), "app", "secret", options, o.c);
    return o;
}

Pval text(const std::string& s) { return value::from_str(s); }

}  // namespace

TEST(MysqlFake, Sha256PluginsEncryptThePasswordForTheServer) {
    FAKE_REQUIRE();
    const std::string keys = mysql_test::key_dir();
    struct Case {
        const char* scenario;
        mysql::Options options;
        std::string dsn_extra;
    };
    const Case cases[] = {
        // The key the server sends, over plain TCP.
        {"sha2_full", {}, ""},
        {"sha2_full", {{1012, text(keys + "/public.pem")}}, ""},
        {"sha2_full", {{1012, text(keys + "/rsa_public.pem")}}, ""},
        {"sha256", {}, ""},
        // sha256_password asks for the server's key with a key file too.
        {"sha256", {{1012, text(keys + "/rsa_public.pem")}}, ""},
    };
    for (const Case& k : cases) {
        FakeServer f(k.scenario);
        Outcome o = connect(f, k.options, k.dsn_extra);
        EXPECT_FALSE(o.error) << k.scenario << k.dsn_extra << ": " << o.error->message;
        o.c.reset();
        std::string report = f.report();
        EXPECT_NE(report.find("cipher 256"), std::string::npos) << report;
        EXPECT_NE(report.find("quit"), std::string::npos) << report;
        if (std::string(k.scenario) == "sha256") {
            EXPECT_NE(report.find("key asked"), std::string::npos) << report;
        }
    }
    FakeServer fast("sha2_fast");
    Outcome o = connect(fast);
    EXPECT_FALSE(o.error) << o.error->message;
    o.c.reset();
    EXPECT_NE(fast.report().find("user app db shop plugin caching_sha2_password"), std::string::npos);
}

// The key the server sends is used over any connection, a Unix socket and
// TLS without verification included; the password still goes encrypted.
TEST(MysqlFake, ServerKeysAreTakenOverEveryConnection) {
    FAKE_REQUIRE();
    const std::string ca = mysql_test::key_dir() + "/ca.pem";
    {
        FakeServer f("tls_sha2_full");
        Outcome o = connect(f, {{1009, text(ca)}});
        EXPECT_FALSE(o.error) << o.error->message;
        o.c.reset();
        std::string report = f.report();
        EXPECT_NE(report.find("tls"), std::string::npos) << report;
        EXPECT_NE(report.find("cipher 256"), std::string::npos) << report;
    }
    {
        FakeServer f("tls_sha2_full");
        Outcome o = connect(f, {{1014, value::boolean(false)}});
        EXPECT_FALSE(o.error) << o.error->message;
        o.c.reset();
        std::string report = f.report();
        EXPECT_NE(report.find("tls"), std::string::npos) << report;
        EXPECT_NE(report.find("cipher 256"), std::string::npos) << report;
    }
    for (const char* scenario : {"sha2_full", "sha256"}) {
        FakeServer f(scenario, FakeServer::UNIX_SOCKET);
        ASSERT_TRUE(f.ok());
        std::unique_ptr<Connection> c;
        Err e = mysql::connect_dsn("unix_socket=" + f.socket() + ";dbname=shop", "app", "secret", {}, c);
        EXPECT_FALSE(e) << scenario << ": " << e->message;
        c.reset();
        EXPECT_NE(f.report().find("cipher 256"), std::string::npos) << scenario;
    }
    {
        // A certificate from another CA fails the handshake.
        FakeServer f("tls_sha2_full");
        Outcome o = connect(f, {{1009, text(mysql_test::key_dir() + "/public.pem")}});
        ASSERT_TRUE(o.error);
        EXPECT_EQ(o.error->code, 2026);
    }
}

TEST(MysqlFake, AuthenticationRefusals) {
    FAKE_REQUIRE();
    struct Case {
        const char* scenario;
        mysql::Options options;
        int64_t code;
        std::string message;
    };
    const Case cases[] = {
        {"sha2_full", {{1012, text("/nonexistent/key.pem")}}, 2061,
         "Unable to read the server public key file /nonexistent/key.pem: No such file or directory"},
        {"switch_clear", {}, 2059,
         "Refusing to send a clear-text password over an unencrypted connection (mysql_clear_password)"},
        // Over verified TLS too.
        {"tls_switch_clear", {{1009, text(mysql_test::key_dir() + "/ca.pem")}}, 2059,
         "Refusing to send a clear-text password over an unencrypted connection (mysql_clear_password)"},
        {"protocol9", {}, 2007, "Protocol mismatch; server version = 9, client version = 10"},
        {"initial_err", {}, 1040, "Too many connections"},
    };
    for (const Case& k : cases) {
        FakeServer f(k.scenario);
        Outcome o = connect(f, k.options);
        ASSERT_TRUE(o.error) << k.scenario;
        EXPECT_EQ(o.error->code, k.code) << k.scenario;
        EXPECT_EQ(o.error->sqlstate, "HY000");
        EXPECT_EQ(o.error->message, k.message);
        std::string report = f.report();
        EXPECT_EQ(report.find("clear sent"), std::string::npos);
        EXPECT_EQ(report.find("cipher"), std::string::npos);
        if (std::string(k.scenario) == "initial_err") {
            EXPECT_EQ(report, "quit\n");
        }
    }
}

TEST(MysqlFake, SilentServerEndsTheConnectAfterTheTimeOut) {
    FAKE_REQUIRE();
    // Values below one second count as one.
    for (Pval timeout : {value::integer(0), value::from_str("abc")}) {
        FakeServer f("silent");
        auto start = std::chrono::steady_clock::now();
        Outcome o = connect(f, {{2, timeout}});
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ASSERT_TRUE(o.error);
        EXPECT_EQ(o.error->code, 2013);
        EXPECT_EQ(o.error->message, "Lost connection to MySQL server at 'reading initial communication packet'");
        EXPECT_GE(seconds, 0.9);
        EXPECT_LT(seconds, 30.0);  // a hang check
    }
}

// PDO::ATTR_TIMEOUT bounds each read until authentication ends, not the
// connect as a whole: a server that pauses before its handshake, inside it
// and before its OK, each time for half the time-out, is connected to
// although the pauses add up to more than the time-out.
TEST(MysqlFake, TimeOutBoundsEachReadOfTheStart) {
    FAKE_REQUIRE();
    FakeServer f("paced");
    Outcome o = connect(f, {{2, value::integer(3)}});
    ASSERT_FALSE(o.error) << o.error->message;
    EXPECT_TRUE(o.c->ping());
}

TEST(MysqlFake, AuthSwitchUsesTheNewPluginAndNonce) {
    FAKE_REQUIRE();
    FakeServer f("switch_sha2");
    Outcome o = connect(f);
    ASSERT_FALSE(o.error) << o.error->message;
    EXPECT_TRUE(o.c->ping());
}

TEST(MysqlFake, RepliesSplitErrorsAndInfile) {
    FAKE_REQUIRE();
    FakeServer f("native");
    Outcome o = connect(f);
    ASSERT_FALSE(o.error) << o.error->message;
    Connection& c = *o.c;
    std::unique_ptr<Statement> s;
    ASSERT_FALSE(c.prepare("BIG", s));
    ASSERT_FALSE(s->execute());
    std::optional<Row> row;
    s->next_row(row);
    ASSERT_TRUE(row);
    EXPECT_EQ((*row)[0].bytes.size(), 16u * 1024 * 1024 + 2);
    EXPECT_EQ((*row)[0].bytes.find_first_not_of('x'), std::string::npos);
    int64_t n = 0;
    ASSERT_FALSE(c.exec("INFILE", n));
    EXPECT_EQ(n, 1);
    Err e = c.exec("ERR_PLAIN", n);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, 1105);
    EXPECT_EQ(e->sqlstate, "HY000");
    EXPECT_EQ(e->message, "plain message");
    e = c.exec("ERR_ROWS", n);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, 1317);
    EXPECT_EQ(e->sqlstate, "70100");
    EXPECT_TRUE(c.ping()) << "an ERR among rows leaves the connection usable";
    // This server reports no session state: SET NAMES is read from the SQL,
    // and after a change that cannot be read, values with bytes of 0x80 or
    // above are spliced as hexadecimal literals.
    ASSERT_FALSE(c.exec("SET NAMES gbk", n));
    EXPECT_EQ(c.quote("\xBF'"), "'\\\xBF\\''");
    ASSERT_FALSE(c.exec("SET NAMES @cs", n));
    EXPECT_EQ(c.quote("\xBF'"), "X'BF27'");
    EXPECT_EQ(c.quote("a'b"), "'a\\'b'");
    ASSERT_FALSE(c.prepare("SELECT ?", s));
    for (const char* v : {"x", "\xBF'"}) {
        s->bind(1, DbValue::text(v));
        EXPECT_FALSE(s->execute()) << v;
    }
    ASSERT_FALSE(c.exec("SET NAMES utf8mb4", n));
    // No escaping backslash right after a byte of 0x80 or above.
    EXPECT_EQ(c.quote("\xBF'"), "'\xBF' '\\''");
    e = c.exec("CLOSE", n);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, 2013);
    EXPECT_EQ(e->message, "Lost connection to MySQL server during query");
    e = c.exec("SELECT 1", n);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, 2006);
    EXPECT_NE(f.report().find("infile reply 0"), std::string::npos);
}

// A cell whose length runs past the end of its packet is no value: the
// fetch of its row fails with the driver's malformed-packet error, whether
// the row is read as a record or as script values, and so does every later
// fetch of the buffered result, as php-cli's do; unbuffered, the row was
// read off the wire and the next one is fetched, as php-cli's is.
TEST(MysqlFake, CellPastTheEndOfItsPacketFailsTheFetch) {
    FAKE_REQUIRE();
    for (int way = 0; way < 3; way++) {
        const bool as_values = way == 1, unbuffered = way == 2;
        SCOPED_TRACE(as_values ? "values" : unbuffered ? "unbuffered" : "record");
        FakeServer f("eof_packets");
        Outcome o = connect(f);
        ASSERT_FALSE(o.error) << o.error->message;
        if (unbuffered) {
            ASSERT_TRUE(o.c->set_attribute(1000, value::boolean(false)));
        }
        std::unique_ptr<Statement> s;
        ASSERT_FALSE(o.c->prepare("LONG_CELL", s));
        s->prefer_values(as_values);
        ASSERT_FALSE(s->execute());
        std::string cells;
        for (int n = 0; n < 3; n++) {
            Err e;
            bool got = false;
            std::optional<Row> row;
            std::vector<Pval> values;
            if (as_values) {
                ASSERT_TRUE(s->next_values(values, got, e));
            } else {
                e = s->next_row(row);
                got = row.has_value();
            }
            if (e) {
                EXPECT_EQ(e->code, 2027);
                EXPECT_EQ(e->pdo_message(), "SQLSTATE[HY000]: General error: 2027 Malformed packet");
                EXPECT_FALSE(got);
                cells += "error;";
            } else if (!got) {
                cells += "end;";
            } else {
                cells += (as_values ? std::string(value::string_bytes(values[0])) : (*row)[0].bytes) + ";";
            }
        }
        EXPECT_EQ(cells, unbuffered ? "error;two;end;" : "error;error;error;");
        bool more = true;
        EXPECT_FALSE(s->next_rowset(more));
        EXPECT_FALSE(more);
        int64_t n = 0;
        EXPECT_FALSE(o.c->exec("SELECT 1", n)) << "the connection stays usable";
    }
    if (!tavun_test::php_oracle()) return;
    FakeServer f("eof_packets");
    ASSERT_TRUE(f.ok());
    const std::string php = tavun_test::php_file_output(
        "<?php\n$p = new PDO('mysql:host=127.0.0.1;port=" + std::to_string(f.port()) +
            ";dbname=shop', 'app', 'secret');\n$s = $p->query('LONG_CELL');\nvar_dump($s->fetch(PDO::FETCH_NUM));\n",
        "-d display_errors=stdout -d error_reporting=-1 -d html_errors=0", "2>&1").value_or("");
    EXPECT_NE(php.find("Malformed server packet. Field length pointing after end of packet"), std::string::npos)
        << php;
    EXPECT_NE(php.find("bool(false)"), std::string::npos) << php;
    EXPECT_EQ(php.find("xxxxxxxxxxx"), std::string::npos) << php;
}

TEST(MysqlFake, PayloadOfExactlyOnePieceEndsWithAnEmptyPacket) {
    FAKE_REQUIRE();
    FakeServer f("big_write");
    Outcome o = connect(f);
    ASSERT_FALSE(o.error) << o.error->message;
    int64_t n = 0;
    ASSERT_FALSE(o.c->exec(std::string(0xFFFFFE, 'a'), n));
    o.c.reset();
    // Two pieces (ids 0 and 1) joined into one payload of 16,777,215 bytes.
    EXPECT_NE(f.report().find("query 16777215 seq 2"), std::string::npos) << f.report();
}

TEST(MysqlFake, LengthsPastTheCapFailTheConnection) {
    FAKE_REQUIRE();
    struct Case {
        const char* sql;
        int64_t code;
    };
    for (Case k : {Case{"HUGE", 2020}, Case{"COLS", 2027}}) {
        mysql::set_packet_cap_for_tests(1 << 20);
        FakeServer f("native");
        Outcome o = connect(f);
        mysql::set_packet_cap_for_tests(0);
        ASSERT_FALSE(o.error) << o.error->message;
        int64_t n = 0;
        Err e = o.c->exec(k.sql, n);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->code, k.code) << k.sql << ": " << e->message;
        e = o.c->exec("SELECT 1", n);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->code, 2006);
    }
}

namespace {

// A memory_limit for the calling thread, the default again afterwards.
struct MemoryLimit {
    explicit MemoryLimit(const char* v) { ini::ini_set("memory_limit", v); }
    ~MemoryLimit() { ini::ini_reset(); }
};

}  // namespace

// Replies that never end: each fails as soon as what it buffered reaches
// the script's memory limit, the connection is given up, and the process
// goes on. The bytes held are counted by the driver itself.
TEST(MysqlFake, EndlessRepliesStopAtTheMemoryLimit) {
    FAKE_REQUIRE();
    const size_t limit = 16u << 20;
    MemoryLimit m("16M");
    ASSERT_EQ(db::result_limit(), limit);
    for (const char* sql : {"ENDLESS_ROWS", "WIDE", "MORE", "INFILES"}) {
        FakeServer f("native");
        Outcome o = connect(f);
        ASSERT_FALSE(o.error) << o.error->message;
        db::reset_reply_bytes_peak();
        int64_t n = 0;
        Err e = o.c->exec(sql, n);
        ASSERT_TRUE(e) << sql;
        EXPECT_EQ(e->sqlstate, "HY000") << sql;
        EXPECT_EQ(e->message, "result set too large") << sql;
        EXPECT_EQ(e->pdo_message(), "SQLSTATE[HY000]: General error: result set too large");
        EXPECT_LE(db::reply_bytes_peak(), limit) << sql;
        EXPECT_GT(db::reply_bytes_peak(), limit / 2) << sql << ": the budget was reached";
        // The rest of the reply was never read: the connection is gone.
        e = o.c->exec("SELECT 1", n);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->code, 2006) << sql;
    }
    {
        // The same reply through an emulated statement.
        FakeServer f("native");
        Outcome o = connect(f);
        ASSERT_FALSE(o.error) << o.error->message;
        std::unique_ptr<Statement> s;
        ASSERT_FALSE(o.c->prepare("ENDLESS_ROWS", s));
        Err e = s->execute();
        ASSERT_TRUE(e);
        EXPECT_EQ(e->message, "result set too large");
        std::optional<Row> row;
        EXPECT_FALSE(s->next_row(row));
        EXPECT_FALSE(row);
    }
}

TEST(MysqlFake, EndlessAuthenticationExchangesAreRefused) {
    FAKE_REQUIRE();
    struct Case {
        const char* scenario;
        const char* message;
    };
    for (Case k : {Case{"switch_loop", "Malformed packet: the server switched the authentication method more than "
                                       "16 times"},
                   Case{"fast_loop", "Malformed packet: the server's authentication exchange does not end"}}) {
        FakeServer f(k.scenario);
        auto start = std::chrono::steady_clock::now();
        Outcome o = connect(f);
        ASSERT_TRUE(o.error) << k.scenario;
        EXPECT_EQ(o.error->code, 2027);
        EXPECT_EQ(o.error->message, k.message);
        // A hang check only.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    }
}

// PDO::ATTR_TIMEOUT bounds connecting only: a server that goes silent in
// the middle of a result for longer than it still delivers the rest.
TEST(MysqlFake, ReplySlowerThanTheTimeOutArrives) {
    FAKE_REQUIRE();
    FakeServer f("native");
    Outcome o = connect(f, {{2, value::integer(2)}});
    ASSERT_FALSE(o.error) << o.error->message;
    std::unique_ptr<Statement> s;
    ASSERT_FALSE(o.c->prepare("SLOW", s));
    Err e = s->execute();
    ASSERT_FALSE(e) << e->message;
    std::optional<Row> row;
    ASSERT_FALSE(s->next_row(row));
    ASSERT_TRUE(row);
    EXPECT_EQ((*row)[0].bytes, "one");
    ASSERT_FALSE(s->next_row(row));
    EXPECT_FALSE(row);
    s.reset();
    EXPECT_TRUE(o.c->ping());
}

// Unbuffered (PDO::MYSQL_ATTR_USE_BUFFERED_QUERY false): rows come off the
// wire one at a time, so a result of any length costs one row; dropping the
// statement skips at most what a buffered reply may hold.
TEST(MysqlFake, UnbufferedRowsStreamInBoundedMemory) {
    FAKE_REQUIRE();
    MemoryLimit m("16M");
    FakeServer f("native");
    Outcome o = connect(f);
    ASSERT_FALSE(o.error) << o.error->message;
    ASSERT_TRUE(o.c->set_attribute(1000, value::boolean(false)));
    db::reset_reply_bytes_peak();
    std::unique_ptr<Statement> s;
    ASSERT_FALSE(o.c->prepare("ENDLESS_ROWS", s));
    ASSERT_FALSE(s->execute());
    std::optional<Row> row;
    const int rows = 40000;  // 40 MB, past the memory limit
    for (int i = 0; i < rows; i++) {
        ASSERT_FALSE(s->next_row(row)) << i;
        ASSERT_TRUE(row) << i;
        ASSERT_EQ((*row)[0].bytes.size(), 1000u);
    }
    Account held;
    s->gc_account(held);
    EXPECT_LT(held.total, 1u << 20);
    EXPECT_LT(db::reply_bytes_peak(), 4096u) << "only the result's description was buffered";
    // The wire is the statement's while its rows are on it.
    int64_t n = 0;
    Err e = o.c->exec("SELECT 1", n);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, 2014);
    // The rest never ends: skipping it stops at the limit and gives the
    // connection up.
    s.reset();
    e = o.c->exec("SELECT 1", n);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, 2006);
}

// The same through PDO as compiled code reaches it (tavun_pdo_create and
// method calls by name): PDO::MYSQL_ATTR_USE_BUFFERED_QUERY off, by the
// constructor's options or by setAttribute, reaches the connection, reads
// back as 0, and a result of 200,000 rows of 1,000 bytes (200 MB, past the
// 16 MB memory limit) is fetched holding one row at a time. While it is
// open, another query fails with error 2014; once it has been read to its
// end the connection is free again. A statement dropped in the middle of
// its result is finalised by the collection that finds it, on the thread
// that leads it, which skips the rest of the rows there.
TEST(MysqlFake, UnbufferedResultsThroughPdoStreamInBoundedMemory) {
    FAKE_REQUIRE();
    MemoryLimit m("16M");
    auto call = [](Pval receiver, std::string_view method, std::vector<Pval> args = {}) {
        return tavun_call_method_dynamic(receiver, method.data(), method.size(), args.data(),
                                         static_cast<uint32_t>(args.size()));
    };
    for (bool by_constructor : {true, false}) {
        SCOPED_TRACE(by_constructor ? "constructor option" : "setAttribute");
        FakeServer f("native");
        ASSERT_TRUE(f.ok());
        // A program's heap: the rows fetched are collected as they go.
        heapfix::Bound b;
        heapfix::Rooted r(3);
        Pval& pdo = r[0];
        Pval& st = r[1];
        Pval& row = r[2];
        TavunArray options = TavunArray::with_capacity(1);
        if (by_constructor) options.set(value::integer(1000), value::boolean(false));
        pdo = tavun_pdo_create(text("mysql:" + f.dsn()), text("app"), text("secret"), value::from_array(options));
        ASSERT_EQ(type_code(pdo), TAVUN_T_PDO_CONNECTION);
        if (!by_constructor) {
            EXPECT_EQ(value::int_of(call(pdo, "getAttribute", {value::integer(1000)})), 1);
            EXPECT_EQ(oracle::typed_dump(call(pdo, "setAttribute", {value::integer(1000), value::boolean(false)})), "b1");
        }
        Pval buffered = call(pdo, "getAttribute", {value::integer(1000)});
        EXPECT_EQ(type_code(buffered), TAVUN_T_INT);
        EXPECT_EQ(value::int_of(buffered), 0);

        db::reset_reply_bytes_peak();
        st = call(pdo, "query", {text("ENDLESS_ROWS")});
        ASSERT_EQ(type_code(st), TAVUN_T_PDO_STATEMENT);
        row = call(st, "fetch", {value::integer(3)});
        ASSERT_EQ(type_code(row), TAVUN_T_ARRAY);
        // The silent error mode: exec answers false and errorInfo tells why.
        call(pdo, "setAttribute", {value::integer(3), value::integer(0)});
        EXPECT_EQ(oracle::typed_dump(call(pdo, "exec", {text("SELECT 1")})), "b0");
        EXPECT_EQ(oracle::typed_dump(call(pdo, "errorInfo")),
                  "a{i0=s" + oracle::hexs("HY000") + ",i1=i2014,i2=s" +
                      oracle::hexs("Cannot execute queries while other unbuffered queries are active.  Consider using "
                                   "PDOStatement::fetchAll().  Alternatively, if your code is only ever going to run "
                                   "against mysql, you may enable query buffering by setting the "
                                   "PDO::MYSQL_ATTR_USE_BUFFERED_QUERY attribute.") +
                      ",}");
        // The whole result once; by setAttribute its first 20,000 rows.
        const int wanted = by_constructor ? 200000 : 20000;
        int rows = 1;
        while (rows < wanted) {
            row = call(st, "fetch", {value::integer(3)});
            if (type_code(row) != TAVUN_T_ARRAY) break;
            const Pval v = value::array_block(row)->get(value::integer(0));
            ASSERT_EQ(value::string_bytes(v).size(), 1000u) << rows;
            if (++rows % 20000 == 0) b.collect();
        }
        EXPECT_EQ(rows, wanted);
        // What the driver held of the reply: the result's description and
        // one row, never the rows fetched before it.
        EXPECT_LT(db::reply_bytes_peak(), 4096u);
        if (by_constructor) {
            EXPECT_EQ(type_code(call(st, "fetch", {value::integer(3)})), TAVUN_T_BOOL) << "the end";
            EXPECT_EQ(value::int_of(call(pdo, "exec", {text("SELECT 1")})), 0) << "the connection is free again";
        }
        row = st = pdo = value::null();
        b.collect();
    }
}
