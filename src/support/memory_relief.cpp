#include "support/memory_relief.h"

#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace tavun::support {

namespace {

std::mutex g_lock;
std::map<uint64_t, MemoryRelief>& reliefs() {
    static auto* r = new std::map<uint64_t, MemoryRelief>();
    return *r;
}
uint64_t g_next = 1;
thread_local bool t_relieving = false;

}  // namespace

uint64_t add_memory_relief(MemoryRelief relief) {
    std::lock_guard<std::mutex> g(g_lock);
    const uint64_t id = g_next++;
    reliefs().emplace(id, std::move(relief));
    return id;
}

void remove_memory_relief(uint64_t id) {
    std::lock_guard<std::mutex> g(g_lock);
    reliefs().erase(id);
}

void* retry_after_relief(size_t wanted, const std::function<void*()>& attempt) {
    if (t_relieving) return nullptr;
    t_relieving = true;
    bool asked = false;
    {
        std::lock_guard<std::mutex> g(g_lock);
        for (auto& [id, relief] : reliefs())
            if (relief(wanted)) asked = true;
    }
    void* p = nullptr;
    // What the reliefs let go of is freed by their own threads (a loop's
    // next round, a session's end): the allocation waits a little for it,
    // a second at most, then fails for good.
    for (int i = 0; asked && i < 100 && !p; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        p = attempt();
    }
    t_relieving = false;
    return p;
}

}  // namespace tavun::support
