// Test support: waiting for a state that another thread or process makes
// true. The bound is a hang detector, never a timing check: a loaded CI
// machine (sanitizers, several suites at once, other jobs) can take seconds
// for what an idle one does in a millisecond, so a wait of a few seconds
// fails tests whose code is right. A test that means to check time (a
// stall noticed no earlier than its limit) measures it beside the wait.
#pragma once

#include <chrono>
#include <thread>

namespace tavun_test {

inline constexpr std::chrono::seconds HANG_BOUND{120};

// Polls `done` until it holds (true) or HANG_BOUND passes (false).
template <class F>
bool eventually(F done, std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
    const auto hang = std::chrono::steady_clock::now() + HANG_BOUND;
    while (!done()) {
        if (std::chrono::steady_clock::now() > hang) return done();
        std::this_thread::sleep_for(poll);
    }
    return true;
}

}  // namespace tavun_test
