// gc/fibers: creation, start, the hand-off of control, suspension,
// cancellation delivery and the guarded calls. Cleanup passes and domain
// shutdown are in cleanup.cpp.
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <new>
#include <system_error>
#include <utility>

#include "callable/callable.h"
#include "errors/errors.h"
#include "gc/poll.h"
#include "gc/alloc.h"
#include "gc/binding.h"
#include "gc/fibers/fibers.h"
#include "gc/fibers/identity.h"
#include "gc/globals.h"
#include "gc/parked_call.h"
#include "gc/pin_frame.h"
#include "gc/protocol.h"
#include "gc/startup.h"
#include "gc/world.h"
#include "support/fatal.h"
#include "support/processors.h"
#include "value/pval.h"
#include "support/stack_guard.h"

namespace tavun::gc::fibers {

namespace {

thread_local std::shared_ptr<State> t_current;
// t_current's state, read by the switch without the thread-local wrapper.
constinit thread_local State* t_current_state __attribute__((tls_model("initial-exec"))) = nullptr;
thread_local uint64_t t_barrier = 0;
thread_local uint64_t t_guarded = 0;
// Set on a fiber thread while it holds its driver's script state.
thread_local bool t_holds_driver_state = false;

// On a fiber thread, with st.mu held: takes the driver's lent script state /
// hands it back (when held).
void borrow_driver_state(State& st) {
    fiber::put_from(st.carried);
    t_holds_driver_state = true;
}
void return_driver_state(State& st) {
    if (!t_holds_driver_state) return;
    fiber::take_into(st.carried);
    t_holds_driver_state = false;
}

// ---- switches on one thread ----

// Switches from the running context (saved into `save`) to `load`, the other
// side of `h`. The handoff word's release before and acquire after order
// what each side writes before a switch before what the other reads after
// it, as a thread sanitizer sees it (it does not see the switch).
[[gnu::always_inline]] inline void switch_over(HostSwitch& h, SwitchContext& save, const SwitchContext& load) {
    h.handoff.store(h.handoff.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    host_switch(save, load);
    (void)h.handoff.load(std::memory_order_acquire);
}

// The settle of a lent side (world::LentNode), run by the context it was
// lent to: switches to it with HOST_OP_SETTLE; it parks and switches back.
void settle_lent_driver(world::LentNode* n) {
    HostSwitch& h = *static_cast<State*>(n->owner)->host;
    h.op = HOST_OP_SETTLE;
    switch_over(h, h.fiber, h.driver);
}
void settle_lent_fiber(world::LentNode* n) {
    HostSwitch& h = *static_cast<State*>(n->owner)->host;
    h.op = HOST_OP_SETTLE;
    switch_over(h, h.driver, h.fiber);
}

// Whether the calling context may switch without parking: bound to a heap,
// not inside a parked call, no native borrow (a borrowed record could not
// park anyway; it switches the parked-call way, which runs unparked).
bool may_lend(world::Mutator& m) {
    return allocation::active_heap_fast() && !allocation::in_parked_call() && m.native_depth_hint() == 0;
}

// The driver, back from a switch into the fiber: an ended fiber's context
// goes back to its own thread; a fiber that suspended without parking is lent
// to this context until it is resumed or settled.
void driver_switched_in(State& st) {
    HostSwitch& h = *st.host;
    bool ended = st.hosted && st.host_ended;
    if (ended) {
        {
            std::lock_guard<std::mutex> g(st.mu);
            st.hosted = false;
        }
        host_give_back(h, h.end);
    } else if (h.fiber_lent) {
        world::link_lent(h.fiber_node);
    }
}

std::atomic<uint64_t> g_next_id{1};

// Bumped by every release of a fiber object, so that a thread's record of the
// last fiber block it found in its heap is retired with the block.
std::atomic<uint64_t> g_header_releases{0};

uint64_t next_state_id() {
    uint64_t id = g_next_id.fetch_add(1, std::memory_order_relaxed);
    if (id == UINT64_MAX) protocol_failure("fiber state IDs exhausted");
    return id;
}

constexpr Pval NUL{0, TAVUN_T_NULL};

// ---- the fiber object's collector operations ----

void header_trace(void* block, Tracer& tracer) {
    auto* h = static_cast<Header*>(block);
    if (!h->state) return;
    State& st = *h->state;
    std::lock_guard<std::mutex> g(st.mu);
    value_edge(tracer, st.callable);
    value_edge(tracer, st.return_value);
    if (st.command != CMD_NONE) value_edge(tracer, st.command_value);
    if (st.outcome != OUT_NONE) value_edge(tracer, st.outcome_value);
    if (st.suspended_roots)
        for (uint64_t a : st.suspended_roots->addresses()) tracer.mark(reinterpret_cast<const void*>(a));
}

// Counts the collector's cleanup requests (fibers found unreachable while
// active), so that a safepoint can tell at a glance that no pass is due.
std::atomic<uint64_t> g_cleanup_epoch{0};

bool header_retain(void* block) {
    auto* h = static_cast<Header*>(block);
    if (!h->state) return false;
    State& st = *h->state;
    std::lock_guard<std::mutex> g(st.mu);
    if (st.owner_cleanup) return true;
    if (!active(st)) return false;
    if (!st.cleanup_requested) {
        st.cleanup_requested = true;
        g_cleanup_epoch.fetch_add(1, std::memory_order_release);
        poll::request_all();
    }
    return true;
}

void header_release(void* block) {
    auto* h = static_cast<Header*>(block);
    if (h->state) {
        std::lock_guard<std::mutex> g(h->state->mu);
        if (active(*h->state)) protocol_failure("active fiber swept before owner cleanup completed");
    }
    g_header_releases.fetch_add(1, std::memory_order_release);
    h->~Header();
}

const BlockOps HEADER_OPS{"fiber", header_trace, header_release, nullptr, header_retain};

Header* header_of(Pval v) { return reinterpret_cast<Header*>(v.payload); }

// ---- the fiber thread ----

struct Launch {
    std::shared_ptr<shared::SharedHeap> heap;
    world::Reservation reservation;
    void* globals;
    std::shared_ptr<State> state;
    const void* entry;
    std::vector<Pval> args;
    TavunFiberGuardFn guard;
    std::shared_ptr<std::atomic<bool>> done;
};

// Held by the fiber thread from the moment it is the current fiber: whatever
// way the thread ends, the fiber terminates and its resumer is woken.
class Completion {
public:
    explicit Completion(State& st) : st_(st) {}
    ~Completion() {
        t_runs_fiber = false;
        t_current_state = nullptr;
        t_current.reset();
        bool terminated;
        {
            std::lock_guard<std::mutex> g(st_.mu);
            terminated = st_.status == STATUS_TERMINATED;
        }
        if (!terminated) complete(st_, OUT_FINISHED, NUL);
    }
    Completion(const Completion&) = delete;
    Completion& operator=(const Completion&) = delete;

private:
    State& st_;
};

void fiber_main(Launch& L) {
    pthread_setname_np(pthread_self(), "tavun-gc-fiber");
    allocation::install_child(L.heap, L.reservation);
    State& st = *L.state;
    {
        std::lock_guard<std::mutex> g(st.mu);
        st.worker = std::this_thread::get_id();
    }
    if (L.globals) hooks::attach_globals(L.globals);
    t_current = L.state;
    t_current_state = L.state.get();
    t_runs_fiber = true;
    bool hosted;
    {
        std::lock_guard<std::mutex> g(st.mu);
        hosted = st.hosted;
    }
    {
        Completion completion(st);
        // A hosted fiber lends its context: it goes on on its driver's
        // thread, once the driver switches into it.
        if (hosted) {
            host_donate(*st.host);
            // The driver's first switch in (switch_over's release).
            (void)st.host->handoff.load(std::memory_order_acquire);
        }
        {
            // The owner lends its script state once it has parked.
            std::unique_lock<std::mutex> lk(st.mu);
            await(st, lk, [&] { return st.carried.full; });
            borrow_driver_state(st);
        }
        uint32_t outcome = 0;
        Pval result = L.guard(L.entry, L.args.data(), static_cast<uint32_t>(L.args.size()), &outcome);
        if (outcome > 2) protocol_failure("invalid fiber guard outcome");
        L.args.clear();
        L.args.shrink_to_fit();
        PinFrame pins;
        pins.slot(&result);
        Outcome cleanup = cleanup_pass(true);
        if (cleanup.failed()) protocol_failure(cleanup.reason);
        int64_t kind = OUT_FINISHED;
        Pval value = result;
        if (outcome == 1) {
            kind = OUT_THREW;
        } else if (cleanup.threw()) {
            kind = OUT_THREW;
            value = cleanup.value;
        } else if (outcome == 2) {
            value = NUL;
        }
        complete(st, kind, value);
    }
    // A context still run by its driver switches back for the last time; the
    // driver gives it back to this thread, which ends as it would have.
    {
        std::lock_guard<std::mutex> g(st.mu);
        hosted = st.hosted;
        if (hosted) st.host_ended = true;
    }
    if (hosted) {
        // The driver runs on from here: it is no longer lent to this context.
        world::unlink_lent(st.host->driver_node);
        st.host->op = HOST_OP_RUN;
        st.host->fiber_lent = false;
        switch_over(*st.host, st.host->end, st.host->driver);
        host_restore_signals(*st.host);
    }
    L.done->store(true, std::memory_order_release);
}

// The driver's switch into a hosted fiber's context (st.mu not held): back
// here when the fiber has suspended or ended; an ended context goes back to
// its own thread.
void drive(State& st) {
    HostSwitch& h = *st.host;
    host_wait_donated(h);
    world::unlink_lent(h.fiber_node);
    h.op = HOST_OP_RUN;
    h.driver_lent = false;
    switch_over(h, h.driver, h.fiber);
    driver_switched_in(st);
}

// Runs, on the driver, a call its fiber on its own thread handed it
// (identity.h).
void serve_driver(State& st, ThreadCall& c);
void finish_thread_call(ThreadCall& c);
// Takes the call handed over in `slot` and runs it through `serve` with the
// lock let go, then marks it done and wakes the side that handed it.
void serve_handed(State& st, std::unique_lock<std::mutex>& lk, ThreadCall* State::*slot,
                  void (*serve)(State&, ThreadCall&)) {
    ThreadCall* c = std::exchange(st.*slot, nullptr);
    lk.unlock();
    serve(st, *c);
    lk.lock();
    finish_thread_call(*c);
    post(st);
}

// The resumer's half of every hand-off: parks with its roots and the fiber
// value, lends its script state, sends `command` (when given), waits for the
// fiber's outcome, unparks and takes its state back.
Outcome wait_outcome(Pval fiber, State& st, bool send, uint8_t mode, Pval value) {
    auto roots = [&] {
        PublishedRoots r = publish_current_thread_roots();
        r.pin(fiber);
        r.pin(value);
        return r;
    };
    allocation::parked_call_with(roots, [&] {
        std::unique_lock<std::mutex> lk(st.mu);
        fiber::take_into(st.carried);
        if (send) {
            st.command = mode;
            st.command_value = value;
        }
        post(st);
        bool posted = true;
        if (st.hosted) {
            lk.unlock();
            drive(st);
            lk.lock();
            posted = false;
        }
        // A fiber on its own thread may hand this thread calls it must
        // make as the script thread meanwhile (identity.h).
        for (;;) {
            await(st, lk, [&] { return st.outcome != OUT_NONE || st.to_driver; }, posted);
            if (st.outcome != OUT_NONE) break;
            serve_handed(st, lk, &State::to_driver, serve_driver);
            posted = true;
        }
    });
    int64_t kind;
    Pval out;
    {
        std::lock_guard<std::mutex> g(st.mu);
        kind = st.outcome;
        out = st.outcome_value;
        st.outcome = OUT_NONE;
        st.outcome_value = NUL;
        fiber::put_from(st.carried);
    }
    if (kind == OUT_SUSPENDED) return Outcome::of(out);
    if (kind == OUT_THREW) return Outcome::thrown(out);
    return Outcome::of(NUL);
}

Outcome start_worker(Pval fiber, const std::shared_ptr<State>& sp, callable::Resolved resolved,
                     TavunFiberGuardFn guard) {
    State& st = *sp;
    hooks::Area area = hooks::current_globals();
    void* globals = area.found ? area.area : nullptr;
    PublishedRoots roots = globals ? global_roots(globals) : PublishedRoots{};
    roots.pin(fiber);
    for (Pval a : resolved.args) roots.pin(a);
    world::Mutator* m = &required_mutator();
    world::Reservation reservation = m->world().reserve_mutator(std::move(roots));
    {
        std::lock_guard<std::mutex> rg(registry_mutex());
        Domain* d = find_domain_locked(st.domain_key);
        if (d && d->closing) return Outcome::failure("Fiber allocation domain is closing");
        std::lock_guard<std::mutex> g(st.mu);
        if (st.status != STATUS_CREATED) return Outcome::failure("Cannot start a fiber that has already been started");
        st.starting = true;
        st.status = STATUS_RUNNING;
        if (host_switch_available()) {
            st.host = std::make_unique<HostSwitch>();
            st.host->driver_node = world::LentNode{settle_lent_driver, &st};
            st.host->fiber_node = world::LentNode{settle_lent_fiber, &st};
            st.hosted = true;
        }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto launch = std::make_unique<Launch>(Launch{allocation::active_heap(), std::move(reservation), globals, sp,
                                                  resolved.entry, std::move(resolved.args), guard, done});
    support::Thread thread;
    bool refused = false;
    try {
        if (thread_creation_refused()) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        thread = support::Thread(support::stack::thread_stack_bytes(), [l = launch.get()] {
            std::unique_ptr<Launch> own(l);
            fiber_main(*own);
        });
        launch.release();
    } catch (const std::system_error&) {
        refused = true;
    }
    if (refused) {
        launch.reset();  // releases the reservation
        {
            std::lock_guard<std::mutex> g(st.mu);
            st.status = STATUS_CREATED;
            st.starting = false;
            st.hosted = false;
            st.host.reset();
            post(st);
        }
        wake(st);
        return Outcome::failure("Cannot create fiber thread");
    }
    {
        std::lock_guard<std::mutex> g(st.handle_mu);
        st.handle = JoinHandle(std::move(thread), done);
    }
    {
        std::lock_guard<std::mutex> g(st.mu);
        st.starting = false;
        post(st);
    }
    wake(st);
    return wait_outcome(fiber, st, false, CMD_NONE, NUL);
}

}  // namespace

const BlockOps& header_ops() { return HEADER_OPS; }

// ---- thread-local values ----

std::shared_ptr<State> current_fiber() { return t_current; }
uint64_t barrier_depth() { return t_barrier; }
uint64_t guarded_call_depth() { return t_guarded; }

void raise_barrier() {
    if (t_barrier == UINT64_MAX) fatal("fiber barrier overflow");
    t_barrier++;
    t_guarded++;
}

void lower_barrier() {
    if (t_barrier) t_barrier--;
    if (t_guarded) t_guarded--;
}

// ---- lookups ----

const char* check_switch_allowed() {
    // Set exactly while the thread's current fiber is (one load).
    if (!t_runs_fiber) return nullptr;
    if (!t_current) return nullptr;
    std::lock_guard<std::mutex> g(t_current->mu);
    return t_current->force_closed ? "Cannot switch fibers in a force-closed fiber" : nullptr;
}

namespace {

// The last fiber block the thread found in its heap (heap_holds takes the
// heap's lock), kept while no fiber object has been released since.
thread_local const void* t_held_block = nullptr;
thread_local const void* t_held_heap = nullptr;
thread_local uint64_t t_held_epoch = 0;

bool fiber_block_held(const void* block) {
    const void* heap = allocation::active_heap_fast();
    const uint64_t epoch = g_header_releases.load(std::memory_order_acquire);
    if (block == t_held_block && heap == t_held_heap && epoch == t_held_epoch && block) return true;
    if (!heap_holds(block)) return false;
    t_held_block = block;
    t_held_heap = heap;
    t_held_epoch = epoch;
    return true;
}

// state_of without the shared pointer's copy: the fiber value the caller
// holds keeps its state.
State* state_ptr(Pval v, const char** error) {
    *error = nullptr;
    if (type_code(v) != TAVUN_T_FIBER) return nullptr;
    if (aux(v) != TAVUN_AUX_FIBER || v.payload == 0) {
        *error = "Fiber belongs to another allocation context";
        return nullptr;
    }
    if (!allocation::active_heap_fast()) {
        *error = "Fiber belongs to a managed allocation context";
        return nullptr;
    }
    if (!fiber_block_held(reinterpret_cast<const void*>(v.payload))) {
        *error = "Fiber belongs to another allocation context";
        return nullptr;
    }
    Header* h = header_of(v);
    if (!h->state) {
        *error = "Fiber belongs to another allocation context";
        return nullptr;
    }
    return h->state.get();
}

}  // namespace

Lookup state_of(Pval v) {
    const char* error = nullptr;
    if (!state_ptr(v, &error)) return {nullptr, error};
    return {header_of(v)->state, nullptr};
}

StatusLookup status_of(Pval v) {
    Lookup l = state_of(v);
    if (l.error) return {255, l.error};
    if (!l.state) return {};
    std::lock_guard<std::mutex> g(l.state->mu);
    return {l.state->status.load(std::memory_order_acquire), nullptr};
}

bool domain_closing(const void* key) {
    if (closing_domains() == 0) return false;
    std::lock_guard<std::mutex> g(registry_mutex());
    Domain* d = find_domain_locked(key);
    return d && d->closing;
}

// ---- creation, start, resume ----

void raise_outcome(const Outcome& o) {
    if (o.failed()) errors::raise_error("FiberError", o.reason);
    if (errors::is_fiber_cancel_marker(o.value)) deliver_cancel();
    errors::raise(o.value);
}

Pval create(Pval callable) {
    const void* key = current_domain_key();
    if (domain_closing(key)) errors::throw_error("FiberError", "Fiber allocation domain is closing");
    auto st = std::make_shared<State>();
    st->owner = std::this_thread::get_id();
    st->id = next_state_id();
    st->domain_key = key;
    st->callable = callable;
    void* block = alloc_managed(HEADER_OPS, alignof(Header), sizeof(Header));
    auto* h = new (block) Header{st, st->owner};
    bool closing;
    {
        std::lock_guard<std::mutex> g(registry_mutex());
        Domain& d = domain_locked(key);
        closing = d.closing;
        if (!closing) d.states[st->id] = st;
    }
    if (closing) {
        h->state.reset();
        st.reset();
        errors::throw_error("FiberError", "Fiber allocation domain is closing");
    }
    return Pval{reinterpret_cast<uint64_t>(h), make_tag(TAVUN_T_FIBER, TAVUN_AUX_FIBER)};
}

Outcome start(Pval fiber, Pval argument) {
    if (const char* e = check_switch_allowed()) return Outcome::failure(e);
    Lookup l = state_of(fiber);
    if (l.error) return Outcome::failure(l.error);
    if (!l.state) return Outcome::of(NUL);
    State& st = *l.state;
    if (st.owner != std::this_thread::get_id()) return Outcome::failure("Cannot switch to a fiber from another thread");
    Pval callable;
    {
        std::lock_guard<std::mutex> g(st.mu);
        if (st.status != STATUS_CREATED) return Outcome::failure("Cannot start a fiber that has already been started");
        callable = st.callable;
    }
    TavunFiberGuardFn guard = startup::registry().fiber_guard.load(std::memory_order_acquire);
    if (!guard) return Outcome::failure("Managed fibers require a compiler fiber guard; recompile the program");
    std::optional<callable::Resolved> resolved;
    try {
        resolved = callable::resolve_compiled(callable, &argument, 1);
    } catch (const errors::Raise&) {
        resolved.reset();
    }
    if (!resolved) return Outcome::failure("Managed fibers require a certified compiled callback");
    return start_worker(fiber, l.state, std::move(*resolved), guard);
}

namespace {

// Resume up to its switch: the checks, then the parked hand-off, or, for a
// hosted fiber that suspended on this thread, *lent and *lent_m set for
// lent_switch (the state's messages need no lock then, only the two
// contexts of this thread touch them between stops).
Outcome resume_prepare(Pval fiber, Pval value, uint8_t mode, State** lent, world::Mutator** lent_m) {
    // A driver that is no fiber itself (the common case) is always allowed.
    if (t_runs_fiber)
        if (const char* e = check_switch_allowed()) return Outcome::failure(e);
    const char* error = nullptr;
    State* sp = state_ptr(fiber, &error);
    if (error) return Outcome::failure(error);
    if (!sp) return Outcome::of(NUL);
    State& st = *sp;
    if (st.owner != std::this_thread::get_id()) return Outcome::failure("Cannot switch to a fiber from another thread");
    if (domain_closing(st.domain_key)) return Outcome::failure("Fiber allocation domain is closing");
    // Only the owner changes a suspended fiber's status; other threads'
    // cleanup passes read it.
    if (st.status.load(std::memory_order_acquire) != STATUS_SUSPENDED)
        return Outcome::failure("Cannot resume a fiber that is not suspended");
    st.status.store(STATUS_RUNNING, std::memory_order_release);
    world::Mutator* m = current_mutator();
    if (st.hosted && m && may_lend(*m)) {
        *lent = &st;
        *lent_m = m;
        return {};
    }
    return wait_outcome(fiber, st, true, mode, value);
}

}  // namespace

Pval get_return(Pval fiber, const char** error) {
    Lookup l = state_of(fiber);
    if (l.error) {
        *error = l.error;
        return NUL;
    }
    if (!l.state) return NUL;
    std::lock_guard<std::mutex> g(l.state->mu);
    if (const char* e = return_value_error(l.state->status, l.state->threw)) {
        *error = e;
        return NUL;
    }
    return l.state->return_value;
}

const char* return_value_error(uint8_t status, bool threw) {
    if (status == STATUS_CREATED) return "Cannot get fiber return value: The fiber has not been started";
    if (status != STATUS_TERMINATED) return "Cannot get fiber return value: The fiber has not returned";
    if (threw) return "Cannot get fiber return value: The fiber threw an exception";
    return nullptr;
}

void complete(State& st, int64_t kind, Pval value) {
    {
        std::lock_guard<std::mutex> g(st.mu);
        st.suspended_roots.reset();
        st.callable = NUL;
        st.command = CMD_NONE;
        st.command_value = NUL;
        st.status = STATUS_TERMINATED;
        return_driver_state(st);
        st.outcome = kind;
        st.outcome_value = value;
        if (kind == OUT_FINISHED) st.return_value = value;
        st.threw = kind == OUT_THREW;
        post(st);
    }
    wake(st);
}

// ---- suspension and cancellation ----

namespace {

// The fiber, back in control after its suspension (`given_back`: on its own
// thread again, after a cancellation): takes the driver's script state and
// the command, or the cancellation.
Outcome take_command(State& st, bool given_back) {
    std::unique_lock<std::mutex> lk(st.mu, std::defer_lock);
    if (given_back || st.suspended_roots) lk.lock();
    // The set's buffers serve this thread's next publication.
    if (st.suspended_roots) recycle_roots(std::move(*st.suspended_roots));
    st.suspended_roots.reset();
    borrow_driver_state(st);
    if (st.cancel_requested) {
        st.force_closed = true;
        return Outcome::thrown(errors::fiber_cancel_marker());
    }
    uint8_t cmd = st.command;
    Pval v = st.command_value;
    st.command = CMD_NONE;
    st.command_value = NUL;
    return cmd == CMD_THROW ? Outcome::thrown(v) : Outcome::of(v);
}

}  // namespace

namespace {

// Suspend up to its switch: the checks, then the parked suspension, or, for
// a hosted fiber, *lent and *lent_m set for lent_switch.
Outcome suspend_prepare(Pval value, State** lent, world::Mutator** lent_m) {
    // Outside a fiber that is the answer whatever runs between: the same
    // text for a suspend in a method the runtime calls as in one called
    // directly.
    State* sp = t_current_state;
    if (!sp) return Outcome::failure("Cannot suspend outside of a fiber");
    // A suspend would hand the fiber's driver a report while it waits in the
    // call for its answer: on its own thread both would wait on; hosted, the
    // driver would run on over the frames of the call.
    if (sp->calls_out > 0) return Outcome::failure(SUSPEND_IN_CALL_BACK);
    world::Mutator* m = current_mutator();
    if ((m && m->native_depth_hint() > 0) || t_barrier > 0)
        return Outcome::failure("Cannot suspend a managed fiber across a native callback boundary");
    State& st = *sp;
    // Only this fiber sets its force-closed flag.
    if (st.force_closed) return Outcome::failure("Cannot suspend in a force-closed fiber");
    if (!m) protocol_failure("GC operation without mutator");
    if (st.hosted && may_lend(*m)) {
        *lent = &st;
        *lent_m = m;
        return {};
    }
    PublishedRoots roots = publish_current_thread_roots();
    roots.pin(value);
    {
        std::lock_guard<std::mutex> g(st.mu);
        st.suspended_roots = std::move(roots);
    }
    bool given_back = false;
    // While suspended the fiber's roots are reachable only through its object.
    allocation::parked_call_with([] { return PublishedRoots{}; }, [&] {
        std::unique_lock<std::mutex> lk(st.mu);
        st.status = STATUS_SUSPENDED;
        return_driver_state(st);
        st.outcome = OUT_SUSPENDED;
        st.outcome_value = value;
        post(st);
        bool posted = true;
        if (st.hosted) {
            HostSwitch& h = *st.host;
            lk.unlock();
            world::unlink_lent(h.driver_node);
            h.op = HOST_OP_RUN;
            h.fiber_lent = false;
            switch_over(h, h.fiber, h.driver);
            lk.lock();
            // Given back by a cancellation: on this fiber's own thread now.
            if (!st.hosted) {
                host_restore_signals(h);
                given_back = true;
            } else if (h.driver_lent) {
                world::link_lent(h.driver_node);
            }
            posted = false;
        }
        await(st, lk, [&] { return st.command != CMD_NONE || st.cancel_requested; }, posted);
    });
    return take_command(st, true);
}

// The settle of the side that switched without parking, when the context it
// was lent to asks for it: it publishes its roots and parks (and is unparked
// when it runs on). The driver's roots are the thread's with the fiber and
// the sent value pinned, as the parked resume publishes them; a suspended
// fiber's go to the fiber object, as a parked suspension's do, and its
// record parks with none.
void settle_resuming(world::Mutator& m, Pval fiber, Pval value, std::optional<world::Parked>& parked) {
    PublishedRoots roots = publish_current_thread_roots();
    roots.pin(fiber);
    roots.pin(value);
    world::ParkResult p = m.park(std::move(roots));
    if (!p) protocol_failure(p.error);
    parked.emplace(std::move(*p.parked));
}
void settle_suspended(State& st, world::Mutator& m, Pval value, std::optional<world::Parked>& parked) {
    PublishedRoots roots = publish_current_thread_roots();
    roots.pin(value);
    {
        std::lock_guard<std::mutex> g(st.mu);
        st.suspended_roots = std::move(roots);
    }
    world::ParkResult p = m.park(PublishedRoots{});
    if (!p) protocol_failure(p.error);
    parked.emplace(std::move(*p.parked));
}

// A hosted switch without parking, for a resume (the driver is lent to the
// fiber until the fiber switches back) or a suspension (the fiber is lent to
// its driver until it is resumed); the lent side parks only when the running
// context (or one lent to it) settles it for a stop. Both kinds switch from
// this one place, so the return out of the switch lands where the processor
// predicts it.
[[gnu::always_inline]] inline Outcome lent_switch(State& st, world::Mutator& m, Pval fiber, Pval value, bool suspending,
                                                  uint8_t mode) {
    HostSwitch& h = *st.host;
    SwitchContext* save;
    const SwitchContext* load;
    if (suspending) {
        st.status.store(STATUS_SUSPENDED, std::memory_order_release);
        return_driver_state(st);
        st.outcome = OUT_SUSPENDED;
        st.outcome_value = value;
        world::unlink_lent(h.driver_node);
        h.fiber_lent = true;
        save = &h.fiber;
        load = &h.driver;
    } else {
        fiber::take_into(st.carried);
        st.command = mode;
        st.command_value = value;
        world::unlink_lent(h.fiber_node);
        h.driver_lent = true;
        save = &h.driver;
        load = &h.fiber;
    }
    std::optional<world::Parked> parked;
    for (;;) {
        h.op = HOST_OP_RUN;
        switch_over(h, *save, *load);
        if (h.op != HOST_OP_SETTLE) break;
        if (suspending) {
            settle_suspended(st, m, value, parked);
            h.fiber_lent = false;
        } else {
            settle_resuming(m, fiber, value, parked);
            h.driver_lent = false;
        }
    }
    if (suspending) {
        h.fiber_lent = false;
        bool given_back = !st.hosted;
        if (given_back)
            host_restore_signals(h);
        else if (h.driver_lent)
            world::link_lent(h.driver_node);
        // A settled fiber unparks (waiting out a stop, its driver settled first).
        parked.reset();
        return take_command(st, given_back);
    }
    h.driver_lent = false;
    driver_switched_in(st);
    // A settled driver unparks (waiting out a stop, the fiber settled first).
    parked.reset();
    int64_t kind = st.outcome;
    Pval out = st.outcome_value;
    st.outcome = OUT_NONE;
    st.outcome_value = NUL;
    fiber::put_from(st.carried);
    if (kind == OUT_SUSPENDED) return Outcome::of(out);
    if (kind == OUT_THREW) return Outcome::thrown(out);
    return Outcome::of(NUL);
}

// Resume (`op` a command) or suspend (SWITCH_SUSPEND).
[[gnu::always_inline]] inline Outcome switch_body(Pval fiber, Pval value, uint8_t op) {
    State* lent = nullptr;
    world::Mutator* lent_m = nullptr;
    bool suspending = op == SWITCH_SUSPEND;
    Outcome o = suspending ? suspend_prepare(value, &lent, &lent_m) : resume_prepare(fiber, value, op, &lent, &lent_m);
    if (!lent) return o;
    return lent_switch(*lent, *lent_m, fiber, value, suspending, op);
}

}  // namespace

Outcome resume(Pval fiber, Pval value, uint8_t mode) { return switch_body(fiber, value, mode); }

Outcome suspend(Pval value) { return switch_body(NUL, value, SWITCH_SUSPEND); }

Pval switch_entry(Pval fiber, Pval value, uint8_t op) {
    Outcome o = switch_body(fiber, value, op);
    if (!o.returned()) [[unlikely]]
        raise_outcome(o);
    return o.value;
}

void deliver_cancel() {
    TavunCancelRaiseFn raise = startup::registry().cancel_raise.load(std::memory_order_acquire);
    if (!raise) protocol_failure("fiber cancellation guard missing");
    raise();
    protocol_failure("fiber cancellation guard returned");
}

void sleep_on_posts(State& st, uint32_t seen) {
    // FUTEX_WAIT returns at once when the word no longer holds `seen`; an
    // interrupted or spurious return is fine, the caller checks again.
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&st.posts), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

void wake_sleepers(State& st) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&st.posts), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

bool hand_off_may_spin() {
    // 0 unknown, 1 one processor, 2 more.
    thread_local int processors = 0;
    if (processors == 0) processors = support::usable_processors() == 1 ? 1 : 2;
    return processors == 2;
}

constinit thread_local bool t_runs_fiber __attribute__((tls_model("initial-exec"))) = false;

bool poll_cancel() {
    if (!t_runs_fiber) return false;
    State* st = t_current.get();
    if (!st) return false;
    world::Mutator* m = current_mutator();
    if ((m && m->native_depth_hint() > 0) || t_barrier > 0) return false;
    std::lock_guard<std::mutex> g(st->mu);
    if (!st->cancel_requested || st->force_closed) return false;
    st->force_closed = true;
    return true;
}

// ---- the script thread's identity (identity.h) ----

struct ThreadCall {
    IdentityFn fn;
    void* arg;
    bool done = false;  // st.mu
};

namespace {

// In a fiber's context running what the script side called back while it
// served the fiber: where the script side waits meanwhile.
constinit thread_local const SwitchContext* t_script_side_waits = nullptr;

// What the calling context serves: a call of a fiber whose context runs on
// this thread, which waits at `fiber_waits`, of a fiber on its own thread,
// or of a fiber that relays its calls.
struct Served {
    const SwitchContext* fiber_waits = nullptr;
    State* own_thread_fiber = nullptr;
    Relay* relay = nullptr;
};
constinit thread_local const Served* t_served = nullptr;

// The relay of the fiber this thread runs.
constinit thread_local Relay* t_relay = nullptr;

struct IdentityCall {
    IdentityFn fn;
    void* arg;
};

void serve_for_fiber(void* p, const SwitchContext* fiber_waits) {
    auto* call = static_cast<IdentityCall*>(p);
    const Served served{fiber_waits, nullptr, nullptr};
    const Served* outer = std::exchange(t_served, &served);
    // A driver that is a fiber itself passes the call on to its own.
    run_as_script_thread(call->fn, call->arg);
    t_served = outer;
}

void back_in_fiber(void* p, const SwitchContext* script_side_waits) {
    auto* call = static_cast<IdentityCall*>(p);
    const SwitchContext* outer = t_script_side_waits;
    t_script_side_waits = script_side_waits;
    // A fiber that served a fiber of its own passes it on to that one.
    run_as_caller(call->fn, call->arg);
    t_script_side_waits = outer;
}

// Hands `call` to the other side of a fiber on its own thread through `out`
// and waits until it is done, running meanwhile what the other side hands
// this one through `in` (a call back, or a call made from inside one).
void exchange(State& st, ThreadCall& call, ThreadCall* State::*out, ThreadCall* State::*in,
              void (*serve)(State&, ThreadCall&)) {
    std::unique_lock<std::mutex> lk(st.mu);
    st.*out = &call;
    post(st);
    bool posted = true;
    for (;;) {
        await(st, lk, [&] { return call.done || st.*in != nullptr; }, posted);
        if (call.done) return;
        serve_handed(st, lk, in, serve);
        posted = true;
    }
}

void serve_fiber(State&, ThreadCall& c) {
    // A fiber that serves a fiber of its own passes it on to that one.
    run_as_caller(c.fn, c.arg);
}

void finish_thread_call(ThreadCall& c) { c.done = true; }

void serve_driver(State& st, ThreadCall& c) {
    const Served served{nullptr, &st, nullptr};
    const Served* outer = std::exchange(t_served, &served);
    // A driver that is a fiber itself passes the call on to its own.
    run_as_script_thread(c.fn, c.arg);
    t_served = outer;
}

}  // namespace

void await_unwound(State& st) {
    std::unique_lock<std::mutex> lk(st.mu);
    bool posted = false;
    for (;;) {
        await(st, lk, [&] { return st.status != STATUS_RUNNING || st.to_driver; }, posted);
        if (!st.to_driver) return;
        serve_handed(st, lk, &State::to_driver, serve_driver);
        posted = true;
    }
}

Relay* set_thread_relay(Relay* relay) { return std::exchange(t_relay, relay); }

void serve_relayed(Relay& relay, IdentityFn fn, void* arg) {
    const Served served{nullptr, nullptr, &relay};
    const Served* outer = std::exchange(t_served, &served);
    // A driver that is a fiber itself passes the call on to its own.
    run_as_script_thread(fn, arg);
    t_served = outer;
}

void run_as_script_thread(IdentityFn fn, void* arg) {
    State* st = t_current_state;
    if (!st) {
        if (Relay* relay = t_relay) return relay->to_driver(fn, arg);
        return fn(arg);
    }
    // The callbacks into the fiber made meanwhile run with it counted.
    st->calls_out++;
    if (!st->hosted || !st->host) {
        // On its own thread: the driver waiting for this fiber runs it.
        ThreadCall call{fn, arg};
        exchange(*st, call, &State::to_driver, &State::to_fiber, &serve_fiber);
        st->calls_out--;
        return;
    }
    HostSwitch& h = *st->host;
    const SwitchContext* at = t_script_side_waits;
    if (!at) {
        // A lent driver is switched into when a stop is asked for; parked,
        // it waits where it is until this fiber gives control back, so the
        // stack below it is free.
        if (h.driver_node.linked) {
            world::unlink_lent(h.driver_node);
            settle_lent_driver(&h.driver_node);
        }
        at = &h.driver;
    }
    IdentityCall call{fn, arg};
    host_call_in(*at, &serve_for_fiber, &call);
    st->calls_out--;
}

void run_as_caller(IdentityFn fn, void* arg) {
    const Served* served = t_served;
    if (!served) return fn(arg);
    if (Relay* relay = served->relay) return relay->to_fiber(fn, arg);
    if (State* st = served->own_thread_fiber) {
        ThreadCall call{fn, arg};
        exchange(*st, call, &State::to_fiber, &State::to_driver, &serve_driver);
        return;
    }
    IdentityCall call{fn, arg};
    host_call_in(*served->fiber_waits, &back_in_fiber, &call);
}

// ---- guarded calls ----

namespace {
// Restores both depths on every way out of a guarded call.
class BarrierScope {
public:
    BarrierScope() : barrier_(t_barrier), guarded_(t_guarded) { raise_barrier(); }
    ~BarrierScope() {
        t_barrier = barrier_;
        t_guarded = guarded_;
    }
    BarrierScope(const BarrierScope&) = delete;
    BarrierScope& operator=(const BarrierScope&) = delete;

private:
    uint64_t barrier_, guarded_;
};
}  // namespace

Outcome enter_guarded(const void* entry, std::vector<Pval> args) {
    TavunEntryGuardFn guard = startup::registry().entry_guard.load(std::memory_order_acquire);
    if (!guard) return Outcome::failure("compiled entry call without an entry guard");
    BarrierScope barrier;
    uint32_t threw = 0;
    Pval v = guard(entry, args.data(), static_cast<uint32_t>(args.size()), &threw, entry);
    return Outcome::from_flag(threw, v);
}

Outcome call_guarded(Pval callable, const Pval* args, uint32_t count) {
    if (!callable::is_callable(callable)) return Outcome::of(NUL);
    BarrierScope barrier;
    return callable::invoke_guarded(callable, args, count);
}

uint64_t cleanup_epoch() { return g_cleanup_epoch.load(std::memory_order_acquire); }

}  // namespace tavun::gc::fibers
