// The idle collector of the HTTP server.
#include "http/idle.h"

#include <pthread.h>

#include <cstdio>

#include "diag/diag.h"
#include "gc/binding.h"
#include "gc/idle_state.h"
#include "gc/parked_call.h"
#include "gc/protocol.h"
#include "gc/shared_heap.h"
#include "gc/world.h"
#include "http/http.h"
#include "support/env.h"

namespace tavun::http::idle {

namespace {

using Clock = std::chrono::steady_clock;
// Counted from the tick that last collected: after a collection at t=100 s, new allocations make
// no other one due before t=130 s.
constexpr auto MIN_BETWEEN = std::chrono::seconds(30);
constexpr auto MAX_BACKOFF = std::chrono::seconds(30);

// Guards g_last_release, which is one for the process while each State is reached through a heap,
// so the 60 s spacing holds across heaps.
std::mutex g_release_lock;
std::optional<Clock::time_point> g_last_release;

void release_phase(gc::idle::State& st, const Settings& s, Clock::time_point now) {
    uint64_t productive;
    {
        std::lock_guard<std::mutex> g(st.lock);
        // st.lock was free since tick's own look, so a request may have begun: the idle test is
        // made again.
        if (!st.release_pending || st.active_requests > 0 || now - st.last_activity < s.idle) return;
        productive = st.productive_collections;
    }
    {
        std::lock_guard<std::mutex> g(g_release_lock);
        // Returning here leaves release_pending set, so a later tick tries again: with the last
        // pass at t=100 s, a tick at t=130 s returns and one at t=160 s goes on.
        if (g_last_release && now - *g_last_release < std::chrono::seconds(60)) return;
        g_last_release = now;
    }
    {
        std::lock_guard<std::mutex> g(st.lock);
        // A count that moved since the first lock means a productive collection came in between;
        // its pending mark must stay for a later tick.
        if (st.productive_collections == productive) st.release_pending = false;
    }
    if (s.log) std::fprintf(stderr, "[Tavun GC idle] allocator_release_attempted=1\n");
}

}  // namespace

std::optional<RequestGuard> RequestGuard::begin() {
    std::shared_ptr<gc::shared::SharedHeap> heap = gc::allocation::active_heap();
    if (!heap) return std::nullopt;
    std::shared_ptr<gc::idle::State> st = heap->idle_state();
    {
        std::lock_guard<std::mutex> g(st->lock);
        // tick reads this count under the same lock, before it stops the world and again after, so
        // a request counted before the second look prevents the collection.
        st->active_requests++;
        st->last_activity = Clock::now();
        st->backoff = {};
        st->retry_after.reset();
    }
    return RequestGuard(std::move(st));
}

RequestGuard::~RequestGuard() {
    // A moved-from guard holds no state, so one request is never subtracted twice.
    if (!state_) return;
    std::lock_guard<std::mutex> g(state_->lock);
    state_->active_requests--;
    // The idle time runs from the end of the latest request, not from its start.
    state_->last_activity = Clock::now();
}

Settings settings_from_environment() {
    Settings s;
    std::optional<std::string> on = support::env_get("TAVUN_GC_IDLE");
    // Only the exact text "0" turns the collector off; unset, empty or "false" leaves it on.
    s.on = !(on && *on == "0");
    std::optional<std::string> log = support::env_get("TAVUN_GC_IDLE_LOG");
    s.log = log && *log == "1";
    std::optional<std::string> ms = support::env_get("TAVUN_GC_IDLE_MS");
    if (ms) {
        std::optional<uint64_t> v = ms->empty() ? std::nullopt : parse_count(ms->c_str());
        // Both spellings of zero are matched as text, whatever parse_count answers for them. An
        // empty, unparsable or too large value keeps the default of 5000 ms.
        if (*ms == "0" || *ms == "+0") s.idle = std::chrono::milliseconds(0);
        else if (v && *v <= static_cast<uint64_t>(INT64_MAX)) s.idle = std::chrono::milliseconds(static_cast<int64_t>(*v));
    }
    return s;
}

bool tick(gc::shared::SharedHeap& heap, const Settings& s, Clock::time_point now) {
    gc::idle::State& st = *heap.idle_state();
    // Held until tick returns, release phase included. A second tick on the same heap gives up at
    // once instead of queueing behind a collection.
    std::unique_lock<std::mutex> run(st.run_lock, std::try_to_lock);
    if (!run.owns_lock()) return false;
    bool collected = false;
    bool attempted = false;
    {
        std::unique_lock<std::mutex> g(st.lock);
        if (st.active_requests > 0 || now - st.last_activity < s.idle) return false;
        uint64_t allocations = heap.core().allocation_count();
        // No allocation since the last collection means nothing new to find, so a quiet server is
        // not stopped again and again.
        bool due = allocations != st.allocations_at_last_collection &&
                   !(st.last_idle_collection && now - *st.last_idle_collection < MIN_BETWEEN) &&
                   !(st.retry_after && now < *st.retry_after);
        if (due) {
            attempted = true;
            // The lock must be free during the stop: the second look below locks st.lock again,
            // which would deadlock, and RequestGuard needs it to count a request.
            g.unlock();
            gc::HeapSnapshot before{}, after{};
            auto started = Clock::now();
            if (std::optional<gc::world::Request> req = heap.world().request_if_parked()) {
                if (std::optional<gc::world::StoppedWorld> stopped = req->stop_if_parked()) {
                    bool still_idle;
                    {
                        std::lock_guard<std::mutex> g2(st.lock);
                        // Uses a fresh clock reading, since a request may have begun, or begun and
                        // ended, after the unlock.
                        still_idle = st.active_requests == 0 && Clock::now() - st.last_activity >= s.idle;
                    }
                    if (still_idle) {
                        gc::shared::SnapshotResult b = heap.snapshot(*stopped);
                        if (b.error) gc::protocol_failure(b.error);
                        before = b.words;
                        gc::shared::SnapshotResult a = heap.collect(*stopped);
                        if (a.error) gc::protocol_failure(a.error);
                        after = a.words;
                        collected = true;
                    }
                }
            }
            // Read before st.lock is taken again, so waiting for that lock is not counted; failed
            // attempts are timed too but not logged.
            auto pause = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count();
            g.lock();
            if (collected) {
                st.last_idle_collection = now;
                st.backoff = {};
                st.retry_after.reset();
            } else if (st.active_requests == 0) {
                // Failures in a row give 1, 2, 4, 8, 16 and then 30 s, as 32 is capped. With a
                // request running nothing is set, because its begin has just cleared the back-off.
                st.backoff = st.backoff == Clock::duration{} ? std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1))
                                                             : std::min<Clock::duration>(2 * st.backoff, MAX_BACKOFF);
                st.retry_after = now + st.backoff;
            }
            g.unlock();
            if (collected && s.log) {
                // The difference of the two snapshots: 120 before and 150 after give 30. A smaller
                // second value gives 0 instead of wrapping round.
                uint64_t reclaimed = after[8] > before[8] ? after[8] - before[8] : 0;
                std::fprintf(stderr,
                             "[Tavun GC idle] collections=%llu before_bytes=%llu live_bytes=%llu "
                             "reclaimed_allocations=%llu pending_finalizers=%llu pause_us=%lld\n",
                             static_cast<unsigned long long>(after[7]), static_cast<unsigned long long>(before[1]),
                             static_cast<unsigned long long>(after[1]), static_cast<unsigned long long>(reclaimed),
                             static_cast<unsigned long long>(after[5]), static_cast<long long>(pause));
            }
        }
    }
    (void)attempted;
    // Reached also when no collection was due or the attempt failed, so a pending mark from an
    // earlier collection is still handled.
    release_phase(st, s, now);
    return collected;
}

std::unique_ptr<ServerGuard> ServerGuard::start(const Settings& s, std::weak_ptr<gc::shared::SharedHeap> heap) {
    std::unique_ptr<ServerGuard> guard(new ServerGuard());
    std::shared_ptr<Stop> stop = guard->stop_;
    try {
        // The thread holds its own reference to Stop and copies of the settings, and no pointer to
        // the guard.
        guard->thread_ = std::thread([stop, s, heap = std::move(heap)] {
            pthread_setname_np(pthread_self(), "tavun-gc-idle");
            for (;;) {
                {
                    std::unique_lock<std::mutex> g(stop->lock);
                    // The predicate is tested before sleeping and at each wake-up, so a stop ends
                    // the wait early and a spurious wake-up does not cause an early tick.
                    if (stop->cv.wait_for(g, s.tick, [&] { return stop->stopped; })) return;
                }
                // The heap is held for one tick only; between ticks the weak pointer lets it go
                // away, and the thread then ends.
                std::shared_ptr<gc::shared::SharedHeap> h = heap.lock();
                if (!h) return;
                tick(*h, s, Clock::now());
            }
        });
    } catch (const std::system_error&) {
        // std::thread reports a failed start by this exception; thread_ is then not joinable, so
        // the guard's destructor skips the join.
        diag::warning("HTTP idle GC maintenance could not start");
        return nullptr;
    }
    return guard;
}

ServerGuard::~ServerGuard() {
    {
        std::lock_guard<std::mutex> g(stop_->lock);
        // Set under the lock, so the change cannot fall between the thread's test and its sleep,
        // where the notification would be lost.
        stop_->stopped = true;
    }
    stop_->cv.notify_all();
    if (thread_.joinable()) {
        std::vector<std::thread> t;
        // The move leaves thread_ not joinable; destroying a joinable std::thread would terminate
        // the process.
        t.push_back(std::move(thread_));
        gc::allocation::join_parked(t);
    }
}

}  // namespace tavun::http::idle
