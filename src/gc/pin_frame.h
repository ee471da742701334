// gc/pin_frame: values native code holds while script code runs.
//
// Native code that keeps script values only in its own storage (a C++ local,
// a vector, a result under construction) while it calls script code or
// passes a point where a collection may run opens a PinFrame: a shadow-stack
// frame of its own in which the values are pinned (copied) or their slots
// rooted (read at every collection), dropped again when the frame closes.
// It is the one way to do this; nothing else pairs shadow_stack::enter with
// shadow_stack::restore.
//
// The frame closes on a normal exit and when a C++ exception unwinds the
// native scope. A PHP throw never leaves a PinFrame: script code runs under a
// call guard, so the throw comes back as a value and the scope closes before
// it is raised.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "gc/protocol.h"
#include "gc/roots.h"
#include "tavun.h"

namespace tavun::gc {

class [[nodiscard]] PinFrame {
public:
    // A frame made and dropped in one expression pins nothing for the scope:
    // the constructors are [[nodiscard]] too, so `PinFrame{v};` is a warning.
    [[nodiscard]] PinFrame() : depth_(shadow_stack::enter()) {}
    [[nodiscard]] explicit PinFrame(std::initializer_list<Pval> values) : PinFrame() {
        for (Pval v : values) pin(v);
    }
    PinFrame(const PinFrame&) = delete;
    PinFrame& operator=(const PinFrame&) = delete;
    ~PinFrame() {
        if (const char* err = shadow_stack::restore(depth_)) protocol_failure(err);
    }

    // Pins a copy of `v` until the frame closes.
    void pin(Pval v) {
        if (const char* err = shadow_stack::pin(v)) protocol_failure(err);
    }
    // Roots the slot at `address`: the collector reads (and may update) the
    // slot itself, so later stores into it stay rooted.
    void slot(Pval* address) {
        if (const char* err = shadow_stack::slot(address)) protocol_failure(err);
    }
    // The shadow-stack depth below this frame.
    uint64_t depth() const { return depth_; }

private:
    uint64_t depth_;
};

}  // namespace tavun::gc
