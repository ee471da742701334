// The marker over graphs of many shapes: exactly the reachable blocks survive.
//
// Each case describes a graph (blocks, their edges, the roots), allocates its
// blocks in a shuffled order so that edges jump all over the pages, and
// compares the blocks that survive a collection with those a plain
// depth-first walk of the description reaches. The shapes are the ones the
// marker's claim-before-push, its prefetch rings and its stack have to get
// right: a deep chain, a wide fan-out, one block reached by many edges,
// interior and one-past-the-end addresses, large blocks, strings (blocks of
// bytes, never scanned), a mark stack far larger than any ring and long runs
// of values that markers split into slices. Every shape is marked by one
// marker and by crews of several (the heaps past the size at which helpers
// join).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gc/heap_core.h"
#include "gc/marker_pool.h"
#include "value/pval.h"

using namespace tavun;
using gc::HeapCore;

namespace {

// Block types of the description.
enum class Type {
    Slots,  // value slots: edge k is slot k (a reference, or a string value to a block of bytes)
    Raw,    // a managed block of raw addresses (possibly interior): reported through Tracer::mark
    Plain,  // the same through operations that say their trace is plain (scanned nested)
    Run,    // a plain managed block of value slots after a count: reported as one run through Tracer::values
    Bytes,  // no edges
};

struct Edge {
    size_t to;
    uint64_t offset;  // Raw only: the address is the target's start + offset
};

struct Block {
    Type type;
    size_t size;  // Bytes: the requested size; Slots and Raw follow from their edges (at least `size`)
    std::vector<Edge> edges;
    uintptr_t at = 0;
};

// A raw block: its count, then the addresses.
struct RawBlock {
    uint64_t count;
    uintptr_t address[1];
};
std::vector<uintptr_t> g_raw_released;
void raw_trace(void* b, gc::Tracer& t) {
    auto* r = static_cast<RawBlock*>(b);
    for (uint64_t i = 0; i < r->count; i++) t.mark(reinterpret_cast<const void*>(r->address[i]));
}
void raw_release(void* b) { g_raw_released.push_back(reinterpret_cast<uintptr_t>(b)); }
const gc::BlockOps RAW_OPS{"test raw addresses", raw_trace, raw_release, nullptr, nullptr};
const gc::BlockOps PLAIN_OPS{"test plain raw addresses", raw_trace, raw_release, nullptr, nullptr, true};

// A run block: its count, padding, then the values.
struct RunBlock {
    uint64_t count;
    uint64_t pad;
    Pval values[1];
};
void run_trace(void* b, gc::Tracer& t) {
    auto* r = static_cast<RunBlock*>(b);
    t.values(r->values, r->count);
}
const gc::BlockOps RUN_OPS{"test run of values", run_trace, raw_release, nullptr, nullptr, true};

struct Graph {
    std::vector<Block> blocks;
    std::vector<Edge> roots;  // offsets allowed, as for Raw
    bool shuffled = true;     // false: allocated in the order they were added (nearby edges)

    size_t add(Type type, size_t size = 0) {
        blocks.push_back(Block{type, size, {}});
        return blocks.size() - 1;
    }
    void link(size_t from, size_t to, uint64_t offset = 0) { blocks[from].edges.push_back(Edge{to, offset}); }

    size_t bytes_of(const Block& b) const {
        switch (b.type) {
            case Type::Slots: return std::max<size_t>(b.size, 16 * b.edges.size());
            case Type::Raw:
            case Type::Plain: return std::max<size_t>(b.size, 8 + 8 * std::max<size_t>(1, b.edges.size()));
            case Type::Run: return std::max<size_t>(b.size, 16 + 16 * std::max<size_t>(1, b.edges.size()));
            case Type::Bytes: return b.size;
        }
        return 0;
    }

    // Allocates every block (in a shuffled order), then writes the edges.
    void build(HeapCore& core, uint32_t seed) {
        std::vector<size_t> order(blocks.size());
        for (size_t i = 0; i < order.size(); i++) order[i] = i;
        if (shuffled) std::shuffle(order.begin(), order.end(), std::mt19937(seed));
        const gc::BlockKind raw_kind = gc::managed_kind(RAW_OPS);
        const gc::BlockKind plain_kind = gc::managed_kind(PLAIN_OPS);
        const gc::BlockKind run_kind = gc::managed_kind(RUN_OPS);
        for (size_t i : order) {
            Block& b = blocks[i];
            gc::BlockKind kind = b.type == Type::Slots ? gc::KIND_VALUE_SLOTS
                                 : b.type == Type::Raw ? raw_kind
                                 : b.type == Type::Plain ? plain_kind
                                 : b.type == Type::Run   ? run_kind
                                                         : gc::KIND_BYTES;
            b.at = reinterpret_cast<uintptr_t>(core.allocate(16, bytes_of(b), kind));
        }
        for (Block& b : blocks) {
            if (b.type == Type::Slots || b.type == Type::Run) {
                auto* slots = reinterpret_cast<Pval*>(b.at);
                if (b.type == Type::Run) {
                    reinterpret_cast<RunBlock*>(b.at)->count = bytes_of(b) / 16 - 1;
                    slots = reinterpret_cast<RunBlock*>(b.at)->values;
                }
                for (size_t k = 0; k < bytes_of(b) / 16 - (b.type == Type::Run); k++) slots[k] = value::null();
                for (size_t k = 0; k < b.edges.size(); k++) {
                    const Block& t = blocks[b.edges[k].to];
                    uint64_t code = t.type == Type::Bytes ? TAVUN_T_STRING : TAVUN_T_REFERENCE;
                    slots[k] = Pval{t.at, code};
                }
            } else if (b.type == Type::Raw || b.type == Type::Plain) {
                auto* r = reinterpret_cast<RawBlock*>(b.at);
                r->count = b.edges.size();
                for (size_t k = 0; k < b.edges.size(); k++)
                    r->address[k] = blocks[b.edges[k].to].at + b.edges[k].offset;
            }
        }
    }

    std::vector<uintptr_t> root_addresses() const {
        std::vector<uintptr_t> out;
        for (const Edge& e : roots) out.push_back(blocks[e.to].at + e.offset);
        return out;
    }

    // The oracle: what a depth-first walk of the description reaches. An
    // address at or past a block's requested size names no block (the cases
    // give such blocks sizes below their slot's, so the address falls into
    // the slot's padding).
    std::vector<bool> reachable() const {
        std::vector<bool> seen(blocks.size(), false);
        std::vector<size_t> todo;
        auto visit = [&](const Edge& e) {
            if (e.offset >= bytes_of(blocks[e.to]) || seen[e.to]) return;
            seen[e.to] = true;
            todo.push_back(e.to);
        };
        for (const Edge& e : roots) visit(e);
        while (!todo.empty()) {
            size_t b = todo.back();
            todo.pop_back();
            for (const Edge& e : blocks[b].edges) visit(e);
        }
        return seen;
    }
};

// ---- the shapes ----

void deep_chain(Graph& g) {
    // 70,000 raw blocks, each holding the next by an interior address, and a
    // dead chain beside it that points into the live one.
    size_t prev = g.add(Type::Bytes, 40);
    for (int i = 0; i < 70000; i++) {
        size_t n = g.add(Type::Raw);
        g.link(n, prev, i % 7);
        prev = n;
    }
    g.roots.push_back({prev, 3});
    size_t dead = g.add(Type::Raw);
    g.link(dead, prev);
    for (int i = 0; i < 500; i++) {
        size_t n = g.add(Type::Raw);
        g.link(n, dead);
        dead = n;
    }
}

void wide_fan_out(Graph& g) {
    // One large value-slot block with 60,000 edges to slot blocks and
    // strings; as many blocks again stay unreferenced.
    size_t hub = g.add(Type::Slots);
    for (int i = 0; i < 60000; i++) {
        size_t t = g.add(i % 3 == 0 ? Type::Bytes : Type::Slots, 24 + (i % 50));
        g.link(hub, t);
        g.add(i % 2 ? Type::Bytes : Type::Slots, 16 + (i % 100));  // garbage
    }
    g.roots.push_back({hub, 0});
}

void one_block_many_edges(Graph& g) {
    // 30,000 edges to one block, from one value-slot block, from many small
    // ones, and as interior addresses from a raw block; every edge after the
    // first finds the block already claimed.
    size_t target = g.add(Type::Slots, 48);
    size_t leaf = g.add(Type::Bytes, 4000);
    g.link(target, leaf);
    size_t hub = g.add(Type::Slots);
    for (int i = 0; i < 30000; i++) g.link(hub, target);
    size_t raw = g.add(Type::Raw);
    for (int i = 0; i < 20000; i++) g.link(raw, leaf, (uint64_t(i) * 7919) % 4000);
    size_t holder = g.add(Type::Slots);
    for (int i = 0; i < 5000; i++) {
        size_t s = g.add(Type::Slots);
        g.link(s, target);
        g.link(s, leaf);
        g.link(holder, s);
    }
    size_t dead = g.add(Type::Raw);
    g.link(dead, target, 40);
    g.roots.push_back({hub, 0});
    g.roots.push_back({raw, 8});
    g.roots.push_back({holder, 0});
    g.roots.push_back({target, 0});  // a root to a block edges reach as well
}

void interior_and_past_the_end(Graph& g) {
    // Addresses at the first, a middle and the last byte of small blocks of
    // every class and of large blocks keep them; the byte just past the
    // requested size keeps nothing. Sizes are odd so that byte lies in the
    // slot's padding (or the large block's).
    size_t raw = g.add(Type::Raw);
    for (size_t size = 1; size <= 20000; size = size * 3 / 2 + 1) {
        if (size % 16 == 0) size++;
        for (uint64_t offset : {uint64_t{0}, uint64_t(size / 2), uint64_t(size - 1)}) {
            size_t b = g.add(Type::Bytes, size);
            g.link(raw, b, offset);
        }
        size_t past = g.add(Type::Bytes, size);
        g.link(raw, past, size);
        size_t slots = g.add(Type::Slots, (size + 15) / 16 * 16);
        g.link(raw, slots, (size + 15) / 16 * 16 - 1);
    }
    g.roots.push_back({raw, 0});
}

void large_blocks(Graph& g) {
    // A ring of large value-slot blocks (each above the small limit), each
    // with small children, a large block of bytes reached only through an
    // interior address, and dead large blocks pointing into the live ones.
    const size_t n = 40;
    std::vector<size_t> ring;
    for (size_t i = 0; i < n; i++) ring.push_back(g.add(Type::Slots, 9000 + 16 * i));
    for (size_t i = 0; i < n; i++) {
        g.link(ring[i], ring[(i + 1) % n]);
        for (int k = 0; k < 100; k++) g.link(ring[i], g.add(k % 2 ? Type::Bytes : Type::Slots, 32));
        size_t raw = g.add(Type::Raw, 10000);
        g.link(raw, g.add(Type::Bytes, 50001), 25000 + i);
        g.link(ring[i], raw);
        size_t dead = g.add(Type::Raw, 12000);
        g.link(dead, ring[i], 8999);
    }
    g.roots.push_back({ring[n / 2], 4500});
}

void deep_stack(Graph& g) {
    // Three levels of fan-out (20 x 100 x 50 = 100,000 blocks at the bottom):
    // the stack grows to tens of thousands of entries, far past the rings.
    size_t top = g.add(Type::Slots);
    for (int i = 0; i < 20; i++) {
        size_t mid = g.add(Type::Slots);
        g.link(top, mid);
        for (int j = 0; j < 100; j++) {
            size_t low = g.add(Type::Raw);
            g.link(mid, low);
            for (int k = 0; k < 50; k++) g.link(low, g.add((i + j + k) % 2 ? Type::Bytes : Type::Slots, 17), k % 17);
            g.add(Type::Raw);  // garbage
        }
    }
    g.roots.push_back({top, 0});
}

void nested_plain_traces(Graph& g) {
    // Blocks allocated in the order they are reached, so that edges land
    // near the last ones: a hub of value slots fans out to plain blocks
    // (their traces run nested), each holding a value-slot block, a string
    // by an interior address and the next plain block of a chain; plain
    // chains 5,000 long nest no deeper than the marker allows and push the
    // rest. Dead plain blocks point into the live ones.
    g.shuffled = false;
    size_t hub = g.add(Type::Slots);
    for (int i = 0; i < 20000; i++) {
        size_t p = g.add(Type::Plain);
        g.link(hub, p);
        size_t s = g.add(Type::Slots, 32);
        g.link(p, s);
        size_t b = g.add(Type::Bytes, 40);
        g.link(p, b, i % 40);
        g.link(s, g.add(Type::Bytes, 24));
        if (i % 4 == 0) g.link(g.add(Type::Plain), p, 5);  // garbage
    }
    for (int c = 0; c < 3; c++) {
        size_t prev = g.add(Type::Bytes, 40);
        for (int i = 0; i < 5000; i++) {
            size_t n = g.add(Type::Plain);
            g.link(n, prev, i % 7);
            prev = n;
        }
        g.link(hub, prev);
    }
    g.roots.push_back({hub, 0});
}

void long_runs(Graph& g) {
    // Runs of values longer than a slice: value-slot blocks and plain run
    // blocks of 5,000 to 40,000 values (not a whole number of slices), whose
    // entries reach chains, each other, strings and one shared block; a dead
    // run block points into every live one.
    size_t shared = g.add(Type::Slots, 32);
    g.link(shared, g.add(Type::Bytes, 100));
    std::vector<size_t> runs;
    const size_t lengths[] = {40000, 5000, 12289, 4097, 30001};
    for (size_t r = 0; r < std::size(lengths); r++) {
        size_t run = g.add(r % 2 ? Type::Slots : Type::Run);
        for (size_t k = 0; k < lengths[r]; k++) {
            if (k % 97 == 0) {
                g.link(run, shared);
            } else if (k % 5 == 0) {
                g.link(run, g.add(Type::Bytes, 24 + k % 40));
            } else {
                size_t a = g.add(Type::Run);
                g.link(run, a);
                g.link(a, g.add(Type::Slots, 16));
            }
            if (k % 3 == 0) g.add(Type::Slots, 16);  // garbage
        }
        runs.push_back(run);
    }
    for (size_t r = 0; r + 1 < runs.size(); r++) g.link(runs[r], runs[r + 1]);
    size_t dead = g.add(Type::Run);
    for (size_t run : runs) g.link(dead, run);
    g.roots.push_back({runs[0], 0});
}

struct Case {
    const char* name;
    void (*shape)(Graph&);
};
const Case CASES[] = {
    {"deep chain", deep_chain},
    {"wide fan-out", wide_fan_out},
    {"one block reached by many edges", one_block_many_edges},
    {"interior and past-the-end addresses", interior_and_past_the_end},
    {"large blocks", large_blocks},
    {"mark stack far past the rings", deep_stack},
    {"nested plain traces", nested_plain_traces},
    {"runs longer than a slice", long_runs},
};

}  // namespace

// The marker counts: one marker, and crews of several (as many as the
// machine has processors or more: the helpers then take turns).
class MarkShapes : public ::testing::TestWithParam<unsigned> {
protected:
    void SetUp() override { gc::markers::set_marker_count(GetParam()); }
    void TearDown() override { gc::markers::set_marker_count(0); }
};

INSTANTIATE_TEST_SUITE_P(Markers, MarkShapes, ::testing::Values(1u, 2u, 4u, 9u));

TEST_P(MarkShapes, ExactlyTheReachableBlocksSurvive) {
    uint32_t seed = 1;
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        g_raw_released.clear();
        HeapCore core;
        Graph g;
        c.shape(g);
        g.build(core, seed++);
        const std::vector<bool> expect = g.reachable();
        uint64_t live = 0, live_bytes = 0, dead_bytes = 0;
        std::vector<uintptr_t> dead_raw;
        for (size_t i = 0; i < g.blocks.size(); i++) {
            const uint64_t bytes = std::max<size_t>(1, g.bytes_of(g.blocks[i]));
            if (expect[i]) {
                live++;
                live_bytes += bytes;
            } else {
                dead_bytes += bytes;
                if (g.blocks[i].type == Type::Raw || g.blocks[i].type == Type::Plain || g.blocks[i].type == Type::Run)
                    dead_raw.push_back(g.blocks[i].at);
            }
        }
        ASSERT_GT(live, 0u);
        ASSERT_LT(live, g.blocks.size()) << "every case has garbage";

        // A foreign address among the roots (the stack) is ignored.
        int local = 0;
        std::vector<uintptr_t> roots = g.root_addresses();
        roots.push_back(reinterpret_cast<uintptr_t>(&local));
        EXPECT_EQ(core.mark_and_sweep(std::vector<uintptr_t>(roots)), g.blocks.size() - live);
        EXPECT_EQ(core.block_count(), live);
        // The counts of the sweep (blocks of bytes and value slots are freed
        // a bitmap word at a time, raw blocks one by one with their release).
        gc::HeapSnapshot snap = core.snapshot();
        EXPECT_EQ(snap[0], live);
        EXPECT_EQ(snap[1], live_bytes);
        EXPECT_EQ(snap[8], g.blocks.size() - live);
        EXPECT_EQ(snap[9], dead_bytes);
        for (size_t i = 0; i < g.blocks.size(); i++) {
            HeapCore::EntryInfo e{};
            ASSERT_EQ(core.entry(g.blocks[i].at, e), expect[i]) << "block " << i;
        }
        // Releases ran in ascending address order, each dead raw block once.
        std::sort(dead_raw.begin(), dead_raw.end());
        EXPECT_EQ(g_raw_released, dead_raw);

        // Marks were cleared and the kept stack is reused: the same roots
        // again free nothing, and no roots free everything that is left.
        EXPECT_EQ(core.mark_and_sweep(std::vector<uintptr_t>(roots)), 0u);
        EXPECT_EQ(core.block_count(), live);
        EXPECT_EQ(core.mark_and_sweep({}), live);
        EXPECT_EQ(core.block_count(), 0u);
        snap = core.snapshot();
        EXPECT_EQ(snap[1], 0u);
        EXPECT_EQ(snap[8], g.blocks.size());
        EXPECT_EQ(snap[9], live_bytes + dead_bytes);
    }
}
