// db/lock_word: the lock the database records are guarded by, under both
// of their lock kinds (RecordMutex in registry.h, which refuses its own
// holder, and sqlite::EngineLock in sqlite.h, which counts its holder's
// takes).
//
// A lock word (0 free, 1 held, 2 held with waiters) taken and given back
// inline, one locked instruction each way when nobody waits; a waiter
// sleeps on the word. A record is nearly always used by the one thread
// that made it, so the first thread to take a lock is favoured: it takes
// and gives it back with plain stores and loads (no locked instruction,
// which would also wait for all of that thread's earlier stores, a fetched
// row's among them, to reach memory). Another thread that wants the lock
// ends the favour once for good: it raises the revocation, makes every
// running thread of the process pass a full memory barrier (the kernel's
// membarrier; where it is missing, and in thread sanitizer builds, which
// cannot see that ordering, no thread is ever favoured), waits for the
// favoured holder to let go, and from then on every thread takes the word.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace tavun::db {

class LockWord {
public:
    // Takes it for `self`, which must not hold it.
    void lock(std::thread::id self) {
        if (favoured_.load(std::memory_order_relaxed) != self || !enter_favoured()) [[unlikely]]
            lock_slow(self);
    }
    // False when another thread holds it (`self` must not hold it).
    bool try_lock(std::thread::id self);
    void unlock() {
        if (by_favour_) {
            by_favour_ = false;
            favoured_holds_.store(0, std::memory_order_release);
            return;
        }
        if (state_.exchange(0, std::memory_order_release) == 2) [[unlikely]]
            state_.notify_one();
    }

private:
    // The favoured thread's way in: announce the hold, then look for a
    // revocation (the revoking thread's barrier orders the two for it).
    bool enter_favoured() {
        favoured_holds_.store(1, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (!revoked_.load(std::memory_order_relaxed)) [[likely]] {
            by_favour_ = true;
            return true;
        }
        favoured_holds_.store(0, std::memory_order_release);
        return false;
    }
    // The first take (which may favour the caller), a revocation, the word.
    [[gnu::noinline]] void lock_slow(std::thread::id self);
    // Ends the favour for good: false when `wait` is false and the
    // favoured thread holds the lock now.
    bool revoke(bool wait);
    // Takes the word, found at `seen`, once it is free.
    [[gnu::noinline]] void wait_for(uint32_t seen);

    std::atomic<uint32_t> state_{0};
    std::atomic<std::thread::id> favoured_{};
    std::atomic<uint32_t> favoured_holds_{0};
    std::atomic<bool> revoked_{false};
    std::atomic<bool> revoke_done_{false};  // no thread enters by favour again
    bool by_favour_ = false;                // the present hold's way in; the holder's alone
};

}  // namespace tavun::db
