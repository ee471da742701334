/*
 * Stores and takes yes/no answers under the slot's lock, and wakes waiters only once that lock is
 * released.
 */
#include "device/wait.h"

namespace tavun::device {

void set_answer(AnswerSlot& slot, bool yes) {
    {
        std::lock_guard<std::mutex> g(slot.lock);
        slot.state = yes ? 1 : 0;
    }
    notify();
}

uint8_t take_answer(AnswerSlot& slot) {
    std::lock_guard<std::mutex> g(slot.lock);
    uint8_t s = slot.state;
    slot.state = 2;
    return s;
}

}  // namespace tavun::device
