// gc/fibers: the collector side of managed fibers.
//
// Each started fiber has an operating-system thread of its own
// ("tavun-gc-fiber"), a mutator of the owner's heap: its stack and its
// thread-local state are the fiber's. Control passes between the fiber and
// its owner through the fiber's state: each side writes its message (command
// or outcome) under the state's lock, bumps the state's post word and lets
// go of the lock. Where the context switch is built (host_switch.h) the
// fiber's thread lends its context once started and the giving side then
// switches into the other's context on its own processor thread (no thread
// is woken); otherwise it wakes the other side (a futex wake on the post
// word, made only while a waiter sleeps on it), so the woken side never
// blocks on the lock once more. At any moment exactly one of the two runs
// script code.
// A waiting side first spins for a few microseconds on the post word (most
// hand-offs are answered that fast) and only then sleeps on it, so a quick
// switch costs no thread wake-up (a thread whose affinity allows one
// processor only does not spin: the other side could not run meanwhile).
// Both waiting sides park
// their mutators: a collection never waits for a hand-off. A suspended fiber
// parks with no roots and keeps them in its State, reported by the fiber
// object's trace, so an unreachable suspended fiber keeps nothing alive.
//
// Invariants:
//   - only the owner thread starts, resumes, throws into or cancels a fiber;
//   - lock order: the domain registry, then a state's lock; a state's handle
//     lock is never held with either; nothing here is held while parking,
//     joining or running script code;
//   - a fiber that is running or suspended is never freed: the fiber object's
//     retain_for_cleanup keeps it and marks it, and the owner's next cleanup
//     pass cancels it (the fiber-cancel marker unwinds its frames) and joins
//     its thread;
//   - cleanup requested, cancel requested and force-closed are never cleared.
//
// The operations that the fiber entry points call hand back an Outcome
// (support/outcome.h): a failure reason (thrown as FiberError), a thrown
// value (raised; the fiber-cancel marker is delivered through the program's
// cancellation thrower), or a value.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "fiber/carried.h"
#include "gc/fibers/host_switch.h"
#include "gc/roots.h"
#include "gc/trace.h"
#include "support/outcome.h"
#include "support/spin.h"
#include "support/thread.h"
#include "tavun.h"

namespace tavun::gc::fibers {

inline constexpr uint8_t STATUS_CREATED = 0;
inline constexpr uint8_t STATUS_RUNNING = 1;
inline constexpr uint8_t STATUS_SUSPENDED = 2;
inline constexpr uint8_t STATUS_TERMINATED = 3;

inline constexpr uint8_t CMD_RESUME = 0;
inline constexpr uint8_t CMD_THROW = 1;
inline constexpr uint8_t CMD_NONE = 2;

inline constexpr int64_t OUT_NONE = -1;
inline constexpr int64_t OUT_SUSPENDED = 0;
inline constexpr int64_t OUT_FINISHED = 1;
inline constexpr int64_t OUT_THREW = 2;

using support::Outcome;

// A thread's join handle with a flag its thread sets last, so that a finished
// thread can be told from a running one without joining.
// Dropping a handle detaches its thread (it never blocks anything).
struct JoinHandle {
    support::Thread thread;
    std::shared_ptr<std::atomic<bool>> done;
    JoinHandle() = default;
    JoinHandle(support::Thread t, std::shared_ptr<std::atomic<bool>> d) : thread(std::move(t)), done(std::move(d)) {}
    JoinHandle(JoinHandle&&) = default;
    JoinHandle& operator=(JoinHandle&& o) noexcept {
        if (thread.joinable()) thread.detach();
        thread = std::move(o.thread);
        done = std::move(o.done);
        return *this;
    }
    ~JoinHandle() {
        if (thread.joinable()) thread.detach();
    }
    bool finished() const { return done && done->load(std::memory_order_acquire); }
};

// A call of a library bound to the script thread (identity.h) handed
// between a fiber on its own thread and its driver (state.cpp).
struct ThreadCall;

struct State {
    std::thread::id owner;
    uint64_t id = 0;
    const void* domain_key = nullptr;

    std::mutex mu;
    // The post word: bumped (st.mu held) by every change of the messages or
    // flags (post()). A spinning waiter reads it without the lock to learn
    // that the other side may have written; a sleeping waiter waits on it
    // (a futex word) while it holds the value it read under the lock.
    std::atomic<uint32_t> posts{0};
    // How many threads sleep on the post word: a wake with none is no call.
    std::atomic<uint32_t> sleepers{0};
    // The spin budget of a waiting side, in microseconds (see await).
    std::atomic<uint32_t> spin_us{32};
    uint8_t command = CMD_NONE;
    Pval command_value{0, TAVUN_T_NULL};
    int64_t outcome = OUT_NONE;
    Pval outcome_value{0, TAVUN_T_NULL};
    std::optional<PublishedRoots> suspended_roots;
    Pval callable{0, TAVUN_T_NULL};
    Pval return_value{0, TAVUN_T_NULL};
    // Set when the fiber terminated by an exception (read by get_return).
    bool threw = false;
    std::thread::id worker;
    bool cleanup_requested = false;
    bool cancel_requested = false;
    bool force_closed = false;
    bool owner_cleanup = false;
    bool starting = false;
    // Written by the owner or the fiber (the one running); read by other
    // threads' cleanup passes under the lock, and without it on a switch.
    std::atomic<uint8_t> status{STATUS_CREATED};
    // The driving thread's script state while the fiber holds control.
    fiber::Carried carried{.keep = true};
    // Set (before the fiber's thread starts) when the fiber's context runs on
    // its driver's thread (host_switch.h); cleared when it goes back to its
    // own thread: at its end (host_ended, set by the fiber just before its
    // final switch) or when its owner cancels it.
    bool hosted = false;
    bool host_ended = false;
    // A fiber on its own thread hands the script thread's calls to its
    // waiting driver here, and the driver hands the calls back into the
    // fiber here meanwhile (identity.h); each side serves the other's while
    // it waits for its own.
    ThreadCall* to_driver = nullptr;
    ThreadCall* to_fiber = nullptr;
    // How many of this fiber's calls as the script thread wait for their
    // answers (only the fiber's own code, wherever it runs, changes it).
    int calls_out = 0;
    std::unique_ptr<HostSwitch> host;

    std::mutex handle_mu;
    std::optional<JoinHandle> handle;

    ~State();  // the release of a state: see cleanup.cpp
};

// Running or suspended: the fiber still owns its thread (st.mu held).
inline bool active(const State& st) { return st.status == STATUS_RUNNING || st.status == STATUS_SUSPENDED; }

// Marks a change of the state's messages or flags (st.mu held). The waiting
// side learns of it only from wake(st), called once the lock is let go.
inline void post(State& st) { st.posts.fetch_add(1, std::memory_order_release); }

// Sleeps while the post word still holds `seen` (or until a spurious wake).
void sleep_on_posts(State& st, uint32_t seen);
// Wakes every thread sleeping on the post word (st.mu not held).
void wake_sleepers(State& st);

// Wakes the sides waiting for a post made under the lock just let go. A
// thread that posts holds a reference to the state, so it outlives the call.
inline void wake(State& st) {
    if (st.sleepers.load(std::memory_order_seq_cst) != 0) wake_sleepers(st);
}

using support::spin_pause;

// How long a waiting side spins before it sleeps on the post word: each
// state keeps its own budget, halved when a wait had to sleep (the other
// side is busy for long, so spinning would only burn a core) and doubled
// again by every wait the spin answered, between these bounds.
inline constexpr uint32_t HAND_OFF_SPIN_MIN_US = 2;
inline constexpr uint32_t HAND_OFF_SPIN_MAX_US = 256;

// Whether the calling thread may run on more than one processor (its
// affinity mask, read once per thread). A fiber's thread inherits its
// owner's mask, so on one processor the other side of a hand-off cannot run
// while this one spins: the wait then sleeps at once.
bool hand_off_may_spin();

// Waits, with st.mu held through `lk` on entry and on return, until `ready`
// holds (read under the lock). `posted`: the caller posted under this lock
// hold, so the other side is woken once the lock is let go (before any spin
// or sleep). Spins first: while the post word is unchanged nothing was
// written, so the lock is taken only after a post. After the spin budget
// the wait sleeps on the post word with the value it read under the lock: a
// post after that read changes the word (and, the sleeper being counted
// first, wakes it), so no post is ever missed.
template <class Ready>
void await(State& st, std::unique_lock<std::mutex>& lk, Ready ready, bool posted = false) {
    if (posted) {
        lk.unlock();
        wake(st);
        lk.lock();
    }
    if (ready()) return;
    if (hand_off_may_spin()) {
        uint32_t seen = st.posts.load(std::memory_order_relaxed);
        uint32_t budget = st.spin_us.load(std::memory_order_relaxed);
        lk.unlock();
        auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(budget);
        bool answered = false;
        for (uint32_t i = 1;; i++) {
            if (st.posts.load(std::memory_order_acquire) != seen) {
                lk.lock();
                if (ready()) {
                    answered = true;
                    break;
                }
                seen = st.posts.load(std::memory_order_relaxed);
                lk.unlock();
            }
            spin_pause();
            if ((i & 31) == 0 && std::chrono::steady_clock::now() >= until) break;
        }
        if (answered) {
            if (budget < HAND_OFF_SPIN_MAX_US) st.spin_us.store(budget * 2, std::memory_order_relaxed);
            return;
        }
        if (budget > HAND_OFF_SPIN_MIN_US) st.spin_us.store(budget / 2, std::memory_order_relaxed);
        lk.lock();
    }
    for (;;) {
        if (ready()) return;
        uint32_t seen = st.posts.load(std::memory_order_relaxed);
        st.sleepers.fetch_add(1, std::memory_order_seq_cst);
        lk.unlock();
        sleep_on_posts(st, seen);
        st.sleepers.fetch_sub(1, std::memory_order_relaxed);
        lk.lock();
    }
}

// The collector-managed fiber object.
struct Header {
    std::shared_ptr<State> state;
    std::thread::id owner;
};

// The fiber object's collector operations (trace, release check,
// retain_for_cleanup).
const BlockOps& header_ops();

// ---- thread-local values ----
std::shared_ptr<State> current_fiber();
uint64_t barrier_depth();
uint64_t guarded_call_depth();
// Raises both depths; fatal "fiber barrier overflow" at the largest value.
void raise_barrier();
void lower_barrier();

class SuspendBarrier {
public:
    SuspendBarrier() { raise_barrier(); }
    ~SuspendBarrier() { lower_barrier(); }
    SuspendBarrier(const SuspendBarrier&) = delete;
    SuspendBarrier& operator=(const SuspendBarrier&) = delete;
};

// ---- operations ----
const char* check_switch_allowed();
struct Lookup {
    std::shared_ptr<State> state;  // null: not a fiber (or error)
    const char* error = nullptr;
};
Lookup state_of(Pval v);
// The status byte, 255 when the value is not a fiber; errors passed on.
struct StatusLookup {
    uint8_t status = 255;
    const char* error = nullptr;
};
StatusLookup status_of(Pval v);
bool domain_closing(const void* domain_key);

// Algorithm of creation; throws errors::Raise (FiberError) when the heap's
// domain is closing.
Pval create(Pval callable);
// Start of a created fiber with one argument (all checks included).
Outcome start(Pval fiber, Pval argument);
Outcome resume(Pval fiber, Pval value, uint8_t mode);
// The entry points' form of resume (`op` CMD_RESUME or CMD_THROW) and
// suspend (`op` SWITCH_SUSPEND, `fiber` unused): the outcome raised (a
// failure as FiberError, the fiber-cancel marker through deliver_cancel, any
// other thrown value as itself) or its value returned. Both switch from one
// place in it, and an entry point that ends in a call of it adds no frame of
// its own: the processor mispredicts each return across a context switch
// whose call site differs between the two sides.
inline constexpr uint8_t SWITCH_SUSPEND = 3;
Pval switch_entry(Pval fiber, Pval value, uint8_t op);
// Raises a thrown or failed outcome (never one with a value).
[[noreturn]] void raise_outcome(const Outcome& o);
// The return value of a fiber that returned; otherwise *error is set to the
// FiberError text php-cli gives (not started, not returned, threw). A value
// that is no fiber gives null.
Pval get_return(Pval fiber, const char** error);
// The text of that error for a fiber of the given status, null when the
// fiber returned.
const char* return_value_error(uint8_t status, bool threw);

// The refusal of a suspend in a callback that runs for one of the fiber's
// own calls as the script thread (identity.h), for every kind of fiber: its
// driver waits in that call for its answer, not for a report.
inline constexpr const char* SUSPEND_IN_CALL_BACK = "Cannot suspend a fiber in a call back from the script thread";

// Suspension: what the suspend entry point must do when the fiber gets
// control back: return the value, raise a thrown value (the fiber-cancel
// marker for a delivered cancellation: deliver_cancel), or fail.
Outcome suspend(Pval value);
// Calls the program's cancellation thrower; never returns.
[[noreturn]] void deliver_cancel();
// The compiled cancel poll: true once for a fiber thread whose cancellation
// is requested and not yet delivered (with no native borrow and barrier 0).
bool poll_cancel();
// Set while the calling thread runs a fiber (its current fiber is set): the
// poll's first test, so that a thread that runs no fiber answers with one
// thread-local load.
extern constinit thread_local bool t_runs_fiber __attribute__((tls_model("initial-exec")));

// Completion of a fiber: finished (value = return value) or threw.
void complete(State& st, int64_t kind, Pval value);

// ---- guarded calls from native code into compiled code ----
// Both raise the fiber barrier for the call. enter_guarded fails without a
// registered entry guard (no call); call_guarded returns null without a call
// for a value that is not callable.
Outcome enter_guarded(const void* entry, std::vector<Pval> args);
Outcome call_guarded(Pval callable, const Pval* args, uint32_t count);

// ---- cleanup and domain shutdown (cleanup.cpp) ----
Outcome cleanup_pass(bool force);
// Grows each time a collection asks for a fiber's cleanup. A pass without
// `force` finds nothing to do unless the epoch moved since the thread's last.
uint64_t cleanup_epoch();
Outcome shutdown_domains();
// Removes the heap's domain from the registry (collector shutdown).
void remove_domain(const void* domain_key);

// ---- shared with cleanup.cpp ----
// On the owner of a cancelled fiber: waits until it has unwound (it runs no
// more), running meanwhile what it calls as the script thread (identity.h).
void await_unwound(State& st);
struct Domain {
    std::vector<JoinHandle> pending;
    std::unordered_map<uint64_t, std::weak_ptr<State>> states;  // by state id
    bool closing = false;
};
std::mutex& registry_mutex();
// The domain of `key` (created when missing) / or null; registry lock held.
Domain& domain_locked(const void* key);
Domain* find_domain_locked(const void* key);
void erase_domain_locked(const void* key);
// Sets a domain's closing flag (registry lock held), counted for closing_domains().
void set_closing_locked(Domain& d, bool closing);
// How many domains are closing now (read without the lock).
uint32_t closing_domains();
std::vector<std::shared_ptr<State>> live_states_locked(Domain& d);

// Fault injection for tests: the next `n` thread creations of fibers and PHP
// threads are refused as if the system had refused them. True when this
// creation is to be refused (counts one down).
void refuse_thread_creations(int n);
bool thread_creation_refused();

// The identity of the calling thread's heap (its core's address), or null.
const void* current_domain_key();
// Whether the calling thread's heap holds the block at `address`.
bool heap_holds(const void* address);
// Asks for a collection at the next safepoint of the heap.
void request_collection();

}  // namespace tavun::gc::fibers
