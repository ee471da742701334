/*
 * Carries out the script's calls on PDO objects. A DSN is matched to a driver, and the resulting
 * connection is put in the registry under an id, which is all that the script's handle holds.
 * Method calls are routed by the handle's type code; a connection's call looks up its record by id
 * and runs under that record's lock. Drivers hand failures back as Err values, which the
 * connection keeps as its last error and reports by its error mode once the lock is released.
 * Persistent connections are also remembered per script thread by DSN, user and password, so
 * create can hand the same id out again.
 */
#include "db/pdo.h"

#include <map>

#include "crypto/crypto.h"
#include "db/connections.h"
#include "db/mysql.h"
#include "db/pgsql.h"
#include "db/proxies.h"
#include "db/sqlite.h"
#include "db/sqlite3_api.h"
#include "db/statement.h"
#include "errors/errors.h"
#include "stdlib_str/encoding.h"
#include "support/ascii.h"
#include "support/script_local.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"
#include "value/utf8.h"

namespace tavun::db {

namespace {

// The drivers a DSN can name.
struct Driver {
    const char* name;
    bool listed;  // answered by PDO::getAvailableDrivers
    // Gets the DSN's text after its first colon as rest, a view into the caller's DSN. create
    // reads out only when no error came back.
    Err (*connect)(std::string_view rest, std::string_view user, std::string_view password,
                   const std::vector<std::pair<int64_t, Pval>>& options, std::unique_ptr<Connection>& out);
};

// Null means that the option was not given, which callers tell apart from a given 0. The pointer
// leads into options, so it holds only while that vector is unchanged.
const Pval* first_option(const std::vector<std::pair<int64_t, Pval>>& options, int64_t number) {
    for (const auto& [n, v] : options)
        if (n == number) return &v;
    return nullptr;
}

// User and password are unnamed because they are not used here; they are present only to fit the
// driver table's signature.
Err connect_sqlite(std::string_view rest, std::string_view, std::string_view,
                   const std::vector<std::pair<int64_t, Pval>>& options, std::unique_ptr<Connection>& out) {
    const Pval* flags = first_option(options, 1000);
    const Pval* timeout = first_option(options, 2);
    return sqlite::SqliteConnection::open(rest, flags ? static_cast<int32_t>(value::to_int(*flags)) : 6,
                                          timeout ? static_cast<int32_t>(value::to_int(*timeout)) : 60, out);
}

// A missing time-out is passed on as nullopt, not as a number, so that it stays distinct from a
// given 0.
Err connect_pgsql(std::string_view rest, std::string_view user, std::string_view password,
                  const std::vector<std::pair<int64_t, Pval>>& options, std::unique_ptr<Connection>& out) {
    const Pval* timeout = first_option(options, 2);
    return pgsql::connect(rest, user, password, out,
                          timeout ? std::optional<int64_t>(value::to_int(*timeout)) : std::nullopt);
}

const Driver DRIVERS[] = {
    {"mysql", true, mysql::connect_dsn},
    {"pgsql", false, connect_pgsql},  // connects, but is not listed
    {"sqlite", true, connect_sqlite},
};

// The script thread's persistent connections: key -> id (a fiber takes its
// thread's again).
const support::ScriptLocal<std::map<std::string, uint64_t>> g_persistent;

// The id is read through the iterator before erase, which invalidates it. Callers must not use the
// iterator afterwards.
void forget_persistent(std::map<std::string, uint64_t>::iterator it) {
    forget_connection(it->second);
    g_persistent->erase(it);
}

std::string text_of(Pval v) { return value::is_nullish(v) ? std::string() : value::to_string_lossy(v); }

DbError unsupported_attribute() { return DbError::pdo("IM001", "driver does not support that attribute"); }

// The connect failure as the constructor reports it.
[[noreturn]] void connect_failed(const DbError& e) {
    // State 08001 with code 7 and message "refused" gives "SQLSTATE[08001] [7] refused", and
    // without a code "SQLSTATE[08001] refused". An empty state, as create uses for its own DSN
    // errors, leaves the bare message. The exception's code is 0 when there is none.
    std::string message = e.sqlstate.empty() ? e.message
                          : e.code ? "SQLSTATE[" + e.sqlstate + "] [" + std::to_string(*e.code) + "] " + e.message
                                   : "SQLSTATE[" + e.sqlstate + "] " + e.message;
    throw_exception("PDOException", message, value::integer(e.code.value_or(0)));
}

// Called with the record's lock held. Either a value comes back, or nullopt with err set; null
// alone would not do as a failure sign, since it can be a proper value.
std::optional<Pval> get_attribute(Pdo& pdo, int64_t attribute, Err& err) {
    Connection& c = *pdo.conn;
    switch (attribute) {
        case 3: return value::integer(pdo.error_mode);
        case 4: return value::from_string(c.server_version());
        case 5: return value::from_string(c.client_version());
        case 6:
        case 7: {
            // A driver may have no text for these two; the attribute then counts as unsupported.
            auto text = attribute == 6 ? c.server_info() : c.connection_status();
            if (text) return value::from_string(std::move(*text));
            err = unsupported_attribute();
            return std::nullopt;
        }
        case 8: return value::integer(pdo.case_mode);
        case 12: return value::boolean(pdo.persistent);
        case 16: return value::from_str(c.driver_name());
        case 17: return value::boolean(pdo.stringify);
        case 19: return value::integer(pdo.fetch_mode);
        default:
            if (auto v = c.get_attribute(attribute)) return v;
            err = unsupported_attribute();
            return std::nullopt;
    }
}

// Keeps the statement list short: idle statements beyond the newest 64 are
// suspended and forgotten; busy ones stay.
void prune_statements(Pdo& pdo) {
    const size_t n = pdo.statements.size();
    if (n <= 64) return;
    // Ids are appended as statements are made, so the front of the list is the oldest. With 129
    // ids the first 65 are candidates and the last 64 are not touched.
    std::vector<uint64_t> candidates(pdo.statements.begin(), pdo.statements.end() - 64);
    std::vector<std::shared_ptr<PdoStmt>> records;
    {
        // The registry lock is held only while the record pointers are copied. The statements are
        // locked and suspended after it is released, and the shared pointers keep the records
        // alive until then.
        Registry& r = registry();
        std::lock_guard<std::mutex> g(r.mu);
        for (uint64_t id : candidates) {
            auto it = r.statements.find(id);
            records.push_back(it == r.statements.end() ? nullptr : it->second);
        }
    }
    std::vector<uint64_t> kept;
    for (size_t i = 0; i < candidates.size(); i++) {
        // The id is no longer registered, so it simply drops out of the list.
        if (!records[i]) continue;
        // Never waits for a statement in use, because the caller holds the connection's record
        // lock meanwhile. The id stays listed and is tried again at the next pruning.
        if (!records[i]->mu.try_lock()) {
            kept.push_back(candidates[i]);
            continue;
        }
        // An id is dropped only when the driver statement reports itself suspended. The registry
        // entry is not removed here, so the script's handle still finds its record.
        bool released = records[i]->stmt && records[i]->stmt->suspend();
        records[i]->mu.unlock();
        if (!released) kept.push_back(candidates[i]);
    }
    // Must come before the assignment below, since it reads the old list. The kept older ids go
    // first, which preserves the oldest-first order that the candidates rely on.
    kept.insert(kept.end(), pdo.statements.end() - 64, pdo.statements.end());
    pdo.statements = std::move(kept);
}

// prepare and query: the new statement's handle, or the error.
Err make_statement(Pdo& pdo, uint64_t conn_id, std::string sql, bool query, Pval mode, Pval fetch_arg, bool has_arg,
                   Pval& out) {
    std::unique_ptr<Statement> driver;
    // The driver gets the SQL before it is moved into the record below.
    if (Err e = pdo.conn->prepare(sql, driver)) return e;
    auto s = std::make_shared<PdoStmt>();
    s->conn_id = conn_id;
    s->stmt = std::move(driver);
    take_columns(*s);
    s->sql = std::move(sql);
    // The statement takes copies of the connection's settings, so a later setAttribute on the
    // connection does not reach these fields.
    s->fetch_mode = pdo.fetch_mode;
    s->error_mode = pdo.error_mode;
    s->case_mode = pdo.case_mode;
    s->stringify = pdo.stringify;
    if (query) {
        if (!value::is_nullish(mode)) {
            s->fetch_mode = value::to_int(mode);
            // An absent value marks that no third argument was passed, as distinct from a null
            // that was.
            s->fetch_arg = has_arg ? fetch_arg : value::absent();
        }
        // A query runs before it has an id or a registry entry, so a failure leaves nothing to
        // take back: the record goes away with its last pointer.
        if (Err e = execute_statement(*s, value::null())) return e;
    }
    s->id = next_id();
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> g(r.mu);
        r.statements[s->id] = s;
    }
    track_handle(TAVUN_T_PDO_STATEMENT, s->id);
    // Measured before the new id is added: with 128 held, the list grows to 129 and is pruned. If
    // all candidates are released, 64 remain and the next pruning comes with the 65th statement
    // after that, so the cost is not paid on each prepare.
    const bool prune = pdo.statements.size() > 127;
    pdo.statements.push_back(s->id);
    if (prune) prune_statements(pdo);
    out = Pval{s->id, TAVUN_T_PDO_STATEMENT};
    return {};
}

}  // namespace

// Gives the documented spelling for messages, for example "fetchall" becomes "fetchAll". An
// unknown name comes back as the caller's own view, so its text must outlive the result.
std::string_view method_spelling(std::string_view lower) {
    static constexpr std::string_view NAMES[] = {
        "exec",          "query",        "prepare",      "quote",        "beginTransaction", "commit",
        "rollBack",      "inTransaction", "lastInsertId", "errorCode",    "errorInfo",        "getAttribute",
        "setAttribute",  "execute",      "bindValue",    "bindParam",    "bindColumn",       "fetch",
        "fetchAll",      "fetchColumn",  "fetchObject",  "rowCount",     "columnCount",      "closeCursor",
        "nextRowset",    "setFetchMode", "getColumnMeta", "debugDumpParams", "getIterator"};
    for (std::string_view n : NAMES)
        if (n.size() == lower.size() && support::ascii_lower(std::string(n)) == lower) return n;
    return lower;
}

namespace {

// Expects a lower-case name. connection_method treats the last name here, setattribute, as its
// final else, so a name added to this list without its own branch would run as setattribute.
bool known_method(std::string_view m) {
    static const std::string_view NAMES[] = {"exec",     "query",          "prepare",      "quote",
                                             "begintransaction", "commit", "rollback",     "intransaction",
                                             "lastinsertid", "errorcode", "errorinfo",    "getattribute",
                                             "setattribute"};
    for (std::string_view n : NAMES)
        if (n == m) return true;
    return false;
}

// Asks the driver and keeps a known answer in the flag; whether the
// connection is now in a transaction.
bool refresh_transaction(Pdo& pdo) {
    // An Unknown answer leaves in_tx as begin, commit and rollback last set it; a known one
    // overrides it, which also picks up transactions opened or ended by plain SQL.
    Tri t = pdo.conn->in_transaction();
    if (t != Tri::Unknown) pdo.in_tx = t == Tri::Yes;
    return pdo.in_tx;
}

// The branches only fill err and result under the lock; the error is reported after the block. The
// shared pointer keeps the record alive throughout, even if the registry lets go of it.
Pval connection_method(uint64_t id, const std::string& m, const Pval* args, size_t count) {
    std::shared_ptr<Pdo> rec = connection_by_id(id);
    if (!rec) invalid_handle("PDO");
    Err err;
    Pval result = value::null();
    int64_t mode;
    {
        // A unique_lock, because the paths that raise an error themselves release it first and so
        // do not raise while holding the record.
        std::unique_lock<RecordMutex> lock(rec->mu);
        Pdo& p = *rec;
        if (!known_method(m)) {
            lock.unlock();
            undefined_method("PDO", m);
        }
        Pval a0 = arg(args, count, 0);
        if (m == "exec") {
            std::string sql = value::string_arg(a0);
            if (sql.empty()) {
                lock.unlock();
                errors::throw_error("ValueError", "PDO::exec(): Argument #1 ($statement) cannot be empty");
            }
            int64_t n = 0;
            err = p.conn->exec(sql, n);
            result = value::integer(n);
        } else if (m == "query" || m == "prepare") {
            // A null fetch mode counts as not given and skips these checks, as make_statement then
            // keeps the connection's fetch mode.
            if (m == "query" && count > 1 && !value::is_nullish(args[1])) {
                // The fetch mode and its arguments are checked as php-cli
                // checks them: a shape PDO has, column mode with its column,
                // the other modes alone.
                const int64_t mode = value::to_int(args[1]);
                std::string refusal;
                const char* kind = "ValueError";
                // Only the low 16 bits select the mode; higher bits are not judged here. For
                // 0x10007 the mode is 7.
                if ((mode & 0xFFFF) > 12) {
                    refusal = "PDO::query(): Argument #2 ($fetchMode) must be a bitmask of PDO::FETCH_* constants";
                } else if ((mode & 0xFFFF) == 7 ? count != 3 : count > 2 && (mode & 0xFFFF) < 8) {
                    // Mode 7 needs exactly three arguments, the other modes below 8 at most two,
                    // and modes 8 to 12 pass with any count. So mode 2 with three arguments is
                    // refused and mode 8 with three goes on.
                    kind = "ArgumentCountError";
                    const bool column = (mode & 0xFFFF) == 7;
                    refusal = std::string("PDO::query() expects exactly ") + (column ? "3 arguments" : "2 arguments") +
                              " for the fetch mode provided, " + std::to_string(count) + " given";
                }
                if (!refusal.empty()) {
                    lock.unlock();
                    errors::throw_error(kind, refusal);
                }
            }
            // Invalid UTF-8 is replaced before the driver sees the SQL, whereas exec passes its
            // bytes on as they are.
            std::string sql = value::utf8::lossy(value::string_arg(a0));
            err = make_statement(p, id, std::move(sql), m == "query", m == "query" ? arg(args, count, 1) : value::null(),
                                 arg(args, count, 2), count > 2, result);
        } else if (m == "quote") {
            result = value::from_string(p.conn->quote(value::string_arg(a0)));
        } else if (m == "begintransaction") {
            if (refresh_transaction(p)) {
                lock.unlock();
                throw_exception("PDOException", "There is already an active transaction", value::integer(0));
            }
            err = p.conn->begin();
            // Set only on success, so a failed begin does not make a later commit look valid to a
            // driver that cannot tell its state.
            if (!err) p.in_tx = true;
            result = value::boolean(true);
        } else if (m == "commit" || m == "rollback") {
            if (!refresh_transaction(p)) {
                lock.unlock();
                throw_exception("PDOException", "There is no active transaction", value::integer(0));
            }
            // Cleared before the driver runs and left so if it fails. A driver that knows its
            // state corrects the flag at the next refresh.
            p.in_tx = false;
            err = m == "commit" ? p.conn->commit() : p.conn->rollback();
            result = value::boolean(true);
        } else if (m == "intransaction") {
            Tri t = p.conn->in_transaction();
            result = value::boolean(t == Tri::Unknown ? p.in_tx : t == Tri::Yes);
        } else if (m == "lastinsertid") {
            std::optional<std::string> name;
            // Any argument that is not a string, a number included, is treated as no name.
            if (value::is_string(a0)) name = std::string(value::string_bytes(a0));
            std::string text;
            err = p.conn->last_insert_id_for(name, text);
            result = value::from_string(std::move(text));
        } else if (m == "errorcode") {
            result = value::from_str(p.last_error ? std::string_view(p.last_error->sqlstate) : "00000");
        } else if (m == "errorinfo") {
            result = error_info_array(p.last_error);
        } else if (m == "getattribute") {
            if (auto v = get_attribute(p, value::to_int(a0), err)) result = *v;
        } else {  // setattribute
            bool accepted = true;
            err = set_attribute(p, value::to_int(a0), arg(args, count, 1), &accepted);
            // "ValueError" in the sqlstate field is set_attribute's marker for a bad value, not a
            // real state. It is raised whatever the error mode is, and last_error stays as it was.
            if (err && err->sqlstate == "ValueError") {
                std::string text = err->message;
                lock.unlock();
                errors::throw_error("ValueError", text);
            }
            result = value::boolean(accepted);
        }
        // Each call that gets here replaces or clears the last error, except errorCode and
        // errorInfo, which must leave it so that both can be asked about the same failure.
        if (err)
            p.last_error = *err;
        else if (m != "errorcode" && m != "errorinfo")
            p.last_error.reset();
        // Copied while the lock is held, because the report below happens after its release.
        mode = p.error_mode;
    }
    // The layer's own refusal of an attribute warns in silent mode too, as
    // php-cli's PDO reports its own errors.
    if (err && mode == 0 && m == "getattribute" && err->sqlstate == "IM001" && !err->code) mode = 1;
    if (err) return report_error(mode, "PDO::" + std::string(method_spelling(m)), *err);
    return result;
}

}  // namespace

// The NUL between the parts keeps DSN "a" with user "bc" apart from DSN "ab" with user "c". The
// password enters as a digest, so the map does not hold its plain text.
std::string persistent_key(std::string_view dsn, std::string_view user, std::string_view password) {
    std::string key(dsn);
    key += '\0';
    key += user;
    key += '\0';
    key += crypto::sha256_hex(password);
    return key;
}

// accepted is only ever set to false, so the caller must start it as true; it may be null when the
// answer does not matter. The caller holds the record's lock unless the record is not yet
// registered.
Err set_attribute(Pdo& pdo, int64_t attribute, Pval v, bool* accepted) {
    switch (attribute) {
        // Taken as a success without any effect.
        case 11:
        case 13: return {};
        case 3: {
            int64_t mode = value::to_int(v);
            // Checked before the store, so a refused value such as 3 leaves the old mode in force.
            if (mode < 0 || mode > 2)
                return DbError::pdo("ValueError", "Error mode must be one of the PDO::ERRMODE_* constants");
            pdo.error_mode = mode;
            return {};
        }
        case 8: {
            const int64_t mode = value::to_int(v);
            if (mode < 0 || mode > 2)
                return DbError::pdo("ValueError", "Case folding mode must be one of the PDO::CASE_* constants");
            pdo.case_mode = mode;
            return {};
        }
        case 17: pdo.stringify = value::is_truthy(v); return {};
        case 19: pdo.fetch_mode = value::to_int(v); return {};
        default:
            // The driver's own (the time-out, SQLite's busy time-out, MySQL's
            // buffered queries, and every attribute the layer does not
            // know): a driver that does not take one answers false and
            // records no error, as php-cli's PDO does. Persistence (12) is
            // the constructor's choice; afterwards it is the driver's too.
            if (!pdo.conn->set_attribute(attribute, v) && accepted) *accepted = false;
            return {};
    }
}

namespace {

// The constructor's options, in order: an attribute the driver does not
// take is passed over; an invalid error mode is the ValueError php-cli's
// constructor raises (the connection is then dropped unregistered).
void apply_options(Pdo& rec, const std::vector<std::pair<int64_t, Pval>>& options) {
    // Options that connect has already read pass through here as well; if the driver does not take
    // them on an open connection, nothing is reported.
    for (const auto& [n, v] : options)
        if (Err e = set_attribute(rec, n, v); e && e->sqlstate == "ValueError") errors::throw_error("ValueError", e->message);
}

}  // namespace

Pval create(Pval dsn_v, Pval user_v, Pval password_v, Pval options_v) {
    std::string dsn = value::to_string_lossy(dsn_v);
    std::string user = text_of(user_v), password = text_of(password_v);
    std::vector<std::pair<int64_t, Pval>> options;
    // Anything but an array counts as no options, and entries with string keys are skipped.
    if (type_code(options_v) == TAVUN_T_ARRAY) {
        const TavunArray& a = *value::array_block(options_v);
        for (uint64_t i = 0; i < a.entries.len; i++) {
            const auto& e = a.entries.ptr[i];
            if (type_code(e.key) == TAVUN_T_INT) options.emplace_back(value::int_of(e.key), e.value);
        }
    }
    const Pval* persistent_option = first_option(options, 12);
    const bool persistent = persistent_option && value::is_truthy(*persistent_option);
    const std::string key = persistent ? persistent_key(dsn, user, password) : std::string();
    if (persistent) {
        if (auto it = g_persistent->find(key); it != g_persistent->end()) {
            const uint64_t id = it->second;
            // An entry that fails this test is not used and not removed here; a new connection is
            // made and takes its place in the map at the end.
            if (owned_by_current_heap(id)) {
                std::shared_ptr<Pdo> rec = connection_by_id(id);
                bool alive = false;
                if (rec) {
                    std::lock_guard<RecordMutex> g(rec->mu);
                    // The ping finds a connection that died while it was kept; its entry is then
                    // forgotten and the normal connect below runs.
                    alive = rec->conn->ping();
                }
                if (alive) {
                    {
                        std::lock_guard<RecordMutex> g(rec->mu);
                        // An open transaction and the settings of the earlier use are cleared
                        // before the new options go on. In the other order the reset would wipe
                        // those options out.
                        rec->rollback_open();
                        rec->reset_settings();
                    }
                    {
                        std::lock_guard<RecordMutex> g(rec->mu);
                        apply_options(*rec, options);
                    }
                    note_reuse(id);
                    // The id is the old one, so an earlier PDO object with the same key and this
                    // one share a single record and its transaction.
                    return Pval{id, TAVUN_T_PDO_CONNECTION};
                }
                forget_persistent(it);
            }
        }
    }
    // The driver is named by the text before the first colon exactly, as
    // php-cli's PDO looks it up.
    size_t colon = dsn.find(':');
    if (colon == std::string::npos)
        connect_failed(DbError::pdo("", "PDO::__construct(): Argument #1 ($dsn) must be a valid data source name"));
    // "mysql:host=db;port=3306" gives the name "mysql" and the rest "host=db;port=3306". The match
    // is case-sensitive, so "MySQL:" finds no driver.
    std::string name(std::string_view(dsn).substr(0, colon));
    std::string_view rest = std::string_view(dsn).substr(colon + 1);
    const Driver* driver = nullptr;
    for (const Driver& d : DRIVERS)
        if (name == d.name) driver = &d;
    if (!driver) connect_failed(DbError::pdo("", "could not find driver"));
    std::unique_ptr<Connection> conn;
    if (Err e = driver->connect(rest, user, password, options, conn)) connect_failed(*e);
    auto rec = std::make_shared<Pdo>();
    rec->conn = std::move(conn);
    rec->persistent = persistent;
    // No lock is needed yet: the record is not registered, so no other thread can reach it.
    apply_options(*rec, options);
    const uint64_t id = next_id();
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> g(r.mu);
        r.connections[id] = rec;
    }
    track_handle(TAVUN_T_PDO_CONNECTION, id);
    if (persistent) {
        std::map<std::string, uint64_t>& kept = *g_persistent;
        // An entry can still be here when the lookup above found one that it could not use. It is
        // forgotten before the key gets the new id, or the old connection would lose its only
        // entry in this map.
        if (auto it = kept.find(key); it != kept.end()) forget_persistent(it);
        kept[key] = id;
        note_connection(id);
    }
    return Pval{id, TAVUN_T_PDO_CONNECTION};
}

Pval call_method(Pval receiver, std::string_view method, const Pval* args, size_t count) {
    // A statement's method (a row's fetch among them) is named in lower
    // case on the stack, not in a new string.
    if (char lower[24]; type_code(receiver) == TAVUN_T_PDO_STATEMENT && method.size() <= sizeof lower) {
        // The view carries its length, so no terminating NUL is needed in the buffer. A name over
        // 24 bytes takes the string path below and reaches the same statement function.
        for (size_t i = 0; i < method.size(); i++) lower[i] = support::ascii_lower(method[i]);
        return statement_call_method(receiver.payload, std::string_view(lower, method.size()), args, count);
    }
    std::string m = support::ascii_lower(method);
    switch (type_code(receiver)) {
        case TAVUN_T_PDO_CONNECTION: return connection_method(receiver.payload, m, args, count);
        case TAVUN_T_PDO_STATEMENT: return statement_call_method(receiver.payload, m, args, count);
        default: return sqlite3_api::call_method(receiver, m, args, count);
    }
}

Pval available_drivers() {
    // Room for the whole table, one more than the two listed drivers that are pushed.
    TavunArray out = TavunArray::with_capacity(std::size(DRIVERS));
    for (const Driver& d : DRIVERS)
        if (d.listed) out.push(value::from_str(d.name));
    return value::from_array(out);
}

}  // namespace tavun::db
