#include "db/lock_word.h"

#if defined(__linux__)
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <chrono>

#include "support/fatal.h"

namespace tavun::db {

#if defined(__SANITIZE_THREAD__)
#define TAVUN_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TAVUN_THREAD_SANITIZER 1
#endif
#endif

namespace {

// Whether this process may favour a thread: the kernel's expedited private
// membarrier, registered once. Thread sanitizer builds never favour (it
// does not see the barrier's ordering).
bool favour_available() {
#if defined(__linux__) && !defined(TAVUN_THREAD_SANITIZER)
    static const bool registered =
        ::syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
    return registered;
#else
    return false;
#endif
}

// A full memory barrier on every running thread of the process.
void barrier_on_every_thread() {
#if defined(__linux__)
    if (::syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0)
        fatal("membarrier failed after it was registered");
#endif
}

}  // namespace

void LockWord::lock_slow(std::thread::id self) {
    std::thread::id none;
    if (favoured_.load(std::memory_order_relaxed) == none && favour_available() &&
        favoured_.compare_exchange_strong(none, self, std::memory_order_seq_cst) && enter_favoured())
        return;
    if (favoured_.load(std::memory_order_relaxed) != self) (void)revoke(true);
    uint32_t free = 0;
    if (!state_.compare_exchange_strong(free, 1, std::memory_order_acquire, std::memory_order_relaxed))
        [[unlikely]]
        wait_for(free);
    by_favour_ = false;
}

bool LockWord::revoke(bool wait) {
    if (revoke_done_.load(std::memory_order_acquire)) return true;
    revoked_.store(true, std::memory_order_seq_cst);
    // Nobody favoured yet: whoever takes the favour from here on sees the
    // revocation (its take is a full barrier) and never enters by it.
    if (favoured_.load(std::memory_order_seq_cst) != std::thread::id()) {
        barrier_on_every_thread();
        // After the barrier the favoured thread either sees the revocation
        // or its hold shows here; wait for that hold to end.
        for (int spins = 0; favoured_holds_.load(std::memory_order_acquire) != 0; spins++) {
            if (!wait) return false;
            if (spins < 64)
                std::this_thread::yield();
            else
                std::this_thread::sleep_for(std::chrono::microseconds(spins < 1024 ? 50 : 1000));
        }
    }
    revoke_done_.store(true, std::memory_order_release);
    return true;
}

void LockWord::wait_for(uint32_t seen) {
    // Marked as waited for before each sleep, so the holder's unlock wakes one.
    if (seen != 2) seen = state_.exchange(2, std::memory_order_acquire);
    while (seen != 0) {
        state_.wait(2, std::memory_order_relaxed);
        seen = state_.exchange(2, std::memory_order_acquire);
    }
}

bool LockWord::try_lock(std::thread::id self) {
    if (favoured_.load(std::memory_order_relaxed) == self) {
        if (enter_favoured()) return true;
    } else if (!revoke(false)) {
        return false;
    }
    uint32_t free = 0;
    if (!state_.compare_exchange_strong(free, 1, std::memory_order_acquire, std::memory_order_relaxed)) return false;
    by_favour_ = false;
    return true;
}

}  // namespace tavun::db
