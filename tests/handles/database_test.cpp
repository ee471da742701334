// Database proxies with a stand-in for the database module's tables: what a
// statement keeps alive, the order of the finalizers, the connection count
// and its tracking limit, and which heap owns a connection.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/proxies.h"
#include "gcheap/heap_fixture.h"
#include "support/child.h"

using namespace tavun;
using heapfix::Bound;
using heapfix::Rooted;
using tavun_test::protocol_line;
using tavun_test::run_in_child;
namespace db = tavun::db;

namespace {

// A record of the fake tables: a statement names its connection.
struct FakeRecord {
    uint32_t type_code;
    uint64_t id;
    uint64_t connection = 0;
};

struct FakeTables {
    std::mutex lock;
    std::map<std::pair<uint32_t, uint64_t>, std::shared_ptr<FakeRecord>> records;
    std::vector<std::string> released;   // in release order
    std::vector<std::string> finalized;  // in finalizer order
};
FakeTables& fake() {
    static FakeTables t;
    return t;
}

std::string label(uint32_t code, uint64_t id) { return std::to_string(code) + ":" + std::to_string(id); }

void fake_trace(uint32_t code, uint64_t id, gc::Tracer& tracer) {
    std::lock_guard<std::mutex> g(fake().lock);
    auto it = fake().records.find({code, id});
    if (it == fake().records.end()) return;
    if (code == TAVUN_T_PDO_STATEMENT) gc::value_edge(tracer, Pval{it->second->connection, TAVUN_T_PDO_CONNECTION});
}

std::shared_ptr<void> fake_release(uint32_t code, uint64_t id) {
    std::lock_guard<std::mutex> g(fake().lock);
    fake().released.push_back(label(code, id));
    auto it = fake().records.find({code, id});
    if (it == fake().records.end()) return nullptr;
    std::shared_ptr<FakeRecord> r = it->second;
    fake().records.erase(it);
    return r;
}

void fake_finalize(uint32_t kind, std::shared_ptr<void>& record) {
    auto* r = static_cast<FakeRecord*>(record.get());
    std::lock_guard<std::mutex> g(fake().lock);
    EXPECT_EQ(kind, r->type_code == TAVUN_T_PDO_STATEMENT ? db::RETIRED_STATEMENT : db::RETIRED_CONNECTION);
    fake().finalized.push_back(label(r->type_code, r->id));
}

uint64_t fake_account(uint32_t, const std::shared_ptr<void>&) { return 100; }

class DatabaseProxy : public ::testing::Test {
protected:
    void SetUp() override {
        db::install_table({fake_trace, fake_release, fake_finalize, fake_account});
        db::reset_connection_count_for_tests();
        std::lock_guard<std::mutex> g(fake().lock);
        fake().records.clear();
        fake().released.clear();
        fake().finalized.clear();
    }
    void TearDown() override { db::install_table({}); }

    // Enters a record in the fake tables and tracks it, as the database
    // module does when it makes a handle.
    static Pval make(uint32_t code, uint64_t id, uint64_t connection = 0) {
        {
            std::lock_guard<std::mutex> g(fake().lock);
            fake().records[{code, id}] = std::make_shared<FakeRecord>(FakeRecord{code, id, connection});
        }
        EXPECT_TRUE(db::track(code, id));
        return Pval{id, code};
    }
    static uint64_t proxy(uint32_t code, uint64_t id) { return db::proxy(code, id); }
};

TEST_F(DatabaseProxy, StatementKeepsItsConnectionAliveAndFinalizesFirst) {
    Bound b;
    Rooted r(1);
    // The connection's proxy comes first in the heap, so the sweep releases
    // it first; the order keys still finalize the statement first.
    make(TAVUN_T_PDO_CONNECTION, 501);
    r[0] = make(TAVUN_T_PDO_STATEMENT, 601, 501);
    ASSERT_LT(proxy(TAVUN_T_PDO_CONNECTION, 501), proxy(TAVUN_T_PDO_STATEMENT, 601));

    b.collect();
    EXPECT_NE(proxy(TAVUN_T_PDO_CONNECTION, 501), 0u);  // only the statement names it
    EXPECT_NE(proxy(TAVUN_T_PDO_STATEMENT, 601), 0u);
    EXPECT_TRUE(fake().released.empty());
    EXPECT_EQ(db::connection_count(), 1u);

    r[0] = Pval{0, TAVUN_T_NULL};
    b.collect();
    EXPECT_EQ(fake().released, (std::vector<std::string>{"11:501", "12:601"}));
    EXPECT_EQ(fake().finalized, (std::vector<std::string>{"12:601", "11:501"}));
    EXPECT_EQ(proxy(TAVUN_T_PDO_CONNECTION, 501), 0u);
    EXPECT_EQ(proxy(TAVUN_T_PDO_STATEMENT, 601), 0u);
    EXPECT_EQ(db::connection_count(), 0u);
}

TEST_F(DatabaseProxy, RetiredRecordsArePendingUntilTheWorldRestarts) {
    Bound b;
    make(TAVUN_T_PDO_CONNECTION, 511);
    make(TAVUN_T_PDO_STATEMENT, 611, 511);
    // Collect with the world held stopped: the releases queue two Retired
    // finalizers that show in the snapshot and run only after the stop.
    gc::world::Mutator& m = *gc::current_mutator();
    gc::world::ParkResult parked = m.park(gc::publish_current_thread_roots());
    {
        auto request = b.world->request();
        ASSERT_TRUE(request);
        auto stopped = request->wait_stop();
        ASSERT_TRUE(stopped);
        gc::HeapSnapshot s = b.heap->collect(*stopped).words;
        EXPECT_EQ(s[5], 2u);                   // pending finalizers
        EXPECT_GE(s[4], 2u * (16 + 100));      // their accounting
        EXPECT_TRUE(fake().finalized.empty());
    }
    parked.parked.reset();
    EXPECT_EQ(fake().finalized, (std::vector<std::string>{"12:611", "11:511"}));
}

TEST_F(DatabaseProxy, SqliteResultKeepsNothingWithoutTrace) {
    // Types whose trace reports nothing (a database) go as soon as no value
    // names them; SQLite3 releases queue nothing.
    Bound b;
    make(TAVUN_T_SQLITE3_DB, 701);
    make(TAVUN_T_SQLITE3_STMT, 702);
    EXPECT_EQ(db::connection_count(), 1u);  // the database counts, the statement not
    b.collect();
    EXPECT_EQ(fake().released.size(), 2u);
    EXPECT_TRUE(fake().finalized.empty());
    EXPECT_EQ(db::connection_count(), 0u);
}

TEST_F(DatabaseProxy, ClosedHandleOnlyLowersTheCountAndLeavesTheRegistry) {
    Bound b;
    make(TAVUN_T_PDO_CONNECTION, 521);
    {
        std::lock_guard<std::mutex> g(fake().lock);
        fake().records.clear();  // closed by the script
    }
    b.collect();
    EXPECT_TRUE(fake().finalized.empty());
    EXPECT_EQ(db::connection_count(), 0u);
    EXPECT_EQ(proxy(TAVUN_T_PDO_CONNECTION, 521), 0u);
}

TEST_F(DatabaseProxy, CountAndTrackingLimit) {
    Bound b(true);
    // 31 connections stay below the first limit of 32.
    for (uint64_t i = 0; i < 31; i++) make(TAVUN_T_PDO_CONNECTION, 1000 + i);
    make(TAVUN_T_PDO_STATEMENT, 1100, 1000);  // statements do not count
    EXPECT_EQ(db::connection_count(), 31u);
    EXPECT_EQ(db::tracking_limit(), 32u);
    EXPECT_FALSE(b.heap->schedule().pressure());
    // The 32nd reaches it: limit 32 + max(32, 32) = 64 and collection pressure.
    make(TAVUN_T_SQLITE3_DB, 1031);
    EXPECT_EQ(db::tracking_limit(), 64u);
    EXPECT_TRUE(b.heap->schedule().pressure());
    b.heap->schedule().set_pressure(false);
    for (uint64_t i = 32; i < 64; i++) make(TAVUN_T_PDO_CONNECTION, 1000 + i);
    EXPECT_EQ(db::connection_count(), 64u);
    EXPECT_EQ(db::tracking_limit(), 128u);
    EXPECT_TRUE(b.heap->schedule().pressure());

    // Lowering: the limit follows max(32, 2 x count) down, never up.
    db::lower_connection_count();
    EXPECT_EQ(db::tracking_limit(), 126u);  // 2 x 63
    for (int i = 0; i < 33; i++) db::lower_connection_count();
    EXPECT_EQ(db::connection_count(), 30u);
    EXPECT_EQ(db::tracking_limit(), 60u);
    for (int i = 0; i < 40; i++) db::lower_connection_count();  // saturates at 0
    EXPECT_EQ(db::connection_count(), 0u);
    EXPECT_EQ(db::tracking_limit(), 32u);
    db::reset_connection_count_for_tests();
}

TEST_F(DatabaseProxy, LimitRaisedWithoutPressureWhenTheScheduleIsOff) {
    Bound b(false);
    for (uint64_t i = 0; i < 32; i++) make(TAVUN_T_PDO_CONNECTION, 2000 + i);
    EXPECT_EQ(db::tracking_limit(), 64u);
    EXPECT_FALSE(b.heap->schedule().pressure());
}

TEST_F(DatabaseProxy, NothingTrackedWithoutAHeap) {
    EXPECT_FALSE(db::track(TAVUN_T_PDO_CONNECTION, 3001));
    EXPECT_EQ(proxy(TAVUN_T_PDO_CONNECTION, 3001), 0u);
    EXPECT_EQ(db::connection_count(), 0u);
    Bound b;
    EXPECT_FALSE(db::track(TAVUN_T_STREAM, 3002));  // not a database type
}

TEST_F(DatabaseProxy, OwnedByTheHeapThatTrackedIt) {
    auto on_thread = [](auto&& body) {
        bool result = false;
        std::thread t([&] { result = body(); });
        t.join();
        return result;
    };
    Bound b;
    Rooted r(1);
    r[0] = make(TAVUN_T_PDO_CONNECTION, 4001);
    // Registered: true only on a thread of the owning heap.
    EXPECT_TRUE(db::owned_by_current_heap(4001));
    EXPECT_FALSE(on_thread([] { return db::owned_by_current_heap(4001); }));  // no heap
    EXPECT_FALSE(on_thread([] {
        Bound other;
        return db::owned_by_current_heap(4001);
    }));
    // Unregistered: true only on a thread without a heap.
    EXPECT_FALSE(db::owned_by_current_heap(4002));
    EXPECT_TRUE(on_thread([] { return db::owned_by_current_heap(4002); }));
    // Released by the collector: unregistered from then on.
    r[0] = Pval{0, TAVUN_T_NULL};
    b.collect();
    EXPECT_FALSE(db::owned_by_current_heap(4001));
    EXPECT_TRUE(on_thread([] { return db::owned_by_current_heap(4001); }));
}

TEST_F(DatabaseProxy, PooledConnectionsOfOneHeap) {
    Bound b;
    Rooted r(1);
    r[0] = make(TAVUN_T_PDO_CONNECTION, 4101);
    uint64_t mine = proxy(TAVUN_T_PDO_CONNECTION, 4101);
    std::vector<uintptr_t> out;
    db::proxies_on_heap(b.heap.get(), {4101, 4102}, out);
    EXPECT_EQ(out, std::vector<uintptr_t>{mine});
    out.clear();
    db::proxies_on_heap(reinterpret_cast<void*>(0x10), {4101}, out);
    EXPECT_TRUE(out.empty());
}

TEST_F(DatabaseProxy, DuplicateTrackEndsTheProcess) {
    auto end = run_in_child([] {
        Bound b;
        db::track(TAVUN_T_PDO_STATEMENT, 5001);
        db::track(TAVUN_T_PDO_STATEMENT, 5001);
    });
    EXPECT_TRUE(end.aborted());
    EXPECT_EQ(end.err, protocol_line("duplicate database GC proxy"));
}

TEST(DatabaseProxyNoTable, ReleaseWithoutATable) {
    db::install_table({});
    db::reset_connection_count_for_tests();
    Bound b;
    EXPECT_TRUE(db::track(TAVUN_T_PDO_CONNECTION, 6001));
    EXPECT_EQ(db::connection_count(), 1u);
    b.collect();
    EXPECT_EQ(db::connection_count(), 0u);
    EXPECT_EQ(db::proxy(TAVUN_T_PDO_CONNECTION, 6001), 0u);
}

}  // namespace
