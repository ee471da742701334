// parallel: PHP threads and parallel map and run, in both regimes.
//
// Managed (the caller is bound to a heap): every thread is a managed PHP
// thread of the caller's heap (gc/threads). Plain (no heap): ordinary threads
// whose results come back through a packet; an exception escaping a plain
// thread's callable ends the process through the uncaught-exception path.
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "callable/callable.h"
#include "errors/errors.h"
#include "fiber/carried.h"
#include "gc/alloc.h"
#include "arena/arena.h"
#include "db/scope_end.h"
#include "gc/binding.h"
#include "gc/parked_call.h"
#include "gc/fibers/fibers.h"
#include "gc/globals.h"
#include "gc/threads/threads.h"
#include "gc/world.h"
#include "parallel/parallel.h"
#include "persist/persist.h"
#include "support/asan.h"
#include "support/fatal.h"
#include "support/processors.h"
#include "support/thread.h"
#include "value/array.h"
#include "value/pval.h"
#include "support/stack_guard.h"

#if defined(TAVUN_ASAN)
#include <sanitizer/lsan_interface.h>
#endif

namespace tavun::parallel {

namespace {

// A plain thread's globals area comes from the program's hooks, which offer
// no release: it stays for the life of the process, like counted memory.
void keep_for_process(void* area) {
#if defined(TAVUN_ASAN)
    if (area) __lsan_ignore_object(area);
#else
    (void)area;
#endif
}

constexpr Pval NUL{0, TAVUN_T_NULL};

std::atomic<int64_t> g_next_thread_id{100};

Pval empty_array() { return value::from_array(TavunArray::with_capacity(0)); }

bool non_empty_array(Pval v) {
    return type_code(v) == TAVUN_T_ARRAY && v.payload != 0 && value::array_block(v)->count() > 0;
}

std::vector<Entry> snapshot(Pval v) {
    const TavunArray* a = value::array_block(v);
    return std::vector<Entry>(a->entries.begin(), a->entries.end());
}

// A copy of the caller's globals area for a new thread, or null (fresh area).
// The area is copied slot by slot, and then every slot's value is deep-copied
// too: a bitwise copy would leave both threads holding the same unshared
// array blocks, which either could then write in place.
void copy_global_slot(Pval* slot) { *slot = tavun_pval_deep_clone(*slot); }

void* copy_globals() {
    gc::hooks::Area cur = gc::hooks::current_globals();
    if (!cur.found || !cur.area) return nullptr;
    gc::hooks::Area copy = gc::hooks::clone_globals(cur.area);
    if (!copy.found) return nullptr;
    gc::hooks::visit_globals(copy.area, copy_global_slot);
    return copy.area;
}

[[noreturn]] void rethrow_value(Pval thrown) { throw errors::Raise(thrown, "", ""); }

// ---- managed ----

gc::fibers::Outcome map_chunk(Pval callable, Pval chunk) {
    gc::startup::session::check_not_shut_down();
    TavunArray result = TavunArray::with_capacity(value::array_block(chunk)->count());
    const TavunArray* in = value::array_block(chunk);
    for (uint64_t i = 0; i < in->count(); i++) {
        Pval args[2] = {in->entries[i].value, in->entries[i].key};
        gc::fibers::Outcome g = gc::fibers::call_guarded(callable, args, 2);
        if (!g.returned()) {
            result.free_storage();
            return g;
        }
        result.set(in->entries[i].key, g.value);
    }
    return gc::fibers::Outcome::of(value::from_array(result));
}

Pval spawn_managed(Pval callable, Pval argument, gc::threads::BodyFn body) {
    void* globals = copy_globals();
    int64_t id = next_thread_id();
    gc::threads::Spawned s = gc::threads::spawn_impl(id, callable, argument, globals, body);
    if (!s.ok) errors::throw_error("Error", "Cannot create thread: " + s.error);
    return s.value;
}

Pval join_managed(Pval thread) {
    gc::fibers::Outcome r = gc::threads::join_parked(thread);
    if (r.threw()) rethrow_value(r.value);
    return r.value;
}

// ---- plain ----

struct Packet {
    std::mutex mu;
    Pval value = NUL;
    bool done = false;
};

// The plain thread value's record.
struct PlainThread {
    Pval cached;
    int64_t id;
    support::Thread* handle;  // null after the first join
    std::shared_ptr<Packet>* packet;
};

void trace_plain(void* block, gc::Tracer& tracer) { gc::value_edge(tracer, static_cast<PlainThread*>(block)->cached); }
const gc::BlockOps PLAIN_OPS{"plain thread", trace_plain, nullptr, nullptr, nullptr};

// A plain thread's call, through the call guard: an exception the body lets
// escape is uncaught on this thread (raised with no try frame, so it is
// reported and ends the process) instead of leaving the thread as a C++
// exception.
Pval call_plain(Pval callable, const Pval* args, uint32_t count) {
    if (!callable::is_callable(callable)) return NUL;
    callable::Outcome o = callable::invoke_guarded(callable, args, count);
    if (o.threw()) errors::raise(o.value);
    return o.value;
}

void attach_plain_globals(void* globals) {
    if (globals) {
        gc::hooks::attach_globals(globals);
    } else {
        gc::hooks::attach_fresh_globals();
        keep_for_process(gc::hooks::current_globals().area);
    }
}

std::atomic<int64_t> g_plain_running{0};

support::Thread start_plain(void* globals, Pval callable, Pval argument, std::shared_ptr<Packet> packet) {
    auto carried = std::make_shared<fiber::Captured>(fiber::capture_for_thread());
    try {
        g_plain_running.fetch_add(1, std::memory_order_relaxed);
        return support::Thread(support::stack::thread_stack_bytes(), [=] {
            fiber::install_captured(*carried);
            attach_plain_globals(globals);
            Pval v = call_plain(callable, &argument, 1);
            {
                std::lock_guard<std::mutex> g(packet->mu);
                packet->value = v;
                packet->done = true;
            }
            g_plain_running.fetch_sub(1, std::memory_order_release);
        });
    } catch (const std::system_error&) {
        fiber::drop_captured(*carried);
        fatal("failed to spawn thread");
    }
}

Pval spawn_plain(Pval callable, Pval argument) {
    void* globals = copy_globals();
    keep_for_process(globals);
    int64_t id = next_thread_id();
    auto packet = std::make_shared<Packet>();
    support::Thread t = start_plain(globals, callable, argument, packet);
    void* block = gc::alloc_managed(PLAIN_OPS, alignof(PlainThread), sizeof(PlainThread));
    auto* rec = new (block) PlainThread{NUL, id, new support::Thread(std::move(t)), new std::shared_ptr<Packet>(packet)};
    return Pval{reinterpret_cast<uint64_t>(rec), make_tag(TAVUN_T_THREAD, 0)};
}

bool is_plain_thread(Pval v) { return v.tag == make_tag(TAVUN_T_THREAD, 0) && v.payload != 0; }
PlainThread* plain_of(Pval v) { return reinterpret_cast<PlainThread*>(v.payload); }

Pval join_plain(Pval v) {
    PlainThread* rec = plain_of(v);
    if (rec->handle) {
        rec->handle->join();
        delete rec->handle;
        rec->handle = nullptr;
        std::lock_guard<std::mutex> g((*rec->packet)->mu);
        rec->cached = (*rec->packet)->done ? (*rec->packet)->value : NUL;
    }
    return rec->cached;
}

}  // namespace

int64_t running_threads() {
    return g_plain_running.load(std::memory_order_acquire) + gc::threads::running();
}

int64_t next_thread_id() { return g_next_thread_id.fetch_add(1, std::memory_order_relaxed); }

uint64_t chunk_size(uint64_t n, uint64_t w) {
    if (n == 0) return 0;
    uint64_t k = w < n ? w : n;
    if (k == 0) k = 1;
    return (n + k - 1) / k;
}

Pval spawn(Pval callable, Pval argument) {
    Pval c = tavun_pval_deep_clone(callable);
    Pval a = tavun_pval_deep_clone(argument);
    if (gc::allocation::has_heap()) return spawn_managed(c, a, nullptr);
    return spawn_plain(c, a);
}

Pval join(Pval thread) {
    if (gc::threads::is_managed_thread(thread) && thread.payload != 0) return join_managed(thread);
    if (is_plain_thread(thread)) return join_plain(thread);
    return NUL;
}

Pval map_managed(Pval items, Pval callable) {
    if (!non_empty_array(items)) return empty_array();
    std::vector<Entry> entries = snapshot(items);
    uint64_t n = entries.size();
    uint64_t c = chunk_size(n, support::usable_processors());
    std::vector<Pval> threads;
    for (uint64_t start = 0; start < n; start += c) {
        uint64_t end = start + c < n ? start + c : n;
        TavunArray chunk = TavunArray::with_capacity(end - start);
        for (uint64_t i = start; i < end; i++)
            chunk.set(tavun_pval_deep_clone(entries[i].key), tavun_pval_deep_clone(entries[i].value));
        // Each chunk calls its own copy of the callable: a closure's bound
        // values are never shared between the chunk threads.
        threads.push_back(spawn_managed(tavun_pval_deep_clone(callable), value::from_array(chunk), map_chunk));
    }
    TavunArray result = TavunArray::with_capacity(n);
    for (Pval t : threads) {
        gc::fibers::Outcome r = gc::threads::join_parked(t);
        if (r.threw()) {
            result.free_storage();
            rethrow_value(r.value);
        }
        if (type_code(r.value) == TAVUN_T_ARRAY && r.value.payload) {
            const TavunArray* part = value::array_block(r.value);
            for (uint64_t i = 0; i < part->count(); i++) result.set(part->entries[i].key, part->entries[i].value);
        }
    }
    return value::from_array(result);
}

Pval run_managed(Pval tasks) {
    if (!non_empty_array(tasks)) return empty_array();
    std::vector<Entry> entries = snapshot(tasks);
    std::vector<Pval> threads;
    for (const Entry& e : entries)
        threads.push_back(spawn_managed(tavun_pval_deep_clone(e.value), NUL, nullptr));
    TavunArray result = TavunArray::with_capacity(entries.size());
    for (Pval t : threads) {
        gc::fibers::Outcome r = gc::threads::join_parked(t);
        if (r.threw()) {
            result.free_storage();
            rethrow_value(r.value);
        }
        result.push(r.value);
    }
    return value::from_array(result);
}

Pval map_plain(Pval items, Pval callable) {
    if (!non_empty_array(items)) return empty_array();
    std::vector<Entry> entries = snapshot(items);
    for (Entry& e : entries) {
        e.key = tavun_pval_deep_clone(e.key);
        e.value = tavun_pval_deep_clone(e.value);
    }
    uint64_t n = entries.size();
    uint64_t c = chunk_size(n, support::usable_processors());
    struct Chunk {
        std::vector<Entry> pairs;
        bool done = false;
    };
    std::vector<Chunk> results((n + c - 1) / c);
    std::vector<support::Thread> threads;
    for (uint64_t start = 0, k = 0; start < n; start += c, k++) {
        uint64_t end = start + c < n ? start + c : n;
        Pval own = tavun_pval_deep_clone(callable);
        Chunk* out = &results[k];
        const Entry* first = entries.data() + start;
        uint64_t count = end - start;
        try {
            threads.emplace_back(support::stack::thread_stack_bytes(), [=] {
                for (uint64_t i = 0; i < count; i++) {
                    Pval args[2] = {first[i].value, first[i].key};
                    out->pairs.push_back(Entry{first[i].key, call_plain(own, args, 2)});
                }
                out->done = true;
            });
        } catch (const std::system_error&) {
            fatal("failed to spawn thread");
        }
    }
    for (support::Thread& t : threads) t.join();
    TavunArray result = TavunArray::with_capacity(n);
    for (Chunk& ch : results)
        if (ch.done)
            for (Entry& e : ch.pairs) result.set(e.key, e.value);
    return value::from_array(result);
}

Pval run_plain(Pval tasks) {
    if (!non_empty_array(tasks)) return empty_array();
    std::vector<Entry> entries = snapshot(tasks);
    std::vector<std::shared_ptr<Packet>> packets;
    std::vector<support::Thread> threads;
    for (const Entry& e : entries) {
        auto p = std::make_shared<Packet>();
        packets.push_back(p);
        // Each thread calls its own copy of its callable.
        threads.push_back(start_plain(nullptr, tavun_pval_deep_clone(e.value), NUL, p));
    }
    TavunArray result = TavunArray::with_capacity(entries.size());
    for (size_t i = 0; i < threads.size(); i++) {
        threads[i].join();
        result.push(packets[i]->done ? packets[i]->value : NUL);
    }
    return value::from_array(result);
}

namespace {
thread_local bool t_persisted_scope = false;
}  // namespace

bool take_persisted_scope() {
    bool was = t_persisted_scope;
    t_persisted_scope = false;
    return was;
}

Pval thread_scope(Pval callable) {
    gc::startup::session::check_not_shut_down();
    const uint32_t outer_depth = arena::request_scope_depth();
    // A scope inside a request its thread serves (a fiber's, whose arena is
    // its own) does not end that request.
    const bool outer_request = arena::script_request_active();
    arena::begin_request_scope();
    // Ends the scope on every way out, a runtime error included. The
    // outermost scope's end asks the database layer's end of request for a
    // collection of the heap (the connections the request opened).
    struct ScopeEnd {
        bool outermost;
        ~ScopeEnd() {
            errors::set_thrown_value(NUL);
            if (outermost) db::COLLECT_AT_SCOPE_END = true;
            arena::end_request_scope();
        }
    } scope_end{outer_depth == 0 && !outer_request};
    callable::Outcome r;
    {
        gc::fibers::SuspendBarrier barrier;
        r = callable::invoke_guarded(callable, nullptr, 0);
    }
    if (outer_depth == 0) {
        // The arena is reset when this scope ends: what outlives it moves out.
        persist::persist_current_globals();
        r.value = persist::persist_scope_value(r.value);
        t_persisted_scope = true;
    }
    if (r.threw()) rethrow_value(r.value);
    return r.value;
}

}  // namespace tavun::parallel

// ---- exported entry points ----

using namespace tavun;

namespace {

// The plain form on a thread without a heap; else the managed form, under a
// native borrow of the calling mutator.
template <class Plain, class Managed>
Pval in_regime(Plain plain, Managed managed) {
    return errors::boundary([&] {
        if (!gc::allocation::has_heap()) return plain();
        gc::world::Mutator* m = gc::current_mutator();
        std::optional<gc::world::NativeBorrow> borrow;
        if (m) borrow.emplace(m->native_borrow());
        return managed();
    });
}

bool plain_alive(Pval v) {
    auto* rec = reinterpret_cast<parallel::PlainThread*>(v.payload);
    if (!rec->handle) return false;
    std::lock_guard<std::mutex> g((*rec->packet)->mu);
    return !(*rec->packet)->done;
}

}  // namespace

extern "C" {

TAVUN_API Pval tavun_thread_spawn(Pval callable, Pval argument) {
    // The new thread may keep the argument past a call it was lent to.
    value::keep_lent_shared(argument);
    return errors::boundary([&] { return parallel::spawn(callable, argument); });
}

TAVUN_API Pval tavun_thread_scope(Pval callable) {
    return errors::boundary([&] { return parallel::thread_scope(callable); });
}

TAVUN_API Pval tavun_thread_join(Pval thread) {
    return errors::boundary([&] { return parallel::join(thread); });
}

TAVUN_API Pval tavun_thread_is_alive(Pval thread) {
    if (gc::threads::is_managed_thread(thread) && thread.payload) return value::boolean(gc::threads::is_alive(thread));
    if (parallel::is_plain_thread(thread)) return value::boolean(plain_alive(thread));
    return value::boolean(false);
}

TAVUN_API Pval tavun_thread_get_id(Pval thread) {
    if (gc::threads::is_managed_thread(thread) && thread.payload) return value::integer(gc::threads::thread_id_of(thread));
    if (parallel::is_plain_thread(thread)) return value::integer(parallel::plain_of(thread)->id);
    return value::integer(0);
}

TAVUN_API Pval tavun_thread_id(void) {
    static std::atomic<int64_t> next{1};
    thread_local int64_t mine = next.fetch_add(1, std::memory_order_relaxed);
    return value::integer(mine);
}

TAVUN_API Pval tavun_thread_sleep(Pval milliseconds) {
    // An object's int form runs its cast hook (script code): under the boundary.
    int64_t ms = errors::boundary([&] { return errors::int_form(milliseconds); });
    if (ms < 0) ms = 0;
    // A thread bound to a heap sleeps parked, so that others can collect.
    gc::allocation::parked_call([ms] { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); });
    return value::null();
}

TAVUN_API Pval tavun_parallel_map(Pval items, Pval callable) {
    return in_regime([&] { return parallel::map_plain(items, callable); },
                     [&] { return parallel::map_managed(items, callable); });
}

TAVUN_API Pval tavun_parallel_run(Pval tasks) {
    return in_regime([&] { return parallel::run_plain(tasks); }, [&] { return parallel::run_managed(tasks); });
}

}  // extern "C"
