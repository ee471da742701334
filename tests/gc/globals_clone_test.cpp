#include <gtest/gtest.h>

#include <cstring>

#include "cow/cow.h"
#include "gc/globals.h"
#include "gc/startup.h"
#include "value/array.h"
#include "value/pval.h"

using namespace tavun;
using namespace tavun::gc;

namespace {

// A program whose globals are two slots and whose clone hook copies them bit
// for bit, as compiled programs do.
struct Area2 {
    Pval slots[2];
    uint64_t tail;
};
Area2* g_clone = nullptr;
void* shallow_clone(void* area) {
    g_clone = new Area2;
    std::memcpy(g_clone, area, sizeof(Area2));
    return g_clone;
}
void visit2(void* area, TavunGlobalSlotFn fn) {
    for (Pval& p : static_cast<Area2*>(area)->slots) fn(&p);
}

TEST(GlobalsClone, SlotsAreSharedBeforeTheCopy) {
    auto& r = startup::registry();
    auto old_clone = r.globals_clone.exchange(shallow_clone);
    auto old_visit = r.globals_visit.exchange(visit2);

    TavunArray contents = TavunArray::with_capacity(1);
    contents.set(value::integer(0), value::from_str("the parent's element"));
    Area2 parent{{cow::new_array(contents), value::integer(3)}, 0};
    ASSERT_EQ(cow::block_of(parent.slots[0])->shared, 0);

    hooks::Area copy = hooks::clone_globals(&parent);
    ASSERT_TRUE(copy.found);
    Area2* child = static_cast<Area2*>(copy.area);
    EXPECT_EQ(child->slots[0].payload, parent.slots[0].payload);
    // Both threads hold the block, so it is shared: the child's first write
    // separates into a block of its own and the parent's stays as it was.
    EXPECT_EQ(cow::block_of(parent.slots[0])->shared, 1);
    Pval separated;
    ASSERT_TRUE(cow::separate(child->slots[0], separated));
    EXPECT_NE(separated.payload, parent.slots[0].payload);
    EXPECT_EQ(child->slots[1].payload, 3u);

    delete g_clone;
    r.globals_clone.store(old_clone);
    r.globals_visit.store(old_visit);
}

}  // namespace
