// gc/idle_state: the activity record of a heap that the HTTP server's idle
// collector reads. The allocation counter is the heap's count of blocks ever
// allocated (HeapCore::allocation_count), so allocation itself writes
// nothing here.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace tavun::gc::idle {

struct State {
    std::mutex lock;
    std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
    uint64_t allocations_at_last_collection = 0;
    bool release_pending = false;
    uint64_t productive_collections = 0;
};

}  // namespace tavun::gc::idle
