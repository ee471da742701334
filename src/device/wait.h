// device/wait: the shared slots through which a platform completion hands an
// answer to a script thread that waits for it, and the pumping wait.
//
// The completion may run on any thread; it takes only the slot's lock and
// then the event signal (notify). The waiting script thread looks at the
// slot, pumps the main-thread completion queue once and sleeps on the event
// signal for at most 10 ms, until the slot is answered or the time is up. It
// never holds the slot's lock while it sleeps. Device events posted
// meanwhile stay queued for the next drain.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "device/events.h"
#include "device/platform.h"

namespace tavun::device {

// A yes/no answer: 0 no, 1 yes, 2 pending (the start).
struct AnswerSlot {
    std::mutex lock;
    uint8_t state = 2;
    bool answered() {
        std::lock_guard<std::mutex> g(lock);
        return state != 2;
    }
};
using SharedAnswer = std::shared_ptr<AnswerSlot>;
inline SharedAnswer answer_slot() { return std::make_shared<AnswerSlot>(); }
void set_answer(AnswerSlot& slot, bool yes);
// The byte (0, 1 or 2); the slot is pending again afterwards.
uint8_t take_answer(AnswerSlot& slot);

// An outcome that is either a value of T or a failure text; empty until
// answered.
template <class T>
struct ResultSlot {
    std::mutex lock;
    std::optional<std::variant<T, std::string>> outcome;
    bool answered() {
        std::lock_guard<std::mutex> g(lock);
        return outcome.has_value();
    }
};

// Replaces the slot's content (an earlier outcome is dropped) and notifies.
template <class T>
void put_result(ResultSlot<T>& slot, std::variant<T, std::string> outcome) {
    {
        std::lock_guard<std::mutex> g(slot.lock);
        slot.outcome = std::move(outcome);
    }
    notify();
}
// The outcome or empty; the slot is empty afterwards.
template <class T>
std::optional<std::variant<T, std::string>> take_result(ResultSlot<T>& slot) {
    std::lock_guard<std::mutex> g(slot.lock);
    std::optional<std::variant<T, std::string>> out;
    out.swap(slot.outcome);
    return out;
}
template <class T>
bool has_result(ResultSlot<T>& slot) {
    return slot.answered();
}

// Returns when the slot is answered or the time is up (then the caller finds
// it pending or empty).
template <class Slot>
void wait_pumping(int64_t ms, Slot& slot) {
    using clock = std::chrono::steady_clock;
    clock::time_point deadline = clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    for (;;) {
        if (slot.answered()) return;
        clock::time_point now = clock::now();
        if (now >= deadline) return;
        pump();
        int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        wait_signal_ms(left < 10 ? (left < 1 ? 1 : left) : 10);
    }
}

}  // namespace tavun::device
