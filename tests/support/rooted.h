// Values a test holds across calls into the runtime, rooted as compiled code
// roots its locals. A Rooted is one value slot in a root frame of its own
// (tavun_gc_roots_enter, the frame compiled code enters for its slots),
// restored when the Rooted goes out of scope; every store into it passes a
// safepoint afterwards (tavun_gc_safepoint), as compiled code passes one at
// each call. So a test that keeps each result it uses later in a Rooted may
// be collected after every call it makes: under collector stress
// (support/gc_stress.cpp) each of those safepoints collects and verifies the
// heap, and everything the held values reach must survive through the
// runtime's own roots and edges. Without a collector heap the safepoint does
// nothing.
//
// Rooteds are automatic objects only (locals, fixture members): their frames
// close in the reverse order they were opened, as C++ destroys them. A value
// a test keeps only in a plain Pval must not be used after the next
// safepoint.
#pragma once

#include <vector>

#include "tavun.h"

namespace testsupport {

class [[nodiscard]] Rooted {
public:
    Rooted() : Rooted(tavun_pval_null()) {}
    // Implicit, so that `Rooted r = tavun_fn_x(...);` reads as the Pval it holds.
    Rooted(Pval v) : value_(v) {
        TavunRootDescriptor d{reinterpret_cast<uint64_t>(&value_), TAVUN_ROOT_VALUE_SLOT, 0};
        depth_ = tavun_gc_roots_enter(TAVUN_ROOT_ABI, &d, 1);
        tavun_gc_safepoint();
    }
    Rooted(const Rooted&) = delete;
    Rooted& operator=(const Rooted&) = delete;
    ~Rooted() { tavun_gc_roots_restore(depth_); }

    Rooted& operator=(Pval v) {
        value_ = v;
        tavun_gc_safepoint();
        return *this;
    }
    operator Pval() const { return value_; }
    Pval get() const { return value_; }
    // The slot itself, for a runtime call that writes through a Pval*.
    Pval* slot() { return &value_; }

private:
    Pval value_;
    uint64_t depth_;
};

// An array of `values`, made without a safepoint: values a table of cases
// made up front, kept together in one Rooted (`Rooted held = array_of(...)`)
// before the first safepoint.
inline Pval array_of(const std::vector<Pval>& values) {
    Pval a = tavun_array_separate(tavun_pval_null());
    for (Pval v : values) a = tavun_array_push_cow(a, v);
    return a;
}

}  // namespace testsupport
