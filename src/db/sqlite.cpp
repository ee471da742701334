#include "db/sqlite.h"

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "sandbox/sandbox.h"
#include "value/convert.h"
#include "value/utf8.h"

namespace tavun::db::sqlite {

namespace {

std::string lossy_text(const char* s) { return s ? value::utf8::lossy(s) : std::string(); }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The engine authorizes ATTACH, and VACUUM INTO through an ATTACH of its
// target, with the file name as the first argument (null when the name is
// not a literal). Under a sandbox, a name the sandbox refuses (or one the
// statement computes) is denied; temporary and in-memory databases pass.
// A URI that names its own file layer is denied too: the sandboxed
// connection's layer is what opens an attached file through its walked
// folder (see placed_full_pathname).
int authorize(void*, int action, const char* arg1, const char*, const char*, const char*) {
    if (action != SQLITE_ATTACH || !sandbox::is_sandbox_active()) return SQLITE_OK;
    if (!arg1) return SQLITE_DENY;
    std::string_view name(arg1);
    if (name.empty() || name == ":memory:") return SQLITE_OK;
    if (name.substr(0, 5) == "file:" && name.find("vfs=") != std::string_view::npos) return SQLITE_DENY;
    return sandbox::check_access(file_of_name(name), true) ? SQLITE_DENY : SQLITE_OK;
}

using Held = std::lock_guard<EngineLock>;

// A file the sandbox walked is handed to the engine as /proc/self/fd/N/name,
// N the walked directory's descriptor, which the kernel enters as that very
// directory: no component of its path is looked up by name again. The stock
// file layer would resolve the /proc link to its text (and so to names), so
// the database is opened through a copy of it that takes such a name as it
// stands; its opens do not follow a final link.
constexpr const char* PLACED_PREFIX = "/proc/self/fd/";
const char* const PLACED_VFS = "tavun-placed";
sqlite3_vfs* g_stock_vfs = nullptr;

// The walked folders of attached files, one descriptor per folder (by
// device and inode) for the rest of the process, since the engine does not
// say when it lets an attached file go; bounded, past which an attach
// through a new folder fails to open.
constexpr size_t MOST_HELD_FOLDERS = 64;

int held_folder(int walked) {
    struct stat st;
    if (::fstat(walked, &st) != 0) return -1;
    static std::mutex lock;
    static auto* held = new std::vector<std::pair<std::pair<dev_t, ino_t>, int>>();  // never freed
    std::lock_guard<std::mutex> g(lock);
    for (const auto& [key, fd] : *held)
        if (key.first == st.st_dev && key.second == st.st_ino) return fd;
    if (held->size() >= MOST_HELD_FOLDERS) return -1;
    const int fd = ::fcntl(walked, F_DUPFD_CLOEXEC, 0);
    if (fd >= 0) held->push_back({{st.st_dev, st.st_ino}, fd});
    return fd;
}

int copy_name(const std::string& name, int n, char* out) {
    if (name.size() + 1 > static_cast<size_t>(n)) return SQLITE_CANTOPEN;
    std::memcpy(out, name.c_str(), name.size() + 1);
    return SQLITE_OK;
}

// A /proc/self/fd name stands as it is. Any other name a sandboxed
// connection opens (an attached file, VACUUM INTO's target) is walked here
// as the sandbox walks it and becomes the /proc/self/fd name of its entry
// in the walked folder, so the engine's opens of it and of its journal
// never look up its path by name.
int placed_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
    if (std::strncmp(name, PLACED_PREFIX, std::strlen(PLACED_PREFIX)) == 0) return copy_name(name, n, out);
    if (sandbox::is_sandbox_active()) {
        sandbox::Place at = sandbox::place(name, sandbox::Access::Write);
        if (!at) return SQLITE_CANTOPEN;
        if (at.dir() >= 0) {
            const int fd = held_folder(at.dir());
            if (fd < 0) return SQLITE_CANTOPEN;
            return copy_name(PLACED_PREFIX + std::to_string(fd) + "/" + at.name(), n, out);
        }
    }
    return g_stock_vfs->xFullPathname(g_stock_vfs, name, n, out);
}

void register_placed_vfs() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_stock_vfs = sqlite3_vfs_find(nullptr);
        if (!g_stock_vfs) return;
        // A copy keeps the stock layer's own data (its locking-style finder).
        auto* v = new sqlite3_vfs(*g_stock_vfs);  // process-wide, never freed
        v->zName = PLACED_VFS;
        v->pNext = nullptr;
        v->xFullPathname = placed_full_pathname;
        sqlite3_vfs_register(v, 0);
    });
}

// The name of a placed file for the engine: a plain path, or the URI
// rebuilt around it with the original query kept.
std::string placed_name(std::string_view given, int dir, const char* entry) {
    std::string file = PLACED_PREFIX + std::to_string(dir) + "/" + entry;
    if (given.substr(0, 5) != "file:") return file;
    std::string uri = "file:";
    for (char c : file) {
        if (c == '%' || c == '?' || c == '#') {
            static const char* const HEX = "0123456789abcdef";
            uri += '%';
            uri += HEX[static_cast<unsigned char>(c) >> 4];
            uri += HEX[static_cast<unsigned char>(c) & 15];
        } else {
            uri += c;
        }
    }
    size_t query = given.find('?');
    if (query != std::string_view::npos) uri += given.substr(query);
    return uri;
}

}  // namespace

Db::~Db() {
    if (handle) sqlite3_close_v2(handle);
    if (dir_fd >= 0) ::close(dir_fd);
}

DbError Db::error(int code) const {
    Held held(engine);
    const char* msg = handle ? sqlite3_errmsg(handle) : nullptr;
    std::string text = msg ? value::utf8::lossy(msg) : std::string("unknown error");
    if (code == 0 && handle) code = sqlite3_errcode(handle);
    std::string_view state = "HY000";
    switch (code & 0xFF) {
        case SQLITE_NOMEM: state = "HY001"; break;
        case SQLITE_INTERRUPT: state = "01002"; break;
        case SQLITE_NOTFOUND: state = "42S02"; break;
        case SQLITE_TOOBIG: state = "22001"; break;
        case SQLITE_CONSTRAINT: state = "23000"; break;
        case SQLITE_NOLFS: state = "HYC00"; break;
        default: break;
    }
    return DbError::make(state, code, std::move(text));
}

bool Db::in_transaction() const {
    Held held(engine);
    return handle && sqlite3_get_autocommit(handle) == 0;
}
int64_t Db::last_insert_rowid() const {
    Held held(engine);
    return handle ? sqlite3_last_insert_rowid(handle) : 0;
}
int64_t Db::changes() const {
    Held held(engine);
    return handle ? sqlite3_changes64(handle) : 0;
}

std::string lib_version() { return lossy_text(sqlite3_libversion()); }

std::string file_of_name(std::string_view name) {
    if (name.substr(0, 5) != "file:") return std::string(name);
    std::string_view rest = name.substr(5);
    if (rest.substr(0, 2) == "//") {
        rest = rest.substr(2);
        size_t slash = rest.find('/');
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    size_t end = rest.find_first_of("?#");
    if (end != std::string_view::npos) rest = rest.substr(0, end);
    std::string out;
    for (size_t i = 0; i < rest.size(); i++) {
        int hi = 0, lo = 0;
        if (rest[i] == '%' && i + 2 < rest.size() && (hi = hex_digit(rest[i + 1])) >= 0 &&
            (lo = hex_digit(rest[i + 2])) >= 0) {
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += rest[i];
        }
    }
    return out;
}

Err open(std::string_view path, int flags, int busy_ms, DbRef& out) {
    const bool write = (flags & (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) != 0;
    if (path != ":memory:" && !path.empty()) {
        std::string file = file_of_name(path);
        if (!file.empty() && file != ":memory:")
            if (auto refusal = sandbox::check_access(file, write))
                return DbError::make("HY000", SQLITE_CANTOPEN, std::move(*refusal));
    }
    if (path.find('\0') != std::string_view::npos) return DbError::pdo("HY000", "database path contains a NUL byte");
    std::string name(path);
    // Before the library's first use in the process: no process-wide
    // memory statistics (the runtime reads none of them), so the engine's
    // every allocation and free does not take the statistics' mutex.
    static std::once_flag configured;
    std::call_once(configured, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
    sqlite3* handle = nullptr;
    // Without the engine's mutex: the Db's engine lock serializes every use.
    int f = (flags & ~SQLITE_OPEN_FULLMUTEX) | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int dir_fd = -1;
    const char* vfs = nullptr;
    if (sandbox::is_sandbox_active()) {
        // Every sandboxed connection, in-memory ones too, opens through the
        // placed layer, which walks what the connection attaches.
        register_placed_vfs();
        if (g_stock_vfs) vfs = PLACED_VFS;
    }
    if (sandbox::is_sandbox_active() && path != ":memory:" && !path.empty()) {
        std::string file = file_of_name(path);
        if (!file.empty() && file != ":memory:") {
            sandbox::Place at = sandbox::place(file, write ? sandbox::Access::Write : sandbox::Access::Read);
            if (at.refused()) return DbError::make("HY000", SQLITE_CANTOPEN, std::string(*at.refused()));
            if (at.error()) return DbError::make("HY000", SQLITE_CANTOPEN, "unable to open database file");
            if (at.dir() >= 0 && g_stock_vfs) {
                dir_fd = ::fcntl(at.dir(), F_DUPFD_CLOEXEC, 0);
                if (dir_fd < 0) return DbError::make("HY000", SQLITE_CANTOPEN, "unable to open database file");
                name = placed_name(path, dir_fd, at.name());
            }
        }
    }
    int rc = sqlite3_open_v2(name.c_str(), &handle, f, vfs);
    auto db = std::make_shared<Db>(handle);
    db->dir_fd = dir_fd;
    if (rc != SQLITE_OK) return db->error(rc);
    sqlite3_set_authorizer(handle, authorize, nullptr);
    sqlite3_busy_timeout(handle, busy_ms);
    out = std::move(db);
    return {};
}

Err prepare(const DbRef& db, std::string_view sql, std::unique_ptr<SqliteStatement>& out, size_t& consumed) {
    out.reset();
    Held held(db->engine);
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int n = sql.size() > INT_MAX ? INT_MAX : static_cast<int>(sql.size());
    int rc = sqlite3_prepare_v2(db->handle, sql.data(), n, &stmt, &tail);
    if (rc != SQLITE_OK) return db->error(rc);
    consumed = tail ? static_cast<size_t>(tail - sql.data()) : sql.size();
    if (!stmt) return {};
    out = std::make_unique<SqliteStatement>(db, stmt, std::string(sql.substr(0, consumed)));
    return {};
}

Err exec_all(const DbRef& db, std::string_view sql, int64_t& changes) {
    Held held(db->engine);
    changes = 0;
    std::string_view rest = sql;
    for (;;) {
        std::unique_ptr<SqliteStatement> stmt;
        size_t consumed = 0;
        if (Err e = prepare(db, rest, stmt, consumed)) return e;
        if (stmt) {
            if (Err e = stmt->execute()) return e;
            std::optional<Row> row;
            do {
                if (Err e = stmt->next_row(row)) return e;
            } while (row);
            changes = db->changes();
            stmt.reset();
        }
        std::string_view after = rest.substr(consumed);
        bool blank = true;
        for (char c : after)
            if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') {
                blank = false;
                break;
            }
        if (blank || consumed == 0) return {};
        rest = after;
    }
}

void db_memory_used(const DbRef& db, Account& account) {
    if (!account.first(db.get())) return;
    account.add(sizeof(Db));
    if (!db->handle) return;
    Held held(db->engine);
    for (int op : {SQLITE_DBSTATUS_CACHE_USED_SHARED, SQLITE_DBSTATUS_SCHEMA_USED}) {
        int current = 0, high = 0;
        if (sqlite3_db_status(db->handle, op, &current, &high, 0) == SQLITE_OK && current > 0)
            account.add(static_cast<uint64_t>(current));
    }
}

int bind_value(sqlite3_stmt* stmt, int index, const DbValue& v) {
    switch (v.tag) {
        case DbValue::Tag::Null: return sqlite3_bind_null(stmt, index);
        case DbValue::Tag::Bool:
        case DbValue::Tag::Int: return sqlite3_bind_int64(stmt, index, v.i);
        case DbValue::Tag::Float: return sqlite3_bind_double(stmt, index, v.f);
        case DbValue::Tag::Text:
            return sqlite3_bind_text64(stmt, index, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        case DbValue::Tag::Blob: return sqlite3_bind_blob64(stmt, index, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT);
    }
    return SQLITE_MISUSE;
}

// ---- SqliteStatement ----------------------------------------------------------

SqliteStatement::SqliteStatement(DbRef db, sqlite3_stmt* stmt, std::string sql)
    : sql_(std::move(sql)), db_(std::move(db)), stmt_(stmt) {
    int n = sqlite3_bind_parameter_count(stmt);
    param_names_.reserve(n > 0 ? n : 0);
    for (int i = 1; i <= n; i++) {
        const char* name = sqlite3_bind_parameter_name(stmt, i);
        param_names_.push_back(name ? std::optional<std::string>(value::utf8::lossy(name)) : std::nullopt);
        if (name) (void)name_index_.add(*param_names_.back(), static_cast<uint64_t>(i));
    }
    bound_ = BoundValues(param_names_.size());
    readonly_ = sqlite3_stmt_readonly(stmt) != 0;
}

SqliteStatement::~SqliteStatement() {
    Held held(db_->engine);
    if (stmt_) sqlite3_finalize(stmt_);
}

void SqliteStatement::gc_account(Account& account) const {
    if (!account.first(this)) return;
    account.add(sizeof(*this));
    if (account.first(db_.get() + 1)) account.add(2 * sizeof(long));  // the shared counters
    db_memory_used(db_, account);
    if (stmt_) {
        Held held(db_->engine);
        int used = sqlite3_stmt_status(stmt_, SQLITE_STMTSTATUS_MEMUSED, 0);
        if (used > 0) account.add(static_cast<uint64_t>(used));
    }
    if (pending_error_) account.add(pending_error_->sqlstate.capacity() + pending_error_->message.capacity());
    account.add(columns_.capacity() * sizeof(DbColumn));
    for (const DbColumn& c : columns_)
        account.add(c.name.capacity() + (c.decl_type ? c.decl_type->capacity() : 0) +
                    (c.table ? c.table->capacity() : 0));
    account.add(sql_.capacity());
    account.add(bound_.held_bytes());
    account.add(param_names_.capacity() * sizeof(param_names_[0]) + name_index_.size() * 64);
    for (const auto& n : param_names_) account.add(n ? n->capacity() : 0);
}

std::optional<uint64_t> SqliteStatement::param_index(std::string_view name) const {
    // PDO's rule: a name is looked up as given only after a colon; any
    // other, an at sign's or a dollar sign's too, gets a colon in front.
    std::string key = !name.empty() && name[0] == ':' ? std::string(name) : ":" + std::string(name);
    return name_index_.find(key);
}

std::optional<uint64_t> SqliteStatement::param_index_exact(std::string_view name) const {
    return name_index_.find(std::string(name));
}

std::optional<std::string> SqliteStatement::param_name(uint64_t index) const {
    if (index == 0 || index > param_names_.size()) return std::nullopt;
    return param_names_[index - 1];
}

void SqliteStatement::hold_engine() { db_->engine.lock(); }

void SqliteStatement::release_engine() { db_->engine.unlock(); }

void SqliteStatement::reset_state() {
    if (active_ && stmt_) sqlite3_reset(stmt_);
    active_ = false;
    positioned_ = false;
    pending_error_.reset();
    done_ = true;
}

Err SqliteStatement::step_held(bool& on_row) {
    active_ = true;
    const int rc = sqlite3_step(stmt_);
    on_row = rc == SQLITE_ROW;
    if (on_row) return {};
    done_ = true;
    if (rc == SQLITE_DONE) {
        sqlite3_reset(stmt_);
        active_ = false;
        return {};
    }
    const int reset = sqlite3_reset(stmt_);
    active_ = false;
    return db_->error(reset != SQLITE_OK ? reset : rc);
}

namespace {

// The bytes of a text or blob cell (none for a null pointer).
std::string_view cell_bytes(const void* p, int len) {
    return p ? std::string_view(static_cast<const char*>(p), static_cast<size_t>(len)) : std::string_view();
}

// The current row's cells, read through their values (the engine held).
void read_cells(sqlite3_stmt* stmt, Row& r) {
    const int n = sqlite3_column_count(stmt);
    r.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
        DbValue& cell = r[static_cast<size_t>(i)];
        sqlite3_value* v = sqlite3_column_value(stmt, i);
        switch (sqlite3_value_type(v)) {
            case SQLITE_INTEGER: cell.set_int(sqlite3_value_int64(v)); break;
            case SQLITE_FLOAT: cell.set_real(sqlite3_value_double(v)); break;
            case SQLITE_NULL: cell.set_null(); break;
            case SQLITE_BLOB: {
                const void* p = sqlite3_value_blob(v);
                cell.set_bytes(DbValue::Tag::Blob, cell_bytes(p, sqlite3_value_bytes(v)));
                break;
            }
            default: {
                const void* p = sqlite3_value_text(v);
                cell.set_bytes(DbValue::Tag::Text, cell_bytes(p, sqlite3_value_bytes(v)));
                break;
            }
        }
    }
}

// The same cells as script values, each text copied once, into its string.
void read_values(sqlite3_stmt* stmt, std::vector<Pval>& out) {
    const int n = sqlite3_column_count(stmt);
    out.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
        sqlite3_value* v = sqlite3_column_value(stmt, i);
        Pval& cell = out[static_cast<size_t>(i)];
        switch (sqlite3_value_type(v)) {
            case SQLITE_INTEGER: cell = value::integer(sqlite3_value_int64(v)); break;
            case SQLITE_FLOAT: cell = value::floating(sqlite3_value_double(v)); break;
            case SQLITE_NULL: cell = value::null(); break;
            case SQLITE_BLOB: {
                const void* p = sqlite3_value_blob(v);
                cell = value::from_str(cell_bytes(p, sqlite3_value_bytes(v)));
                break;
            }
            default: {
                const void* p = sqlite3_value_text(v);
                cell = value::from_str(cell_bytes(p, sqlite3_value_bytes(v)));
                break;
            }
        }
    }
}

}  // namespace

template <class Read>
Err SqliteStatement::take_row(Read read, bool& got) {
    got = false;
    if (!positioned_) {
        if (pending_error_) {
            DbError e = std::move(*pending_error_);
            pending_error_.reset();
            return e;
        }
        if (done_ || !stmt_) return {};
    }
    // The engine is held once for the row and the step past it.
    Held held(db_->engine);
    if (!positioned_) {
        bool on_row = false;
        Err e = step_held(on_row);
        if (e || !on_row) return e;
    }
    read(stmt_);
    positioned_ = false;
    got = true;
    // One row ahead: the result's end (and an error at the next step) is
    // known as its last row is taken, and the statement is reset then.
    if (!done_) {
        bool on_row = false;
        if (Err e = step_held(on_row))
            pending_error_ = std::move(e);
        else
            positioned_ = on_row;
    }
    return {};
}

Err SqliteStatement::ensure_prepared() {
    if (stmt_) return {};
    sqlite3_stmt* stmt = nullptr;
    int n = sql_.size() > INT_MAX ? INT_MAX : static_cast<int>(sql_.size());
    int rc = sqlite3_prepare_v2(db_->handle, sql_.data(), n, &stmt, nullptr);
    if (rc != SQLITE_OK || !stmt) {
        if (stmt) sqlite3_finalize(stmt);
        return db_->error(rc);
    }
    stmt_ = stmt;
    bound_.each([&](uint64_t index, const DbValue& v) { bind_value(stmt_, static_cast<int>(index), v); });
    return {};
}

Err SqliteStatement::bind(uint64_t index, const DbValue& v) {
    Held held(db_->engine);
    if (Err e = ensure_prepared()) return e;
    reset_state();
    int i = index > INT_MAX ? 0 : static_cast<int>(index);
    if (int rc = bind_value(stmt_, i, v); rc != SQLITE_OK) {
        if (rc == SQLITE_RANGE) return unknown_param_error();
        return db_->error(rc);
    }
    bound_.set(index, v);
    return {};
}

void SqliteStatement::clear_bindings() {
    bound_.clear();
    if (stmt_) {
        Held held(db_->engine);
        reset_state();
        sqlite3_clear_bindings(stmt_);
    }
}

Err SqliteStatement::execute() {
    Held held(db_->engine);
    if (Err e = ensure_prepared()) return e;
    sqlite3_reset(stmt_);
    active_ = false;
    positioned_ = false;
    pending_error_.reset();
    done_ = false;
    bool on_row = false;
    if (Err e = step_held(on_row)) return e;
    // The first row stays in the statement until it is fetched.
    positioned_ = on_row;
    if (!on_row) affected_ = db_->changes();
    return {};
}

const std::vector<DbColumn>& SqliteStatement::columns() {
    if (columns_borrowed_) std::abort();  // re-entrant use of the cache
    if (!stmt_) return columns_;
    Held held(db_->engine);
    int n = sqlite3_column_count(stmt_);
    if (!(n > 0 && static_cast<size_t>(n) == columns_.size())) {
        columns_borrowed_ = true;
        columns_.clear();
        for (int i = 0; i < n; i++) {
            DbColumn c;
            c.name = lossy_text(sqlite3_column_name(stmt_, i));
            if (const char* d = sqlite3_column_decltype(stmt_, i)) c.decl_type = value::utf8::lossy(d);
            if (const char* t = sqlite3_column_table_name(stmt_, i)) c.table = value::utf8::lossy(t);
            columns_.push_back(std::move(c));
        }
        columns_borrowed_ = false;
    }
    return columns_;
}

Err SqliteStatement::next_row(std::optional<Row>& row) {
    // The record is decoded into again from row to row.
    Row r = row ? std::move(*row) : Row{};
    row.reset();
    bool got = false;
    Err e = take_row([&](sqlite3_stmt* stmt) { read_cells(stmt, r); }, got);
    if (got) row = std::move(r);
    return e;
}

bool SqliteStatement::next_values(std::vector<Pval>& out, bool& got, Err& err) {
    err = take_row([&](sqlite3_stmt* stmt) { read_values(stmt, out); }, got);
    return true;
}

void SqliteStatement::close_cursor() {
    if (stmt_) {
        Held held(db_->engine);
        sqlite3_reset(stmt_);
    }
    active_ = false;
    positioned_ = false;
    pending_error_.reset();
    done_ = true;
}

std::optional<std::string> SqliteStatement::expanded_sql() {
    Held held(db_->engine);
    if (ensure_prepared()) return std::nullopt;
    char* text = sqlite3_expanded_sql(stmt_);
    if (!text) return std::nullopt;
    std::string out(text);
    sqlite3_free(text);
    return out;
}

DbError SqliteStatement::unknown_param_error() const {
    return DbError::make("HY000", SQLITE_RANGE, "column index out of range");
}

bool SqliteStatement::suspend() {
    if (!stmt_ || positioned_ || pending_error_ || !done_) return false;
    Held held(db_->engine);
    columns();
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    active_ = false;
    return true;
}

// ---- SqliteConnection ---------------------------------------------------------

Err SqliteConnection::open(std::string_view path, int flags, int timeout_s, std::unique_ptr<Connection>& out) {
    int64_t ms = int64_t{timeout_s} * 1000;
    int busy = ms > INT_MAX ? INT_MAX : ms < INT_MIN ? INT_MIN : static_cast<int>(ms);
    DbRef db;
    if (Err e = sqlite::open(path.empty() ? std::string_view(":memory:") : path, flags, busy, db)) return e;
    out = std::make_unique<SqliteConnection>(std::move(db));
    return {};
}

bool SqliteConnection::set_attribute(int64_t attribute, Pval v) {
    if (attribute != 2) return false;
    const int64_t ms = std::clamp<int64_t>(value::to_int(v), INT_MIN / 1000, INT_MAX / 1000) * 1000;
    Held held(db_->engine);
    return sqlite3_busy_timeout(db_->handle, static_cast<int>(ms)) == SQLITE_OK;
}

void SqliteConnection::gc_account(Account& account) const {
    if (!account.first(this)) return;
    account.add(sizeof(*this));
    if (account.first(db_.get() + 1)) account.add(2 * sizeof(long));
    db_memory_used(db_, account);
}

Err SqliteConnection::prepare(std::string_view sql, std::unique_ptr<Statement>& out) {
    std::unique_ptr<SqliteStatement> stmt;
    size_t consumed = 0;
    if (Err e = sqlite::prepare(db_, sql, stmt, consumed)) return e;
    if (!stmt) return DbError::make("HY000", SQLITE_MISUSE, "not an error");
    out = std::move(stmt);
    return {};
}

Err SqliteConnection::exec(std::string_view sql, int64_t& affected) { return exec_all(db_, sql, affected); }

std::string SqliteConnection::last_insert_id() { return std::to_string(db_->last_insert_rowid()); }

Err SqliteConnection::begin() {
    int64_t n;
    return exec_all(db_, "BEGIN", n);
}
Err SqliteConnection::commit() {
    int64_t n;
    return exec_all(db_, "COMMIT", n);
}
Err SqliteConnection::rollback() {
    int64_t n;
    return exec_all(db_, "ROLLBACK", n);
}

std::string SqliteConnection::quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

}  // namespace tavun::db::sqlite
