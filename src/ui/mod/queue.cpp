/*
 * Carries callables from the thread that posts them to a thread of the heap they belong to, and
 * runs script work on detached threads. A post tags the task with the poster's heap and appends it
 * to one locked list; a drain takes out the tasks with its own tag and calls them after the lock
 * is released. Async work builds on this: the worker runs the callable, then posts the done
 * callable with the result for a later drain to pick up. Root scanning and heap shutdown find
 * waiting tasks through the same list and tag.
 */
#include "ui/mod/queue.h"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "callable/callable.h"
#include "device/events.h"
#include "errors/errors.h"
#include "fiber/carried.h"
#include "gc/binding.h"
#include "gc/fibers/fibers.h"
#include "gc/globals.h"
#include "gc/native_borrow.h"
#include "gc/pin_frame.h"
#include "gc/protocol.h"
#include "gc/shutdown.h"
#include "gc/startup.h"
#include "gc/roots.h"
#include "gc/world.h"
#include "parallel/parallel.h"
#include "persist/persist.h"
#include "support/fatal.h"
#include "ui/exceptions/exceptions.h"
#include "ui/mod/notify.h"
#include "value/pval.h"
#include "support/stack_guard.h"
#include "support/thread.h"

namespace tavun::ui::queue {

namespace {

// The raw pointer is only compared, never followed. The shared reference beside it keeps that
// address from being reused by another heap while the task waits, so equal pointers mean the same
// heap.
struct Task {
    const void* heap = nullptr;  // identity of the poster's heap, or none
    Pval callable{0, TAVUN_T_NULL};
    Pval argument{0, TAVUN_T_NULL};
    std::shared_ptr<tavun::gc::shared::SharedHeap> heap_ref;  // keeps the heap while the task waits
};

struct MainQueue {
    std::mutex lock;
    std::deque<Task> tasks;
};
MainQueue& main_queue() {
    static MainQueue* q = new MainQueue();  // outlives every thread that may post
    return *q;
}

bool enqueue(Task t) {
    std::shared_ptr<tavun::gc::shared::SharedHeap> heap = tavun::gc::allocation::active_heap();
    t.heap = heap.get();
    t.heap_ref = heap;
    // Persisting may allocate: before any lock.
    t.callable = persist::persist_value(t.callable);
    t.argument = persist::persist_value(t.argument);
    {
        // Held until the push is done, so the heap cannot be marked closed between the test and
        // the push and leave a task behind in the queue.
        tavun::gc::shutdown::ClosedHeapsLock set;
        if (t.heap && set.closed(t.heap)) return false;
        MainQueue& q = main_queue();
        std::lock_guard<std::mutex> g(q.lock);
        q.tasks.push_back(std::move(t));
    }
    // The desktop loop sleeps while nothing in its UI is due: the post
    // wakes it.
    device::wake();
    return true;
}

// Splits the list in one pass and keeps the order on both sides: with A1, B1, A2 queued and A as
// the caller's heap, A1 and A2 are returned and B1 stays. A thread without a heap matches the
// tasks tagged null.
std::vector<Task> take_mine() {
    const void* mine = tavun::gc::allocation::active_heap_core();
    std::vector<Task> taken;
    MainQueue& q = main_queue();
    std::lock_guard<std::mutex> g(q.lock);
    std::deque<Task> keep;
    for (Task& t : q.tasks) {
        if (t.heap == mine)
            taken.push_back(std::move(t));
        else
            keep.push_back(std::move(t));
    }
    q.tasks.swap(keep);
    return taken;
}

}  // namespace

bool post(Pval callable, Pval argument) { return enqueue(Task{nullptr, callable, argument, nullptr}); }

size_t queued() {
    MainQueue& q = main_queue();
    std::lock_guard<std::mutex> g(q.lock);
    return q.tasks.size();
}

Drained drain_body() {
    Drained out;
    uint64_t devices = 0;
    try {
        // Device events run before the queue is touched, so when one of them throws or leaves an
        // exception pending, the posted tasks stay queued for a later drain.
        devices = device::drain();
    } catch (const callable::ScriptThrow& t) {
        out.count = 0;
        out.thrown = t.value;
        return out;
    }
    if (exceptions::pending()) {
        out.count = devices;
        return out;
    }
    std::vector<Task> tasks = take_mine();
    // Counted before the loop, so tasks that are skipped as not callable or dropped after a throw
    // are included.
    uint64_t taken = tasks.size();
    {
        // The values are no longer in the queue: pinned while tasks run.
        tavun::gc::PinFrame pins;
        for (const Task& t : tasks) {
            pins.pin(t.callable);
            pins.pin(t.argument);
        }
        // A taken task is never put back: once a task has thrown, or an
        // exception waits in the capture slot, the tasks behind it in this
        // drain are dropped without running (they still count as taken).
        for (Task& t : tasks) {
            if (exceptions::pending()) break;
            if (!callable::is_callable(t.callable)) continue;
            // An argument whose type code lies below TAVUN_T_BOOL is not passed on; the callable
            // then runs with zero arguments instead of one.
            bool with_arg = type_code(t.argument) >= TAVUN_T_BOOL;
            support::Outcome o;
            {
                exceptions::PhpGuard guard;
                o = tavun::gc::fibers::call_guarded(t.callable, with_arg ? &t.argument : nullptr, with_arg ? 1 : 0);
            }
            if (o.threw()) {
                out.thrown = o.value;
                break;
            }
        }
    }
    out.count = taken + devices;
    if (!out.thrown && out.count != 0) notify_ui_updated();
    return out;
}

int64_t drain() {
    // An exception left from earlier goes first: without an active capture it is thrown here, with
    // one it stays in its slot and the drain answers 0 without taking any task.
    if (!exceptions::capture_active())
        if (std::optional<Pval> e = exceptions::take_pending()) callable::throw_script(*e);
    if (exceptions::pending()) return 0;
    // The body hands its exception back as a value, so the throw below happens after the native
    // borrow and the pins have ended.
    Drained d = tavun::gc::with_native_borrow([] { return drain_body(); });
    if (d.thrown) {
        if (!exceptions::capture_active()) callable::throw_script(*d.thrown);
        exceptions::capture_thrown(*d.thrown);
        return 0;
    }
    return static_cast<int64_t>(d.count);
}

// ---- async work ----

namespace {

constexpr Pval NUL{0, TAVUN_T_NULL};

// Raised before the thread is created, so a worker that has just started is already counted, and
// lowered again when creation fails.
std::atomic<size_t> g_workers{0};

// Posts `done` with the work's result; when the work threw, posts nothing
// and answers the exception, which its worker raises.
std::optional<Pval> deliver(support::Outcome o, Pval done, bool copy) {
    if (o.threw()) return o.value;
    // A result whose done callable cannot be called is discarded. The answer of post is ignored,
    // so a result for a finished heap is dropped too.
    if (callable::is_callable(done)) post(done, copy ? parallel::tavun_pval_deep_clone(o.value) : o.value);
    return std::nullopt;
}

// The work's exception is not caught on its worker: it is raised there as
// an uncaught one (no try frame is open on a worker), from the thread's
// outermost frame once everything the thread held is gone.
void raise_on_worker(std::optional<Pval> thrown) {
    if (thrown) errors::raise(*thrown);
}

// Filled on the calling thread and then owned by the worker, which destroys it before it raises
// anything.
struct HeapLaunch {
    tavun::gc::allocation::WorkerStart start;
    fiber::Captured carried;
};

std::optional<Pval> work_with_heap(HeapLaunch& L) {
    tavun::gc::allocation::install_child(L.start.heap, *L.start.reservation);
    fiber::install_captured(L.carried);
    if (L.start.cloned)
        tavun::gc::hooks::attach_globals(L.start.area);
    else
        tavun::gc::hooks::attach_fresh_globals();
    // Work, done callable and result sit in slots pinned by address, so a value written into the
    // third slot later is covered as well.
    Pval slots[3] = {L.start.values[0], L.start.values[1], NUL};
    tavun::gc::PinFrame pins;
    for (Pval& s : slots) pins.slot(&s);
    support::Outcome o;
    tavun::gc::world::Mutator* m = tavun::gc::current_mutator();
    std::optional<callable::Resolved> r;
    // With the entry guard set, the callable is resolved to a compiled entry and entered directly,
    // without a native borrow. If resolving raises, the error is swallowed and the general call
    // below is used instead.
    if (tavun::gc::startup::registry().entry_guard.load(std::memory_order_acquire)) {
        try {
            r = callable::resolve_compiled(slots[0], nullptr, 0);
        } catch (const errors::Raise&) {
            r.reset();
        }
    }
    if (r) {
        o = tavun::gc::fibers::enter_guarded(r->entry, std::move(r->args));
    } else {
        // Ends with this block, so the cleanup pass runs without the borrow.
        std::optional<tavun::gc::world::NativeBorrow> borrow;
        if (m) borrow.emplace(m->native_borrow());
        o = tavun::gc::fibers::call_guarded(slots[0], nullptr, 0);
    }
    // Stored before the cleanup pass, which may run more code while the result is still needed.
    slots[2] = o.value;
    support::Outcome cleanup = tavun::gc::fibers::cleanup_pass(true);
    // An exception from the work wins over one from the cleanup; a cleanup exception replaces a
    // normal result, which is then not delivered. The slot is written again because the outcome
    // may have changed.
    if (!o.threw() && cleanup.threw()) o = cleanup;
    slots[2] = o.value;
    return deliver(o, slots[1], false);
}

std::optional<Pval> work_without_heap(Pval work, Pval done) {
    // Work that is not callable counts as a null result, so the done callable is still posted.
    support::Outcome o = callable::is_callable(work) ? callable::invoke_guarded(work, nullptr, 0)
                                                     : support::Outcome::of(NUL);
    return deliver(o, done, true);
}

}  // namespace

void async(Pval work, Pval done) {
    if (tavun::gc::allocation::has_heap()) {
        tavun::gc::hooks::Area globals = tavun::gc::hooks::current_globals();
        Pval values[2] = {work, done};
        // Reserved on the calling thread, while its globals and both values are at hand; the new
        // thread only installs what was prepared.
        auto launch = std::make_unique<HeapLaunch>(
            HeapLaunch{tavun::gc::allocation::reserve_worker(globals.found, globals.area, values, 2),
                       fiber::capture_for_thread()});
        try {
            g_workers++;
            // The worker gets a bare pointer and wraps it itself, while the local owner lets go
            // only after the thread exists. If creation throws, the local owner still holds the
            // launch data; release does not touch the object, which the worker may already have
            // deleted.
            tavun::support::Thread(tavun::support::stack::thread_stack_bytes(), [l = launch.get()] {
                std::optional<Pval> thrown;
                {
                    std::unique_ptr<HeapLaunch> own(l);
                    thrown = work_with_heap(*own);
                }
                // Lowered before the raise, so a worker that ends with an exception is counted out
                // as well.
                g_workers--;
                raise_on_worker(thrown);
            }).detach();
            launch.release();
        } catch (const std::system_error&) {
            g_workers--;
            fiber::drop_captured(launch->carried);
            fatal("failed to spawn thread");
        }
        return;
    }
    // Made persistent on the calling thread, before the worker starts, because the worker may
    // outlive the request that the values came from.
    Pval w = persist::persist_value(work), d = persist::persist_value(done);
    try {
        g_workers++;
        tavun::support::Thread(tavun::support::stack::thread_stack_bytes(), [w, d] {
            std::optional<Pval> thrown = work_without_heap(w, d);
            g_workers--;
            raise_on_worker(thrown);
        }).detach();
    } catch (const std::system_error&) {
        g_workers--;
        fatal("failed to spawn thread");
    }
}

size_t running_workers() { return g_workers.load(); }

// ---- the collector and the heap shutdown ----

void heap_roots(tavun::gc::shared::SharedHeap& heap, std::vector<uintptr_t>& out) {
    // Gathered in a local list under the lock and appended afterwards, so growing the caller's
    // list does not hold up posting threads. Entries already in the caller's list are kept.
    std::vector<uint64_t> edges;
    {
        MainQueue& q = main_queue();
        std::lock_guard<std::mutex> g(q.lock);
        for (const Task& t : q.tasks) {
            if (t.heap != &heap) continue;
            tavun::gc::value_edge(t.callable, edges);
            tavun::gc::value_edge(t.argument, edges);
        }
    }
    out.insert(out.end(), edges.begin(), edges.end());
}

// The caller owns the returned list and gives it to drop_taken. Handing it out, instead of
// destroying it here, means the tasks release their heap references outside the queue's lock. Null
// means the heap had no tasks, and drop_taken accepts null.
void* take_heap_tasks(const void* heap) {
    auto* taken = new std::vector<Task>();
    {
        MainQueue& q = main_queue();
        std::lock_guard<std::mutex> g(q.lock);
        std::deque<Task> keep;
        for (Task& t : q.tasks) {
            if (t.heap == heap)
                taken->push_back(std::move(t));
            else
                keep.push_back(std::move(t));
        }
        q.tasks.swap(keep);
    }
    if (taken->empty()) {
        delete taken;
        return nullptr;
    }
    return taken;
}

void drop_taken(void* taken) { delete static_cast<std::vector<Task>*>(taken); }

}  // namespace tavun::ui::queue
