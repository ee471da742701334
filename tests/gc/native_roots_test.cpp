/*
 * Checks the two ways native code keeps values alive for the collector: leases on sets of values
 * tied to a heap, and request frames pinned on the shadow stack. Enrolment asks the installed heap
 * source for the thread's current heap, so the tests choose a heap by setting t_heap first. What a
 * lease protects is then read back through append_roots for a heap, or through the shadow stack's
 * depth and addresses for a request. Cases that abort run in a child process, so the test process
 * survives them.
 */
#include <gtest/gtest.h>

#include <memory>

#include "support/child.h"
#include "gc/native_roots.h"
#include "gc/roots.h"
#include "value/pval.h"

using namespace tavun;
using namespace tavun::gc;
using tavun_test::protocol_line;
using tavun_test::run_in_child;

namespace {

// The tests stand in for the heap module: each thread's current heap is
// whatever t_heap holds.
thread_local native_roots::HeapRef t_heap;
// Reads the thread's variable on each call, so a change of t_heap takes effect without installing
// the source again.
native_roots::HeapRef test_heap() { return t_heap; }

// The destructor clears the heap instead of restoring an earlier one, and leaves the source
// installed. An outer scope would therefore be without its heap once an inner one closes.
struct HeapScope {
    explicit HeapScope(native_roots::HeapRef h) {
        native_roots::set_heap_source(test_heap);
        t_heap = std::move(h);
    }
    ~HeapScope() { t_heap.reset(); }
};

// Only the identity and the reference count of a heap matter here, so a shared integer is enough.
native_roots::HeapRef new_heap() { return std::make_shared<int>(0); }

TEST(NativeRoots, NoHeapEnrolsNothing) {
    Pval v = value::from_str("a string of heap size");
    native_roots::set_heap_source(nullptr);  // the thread's binding: no heap here
    EXPECT_FALSE(native_roots::enroll(&v, 1).has_value());
    // The source is installed now but returns an empty reference, the second way for a thread to
    // have no heap. Request roots are refused in the same way.
    native_roots::set_heap_source(test_heap);
    EXPECT_FALSE(native_roots::enroll(&v, 1).has_value());
    EXPECT_FALSE(http::enter_request_roots(&v, 1).has_value());
}

TEST(NativeRoots, RootsOfTheirHeapWhileLeased) {
    auto heap_a = new_heap(), heap_b = new_heap();
    Pval s1 = value::from_str("first value kept by a callback");
    Pval s2 = value::from_str("second value kept by a callback");
    Pval other = value::from_str("a value of another heap entirely");
    size_t before = native_roots::live_sets();
    // The leases are declared outside the heap scopes because a set belongs to the heap it was
    // enrolled under, even after the thread has left that heap.
    std::optional<native_roots::Lease> la, lb, empty;
    {
        HeapScope scope(heap_a);
        Pval vals[3] = {s1, value::integer(5), s2};
        la = native_roots::enroll(vals, 3);
        empty = native_roots::enroll(nullptr, 0);  // an empty set still gets a lease
    }
    {
        HeapScope scope(heap_b);
        lb = native_roots::enroll(&other, 1);
    }
    ASSERT_TRUE(la && lb && empty);
    EXPECT_NE(la->id(), empty->id());
    EXPECT_EQ(la->heap(), heap_a.get());
    EXPECT_EQ(native_roots::live_sets(), before + 3);
    // The sets hold counted references to their heaps.
    EXPECT_EQ(heap_a.use_count(), 3);

    std::vector<uint64_t> edges;
    native_roots::append_roots(heap_a.get(), edges);
    // The integer 5 has no heap block, so three enrolled values give two edges.
    EXPECT_EQ(edges, (std::vector<uint64_t>{s1.payload, s2.payload}));
    edges.clear();
    native_roots::append_roots(heap_b.get(), edges);
    EXPECT_EQ(edges, std::vector<uint64_t>{other.payload});

    // Dropping the lease releases the set and its heap reference.
    la.reset();
    empty.reset();
    edges.clear();
    native_roots::append_roots(heap_a.get(), edges);
    EXPECT_TRUE(edges.empty());
    EXPECT_EQ(heap_a.use_count(), 1);
    // An id that is no longer (or never was) registered is ignored.
    native_roots::release(UINT64_MAX - 5);
    lb.reset();
    EXPECT_EQ(native_roots::live_sets(), before);
}

TEST(NativeRoots, SharedLeaseReleasesWithItsLastHolder) {
    auto heap = new_heap();
    HeapScope scope(heap);
    Pval v = value::from_str("kept by two callbacks at once");
    // The lease is moved into shared ownership, so two callbacks hold one set and it goes only
    // when the second lets go.
    auto shared = std::make_shared<native_roots::Lease>(std::move(*native_roots::enroll(&v, 1)));
    auto second = shared;
    shared.reset();
    std::vector<uint64_t> edges;
    native_roots::append_roots(heap.get(), edges);
    EXPECT_EQ(edges.size(), 1u);
    second.reset();
    edges.clear();
    native_roots::append_roots(heap.get(), edges);
    EXPECT_TRUE(edges.empty());
}

TEST(NativeRoots, CallbackChecksItsHeap) {
    auto heap = new_heap();
    HeapScope scope(heap);
    auto lease = native_roots::enroll(nullptr, 0);
    lease->assert_current();  // same heap: returns
    auto other = run_in_child([&] {
        // The child has its own copy of t_heap, so the change doesn't reach the checks that follow
        // in the parent.
        t_heap = new_heap();
        lease->assert_current();
    });
    EXPECT_TRUE(other.aborted());
    EXPECT_EQ(other.err, protocol_line("native callback outside its enrolled GC heap"));
    auto none = run_in_child([&] {
        t_heap.reset();
        lease->assert_current();
    });
    EXPECT_EQ(none.err, protocol_line("native callback outside its enrolled GC heap"));
}

TEST(NativeRoots, IdsExhausted) {
    auto end = run_in_child([] {
        HeapScope scope(new_heap());
        // With the counter at its maximum the next enrolment must abort instead of wrapping round
        // to identifiers already handed out.
        native_roots::set_next_id_for_test(UINT64_MAX);
        native_roots::enroll(nullptr, 0);
    });
    EXPECT_TRUE(end.aborted());
    EXPECT_EQ(end.err, protocol_line("native root IDs exhausted"));
}

TEST(RequestRoots, PinsForTheUnitOfWork) {
    HeapScope scope(new_heap());
    uint64_t base = shadow_stack::depth();
    Pval body = value::from_str("the request body kept pinned");
    Pval vals[2] = {body, value::integer(1)};
    auto lease = http::enter_request_roots(vals, 2);
    ASSERT_TRUE(lease);
    // The checkpoint is the depth before the frame was entered, which is also the frame's index on
    // the stack.
    EXPECT_EQ(lease->checkpoint(), base);
    EXPECT_EQ(lease->frame_id(), shadow_stack::frame_id(base));
    // Both values count as entries of the frame, but only the string yields an address.
    EXPECT_EQ(shadow_stack::frame_entry_count(base), 2u);
    EXPECT_EQ(shadow_stack::addresses(), std::vector<uint64_t>{body.payload});
    lease.reset();
    EXPECT_EQ(shadow_stack::depth(), base);
}

TEST(RequestRoots, OuterReleaseDropsInnerFrames) {
    HeapScope scope(new_heap());
    uint64_t base = shadow_stack::depth();
    auto outer = http::enter_request_roots(nullptr, 0);
    auto inner = http::enter_request_roots(nullptr, 0);
    EXPECT_EQ(shadow_stack::depth(), base + 2);
    outer.reset();
    EXPECT_EQ(shadow_stack::depth(), base);
    // A new frame now sits where the inner one was: releasing the stale
    // inner lease must leave it alone.
    shadow_stack::enter();
    // This second frame has the depth of the old inner one but a new identifier. Depth alone could
    // not tell them apart, so the release has to compare the identifier too.
    shadow_stack::enter();
    inner.reset();
    EXPECT_EQ(shadow_stack::depth(), base + 2);
    shadow_stack::restore(base);
}

TEST(RequestRoots, ReleaseAfterUnwindDoesNothing) {
    HeapScope scope(new_heap());
    uint64_t base = shadow_stack::depth();
    auto lease = http::enter_request_roots(nullptr, 0);
    shadow_stack::restore(base);  // an exception unwind took the frame
    shadow_stack::enter();        // and a new frame took its place
    lease.reset();
    // The new frame sits at the lease's checkpoint but has another identifier, so it stays.
    EXPECT_EQ(shadow_stack::depth(), base + 1);
    shadow_stack::restore(base);
}

}  // namespace
