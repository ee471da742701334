// Collections of a shared heap: roots, reclamation, accounting, thresholds,
// finalizers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "support/child.h"
#include "objects/object.h"
#include "gc/alloc.h"
#include "gc/binding.h"
#include "tavun.h"
#include "heap_fixture.h"
#include "value/array.h"
#include "support/eventually.h"

using namespace tavun;
using heapfix::Bound;
using heapfix::Rooted;

namespace {

constexpr uint64_t CANARY = 0x5AFE5AFE5AFE5AFEull;

// A managed node: one outgoing value, a canary, and a release counter.
struct Node {
    Pval next;
    uint64_t canary;
    uint64_t id;
};
std::atomic<int> g_node_releases{0};
void node_trace(void* b, gc::Tracer& t) { gc::value_edge(t, static_cast<Node*>(b)->next); }
void node_release(void* b) {
    auto* n = static_cast<Node*>(b);
    EXPECT_EQ(n->canary, CANARY) << "released twice or overwritten";
    n->canary = 0;
    g_node_releases++;
}
const gc::BlockOps NODE_OPS{"test node", node_trace, node_release, nullptr, nullptr};

Node* new_node(Pval next = value::null(), uint64_t id = 0) {
    auto* n = static_cast<Node*>(gc::alloc_managed(NODE_OPS, 8, sizeof(Node)));
    n->next = next;
    n->canary = CANARY;
    n->id = id;
    return n;
}
Pval ref(Node* n) { return Pval{reinterpret_cast<uint64_t>(n), TAVUN_T_REFERENCE}; }

}  // namespace

TEST(Collect, RootedValuesSurviveEveryCollectionAndTheRestIsReclaimed) {
    Bound b;
    g_node_releases = 0;
    Rooted roots(2);
    Node* tail = new_node();
    roots[0] = ref(new_node(ref(tail)));
    Pval s = value::from_str("a string long enough for a block");
    roots[1] = s;
    for (int i = 0; i < 10; i++) new_node();  // garbage
    auto first = b.collect();
    EXPECT_EQ(g_node_releases.load(), 10);
    EXPECT_EQ(first[0], 3u);  // two nodes and the string block
    EXPECT_EQ(first[8], 10u);
    EXPECT_EQ(first[9], 10 * sizeof(Node));
    for (int i = 0; i < 100; i++) b.collect();
    EXPECT_EQ(g_node_releases.load(), 10);
    EXPECT_EQ(tail->canary, CANARY);
    EXPECT_EQ(value::string_bytes(roots[1]), "a string long enough for a block");
    // Drop the root: everything goes, and the live bytes with it.
    roots[0] = value::null();
    roots[1] = value::null();
    auto last = b.collect();
    EXPECT_EQ(g_node_releases.load(), 12);
    EXPECT_EQ(last[0], 0u);
    EXPECT_EQ(last[1], 0u);
    EXPECT_EQ(last[7], 102u);
}

TEST(Collect, SnapshotWordsAndThresholds) {
    Bound b;
    auto empty = b.collect();
    EXPECT_EQ(empty[0], 0u);
    EXPECT_EQ(empty[10], 4194304u);
    Rooted roots(1);
    // 1.5 MiB live: the threshold stays at 4 MiB; 3 MiB live: twice live.
    struct Case {
        uint64_t live;
        uint64_t threshold;
    } cases[] = {{1572864, 4194304}, {3145728, 6291456}};
    for (const Case& c : cases) {
        roots[0] = Pval{reinterpret_cast<uint64_t>(gc::alloc_bytes(8, c.live)), TAVUN_T_STRING};
        auto s = b.collect();
        EXPECT_EQ(s[1], c.live);
        EXPECT_EQ(s[10], c.threshold);
        EXPECT_EQ(b.heap->core().threshold(), c.threshold);
        EXPECT_GE(s[6], c.live);
    }
}

namespace {

// What the test finalizers report to, while a case's probe lives.
struct Probe;
Probe* g_probe = nullptr;
struct Probe {
    std::vector<std::string> order;
    bool locks_free = true;
    gc::shared::SharedHeap* heap = nullptr;
    gc::world::World* world = nullptr;

    explicit Probe(Bound& b) : heap(b.heap.get()), world(b.world.get()) { g_probe = this; }
    ~Probe() { g_probe = nullptr; }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;
};

// A finalizer that records its run, what it sees of the locks, and holds
// one megabyte in the accounting.
class TestFinalizer : public gc::finalize::NativeFinalizer {
public:
    TestFinalizer(std::string name, uint64_t key, uint64_t bytes) : name_(std::move(name)), key_(key), bytes_(bytes) {}
    uint64_t gc_account() const override { return bytes_; }
    uint64_t order_key() const override { return key_; }
    void finalize() override {
        g_probe->order.push_back(name_);
        // No stop in force, no heap lock and no world lock held.
        if (g_probe->world->stop_requested()) g_probe->locks_free = false;
        if (g_probe->heap->core().mutex().try_lock())
            g_probe->heap->core().mutex().unlock();
        else
            g_probe->locks_free = false;
        auto w = g_probe->world;
        auto probe = std::async(std::launch::async, [w] { auto l = w->lock(); });
        if (probe.wait_for(tavun_test::HANG_BOUND) != std::future_status::ready) g_probe->locks_free = false;
    }

private:
    std::string name_;
    uint64_t key_;
    uint64_t bytes_;
};

// A proxy block that queues its finalizer when the collector frees it.
struct Proxy {
    const char* name;
    uint64_t key;
    gc::finalize::Queue* queue;
};
void proxy_release(void* b) {
    auto* p = static_cast<Proxy*>(b);
    p->queue->push(std::make_unique<TestFinalizer>(p->name, p->key, 0));
}
const gc::BlockOps PROXY_OPS{"test proxy", nullptr, proxy_release, nullptr, nullptr};

}  // namespace

TEST(Collect, FinalizersRunAfterTheStopInKeyOrderWithNoLockHeld) {
    Bound b;
    Probe probe(b);
    // Queued as connection, statement, archive, statement (ascending
    // addresses, so the sweep releases them in this order).
    const char* names[] = {"connection", "statement1", "archive", "statement2"};
    uint64_t keys[] = {1, 0, 0, 0};
    std::vector<Proxy*> proxies;
    for (int i = 0; i < 4; i++) {
        auto* p = static_cast<Proxy*>(gc::alloc_managed(PROXY_OPS, 8, sizeof(Proxy)));
        p->name = names[i];
        p->key = keys[i];
        p->queue = b.world->finalizer_queue().get();
        proxies.push_back(p);
    }
    ASSERT_TRUE(std::is_sorted(proxies.begin(), proxies.end()));
    auto s = b.collect();
    EXPECT_EQ(s[5], 4u);  // waiting when the collection returned
    EXPECT_GT(s[4], 0u);
    EXPECT_EQ(probe.order, (std::vector<std::string>{"statement1", "archive", "statement2", "connection"}));
    EXPECT_TRUE(probe.locks_free);
}

TEST(Collect, PendingFinalizerBytesDoNotRaiseTheThreshold) {
    Bound b;
    Probe probe(b);
    Rooted roots(1);
    roots[0] = Pval{reinterpret_cast<uint64_t>(gc::alloc_bytes(8, 3145728)), TAVUN_T_STRING};
    b.world->finalizer_queue()->push(std::make_unique<TestFinalizer>("held", 0, 1048576));
    // Collect without letting the request run the queue: stop by hand.
    gc::world::ParkResult parked = gc::current_mutator()->park(gc::publish_current_thread_roots());
    {
        auto request = b.world->request();
        auto stopped = request->wait_stop();
        auto r = b.heap->collect(*stopped);
        EXPECT_EQ(r.words[5], 1u);
        EXPECT_GE(r.words[4], 1048576u);
        EXPECT_EQ(r.words[1], 3145728u + r.words[4]);
        EXPECT_EQ(r.words[10], 6291456u);
    }
    parked.parked.reset();
    EXPECT_EQ(probe.order, (std::vector<std::string>{"held"}));  // ran when the request ended
}

TEST(Collect, ArraysAndValueSlotsKeepTheirValues) {
    Bound b;
    g_node_releases = 0;
    Rooted roots(1);
    TavunArray contents = TavunArray::with_capacity(0);
    for (int i = 0; i < 100; i++) contents.push(ref(new_node(value::null(), i)));
    Pval arr = value::from_array(contents);
    Pval* slots = gc::alloc_value_slots(2);
    slots[1] = arr;
    roots[0] = Pval{reinterpret_cast<uint64_t>(slots), TAVUN_T_REFERENCE};
    uint64_t ext = value::array_block(arr)->external_bytes();
    auto s = b.collect();
    EXPECT_EQ(g_node_releases.load(), 0);
    EXPECT_EQ(s[2], ext);
    EXPECT_EQ(s[0], 102u);
    for (uint64_t i = 0; i < 100; i++) {
        auto* n = reinterpret_cast<Node*>(value::array_block(arr)->entries[i].value.payload);
        ASSERT_EQ(n->canary, CANARY);
        ASSERT_EQ(n->id, i);
    }
    slots[1] = value::null();
    auto after = b.collect();
    EXPECT_EQ(g_node_releases.load(), 100);
    EXPECT_EQ(after[9] - s[9], sizeof(tavun::TavunArray) + ext + 100 * sizeof(Node));
}

TEST(Collect, ObjectSlotsAndAppendedStringsKeepTheirValues) {
    Bound b;
    g_node_releases = 0;
    Rooted roots(1);
    // The object's slots live in its own block; only the object holds the
    // node and the string made by appending (its own header, pointing into
    // its append buffer).
    roots[0] = objects::new_object(0, 3, "Thing", 5);
    TavunObject* o = objects::object_block(roots[0]);
    o->slots[0] = ref(new_node(value::null(), 7));
    o->slots[1] = value::concat_values(value::concat_values(value::from_str("abcdefgh"), "i"), "j");
    ASSERT_NE(value::append_buffer_of(o->slots[1]), nullptr);
    auto s = b.collect();
    EXPECT_EQ(g_node_releases.load(), 0);
    // The object, the node, the last header and its append buffer; the
    // one-piece string, the first header and the first (full) buffer were
    // garbage.
    EXPECT_EQ(s[0], 4u);
    EXPECT_EQ(reinterpret_cast<Node*>(o->slots[0].payload)->canary, CANARY);
    EXPECT_EQ(value::string_bytes(o->slots[1]), "abcdefghij");
    EXPECT_EQ(type_code(o->slots[2]), TAVUN_T_NULL);
    o->slots[0] = value::null();
    auto after = b.collect();
    EXPECT_EQ(g_node_releases.load(), 1);
    EXPECT_EQ(after[0], 3u);
    roots[0] = value::null();
    EXPECT_EQ(b.collect()[0], 0u);
}

TEST(Collect, ZeroSizesAndTheSecondHeapOfAWorld) {
    Bound b;
    Rooted roots(2);
    void* one = gc::alloc_bytes(8, 0);
    Pval* slot = gc::alloc_value_slots(0);
    EXPECT_EQ(slot->tag, uint64_t{TAVUN_T_NULL});
    gc::HeapCore::EntryInfo e{};
    {
        auto g = b.heap->lock();
        ASSERT_TRUE(b.heap->core().entry(reinterpret_cast<uintptr_t>(one), e));
        EXPECT_EQ(e.size, 1u);
        ASSERT_TRUE(b.heap->core().entry(reinterpret_cast<uintptr_t>(slot), e));
        EXPECT_EQ(e.size, 16u);
    }
    EXPECT_TRUE(b.heap->holds_block(one));
    auto second = gc::shared::SharedHeap::create(b.world);
    EXPECT_EQ(second.heap, nullptr);
    EXPECT_STREQ(second.error, "GC world already owns an allocation table");
}

// Through the heap's allocation path: the edges of the small blocks (taken
// from a context's page) and the large or strictly aligned ones (one by
// one), each aligned and recorded at its size; blocks that take the memory
// of freed ones (the slots of a page used to its end, then swept) read as
// zeros.
TEST(Collect, BlocksAtTheSmallAndLargeEdgesAreAlignedRecordedAndZeroedOnReuse) {
    struct Case {
        size_t size, alignment;
    } cases[] = {{1, 1},  {15, 2},    {16, 16},  {17, 8},   {48, 4},   {8191, 16},
                 {8192, 8}, {8193, 8}, {64, 32}, {100, 64}, {9000, 16}};
    Bound b;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << ", alignment " << c.alignment);
        // More blocks than one page holds, filled and dropped.
        const size_t count = gc::HeapCore::PAGE_SIZE / std::max<size_t>(c.size, 16) + 2;
        for (size_t k = 0; k < count; k++)
            std::memset(gc::alloc_bytes_for_overwrite(c.alignment, c.size), 0xAB, c.size);
        b.collect();
        size_t misaligned = 0, nonzero = 0, misrecorded = 0;
        for (size_t k = 0; k < count; k++) {
            auto* p = static_cast<unsigned char*>(gc::alloc_bytes(c.alignment, c.size));
            misaligned += reinterpret_cast<uintptr_t>(p) % c.alignment != 0;
            for (size_t i = 0; i < c.size; i++) nonzero += p[i] != 0;
            gc::HeapCore::EntryInfo e{};
            auto g = b.heap->lock();
            misrecorded += !b.heap->core().entry(reinterpret_cast<uintptr_t>(p), e) || e.size != c.size;
        }
        EXPECT_EQ(misaligned, 0u);
        EXPECT_EQ(nonzero, 0u);
        EXPECT_EQ(misrecorded, 0u);
        b.collect();
    }
}

TEST(CollectFatal, AllocationOnAParkedMutator) {
    if (!childproc::in_child()) {
        auto r = childproc::run("CollectFatal.AllocationOnAParkedMutator");
        EXPECT_TRUE(r.aborted());
        EXPECT_EQ(r.err, "[Tavun GC] root protocol error: parked GC mutator cannot allocate\n");
        return;
    }
    Bound b;
    auto parked = gc::current_mutator()->park(gc::PublishedRoots{});
    gc::alloc_bytes(8, 8);
}

TEST(CollectFatal, AllocationWithoutAMutatorOrFromAnotherWorld) {
    struct Case {
        const char* which;
        const char* message;
    } cases[] = {{"bytes", "GC byte allocation without mutator"},
                 {"slots", "GC slot allocation without mutator"},
                 {"array", "GC allocation without mutator"},
                 {"world", "GC allocator/mutator world mismatch"}};
    if (!childproc::in_child()) {
        for (const Case& c : cases) {
            auto r = childproc::run("CollectFatal.AllocationWithoutAMutatorOrFromAnotherWorld",
                                    {std::string("TAVUN_TEST_WHICH=") + c.which});
            EXPECT_TRUE(r.aborted()) << c.which;
            EXPECT_EQ(r.err, std::string("[Tavun GC] root protocol error: ") + c.message + "\n");
        }
        return;
    }
    std::string which = std::getenv("TAVUN_TEST_WHICH");
    Bound b;
    if (which == "world") {
        auto other = gc::world::World::create(std::make_shared<gc::finalize::Queue>());
        gc::COMPILER_MUTATOR.reset();
        gc::COMPILER_MUTATOR.emplace(other->register_mutator());
        gc::alloc_bytes(8, 8);
    }
    gc::COMPILER_MUTATOR.reset();
    if (which == "bytes") gc::alloc_bytes(8, 8);
    if (which == "slots") gc::alloc_value_slots(1);
    if (which == "array") gc::alloc_array(TavunArray::with_capacity(0));
}

// Once the parent collector has finished, every allocation path refuses,
// the paths outside a heap too: a string, an array, a list, a string header
// made by appending and a reference cell end the process instead of landing
// in system memory.
TEST(CollectFatal, EveryAllocationPathRefusesAfterParentShutdown) {
    // A string over a buffer with room: appending to it in the child makes
    // only a new header.
    static const Pval roomy = value::concat_values(
        value::concat_values(tavun_pval_string("eight or more bytes", 19), "y"), "z");
    struct Case {
        const char* name;
        void (*allocate)();
    } cases[] = {
        {"string", [] { tavun_pval_string("eight or more bytes", 19); }},
        {"array", [] { value::from_array(TavunArray::with_capacity(0)); }},
        {"list", [] { value::list_from_values({value::integer(1)}); }},
        {"appended string", [] { value::concat_values(roomy, "x"); }},
        {"reference cell", [] { tavun_ref_new(value::integer(1)); }},
    };
    for (const Case& c : cases) {
        auto end = tavun_test::run_in_child([&] {
            gc::startup::session::set_parent_shutdown();
            c.allocate();
            std::_Exit(0);
        });
        EXPECT_TRUE(end.aborted()) << c.name;
        EXPECT_EQ(end.err, tavun_test::protocol_line("PHP entry after parent GC shutdown")) << c.name;
    }
}

// ---- registered heap root sources and native-byte sources ----

namespace heap_sources {

uintptr_t g_kept = 0;
void keep_one(gc::shared::SharedHeap&, std::vector<uintptr_t>& out) {
    if (g_kept) out.push_back(g_kept);
}
uint64_t g_bytes_calls = 0;
uint64_t some_bytes(gc::shared::SharedHeap&, gc::collect::Tally& tally) {
    g_bytes_calls++;
    static int object;
    return tally.first(&object, &object) ? 1000 : 0;  // the same object counted once per tally
}

// A heap root source keeps what it reports through a collection and is
// listed in key order among the modules' sources; removed, it keeps
// nothing. Native-byte sources add to word 3 of a snapshot.
TEST(HeapRootSources, RegisteredSourcesKeepTheirBlocks) {
    auto end = tavun_test::run_in_child([] {
        gc::collect::register_heap_roots({250, "test heap source", keep_one});
        std::vector<std::string> names;
        for (const module::HeapRootSource& s : gc::collect::heap_root_sources()) names.push_back(s.name);
        // Key 250 sits between the constants (200) and the UI main queue (300),
        // after the pooled database connections (100).
        if (names != std::vector<std::string>{"pooled PDO connections", "runtime constants", "test heap source",
                                              "UI main queue"})
            _exit(2);
        Bound b;
        Node* n = new_node();
        g_kept = reinterpret_cast<uintptr_t>(n);
        b.collect();
        if (!b.heap->holds_block(n)) _exit(3);
        gc::collect::register_heap_roots({250, "test heap source", nullptr});
        b.collect();
        if (b.heap->holds_block(n)) _exit(4);
        g_kept = 0;
        gc::HeapSnapshot before = b.snapshot();
        gc::collect::register_native_bytes({100, "test bytes", some_bytes});
        gc::collect::register_native_bytes({200, "test bytes again", some_bytes});
        gc::HeapSnapshot after = b.snapshot();
        if (after[3] - before[3] != 1000 || g_bytes_calls != 2) _exit(5);
    });
    EXPECT_TRUE(end.exited) << end.err;
    EXPECT_EQ(end.status, 0);
}

}  // namespace heap_sources
