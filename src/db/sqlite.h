// db/sqlite: the SQLite driver over the system's libsqlite3.
//
// A Db is one engine connection, shared by reference counting between a
// connection and every statement prepared on it; the last holder closes it.
// Engine connections are opened without the engine's own mutex
// (SQLITE_OPEN_NOMUTEX; a caller's SQLITE_OPEN_FULLMUTEX is cleared): every
// use of a connection and of its statements, from whichever thread (a
// statement may run on another thread than its connection, each under its
// own record lock; a collector thread accounts and finalizes), holds the
// Db's engine lock instead, taken once for a row where the engine's mutex
// was taken by the step and by each column read. Names are URIs; each
// connection carries an authorizer that sends the file of every ATTACH (and
// of VACUUM INTO, which the engine authorizes as an ATTACH) to the sandbox,
// as the opened file is.
// Values are always copied in and out: no engine memory outlives a call.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include "db/lock_word.h"
#include "db/placeholders.h"
#include "db/types.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tavun::db::sqlite {

// The lock of one engine connection: held by one thread at a time, taken
// again by its holder without waiting (a held engine covers the calls made
// under it), given up at the last unlock.
class EngineLock {
public:
    void lock() {
        const std::thread::id self = std::this_thread::get_id();
        if (owner_.load(std::memory_order_relaxed) == self) {
            ++depth_;
            return;
        }
        word_.lock(self);
        owner_.store(self, std::memory_order_relaxed);
        depth_ = 1;
    }
    void unlock() {
        if (--depth_ != 0) return;
        owner_.store(std::thread::id(), std::memory_order_relaxed);
        word_.unlock();
    }
    bool held_here() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

private:
    LockWord word_;  // its first thread takes it without a locked instruction
    std::atomic<std::thread::id> owner_{};
    uint32_t depth_ = 0;  // the holder's count of locks not yet given up
};

struct Db {
    sqlite3* handle = nullptr;
    // Under a sandbox: the directory the database file was found in, which
    // the engine reaches as /proc/self/fd/N for the file and its journals;
    // closed after the handle.
    int dir_fd = -1;
    // Held around every engine call on the handle and on its statements.
    mutable EngineLock engine;
    Db() = default;
    explicit Db(sqlite3* h) : handle(h) {}
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    ~Db();

    DbError error(int code) const;
    bool in_transaction() const;
    int64_t last_insert_rowid() const;
    int64_t changes() const;
};
using DbRef = std::shared_ptr<Db>;

// sqlite3_libversion().
std::string lib_version();

// The file an engine name opens: the path of a "file:" URI (authority
// skipped, query and fragment cut, percent-decoded), else the name itself.
std::string file_of_name(std::string_view name);

// Opens with the sandbox asked first (a write when the flags hold
// READWRITE or CREATE).
Err open(std::string_view path, int flags, int busy_ms, DbRef& out);

class SqliteStatement;

// Prepares the first statement of `sql`; `out` stays empty when the text
// holds none. `consumed` is the length the engine read.
Err prepare(const DbRef& db, std::string_view sql, std::unique_ptr<SqliteStatement>& out, size_t& consumed);

// Runs every statement of the text; the last statement's change count.
Err exec_all(const DbRef& db, std::string_view sql, int64_t& changes);

// The engine connection's memory, once per pass.
void db_memory_used(const DbRef& db, Account& account);

int bind_value(sqlite3_stmt* stmt, int index, const DbValue& value);

class SqliteStatement final : public Statement {
public:
    SqliteStatement(DbRef db, sqlite3_stmt* stmt, std::string sql);
    ~SqliteStatement() override;

    void gc_account(Account& account) const override;
    uint64_t param_count() const override { return param_names_.size(); }
    std::optional<uint64_t> param_index(std::string_view name) const override;
    std::optional<std::string> param_name(uint64_t index) const override;
    Err bind(uint64_t index, const DbValue& value) override;
    void clear_bindings() override;
    Err execute() override;
    const std::vector<DbColumn>& columns() override;
    Err next_row(std::optional<Row>& row) override;
    bool next_values(std::vector<Pval>& out, bool& got, Err& err) override;
    uint64_t row_count() const override { return static_cast<uint64_t>(affected_); }
    void close_cursor() override;
    DbError unknown_param_error() const override;
    bool strict_param_count() const override { return false; }
    bool suspend() override;
    void hold_engine() override;
    void release_engine() override;

    bool readonly() const { return readonly_; }
    const std::string& sql() const { return sql_; }
    // The engine's text of the statement with its bound values written in
    // (re-prepared when suspended); none when the engine cannot make it.
    std::optional<std::string> expanded_sql();
    // The position of the parameter written exactly so (":a", "@a", "$a").
    std::optional<uint64_t> param_index_exact(std::string_view name) const;
    const DbRef& db() const { return db_; }

private:
    void reset_state();
    // Steps with the engine held: `on_row` when the statement
    // stands on a row; otherwise the result has ended (done_) or failed.
    Err step_held(bool& on_row);
    // The next row, read by `read` from the statement standing on it, and
    // the step past it.
    template <class Read>
    Err take_row(Read read, bool& got);
    Err ensure_prepared();

    std::optional<DbError> pending_error_;
    std::string sql_;
    BoundValues bound_;
    std::vector<std::optional<std::string>> param_names_;
    NameIndex name_index_;  // the named ones
    // Stepped onto a row that was not yet fetched: the statement holds its
    // cells, read when the row is taken.
    bool positioned_ = false;
    DbRef db_;
    sqlite3_stmt* stmt_ = nullptr;
    int64_t affected_ = 0;
    std::vector<DbColumn> columns_;
    bool columns_borrowed_ = false;
    bool done_ = true;
    bool active_ = false;
    bool readonly_ = false;
};

class SqliteConnection final : public Connection {
public:
    explicit SqliteConnection(DbRef db) : db_(std::move(db)) {}
    // An empty path is ":memory:"; the timeout in seconds becomes the busy
    // timeout in milliseconds, saturated to 32 bits.
    static Err open(std::string_view path, int flags, int timeout_s, std::unique_ptr<Connection>& out);

    void gc_account(Account& account) const override;
    std::string_view driver_name() const override { return "sqlite"; }
    Err prepare(std::string_view sql, std::unique_ptr<Statement>& out) override;
    Err exec(std::string_view sql, int64_t& affected) override;
    std::string last_insert_id() override;
    Err begin() override;
    Err commit() override;
    Err rollback() override;
    std::string quote(std::string_view text) override;
    std::string server_version() override { return lib_version(); }
    std::string client_version() override { return lib_version(); }
    Tri transaction_open() override { return db_->in_transaction() ? Tri::Yes : Tri::No; }
    // PDO::ATTR_TIMEOUT (seconds) sets the busy time-out as the constructor
    // option does.
    bool set_attribute(int64_t attribute, Pval value) override;

    const DbRef& db() const { return db_; }

private:
    DbRef db_;
};

}  // namespace tavun::db::sqlite
