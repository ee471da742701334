#include <gtest/gtest.h>

#include "support/child.h"
#include <memory>

#include "gc/database.h"
#include "gc/handles.h"
#include "gc/native_roots.h"
#include "gc/proxy_registry.h"
#include "gc/roots.h"
#include "value/pval.h"

using namespace tavun;
using namespace tavun::gc;
using tavun_test::protocol_line;
using tavun_test::run_in_child;

namespace {

TEST(Handles, WhichValuesNameAResource) {
    using handles::Kind;
    using handles::Named;
    struct Case {
        Pval v;
        std::optional<Named> want;
    };
    const Case cases[] = {
        {Pval{1, TAVUN_T_STREAM}, std::nullopt},  // the standard streams are never tracked
        {Pval{3, TAVUN_T_STREAM}, std::nullopt},
        {Pval{4, TAVUN_T_STREAM}, Named{Kind::STREAM, 4}},
        {Pval{0xFFFFFFFFull, TAVUN_T_STREAM}, Named{Kind::STREAM, 0xFFFFFFFFull}},
        {Pval{0x100000000ull, TAVUN_T_STREAM}, Named{Kind::SOCKET, 0x100000000ull}},
        {Pval{9, make_tag(TAVUN_T_OBJECT, TAVUN_AUX_KV_HANDLE)}, Named{Kind::KV_STORE, 9}},
        {Pval{0x4000, make_tag(TAVUN_T_OBJECT, TAVUN_AUX_ZIP_ARCHIVE)}, Named{Kind::ZIP, 0x4000}},
        {Pval{0x4000, TAVUN_T_OBJECT}, std::nullopt},  // a plain object
        {value::integer(7), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(handles::named_resource(c.v), c.want) << c.v.payload;
}

TEST(Handles, ProxyKeepsTheNamingValuesEdge) {
    handles::insert_proxy({handles::Kind::STREAM, 40001}, 0x7000);
    std::vector<uint64_t> e;
    value_edge(Pval{40001, TAVUN_T_STREAM}, e);
    EXPECT_EQ(e, std::vector<uint64_t>{0x7000});
    proxy_registry::remove_handle(0, 40001);
}

TEST(Handles, DuplicateKeysEndTheProcess) {
    auto handle = run_in_child([] {
        handles::insert_proxy({handles::Kind::ZIP, 77}, 0x10);
        handles::insert_proxy({handles::Kind::ZIP, 77}, 0x20);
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
    EXPECT_EQ(proxy_registry::database(TAVUN_T_PDO_CONNECTION, 31), 0u);
}

}  // namespace
