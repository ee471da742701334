// gc/safepoint: the collector's part of a safepoint (parking for a pending
// stop of the world) and the UI drain hook. The fiber cleanup and the
// exported safepoint itself are gc/fibers/safepoint.cpp.
#include "gc/safepoint.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "gc/poll.h"
#include "gc/protocol.h"
#include "gc/roots.h"
#include "gc/world.h"
#include "support/fatal.h"

namespace tavun::gc::poll {

constinit thread_local std::atomic<int64_t> t_word __attribute__((tls_model("initial-exec"))){0};
constinit thread_local bool t_deferred __attribute__((tls_model("initial-exec"))) = false;

namespace {

// The registered words. Never destroyed: threads may still leave the
// registry while static objects are destroyed at process exit.
struct Registry {
    std::mutex mu;
    std::vector<std::atomic<int64_t>*> words;
};
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

// Set when the thread's registration has ended: a safepoint passed later in
// the thread's exit (by another thread-local's destructor) registers nothing.
constinit thread_local bool t_exited __attribute__((tls_model("initial-exec"))) = false;

// Takes the thread's word out of the registry at thread exit.
struct Registration {
    bool on = false;
    ~Registration() {
        t_exited = true;
        if (!on) return;
        Registry& r = registry();
        std::lock_guard<std::mutex> g(r.mu);
        auto it = std::find(r.words.begin(), r.words.end(), &t_word);
        if (it != r.words.end()) r.words.erase(it);
    }
};
thread_local Registration t_registration;

}  // namespace

void register_thread() {
    if (t_exited || t_registration.on) return;
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    r.words.push_back(&t_word);
    t_registration.on = true;
}

void request_all() {
    request_self();
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    for (std::atomic<int64_t>* w : r.words) w->fetch_or(REQUESTED, std::memory_order_acq_rel);
}

}  // namespace tavun::gc::poll

namespace tavun::gc::safepoint {

namespace {
std::atomic<UiDrainFn> g_ui_drain{nullptr};
}  // namespace

UiDrainFn ui_drain_hook() { return g_ui_drain.load(std::memory_order_acquire); }

namespace {
constinit thread_local bool t_drain_wanted __attribute__((tls_model("initial-exec"))) = false;
}  // namespace

void want_ui_drain_here() {
    if (t_drain_wanted) return;
    t_drain_wanted = true;
    poll::request_self();
}
bool ui_drain_wanted_here() { return t_drain_wanted; }
void set_ui_drain(UiDrainFn fn) {
    g_ui_drain.store(fn, std::memory_order_release);
    poll::request_all();
}

void park_if_stop_pending() {
    world::Mutator* m = current_mutator();
    if (!m || !m->world().stop_requested()) return;
    {
        auto locked = m->world().lock();
        auto& st = locked.state();
        auto it = st.mutators.find(m->id());
        if (it == st.mutators.end()) fatal("unregistered GC mutator");
        if (!st.active_request || it->second.depth() != 0) return;
        if (it->second.parked) fatal("safe point while GC mutator is parked");
    }
    // Park and unpark at once: the unpark waits until the stop has ended. A
    // refusal to park is ignored; the thread goes on.
    world::ParkResult parked = m->park(publish_current_thread_roots());
    parked.parked.reset();
}

}  // namespace tavun::gc::safepoint
