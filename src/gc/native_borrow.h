// gc/native_borrow: runs a native operation under a borrow of the calling thread's
// collector mutator, so the world cannot stop while the operation holds
// values only in native structures (an array still being built, a frame's
// key). A thread without a mutator runs the operation as is.
#pragma once

#include <utility>

#include "gc/world.h"

namespace tavun::gc {

template <class F>
auto with_native_borrow(F&& f) -> decltype(f()) {
    if (world::Mutator* m = current_mutator()) {
        world::NativeBorrow borrow = m->native_borrow();
        return std::forward<F>(f)();
    }
    return std::forward<F>(f)();
}

}  // namespace tavun::gc
