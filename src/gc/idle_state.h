// gc/idle_state: the activity record of a heap that the HTTP server's idle
// collector reads. The allocation counter is the heap's count of blocks ever
// allocated (HeapCore::allocation_count), so allocation itself writes
// nothing here.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace tavun::gc::idle {

struct State {
    std::mutex lock;
    std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
    uint64_t allocations_at_last_collection = 0;
    bool release_pending = false;
    uint64_t productive_collections = 0;
    // Written by the HTTP server: requests running now, and the idle
    // collector's back-off after an attempt that found a mutator running.
    uint64_t active_requests = 0;
    std::chrono::steady_clock::duration backoff{};
    std::optional<std::chrono::steady_clock::time_point> last_idle_collection;
    std::optional<std::chrono::steady_clock::time_point> retry_after;
    // Held by an idle thread for one tick.
    std::mutex run_lock;
};

}  // namespace tavun::gc::idle
