/*
 * Lends database connections and takes them back, tracking them by id in an idle list and an
 * in-use map under one mutex. get moves a matching idle entry to the map or creates a connection,
 * and release moves it back. Ownership goes by collector heap, so a thread reuses, clears and
 * counts only connections that belong to its own heap. That check takes the proxy registry's lock
 * while the pool mutex is held, so code holding that lock must not enter the pool.
 */
#include "db/pool.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

#include "arena/arena.h"
#include "db/pdo.h"
#include "db/proxies.h"
#include "db/registry.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"

namespace tavun::db {

namespace {

struct PoolState {
    std::mutex mu;
    std::vector<std::pair<std::string, uint64_t>> idle;  // in the order given back
    // Connection id to persistent key, kept so that release can file the connection under the same
    // key without seeing its credentials again.
    std::map<uint64_t, std::string> in_use;
};
PoolState& state() {
    static auto* s = new PoolState;
    return *s;
}

Pval option(Pval options, std::string_view key) {
    auto v = value::lookup_str_key(options, key);
    return v ? *v : value::null();
}

// Null and missing credentials become empty text, so they give the same key as an empty string.
std::string text_of(Pval v) { return value::is_nullish(v) ? std::string() : value::to_string_lossy(v); }

}  // namespace

void pool_forget(uint64_t id) {
    PoolState& p = state();
    std::lock_guard<std::mutex> g(p.mu);
    p.in_use.erase(id);
    std::erase_if(p.idle, [&](const auto& e) { return e.second == id; });
}

namespace pool {

Pval get(Pval dsn, Pval options) {
    Pval user = option(options, "username"), password = option(options, "password");
    const std::string key = persistent_key(value::to_string_lossy(dsn), text_of(user), text_of(password));
    PoolState& p = state();
    for (;;) {
        uint64_t id = 0;
        {
            std::lock_guard<std::mutex> g(p.mu);
            // The search starts at the front, so the matching connection given back longest ago is
            // lent first.
            auto it = std::find_if(p.idle.begin(), p.idle.end(),
                                   [&](const auto& e) { return e.first == key && owned_by_current_heap(e.second); });
            if (it == p.idle.end()) break;
            id = it->second;
            p.idle.erase(it);
        }
        bool alive = false;
        // The entry has already left the idle list, so no other thread can pick it. The ping runs
        // without the pool mutex, and a slow server does not block other borrowers.
        if (std::shared_ptr<Pdo> rec = connection_by_id(id)) {
            std::lock_guard<RecordMutex> g(rec->mu);
            alive = rec->conn->ping();
        }
        // A dead connection falls through to take_from and the loop tries the next match. Each
        // pass removes one idle entry.
        if (alive) {
            std::lock_guard<std::mutex> g(p.mu);
            p.in_use[id] = key;
            return Pval{id, TAVUN_T_PDO_CONNECTION};
        }
        (void)take_from(registry().connections, id);
    }
    Pval made;
    {
        arena::ScopeSuspension outlive_request;
        made = create(dsn, user, password, value::null());
    }
    if (std::shared_ptr<Pdo> rec = connection_by_id(made.payload)) {
        std::lock_guard<RecordMutex> g(rec->mu);
        rec->persistent = true;
    }
    std::lock_guard<std::mutex> g(p.mu);
    p.in_use[made.payload] = key;
    return made;
}

bool release(Pval handle) {
    if (type_code(handle) != TAVUN_T_PDO_CONNECTION) return false;
    std::shared_ptr<Pdo> rec = connection_by_id(handle.payload);
    if (!rec) return false;
    {
        std::lock_guard<RecordMutex> g(rec->mu);
        // Only an open transaction is undone; the settings the borrower
        // made (error and fetch modes, case, stringify, the last error)
        // stay with the connection.
        rec->rollback_open();
    }
    PoolState& p = state();
    std::lock_guard<std::mutex> g(p.mu);
    auto it = p.in_use.find(handle.payload);
    // A second release of the same handle stops here, because the first removed its in-use entry.
    // This keeps one connection from being listed idle twice.
    if (it == p.in_use.end()) return false;
    p.idle.emplace_back(std::move(it->second), handle.payload);
    p.in_use.erase(it);
    return true;
}

void clear() {
    std::vector<uint64_t> taken;
    PoolState& p = state();
    {
        std::lock_guard<std::mutex> g(p.mu);
        std::erase_if(p.idle, [&](const auto& e) {
            if (!owned_by_current_heap(e.second)) return false;
            taken.push_back(e.second);
            return true;
        });
    }
    // Declared outside the block below so that any connection destroyed by this call is destroyed
    // after the registry lock is released.
    std::vector<std::shared_ptr<Pdo>> removed;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> g(r.mu);
        for (uint64_t id : taken)
            if (auto it = r.connections.find(id); it != r.connections.end()) {
                removed.push_back(std::move(it->second));
                r.connections.erase(it);
            }
    }
}

Pval stats() {
    int64_t active = 0, idle = 0;
    {
        PoolState& p = state();
        std::lock_guard<std::mutex> g(p.mu);
        for (const auto& e : p.idle) idle += owned_by_current_heap(e.second);
        for (const auto& e : p.in_use) active += owned_by_current_heap(e.first);
    }
    TavunArray out = TavunArray::with_capacity(3);
    out.set(value::from_str("active"), value::integer(active));
    out.set(value::from_str("idle"), value::integer(idle));
    out.set(value::from_str("total"), value::integer(active + idle));
    return value::from_array(out);
}

void collect_roots(gc::shared::SharedHeap& heap, std::vector<uintptr_t>& out) {
    // Borrowed connections are reported as well as idle ones. The ids are copied so that the pool
    // mutex is free before the proxy lookups start.
    std::vector<uint64_t> ids;
    {
        PoolState& p = state();
        std::lock_guard<std::mutex> g(p.mu);
        for (const auto& e : p.idle) ids.push_back(e.second);
        for (const auto& e : p.in_use) ids.push_back(e.first);
    }
    proxies_on_heap(&heap, ids, out);
}

}  // namespace pool

}  // namespace tavun::db
