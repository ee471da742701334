/*
 * Implements the life of database records from tracking to release, on two paths. A handle for
 * which a proxy is made is traced, released, finalized and accounted through the four functions
 * that install_tables hands to the proxies. A handle without one is listed for the script request
 * and leaves the registry in end_request, except a persistent connection, which stays. Statement
 * calls take a shortcut past the registry through a record kept per thread, so the released flag
 * has to tell them that a record has left it. Registry lookups copy or move shared references out
 * under the registry mutex, and record locks are taken only after it is let go.
 */
#include "db/registry.h"

#include <algorithm>
#include <utility>

#include "arena/arena.h"
#include "db/proxies.h"
#include "db/scope_end.h"
#include "errors/errors.h"
#include "gc/shared_heap.h"
#include "gc/trace.h"
#include "support/script_local.h"
#include "value/pval.h"

namespace tavun::db {

// ---- record mutex ---------------------------------------------------------------

void RecordMutex::reentered() {
    // Raised before lock() touches the word or the owner, so the outer call on this thread still
    // holds the record and unlocks it as usual.
    errors::throw_error("Error", "database handle is in use by the call that reached it again");
}

// Relaxed order is enough for the owner test: a thread finds its own id there only if it stored it
// itself and has not unlocked since. Another thread's id, however stale, just leads on to the
// word, which decides.
bool RecordMutex::try_lock() {
    const std::thread::id self = std::this_thread::get_id();
    if (owner_.load(std::memory_order_relaxed) == self || !word_.try_lock(self)) return false;
    owner_.store(self, std::memory_order_relaxed);
    return true;
}

// ---- records ----------------------------------------------------------------------

void Pdo::rollback_open() {
    // Without a driver connection the answer counts as No, so only the flag is cleared.
    Tri open = conn ? conn->transaction_open() : Tri::No;
    // The driver's answer wins over in_tx: Yes rolls back even with the flag false, and No skips
    // the rollback even with it true. The flag decides only for Unknown.
    if (open == Tri::Yes || (open == Tri::Unknown && in_tx)) (void)conn->rollback();
    in_tx = false;
}

// Sets the same values as Pdo's member initializers. The transaction flag, persistent and the
// statement list are left as they are.
void Pdo::reset_settings() {
    last_error.reset();
    error_mode = 2;
    fetch_mode = 4;
    case_mode = 0;
    stringify = false;
}

// ---- the table ----------------------------------------------------------------------

namespace {
// The reference in rec can outlive the registry's own: a released statement's memory stays until
// this thread makes a statement call at depth 0 that replaces it.
struct KeptStatement {
    uint64_t id = 0;
    std::shared_ptr<PdoStmt> rec;
    uint32_t depth = 0;  // calls of this thread using `rec` now
};
thread_local KeptStatement t_kept;
}  // namespace

// Picks one of three sources. With statement 5 in use (depth 1), a nested call of 5 shares the
// kept record and makes the depth 2, while a nested call of 7 looks up its own reference in own_
// and leaves the depth at 1. At depth 0 a call of 7 replaces 5 as the kept record.
StatementForCall::StatementForCall(uint64_t id) {
    KeptStatement& k = t_kept;
    if (k.id == id && k.rec && !k.rec->released.load(std::memory_order_acquire)) {
        rec_ = k.rec.get();
    } else if (k.depth == 0) {
        // Replacing the reference is allowed only at depth 0, because an outer call uses the
        // record through a raw pointer that this reference keeps alive.
        k.rec = statement_by_id(id);
        k.id = k.rec ? id : 0;
        rec_ = k.rec.get();
    } else {
        own_ = statement_by_id(id);
        rec_ = own_.get();
        return;
    }
    if (rec_) {
        kept_ = true;
        k.depth++;
    }
}

// Lowers the depth only if this object raised it. The record itself stays kept for the thread's
// next call.
StatementForCall::~StatementForCall() {
    if (kept_) t_kept.depth--;
}

// Empties the record instead of relying on its destructor, since a thread's kept reference may
// hold the memory for longer. A second call finds no engine statement and skips its finalize.
void retire_statement(PdoStmt& s) {
    std::lock_guard<RecordMutex> g(s.mu);
    // The statement's engine resources go before its connection's.
    if (s.stmt) s.stmt->finalize();
    s.stmt.reset();
    s.clear_params();
    s.bound_cols.clear();
    s.row.reset();
    s.cells.clear();
    std::lock_guard<std::mutex> e(s.edges);
    s.fetch_arg = value::null();
    s.clear_keys();
}

Registry& registry() {
    // Never destroyed: records may be retired during process exit.
    static auto* r = new Registry;
    return *r;
}

// Incrementing before returning makes 1 the first id, which leaves 0 free as KeptStatement's mark
// for no record.
uint64_t next_id() {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    return ++r.counter;
}

// end_request reads and clears this in one exchange, even when no connection was tracked, so a
// request never inherits it from the one before.
thread_local bool COLLECT_AT_SCOPE_END = false;

namespace {

struct Handle {
    uint32_t code;
    uint64_t id;
    bool operator==(const Handle&) const = default;
};
// The script thread's request: a fiber's connections are its thread's.
struct RequestHandles {
    std::vector<Handle> connections;  // tracked with a proxy
    std::vector<Handle> handles;      // tracked without one
};
const support::ScriptLocal<RequestHandles> g_request;

// A persistent connection may be taken many times in one request; a single entry makes end_request
// handle it once.
void note_once(std::vector<Handle>& list, Handle h) {
    if (std::find(list.begin(), list.end(), h) == list.end()) list.push_back(h);
}

}  // namespace

void track_handle(uint32_t type_code, uint64_t id) {
    // The proxies trace and release the records from the first tracked
    // handle on.
    static std::once_flag installed;
    std::call_once(installed, install_tables);
    const bool proxied = track(type_code, id);
    // Outside a request the proxy has still been made if there is a heap; only the request's
    // bookkeeping is skipped.
    if (!arena::script_request_active()) return;
    if (proxied) {
        // Proxied statements and results are not listed, as their proxies release them.
        // Connections and databases are, because an open transaction must be rolled back at the
        // request's end and not whenever a collection comes.
        if (type_code == TAVUN_T_PDO_CONNECTION || type_code == TAVUN_T_SQLITE3_DB)
            g_request->connections.push_back({type_code, id});
    } else {
        g_request->handles.push_back({type_code, id});
    }
}

void note_reuse(uint64_t connection_id) {
    if (!arena::script_request_active()) return;
    Handle h{TAVUN_T_PDO_CONNECTION, connection_id};
    RequestHandles& r = *g_request;
    // A connection with a proxy goes to the list that is only rolled back. One without goes to
    // handles, where its persistent flag keeps it registered after the rollback.
    note_once(entry(TAVUN_T_PDO_CONNECTION, connection_id) ? r.connections : r.handles, h);
}

void end_request() {
    RequestHandles& request = *g_request;
    // The list is emptied before any rollback runs, so a handle tracked meanwhile is added to the
    // fresh list and not to the one being walked.
    std::vector<Handle> connections = std::move(request.connections);
    request.connections.clear();
    const bool collect = std::exchange(COLLECT_AT_SCOPE_END, false);
    Registry& r = registry();
    if (!connections.empty()) {
        // The thread scope's end: the request's connections are collected
        // at the heap's next safepoint instead of waiting for its growth.
        if (collect) flag_current_heap();
        // References are gathered under the registry mutex and used after it is released: a record
        // lock must not be taken while that mutex is held. Ids already gone from the registry are
        // skipped.
        std::vector<std::shared_ptr<Pdo>> pdo;
        std::vector<std::shared_ptr<Sqlite3Db>> dbs;
        {
            std::lock_guard<std::mutex> g(r.mu);
            for (const Handle& h : connections) {
                if (h.code == TAVUN_T_PDO_CONNECTION) {
                    if (auto it = r.connections.find(h.id); it != r.connections.end()) pdo.push_back(it->second);
                } else if (auto it = r.databases.find(h.id); it != r.databases.end()) {
                    dbs.push_back(it->second);
                }
            }
        }
        for (auto& p : pdo) {
            std::lock_guard<RecordMutex> g(p->mu);
            p->rollback_open();
        }
        for (auto& d : dbs) {
            std::lock_guard<RecordMutex> g(d->mu);
            int64_t n;
            // The handle is null after close, so it is tested first. The outcome of the rollback
            // is ignored.
            if (d->db && d->db->in_transaction()) (void)sqlite::exec_all(d->db, "ROLLBACK", n);
        }
    }
    std::vector<Handle> handles = std::move(request.handles);
    request.handles.clear();
    if (handles.empty()) return;
    std::vector<std::shared_ptr<void>> removed;  // SQLite3 records
    std::vector<std::shared_ptr<PdoStmt>> statements;
    std::vector<std::pair<uint64_t, std::shared_ptr<Pdo>>> pdo;
    {
        std::lock_guard<std::mutex> g(r.mu);
        // The copy in removed keeps the record alive past the erase, so no SQLite3 destructor runs
        // under the registry mutex.
        auto take = [&](auto& map, uint64_t id) {
            if (auto it = map.find(id); it != map.end()) {
                removed.push_back(it->second);
                map.erase(it);
            }
        };
        for (const Handle& h : handles) {
            switch (h.code) {
                case TAVUN_T_PDO_CONNECTION:
                    // Only copied, not erased: whether it goes depends on persistent, which is
                    // read under the record's lock, and that lock cannot be taken here.
                    if (auto it = r.connections.find(h.id); it != r.connections.end()) pdo.emplace_back(h.id, it->second);
                    break;
                case TAVUN_T_PDO_STATEMENT:
                    if (auto it = r.statements.find(h.id); it != r.statements.end()) {
                        // A thread that kept this statement does not ask the registry again, so
                        // this flag is what turns its next call away. The store pairs with the
                        // acquire load in StatementForCall.
                        it->second->released.store(true, std::memory_order_release);
                        statements.push_back(std::move(it->second));
                        r.statements.erase(it);
                    }
                    break;
                case TAVUN_T_SQLITE3_DB: take(r.databases, h.id); break;
                case TAVUN_T_SQLITE3_STMT: take(r.sqlite_statements, h.id); break;
                case TAVUN_T_SQLITE3_RESULT: take(r.results, h.id); break;
                default: break;
            }
        }
    }
    // keep[i] belongs to pdo[i]. With connections 3 (persistent) and 8 (not), keep is {true,
    // false} and only 8 is erased, yet both are rolled back below.
    std::vector<bool> keep;
    for (auto& [id, p] : pdo) {
        std::lock_guard<RecordMutex> g(p->mu);
        keep.push_back(p->persistent);
    }
    {
        std::lock_guard<std::mutex> g(r.mu);
        for (size_t i = 0; i < pdo.size(); i++)
            if (!keep[i]) r.connections.erase(pdo[i].first);
    }
    for (auto& [id, p] : pdo) {
        std::lock_guard<RecordMutex> g(p->mu);
        p->rollback_open();
    }
    for (size_t i = 0; i < pdo.size(); i++)
        if (!keep[i]) pdo[i].second.reset();
    for (const std::shared_ptr<PdoStmt>& s : statements) retire_statement(*s);
    statements.clear();
    removed.clear();
    pdo.clear();
}

// ---- the collector's side ---------------------------------------------------------

namespace {

Pval handle_value(uint64_t id, uint32_t code) { return Pval{id, code}; }

void trace_record(uint32_t code, uint64_t id, Tracer& tracer) {
    Registry& r = registry();
    if (code == TAVUN_T_PDO_STATEMENT) {
        std::shared_ptr<PdoStmt> s = statement_by_id(id);
        if (!s) return;
        gc::value_edge(tracer, handle_value(s->conn_id, TAVUN_T_PDO_CONNECTION));
        // Takes edges and not the record's mutex: a collection may start inside a method that
        // holds that mutex on this same thread, and locking it again would raise Error.
        std::lock_guard<std::mutex> g(s->edges);
        for (const BoundParam& p : s->params)
            if (p.by_ref) gc::value_edge(tracer, p.cell);
        for (const BoundColumn& c : s->bound_cols) gc::value_edge(tracer, c.cell);
        for (Pval k : s->keys) gc::value_edge(tracer, k);
        gc::value_edge(tracer, s->fetch_arg);
        if (s->stmt)
            s->stmt->each_value([](Pval v, void* t) { gc::value_edge(*static_cast<Tracer*>(t), v); }, &tracer);
    } else if (code == TAVUN_T_SQLITE3_STMT) {
        std::shared_ptr<Sqlite3Stmt> s = find_in(r.sqlite_statements, id);
        if (!s) return;
        gc::value_edge(tracer, handle_value(s->db_id, TAVUN_T_SQLITE3_DB));
        std::lock_guard<std::mutex> g(s->edges);
        for (const ParamRef& p : s->params) gc::value_edge(tracer, p.cell);
    } else if (code == TAVUN_T_SQLITE3_RESULT) {
        std::shared_ptr<Sqlite3Result> res = find_in(r.results, id);
        if (!res) return;
        gc::value_edge(tracer, handle_value(res->db_id, TAVUN_T_SQLITE3_DB));
        // A result without a statement id keeps only its database alive.
        if (res->stmt_id) gc::value_edge(tracer, handle_value(*res->stmt_id, TAVUN_T_SQLITE3_STMT));
    }
}

// The statement's script values go at once (it must hold none after its
// proxy is gone); the rest waits for the finalizer run.
std::shared_ptr<void> release_record(uint32_t code, uint64_t id) {
    Registry& r = registry();
    switch (code) {
        case TAVUN_T_PDO_STATEMENT: {
            std::shared_ptr<PdoStmt> s = take_from(r.statements, id);
            if (!s) return nullptr;
            s->released.store(true, std::memory_order_release);
            std::lock_guard<std::mutex> g(s->edges);
            // Cells are set to null in place, so the entries and the engine statement stay
            // untouched until retire_statement clears them in the finalizer run.
            for (BoundParam& p : s->params) p.cell = value::null();
            for (BoundColumn& c : s->bound_cols) c.cell = value::null();
            s->fetch_arg = value::null();
            s->clear_keys();
            return s;
        }
        case TAVUN_T_PDO_CONNECTION: {
            // No rollback happens here; the returned record is queued and finalize_record rolls it
            // back with no lock held.
            std::shared_ptr<Pdo> p = take_from(r.connections, id);
            pool_forget(id);
            return p;
        }
        // Returning null means nothing is queued for the SQLite3 kinds. The record is dropped
        // here, after take_from has let go of the registry mutex.
        case TAVUN_T_SQLITE3_DB: (void)take_from(r.databases, id); return nullptr;
        case TAVUN_T_SQLITE3_STMT: {
            // Declared outside the locked block so that the guard is released before the record,
            // and the mutex inside it, can be destroyed.
            std::shared_ptr<Sqlite3Stmt> s = take_from(r.sqlite_statements, id);
            if (s) {
                std::lock_guard<std::mutex> g(s->edges);
                s->clear_params();
            }
            return nullptr;
        }
        case TAVUN_T_SQLITE3_RESULT: (void)take_from(r.results, id); return nullptr;
        default: return nullptr;
    }
}

void finalize_record(uint32_t kind, std::shared_ptr<void>& record) {
    if (kind == RETIRED_STATEMENT) {
        auto s = std::static_pointer_cast<PdoStmt>(record);
        uint64_t conn_id, id;
        retire_statement(*s);
        conn_id = s->conn_id;
        id = s->id;
        // Finalizers may run at a safepoint inside a method of that very
        // connection (a conversion calling script code): a busy connection
        // keeps the stale id, which its next pruning drops.
        if (std::shared_ptr<Pdo> c = connection_by_id(conn_id); c && c->mu.try_lock()) {
            // Reached only with the connection still registered and its lock free. The unlock is
            // by hand because try_lock was called without a guard.
            std::erase(c->statements, id);
            c->mu.unlock();
        }
    } else {
        auto p = std::static_pointer_cast<Pdo>(record);
        std::lock_guard<RecordMutex> g(p->mu);
        p->rollback_open();
    }
    // Drops the finalizer's reference after the record's lock has been released; the record is
    // destroyed here unless someone else still holds it.
    record.reset();
}

void account_into(Account& a, uint32_t kind, const std::shared_ptr<void>& record) {
    if (kind == RETIRED_STATEMENT) {
        auto s = std::static_pointer_cast<PdoStmt>(record);
        // Trying instead of locking means accounting neither waits for a busy record nor raises
        // Error when this thread holds it. A busy record is counted without its driver's bytes and
        // its texts.
        std::unique_lock<RecordMutex> g(s->mu, std::try_to_lock);
        a.add(sizeof(PdoStmt) + s->sql.capacity() + s->params.capacity() * sizeof(BoundParam) +
              s->bound_cols.capacity() * sizeof(BoundColumn) + s->columns.capacity() * sizeof(DbColumn));
        if (g.owns_lock() && s->stmt) s->stmt->gc_account(a);
        if (g.owns_lock()) {
            // What the record's lists hold beyond their entries: bound
            // names and values, column names and types, the error's texts.
            for (const BoundParam& p : s->params) {
                if (p.by_name) a.add(p.name.capacity());
                if (p.value.tag == DbValue::Tag::Text || p.value.tag == DbValue::Tag::Blob)
                    a.add(p.value.bytes.capacity());
            }
            for (const BoundColumn& c : s->bound_cols)
                if (c.by_name) a.add(c.name.capacity());
            for (const DbColumn& c : s->columns) {
                a.add(c.name.capacity());
                for (const auto* t : {&c.decl_type, &c.table, &c.native_type})
                    if (*t) a.add((*t)->capacity());
            }
            if (s->last_error) a.add(s->last_error->sqlstate.capacity() + s->last_error->message.capacity());
        }
        // The bound parameters' key index: a node and a bucket an entry.
        if (g.owns_lock())
            a.add((s->param_at_position.size() + s->param_at_name.size()) * (sizeof(void*) * 2 + sizeof(std::string) +
                                                                               sizeof(size_t)) +
                  (s->param_at_position.bucket_count() + s->param_at_name.bucket_count()) * sizeof(void*));
    } else {
        auto p = std::static_pointer_cast<Pdo>(record);
        std::unique_lock<RecordMutex> g(p->mu, std::try_to_lock);
        a.add(sizeof(Pdo) + p->statements.capacity() * sizeof(uint64_t));
        if (g.owns_lock() && p->conn) p->conn->gc_account(a);
        if (g.owns_lock() && p->last_error) a.add(p->last_error->sqlstate.capacity() + p->last_error->message.capacity());
    }
}

// Uses a fresh Account for each record, unlike live_native_bytes, so nothing counted for one
// record is remembered for the next.
uint64_t account_record(uint32_t kind, const std::shared_ptr<void>& record) {
    Account a;
    account_into(a, kind, record);
    return a.total;
}

}  // namespace

uint64_t live_native_bytes(gc::shared::SharedHeap& heap, gc::collect::Tally& tally) {
    // The heap's tracked PDO records, looked up with no other lock held;
    // one account over them all counts a wire shared by a connection and
    // its statements once.
    std::vector<std::pair<uint32_t, std::shared_ptr<void>>> records;
    const std::vector<std::pair<uint32_t, uint64_t>> handles = handles_on_heap(&heap);
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> g(r.mu);
        for (const auto& [code, id] : handles) {
            if (code == TAVUN_T_PDO_STATEMENT) {
                if (auto it = r.statements.find(id); it != r.statements.end())
                    records.emplace_back(RETIRED_STATEMENT, it->second);
            } else if (code == TAVUN_T_PDO_CONNECTION) {
                if (auto it = r.connections.find(id); it != r.connections.end())
                    records.emplace_back(RETIRED_CONNECTION, it->second);
            }
        }
    }
    // Only the address matters, as part of the tally's key. Being static, it is the same in each
    // call, so a record met again under the same tally is not counted twice.
    static const char RECORD_IDENTITY = 0;
    Account a;
    for (const auto& [kind, record] : records)
        if (tally.first(&RECORD_IDENTITY, record.get())) account_into(a, kind, record);
    return a.total;
}

// The initializers are positional and must keep the order of TableOps' members: trace, release,
// finalize, account.
void install_tables() { install_table(TableOps{trace_record, release_record, finalize_record, account_record}); }

}  // namespace tavun::db
