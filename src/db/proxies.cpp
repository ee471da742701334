/*
 * Ties database handles to the garbage collector through small managed proxy blocks. track
 * allocates a proxy, registers it by type and id, and counts it if it is a connection. When the
 * collector releases the block, proxy_release undoes those steps and queues statement and
 * connection records for later finalization. The work specific to each handle type goes through a
 * replaceable table of hooks, which may be absent. The connection count drives a moving limit that
 * asks the current heap for a collection when many handles are open.
 */
#include "db/proxies.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "gc/alloc.h"
#include "gc/binding.h"
#include "gc/native_roots.h"
#include "gc/protocol.h"
#include "value/pval.h"
#include "gc/shared_heap.h"
#include "support/saturating.h"

namespace tavun::db {

using gc::alloc_managed;
using gc::BlockOps;
using gc::protocol_failure;
namespace allocation = gc::allocation;
namespace native_roots = gc::native_roots;
namespace shared = gc::shared;
namespace startup = gc::startup;

bool is_database_type(uint32_t type_code) {
    switch (type_code) {
        case TAVUN_T_PDO_CONNECTION:
        case TAVUN_T_PDO_STATEMENT:
        case TAVUN_T_SQLITE3_DB:
        case TAVUN_T_SQLITE3_RESULT:
        case TAVUN_T_SQLITE3_STMT: return true;
        default: return false;
    }
}

namespace {

// ---- the installed table ---------------------------------------------------

std::atomic<const TableOps*> g_table{nullptr};
// Serialises installers only; readers load g_table without it.
std::mutex g_table_lock;

// ---- the registry ------------------------------------------------------------

struct Registry {
    std::mutex lock;
    // The type code is part of the key, so the same id may appear under different types.
    std::map<std::pair<uint32_t, uint64_t>, Entry> entries;
};
// Never destroyed: values may be traced during process exit.
Registry& registry() {
    static auto* r = new Registry;
    return *r;
}

// ---- connection count ------------------------------------------------------

// Connections before the first collection request: few enough that leaked handles get collected.
constexpr uint64_t MIN_LIMIT = 32;
std::atomic<uint64_t> g_count{0};
// The count at which the next collection is requested. It moves with g_count but does not go below
// MIN_LIMIT.
std::atomic<uint64_t> g_limit{MIN_LIMIT};

// ---- block operations --------------------------------------------------------

void proxy_trace(void* block, Tracer& tracer) {
    auto* proxy = static_cast<Proxy*>(block);
    switch (proxy->type_code) {
        case TAVUN_T_PDO_STATEMENT:
        case TAVUN_T_SQLITE3_RESULT:
        case TAVUN_T_SQLITE3_STMT:
            // Only statements and results forward to the hook; connection proxies report nothing
            // to the tracer.
            if (const TableOps* t = g_table.load(std::memory_order_acquire); t && t->trace)
                t->trace(proxy->type_code, proxy->id, tracer);
            return;
        default:
            return;
    }
}

void proxy_release(void* block) {
    auto* proxy = static_cast<Proxy*>(block);
    // The proxy owns this heap-allocated shared_ptr. It is detached first and deleted last,
    // because retire still needs the queue in between.
    std::shared_ptr<finalize::Queue>* queue = proxy->queue;
    proxy->queue = nullptr;
    const uint32_t code = proxy->type_code;
    const uint64_t id = proxy->id;
    if (code == TAVUN_T_PDO_CONNECTION || code == TAVUN_T_SQLITE3_DB) lower_connection_count();
    const TableOps* t = g_table.load(std::memory_order_acquire);
    // The hook hands over the record for this id. With no table, no hook or a null result, only
    // the count, the registry entry and the queue reference are cleaned up.
    std::shared_ptr<void> record = t && t->release ? t->release(code, id) : nullptr;
    if (record && queue) {
        if (code == TAVUN_T_PDO_STATEMENT) retire(*queue, RETIRED_STATEMENT, std::move(record));
        if (code == TAVUN_T_PDO_CONNECTION) retire(*queue, RETIRED_CONNECTION, std::move(record));
    }
    // SQLite3 objects (and a record without a queue) are dropped here.
    record.reset();
    remove_proxy(code, id);
    delete queue;
}

}  // namespace

const BlockOps PROXY_OPS{"database proxy", proxy_trace, proxy_release, nullptr, nullptr};

void install_table(const TableOps& ops) {
    // Installed tables are kept for the life of the process: a collection
    // may still read the previous one.
    static auto* installed = new std::deque<TableOps>;
    std::lock_guard<std::mutex> g(g_table_lock);
    // A deque does not move its elements on push_back, so table pointers that readers loaded
    // earlier stay valid.
    installed->push_back(ops);
    g_table.store(&installed->back(), std::memory_order_release);
}

TableOps table_ops() {
    // Callers get a copy, default-constructed while no table is installed, so they must check a
    // hook before calling it.
    const TableOps* t = g_table.load(std::memory_order_acquire);
    return t ? *t : TableOps{};
}

// ---- Retired -------------------------------------------------------------------

uint64_t Retired::gc_account() const {
    const TableOps* t = g_table.load(std::memory_order_acquire);
    // The base charge, which is also the whole result once finalize has dropped the record.
    uint64_t own = 16;
    if (!t || !t->account || !record_) return own;
    uint64_t r = t->account(kind_, record_);
    return sat_add(own, r);
}

void Retired::finalize() {
    const TableOps* t = g_table.load(std::memory_order_acquire);
    if (t && t->finalize && record_) t->finalize(kind_, record_);
    // Dropping the record makes a second finalize call do nothing.
    record_.reset();
}

void retire(const std::shared_ptr<finalize::Queue>& queue, uint32_t kind, std::shared_ptr<void> record) {
    // Without a queue the record is not finalized through the hook; this function's reference to
    // it simply ends.
    if (!queue) return;
    queue->push(std::make_unique<Retired>(kind, std::move(record)));
}

// ---- registry ----------------------------------------------------------------

void insert_proxy(uint32_t type_code, uint64_t id, uint64_t proxy, const void* heap) {
    Registry& r = registry();
    bool inserted;
    {
        std::lock_guard<std::mutex> g(r.lock);
        inserted = r.entries.emplace(std::pair{type_code, id}, Entry{proxy, heap}).second;
    }
    // emplace leaves the existing entry untouched, and the failure is raised after the lock is
    // released.
    if (!inserted) protocol_failure("duplicate database GC proxy");
}

void remove_proxy(uint32_t type_code, uint64_t id) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    r.entries.erase({type_code, id});
}

std::optional<Entry> entry(uint32_t type_code, uint64_t id) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.entries.find({type_code, id});
    if (it == r.entries.end()) return std::nullopt;
    // Returned by value, so the caller holds no lock and the entry may be removed right
    // afterwards.
    return it->second;
}

uint64_t proxy(uint32_t type_code, uint64_t id) {
    auto e = entry(type_code, id);
    // Zero means that the handle has no proxy.
    return e ? e->proxy : 0;
}

uint64_t proxy_of_value(Pval v) { return proxy(type_code(v), v.payload); }

bool owned_by_current_heap(uint64_t connection_id) {
    native_roots::HeapRef current = native_roots::current_heap();
    auto e = entry(TAVUN_T_PDO_CONNECTION, connection_id);
    // A connection without a proxy counts as owned only by a thread that has no current heap,
    // which matches track registering nothing when no heap is active.
    if (!e) return !current;
    return current && current.get() == e->heap;
}

void proxies_on_heap(const void* heap, const std::vector<uint64_t>& connection_ids, std::vector<uintptr_t>& out) {
    for (uint64_t id : connection_ids) {
        auto e = entry(TAVUN_T_PDO_CONNECTION, id);
        // Ids that are untracked or live on another heap are skipped, so the output may be shorter
        // than the input.
        if (e && e->heap == heap && e->proxy) out.push_back(e->proxy);
    }
}

std::vector<std::pair<uint32_t, uint64_t>> handles_on_heap(const void* heap) {
    std::vector<std::pair<uint32_t, uint64_t>> out;
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    // Handles come out ordered by type code and then id, the order of the map's keys.
    for (const auto& [key, e] : r.entries)
        if (e.heap == heap) out.push_back(key);
    return out;
}

// ---- tracking ------------------------------------------------------------------

bool track(uint32_t type_code, uint64_t id) {
    if (!is_database_type(type_code)) return false;
    shared::SharedHeap* heap = allocation::active_heap_core();
    if (!heap) return false;
    startup::session::check_not_shut_down();
    auto* proxy = static_cast<Proxy*>(alloc_managed(PROXY_OPS, alignof(Proxy), sizeof(Proxy)));
    // The proxy takes its own reference to the queue, so proxy_release can retire a record without
    // going back to the heap.
    proxy->queue = new std::shared_ptr<finalize::Queue>(heap->world().finalizer_queue());
    proxy->id = id;
    proxy->type_code = type_code;
    // Registered only after its fields are set, so a proxy found through the registry has its id
    // and type.
    insert_proxy(type_code, id, reinterpret_cast<uint64_t>(proxy), heap);
    if (type_code == TAVUN_T_PDO_CONNECTION || type_code == TAVUN_T_SQLITE3_DB) count_connection();
    return true;
}

uint64_t connection_count() { return g_count.load(std::memory_order_acquire); }
uint64_t tracking_limit() { return g_limit.load(std::memory_order_acquire); }

void count_connection() {
    uint64_t n = g_count.fetch_add(1, std::memory_order_acq_rel) + 1;
    uint64_t limit = g_limit.load(std::memory_order_acquire);
    while (n >= limit) {
        // The limit grows by the count or by 32, whichever is larger: the 32nd connection moves it
        // from 32 to 64, and the 64th moves it to 128. The thread whose exchange succeeds flags
        // its heap; a failed exchange reloads the limit and tests again.
        uint64_t raised = n + std::max(MIN_LIMIT, n);
        if (g_limit.compare_exchange_weak(limit, raised, std::memory_order_acq_rel)) {
            flag_current_heap();
            return;
        }
    }
}

void lower_connection_count() {
    uint64_t n = g_count.load(std::memory_order_acquire);
    // The count stops at zero instead of wrapping round.
    while (n != 0 && !g_count.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) {
    }
    uint64_t now = n == 0 ? 0 : n - 1;
    // The limit follows a falling count down to twice its value: going from 100 to 99 connections
    // caps it at 198, while 10 remaining ones give the minimum of 32. The halved comparison keeps
    // the doubling from overflowing.
    uint64_t target = std::max(MIN_LIMIT, now > UINT64_MAX / 2 ? UINT64_MAX : 2 * now);
    uint64_t limit = g_limit.load(std::memory_order_acquire);
    while (limit > target && !g_limit.compare_exchange_weak(limit, target, std::memory_order_acq_rel)) {
    }
}

void flag_current_heap() {
    shared::SharedHeap* heap = allocation::active_heap_core();
    // Only marks pressure on the heap's schedule; nothing happens on a thread without an active
    // heap or when scheduling is disabled.
    if (heap && heap->schedule().enabled()) heap->schedule().set_pressure(true);
}

void reset_connection_count_for_tests() {
    g_count.store(0, std::memory_order_release);
    g_limit.store(MIN_LIMIT, std::memory_order_release);
}

}  // namespace tavun::db
