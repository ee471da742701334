// The heap verifier of stress mode: after a collection every traced edge and
// every root must reach a live block, and a value's own address the start of
// a block of the kind its type code names. Each case builds a small heap in a
// forked child (stress mode is read when the heap is created), plants one
// edge, collects twice and looks at how the child ended.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "gc/heap_core.h"
#include "support/child.h"
#include "value/pval.h"

using namespace tavun;
using gc::HeapCore;

namespace {

enum class Plant {
    Sound,         // a string value whose bytes block is live
    Freed,         // a string value whose bytes block the first collection freed
    WrongKind,     // an array value whose address is a bytes block
    Interior,      // a string value pointing eight bytes into its block
    FreedRoot,     // a root naming a freed block
};

struct Case {
    const char* name;
    Plant plant;
    bool stress;
    const char* failure;  // expected in the protocol failure; null: a clean exit
};

// A bytes block, a two-slot value block rooted throughout, and the planted
// edge from the value block's first slot (or from the roots).
void run_case(const Case& c) {
    if (c.stress)
        setenv("TAVUN_GC_STRESS", "1", 1);
    else
        unsetenv("TAVUN_GC_STRESS");
    HeapCore core;
    if (core.stress() != c.stress) _exit(3);
    auto* slots = static_cast<Pval*>(core.allocate(8, 32, gc::KIND_VALUE_SLOTS));
    void* bytes = core.allocate(8, 40, gc::KIND_BYTES);
    const uint64_t at = reinterpret_cast<uint64_t>(bytes);
    const uintptr_t root = reinterpret_cast<uintptr_t>(slots);
    std::vector<uintptr_t> roots{root};
    switch (c.plant) {
        case Plant::Sound: slots[0] = Pval{at, TAVUN_T_STRING}; break;
        case Plant::WrongKind: slots[0] = Pval{at, TAVUN_T_ARRAY}; break;
        case Plant::Interior: slots[0] = Pval{at + 8, TAVUN_T_STRING}; break;
        case Plant::Freed:
        case Plant::FreedRoot: break;  // unreachable: freed by the first collection
    }
    core.mark_and_sweep(std::vector<uintptr_t>(roots));
    if (c.plant == Plant::Freed) slots[0] = Pval{at, TAVUN_T_STRING};
    if (c.plant == Plant::FreedRoot) roots.push_back(at);
    core.mark_and_sweep(std::vector<uintptr_t>(roots));
}

TEST(HeapVerifier, ReportsTheFirstBadEdgeAfterACollection) {
    const Case cases[] = {
        {"sound heap", Plant::Sound, true, nullptr},
        {"edge to a freed block", Plant::Freed, true,
         "heap verifier: edge from value slots block 0x"},
        {"edge to a freed block, stress off", Plant::Freed, false, nullptr},
        {"array value at a bytes block", Plant::WrongKind, true,
         "(a value of type code 6): a block of kind bytes where the value needs array"},
        {"string value inside its block", Plant::Interior, true,
         "(a value of type code 5): inside a block, not at its start"},
        {"root to a freed block", Plant::FreedRoot, true, "heap verifier: edge from a root to 0x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tavun_test::ChildEnd end = tavun_test::run_in_child([&] { run_case(c); });
        if (!c.failure) {
            EXPECT_TRUE(end.exited) << end.err;
            EXPECT_EQ(end.status, 0);
            EXPECT_EQ(end.err, "");
            continue;
        }
        EXPECT_TRUE(end.aborted()) << end.err;
        EXPECT_EQ(end.err.rfind("[Tavun GC] root protocol error: heap verifier: ", 0), 0u) << end.err;
        EXPECT_NE(end.err.find(c.failure), std::string::npos) << end.err;
        if (c.plant == Plant::Freed || c.plant == Plant::FreedRoot) {
            EXPECT_NE(end.err.find(": no live block there (freed or never allocated)\n"), std::string::npos) << end.err;
        }
    }
}

}  // namespace
