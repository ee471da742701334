// db/proxies: collector proxies of database handles (PDO connections and
// statements, SQLite3 databases, results and statements).
//
// A tracked handle has one 24-byte proxy block on the heap of the thread
// that tracked it, entered in the database registry under (type code, id)
// together with that heap's identity. The database layer registers one
// resource kind per handle type (its module record), whose proxy lookup is
// this registry, so gc::value_edge maps a handle value to its proxy. The proxy's trace reports what the handle keeps alive (a
// statement its connection, a result its statement and database, bound
// reference cells), so a statement keeps its connection alive while the
// statement is reachable. When the proxy is freed, its release removes the
// handle from the database module's tables and queues the PDO records as
// Retired finalizers on the proxy's finalizer queue: statements (order key
// 0) are finalized before connections (order key 1) of the same batch, after
// the world has restarted.
//
// The database tables belong to the database module, which installs its side
// with install_table; without it the proxies trace nothing and their
// release only lowers the connection count and removes the registry entry.
//
// Connection count: the tracked PDO connections and SQLite3 databases, with
// a tracking limit that starts at 32. Reaching the limit raises it to
// count + max(32, count) and asks the current heap to collect soon (its
// schedule's pressure flag); each released connection or database lowers
// the count and brings the limit down to max(32, 2 x count) when it is
// above that.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <optional>

#include "gc/finalize.h"
#include "gc/trace.h"
#include "tavun.h"

namespace tavun::db {

namespace finalize = gc::finalize;
using gc::Tracer;

struct Proxy {
    std::shared_ptr<finalize::Queue>* queue;  // boxed counted reference
    uint64_t id;
    uint32_t type_code;
};
static_assert(sizeof(Proxy) == 24);

// Whether the type code is one of the five tracked database handle types.
bool is_database_type(uint32_t type_code);

// Retired kinds.
inline constexpr uint32_t RETIRED_CONNECTION = 0;
inline constexpr uint32_t RETIRED_STATEMENT = 1;

// The database module's side of the proxies. Every operation may be null.
struct TableOps {
    // Reports the edges of handle (type code, id) through gc::value_edge or
    // Tracer::mark, with the handle's record locked: a PDO statement (12)
    // its connection (a type-11 value), its by-reference bound cells and its
    // further value; a SQLite3 result (23) its database (22) and statement
    // (24); a SQLite3 statement (24) its database and bound cells. Nothing
    // for an id no longer in its table, nor for types 11 and 22. Runs during
    // marking, under the heap lock: it may take only record and table locks.
    void (*trace)(uint32_t type_code, uint64_t id, Tracer& tracer);
    // Removes the handle from its table and does the native part of its
    // release: a statement's bindings and further value dropped and its id
    // removed from its connection's statement list; a connection's pool
    // entries removed; SQLite3 objects dropped. Returns the PDO record to
    // retire (types 11 and 12) when the id was in its table, else null.
    std::shared_ptr<void> (*release)(uint32_t type_code, uint64_t id);
    // Retired::finalize of a PDO record: a statement's driver finalize; a
    // connection's rollback of an open transaction. Runs with no lock held.
    void (*finalize)(uint32_t kind, std::shared_ptr<void>& record);
    // The record's own accounting for pending-finalizer bytes.
    uint64_t (*account)(uint32_t kind, const std::shared_ptr<void>& record);
};
void install_table(const TableOps& ops);
TableOps table_ops();

// A retired PDO statement or connection waiting for its finalizer run.
class Retired final : public finalize::NativeFinalizer {
public:
    Retired(uint32_t kind, std::shared_ptr<void> record) : kind_(kind), record_(std::move(record)) {}
    uint64_t gc_account() const override;
    uint64_t order_key() const override { return 1 - kind_; }
    void finalize() override;
    uint32_t kind() const { return kind_; }

private:
    uint32_t kind_;
    std::shared_ptr<void> record_;
};

// Queues a Retired for the record on `queue` (nothing without a queue).
void retire(const std::shared_ptr<finalize::Queue>& queue, uint32_t kind, std::shared_ptr<void> record);

// The collector side of db::track, for a handle already in its table: on a
// thread with a current heap, a proxy for (type code, id) is allocated on
// that heap (the allocation path's protocol checks apply; "PHP entry after
// parent GC shutdown" once the parent has finished) and entered with the
// heap in the registry ("duplicate database GC proxy" when present); types
// 11 and 22 also count a connection. Returns whether a proxy was made
// (false: no heap, or not a database type).
bool track(uint32_t type_code, uint64_t id);

// Enters / forgets (type code, id) -> proxy of heap `heap` (its identity);
// each takes the registry's mutex for the change only.
void insert_proxy(uint32_t type_code, uint64_t id, uint64_t proxy, const void* heap = nullptr);
void remove_proxy(uint32_t type_code, uint64_t id);
// The proxy of (type code, id), 0 when absent; with its heap.
uint64_t proxy(uint32_t type_code, uint64_t id);
struct Entry {
    uint64_t proxy = 0;
    const void* heap = nullptr;
};
std::optional<Entry> entry(uint32_t type_code, uint64_t id);
// The resource kinds' proxy lookup: proxy(type code of v, payload).
uint64_t proxy_of_value(Pval v);

// Whether PDO connection `id` may be used on this thread: a registered
// connection when its proxy belongs to the thread's current heap, an
// unregistered one only on a thread without a heap.
bool owned_by_current_heap(uint64_t connection_id);

// The proxy addresses of those PDO connections among `connection_ids` whose
// proxies belong to `heap` (the connection pool's root source).
void proxies_on_heap(const void* heap, const std::vector<uint64_t>& connection_ids, std::vector<uintptr_t>& out);
// The (type code, id) of every handle tracked with a proxy on `heap`.
std::vector<std::pair<uint32_t, uint64_t>> handles_on_heap(const void* heap);

// The connection count and its tracking limit.
uint64_t connection_count();
uint64_t tracking_limit();
// Adds one connection; at the limit raises it and sets the current heap's
// collection pressure (when its schedule is enabled).
void count_connection();
// Removes one connection and lowers the limit to max(32, 2 x count) when
// above it.
void lower_connection_count();
// Sets the current heap's collection pressure when its schedule is enabled.
void flag_current_heap();

// The block operations of database proxies (trace and release by type code,
// no external bytes, never retained).
extern const gc::BlockOps PROXY_OPS;

// Test support: count 0, limit 32.
void reset_connection_count_for_tests();

}  // namespace tavun::db
