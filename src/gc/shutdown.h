// gc/shutdown: the checks that open the parent thread's collector shutdown.
//
// Before the parent thread closes its collector, nothing of the script may
// still run on it. check_finish runs those checks in their fixed order, each
// a protocol failure with its own message:
//   "parent startup call ABI mismatch"            protocol is not 1
//   "parent startup requires a program contract"  no program registered
//   "program did not request managed allocation"  allocation mode 0
//   "automatic finish requires a compiled automatic program"  mode 1 or 2
//   "PHP entry after parent GC shutdown"          the thread finished already
//   "parent GC shutdown without an active heap"   no current heap
//   "only the parent thread can finish GC"        no parent identity
//   "parent GC shutdown identity mismatch"        another thread, heap or image
//   "parent GC shutdown requires all PHP frames and requests to end"
//       a shadow-stack frame, a native borrow or a request scope is open
// The current heap is the one native_roots::current_heap reports; the open
// request scopes come from the request arena through set_request_depth_source.
#pragma once

#include <cstdint>

namespace tavun::gc::shutdown {

using RequestDepthFn = uint64_t (*)();
void set_request_depth_source(RequestDepthFn fn);

void check_finish(int32_t protocol);

}  // namespace tavun::gc::shutdown
