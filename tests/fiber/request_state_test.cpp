// A fiber works inside the request its thread serves: a database connection
// it opens is rolled back (with a collector heap) or closed (without one) at
// the request's end like one opened outside, it takes and pins its thread's
// persistent connections, and a thread scope it runs does not end the
// request.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>

#include "arena/arena.h"
#include "db/connections.h"
#include "db/pdo.h"
#include "db/registry.h"
#include "fixture.h"
#include "value/array.h"

using namespace fiber_test;
namespace db = tavun::db;

namespace {

const Pval NONE{0, TAVUN_T_ABSENT};
std::string g_dsn;

Pval call(Pval h, std::string_view m, std::initializer_list<Pval> args = {}) {
    std::vector<Pval> a(args);
    return db::call_method(h, m, a.data(), a.size());
}

Pval persistent_options() {
    tavun::TavunArray a = tavun::TavunArray::with_capacity(1);
    a.set(integer(12), tavun::value::boolean(true));
    return tavun::value::from_array(a);
}

// Whether the engine holds an open transaction on the connection.
bool engine_open(Pval h) { return db::connection_by_id(h.payload)->conn->transaction_open() == db::Tri::Yes; }

// function () { $c = new PDO($dsn); $c->beginTransaction();
//               $c->exec("INSERT INTO t VALUES (1)"); return $c; }
Pval body_opens(Pval) {
    Pval c = db::create(str(g_dsn.c_str()), NONE, NONE, NONE);
    call(c, "beginTransaction");
    call(c, "exec", {str("INSERT INTO t VALUES (1)")});
    return c;
}
// function () { return new PDO($dsn, null, null, [PDO::ATTR_PERSISTENT => true]); }
Pval body_persistent(Pval) { return db::create(str(g_dsn.c_str()), NONE, NONE, persistent_options()); }
// function () { return tavun_thread_scope(fn () => null); }
Pval body_nothing() { return null(); }
Pval body_scope(Pval) { return tavun_thread_scope(str("body_nothing")); }

void register_bodies() {
    register_function("body_opens", body_opens, 1);
    register_function("body_persistent", body_persistent, 1);
    register_function("body_nothing", body_nothing, 0);
    register_function("body_scope", body_scope, 1);
}

// The fiber's return value after it ran `name` to its end.
Pval run_fiber(const char* name) {
    Pval f = tavun_fiber_create(str(name));
    tavun_fiber_start(f, null());
    return tavun_fiber_get_return(f);
}

class RequestStateFibers : public ManagedThread {
protected:
    void SetUp() override {
        ManagedThread::SetUp();
        register_bodies();
        dir_ = std::filesystem::temp_directory_path() /
               ("tavun-fiber-db-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        g_dsn = "sqlite:" + (dir_ / "a.db").string();
        call(db::create(str(g_dsn.c_str()), NONE, NONE, NONE), "exec", {str("CREATE TABLE t(x)")});
    }
    void TearDown() override {
        ManagedThread::TearDown();
        std::filesystem::remove_all(dir_);
    }
    std::filesystem::path dir_;
};

TEST_F(RequestStateFibers, AConnectionAFiberOpensIsRolledBackAtTheRequestsEnd) {
    Frame<1> f;
    f.enter();
    tavun::arena::begin_request_scope();
    f[0] = run_fiber("body_opens");
    ASSERT_TRUE(engine_open(f[0]));
    tavun::arena::end_request_scope();
    EXPECT_FALSE(engine_open(f[0]));
    EXPECT_FALSE(tavun::value::int_of(call(f[0], "inTransaction")));
    f.leave(null());
}

// A fiber's persistent connection is its thread's: the thread takes it
// again, and it is pinned on the thread's list for the collector.
TEST_F(RequestStateFibers, PersistentConnectionsAreTheThreads) {
    Frame<2> f;
    f.enter();
    tavun::arena::begin_request_scope();
    f[0] = run_fiber("body_persistent");
    f[1] = db::create(str(g_dsn.c_str()), NONE, NONE, persistent_options());
    EXPECT_EQ(f[1].payload, f[0].payload);
    const std::vector<uint64_t>& pinned = db::thread_connections();
    EXPECT_NE(std::find(pinned.begin(), pinned.end(), f[0].payload), pinned.end());
    tavun::arena::end_request_scope();
    f.leave(null());
}

// A thread scope inside a fiber is a scope inside the request: its end
// leaves the request's connections as they are.
TEST_F(RequestStateFibers, AThreadScopeInAFiberDoesNotEndTheRequest) {
    Frame<1> f;
    f.enter();
    tavun::arena::begin_request_scope();
    f[0] = db::create(str(g_dsn.c_str()), NONE, NONE, NONE);
    call(f[0], "beginTransaction");
    run_fiber("body_scope");
    EXPECT_TRUE(engine_open(f[0]));
    tavun::arena::end_request_scope();
    EXPECT_FALSE(engine_open(f[0]));
    f.leave(null());
}

// Without a heap the request's end closes a connection a fiber opened.
TEST(RequestStatePlainFibers, AConnectionAFiberOpensIsClosedAtTheRequestsEnd) {
    register_program();
    register_bodies();
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tavun-fiber-db-plain-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    g_dsn = "sqlite:" + (dir / "a.db").string();
    std::thread([] {
        ASSERT_FALSE(tavun::gc::allocation::has_heap());
        call(db::create(str(g_dsn.c_str()), NONE, NONE, NONE), "exec", {str("CREATE TABLE t(x)")});
        tavun::arena::begin_request_scope();
        Pval c = run_fiber("body_opens");
        ASSERT_NE(db::connection_by_id(c.payload), nullptr);
        tavun::arena::end_request_scope();
        EXPECT_EQ(db::connection_by_id(c.payload), nullptr);
    }).join();
    std::filesystem::remove_all(dir);
}

}  // namespace
