// db/registry: the records behind every database handle, by id.
//
// One process-wide table holds shared cells of the PDO connection and
// statement records and of the SQLite3 database, statement and result
// records; ids come from one sequence (the first is 1) and are never reused.
// A handle value's payload is its id. A new record is inserted, then
// tracked (track_handle): with a collector heap it gets a proxy and its
// retirement is the proxy's release; without one, inside a request, the end
// of the request releases it. The end of every outermost request scope also
// rolls back what the request's connections left open (end_request).
//
// Locks: the registry mutex is held only for lookups, ids and inserts. A
// record's mutex may be held while the registry mutex is taken, never the
// other way round. Record mutexes refuse a second lock from the thread that
// holds them (a script callback reaching the handle it runs under raises
// Error instead of waiting for itself). The values a record keeps for the
// collector (bound cells, the fetch argument) sit behind a second, short
// lock of their own (`edges`), taken by the collector's trace and release
// and never held across a call.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "db/lock_word.h"
#include "db/sqlite.h"
#include "db/types.h"
#include "support/work_count.h"
#include "value/array.h"
#include "value/pval.h"

namespace tavun::gc::shared {
class SharedHeap;
}
namespace tavun::gc::collect {
struct Tally;
}

namespace tavun::db {

// A record's lock (db/lock_word.h: its first thread takes it without a
// locked instruction).
class RecordMutex {
public:
    // Raises Error when the calling thread holds it already.
    void lock() {
        const std::thread::id self = std::this_thread::get_id();
        if (owner_.load(std::memory_order_relaxed) == self) [[unlikely]]
            reentered();
        word_.lock(self);
        owner_.store(self, std::memory_order_relaxed);
    }
    // False when busy, also when the calling thread holds it.
    bool try_lock();
    void unlock() {
        owner_.store(std::thread::id(), std::memory_order_relaxed);
        word_.unlock();
    }

private:
    [[noreturn, gnu::noinline]] static void reentered();

    LockWord word_;
    std::atomic<std::thread::id> owner_{};
};

struct BoundParam {
    bool by_name = false;
    int64_t position = 0;
    std::string name;
    bool by_ref = false;
    DbValue value;             // by value
    Pval cell{0, TAVUN_T_NULL};  // by reference: the reference cell
    int64_t type = 2;
    // An entry another binding of its key replaced (PdoStmt::add_param).
    bool removed() const { return !by_name && position == 0; }
};

struct BoundColumn {
    bool by_name = false;
    int64_t number = 0;
    std::string name;
    Pval cell{0, TAVUN_T_NULL};
    std::optional<int64_t> type;
    // A name's column position, found once for the statement's columns of
    // `place_of` (PdoStmt::columns_made); none when no column has the name.
    std::optional<size_t> place;
    uint64_t place_of = UINT64_MAX;
};

// A PDO connection.
struct Pdo {
    RecordMutex mu;
    std::optional<DbError> last_error;
    std::vector<uint64_t> statements;
    std::unique_ptr<Connection> conn;
    int64_t error_mode = 2;
    int64_t fetch_mode = 4;
    int64_t case_mode = 0;
    bool stringify = false;
    bool in_tx = false;
    bool persistent = false;

    // Rolls back a transaction the driver reports open (or, when it cannot
    // tell, one the layer's flag says is open), outcome ignored; clears the
    // flag. Called with the record locked.
    void rollback_open();
    // The settings of a new connection, the last error cleared.
    void reset_settings();
};

// A fetched row's array laid out once for the statement's current keys and
// one kind of row: the keys in place, every value null, and for each store
// the row's building makes (a column's name, its position, or both, column
// by column) the entry it lands on. A row's array is a copy of the layout
// with the row's values written to those entries in that order, so a name
// used twice keeps its first place and its last value, as storing key by
// key gives.
struct RowTemplate {
    int64_t mode = -1;  // the fetch mode's row kind it was made for; -1: none
    size_t columns = 0;
    std::vector<uint32_t> targets;
    TavunArray array{};

    RowTemplate() = default;
    RowTemplate(const RowTemplate&) = delete;
    RowTemplate& operator=(const RowTemplate&) = delete;
    ~RowTemplate() { clear(); }
    void clear() {
        if (mode >= 0) array.free_storage();
        array = TavunArray{};
        mode = -1;
        targets.clear();
    }
};

// A PDO statement.
struct PdoStmt {
    RecordMutex mu;
    std::mutex edges;  // guards params' and bound_cols' cells, keys and fetch_arg
    uint64_t id = 0;
    uint64_t conn_id = 0;
    std::unique_ptr<Statement> stmt;
    std::string sql;
    // The bound parameters in the order of binding; entries replaced by a
    // later binding of their key are removed() until the list is compacted.
    std::vector<BoundParam> params;
    // Where each key's live entry of params is, by position or by name,
    // found in constant time (the comparisons counted in
    // DB_BINDING_PROBES).
    std::unordered_map<int64_t, size_t, std::hash<int64_t>,
                       support::work::CountingEqual<int64_t, support::work::DB_BINDING_PROBES>>
        param_at_position;
    std::unordered_map<std::string, size_t, std::hash<std::string>,
                       support::work::CountingEqual<std::string, support::work::DB_BINDING_PROBES>>
        param_at_name;
    size_t removed_params = 0;
    // Binds a parameter: an entry of the same key goes, and the new one is
    // appended at the end. The removed entries are dropped once they are
    // half the list, so binding stays linear in all and the list bounded.
    void add_param(BoundParam p) {
        size_t& slot = p.by_name ? param_at_name.try_emplace(p.name, SIZE_MAX).first->second
                                 : param_at_position.try_emplace(p.position, SIZE_MAX).first->second;
        if (slot != SIZE_MAX) {
            params[slot] = BoundParam{};  // removed(): no name, position 0
            removed_params++;
        }
        slot = params.size();
        params.push_back(std::move(p));
        if (removed_params < 16 || removed_params * 2 < params.size()) return;
        std::vector<BoundParam> live;
        live.reserve(params.size() - removed_params);
        for (BoundParam& q : params) {
            if (q.removed()) continue;
            (q.by_name ? param_at_name[q.name] : param_at_position[q.position]) = live.size();
            live.push_back(std::move(q));
        }
        params = std::move(live);
        removed_params = 0;
    }
    void clear_params() {
        params.clear();
        param_at_position.clear();
        param_at_name.clear();
        removed_params = 0;
    }
    std::vector<BoundColumn> bound_cols;
    // Counts the column lists `columns` has held: a bound column's place by
    // name is found once a list, not at every row.
    uint64_t columns_made = 0;
    std::vector<DbColumn> columns;
    // The keys of the rows built for `columns` (the names after case_mode),
    // made once per shape of result and traced with the edges; the case
    // mode they were made for, -1 when there are none.
    std::vector<Pval> keys;
    int64_t keys_case = -1;
    // The row arrays of those keys (their string keys are those of `keys`),
    // by kind of row: name keys, position keys, both; each with the first
    // column and without it (fetchAll's groups). Cleared with the keys.
    RowTemplate row_templates[6];
    void clear_keys() {
        keys.clear();
        keys_case = -1;
        for (RowTemplate& t : row_templates) t.clear();
    }
    // The record each row is decoded into, reused from row to row.
    std::optional<Row> row;
    // The cells of the row being built, as script values read straight
    // from the driver (Statement::next_values). Held only within one
    // method call (no safepoint in between), so never traced.
    std::vector<Pval> cells;
    std::optional<DbError> last_error;
    Pval fetch_arg{0, TAVUN_T_NULL};
    int64_t fetch_mode = 4;
    int64_t error_mode = 2;
    int64_t case_mode = 0;
    bool stringify = false;
    // Set when the record leaves the registry.
    std::atomic<bool> released{false};
};

// A SQLite3 object.
struct Sqlite3Db {
    RecordMutex mu;
    int64_t last_error_code = 0;
    std::string last_error_msg = "not an error";
    sqlite::DbRef db;  // null after close
    // The engine's extended code of the stored error (the primary code
    // when the engine reports none for it).
    int64_t last_extended_code = 0;
    bool exceptions = false;
};

// A SQLite statement shared by a SQLite3Stmt and the results made from it.
struct StmtCell {
    RecordMutex mu;
    std::unique_ptr<sqlite::SqliteStatement> stmt;
};

struct ParamRef {
    uint64_t position = 0;
    Pval cell{0, TAVUN_T_NULL};
    std::optional<int64_t> type;
};

struct Sqlite3Stmt {
    RecordMutex mu;
    std::mutex edges;  // guards params' cells
    std::string sql;
    // The variables bound by reference, at most one live entry a position,
    // in binding order, read at each execute; an entry whose position is 0
    // was removed by a later binding of its position.
    std::vector<ParamRef> params;
    // Each position's live entry of params, found in constant time (the
    // comparisons counted in DB_BINDING_PROBES).
    std::unordered_map<uint64_t, size_t, std::hash<uint64_t>,
                       support::work::CountingEqual<uint64_t, support::work::DB_BINDING_PROBES>>
        param_at;
    size_t removed_params = 0;
    // A binding of `position`: its earlier entry goes; a variable bound by
    // reference (`ref`) is appended. Removed entries are dropped once they
    // are half the list.
    void bind_param(uint64_t position, const ParamRef* ref) {
        if (auto it = param_at.find(position); it != param_at.end()) {
            params[it->second] = ParamRef{};
            removed_params++;
            if (ref) it->second = params.size();
            else param_at.erase(it);
        } else if (ref) {
            param_at.emplace(position, params.size());
        }
        if (ref) params.push_back(*ref);
        if (removed_params < 16 || removed_params * 2 < params.size()) return;
        std::vector<ParamRef> live;
        live.reserve(params.size() - removed_params);
        for (const ParamRef& p : params) {
            if (!p.position) continue;
            param_at[p.position] = live.size();
            live.push_back(p);
        }
        params = std::move(live);
        removed_params = 0;
    }
    void clear_params() {
        params.clear();
        param_at.clear();
        removed_params = 0;
    }
    std::shared_ptr<StmtCell> statement;
    uint64_t db_id = 0;
};

struct Sqlite3Result {
    RecordMutex mu;
    std::optional<uint64_t> stmt_id;
    std::vector<std::string> column_names;
    std::vector<int64_t> column_types;
    std::shared_ptr<StmtCell> statement;
    uint64_t db_id = 0;
};

struct Registry {
    std::mutex mu;
    uint64_t counter = 0;
    std::unordered_map<uint64_t, std::shared_ptr<Pdo>> connections;
    std::unordered_map<uint64_t, std::shared_ptr<PdoStmt>> statements;
    std::unordered_map<uint64_t, std::shared_ptr<Sqlite3Db>> databases;
    std::unordered_map<uint64_t, std::shared_ptr<Sqlite3Stmt>> sqlite_statements;
    std::unordered_map<uint64_t, std::shared_ptr<Sqlite3Result>> results;
};
Registry& registry();

uint64_t next_id();

template <class T>
std::shared_ptr<T> find_in(std::unordered_map<uint64_t, std::shared_ptr<T>>& map, uint64_t id) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    auto it = map.find(id);
    return it == map.end() ? nullptr : it->second;
}
// Removes the id's record from the map and hands it over (null when absent),
// so that it is dropped after the registry lock is released.
template <class T>
std::shared_ptr<T> take_from(std::unordered_map<uint64_t, std::shared_ptr<T>>& map, uint64_t id) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    auto it = map.find(id);
    if (it == map.end()) return nullptr;
    std::shared_ptr<T> out = std::move(it->second);
    map.erase(it);
    return out;
}

// A by-reference argument: the script's reference cell, and its value now.
inline bool is_ref(Pval v) { return type_code(v) == TAVUN_T_REFERENCE && v.payload; }
inline Pval deref(Pval v) { return is_ref(v) ? reinterpret_cast<RefCell*>(v.payload)->value : v; }

inline std::shared_ptr<Pdo> connection_by_id(uint64_t id) { return find_in(registry().connections, id); }
inline std::shared_ptr<PdoStmt> statement_by_id(uint64_t id) { return find_in(registry().statements, id); }
// The record of statement `id` for one method call, null when it is not
// registered. The thread keeps a reference to the statement it called last
// (touched by no other thread), so a call of that statement again takes
// neither the registry's lock nor a shared reference: no locked instruction.
// A record the thread keeps may have been released since (see
// `retire_statement`): the call checks `released` under the record's lock.
// A call nested in another for a different statement (script code run
// inside a fetch) holds a reference of its own and leaves the kept one.
class StatementForCall {
public:
    explicit StatementForCall(uint64_t id);
    ~StatementForCall();
    StatementForCall(const StatementForCall&) = delete;
    StatementForCall& operator=(const StatementForCall&) = delete;
    PdoStmt* get() const { return rec_; }

private:
    PdoStmt* rec_ = nullptr;
    std::shared_ptr<PdoStmt> own_;  // held by a nested call only
    bool kept_ = false;
};
// Gives back a released statement's engine and server resources at once,
// under its lock: a thread may keep the record itself (above) until its
// next statement call.
void retire_statement(PdoStmt& s);

// Ties a newly registered handle to the collector and to the current
// request.
void track_handle(uint32_t type_code, uint64_t id);
// Notes a persistent connection taken again for the current request, so
// that its end rolls back what this request leaves open.
void note_reuse(uint64_t connection_id);

// The end-of-request work of the database layer; at the end of an
// outermost thread scope (db/scope_end.h) it also asks for a collection of
// the current heap when the request tracked connections with a proxy.
void end_request();

// Installs the collector's side of the records (trace, release, finalize,
// accounting of the proxies; db/proxies).
void install_tables();

// The native bytes of the PDO connections and statements tracked on a heap
// (each record once per tally), for the heap's accounting.
uint64_t live_native_bytes(gc::shared::SharedHeap& heap, gc::collect::Tally& tally);

// The connection pool's side of a connection's release (db/pool).
void pool_forget(uint64_t connection_id);

}  // namespace tavun::db
