#include "gc/shutdown.h"

#include <atomic>
#include <thread>

#include "gc/binding.h"
#include "gc/native_roots.h"
#include "gc/protocol.h"
#include "gc/roots.h"
#include "gc/startup.h"
#include "gc/world.h"

namespace tavun::gc::shutdown {

namespace {
std::atomic<RequestDepthFn> g_request_depth{nullptr};
}

void set_request_depth_source(RequestDepthFn fn) { g_request_depth.store(fn, std::memory_order_release); }

void check_finish(int32_t protocol) {
    if (protocol != 1) protocol_failure("parent startup call ABI mismatch");
    auto program = startup::program();
    if (!program) protocol_failure("parent startup requires a program contract");
    if (program->allocation_mode == 0) protocol_failure("program did not request managed allocation");
    if (program->allocation_mode != 3) protocol_failure("automatic finish requires a compiled automatic program");
    if (startup::session::parent_shutdown()) protocol_failure("PHP entry after parent GC shutdown");
    native_roots::HeapRef heap = native_roots::current_heap();
    if (!heap) protocol_failure("parent GC shutdown without an active heap");
    const auto& parent = startup::session::parent_identity();
    if (!parent) protocol_failure("only the parent thread can finish GC");
    if (parent->thread != std::this_thread::get_id() || static_cast<const void*>(parent->heap) != heap.get() ||
        parent->image != reinterpret_cast<uint64_t>(program->image_identity))
        protocol_failure("parent GC shutdown identity mismatch");
    world::Mutator* m = current_mutator();
    RequestDepthFn requests = g_request_depth.load(std::memory_order_acquire);
    if (shadow_stack::depth() != 0 || (m && m->native_depth() != 0) || (requests && requests() != 0))
        protocol_failure("parent GC shutdown requires all PHP frames and requests to end");
}

}  // namespace tavun::gc::shutdown
