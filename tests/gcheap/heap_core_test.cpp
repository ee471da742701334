// The block table: entries, interior lookup, mark, retain and sweep.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gc/heap_core.h"
#include "value/array.h"
#include "value/pval.h"

using namespace tavun;
using gc::HeapCore;

namespace {

// A managed test type: one value slot and a counter of releases.
struct Node {
    Pval next;
    uint64_t canary;
};
int g_released = 0;
std::vector<uintptr_t> g_release_order;
bool g_retain = false;
int g_retain_asked = 0;

void node_trace(void* b, gc::Tracer& t) { gc::value_edge(t, static_cast<Node*>(b)->next); }
void node_release(void* b) {
    g_released++;
    g_release_order.push_back(reinterpret_cast<uintptr_t>(b));
}
uint64_t node_external(const void*) { return 5; }
bool node_retain(void*) {
    g_retain_asked++;
    return g_retain;
}
const gc::BlockOps NODE_OPS{"test node", node_trace, node_release, node_external, node_retain};

Pval ref_to(void* block) { return Pval{reinterpret_cast<uint64_t>(block), TAVUN_T_REFERENCE}; }

struct Fixture : ::testing::Test {
    HeapCore core;
    void SetUp() override {
        g_released = 0;
        g_release_order.clear();
        g_retain = false;
        g_retain_asked = 0;
    }
    Node* node(Pval next = value::null()) {
        auto* n = static_cast<Node*>(core.allocate(8, sizeof(Node), gc::managed_kind(NODE_OPS)));
        n->next = next;
        n->canary = 0xC0FFEE;
        return n;
    }
    uint64_t collect(std::vector<uintptr_t> roots) { return core.mark_and_sweep(std::move(roots)); }
};

}  // namespace

using HeapCoreTest = Fixture;

TEST_F(HeapCoreTest, EntriesRecordSizeAlignmentAndKind) {
    void* zero = core.allocate(8, 0);
    void* big = core.allocate(64, 20000);
    void* slots = core.allocate(8, 48, gc::KIND_VALUE_SLOTS);
    HeapCore::EntryInfo e{};
    ASSERT_TRUE(core.entry(reinterpret_cast<uintptr_t>(zero), e));
    EXPECT_EQ(e.size, 1u);  // a zero-size request registers a 1-byte block
    ASSERT_TRUE(core.entry(reinterpret_cast<uintptr_t>(big), e));
    EXPECT_EQ(e.size, 20000u);
    EXPECT_EQ(e.alignment, 64u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(big) % 64, 0u);
    ASSERT_TRUE(core.entry(reinterpret_cast<uintptr_t>(slots), e));
    EXPECT_EQ(e.kind, gc::KIND_VALUE_SLOTS);
    auto s = core.snapshot();
    EXPECT_EQ(s[0], 3u);
    EXPECT_EQ(s[1], 1u + 20000u + 48u);
    EXPECT_EQ(s[6], s[1]);
    EXPECT_EQ(s[10], gc::INITIAL_THRESHOLD);
}

TEST_F(HeapCoreTest, OwnerMapsInteriorAddressesAndStopsAtTheEnd) {
    auto* a = static_cast<char*>(core.allocate(8, 40));  // 48-byte slot, 40-byte block
    auto* b = static_cast<char*>(core.allocate(8, 40000));
    auto start = [](const void* p) { return reinterpret_cast<uintptr_t>(p); };
    EXPECT_EQ(core.owner(start(a)), start(a));
    EXPECT_EQ(core.owner(start(a + 39)), start(a));
    EXPECT_EQ(core.owner(start(a + 40)), 0u);  // start + size belongs to no block
    EXPECT_EQ(core.owner(start(b + 39999)), start(b));
    EXPECT_EQ(core.owner(start(b + 40000)), 0u);
    int local = 0;
    EXPECT_EQ(core.owner(start(&local)), 0u);
    EXPECT_TRUE(core.holds_block(a));
    EXPECT_FALSE(core.holds_block(a + 8));
}

// Dead blocks of one size class share a bitmap word. A word of blocks
// without operations is swept at once; one with a block that has a release
// anywhere in it goes to the general path, which must still see every dead
// block's size. Each row is the order of one word's blocks: b<n> a bytes
// block of n bytes, N a dead node (release, 5 external bytes), L a live
// bytes block of 31 bytes that must keep its entry.
TEST_F(HeapCoreTest, MixedWordsCountEveryDeadBlockOnce) {
    const char* rows[] = {"b17 b29 b20 L", "b17 b29 N b20 L", "N b17 b29 L", "b17 L b29 b30 N", "L b32 b32 b32"};
    for (const char* row : rows) {
        SCOPED_TRACE(row);
        HeapCore heap;
        g_released = 0;
        std::vector<void*> dead;
        void* live = nullptr;
        uint64_t dead_bytes = 0, nodes = 0;
        for (const char* c = row; *c;) {
            if (*c == ' ') {
                c++;
                continue;
            }
            if (*c == 'L') {
                live = heap.allocate(8, 31);
                c++;
            } else if (*c == 'N') {
                dead.push_back(heap.allocate(8, sizeof(Node), gc::managed_kind(NODE_OPS)));
                static_cast<Node*>(dead.back())->next = value::null();
                dead_bytes += sizeof(Node) + 5;
                nodes++;
                c++;
            } else {
                char* end;
                const unsigned long n = std::strtoul(c + 1, &end, 10);
                dead.push_back(heap.allocate(8, n));
                dead_bytes += n;
                c = end;
            }
        }
        ASSERT_NE(live, nullptr);
        const auto before = heap.snapshot();
        EXPECT_EQ(heap.mark_and_sweep({reinterpret_cast<uintptr_t>(live)}), dead.size());
        const auto after = heap.snapshot();
        EXPECT_EQ(after[8] - before[8], dead.size());
        EXPECT_EQ(after[9] - before[9], dead_bytes);
        EXPECT_EQ(g_released, static_cast<int>(nodes));
        EXPECT_EQ(after[0], 1u);
        EXPECT_EQ(after[1], 31u);
        HeapCore::EntryInfo e{};
        ASSERT_TRUE(heap.entry(reinterpret_cast<uintptr_t>(live), e));
        EXPECT_EQ(e.size, 31u);
        for (void* d : dead) EXPECT_FALSE(heap.holds_block(d));
        // Nothing is freed twice.
        EXPECT_EQ(heap.mark_and_sweep({reinterpret_cast<uintptr_t>(live)}), 0u);
        EXPECT_EQ(heap.snapshot()[9], after[9]);
    }
}

TEST_F(HeapCoreTest, ReachableChainsSurviveAndTheRestIsSweptWithCounts) {
    Node* tail = node();
    Node* head = node(ref_to(tail));
    Node* lost = node();
    char* str = static_cast<char*>(core.allocate(8, 100));
    (void)lost;
    uint64_t before = core.live_bytes();
    // Root by an interior address of the head.
    EXPECT_EQ(collect({reinterpret_cast<uintptr_t>(head) + 3}), 2u);
    EXPECT_EQ(g_released, 1);
    EXPECT_EQ(g_retain_asked, 1);  // asked only of the unreachable node
    EXPECT_EQ(core.live_bytes(), before - sizeof(Node) - 100);
    EXPECT_EQ(head->canary, 0xC0FFEEu);
    EXPECT_EQ(tail->canary, 0xC0FFEEu);
    auto s = core.snapshot();
    EXPECT_EQ(s[0], 2u);
    EXPECT_EQ(s[2], 10u);  // two live nodes, 5 external bytes each
    EXPECT_EQ(s[7], 1u);
    EXPECT_EQ(s[8], 2u);
    EXPECT_EQ(s[9], sizeof(Node) + 5 + 100);  // size plus external bytes
    (void)str;
    // Any number of further collections keep the chain.
    for (int i = 0; i < 50; i++) collect({reinterpret_cast<uintptr_t>(head)});
    EXPECT_EQ(core.snapshot()[0], 2u);
    EXPECT_EQ(tail->canary, 0xC0FFEEu);
    collect({});
    EXPECT_EQ(core.snapshot()[0], 0u);
    EXPECT_EQ(core.live_bytes(), 0u);
}

TEST_F(HeapCoreTest, RetainedBlocksSurviveWithWhatTheyReachAndAreAskedAgain) {
    Node* child = node();
    Node* keeper = node(ref_to(child));
    g_retain = true;
    collect({});
    EXPECT_EQ(g_released, 0);
    EXPECT_EQ(g_retain_asked, 2);  // both unreachable nodes are asked
    EXPECT_EQ(child->canary, 0xC0FFEEu);
    g_retain = false;
    g_retain_asked = 0;
    collect({});
    EXPECT_EQ(g_retain_asked, 2);
    EXPECT_EQ(g_released, 2);
    (void)keeper;
}

TEST_F(HeapCoreTest, SweepRunsReleasesInAscendingAddressOrder) {
    std::vector<Node*> nodes;
    for (int i = 0; i < 300; i++) nodes.push_back(node());
    for (int i = 0; i < 5; i++) core.allocate(8, 9000 + i);  // large blocks interleave
    collect({});
    ASSERT_EQ(g_release_order.size(), 300u);
    EXPECT_TRUE(std::is_sorted(g_release_order.begin(), g_release_order.end()));
}

TEST_F(HeapCoreTest, ValueSlotsAndArraysTraceTheirValues) {
    Node* from_slot = node();
    Node* from_array = node();
    auto* slots = static_cast<Pval*>(core.allocate(8, 32, gc::KIND_VALUE_SLOTS));
    slots[0] = value::null();
    slots[1] = ref_to(from_slot);
    TavunArray contents = TavunArray::with_capacity(2);
    contents.push(ref_to(from_array));
    auto* arr = static_cast<TavunArray*>(core.allocate(8, sizeof(TavunArray), gc::KIND_ARRAY));
    std::memcpy(static_cast<void*>(arr), &contents, sizeof(TavunArray));
    uint64_t ext = arr->external_bytes();
    EXPECT_EQ(core.snapshot()[2], ext + 10);
    collect({reinterpret_cast<uintptr_t>(slots), reinterpret_cast<uintptr_t>(arr)});
    EXPECT_EQ(g_released, 0);
    collect({reinterpret_cast<uintptr_t>(slots)});
    EXPECT_EQ(g_released, 1);  // the array went, and its node with it
    EXPECT_EQ(core.snapshot()[9], sizeof(TavunArray) + ext + sizeof(Node) + 5);
}

TEST_F(HeapCoreTest, FreedSlotsAreReusedAndEmptyPagesReturn) {
    std::vector<void*> blocks;
    for (int i = 0; i < 20000; i++) blocks.push_back(core.allocate(8, 24));
    size_t pages = core.page_count();
    EXPECT_GT(pages, 5u);
    std::vector<uintptr_t> keep;
    for (size_t i = 0; i < blocks.size(); i += 1000) keep.push_back(reinterpret_cast<uintptr_t>(blocks[i]));
    collect(keep);
    EXPECT_EQ(core.snapshot()[0], keep.size());
    for (int i = 0; i < 20000; i++) {
        auto* p = static_cast<unsigned char*>(core.allocate(8, 24));
        for (int j = 0; j < 24; j++) ASSERT_EQ(p[j], 0) << "recycled memory is zeroed";
    }
    EXPECT_LE(core.page_count(), pages + 1);
}

// Resident 4 KiB pages of [start, start + bytes) (mincore).
size_t resident_pages(uintptr_t start, size_t bytes) {
    const size_t n = bytes / 4096;
    std::vector<unsigned char> in(n);
    if (mincore(reinterpret_cast<void*>(start), bytes, in.data()) != 0) return SIZE_MAX;
    size_t count = 0;
    for (unsigned char c : in) count += c & 1;
    return count;
}

TEST_F(HeapCoreTest, EmptyPagesGoBackToTheSystemAndComeBackZeroed) {
    // 4000 blocks of 200 bytes (about 13 pages), every byte written, then
    // all but one dropped: the pages but the kept block's and the one still
    // being filled are empty and unassigned.
    std::vector<unsigned char*> blocks;
    for (int i = 0; i < 4000; i++) {
        auto* p = static_cast<unsigned char*>(core.allocate(8, 200));
        std::memset(p, 0xAB, 200);
        blocks.push_back(p);
    }
    const uintptr_t kept = reinterpret_cast<uintptr_t>(blocks[0]);
    collect({kept});
    auto page_of = [](const void* p) {
        return reinterpret_cast<uintptr_t>(p) & ~uintptr_t{HeapCore::PAGE_SIZE - 1};
    };
    std::vector<uintptr_t> emptied;
    for (unsigned char* p : blocks) {
        const uintptr_t page = page_of(p);
        if (page != page_of(blocks.front()) && page != page_of(blocks.back()) &&
            (emptied.empty() || emptied.back() != page))
            emptied.push_back(page);
    }
    ASSERT_GE(emptied.size(), 10u);
    size_t before = 0;
    for (uintptr_t page : emptied) before += resident_pages(page, HeapCore::PAGE_SIZE);
    EXPECT_EQ(before, emptied.size() * (HeapCore::PAGE_SIZE / 4096)) << "the written pages are resident";

    EXPECT_GE(core.release_free_pages(), emptied.size() * HeapCore::PAGE_SIZE);
    size_t after = 0;
    for (uintptr_t page : emptied) after += resident_pages(page, HeapCore::PAGE_SIZE);
    EXPECT_EQ(after, 0u) << "the empty pages were given back";
    EXPECT_EQ(core.release_free_pages(), 0u) << "nothing is given back twice";
    EXPECT_EQ(resident_pages(page_of(blocks.front()), HeapCore::PAGE_SIZE), 1u)
        << "of the kept block's page only the 4 KiB that hold it stay";
    for (int j = 0; j < 200; j++) ASSERT_EQ(blocks.front()[j], 0xAB) << "the kept block keeps its bytes";

    // Assigned again (to another size class), the pages hand out zeroed
    // blocks without clearing them: the system's fresh pages are zero. The
    // kept block's page hands out its free slots zeroed as well.
    for (int i = 0; i < 4000; i++) {
        auto* p = static_cast<unsigned char*>(core.allocate(8, 96));
        for (int j = 0; j < 96; j++) ASSERT_EQ(p[j], 0) << "block " << i << " byte " << j;
    }
    for (int i = 0; i < 400; i++) {
        auto* p = static_cast<unsigned char*>(core.allocate(8, 200));
        for (int j = 0; j < 200; j++) ASSERT_EQ(p[j], 0) << "block " << i << " byte " << j;
    }
    for (int j = 0; j < 200; j++) ASSERT_EQ(blocks.front()[j], 0xAB) << "the kept block keeps its bytes";
}

namespace {

// Heaps past the size at which several threads mark: chains that end in a
// shared tail, a value-slot block rooting chain heads, a large block, and as
// much garbage linked into the same pages. The collection must keep exactly
// the reachable blocks and release every other one once.
TEST_F(HeapCoreTest, LargeHeapsKeepExactlyTheReachableBlocks) {
    constexpr size_t CHAINS = 3000, LENGTH = 40;  // 120,000 reachable nodes
    Node* shared_tail = node();
    for (int i = 0; i < 50; i++) shared_tail = node(ref_to(shared_tail));  // 51 shared nodes
    auto* heads = static_cast<Pval*>(core.allocate(8, 16 * CHAINS, gc::KIND_VALUE_SLOTS));
    std::vector<Node*> kept;
    size_t garbage = 0;
    for (size_t c = 0; c < CHAINS; c++) {
        Node* n = node(ref_to(shared_tail));
        kept.push_back(n);
        for (size_t k = 1; k < LENGTH; k++) {
            n = node(ref_to(n));
            kept.push_back(n);
            node(ref_to(n));  // unreachable, points into a kept chain
            garbage++;
        }
        heads[c] = ref_to(n);
    }
    // A large block (its own region) holding the slot block, as the root.
    auto* big = static_cast<Pval*>(core.allocate(8, 16 * 1024, gc::KIND_VALUE_SLOTS));
    for (int i = 0; i < 1024; i++) big[i] = value::null();
    big[7] = ref_to(heads);
    uint64_t before = core.block_count();
    uint64_t freed = collect({reinterpret_cast<uintptr_t>(big)});
    EXPECT_EQ(freed, garbage);
    EXPECT_EQ(static_cast<uint64_t>(g_released), garbage);
    EXPECT_EQ(core.block_count(), before - garbage);
    for (Node* n : kept) {
        ASSERT_EQ(core.owner(reinterpret_cast<uintptr_t>(n)), reinterpret_cast<uintptr_t>(n));
        ASSERT_EQ(n->canary, 0xC0FFEEu);
    }
    // Marks are cleared: the next collection with no root releases all.
    g_released = 0;
    collect({});
    EXPECT_EQ(core.block_count(), 0u);
    EXPECT_EQ(static_cast<uint64_t>(g_released), kept.size() + 51);
}

// Interior addresses find their block in every size class, at the first and
// last byte of a block and just past its requested size.
TEST_F(HeapCoreTest, InteriorLookupInEverySizeClass) {
    for (size_t size = 1; size <= HeapCore::SMALL_MAX; size = size < 64 ? size + 7 : size * 3 / 2 + 5) {
        SCOPED_TRACE(size);
        std::vector<uintptr_t> blocks;
        for (int i = 0; i < 40; i++) blocks.push_back(reinterpret_cast<uintptr_t>(core.allocate(8, size)));
        for (uintptr_t b : blocks) {
            ASSERT_EQ(core.owner(b), b);
            ASSERT_EQ(core.owner(b + size - 1), b);
            uintptr_t past = core.owner(b + size);
            ASSERT_NE(past, b);
        }
    }
}

// The block lookup over many chunks (more than the chunk table's first size)
// with large blocks between them: the first and last byte of every block,
// the byte past it, unassigned pages of a chunk, and addresses in no chunk
// at all; then the marker, given only interior addresses as roots, keeps
// exactly the blocks they fall in.
TEST_F(HeapCoreTest, LookupAcrossManyChunksAndLargeBlocks) {
    constexpr size_t SMALL = 4000;  // 4096-byte slots: 1024 to a chunk
    constexpr size_t PER_CHUNK = HeapCore::CHUNK_SIZE / 4096;
    constexpr size_t COUNT = 12 * PER_CHUNK + 1;  // the last chunk holds one block
    struct Block {
        uintptr_t start;
        size_t size;
    };
    std::vector<Block> small, large;
    for (size_t i = 0; i < COUNT; i++) {
        small.push_back({reinterpret_cast<uintptr_t>(core.allocate(8, SMALL)), SMALL});
        if (i % 1500 == 0) {
            size_t size = i % 3000 == 0 ? 9000 : 100000;
            large.push_back({reinterpret_cast<uintptr_t>(core.allocate(64, size)), size});
        }
    }
    ASSERT_GE(core.chunk_count(), 13u);
    for (const std::vector<Block>* blocks : {&small, &large}) {
        for (const Block& b : *blocks) {
            ASSERT_EQ(core.owner(b.start), b.start);
            ASSERT_EQ(core.owner(b.start + b.size / 2), b.start);
            ASSERT_EQ(core.owner(b.start + b.size - 1), b.start);
            ASSERT_EQ(core.owner(b.start + b.size), 0u);
        }
    }
    for (const Block& b : large) ASSERT_EQ(core.owner(b.start - 1), 0u);

    // The last chunk: its first page holds the last block, the rest is unassigned.
    const uintptr_t last_chunk = small.back().start & ~(uintptr_t{HeapCore::CHUNK_SIZE} - 1);
    ASSERT_EQ(small.back().start, last_chunk);
    EXPECT_EQ(core.owner(last_chunk + HeapCore::PAGE_SIZE), 0u);
    EXPECT_EQ(core.owner(last_chunk + HeapCore::CHUNK_SIZE - 1), 0u);
    // Addresses in no chunk and no large block.
    int local = 0;
    static const int in_data = 0;
    for (uintptr_t a : {uintptr_t{1}, uintptr_t{HeapCore::CHUNK_SIZE - 1}, reinterpret_cast<uintptr_t>(&local),
                        reinterpret_cast<uintptr_t>(&in_data), ~uintptr_t{0}, last_chunk + HeapCore::CHUNK_SIZE})
        EXPECT_EQ(core.owner(a), 0u) << a;
    EXPECT_TRUE(core.holds_block(reinterpret_cast<void*>(small[5].start)));
    EXPECT_FALSE(core.holds_block(reinterpret_cast<void*>(last_chunk + HeapCore::PAGE_SIZE)));

    // Roots: the last byte of every third small block, the middle of every
    // other large block, and the byte past the end of a small block that is
    // otherwise unreachable.
    std::vector<uintptr_t> roots;
    uint64_t kept = 0;
    for (size_t i = 0; i < small.size(); i += 3, kept++) roots.push_back(small[i].start + SMALL - 1);
    for (size_t i = 0; i < large.size(); i += 2, kept++) roots.push_back(large[i].start + large[i].size / 2);
    roots.push_back(small[1].start + SMALL);
    uint64_t before = core.block_count();
    EXPECT_EQ(collect(roots), before - kept);
    EXPECT_EQ(core.block_count(), kept);
    for (size_t i = 0; i < small.size(); i++)
        ASSERT_EQ(core.owner(small[i].start), i % 3 == 0 ? small[i].start : 0u) << i;
    for (size_t i = 0; i < large.size(); i++)
        ASSERT_EQ(core.owner(large[i].start + 1), i % 2 == 0 ? large[i].start : 0u) << i;
}

}  // namespace
