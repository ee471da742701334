#include <gtest/gtest.h>

#include "support/child.h"
#include <memory>

#include "db/proxies.h"
#include "gc/handles.h"
#include "gc/native_roots.h"
#include "gc/roots.h"
#include "value/pval.h"

using namespace tavun;
using namespace tavun::gc;
using tavun_test::protocol_line;
using tavun_test::run_in_child;
namespace database = tavun::db;

namespace {

handles::Named named(const char* kind, uint64_t id) { return {resource_kind_named(kind)->slot, id}; }

TEST(Handles, WhichValuesNameAResource) {
    struct Case {
        Pval v;
        const char* kind;  // null: names nothing the collector keeps a proxy for
        uint64_t id;
    };
    const Case cases[] = {
        {Pval{1, TAVUN_T_STREAM}, nullptr, 0},  // the standard streams are never tracked
        {Pval{3, TAVUN_T_STREAM}, nullptr, 0},
        {Pval{4, TAVUN_T_STREAM}, "stream", 4},
        {Pval{0xFFFFFFFFull, TAVUN_T_STREAM}, "stream", 0xFFFFFFFFull},
        {Pval{0x100000000ull, TAVUN_T_STREAM}, "socket", 0x100000000ull},
        {Pval{9, make_tag(TAVUN_T_OBJECT, TAVUN_AUX_KV_HANDLE)}, "key-value store", 9},
        {Pval{0x4000, make_tag(TAVUN_T_OBJECT, TAVUN_AUX_ZIP_ARCHIVE)}, "ZIP archive", 0x4000},
        {Pval{0x4000, TAVUN_T_OBJECT}, nullptr, 0},  // a plain object
        {value::integer(7), nullptr, 0},
        {Pval{7, make_tag(TAVUN_T_INT, TAVUN_AUX_WIDGET_HANDLE)}, nullptr, 0},  // the UI keeps widget proxies
        {Pval{7, TAVUN_T_PDO_CONNECTION}, nullptr, 0},                          // the database layer its own
    };
    for (const auto& c : cases) {
        std::optional<handles::Named> got = handles::named_resource(c.v);
        if (!c.kind) {
            EXPECT_FALSE(got.has_value()) << c.v.payload;
            continue;
        }
        ASSERT_TRUE(got.has_value()) << c.v.payload;
        EXPECT_STREQ(got->kind().name, c.kind) << c.v.payload;
        EXPECT_EQ(got->id, c.id) << c.v.payload;
    }
}

TEST(Handles, ProxyKeepsTheNamingValuesEdge) {
    handles::insert_proxy(named("stream", 40001), 0x7000);
    std::vector<uint64_t> e;
    value_edge(Pval{40001, TAVUN_T_STREAM}, e);
    EXPECT_EQ(e, std::vector<uint64_t>{0x7000});
    handles::remove_proxy(named("stream", 40001));
}

// The kinds of one type code are tested in key order: a curl handle's exact
// marker before the widget mark; a kind registered again under its name
// keeps its slot, so proxies made for it still resolve.
uint64_t test_marker_proxy(Pval) { return 0x5151; }
bool test_names(Pval v) { return v.payload == 12; }

TEST(Handles, KindsByTypeCodeAndOrder) {
    auto end = run_in_child([] {
        const uint32_t slot = resource_kind_named("key-value store")->slot;
        handles::insert_proxy({slot, 12}, 0x6000);
        Pval kv{12, make_tag(TAVUN_T_OBJECT, TAVUN_AUX_KV_HANDLE)};
        // A kind registered again takes the new rules, keeps its slot.
        module::ResourceKind k = resource_kind_named("key-value store")->kind;
        k.payload_edge = true;
        register_resource_kind(k);
        if (resource_kind_named("key-value store")->slot != slot) _exit(2);
        std::vector<uint64_t> e;
        value_edge(kv, e);
        if (e != std::vector<uint64_t>{0x6000, 12}) _exit(3);
        // A test kind before the key-value kind wins for the values it names.
        register_resource_kind({.order = 50, .name = "test kind", .type_code = TAVUN_T_OBJECT,
                                .aux = TAVUN_AUX_KV_HANDLE, .aux_mask = 0xFFFFFFFFu, .names = test_names,
                                .proxy = test_marker_proxy});
        e.clear();
        value_edge(kv, e);
        if (e != std::vector<uint64_t>{0x5151}) _exit(4);
        e.clear();
        value_edge(Pval{13, make_tag(TAVUN_T_OBJECT, TAVUN_AUX_KV_HANDLE)}, e);
        if (e != std::vector<uint64_t>{13}) _exit(5);  // the key-value kind as registered again: no proxy for 13
        // A kind for a type code without rules of its own.
        register_resource_kind({.order = 100, .name = "test reserved", .type_code = 17, .proxy = test_marker_proxy});
        e.clear();
        value_edge(Pval{1, 17}, e);
        if (e != std::vector<uint64_t>{0x5151}) _exit(6);
    });
    EXPECT_TRUE(end.exited) << end.err;
    EXPECT_EQ(end.status, 0);
}

TEST(Handles, DuplicateKeysEndTheProcess) {
    auto handle = run_in_child([] {
        handles::insert_proxy(named("ZIP archive", 77), 0x10);
        handles::insert_proxy(named("ZIP archive", 77), 0x20);
    });
    EXPECT_TRUE(handle.aborted());
    EXPECT_EQ(handle.err, protocol_line("duplicate native resource GC proxy"));
    auto db = run_in_child([] {
        database::insert_proxy(TAVUN_T_PDO_CONNECTION, 5, 0x10);
        database::insert_proxy(TAVUN_T_PDO_STATEMENT, 5, 0x20);  // another type code: fine
        database::insert_proxy(TAVUN_T_PDO_CONNECTION, 5, 0x30);
    });
    EXPECT_TRUE(db.aborted());
    EXPECT_EQ(db.err, protocol_line("duplicate database GC proxy"));
}

thread_local native_roots::HeapRef t_heap;
native_roots::HeapRef test_heap() { return t_heap; }

TEST(Handles, ConnectionOwnedByItsHeap) {
    native_roots::set_heap_source(test_heap);
    auto mine = std::make_shared<int>(0), other = std::make_shared<int>(0);
    database::insert_proxy(TAVUN_T_PDO_CONNECTION, 31, 0x10, mine.get());
    t_heap = mine;
    EXPECT_TRUE(database::owned_by_current_heap(31));
    EXPECT_FALSE(database::owned_by_current_heap(32));  // unregistered, thread with a heap
    t_heap = other;
    EXPECT_FALSE(database::owned_by_current_heap(31));
    t_heap.reset();
    EXPECT_FALSE(database::owned_by_current_heap(31));
    EXPECT_TRUE(database::owned_by_current_heap(32));  // unregistered, thread without a heap
    database::remove_proxy(TAVUN_T_PDO_CONNECTION, 31);
    EXPECT_TRUE(database::owned_by_current_heap(31));
    EXPECT_EQ(database::proxy(TAVUN_T_PDO_CONNECTION, 31), 0u);
}

}  // namespace
