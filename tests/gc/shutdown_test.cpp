/*
 * Calls shutdown::check_finish in child processes and compares the abort message with the one
 * expected for the state set up beforehand. parent_ready builds a state that passes, and the later
 * cases spoil it before the call. The heap and request count reach the check through callbacks
 * that read t_heap and g_requests, so a case changes those variables instead of registering again.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

#include "support/child.h"
#include "gc/binding.h"
#include "gc/native_roots.h"
#include "gc/roots.h"
#include "gc/shutdown.h"
#include "gc/startup.h"
#include "gc/world.h"

using namespace tavun;
using namespace tavun::gc;
using tavun_test::protocol_line;
using tavun_test::run_in_child;

namespace {

// Each case runs in its own child: registrations are once per process.
thread_local native_roots::HeapRef t_heap;
native_roots::HeapRef test_heap() { return t_heap; }
uint64_t g_requests = 0;
uint64_t test_requests() { return g_requests; }

char g_storage[8], g_image[8];

void register_mode(uint32_t mode) {
    TavunProgramDescriptor d{TAVUN_STARTUP_ABI, TAVUN_ROOT_ABI, TAVUN_GLOBALS_LAYOUT_ABI, TAVUN_NATIVE_CALL_GUARD_ABI,
                             TAVUN_FIBER_GUARD_ABI, mode, TAVUN_GC_FEATURES, 16, 8, 1, 0, g_storage, g_image};
    tavun_gc_register_program(&d, sizeof d);
}

// A parent thread that passes every check before the final one.
void parent_ready() {
    // Modes 0 and 2 stop at the allocation checks, as two cases below show; mode 3 gets past them
    // to the heap and identity checks.
    register_mode(3);
    native_roots::set_heap_source(test_heap);
    shutdown::set_request_depth_source(test_requests);
    t_heap = std::make_shared<int>(0);
    // t_heap must be set before this, because its address becomes part of the identity, next to
    // the thread id and the image address from the descriptor.
    startup::session::set_parent_identity(startup::session::ParentIdentity{
        std::this_thread::get_id(), static_cast<shared::SharedHeap*>(t_heap.get()), reinterpret_cast<uint64_t>(g_image)});
}

TEST(Shutdown, EveryCheckInOrder) {
    struct Case {
        const char* message;
        std::function<void()> body;
    };
    // The first rows leave later conditions unmet as well, so they also pin the order: with
    // nothing registered, version 2 is reported before the missing program.
    const Case cases[] = {
        {"parent startup call ABI mismatch", [] { shutdown::check_finish(2); }},
        {"parent startup requires a program contract", [] { shutdown::check_finish(1); }},
        {"program did not request managed allocation", [] { register_mode(0); shutdown::check_finish(1); }},
        {"automatic finish requires a compiled automatic program", [] { register_mode(2); shutdown::check_finish(1); }},
        {"PHP entry after parent GC shutdown",
         [] {
             parent_ready();
             startup::session::set_parent_shutdown();
             shutdown::check_finish(1);
         }},
        {"parent GC shutdown without an active heap",
         [] {
             parent_ready();
             // The stored heap address no longer matches either, so this message shows that a
             // missing heap is reported before an identity mismatch.
             t_heap.reset();
             shutdown::check_finish(1);
         }},
        {"only the parent thread can finish GC",
         [] {
             parent_ready();
             startup::session::set_parent_identity(std::nullopt);
             shutdown::check_finish(1);
         }},
        {"parent GC shutdown identity mismatch",
         [] {
             parent_ready();
             // The new int is allocated while the old one is still held, so the two addresses must
             // differ.
             t_heap = std::make_shared<int>(1);  // another heap
             shutdown::check_finish(1);
         }},
        {"parent GC shutdown identity mismatch",
         [] {
             parent_ready();
             auto id = *startup::session::parent_identity();
             id.image += 1;
             startup::session::set_parent_identity(id);
             shutdown::check_finish(1);
         }},
        {"parent GC shutdown identity mismatch",
         [] {
             parent_ready();
             auto id = *startup::session::parent_identity();
             std::thread([&] {
                 // t_heap starts empty on a new thread, which would give the missing-heap message
                 // instead. Now the thread id and the heap address both differ from id.
                 t_heap = std::make_shared<int>(0);
                 startup::session::set_parent_identity(id);
                 shutdown::check_finish(1);
             }).join();
         }},
        {"parent GC shutdown requires all PHP frames and requests to end",
         [] {
             parent_ready();
             shadow_stack::enter();  // finishing from inside a compiled function
             shutdown::check_finish(1);
         }},
        {"parent GC shutdown requires all PHP frames and requests to end",
         [] {
             parent_ready();
             g_requests = 1;
             shutdown::check_finish(1);
         }},
    };
    for (const auto& c : cases) {
        auto end = run_in_child(c.body);
        EXPECT_TRUE(end.aborted()) << c.message;
        EXPECT_EQ(end.err, protocol_line(c.message));
    }
}

TEST(Shutdown, ReadyParentPassesTheChecks) {
    auto end = run_in_child([] {
        parent_ready();
        shutdown::check_finish(1);
    });
    EXPECT_TRUE(end.exited && end.status == 0) << end.err;
    EXPECT_EQ(end.err, "");
}

}  // namespace
