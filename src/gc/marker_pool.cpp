#include "gc/marker_pool.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/env.h"
#include "support/processors.h"

namespace tavun::gc::markers {

namespace {

// More markers than this only take turns on the memory bus.
constexpr unsigned MAX_MARKERS = 64;

struct Pool {
    std::mutex use;  // held by the crew of the collection using the pool
    std::mutex mu;   // the fields below
    std::condition_variable wake;
    std::condition_variable done;
    uint64_t generation = 0;  // advanced once per job
    unsigned active = 0;      // helpers 1..active may take part in the job
    bool open = false;        // the job may still be begun
    unsigned running = 0;     // helpers that began the job and have not returned
    void (*fn)(void*, unsigned) = nullptr;
    void* arg = nullptr;
    std::vector<std::thread> threads;  // grown only while `use` is held
};

// Never destroyed: helpers sleep on it until the process ends.
Pool& pool() {
    static Pool* p = new Pool;
    return *p;
}

void helper_loop(Pool* p, unsigned index, uint64_t seen) {
    std::unique_lock<std::mutex> lk(p->mu);
    for (;;) {
        p->wake.wait(lk, [&] { return p->generation != seen; });
        seen = p->generation;
        if (!p->open || index > p->active) continue;
        p->running++;
        void (*fn)(void*, unsigned) = p->fn;
        void* arg = p->arg;
        lk.unlock();
        fn(arg, index);
        lk.lock();
        if (--p->running == 0 && !p->open) p->done.notify_one();
    }
}

// The count from TAVUN_GC_MARKERS, or 0.
unsigned environment_count() {
    if (std::optional<std::string> v = support::env_get("TAVUN_GC_MARKERS")) {
        char* end = nullptr;
        unsigned long n = std::strtoul(v->c_str(), &end, 10);
        if (end != v->c_str() && *end == 0 && n > 0) return static_cast<unsigned>(std::min<unsigned long>(n, MAX_MARKERS));
    }
    return 0;
}

unsigned environment() {
    static const unsigned n = environment_count();
    return n;
}

std::atomic<unsigned> g_count{0};  // 0: the default

}  // namespace

unsigned marker_count() {
    unsigned n = g_count.load(std::memory_order_relaxed);
    if (n) return n;
    if (unsigned e = environment()) return e;
    static const unsigned processors =
        static_cast<unsigned>(std::clamp<uint64_t>(support::usable_processors(), 1, MAX_MARKERS));
    return processors;
}

bool marker_count_chosen() { return g_count.load(std::memory_order_relaxed) != 0 || environment() != 0; }

void set_marker_count(unsigned n) { g_count.store(std::min(n, MAX_MARKERS), std::memory_order_relaxed); }

unsigned pool_threads() {
    Pool& p = pool();
    std::lock_guard<std::mutex> g(p.mu);
    return static_cast<unsigned>(p.threads.size());
}

Crew::Crew(unsigned wanted) {
    if (wanted < 2) return;
    Pool& p = pool();
    if (!p.use.try_lock()) return;
    held_ = true;
    wanted = std::min(wanted, MAX_MARKERS);
    std::lock_guard<std::mutex> g(p.mu);
    if (p.threads.size() + 1 < wanted) {
        // Helpers inherit the creating thread's signal mask: every signal
        // blocked while they are made.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        while (p.threads.size() + 1 < wanted) {
            try {
                p.threads.emplace_back(helper_loop, &p, static_cast<unsigned>(p.threads.size()) + 1, p.generation);
            } catch (const std::system_error&) {
                break;  // fewer helpers: the same work on fewer threads
            }
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    size_ = 1 + std::min<unsigned>(wanted - 1, static_cast<unsigned>(p.threads.size()));
}

Crew::~Crew() {
    if (held_) pool().use.unlock();
}

void Crew::run_raw(void (*fn)(void*, unsigned), void* arg) {
    if (size_ > 1) {
        Pool& p = pool();
        {
            std::lock_guard<std::mutex> g(p.mu);
            p.fn = fn;
            p.arg = arg;
            p.active = size_ - 1;
            p.open = true;
            p.generation++;
        }
        p.wake.notify_all();
        fn(arg, 0);
        std::unique_lock<std::mutex> lk(p.mu);
        p.open = false;
        p.done.wait(lk, [&] { return p.running == 0; });
        p.fn = nullptr;
        p.arg = nullptr;
    } else {
        fn(arg, 0);
    }
}

}  // namespace tavun::gc::markers
