/*
 * Runs PHP callables on operating-system threads that share the spawner's heap, and hands their
 * outcome to whoever joins them. spawn_impl allocates a managed Header that points to a shared
 * State, reserves a parked mutator to root the inputs, and gives a Launch to the new thread.
 * thread_main takes over that reservation, runs the body, cleans up its fibers and stores the
 * result in State. Joiners and liveness queries work from State, so they don't depend on the
 * thread still existing.
 */
#include "gc/threads/threads.h"

#include <atomic>
#include <new>
#include <system_error>
#include <thread>

#include "callable/callable.h"
#include "fiber/carried.h"
#include "gc/alloc.h"
#include "gc/binding.h"
#include "gc/globals.h"
#include "gc/parked_call.h"
#include "gc/pin_frame.h"
#include "gc/protocol.h"
#include "gc/startup.h"
#include "gc/world.h"
#include "value/pval.h"
#include "support/stack_guard.h"

namespace tavun::gc::threads {

namespace {

std::atomic<int64_t> g_running{0};

constexpr Pval NUL{0, TAVUN_T_NULL};

// State lives outside the managed heap, so this trace is what reports a stored result to the
// collector. Before a result exists there is no edge.
void header_trace(void* block, Tracer& tracer) {
    auto* h = static_cast<Header*>(block);
    if (!h->state) return;
    std::lock_guard<std::mutex> g(h->state->mu);
    if (h->state->result != RESULT_NONE) value_edge(tracer, h->state->value);
}

// Runs only the destructor, which drops one reference to State; a running thread or a joiner holds
// its own.
void header_release(void* block) { static_cast<Header*>(block)->~Header(); }

const BlockOps HEADER_OPS{"php thread", header_trace, header_release, nullptr, nullptr};

// The first result wins. After a normal end, Completion calls this again with null, which leaves
// the stored value alone.
void store(State& st, uint8_t result, Pval v) {
    std::lock_guard<std::mutex> g(st.mu);
    if (st.result == RESULT_NONE) {
        st.result = result;
        st.value = v;
    }
    st.finished = true;
    st.cv.notify_all();
}

// Whatever way the body ends, a joiner never waits for ever.
class Completion {
public:
    explicit Completion(State& st) : st_(st) {}
    ~Completion() { store(st_, RESULT_RETURNED, NUL); }
    Completion(const Completion&) = delete;
    Completion& operator=(const Completion&) = delete;

private:
    State& st_;
};

struct Launch {
    std::shared_ptr<shared::SharedHeap> heap;
    world::Reservation reservation;
    void* globals;
    std::shared_ptr<State> state;
    Pval callable;
    Pval argument;
    BodyFn body;
    std::shared_ptr<std::atomic<bool>> done;
    fiber::Captured carried;  // the carriers' copies, installed before the body
};

void thread_main(Launch& L) {
    allocation::install_child(L.heap, L.reservation);
    fiber::install_captured(L.carried);
    if (L.globals)
        hooks::attach_globals(L.globals);
    else
        hooks::attach_fresh_globals();
    State& st = *L.state;
    {
        Completion completion(st);
        // Adopting a reservation clears the roots it published, so the callable and argument need
        // this thread's own pins. The third slot is for the result.
        Pval slots[3] = {L.callable, L.argument, NUL};
        PinFrame pins;
        for (Pval& s : slots) pins.slot(&s);
        fibers::Outcome g;
        world::Mutator* m = current_mutator();
        if (L.body) {
            std::optional<world::NativeBorrow> borrow;
            // The borrow makes the world refuse collection requests while the native body runs; it
            // ends with this branch, before the fiber cleanup.
            if (m) borrow.emplace(m->native_borrow());
            g = L.body(slots[0], slots[1]);
        } else {
            std::optional<callable::Resolved> r;
            if (startup::registry().entry_guard.load(std::memory_order_acquire)) {
                try {
                    r = callable::resolve_compiled(slots[0], &slots[1], 1);
                } catch (const errors::Raise&) {
                    // A callable that can't be resolved is not reported here: the empty r sends it
                    // to call_guarded below.
                    r.reset();
                }
            }
            if (r) {
                g = fibers::enter_guarded(r->entry, std::move(r->args));
            } else {
                std::optional<world::NativeBorrow> borrow;
                if (m) borrow.emplace(m->native_borrow());
                g = fibers::call_guarded(slots[0], &slots[1], 1);
            }
        }
        // Pinned before the cleanup pass, so the result stays rooted while the remaining fibers
        // are dealt with.
        slots[2] = g.value;
        // Fibers this thread left unfinished are cancelled and joined first.
        fibers::Outcome cleanup = fibers::cleanup_pass(true);
        if (cleanup.failed()) protocol_failure(cleanup.reason);
        if (g.failed()) protocol_failure(g.reason);
        // An exception from the body wins over one from the cleanup; after a normal return, the
        // cleanup's exception replaces the value.
        if (!g.threw() && cleanup.threw()) {
            g = fibers::Outcome::thrown(cleanup.value);
            slots[2] = cleanup.value;
        }
        store(st, g.threw() ? RESULT_THREW : RESULT_RETURNED, slots[2]);
    }
    L.done->store(true, std::memory_order_release);
    g_running.fetch_sub(1, std::memory_order_release);
}

Header* header_of(Pval v) { return reinterpret_cast<Header*>(v.payload); }

}  // namespace

int64_t running() { return g_running.load(std::memory_order_acquire); }

bool is_managed_thread(Pval v) { return v.tag == make_tag(TAVUN_T_THREAD, TAVUN_AUX_THREAD); }

Spawned spawn_impl(int64_t id, Pval callable, Pval argument, void* globals, BodyFn body) {
    auto st = std::make_shared<State>();
    world::Mutator* m = &required_mutator();
    {
        // This scope must close before is_parked, which locks the same non-recursive mutex.
        world::Locked w = m->world().lock();
        if (w.state().closed) protocol_failure("GC world is closed");
    }
    if (m->is_parked()) protocol_failure("parked GC mutator cannot allocate");
    void* block = alloc_managed(HEADER_OPS, alignof(Header), sizeof(Header));
    auto* h = new (block) Header{st, id};
    Pval value{reinterpret_cast<uint64_t>(h), make_tag(TAVUN_T_THREAD, TAVUN_AUX_THREAD)};
    PublishedRoots roots = globals ? global_roots(globals) : PublishedRoots{};
    roots.pin(callable);
    roots.pin(argument);
    // Roots the new Header too, until the child adopts the reservation.
    roots.pin(value);
    world::Reservation reservation = m->world().reserve_mutator(std::move(roots));
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto launch = std::make_unique<Launch>(
        Launch{allocation::active_heap(), std::move(reservation), globals, st, callable, argument, body, done,
               fiber::capture_for_thread()});
    Spawned out;
    support::Thread thread;
    try {
        if (fibers::thread_creation_refused()) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        g_running.fetch_add(1, std::memory_order_relaxed);
        thread = support::Thread(support::stack::thread_stack_bytes(), [l = launch.get()] {
            std::unique_ptr<Launch> own(l);
            thread_main(*own);
        });
        // The new thread owns the Launch from here and may already have deleted it, so it must not
        // be read after the start. If the start throws, this pointer still owns it.
        launch.release();
    } catch (const std::system_error& e) {
        g_running.fetch_sub(1, std::memory_order_relaxed);
        out.error = e.code().message();
        fiber::drop_captured(launch->carried);
        return out;  // the reservation goes with `launch`
    }
    {
        std::lock_guard<std::mutex> g(st->handle_mu);
        st->handle = fibers::JoinHandle(std::move(thread), done);
    }
    out.value = value;
    out.ok = true;
    return out;
}

std::shared_ptr<State> check_context(Pval thread) {
    if (!allocation::has_heap()) protocol_failure("managed thread outside its GC context");
    // Checked before header_of reads through the payload.
    if (!fibers::heap_holds(reinterpret_cast<const void*>(thread.payload)))
        protocol_failure("managed thread belongs to another heap");
    return header_of(thread)->state;
}

fibers::Outcome join_parked(Pval thread) {
    std::shared_ptr<State> st = check_context(thread);
    std::optional<fibers::JoinHandle> h;
    {
        std::lock_guard<std::mutex> g(st->handle_mu);
        h = std::move(st->handle);
        // A moved-from optional still counts as engaged, so it is reset: later joiners then find
        // no handle and wait on the condition variable alone.
        st->handle.reset();
    }
    uint8_t result;
    Pval v;
    auto roots = [&] {
        PublishedRoots r = publish_current_thread_roots();
        // Keeps the Header, and through its trace the result, alive while this thread is parked.
        r.pin(thread);
        return r;
    };
    allocation::parked_call_with(roots, [&] {
        if (h && h->thread.joinable()) h->thread.join();
        std::unique_lock<std::mutex> lk(st->mu);
        st->cv.wait(lk, [&] { return st->result != RESULT_NONE; });
        result = st->result;
        v = st->value;
    });
    return result == RESULT_THREW ? fibers::Outcome::thrown(v) : fibers::Outcome::of(v);
}

bool is_alive(Pval thread) {
    std::shared_ptr<State> st = check_context(thread);
    {
        std::lock_guard<std::mutex> g(st->handle_mu);
        // Once a joiner has taken the handle, the finished flag in State answers instead.
        if (st->handle) return !st->handle->finished();
    }
    std::lock_guard<std::mutex> g(st->mu);
    return !st->finished;
}

int64_t thread_id_of(Pval thread) {
    check_context(thread);
    return header_of(thread)->id;
}

}  // namespace tavun::gc::threads
