// fiber: plain fibers of threads without a collector heap.
//
// The record holds a command queue (driver to fiber) and a report queue
// (fiber to driver), both made at start. Every message carries the script
// state of the side that sends it, so the fiber body runs with its driver's
// handlers, mask and @ depth. The same queues take the calls the fiber makes
// as the script thread (gc/fibers/identity.h) to the driver, which runs them
// while it waits for a report, and the calls back into the script to the
// fiber, which runs them while it waits for the answer to its call.
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "callable/callable.h"
#include "fiber/carried.h"
#include "fiber/fiber.h"
#include "gc/alloc.h"
#include "gc/binding.h"
#include "gc/fibers/fibers.h"
#include "gc/fibers/identity.h"
#include "gc/globals.h"
#include "gc/protocol.h"
#include "value/pval.h"
#include "support/stack_guard.h"

namespace tavun::fiber {

namespace {

constexpr Pval NUL{0, TAVUN_T_NULL};

// M_CALL hands a call to the other side (either way), M_ANSWERED says that
// the call last handed this way has run.
enum MsgKind { M_RESUME, M_THROW, M_SUSPENDED, M_FINISHED, M_THREW, M_CALL, M_ANSWERED };

struct Msg {
    MsgKind kind;
    Pval value;
    Carried carried;
    gc::fibers::IdentityFn fn = nullptr;  // M_CALL
    void* arg = nullptr;
};

// An unbounded blocking queue. A push may notify after letting go of the
// lock (the woken side then does not block on the lock once more): the
// queues of a fiber are freed only once both its driver and its thread are
// done with them (see Pair).
class Queue {
public:
    void push(Msg m) {
        {
            std::lock_guard<std::mutex> g(mu_);
            items_.push_back(m);
        }
        cv_.notify_all();
    }
    Msg pop() {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [&] { return !items_.empty(); });
        Msg out = items_.front();
        items_.pop_front();
        return out;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Msg> items_;
};

// The two queues of a started fiber, freed by the last of its two holders:
// the driver lets go once it has taken the final report, the fiber's thread
// once it has pushed it (a fiber left suspended keeps them, its thread
// waiting for a command that never comes). A call crosses while the other
// side waits (the driver in start or resume, the fiber for its call's
// answer), so both are holders meanwhile.
struct Pair final : gc::fibers::Relay {
    Queue commands, reports;
    std::atomic<int> holders{2};
    // On the fiber's thread: how many of its calls wait for their answers.
    int calls_out = 0;

    void to_driver(gc::fibers::IdentityFn fn, void* arg) override {
        reports.push(Msg{M_CALL, NUL, {}, fn, arg});
        calls_out++;
        answer(commands, reports, false);
        calls_out--;
    }
    void to_fiber(gc::fibers::IdentityFn fn, void* arg) override {
        commands.push(Msg{M_CALL, NUL, {}, fn, arg});
        answer(reports, commands, true);
    }
    // Runs a call the other side handed this one through `in` (the driver:
    // `on_driver`) and answers it through `out`.
    void serve(const Msg& m, Queue& out, bool on_driver) {
        if (on_driver)
            gc::fibers::serve_relayed(*this, m.fn, m.arg);
        else
            gc::fibers::run_as_caller(m.fn, m.arg);
        out.push(Msg{M_ANSWERED, NUL, {}});
    }
    // Waits on `in` for the answer to the call just handed across, serving
    // meanwhile the calls handed this way (made from inside that call).
    void answer(Queue& in, Queue& out, bool on_driver) {
        for (;;) {
            Msg m = in.pop();
            if (m.kind == M_ANSWERED) return;
            if (m.kind != M_CALL) gc::protocol_failure("plain fiber switched while a call of it crossed to its driver");
            serve(m, out, on_driver);
        }
    }
};
void let_go(Pair* p) {
    if (p && p->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete p;
}

struct Record {
    Queue* commands;  // absent until start
    Queue* reports;
    Pair* pair;
    Pval callable;
    Pval return_value;
    uint8_t status;
    bool threw;  // terminated by an exception
};

struct Channels {
    Queue* commands;
    Queue* reports;
    Pair* pair;
};
thread_local Channels t_channels{nullptr, nullptr, nullptr};

Record* record_of(Pval v) { return reinterpret_cast<Record*>(v.payload); }

void trace_record(void* block, gc::Tracer& tracer) {
    auto* r = static_cast<Record*>(block);
    gc::value_edge(tracer, r->callable);
    gc::value_edge(tracer, r->return_value);
}
const gc::BlockOps RECORD_OPS{"plain fiber", trace_record, nullptr, nullptr, nullptr};

void fiber_body(Channels ch, void* globals, Pval callable, Pval argument, Carried carried) {
    pthread_setname_np(pthread_self(), "tavun-fiber");
    if (globals) gc::hooks::attach_globals(globals);
    put_from(carried);
    t_channels = ch;
    gc::fibers::Relay* outer = gc::fibers::set_thread_relay(ch.pair);
    Msg report{M_FINISHED, NUL, {}};
    if (callable::is_callable(callable)) {
        gc::fibers::Outcome g = gc::fibers::call_guarded(callable, &argument, 1);
        report.kind = g.threw() ? M_THREW : M_FINISHED;
        report.value = g.value;
    }
    take_into(report.carried);
    gc::fibers::set_thread_relay(outer);
    t_channels = {nullptr, nullptr, nullptr};
    ch.reports->push(report);
    let_go(ch.pair);
}

// Takes one report, running meanwhile the calls the fiber makes as the
// script thread; the driver's state comes back with the report.
Outcome wait_unmanaged(Record* r) {
    Msg m = r->reports->pop();
    while (m.kind == M_CALL) {
        r->pair->serve(m, *r->commands, true);
        m = r->reports->pop();
    }
    put_from(m.carried);
    switch (m.kind) {
    case M_SUSPENDED:
        r->status = gc::fibers::STATUS_SUSPENDED;
        return Outcome::of(m.value);
    case M_FINISHED:
        r->status = gc::fibers::STATUS_TERMINATED;
        r->return_value = m.value;
        break;
    default:
        r->status = gc::fibers::STATUS_TERMINATED;
        r->threw = true;
        break;
    }
    // The final report is taken: this side is done with the queues.
    let_go(r->pair);
    r->commands = r->reports = nullptr;
    r->pair = nullptr;
    if (r->threw) return Outcome::thrown(m.value);
    return {};
}

}  // namespace

bool uses_managed_path(Pval v) {
    if (gc::allocation::active_heap_fast()) return true;
    return type_code(v) == TAVUN_T_FIBER && aux(v) == TAVUN_AUX_FIBER && v.payload != 0;
}

bool is_unmanaged_fiber(Pval v) { return type_code(v) == TAVUN_T_FIBER && aux(v) == 0 && v.payload != 0; }

Pval create_unmanaged(Pval callable) {
    void* block = gc::alloc_managed(RECORD_OPS, alignof(Record), sizeof(Record));
    auto* r = new (block) Record{nullptr, nullptr, nullptr, callable, NUL, gc::fibers::STATUS_CREATED, false};
    return Pval{reinterpret_cast<uint64_t>(r), make_tag(TAVUN_T_FIBER, 0)};
}

namespace {

// What a new fiber thread starts with.
struct Start {
    Channels ch;
    void* globals;
    Pval callable;
    Pval argument;
    Carried carried;
};

void* fiber_thread(void* arg) {
    support::stack::arm_thread();
    Start s = *static_cast<Start*>(arg);
    delete static_cast<Start*>(arg);
    fiber_body(s.ch, s.globals, s.callable, s.argument, s.carried);
    return nullptr;
}

// Starts the detached thread of `s` (taking it); false when no thread could
// be made (`s` is freed then).
bool start_fiber_thread(Start* s) {
    if (!s) return false;
    pthread_attr_t attr;
    bool started = false;
    if (pthread_attr_init(&attr) == 0) {
        pthread_t t;
        started = pthread_attr_setstacksize(&attr, support::stack::thread_stack_bytes()) == 0 &&
                  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
                  pthread_create(&t, &attr, fiber_thread, s) == 0;
        pthread_attr_destroy(&attr);
    }
    if (!started) delete s;
    return started;
}

}  // namespace

Outcome start_unmanaged(Pval fiber, Pval argument) {
    if (!is_unmanaged_fiber(fiber)) return {};
    Record* r = record_of(fiber);
    if (r->status != gc::fibers::STATUS_CREATED)
        return Outcome::failure("Cannot start a fiber that has already been started");
    Pair* pair = new Pair();
    Channels ch{&pair->commands, &pair->reports, pair};
    r->commands = ch.commands;
    r->reports = ch.reports;
    r->pair = pair;
    r->status = gc::fibers::STATUS_RUNNING;
    gc::hooks::Area area = gc::hooks::current_globals();
    void* globals = area.found ? area.area : nullptr;
    Carried carried;
    take_into(carried);
    if (!gc::fibers::thread_creation_refused() && start_fiber_thread(new (std::nothrow) Start{ch, globals, r->callable, argument, carried})) {
        return wait_unmanaged(r);
    }
    {
        put_from(carried);
        r->status = gc::fibers::STATUS_CREATED;
        r->commands = r->reports = nullptr;
        r->pair = nullptr;
        delete pair;
        return Outcome::failure("Fibers need threads, which this build does not have (a single-threaded WebAssembly applet)");
    }
}

Outcome resume_unmanaged(Pval fiber, Pval value, int mode) {
    if (!is_unmanaged_fiber(fiber)) return {};
    Record* r = record_of(fiber);
    if (r->status != gc::fibers::STATUS_SUSPENDED)
        return Outcome::failure("Cannot resume a fiber that is not suspended");
    Msg m{mode == 1 ? M_THROW : M_RESUME, value, {}};
    take_into(m.carried);
    r->status = gc::fibers::STATUS_RUNNING;
    r->commands->push(m);
    return wait_unmanaged(r);
}

Outcome suspend_unmanaged(Pval value) {
    Channels ch = t_channels;
    if (!ch.commands) return Outcome::failure("Cannot suspend outside of a fiber");
    // The driver runs a call of this fiber and waits in it for its answer,
    // not for a report.
    if (ch.pair->calls_out > 0) return Outcome::failure(gc::fibers::SUSPEND_IN_CALL_BACK);
    Msg report{M_SUSPENDED, value, {}};
    take_into(report.carried);
    ch.reports->push(report);
    Msg cmd = ch.commands->pop();
    put_from(cmd.carried);
    if (cmd.kind == M_THROW) return Outcome::thrown(cmd.value);
    return Outcome::of(cmd.value);
}

uint8_t unmanaged_status(Pval v) { return is_unmanaged_fiber(v) ? record_of(v)->status : 255; }

Pval unmanaged_return(Pval v, const char** error) {
    if (!is_unmanaged_fiber(v)) return NUL;
    const Record* r = record_of(v);
    if (const char* e = gc::fibers::return_value_error(r->status, r->threw)) {
        *error = e;
        return NUL;
    }
    return r->return_value;
}

}  // namespace tavun::fiber
