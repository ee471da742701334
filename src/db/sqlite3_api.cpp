/*
 * Serves the methods of three script-visible handle kinds: SQLite3 databases, their prepared
 * statements and their results. A handle is a Pval holding a registry id and a type tag;
 * call_method picks the handler by the tag, and the handler finds the record by the id. A
 * database's query, or a statement's execute, leads to a result that shares ownership of the
 * StmtCell it steps through. Each record has its own lock and the cell another, so a statement's
 * engine work is done under the cell's lock. Database and execute failures are noted in the
 * database record, then reported as a warning or an exception.
 */
#include "db/sqlite3_api.h"

#include <sqlite3.h>

#include <charconv>
#include <mutex>

#include "db/pdo.h"
#include "db/registry.h"
#include "db/sqlite.h"
#include "diag/diag.h"
#include "errors/errors.h"
#include "module/module.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"

namespace tavun::db::sqlite3_api {

namespace {

using sqlite::SqliteStatement;

// Thrown as an Error when a handle's id has no record in the registry. The database text also
// covers a record that is still registered but whose connection was dropped by close.
constexpr const char* DB_DEAD = "The SQLite3 object has not been correctly initialised or is already closed";
constexpr const char* STMT_DEAD = "The SQLite3Stmt object has not been correctly initialised or is already closed";
constexpr const char* RESULT_DEAD = "The SQLite3Result object has not been correctly initialised or is already closed";


// Called with the database's record lock held, since it writes the error fields. The low byte of
// an engine code is its primary code: a unique-constraint failure, 2067, is kept as 19. An error
// without a code counts as 1, the engine's general error.
void store_error(Sqlite3Db& d, const DbError& e) {
    d.last_error_code = e.code ? (*e.code & 0xFF) : 1;
    d.last_error_msg = e.message;
    d.last_extended_code = d.last_error_code;
    if (d.db && d.db->handle) {
        std::lock_guard<sqlite::EngineLock> held(d.db->engine);
        const int extended = sqlite3_extended_errcode(d.db->handle);
        // The connection reports the extended code of its latest call, which need not be the call
        // that failed. It is taken only when its low byte agrees, as 2067 does with 19; otherwise
        // the primary code stands in for it.
        if ((extended & 0xFF) == d.last_error_code) d.last_extended_code = extended;
    }
}

// The warning or, with exceptions on, the Exception; false when it returns.
Pval report(uint64_t db_id, std::string_view prefix, const std::string& message) {
    // The setting is copied out under the lock so that the lock is free again before anything is
    // thrown or warned. A database no longer registered counts as having exceptions off.
    bool exceptions = false;
    if (auto d = find_in(registry().databases, db_id)) {
        std::lock_guard<RecordMutex> g(d->mu);
        exceptions = d->exceptions;
    }
    if (exceptions) throw_exception("Exception", message, value::integer(0));
    diag::warning(std::string(prefix) + "(): " + message);
    return value::boolean(false);
}

// Turns a script value into an engine value for binding. A given type decides the conversion;
// without one the value's own type does, so true binds as integer 1 when untyped and as text under
// SQLITE_TEXT.
DbValue convert_bind_value(Pval v, std::optional<int64_t> type) {
    // Null binds null whatever the type asks (php-cli's sqlite3 too).
    if (value::is_nullish(v)) return DbValue::null();
    if (type) {
        switch (*type) {
            case SQLITE_INTEGER: return DbValue::integer(value::to_int(v));
            case SQLITE_FLOAT: return DbValue::real(value::to_float(v));
            case SQLITE_BLOB: return DbValue::blob(value::string_arg(v));
            case SQLITE_NULL: return DbValue::null();
            // SQLITE_TEXT lands here, and so does a number that is none of the engine's types.
            default: return DbValue::text(value::string_arg(v));
        }
    }
    switch (type_code(v)) {
        case TAVUN_T_ABSENT:
        case TAVUN_T_NULL: return DbValue::null();
        case TAVUN_T_BOOL: return DbValue::integer(v.payload ? 1 : 0);
        case TAVUN_T_INT: return DbValue::integer(value::int_of(v));
        case TAVUN_T_FLOAT: return DbValue::real(value::float_of(v));
        default: return DbValue::text(value::string_arg(v));
    }
}

// Wraps an executed statement in a result handle. The column names are copied at this point, so
// numColumns and columnName answer later without taking the cell's lock. `stmt_id` is empty for a
// result of SQLite3::query, which has no statement handle behind it.
Pval create_result(std::shared_ptr<StmtCell> cell, std::optional<uint64_t> stmt_id, uint64_t db_id) {
    auto res = std::make_shared<Sqlite3Result>();
    {
        std::lock_guard<RecordMutex> g(cell->mu);
        for (const DbColumn& c : cell->stmt->columns()) res->column_names.push_back(c.name);
    }
    res->stmt_id = stmt_id;
    // The cell may be moved only after the block above has ended, because the guard there still
    // refers to the cell's mutex.
    res->statement = std::move(cell);
    res->db_id = db_id;
    const uint64_t id = next_id();
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> g(r.mu);
        // The record is filled in completely before it enters the map, so a thread that finds the
        // id sees a finished result.
        r.results[id] = res;
    }
    track_handle(TAVUN_T_SQLITE3_RESULT, id);
    return Pval{id, TAVUN_T_SQLITE3_RESULT};
}

// ---- SQLite3 ----------------------------------------------------------------------

bool known_db_method(const std::string& m) {
    // Compared exactly, so names must arrive in lower case. A name listed here also needs its own
    // branch in database_method: the last `else` there takes whatever is left and answers it as
    // version.
    static const char* const NAMES[] = {"exec",          "query",         "querysingle",   "prepare",
                                        "close",         "changes",       "lastinsertrowid", "lasterrorcode",
                                        "lastextendederrorcode", "lasterrormsg", "busytimeout", "enableexceptions",
                                        "escapestring",  "version"};
    for (const char* n : NAMES)
        if (m == n) return true;
    return false;
}

// Runs one method under the record's lock. Most branches set `result` or `failure` and meet at the
// common end, which updates the stored error; a query or prepare that hands out a new handle
// returns early instead.
Pval database_method(uint64_t id, const std::string& m, const Pval* args, size_t count) {
    std::shared_ptr<Sqlite3Db> rec = find_in(registry().databases, id);
    if (!rec) errors::throw_error("Error", DB_DEAD);
    std::unique_lock<RecordMutex> lock(rec->mu);
    Sqlite3Db& d = *rec;
    // The methods named here work without a connection, so they stay usable after close. This test
    // comes before the name check, so on a closed database even an unknown name gets the
    // closed-object error.
    if (!d.db && m != "close" && m != "version" && m != "escapestring" && m != "enableexceptions") {
        lock.unlock();
        errors::throw_error("Error", DB_DEAD);
    }
    if (!known_db_method(m)) {
        lock.unlock();
        undefined_method("SQLite3", m);
    }
    Pval a0 = arg(args, count, 0);
    std::optional<DbError> failure;  // the failure exit
    std::string message, prefix;
    Pval result = value::null();
    // The three error getters must not wipe what they report. Other methods that succeed and reach
    // the end set the stored error back to "not an error".
    bool reset_error = m != "lasterrormsg" && m != "lasterrorcode" && m != "lastextendederrorcode";
    const sqlite::DbRef& db = d.db;
    if (m == "exec") {
        int64_t n;
        if (Err e = sqlite::exec_all(db, value::string_arg(a0), n)) {
            failure = e;
            message = e->message;
            prefix = "SQLite3::exec";
        }
        result = value::boolean(true);
    } else if (m == "query" || m == "querysingle") {
        prefix = m == "query" ? "SQLite3::query" : "SQLite3::querySingle";
        // For querySingle the statement stays owned by this block and is destroyed at its end; for
        // query it moves into a cell that the result keeps.
        std::unique_ptr<SqliteStatement> stmt;
        size_t consumed = 0;
        if (Err e = sqlite::prepare(db, value::string_arg(a0), stmt, consumed)) {
            // Worded as prepare's, as php-cli's sqlite3 does for both.
            failure = e;
            // Stored ahead of the common exit because the message quotes last_error_code, which
            // this call sets. The exit then stores the same error again.
            store_error(d, *e);
            message = "Unable to prepare statement: " + std::to_string(d.last_error_code) + ", " + e->message;
        } else if (!stmt) {
            // Text with no statement in it, such as a lone comment, answers false without a
            // warning and counts as no error.
            result = value::boolean(false);
        } else if (Err e = stmt->execute()) {
            failure = e;
            message = "Unable to execute statement: " + e->message;
        } else if (m == "query") {
            auto cell = std::make_shared<StmtCell>();
            cell->stmt = std::move(stmt);
            // The record is not needed past this point, so its lock is released before
            // create_result takes the cell's lock and the registry's.
            lock.unlock();
            return create_result(std::move(cell), std::nullopt, id);
        } else {
            // With a true second argument querySingle answers the first row as an array keyed by
            // column name, otherwise just the row's first value. When there is no row these become
            // an empty array and null, which keeps "no row" apart from the false of a failure.
            const bool entire = count >= 2 && value::is_truthy(arg(args, count, 1));
            std::vector<DbColumn> cols = stmt->columns();
            std::optional<Row> row;
            if (Err e = stmt->next_row(row)) {
                failure = e;
                message = e->message;
            } else if (!row) {
                result = entire ? value::from_array(TavunArray::with_capacity(0)) : value::null();
            } else if (entire) {
                TavunArray out = TavunArray::with_capacity(row->size());
                for (size_t i = 0; i < std::min(cols.size(), row->size()); i++)
                    out.set(value::from_str(cols[i].name), (*row)[i].to_pval());
                result = value::from_array(out);
            } else {
                result = row->empty() ? value::null() : (*row)[0].to_pval();
            }
        }
    } else if (m == "prepare") {
        // Kept on the statement record as the whole text given. getSQL does not read it; it asks
        // the prepared statement, which holds the first statement only.
        std::string sql = value::to_string_lossy(a0);
        std::unique_ptr<SqliteStatement> stmt;
        size_t consumed = 0;
        if (Err e = sqlite::prepare(db, value::string_arg(a0), stmt, consumed)) {
            failure = e;
            store_error(d, *e);
            message = "Unable to prepare statement: " + std::to_string(d.last_error_code) + ", " + e->message;
            prefix = "SQLite3::prepare";
        } else if (!stmt) {
            result = value::boolean(false);
        } else {
            // The new statement is still known to this thread alone, so the database lock can go
            // before the registry lock is taken.
            lock.unlock();
            auto s = std::make_shared<Sqlite3Stmt>();
            s->sql = std::move(sql);
            s->statement = std::make_shared<StmtCell>();
            s->statement->stmt = std::move(stmt);
            s->db_id = id;
            const uint64_t sid = next_id();
            {
                Registry& r = registry();
                std::lock_guard<std::mutex> g(r.mu);
                r.sqlite_statements[sid] = s;
            }
            track_handle(TAVUN_T_SQLITE3_STMT, sid);
            return Pval{sid, TAVUN_T_SQLITE3_STMT};
        }
    } else if (m == "close") {
        // Drops this record's share of the connection. Statements hold shares of their own, so the
        // engine handle closes once the last of them is gone. The record stays registered, which
        // lets later calls find it and be refused.
        d.db.reset();
        result = value::boolean(true);
    } else if (m == "changes") {
        result = value::integer(db->changes());
    } else if (m == "lastinsertrowid") {
        result = value::integer(db->last_insert_rowid());
    } else if (m == "lasterrorcode") {
        result = value::integer(d.last_error_code);
    } else if (m == "lastextendederrorcode") {
        result = value::integer(d.last_extended_code);
    } else if (m == "lasterrormsg") {
        result = value::from_str(d.last_error_msg);
    } else if (m == "busytimeout") {
        int64_t ms = value::is_nullish(a0) ? 0 : value::to_int(a0);
        // This calls the engine directly instead of through the driver, so the engine lock has to
        // be taken here. It nests inside the record lock, the same order as in store_error.
        std::lock_guard<sqlite::EngineLock> held(db->engine);
        result = value::boolean(sqlite3_busy_timeout(db->handle, static_cast<int>(ms)) == SQLITE_OK);
    } else if (m == "enableexceptions") {
        // Answers the previous setting, so it must be read before the next line overwrites it.
        result = value::boolean(d.exceptions);
        d.exceptions = !value::is_nullish(a0) && value::is_truthy(a0);
    } else if (m == "escapestring") {
        result = value::from_string(escape(value::string_arg(a0)));
    } else {  // version
        result = version_array();
    }
    if (failure) {
        store_error(d, *failure);
        // report looks the database up by id and locks the record itself, so the lock is given up
        // first, once the error is stored.
        lock.unlock();
        return report(id, prefix, message);
    }
    if (reset_error) {
        d.last_error_code = 0;
        d.last_extended_code = 0;
        d.last_error_msg = "not an error";
    }
    return result;
}

// ---- SQLite3Stmt ------------------------------------------------------------------

Pval statement_method(uint64_t id, const std::string& m, const Pval* args, size_t count) {
    // Holding the shared pointer keeps the record alive for the whole call, even if another thread
    // closes the statement meanwhile.
    std::shared_ptr<Sqlite3Stmt> rec = find_in(registry().sqlite_statements, id);
    if (!rec) errors::throw_error("Error", STMT_DEAD);
    Pval a0 = arg(args, count, 0), a1 = arg(args, count, 1);
    if (m == "bindvalue" || m == "bindparam") {
        std::optional<int64_t> type;
        if (count >= 3 && !value::is_nullish(args[2])) type = value::to_int(args[2]);
        // bindParam's type is text unless given; bindValue's follows the value.
        if (!type && m == "bindparam") type = SQLITE_TEXT;
        // A bindParam argument that is a reference is not read now; it is stored, and execute
        // reads it. After bindParam(1, $x), setting $x to 5 before execute binds the text "5".
        // Anything else is converted and bound at once.
        const bool deferred = m == "bindparam" && is_ref(a1);
        uint64_t position = 0;
        {
            std::lock_guard<RecordMutex> g(rec->statement->mu);
            SqliteStatement& st = *rec->statement->stmt;
            if (type_code(a0) == TAVUN_T_INT) {
                int64_t p = value::int_of(a0);
                // Positions count from 1: with two parameters, 1 and 2 are accepted, while 0 and 3
                // answer false.
                if (p < 1 || static_cast<uint64_t>(p) > st.param_count()) return value::boolean(false);
                position = static_cast<uint64_t>(p);
            } else {
                // A name is looked up as given only with a leading colon or
                // at sign; any other, a dollar sign's too, gets a colon in
                // front (php-cli's sqlite3 does so).
                std::string name = value::to_string_lossy(a0);
                // So "id" is looked up as ":id" and "$id" as ":$id", while "@id" stays as it is.
                if (name.empty() || (name[0] != ':' && name[0] != '@')) name.insert(0, 1, ':');
                auto found = st.param_index_exact(name);
                if (!found) return value::boolean(false);
                position = *found;
            }
            if (!deferred && st.bind(position, convert_bind_value(deref(a1), type))) return value::boolean(false);
        }
        // The cell's lock has been released by now; record and cell locks are not held together in
        // this function. The parameter list is changed under both `mu` and `edges`, taken in this
        // order here and in clear.
        std::lock_guard<RecordMutex> g(rec->mu);
        std::lock_guard<std::mutex> e(rec->edges);
        const ParamRef ref{position, a1, type};
        rec->bind_param(position, deferred ? &ref : nullptr);
        return value::boolean(true);
    }
    if (m == "execute") {
        std::vector<ParamRef> params;
        std::shared_ptr<StmtCell> cell;
        uint64_t db_id;
        {
            std::lock_guard<RecordMutex> g(rec->mu);
            // Execute works on a copy of the list, so the record's lock is free again before the
            // cell's lock is taken for the run.
            params = rec->params;
            cell = rec->statement;
            db_id = rec->db_id;
        }
        Err e;
        {
            // One hold of the cell's lock covers the deferred binds and the run, so another thread
            // cannot rebind between them.
            std::lock_guard<RecordMutex> g(cell->mu);
            // References are read here, at each execute, so a loop can change its variables and
            // run the statement again. Entries with position 0 are skipped, and a bind that fails
            // does not stop the run.
            for (const ParamRef& p : params)
                if (p.position) (void)cell->stmt->bind(p.position, convert_bind_value(deref(p.cell), p.type));
            e = cell->stmt->execute();
        }
        // The result shares the cell rather than copying it. Results from repeated executes of one
        // statement therefore step the same cursor, and running it again affects the earlier ones
        // too.
        if (!e) return create_result(std::move(cell), id, db_id);
        std::string message = "Unable to execute statement: " + e->message;
        // The error belongs to the database, where lastErrorCode and lastErrorMsg look for it. If
        // that record is gone, the failure is still reported.
        if (auto d = find_in(registry().databases, db_id)) {
            std::lock_guard<RecordMutex> g(d->mu);
            store_error(*d, *e);
        }
        return report(db_id, "SQLite3Stmt::execute", message);
    }
    if (m == "readonly" || m == "paramcount" || m == "reset") {
        std::lock_guard<RecordMutex> g(rec->statement->mu);
        SqliteStatement& st = *rec->statement->stmt;
        if (m == "readonly") return value::boolean(st.readonly());
        if (m == "paramcount") return value::integer(static_cast<int64_t>(st.param_count()));
        st.close_cursor();
        return value::boolean(true);
    }
    if (m == "getsql") {
        // getSQL(true): the engine's text of the statement with the values
        // bound now written in.
        if (count >= 1 && value::is_truthy(a0)) {
            std::lock_guard<RecordMutex> g(rec->statement->mu);
            std::optional<std::string> expanded = rec->statement->stmt->expanded_sql();
            return expanded ? value::from_str(*expanded) : value::boolean(false);
        }
        // The statement's own text: the first statement of what prepare
        // was given, as php-cli's sqlite3 answers it.
        std::lock_guard<RecordMutex> g(rec->statement->mu);
        return value::from_str(rec->statement->stmt->sql());
    }
    if (m == "clear") {
        {
            // Stored references have to go as well as the bound values; otherwise the next execute
            // would bind them again.
            std::lock_guard<RecordMutex> g(rec->mu);
            std::lock_guard<std::mutex> e(rec->edges);
            rec->clear_params();
        }
        std::lock_guard<RecordMutex> g(rec->statement->mu);
        rec->statement->stmt->clear_bindings();
        return value::boolean(true);
    }
    // Only the handle's record leaves the registry. Results made from the statement share its cell
    // and can still be fetched from.
    if (m == "close") {
        (void)take_from(registry().sqlite_statements, id);
        return value::boolean(true);
    }
    undefined_method("SQLite3Stmt", m);
}

// ---- SQLite3Result ----------------------------------------------------------------

int64_t type_code_of(const DbValue& v) {
    // Booleans are reported as integers because the engine has no boolean type.
    switch (v.tag) {
        case DbValue::Tag::Bool:
        case DbValue::Tag::Int: return SQLITE_INTEGER;
        case DbValue::Tag::Float: return SQLITE_FLOAT;
        case DbValue::Tag::Text: return SQLITE_TEXT;
        case DbValue::Tag::Blob: return SQLITE_BLOB;
        case DbValue::Tag::Null: return SQLITE_NULL;
    }
    return SQLITE_NULL;
}

Pval result_method(uint64_t id, const std::string& m, const Pval* args, size_t count) {
    std::shared_ptr<Sqlite3Result> rec = find_in(registry().results, id);
    if (!rec) errors::throw_error("Error", RESULT_DEAD);
    Pval a0 = arg(args, count, 0);
    // Handled before the record's lock is taken. `rec` keeps the result alive until the return,
    // after it has left the registry.
    if (m == "finalize") {
        (void)take_from(registry().results, id);
        return value::boolean(true);
    }
    std::lock_guard<RecordMutex> g(rec->mu);
    Sqlite3Result& res = *rec;
    if (m == "fetcharray") {
        // Bit 1 asks for keys by column name and bit 2 for keys by position; null means both. With
        // mode 3, a row of 7 and 'x' in columns id and name gives 0 => 7, id => 7, 1 => 'x', name
        // => 'x'.
        const int64_t mode = value::is_nullish(a0) ? 3 : value::to_int(a0);
        std::optional<Row> row;
        {
            std::lock_guard<RecordMutex> s(res.statement->mu);
            // A failed step and the end of the rows both answer false. Returning here leaves
            // column_types as the last fetched row set it. The cell's lock nests inside the
            // result's.
            if (res.statement->stmt->next_row(row) || !row) return value::boolean(false);
        }
        // Rebuilt for each row, because the engine types single values, not columns: one column
        // may hold an integer in one row and text in the next.
        res.column_types.clear();
        for (const DbValue& v : *row) res.column_types.push_back(type_code_of(v));
        TavunArray out = TavunArray::with_capacity(row->size());
        for (size_t i = 0; i < row->size(); i++) {
            Pval v = (*row)[i].to_pval();
            if (mode & 2) out.set(value::integer(static_cast<int64_t>(i)), v);
            if (mode & 1)
                out.set(i < res.column_names.size() ? value::from_str(res.column_names[i]) : value::empty_string(), v);
        }
        return value::from_array(out);
    }
    if (m == "numcolumns") return value::integer(static_cast<int64_t>(res.column_names.size()));
    if (m == "columnname" || m == "columntype") {
        int64_t i = value::is_nullish(a0) ? 0 : value::to_int(a0);
        // A negative index names no column (php-cli answers false).
        if (m == "columnname")
            return i >= 0 && static_cast<uint64_t>(i) < res.column_names.size() ? value::from_str(res.column_names[i])
                                                                                 : value::boolean(false);
        // Without a fetched row there is no type; with one, an index that
        // names no column reads as the engine's null type (php-cli's too).
        if (res.column_types.empty()) return value::boolean(false);
        return i >= 0 && static_cast<uint64_t>(i) < res.column_types.size() ? value::integer(res.column_types[i])
                                                                           : value::integer(SQLITE_NULL);
    }
    if (m == "reset") {
        std::lock_guard<RecordMutex> s(res.statement->mu);
        // Runs the statement again, so the next fetch starts from its first row. True means that
        // run did not fail.
        return value::boolean(!res.statement->stmt->execute());
    }
    undefined_method("SQLite3Result", m);
}

}  // namespace

// Opens a database and registers it. A failure throws whatever the exceptions setting would be,
// since there is no record yet to hold one. An empty name opens a private in-memory database, and
// the busy timeout starts at 0 until busyTimeout sets one.
Pval open(Pval filename, Pval flags_v) {
    std::string name = value::to_string_lossy(filename);
    int flags = value::is_nullish(flags_v) ? (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)
                                           : static_cast<int32_t>(value::to_int(flags_v));
    sqlite::DbRef db;
    if (Err e = sqlite::open(name.empty() ? std::string(":memory:") : name, flags, 0, db))
        throw_exception("Exception", "Unable to open database: " + e->message, value::integer(0));
    auto rec = std::make_shared<Sqlite3Db>();
    rec->db = std::move(db);
    const uint64_t id = next_id();
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> g(r.mu);
        r.databases[id] = rec;
    }
    track_handle(TAVUN_T_SQLITE3_DB, id);
    return Pval{id, TAVUN_T_SQLITE3_DB};
}

// `method` is compared with lower-case names in all three handlers, so it must already be
// lower-cased. A receiver of another type answers null.
Pval call_method(Pval receiver, const std::string& method, const Pval* args, size_t count) {
    switch (type_code(receiver)) {
        case TAVUN_T_SQLITE3_DB: return database_method(receiver.payload, method, args, count);
        case TAVUN_T_SQLITE3_STMT: return statement_method(receiver.payload, method, args, count);
        case TAVUN_T_SQLITE3_RESULT: return result_method(receiver.payload, method, args, count);
        default: return value::null();
    }
}

namespace {
using StaticRun = Pval (*)(const Pval* args, size_t count);
// The methods callable without an object. They use the same helpers as the instance methods, and
// neither needs an open connection.
const module::StaticMethod<StaticRun> STATIC_ROWS[] = {
    {"version", [](const Pval*, size_t) { return version_array(); }},
    {"escapestring",
     [](const Pval* args, size_t count) {
         return value::from_string(escape(count ? value::string_arg(args[0]) : std::string()));
     }},
};
constexpr module::StaticMethods<StaticRun> STATIC_METHODS{STATIC_ROWS};
}  // namespace

// An empty optional means there is no such static method, which keeps it apart from a method that
// ran and returned null.
std::optional<Pval> call_static(std::string_view method, const Pval* args, size_t count) {
    const auto* row = STATIC_METHODS.find(method);
    if (!row) return std::nullopt;
    return row->run(args, count);
}

const char* static_method_at(size_t index) { return STATIC_METHODS.name_at(index); }

// Gives the library version as text and as one number, major * 1000000 + minor * 1000 + patch:
// "3.45.1" becomes 3045001.
Pval version_array() {
    std::string text = sqlite::lib_version();
    int64_t parts[3] = {0, 0, 0};
    size_t start = 0;
    // Reads at most three dot-separated parts. Parts that are missing keep their 0, so "3.45"
    // would give 3045000.
    for (int i = 0; i < 3 && start <= text.size(); i++) {
        size_t dot = text.find('.', start);
        std::string_view part = std::string_view(text).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        uint64_t n = 0;
        auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
        // A part counts only if it is digits to its end; "1b" would be taken as 0, not 1.
        parts[i] = ec == std::errc() && p == part.data() + part.size() ? static_cast<int64_t>(n) : 0;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    TavunArray out = TavunArray::with_capacity(2);
    out.set(value::from_str("versionString"), value::from_string(std::move(text)));
    out.set(value::from_str("versionNumber"), value::integer(parts[0] * 1000000 + parts[1] * 1000 + parts[2]));
    return value::from_array(out);
}

// Doubles each single quote, the way SQL writes one inside a string literal: it's becomes it''s.
// The surrounding quotes are not added, so the caller writes them. Other bytes, including NUL and
// double quotes, pass through unchanged.
std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out;
}

}  // namespace tavun::db::sqlite3_api
