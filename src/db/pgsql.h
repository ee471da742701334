// db/pgsql: the PostgreSQL driver of the PDO layer, speaking the
// frontend/backend protocol 3.0 itself over plain TCP or TLS (src/tls).
//
// A DSN "pgsql:host=... port=... dbname=..." connects to a server; the host
// ":memory:" or "mock" runs the connection on a private in-memory SQLite
// database instead, with a token rewrite of a few PostgreSQL spellings
// (pgsql_mock.cpp). A live connection is one `Wire` (socket, read buffer,
// the server's reported parameters) behind a mutex, shared by the
// connection and every statement prepared on it; each exchange holds the
// mutex from its first write to its ReadyForQuery.
//
// Statements keep nothing on the server: prepare rewrites the `?` and
// `:name` markers into `$n`, and each execute sends Parse, Bind, Describe,
// Execute and Sync for the unnamed statement and portal in one write and
// reads every row into memory, within the script's memory limit.
// connect_timeout (else PDO::ATTR_TIMEOUT, else 30 seconds) bounds the whole
// start-up, the TLS handshake included, however the server spreads its bytes
// ("timeout expired"); once connected, reads and writes wait as long as the
// server takes.
//
// Safety rules of this driver: every length the server announces is capped
// and a body is read as it arrives, never allocated up front; quote()
// follows the server's standard_conforming_strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/placeholders.h"
#include "db/row_buffer.h"
#include "db/sqlite.h"
#include "db/types.h"
#include "db/values_ahead.h"
#include "net/io.h"

namespace tavun::db::pgsql {

struct PgsqlConfig {
    std::string host = "localhost";
    std::string dbname;
    std::string user;
    std::string password;
    std::string sslmode = "prefer";
    std::optional<std::string> sslrootcert;
    std::optional<std::string> application_name;
    std::optional<int64_t> connect_timeout;  // seconds, for the whole start-up
    uint16_t port = 5432;
};

// Parses the DSN text after "pgsql:" and applies the constructor's user and
// password; the error is a connection error (08006).
Err parse_dsn(std::string_view dsn, std::string_view user, std::string_view password, PgsqlConfig& out);

// A connection error: sqlstate 08006, code 7.
DbError connection_error(std::string message);

// The byte stream under a Wire (a socket, TLS, or bytes in memory).
class Transport {
public:
    virtual ~Transport() = default;
    virtual net::IoResult<size_t> read(char* buffer, size_t length) = 0;
    virtual net::IoResult<size_t> write(const char* data, size_t length) = 0;
    // Whether a read would wait for the server now (nothing decrypted held
    // and a socket with nothing to read); false where that cannot be told.
    virtual bool would_wait() { return false; }
};

struct Message {
    char type = 0;
    std::string body;
};

// What bounds a start-up without connect_timeout or PDO::ATTR_TIMEOUT.
inline constexpr int64_t STARTUP_DEADLINE_SECONDS = 30;

// The largest message body accepted from the server: before the start-up
// ends, and afterwards (a row holds at most 1 GiB per field in the server).
inline constexpr size_t STARTUP_MESSAGE_CAP = 1u << 20;
inline constexpr size_t MESSAGE_CAP = (size_t{1} << 30) + (1u << 20);
// The most messages a start-up may take before its ReadyForQuery.
inline constexpr int STARTUP_MESSAGE_COUNT_CAP = 4096;
// The most SCRAM iterations a server may ask for.
inline constexpr uint64_t SCRAM_ITERATION_CAP = 1000000;

struct PgColumn {
    std::string name;
    uint32_t type_oid = 0;
    int32_t type_modifier = -1;
    int16_t type_size = -1;
};

// The outcome of one simple query or one execution.
// The rows are the DataRow bodies as they came (each checked), decoded by
// decode_data_row when fetched.
struct QueryResult {
    std::vector<PgColumn> columns;
    RowBuffer rows;
    int64_t count = 0;
    // Whether the server answered a Parse (ParseComplete).
    bool parsed = false;
    // The first rows' values made while the reply was still coming, when
    // the exchange asked for them (db/values_ahead.h).
    AheadValues ahead;
};

class Wire {
public:
    explicit Wire(std::unique_ptr<Transport> io);

    std::mutex mu;
    std::string server_version;
    char status = 'I';
    // What the server reported for standard_conforming_strings ("on" from
    // every supported server; quote() escapes backslashes when it is off).
    bool standard_strings = true;

    // One message, its body at most `cap` bytes; a body longer than
    // `budget` (what a reply may still buffer) fails with "result set too
    // large". Either gives the connection up.
    Err read_message(Message& out, size_t cap = MESSAGE_CAP, size_t budget = SIZE_MAX);
    Err send(std::string_view bytes);
    // Applies a ParameterStatus body.
    void parameter_status(std::string_view body);

    // Runs a simple query (the caller holds mu).
    Err simple_query(std::string_view sql, QueryResult& out);
    // Writes `request` and reads one extended exchange up to ReadyForQuery
    // (the caller holds mu); `sql` is the text for error excerpts.
    Err exchange(std::string_view request, std::string_view sql, QueryResult& out, bool values_ahead = false);

    size_t buffer_capacity() const { return buffer_.capacity(); }

    // Server-side statement names: a new one per statement that keeps its
    // parse, and the names of statements dropped since the last exchange,
    // whose Close messages lead the next request.
    std::string next_statement_name();
    void close_later(std::string name);
    // Close messages of the dropped statements (the caller holds mu).
    void take_closes(std::string& out);

private:
    Err fill(char* out, size_t length);
    Err read_results(std::string_view sql, QueryResult& out, bool values_ahead = false);
    // Whether the read buffer holds a whole message.
    bool holds_message() const;

    std::unique_ptr<Transport> io_;
    uint64_t statement_counter_ = 0;  // under mu
    std::mutex closes_mu_;
    std::vector<std::string> closes_;
    std::vector<char> buffer_;
    size_t start_ = 0, end_ = 0;
    // Set when the stream can no longer be read message by message (a
    // failed read, an over-long message): every later exchange fails.
    std::optional<std::string> broken_;
};
using WireRef = std::shared_ptr<Wire>;

// Holds a Wire's mutex; a thread that must wait for it (another statement's
// exchange on the same connection) waits parked, as it would on the socket,
// so that a collection never waits for it.
class WireLock {
public:
    explicit WireLock(Wire& wire);
    ~WireLock() { wire_.mu.unlock(); }
    WireLock(const WireLock&) = delete;
    WireLock& operator=(const WireLock&) = delete;

private:
    Wire& wire_;
};

// Start-up and authentication over a fresh Wire, up to its first
// ReadyForQuery.
Err start_up(Wire& wire, const PgsqlConfig& config);
// Resolve, connect, TLS as sslmode says, start-up.
Err connect_live(const PgsqlConfig& config, WireRef& out);

// An ErrorResponse body as a DbError, with the "LINE n: " excerpt when the
// server gives a position and the SQL text is known.
DbError error_from_fields(std::string_view body, std::optional<std::string_view> sql);

// Message decoders (never read past the body).
Err parse_row_description(std::string_view body, std::vector<PgColumn>& out);
// decode_data_row reuses `out`'s records and their buffers; check_data_row
// only checks the cells' lengths against the body.
Err decode_data_row(std::string_view body, const std::vector<PgColumn>& columns, Row& out);
Err check_data_row(std::string_view body);
// The row's cells as script values (to_pval of decode_data_row's cells).
Err data_row_values(std::string_view body, const std::vector<PgColumn>& columns, std::vector<Pval>& out);
std::string decode_bytea(std::string_view text);
int64_t tag_count(std::string_view body);
std::string_view type_name(uint32_t oid);

// Placeholder rewriting of prepare: "?" and ":name" become "$n".
struct Rewritten {
    std::string sql;
    std::vector<std::optional<std::string>> parameters;  // per occurrence
    std::vector<std::string> names;                       // distinct, in order
    NameIndex name_index;                                 // a name (no ":") to its place in names, from 1
    uint64_t param_count = 0;
};
Err rewrite_placeholders(std::string_view sql, Rewritten& out);

// quote(): a string literal the server reads back as `text` (cut at a NUL
// byte, which no PostgreSQL text holds).
std::string quote_literal(std::string_view text, bool standard_strings);

// The mock's rewrite of PostgreSQL spellings into SQLite ones.
std::string mock_rewrite(std::string_view sql);

// The Parse, Bind, Describe, Execute and Sync messages of one execution,
// for the statement `name` ("" the unnamed one); without `parse`, the named
// statement parsed before is bound again and no Parse is sent.
Err execution_request(std::string_view sql, const std::vector<std::optional<DbValue>>& values, std::string& out,
                      std::string_view name = {}, bool parse = true);

class PgsqlStatement final : public Statement {
public:
    PgsqlStatement(WireRef wire, Rewritten rewritten);
    // A statement the server keeps parsed is closed with the next request.
    ~PgsqlStatement() override;

    void gc_account(Account& account) const override;
    uint64_t param_count() const override { return sql_.param_count; }
    std::optional<uint64_t> param_index(std::string_view name) const override;
    std::optional<std::string> param_name(uint64_t index) const override;
    Err bind(uint64_t index, const DbValue& value) override;
    void clear_bindings() override;
    Err execute() override;
    const std::vector<DbColumn>& columns() override { return columns_; }
    Err next_row(std::optional<Row>& row) override;
    bool next_values(std::vector<Pval>& out, bool& got, Err& err) override;
    void prefer_values(bool on) override { prefer_values_ = on; }
    void each_value(void (*visit)(Pval, void*), void* context) const override { ahead_.each_value(visit, context); }
    uint64_t row_count() const override { return static_cast<uint64_t>(row_count_); }
    void close_cursor() override;

private:
    WireRef wire_;
    Rewritten sql_;
    std::vector<std::optional<DbValue>> bound_;
    std::vector<DbColumn> columns_;
    RowBuffer rows_;
    std::vector<PgColumn> row_columns_;  // the types rows_ is decoded by
    AheadValues ahead_;                   // the values of rows_'s first rows
    bool prefer_values_ = false;
    // The server-side name the text is parsed under: its executions after
    // the first send no Parse, so the server keeps one plan (as a
    // prepare of libpq's does). Empty until a Parse under it succeeded.
    std::string name_;
    std::string request_;  // the last request, its buffer kept
    int64_t row_count_ = 0;
};

class PgsqlConnection final : public Connection {
public:
    // Connects (or opens the mock) as the DSN says.
    static Err connect_dsn(std::string_view dsn, std::string_view user, std::string_view password,
                           std::unique_ptr<Connection>& out, std::optional<int64_t> timeout = std::nullopt);
    explicit PgsqlConnection(WireRef wire) : wire_(std::move(wire)) {}
    explicit PgsqlConnection(std::unique_ptr<sqlite::SqliteConnection> mock) : mock_(std::move(mock)) {}

    void gc_account(Account& account) const override;
    std::string_view driver_name() const override { return "pgsql"; }
    Err prepare(std::string_view sql, std::unique_ptr<Statement>& out) override;
    Err exec(std::string_view sql, int64_t& affected) override;
    std::string last_insert_id() override;
    Err last_insert_id_for(const std::optional<std::string>& name, std::string& out) override;
    Err begin() override;
    Err commit() override;
    Err rollback() override;
    std::string quote(std::string_view text) override;
    std::string server_version() override;
    std::string client_version() override { return "16.0"; }
    Tri in_transaction() override;
    Tri transaction_open() override;
    bool ping() override;
    // PDO::PGSQL_ATTR_DISABLE_PREPARES (1000) is taken and read back as
    // given; statements run as the unnamed statement whatever it says.
    bool set_attribute(int64_t attribute, Pval value) override;
    std::optional<Pval> get_attribute(int64_t attribute) override;

    bool is_mock() const { return mock_ != nullptr; }

private:
    Err simple(std::string_view sql, QueryResult& out);
    bool disable_prepares_ = false;

    WireRef wire_;
    std::unique_ptr<sqlite::SqliteConnection> mock_;
};

// The PDO driver table's entry; `timeout` is PDO::ATTR_TIMEOUT when given
// (the start-up's deadline without connect_timeout; values below 1 count
// as 1).
Err connect(std::string_view dsn, std::string_view user, std::string_view password, std::unique_ptr<Connection>& out,
            std::optional<int64_t> timeout = std::nullopt);

}  // namespace tavun::db::pgsql
