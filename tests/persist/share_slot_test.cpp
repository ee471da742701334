/*
 * Checks that share_slot sets the shared flag on arrays reached from a slot through array entries,
 * reference cells, object slots and dynamic properties, and that it leaves other values unchanged.
 * Each test builds its values by hand, passes the address of one slot and reads the flags from the
 * blocks afterwards.
 */
#include <gtest/gtest.h>

#include "cow/cow.h"
#include "objects/object.h"
#include "persist/persist.h"
#include "value/array.h"
#include "value/pval.h"

using namespace tavun;

namespace {

TEST(ShareSlot, MarksEveryReachableArrayOnceThroughCycles) {
    // outer = [inner, &cell] where the cell holds outer itself.
    Pval inner = cow::new_array(TavunArray::with_capacity(0));
    // Starts out null because outer does not exist yet; it is filled in below, which closes the
    // cycle.
    RefCell* cell = value::ref_new(value::null());
    TavunArray contents = TavunArray::with_capacity(2);
    contents.set(value::integer(0), inner);
    contents.set(value::integer(1), value::reference(cell));
    Pval outer = cow::new_array(contents);
    cell->value = outer;
    Pval slot = value::reference(cell);

    persist::share_slot(&slot);  // terminates despite the cycle
    EXPECT_EQ(cow::block_of(outer)->shared, 1);
    EXPECT_EQ(cow::block_of(inner)->shared, 1);
}

TEST(ShareSlot, ReachesObjectSlotsAndDynamicProperties) {
    Pval in_slot = cow::new_array(TavunArray::with_capacity(0));
    Pval in_dyn = cow::new_array(TavunArray::with_capacity(0));
    Pval obj = objects::new_object_named(0, 2, "Holder");
    TavunObject* o = objects::object_block(obj);
    // Slot 0 keeps its initial value, so the walk must go on past it.
    o->slots[1] = in_slot;
    o->dynamic_props = cow::block_of(cow::new_array(TavunArray::with_capacity(1)));
    o->dynamic_props->set(value::from_str("p"), in_dyn);
    Pval slot = obj;
    persist::share_slot(&slot);
    EXPECT_EQ(cow::block_of(in_slot)->shared, 1);
    EXPECT_EQ(o->dynamic_props->shared, 1);
    EXPECT_EQ(cow::block_of(in_dyn)->shared, 1);
}

TEST(ShareSlot, OtherValuesAreLeftAlone) {
    // The last value has an array tag but no block to mark.
    Pval values[] = {value::integer(4), value::from_str("a string of heap size"), value::null(),
                     Pval{0, TAVUN_T_ARRAY}};
    for (Pval v : values) {
        Pval slot = v;
        persist::share_slot(&slot);
        EXPECT_EQ(slot.payload, v.payload);
        EXPECT_EQ(slot.tag, v.tag);
    }
}

}  // namespace
