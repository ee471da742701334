// Native root sets as roots of their heap's collections.
#include <gtest/gtest.h>

#include <string>

#include "gc/native_roots.h"
#include "gc/parked_call.h"
#include "gcheap/heap_fixture.h"
#include "value/array.h"
#include "value/pval.h"

using namespace tavun;

namespace {

struct UseBoundHeap {
    UseBoundHeap() { gc::native_roots::set_heap_source(nullptr); }
};

TEST(NativeRootsHeap, LeasedValuesSurviveCollectionsUntilReleased) {
    heapfix::Bound b;
    UseBoundHeap use;
    const std::string text = "a string kept only by a native callback";
    // An array holding the string: the set keeps what its values reach.
    Pval arr = value::from_array(TavunArray::with_capacity(1));
    value::array_block(arr)->push(value::from_str(text));
    auto lease = gc::native_roots::enroll(&arr, 1);
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->heap(), b.heap.get());
    gc::HeapSnapshot before = b.collect();
    ASSERT_GT(before[0], 0u);
    for (int i = 0; i < 3; i++) {
        gc::HeapSnapshot kept = b.collect();
        EXPECT_EQ(kept[0], before[0]);
        Pval kept_string = value::array_block(arr)->get(value::integer(0));
        EXPECT_EQ(value::string_bytes(kept_string), text);
    }
    lease.reset();
    EXPECT_EQ(gc::native_roots::live_sets(), 0u);
    gc::HeapSnapshot gone = b.collect();
    EXPECT_EQ(gone[0], 0u);
}

TEST(NativeRootsHeap, SetsOfAnotherHeapAreNotRoots) {
    heapfix::Bound b;
    UseBoundHeap use;
    Pval s = value::from_str("only enrolled for a different heap, so garbage here");
    // Enrol under a different heap identity.
    static std::shared_ptr<void> other = std::make_shared<int>(0);
    gc::native_roots::set_heap_source([] { return other; });
    auto lease = gc::native_roots::enroll(&s, 1);
    gc::native_roots::set_heap_source(nullptr);
    ASSERT_TRUE(lease);
    EXPECT_EQ(b.collect()[0], 0u);
}

}  // namespace

namespace {

// A serve loop parks once for its whole wait; a blocking call inside the
// wait runs directly instead of parking a parked mutator again (which would
// be a protocol failure).
TEST(RequestWaiting, BlockingCallsInsideRunWithoutParkingAgain) {
    heapfix::Bound b;
    gc::world::Mutator& m = *gc::current_mutator();
    gc::world::ParkResult parked = m.park(gc::publish_current_thread_roots());
    ASSERT_TRUE(parked);
    int ran = 0;
    {
        gc::http::Waiting waiting;
        EXPECT_TRUE(gc::allocation::in_parked_call());
        int got = gc::allocation::parked_call([&] { return ++ran; });
        EXPECT_EQ(got, 1);
    }
    EXPECT_FALSE(gc::allocation::in_parked_call());
    parked.parked.reset();
    // Unparked again, a blocking call parks and unparks around itself.
    EXPECT_EQ(gc::allocation::parked_call([&] { return ++ran; }), 2);
}

}  // namespace
