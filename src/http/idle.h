// http/idle: the idle collector of the HTTP server. Workers spend their idle
// time parked in socket calls, where no safepoint runs, so the garbage of
// finished requests would stay until the next burst. The thread
// "tavun-gc-idle" checks every 500 ms whether the server has had no request
// for the idle time and, when every mutator is already parked and something
// was allocated since the last collection, stops the world itself and
// collects. It is not a mutator and never waits for one: a failed attempt
// backs off (1 s doubling to 30 s) and a new request clears the back-off.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace tavun::gc::shared {
class SharedHeap;
}
namespace tavun::gc::idle {
struct State;
}

namespace tavun::http::idle {

// Counts a request as running on the calling thread's heap (none without
// one); the drop counts it as finished.
class RequestGuard {
public:
    static std::optional<RequestGuard> begin();
    RequestGuard(RequestGuard&& o) noexcept : state_(std::move(o.state_)) {}
    RequestGuard(const RequestGuard&) = delete;
    ~RequestGuard();

private:
    explicit RequestGuard(std::shared_ptr<gc::idle::State> s) : state_(std::move(s)) {}
    std::shared_ptr<gc::idle::State> state_;
};

struct Settings {
    bool on = true;                         // TAVUN_GC_IDLE not "0"
    bool log = false;                       // TAVUN_GC_IDLE_LOG "1"
    std::chrono::milliseconds idle{5000};   // TAVUN_GC_IDLE_MS
    std::chrono::milliseconds tick{500};
};
Settings settings_from_environment();

// Owns the idle thread; the drop stops and joins it.
class ServerGuard {
public:
    // None (after the warning "HTTP idle GC maintenance could not start")
    // when the thread cannot be started.
    static std::unique_ptr<ServerGuard> start(const Settings& s, std::weak_ptr<gc::shared::SharedHeap> heap);
    ~ServerGuard();

    struct Stop {
        std::mutex lock;
        std::condition_variable cv;
        bool stopped = false;
    };

private:
    ServerGuard() = default;
    std::shared_ptr<Stop> stop_ = std::make_shared<Stop>();
    std::thread thread_;
};

// One tick's collection phase on `heap` at `now`: true when it collected.
bool tick(gc::shared::SharedHeap& heap, const Settings& s, std::chrono::steady_clock::time_point now);

}  // namespace tavun::http::idle
