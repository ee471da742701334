// device/apple/pool: an autorelease pool for the extent of a scope (pushed
// when made, popped on every exit), and the backends' pumping wait.
#pragma once

#include "device/apple/rt.h"

namespace tavun::device::apple {

class Pool {
public:
    Pool() : token_(rt::objc_autoreleasePoolPush()) {}
    ~Pool() { rt::objc_autoreleasePoolPop(token_); }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

private:
    void* token_;
};

}  // namespace tavun::device::apple

#include <chrono>
#include <cstdint>

#include "device/apple/bridge.h"
#include "device/events.h"

namespace tavun::device::apple {

// Waits until `done()` holds or `ms` have passed: between two looks one pass
// of the run loop (`pump`) and at most 10 ms on the device event signal.
// Answers `done()` at the end.
template <class F>
bool wait_until(int64_t ms, F done) {
    using clock = std::chrono::steady_clock;
    const clock::time_point deadline = clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    for (;;) {
        if (done()) return true;
        const clock::time_point now = clock::now();
        if (now >= deadline) return done();
        pump();
        const int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        wait_signal_ms(left < 10 ? (left < 1 ? 1 : left) : 10);
    }
}

}  // namespace tavun::device::apple
