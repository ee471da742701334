// The database records over their lives: the end of a request rolls back
// what its connections left open (a reused persistent connection included,
// with and without a collector heap), statements pruned and retired under
// real collections before their connections, the pool's hand-over of a
// connection to its next borrower, the sandbox around opened and attached
// files, the engine lock, and the key-value store's failed writes.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "arena/arena.h"
#include "db/pdo.h"
#include "db/pool.h"
#include "db/proxies.h"
#include "db/registry.h"
#include "db/sqlite.h"
#include "db/sqlite3_api.h"
#include "errors/errors.h"
#include "gcheap/heap_fixture.h"
#include "sandbox/sandbox.h"
#include "support/link_flip.h"
#include "tavun.h"
#include "value/array.h"
#include "value/pval.h"

using namespace tavun;
using heapfix::Bound;
using heapfix::Rooted;

namespace {

Pval S(std::string_view s) { return value::from_str(s); }
Pval I(int64_t i) { return value::integer(i); }
const Pval NONE{0, TAVUN_T_ABSENT};

std::string text(Pval v) { return std::string(value::string_bytes(v)); }

Pval call(Pval h, std::string_view m, std::initializer_list<Pval> args = {}) {
    std::vector<Pval> a(args);
    return db::call_method(h, m, a.data(), a.size());
}

// A fresh database file under the test's temporary directory.
class DbFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("tavun-db-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    std::string dsn(const std::string& name) const { return "sqlite:" + path(name); }

    // Rows of t, read through a connection of its own.
    int64_t rows(const std::string& name) {
        Pval c = db::create(S(dsn(name)), NONE, NONE, NONE);
        Pval s = call(c, "query", {S("SELECT count(*) FROM t")});
        return value::int_of(call(s, "fetchColumn"));
    }

    std::filesystem::path dir_;
};

db::Pdo& record(Pval h) { return *db::connection_by_id(h.payload); }

// Whether the engine holds an open transaction on the connection.
bool engine_open(Pval h) { return record(h).conn->transaction_open() == db::Tri::Yes; }

Pval persistent_options() {
    TavunArray a = TavunArray::with_capacity(1);
    a.set(I(12), value::boolean(true));
    return value::from_array(a);
}

using DbRequest = DbFiles;

// A heap's accounting counts the native bytes of the PDO records tracked on
// it: a value bound to a live statement shows in the heap's native bytes.
TEST(DbAccounting, LiveStatementsCountInTheirHeapsNativeBytes) {
    Bound b;
    Rooted r(2);
    r[0] = db::create(S("sqlite::memory:"), NONE, NONE, NONE);
    r[1] = call(r[0], "prepare", {S("SELECT ?")});
    const uint64_t before = b.snapshot()[3];
    EXPECT_GT(before, 0u);
    const std::string big(300000, 'v');
    call(r[1], "bindValue", {I(1), S(big)});
    EXPECT_GE(b.snapshot()[3], before + big.size());
}

TEST_F(DbRequest, EndOfRequestRollsBackWhatItsConnectionsLeftOpen) {
    Bound b;
    Rooted r(2);
    call(db::create(S(dsn("a.db")), NONE, NONE, NONE), "exec", {S("CREATE TABLE t(x)")});
    arena::begin_request_scope();
    r[0] = db::create(S(dsn("a.db")), NONE, NONE, NONE);
    call(r[0], "beginTransaction");
    call(r[0], "exec", {S("INSERT INTO t VALUES (1)")});
    // A transaction the layer does not know of: begun by SQL.
    r[1] = db::create(S(dsn("a.db")), NONE, NONE, NONE);
    arena::end_request_scope();
    EXPECT_FALSE(engine_open(r[0]));
    EXPECT_FALSE(value::int_of(call(r[0], "inTransaction")));
    EXPECT_EQ(rows("a.db"), 0);
}

TEST_F(DbRequest, ReusedPersistentConnectionIsRolledBackAtTheEndOfEveryRequest) {
    Bound b;
    call(db::create(S(dsn("p.db")), NONE, NONE, NONE), "exec", {S("CREATE TABLE t(x)")});
    Rooted r(2);
    arena::begin_request_scope();
    r[0] = db::create(S(dsn("p.db")), NONE, NONE, persistent_options());
    call(r[0], "beginTransaction");
    arena::end_request_scope();
    EXPECT_FALSE(engine_open(r[0]));
    // The next request takes the same connection again and leaves a
    // transaction open by SQL: this request's end rolls it back, not some
    // later reuse.
    arena::begin_request_scope();
    r[1] = db::create(S(dsn("p.db")), NONE, NONE, persistent_options());
    EXPECT_EQ(r[1].payload, r[0].payload);
    call(r[1], "exec", {S("BEGIN; INSERT INTO t VALUES (1)")});
    EXPECT_TRUE(engine_open(r[1]));
    arena::end_request_scope();
    EXPECT_FALSE(engine_open(r[1]));
    EXPECT_EQ(rows("p.db"), 0);
}

TEST_F(DbRequest, WithoutAHeapPersistentConnectionsAreReusedAndNonPersistentOnesGo) {
    // A thread without a collector heap tracks handles without proxies: the
    // request's end releases them, persistent connections excepted, which a
    // later request on the thread takes again.
    const std::string d = dsn("h.db");
    call(db::create(S(d), NONE, NONE, NONE), "exec", {S("CREATE TABLE t(x)")});
    std::thread([&] {
        arena::begin_request_scope();
        Pval plain = db::create(S(d), NONE, NONE, NONE);
        Pval p1 = db::create(S(d), NONE, NONE, persistent_options());
        call(p1, "beginTransaction");
        call(p1, "exec", {S("INSERT INTO t VALUES (1)")});
        arena::end_request_scope();
        EXPECT_EQ(db::connection_by_id(plain.payload), nullptr);
        try {
            call(plain, "exec", {S("SELECT 1")});
            ADD_FAILURE() << "a released connection answered";
        } catch (const errors::Raise& e) {
            EXPECT_EQ(e.message(), "PDO object is not valid (closed or not constructed)");
        }
        EXPECT_FALSE(engine_open(p1));
        arena::begin_request_scope();
        Pval p2 = db::create(S(d), NONE, NONE, persistent_options());
        EXPECT_EQ(p2.payload, p1.payload);
        call(p2, "exec", {S("BEGIN")});
        arena::end_request_scope();
        EXPECT_FALSE(engine_open(p2));
    }).join();
    EXPECT_EQ(rows("h.db"), 0);
}

TEST_F(DbRequest, StatementListIsPrunedOfIdleStatementsAndSuspendedOnesRunAgain) {
    Bound b;
    Rooted r(130);
    r[0] = db::create(S("sqlite::memory:"), NONE, NONE, NONE);
    call(r[0], "exec", {S("CREATE TABLE t(x); INSERT INTO t VALUES (1), (2)")});
    r[1] = call(r[0], "prepare", {S("SELECT x FROM t ORDER BY x")});
    call(r[1], "execute");
    call(r[1], "fetch");  // a row still pending: busy
    for (size_t i = 2; i < 129; i++) r[i] = call(r[0], "prepare", {S("SELECT x FROM t")});
    EXPECT_EQ(record(r[0]).statements.size(), 128u);
    r[129] = call(r[0], "prepare", {S("SELECT x FROM t")});
    const std::vector<uint64_t>& list = record(r[0]).statements;
    ASSERT_EQ(list.size(), 65u);
    EXPECT_EQ(list[0], r[1].payload);
    EXPECT_EQ(list[1], r[129 - 63].payload);
    // A forgotten statement was suspended, not closed: it prepares again.
    Pval again = call(r[2], "fetchAll", {I(7)});
    EXPECT_EQ(value::array_block(again)->count(), 0u);
    call(r[2], "execute");
    EXPECT_EQ(value::array_block(call(r[2], "fetchAll", {I(7)}))->count(), 2u);
    EXPECT_EQ(value::int_of(call(r[1], "fetchColumn")), 2);
}

TEST_F(DbRequest, UnreachableStatementsAreRetiredBeforeTheirConnections) {
    Bound b;
    Rooted r(2);
    r[0] = db::create(S(dsn("r.db")), NONE, NONE, NONE);
    call(r[0], "exec", {S("CREATE TABLE t(x); INSERT INTO t VALUES (1)")});
    const uint64_t conn = r[0].payload;
    // Statements made in a loop and dropped, collected as they go.
    for (int i = 0; i < 300; i++) {
        r[1] = call(r[0], "query", {S("SELECT x FROM t")});
        if (i % 50 == 49) b.collect();
    }
    b.collect();
    EXPECT_LE(record(r[0]).statements.size(), 128u);
    {
        db::Registry& reg = db::registry();
        std::lock_guard<std::mutex> g(reg.mu);
        size_t of_conn = 0;
        for (auto& [id, s] : reg.statements) of_conn += s->conn_id == conn;
        EXPECT_LE(of_conn, 2u);  // the one still rooted, at most one more
    }
    // A statement holding a read lock, and its connection with an open
    // transaction, both unreachable at once: the statement is finalized
    // first, the connection's rollback then succeeds, and the file is free.
    call(r[0], "beginTransaction");
    call(r[0], "exec", {S("INSERT INTO t VALUES (2)")});
    r[1] = call(r[0], "query", {S("SELECT x FROM t")});
    call(r[1], "fetch");
    const uint64_t stmt = r[1].payload;
    r[0] = value::null();
    r[1] = value::null();
    b.collect();
    EXPECT_EQ(db::connection_by_id(conn), nullptr);
    EXPECT_EQ(db::statement_by_id(stmt), nullptr);
    EXPECT_EQ(rows("r.db"), 1);
    Pval w = db::create(S(dsn("r.db")), NONE, NONE, NONE);
    EXPECT_EQ(value::int_of(call(w, "exec", {S("INSERT INTO t VALUES (3)")})), 1);
}

// The thread keeps the statement it called last for its next call; a
// statement released while kept (by a collection, or by the end of its
// request on a thread without a heap) still gives back its engine
// resources at once: a writer that never waits for a lock commits, and the
// kept record answers as a released one.
TEST_F(DbRequest, AReleasedStatementTheThreadCalledLastHoldsNoEngineResources) {
    Bound b;
    Rooted r(4);
    const std::string d = dsn("k.db");
    TavunArray no_wait = TavunArray::with_capacity(1);
    no_wait.set(I(2), I(0));  // PDO::ATTR_TIMEOUT: a busy file fails at once
    r[3] = value::from_array(no_wait);
    const Pval writer_options = r[3];
    r[0] = db::create(S(d), NONE, NONE, NONE);
    call(r[0], "exec", {S("CREATE TABLE t(x); INSERT INTO t VALUES (1), (2)")});
    auto expect_released = [](uint64_t stmt) {
        try {
            call(Pval{stmt, TAVUN_T_PDO_STATEMENT}, "fetch");
            ADD_FAILURE() << "a released statement answered";
        } catch (const errors::Raise& e) {
            EXPECT_EQ(e.message(), "PDOStatement object is not valid (closed or not constructed)");
        }
    };
    // A pending row holds the file's read lock, so the writer must wait.
    r[1] = call(r[0], "query", {S("SELECT x FROM t")});
    call(r[1], "fetch");
    r[2] = db::create(S(d), NONE, NONE, writer_options);
    EXPECT_THROW(call(r[2], "exec", {S("INSERT INTO t VALUES (3)")}), errors::Raise);
    const uint64_t collected = r[1].payload;
    r[1] = value::null();
    b.collect();
    EXPECT_EQ(value::int_of(call(r[2], "exec", {S("INSERT INTO t VALUES (3)")})), 1);
    expect_released(collected);

    std::thread([&] {
        arena::begin_request_scope();
        Pval c = db::create(S(d), NONE, NONE, NONE);
        Pval st = call(c, "query", {S("SELECT x FROM t")});
        call(st, "fetch");
        arena::end_request_scope();
        Pval w = db::create(S(d), NONE, NONE, writer_options);
        EXPECT_EQ(value::int_of(call(w, "exec", {S("INSERT INTO t VALUES (4)")})), 1);
        expect_released(st.payload);
    }).join();
    EXPECT_EQ(rows("k.db"), 4);
}

// Giving a connection back rolls back what its borrower left open and
// keeps the settings it made. The rollback also covers a transaction the
// driver reports open though the layer's flag is not set (begun by SQL):
// the next borrower would otherwise run inside another's transaction.
TEST_F(DbRequest, PoolGivesBackAConnectionRolledBackWithItsSettings) {
    Bound b;
    Rooted r(4);
    db::pool::clear();
    const Pval d = S(dsn("pool.db"));
    r[0] = db::pool::get(d, value::null());
    call(r[0], "exec", {S("CREATE TABLE t(x)")});
    // The borrower begins by SQL, the layer's flag never set, and changes
    // the error mode and the fetch mode.
    call(r[0], "exec", {S("BEGIN; INSERT INTO t VALUES (1)")});
    call(r[0], "setAttribute", {I(3), I(0)});
    call(r[0], "setAttribute", {I(19), I(3)});
    call(r[0], "exec", {S("SELECT * FROM missing")});
    EXPECT_TRUE(db::pool::release(r[0]));
    EXPECT_FALSE(db::pool::release(r[0]));
    r[1] = db::pool::get(d, value::null());
    EXPECT_EQ(r[1].payload, r[0].payload);
    EXPECT_FALSE(engine_open(r[1]));
    EXPECT_EQ(value::to_string_lossy(call(r[1], "errorCode")), "HY000");
    EXPECT_EQ(value::int_of(call(r[1], "getAttribute", {I(3)})), 0);
    EXPECT_EQ(value::int_of(call(r[1], "getAttribute", {I(19)})), 3);
    EXPECT_TRUE(value::int_of(call(r[1], "getAttribute", {I(12)})));
    EXPECT_EQ(rows("pool.db"), 0);
    // Another user name is another key; a second get makes a second one.
    TavunArray o = TavunArray::with_capacity(1);
    o.set(S("username"), S("other"));
    r[2] = db::pool::get(d, value::from_array(o));
    EXPECT_NE(r[2].payload, r[1].payload);
    r[3] = db::pool::get(d, value::null());
    EXPECT_NE(r[3].payload, r[1].payload);
    db::pool::release(r[3]);
    db::pool::release(r[1]);
    Pval st = db::pool::stats();
    EXPECT_EQ(value::int_of(value::array_block(st)->get(S("active"))), 1);
    EXPECT_EQ(value::int_of(value::array_block(st)->get(S("idle"))), 2);
    // The first given back is the first taken again.
    EXPECT_EQ(db::pool::get(d, value::null()).payload, r[3].payload);
    // Pooled connections outlive their handles; clear closes the idle ones.
    r[0] = r[1] = r[2] = r[3] = value::null();
    b.collect();
    EXPECT_EQ(value::int_of(value::array_block(db::pool::stats())->get(S("total"))), 3);
    db::pool::clear();
    EXPECT_EQ(value::int_of(value::array_block(db::pool::stats())->get(S("idle"))), 0);
}

// A connection runs without the engine's own mutex, asked for it or not;
// it and its statements, from any thread, take the one engine lock of
// their Db instead.
// foreach over a statement walks its rows: the loop's source
// (tavun_iterable) is the rows of the statement's iterator, in order, as PDO
// fetches them by default; any other handle stays as it is.
TEST_F(DbFiles, ForeachOverAStatementWalksItsRows) {
    Pval c = db::create(S(dsn("f.db")), NONE, NONE, NONE);
    call(c, "exec", {S("CREATE TABLE t(x INTEGER); INSERT INTO t VALUES (7), (8)")});
    Pval s = call(c, "query", {S("SELECT x FROM t ORDER BY x")});
    Pval rows = tavun_iterable(s);
    ASSERT_EQ(type_code(rows), TAVUN_T_ARRAY);
    ASSERT_EQ(tavun_array_count(rows), 2u);
    for (uint64_t i = 0; i < 2; i++) {
        Pval row = tavun_array_iter_val(rows, i);
        EXPECT_EQ(value::int_of(tavun_array_get(row, S("x"))), 7 + static_cast<int64_t>(i));
        EXPECT_EQ(value::int_of(tavun_array_get(row, I(0))), 7 + static_cast<int64_t>(i));
    }
    EXPECT_EQ(tavun_array_count(tavun_iterable(call(c, "query", {S("SELECT x FROM t WHERE x > 8")}))), 0u);
    Pval same = tavun_iterable(c);
    EXPECT_EQ(same.payload, c.payload);
    EXPECT_EQ(same.tag, c.tag);
}

TEST_F(DbFiles, ConnectionsRunUnderTheirEngineLockNotTheEnginesMutex) {
    for (int mutex_flag : {SQLITE_OPEN_NOMUTEX, SQLITE_OPEN_FULLMUTEX, 0}) {
        SCOPED_TRACE(mutex_flag);
        TavunArray o = TavunArray::with_capacity(1);
        o.set(I(1000), I(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | mutex_flag));
        Pval c = db::create(S(dsn("m.db")), NONE, NONE, value::from_array(o));
        auto* conn = dynamic_cast<db::sqlite::SqliteConnection*>(record(c).conn.get());
        ASSERT_NE(conn, nullptr);
        EXPECT_EQ(sqlite3_db_mutex(conn->db()->handle), nullptr);
        Pval s3 = db::sqlite3_api::open(S(path("m3.db")), I(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | mutex_flag));
        EXPECT_EQ(sqlite3_db_mutex(db::find_in(db::registry().databases, s3.payload)->db->handle), nullptr);
    }

    // A statement holding the engine keeps its connection's call on another
    // thread waiting until it lets go.
    Pval c = db::create(S(dsn("l.db")), NONE, NONE, NONE);
    call(c, "exec", {S("CREATE TABLE t(x)")});
    Pval st = call(c, "prepare", {S("SELECT count(*) FROM t")});
    db::Statement& stmt = *db::statement_by_id(st.payload)->stmt;
    db::Connection& conn = *record(c).conn;
    stmt.hold_engine();
    std::atomic<bool> done{false};
    std::thread writer([&] {
        int64_t n = 0;
        EXPECT_FALSE(conn.exec("INSERT INTO t VALUES (1)", n));
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done.load());
    stmt.release_engine();
    writer.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(rows("l.db"), 1);
}

// Statements of one connection fetched on threads of their own while the
// connection writes on another: every result whole and right.
TEST_F(DbFiles, StatementsOfOneConnectionRunOnThreadsOfTheirOwn) {
    Pval c = db::create(S(dsn("s.db")), NONE, NONE, NONE);
    call(c, "exec", {S("CREATE TABLE t(x INTEGER, name TEXT); CREATE TABLE w(x);"
                       "INSERT INTO t WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200)"
                       " SELECT i, 'name' || i FROM n")});
    Pval st[2] = {call(c, "prepare", {S("SELECT x, name FROM t WHERE x >= ?")}),
                  call(c, "prepare", {S("SELECT x, name FROM t WHERE x >= ?")})};
    db::Connection& conn = *record(c).conn;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (Pval s : st)
        threads.emplace_back([&, s] {
            for (int round = 0; round < 100; round++) {
                TavunArray a = TavunArray::with_capacity(1);
                a.push(I(1));
                call(s, "execute", {value::from_array(a)});
                int64_t n = 0, sum = 0;
                for (Pval row; type_code(row = call(s, "fetch", {I(3)})) == TAVUN_T_ARRAY; n++) {
                    const TavunArray* r = value::array_block(row);
                    sum += value::int_of(r->get(I(0)));
                    if (text(r->get(I(1))) != "name" + std::to_string(value::int_of(r->get(I(0))))) wrong++;
                }
                if (n != 200 || sum != 200 * 201 / 2) wrong++;
            }
        });
    threads.emplace_back([&] {
        for (int i = 0; i < 200; i++) {
            int64_t n = 0;
            if (conn.exec("INSERT INTO w VALUES (" + std::to_string(i) + ")", n)) wrong++;
        }
    });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(value::int_of(call(call(c, "query", {S("SELECT count(*) FROM w")}), "fetchColumn")), 200);
}

class DbSandbox : public DbFiles {
protected:
    void SetUp() override {
        DbFiles::SetUp();
        std::filesystem::create_directories(dir_ / "root");
        ::setenv("TAVUN_SANDBOX_DIR", (dir_ / "root").c_str(), 1);
        sandbox::reload_root_for_tests();
    }
    void TearDown() override {
        ::unsetenv("TAVUN_SANDBOX_DIR");
        sandbox::reload_root_for_tests();
        DbFiles::TearDown();
    }
    std::string pdo_error(const std::string& dsn) {
        try {
            db::create(S(dsn), NONE, NONE, NONE);
        } catch (const errors::Raise& e) {
            return e.has_thrown() ? text(errors::exception_slot(e.thrown(), 0)) : e.message();
        }
        return "opened";
    }
};

TEST_F(DbSandbox, FileUrisAndAttachedFilesStayInsideTheRoot) {
    const std::string outside = path("outside.db");
    EXPECT_EQ(pdo_error("sqlite:" + outside).rfind("SQLSTATE[HY000] [14] [Tavun Sandbox Violation]", 0), 0u);
    EXPECT_EQ(pdo_error("sqlite:file:" + outside + "?mode=rwc").rfind("SQLSTATE[HY000] [14] [Tavun Sandbox", 0), 0u);
    EXPECT_EQ(pdo_error("sqlite:file://localhost" + outside).rfind("SQLSTATE[HY000] [14] [Tavun Sandbox", 0), 0u);
    EXPECT_EQ(pdo_error("sqlite:file:" + path("out%73ide.db")).rfind("SQLSTATE[HY000] [14] [Tavun Sandbox", 0), 0u);
    EXPECT_FALSE(std::filesystem::exists(outside));
    try {
        db::sqlite3_api::open(S("file:" + outside), NONE);
        ADD_FAILURE() << "opened outside the root";
    } catch (const errors::Raise& e) {
        ASSERT_TRUE(e.has_thrown());
        EXPECT_EQ(text(errors::exception_slot(e.thrown(), 0)).rfind(
                      "Unable to open database: [Tavun Sandbox Violation]", 0),
                  0u);
    }

    Pval c = db::create(S(dsn("root/in.db")), NONE, NONE, NONE);
    call(c, "setAttribute", {I(3), I(0)});
    call(c, "exec", {S("CREATE TABLE t(x)")});
    struct Case {
        std::string sql;
        bool allowed;
    };
    const Case cases[] = {
        {"ATTACH '" + outside + "' AS o", false},
        {"ATTACH 'file:" + outside + "?mode=rwc' AS o", false},
        {"VACUUM INTO '" + outside + "'", false},
        {"ATTACH ':memory:' AS m", true},
        {"ATTACH '" + path("root/other.db") + "' AS o2", true},
        // A file layer of its own would open the name without the walk.
        {"ATTACH 'file:" + path("root/layer.db") + "?vfs=unix' AS l", false},
    };
    for (const Case& k : cases) {
        Pval n = call(c, "exec", {S(k.sql)});
        EXPECT_EQ(type_code(n) == TAVUN_T_INT, k.allowed) << k.sql;
        if (!k.allowed) {
            EXPECT_EQ(text(call(c, "errorCode")), "HY000") << k.sql;
        }
    }
    // A name the statement computes cannot be judged before it runs.
    Pval s = call(c, "prepare", {S("ATTACH ? AS p")});
    EXPECT_EQ(type_code(s), TAVUN_T_BOOL);
    EXPECT_FALSE(std::filesystem::exists(outside));
}

// "out" in the workspace flips between a folder inside and a link that
// leads out of it: a database opened through it, with its journal, is made
// in the folder the sandbox judged, never outside.
TEST_F(DbSandbox, ADatabaseOpenedThroughAFlippedLinkStaysInside) {
    for (const char* d : {"root/in", "root/c", "outside"}) std::filesystem::create_directories(dir_ / d);
    ASSERT_EQ(::symlink("../../outside", path("root/c/L").c_str()), 0);
    const std::string out = path("root/out");
    int made = 0;
    {
        tavun_test::LinkFlipper flip(out, "c/L", "in");
        // Until a few were made inside, however the flips fall; bounded.
        for (int i = 0; i < 5000 && made < 100; i++) {
            try {
                Pval c = db::create(S("sqlite:" + out + "/d" + std::to_string(i) + ".db"), NONE, NONE, NONE);
                call(c, "exec", {S("CREATE TABLE t(x)")});
                made++;
            } catch (const errors::Raise&) {
                // refused: the check saw the link out
            }
        }
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir_ / "outside")) << "a database was made outside the workspace";
    // What was made inside is a database the engine reads back.
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "root/in")) {
        if (e.path().extension() == ".db") {
            EXPECT_EQ(rows("root/in/" + e.path().filename().string()), 0);
        }
    }
}

// The same for a file a sandboxed connection attaches (and VACUUM INTO's
// target): it is opened, with its journal, in the folder the sandbox
// judged, never outside.
TEST_F(DbSandbox, AnAttachThroughAFlippedLinkStaysInside) {
    for (const char* d : {"root/in", "root/c", "outside"}) std::filesystem::create_directories(dir_ / d);
    ASSERT_EQ(::symlink("../../outside", path("root/c/L").c_str()), 0);
    const std::string out = path("root/out");
    Pval c = db::create(S(dsn("root/main.db")), NONE, NONE, NONE);
    call(c, "setAttribute", {I(3), I(0)});
    int made = 0;
    {
        tavun_test::LinkFlipper flip(out, "c/L", "in");
        for (int i = 0; i < 3000 && made < 100; i++) {
            const std::string name = out + "/a" + std::to_string(i % 20) + ".db";
            if (type_code(call(c, "exec", {S("ATTACH '" + name + "' AS a")})) != TAVUN_T_INT) continue;
            if (type_code(call(c, "exec", {S("CREATE TABLE IF NOT EXISTS a.t(x)")})) == TAVUN_T_INT) made++;
            call(c, "exec", {S("DETACH a")});
            call(c, "exec", {S("VACUUM INTO '" + out + "/v" + std::to_string(i) + ".db'")});
        }
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir_ / "outside")) << "an attached file was made outside the workspace";
    EXPECT_GT(made, 0) << "no attach went through";
}

TEST_F(DbFiles, KeyValueSetAndDeleteAnswerFalseWhenTheirWriteFails) {
    // A store whose directory is a regular file: every write fails.
    std::filesystem::path blocker = dir_ / "file";
    { std::ofstream(blocker) << "x"; }
    Pval bad = tavun_kv_open(S((blocker / "store.json").string()));
    EXPECT_FALSE(tavun_kv_set(bad, S("k"), S("v")).payload);
    EXPECT_TRUE(tavun_kv_has(bad, S("k")).payload);  // kept in memory for a later write
    EXPECT_FALSE(tavun_kv_delete(bad, S("k")).payload);
    Pval good = tavun_kv_open(S(path("store.json")));
    EXPECT_EQ(good.payload, bad.payload + 1);
    EXPECT_TRUE(tavun_kv_set(good, S("k"), value::floating(1.5)).payload);
    EXPECT_TRUE(tavun_kv_set(good, S("k"), value::null()).payload);
    EXPECT_EQ(value::int_of(tavun_kv_count(good)), 1);
    EXPECT_EQ(text(tavun_kv_get(good, S("k"), I(5))), "");
    EXPECT_EQ(value::int_of(tavun_kv_get(good, S("missing"), I(5))), 5);
    EXPECT_FALSE(tavun_kv_delete(good, S("missing")).payload);
    EXPECT_TRUE(tavun_kv_close(good).payload);
    EXPECT_TRUE(tavun_kv_close(good).payload);
    EXPECT_FALSE(tavun_kv_set(good, S("k"), S("v")).payload);
    EXPECT_EQ(value::int_of(tavun_kv_count(good)), 0);
    EXPECT_EQ(value::array_block(tavun_kv_keys(good))->count(), 0u);
    Pval again = tavun_kv_open(S(path("store.json")));
    EXPECT_TRUE(tavun_kv_has(again, S("k")).payload);
    Pval memory = tavun_kv_open(S("   "));
    EXPECT_TRUE(tavun_kv_set(memory, S("a"), S("b")).payload);
}

}  // namespace
