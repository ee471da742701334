// db/types: the vocabulary every database driver shares.
//
// A driver implements db::Connection for one connection and db::Statement
// for one prepared statement; the PDO layer (db/pdo, db/statement) and the
// SQLite3 classes (db/sqlite3_api) reach drivers only through these two
// interfaces. Cells travel as DbValue, failures as DbError values (never as
// exceptions: a driver raises nothing), result columns as DbColumn.
//
// Driver objects have no locks of their own: each sits in a record whose
// mutex its owner holds around every call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "tavun.h"

namespace tavun::db {

// A cell's text as an integer: an optional sign and ASCII digits, in the
// 64-bit range; anything else (an empty text, other bytes, out of range)
// none. Without a division or a library call a digit (the drivers read
// every integer cell of a text row through it).
inline std::optional<int64_t> parse_int_text(std::string_view s) {
    size_t i = 0;
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        i = 1;
    }
    if (i == s.size()) return std::nullopt;
    uint64_t v = 0;
    // Up to 19 digits cannot pass 2^64, so only a longer text checks each
    // step for overflow (the common cell takes one compare a digit).
    if (s.size() - i <= 19) {
        for (; i < s.size(); i++) {
            const unsigned d = static_cast<unsigned char>(s[i]) - unsigned{'0'};
            if (d > 9) return std::nullopt;
            v = v * 10 + d;
        }
    } else {
        for (; i < s.size(); i++) {
            const unsigned d = static_cast<unsigned char>(s[i]) - unsigned{'0'};
            if (d > 9 || v > (UINT64_MAX - d) / 10) return std::nullopt;
            v = v * 10 + d;
        }
    }
    const uint64_t most = static_cast<uint64_t>(INT64_MAX) + (negative ? 1 : 0);
    if (v > most) return std::nullopt;
    return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}
// A cell's text as a double into `out`, as std::from_chars reads it (an
// optional sign, digits, a point, an exponent; never "inf" or "nan"),
// correctly rounded; false for anything else. A plain decimal of at most 19
// digits whose integer is at most 2^53 is that integer divided by a power
// of ten, both exact, so the one division rounds as from_chars does,
// without its call (MySQL's text rows send their doubles so).
namespace detail {
// parse_float_text's way for what is not a plain short decimal (`t` without
// its leading '+').
bool float_text_by_library(std::string_view t, double& out);
}  // namespace detail
// Inline, as parse_int_text: a cell's reader is called once a cell (and a
// flag beside the double in memory would cost a stalled load at each
// return).
inline bool parse_float_text(std::string_view s, double& out) {
    if (s.empty()) return false;
    const std::string_view t = s[0] == '+' ? s.substr(1) : s;
    if (t.empty()) return false;
    // At most 18 digits follow the point: one at least comes before it.
    static constexpr double POW10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8, 1e9,
                                       1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18};
    size_t i = t[0] == '-' ? 1 : 0;
    uint64_t m = 0;
    int digits = 0, after = -1;  // after: digits past the point, -1 before one
    for (; i < t.size() && digits <= 19; i++) {
        const unsigned d = static_cast<unsigned char>(t[i]) - unsigned{'0'};
        if (d <= 9) {
            m = m * 10 + d;
            digits++;
            if (after >= 0) after++;
        } else if (t[i] == '.' && after < 0 && digits > 0) {
            after = 0;
        } else {
            break;
        }
    }
    if (i == t.size() && digits > 0 && digits <= 19 && after != 0 && m <= (uint64_t{1} << 53)) {
        const double v = static_cast<double>(m) / POW10[after < 0 ? 0 : after];
        out = t[0] == '-' ? -v : v;
        return true;
    }
    return detail::float_text_by_library(t, out);
}

// One cell or parameter value.
struct DbValue {
    enum class Tag : uint8_t { Null, Bool, Int, Float, Text, Blob };
    Tag tag = Tag::Null;
    int64_t i = 0;  // Bool (0 or 1) and Int
    double f = 0;
    std::string bytes;  // Text and Blob

    static DbValue null() { return {}; }
    static DbValue boolean(bool b) { return {Tag::Bool, b ? 1 : 0, 0, {}}; }
    static DbValue integer(int64_t v) { return {Tag::Int, v, 0, {}}; }
    static DbValue real(double v) { return {Tag::Float, 0, v, {}}; }
    static DbValue text(std::string s) { return {Tag::Text, 0, 0, std::move(s)}; }
    static DbValue blob(std::string s) { return {Tag::Blob, 0, 0, std::move(s)}; }
    // In place: a value set over an older one keeps its bytes' buffer, so
    // a row record reused for the rows of one result allocates only for a
    // longer text.
    void set_null() { tag = Tag::Null; }
    void set_int(int64_t v) {
        tag = Tag::Int;
        i = v;
    }
    void set_real(double v) {
        tag = Tag::Float;
        f = v;
    }
    void set_bytes(Tag t, std::string_view b) {
        tag = t;
        bytes.assign(b.data(), b.size());
    }
    bool is_null() const { return tag == Tag::Null; }
    bool is_bytes() const { return tag == Tag::Text || tag == Tag::Blob; }

    // The natural script value: null, bool, int, float, string.
    Pval to_pval() const;
    // The stringified form: every non-null value as a string.
    Pval to_string_pval() const;
};
using Row = std::vector<DbValue>;

// A driver or layer error. Its absence is an absent optional.
struct DbError {
    std::optional<int64_t> code;
    std::string sqlstate;
    std::string message;

    static DbError make(std::string_view sqlstate, std::optional<int64_t> code, std::string message) {
        return {code, std::string(sqlstate), std::move(message)};
    }
    static DbError pdo(std::string_view sqlstate, std::string_view message) {
        return {std::nullopt, std::string(sqlstate), std::string(message)};
    }
    // "SQLSTATE[s]: condition: code message" and its shorter forms.
    std::string pdo_message() const;
};
// An operation's outcome: absent on success.
using Err = std::optional<DbError>;

// The condition text of a SQLSTATE ("<<Unknown error>>" for one not known).
std::string_view sqlstate_condition(std::string_view sqlstate);

// The errorInfo list of an optional error.
Pval error_info_array(const std::optional<DbError>& error);

struct DbColumn {
    std::string name;
    std::optional<std::string> decl_type;
    std::optional<std::string> table;
    std::optional<std::string> native_type;
    int64_t len = -1;
    int64_t precision = 0;
    bool operator==(const DbColumn&) const = default;
};

// The collector's byte accounting of one pass: every shared object is
// counted once.
struct Account {
    std::unordered_set<const void*> seen;
    uint64_t total = 0;
    // True the first time `p` is offered in this pass.
    bool first(const void* p) { return seen.insert(p).second; }
    void add(uint64_t bytes) { total = total + bytes < total ? UINT64_MAX : total + bytes; }
};

// ---- bounds on what a server's reply may cost ----------------------------

// The bytes one buffered reply may hold in memory: the script's
// memory_limit (PHP's shorthand: "128M", "1G", a plain number of bytes), or
// 1 GiB when it is -1 or cannot be read. A reply that passes it fails with
// `result_too_large`, and its connection is given up, since the rest of the
// reply was never read.
size_t result_limit();
inline constexpr size_t UNLIMITED_RESULT_LIMIT = size_t{1} << 30;
DbError result_too_large();

// What a reply being buffered holds so far, with the bytes its values and
// records take (a buffered row: its wire bytes and STORED_ROW_OVERHEAD, see
// db/row_buffer; a row is decoded only when fetched, into one record).
class ReplyBudget {
public:
    ReplyBudget() : limit_(result_limit()) {}
    explicit ReplyBudget(size_t limit) : limit_(limit) {}
    // What it held at the end counts towards reply_bytes_peak (it only
    // grows, so that is its own peak): one update a reply, not one a row.
    ~ReplyBudget();
    // False when `bytes` more would pass the limit.
    bool take(size_t bytes) {
        if (bytes > limit_ - used_) return false;
        used_ += bytes;
        return true;
    }
    size_t left() const { return limit_ - used_; }
    size_t used() const { return used_; }

private:
    size_t limit_, used_ = 0;
};
// The most bytes any reply buffer held since the last reset (for tests,
// which bound memory by this count rather than by the process size).
size_t reply_bytes_peak();
void reset_reply_bytes_peak();

enum class Tri : uint8_t { No, Yes, Unknown };

class Statement;

class Connection {
public:
    virtual ~Connection() = default;
    virtual void gc_account(Account& account) const = 0;
    virtual std::string_view driver_name() const = 0;
    virtual Err prepare(std::string_view sql, std::unique_ptr<Statement>& out) = 0;
    virtual Err exec(std::string_view sql, int64_t& affected) = 0;
    virtual std::string last_insert_id() = 0;
    virtual Err last_insert_id_for(const std::optional<std::string>& name, std::string& out) {
        (void)name;
        out = last_insert_id();
        return {};
    }
    virtual Err begin() = 0;
    virtual Err commit() = 0;
    virtual Err rollback() = 0;
    virtual std::string quote(std::string_view text) = 0;
    virtual std::string server_version() = 0;
    virtual std::string client_version() = 0;
    virtual std::optional<std::string> server_info() { return std::nullopt; }
    virtual std::optional<std::string> connection_status() { return std::nullopt; }
    // What PDO's inTransaction, beginTransaction, commit and rollback see.
    virtual Tri in_transaction() { return Tri::Unknown; }
    // Whether a transaction is open on the connection however it began
    // (also by exec("BEGIN")): asked where the layer cleans a connection up
    // for its next user (the end of a request, the pool, retirement, the
    // reuse of a persistent connection). Defaults to in_transaction.
    virtual Tri transaction_open() { return in_transaction(); }
    virtual bool ping() { return true; }
    virtual bool set_attribute(int64_t attribute, Pval value) {
        (void)attribute;
        (void)value;
        return false;
    }
    virtual std::optional<Pval> get_attribute(int64_t attribute) {
        (void)attribute;
        return std::nullopt;
    }
};

class Statement {
public:
    virtual ~Statement() = default;
    virtual void gc_account(Account& account) const = 0;
    virtual uint64_t param_count() const = 0;
    // The 1-based position of a parameter name as the script wrote it.
    virtual std::optional<uint64_t> param_index(std::string_view name) const = 0;
    virtual std::optional<std::string> param_name(uint64_t index) const = 0;
    virtual Err bind(uint64_t index, const DbValue& value) = 0;
    virtual void clear_bindings() = 0;
    virtual Err execute() = 0;
    // The current result's columns; valid until the statement's next call.
    virtual const std::vector<DbColumn>& columns() = 0;
    // A row into `row`, or none at the end of the result.
    virtual Err next_row(std::optional<Row>& row) = 0;
    // The next row's cells as the script values DbValue::to_pval gives for
    // what next_row would give, read straight from the driver's own bytes
    // into `out` (resized to the row's width; no row record between, no
    // copy of a text but the string value's own); `got` is false at the end
    // of the result. Answers false, having done nothing, where the driver
    // has no such path for the current result (the caller then uses
    // next_row). Only strings are allocated: no safepoint is passed, so the
    // values may sit in native memory until the caller stores them.
    virtual bool next_values(std::vector<Pval>& out, bool& got, Err& err) {
        (void)out;
        (void)got;
        (void)err;
        return false;
    }
    // Whether the caller reads the coming results through next_values (no
    // bound columns, a fetch mode that builds its row from every cell): a
    // driver may then make the first rows' values while execute waits for
    // the server's further rows, instead of at each fetch.
    virtual void prefer_values(bool on) { (void)on; }
    // The script values the statement holds for rows not yet fetched, each
    // given to `visit` (the collector's trace of the statement's record).
    virtual void each_value(void (*visit)(Pval, void*), void* context) const {
        (void)visit;
        (void)context;
    }
    virtual uint64_t row_count() const = 0;
    virtual void close_cursor() = 0;
    virtual Err next_rowset(bool& more) {
        more = false;
        return {};
    }
    virtual DbError unknown_param_error() const { return DbError::pdo("HY093", "parameter was not defined"); }
    virtual bool strict_param_count() const { return true; }
    // True when idle and its engine or server resources are released.
    virtual bool suspend() { return false; }
    virtual void finalize() {}
    // Around a run of calls that runs no script code and raises nothing
    // (the binds and the execute of execute([...]) with plain values): an
    // engine that locks its connection on every call takes that lock once
    // for the run, and its calls inside take it again without waiting.
    virtual void hold_engine() {}
    virtual void release_engine() {}
};

// ---- raising operations shared by the PDO layer and the SQLite3 classes ----

// An exception of `class_name` with the message and code value.
[[noreturn]] void throw_exception(std::string_view class_name, std::string_view message, Pval code);
// Error "{class} object is not valid (closed or not constructed)".
[[noreturn]] void invalid_handle(std::string_view class_name);
// Error "Call to undefined method {class}::{method}()".
[[noreturn]] void undefined_method(std::string_view class_name, std::string_view method);
// Reports by PDO error mode: 1 a warning "{prefix}(): {message}", 2 a
// PDOException with the SQLSTATE as code and errorInfo, else nothing.
// Returns false when it returns.
Pval report_error(int64_t error_mode, std::string_view prefix, const DbError& error);

}  // namespace tavun::db
