// The installable table side of the other resource kinds, with a stand-in
// archive table: a ZIP proxy's release queues the retired archive on the
// proxy's finalizer queue, which runs only after the world has restarted.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gc/handles.h"
#include "gcheap/heap_fixture.h"

using namespace tavun;
using heapfix::Bound;
using heapfix::Rooted;
namespace handles = tavun::gc::handles;

namespace {

std::set<uint64_t> g_archives;
std::vector<std::string> g_log;

struct RetiredArchive final : gc::finalize::NativeFinalizer {
    uint64_t id;
    explicit RetiredArchive(uint64_t i) : id(i) {}
    uint64_t gc_account() const override { return 56; }
    uint64_t order_key() const override { return 0; }
    void finalize() override { g_log.push_back("write back " + std::to_string(id)); }
};

void archive_release(uint64_t id, const std::shared_ptr<gc::finalize::Queue>& queue) {
    g_log.push_back("release " + std::to_string(id));
    if (g_archives.erase(id) && queue) queue->push(std::make_unique<RetiredArchive>(id));
}
uint64_t archive_bytes(uint64_t id) { return g_archives.count(id) ? 56 + 64 * 3 : 0; }

Pval zip_value(uint64_t id) { return Pval{id, make_tag(TAVUN_T_OBJECT, TAVUN_AUX_ZIP_ARCHIVE)}; }
Pval kv_value(uint64_t id) { return Pval{id, make_tag(TAVUN_T_OBJECT, TAVUN_AUX_KV_HANDLE)}; }

const gc::KindEntry& kind(const char* name) { return *gc::resource_kind_named(name); }
uint64_t proxy_of(const char* name, uint64_t id) { return handles::proxy({kind(name).slot, id}); }

TEST(ResourceKinds, ArchiveRetiredThroughTheFinalizerQueue) {
    // The archive table's side, registered the way the ZIP module will.
    const module::ResourceKind plain = kind("ZIP archive").kind;
    module::ResourceKind with_table = plain;
    with_table.release = archive_release;
    with_table.external_bytes = archive_bytes;
    gc::register_resource_kind(with_table);
    g_archives = {71, 72};
    g_log.clear();
    Bound b;
    Rooted r(1);
    r[0] = zip_value(71);
    gc::HeapSnapshot before = b.snapshot();
    handles::register_resource(zip_value(72));
    handles::register_resource(r[0]);
    EXPECT_EQ(b.snapshot()[2] - before[2], 2u * (56 + 64 * 3));

    b.collect();  // 72 is named by no value
    EXPECT_EQ(g_log, (std::vector<std::string>{"release 72", "write back 72"}));
    EXPECT_EQ(proxy_of("ZIP archive", 72), 0u);
    EXPECT_NE(proxy_of("ZIP archive", 71), 0u);

    r[0] = Pval{0, TAVUN_T_NULL};
    b.collect();
    EXPECT_EQ(g_log.back(), "write back 71");
    EXPECT_TRUE(g_archives.empty());
    gc::register_resource_kind(plain);
}

TEST(ResourceKinds, KindWithoutATableOnlyLeavesTheRegistry) {
    Bound b;
    Rooted r(2);
    r[0] = kv_value(81);
    r[1] = Pval{0x100000005ull, TAVUN_T_STREAM};  // a socket id
    gc::HeapSnapshot before = b.snapshot();
    handles::register_resource(r[0]);
    handles::register_resource(r[1]);
    gc::HeapSnapshot after = b.snapshot();
    EXPECT_EQ(after[0] - before[0], 2u);
    EXPECT_EQ(after[2], before[2]);  // no estimate without a table
    b.collect();  // both named by rooted values
    EXPECT_NE(proxy_of("key-value store", 81), 0u);
    EXPECT_NE(proxy_of("socket", 0x100000005ull), 0u);
    r[0] = r[1] = Pval{0, TAVUN_T_NULL};
    b.collect();
    EXPECT_EQ(proxy_of("key-value store", 81), 0u);
    EXPECT_EQ(proxy_of("socket", 0x100000005ull), 0u);
}

}  // namespace
