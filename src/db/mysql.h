// db/mysql: the MySQL driver, speaking the client/server protocol (version
// 10, the 4.1 handshake) itself over TCP, TLS or a Unix-domain socket.
//
// `connect_dsn` opens, authenticates and readies one connection; the
// connection and every statement prepared on it share one `Shared` wire
// (db/mysql_wire.h) behind its mutex, closed with COM_QUIT when the last of
// them lets go. Statements are emulated (values spliced into the text as
// escaped literals, run with COM_QUERY) unless emulation is switched off,
// then server-side (COM_STMT_PREPARE / COM_STMT_EXECUTE with binary values).
// Every reply is read completely under the lock and buffered, within the
// script's memory limit; with PDO::MYSQL_ATTR_USE_BUFFERED_QUERY off, the
// rows of a result stay on the wire and are read as they are fetched.
// PDO::ATTR_TIMEOUT bounds connecting only; once connected, reads wait as
// long as the server takes.
//
// Passwords never travel in clear: the SHA-256 plugins encrypt them with
// the server's public key, the one the server sends (over any connection)
// or, for caching_sha2_password, PDO::MYSQL_ATTR_SERVER_PUBLIC_KEY's.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/mysql_wire.h"
#include "db/placeholders.h"
#include "db/types.h"

namespace tavun::db::mysql {

using Options = std::vector<std::pair<int64_t, Pval>>;

// The PDO layer's driver entry: the DSN text after "mysql:".
Err connect_dsn(std::string_view dsn, std::string_view user, std::string_view password, const Options& options,
                std::unique_ptr<Connection>& out);

// What connect_dsn gathers from the DSN before it opens anything.
struct Settings {
    std::string host = "localhost";
    uint16_t port = 3306;
    std::optional<std::string> socket;
    std::string dbname;
    std::string charset = "utf8mb4";
    std::string user, password;
};
Settings parse_dsn(std::string_view dsn, std::string_view user, std::string_view password);

// The first authentication response of a plugin. mysql_clear_password is
// refused on every connection, TLS or not: the password never leaves in
// clear text.
Err auth_response(std::string_view plugin, std::string_view password, std::string_view nonce, std::string& out);

// Test seam: the packet cap of the wires connected after the call (0
// restores the default).
void set_packet_cap_for_tests(size_t cap);

struct Results {
    std::deque<ResultSet> queued;
    std::optional<ResultSet> current;
    uint64_t row_count = 0;
    void clear() {
        queued.clear();
        current.reset();
    }
    void take(std::vector<ResultSet>&& all);
    bool advance();
    bool idle() const { return queued.empty() && (!current || current->rows.empty()); }
};

// Whether the values bound fit the plan's parameters: every one bound and
// none beside them, names and `?` not mixed.
Err check_bindings(const PlaceholderPlan& plan, const BoundValues& bindings);

class StatementBase : public Statement {
public:
    StatementBase(SharedRef wire, std::string sql, PlaceholderPlan plan)
        : wire_(std::move(wire)), sql_(std::move(sql)), plan_(std::move(plan)), bindings_(param_count()) {}
    // An unbuffered result still on the wire is read to its end (bounded).
    ~StatementBase() override;
    uint64_t param_count() const override;
    std::optional<uint64_t> param_index(std::string_view name) const override;
    std::optional<std::string> param_name(uint64_t index) const override;
    Err bind(uint64_t index, const DbValue& value) override;
    void clear_bindings() override { bindings_.clear(); }
    Err next_row(std::optional<Row>& row) override;
    // Buffered rows only (a streamed result goes through next_row).
    bool next_values(std::vector<Pval>& out, bool& got, Err& err) override;
    void prefer_values(bool on) override { prefer_values_ = on; }
    void each_value(void (*visit)(Pval, void*), void* context) const override;
    uint64_t row_count() const override { return results_.row_count; }
    Err next_rowset(bool& more) override;
    bool strict_param_count() const override { return true; }

protected:
    void account_common(Account& account) const;
    // Unbuffered: the rows of the last result of results_ come from the
    // wire (the caller holds its lock). `stream_owner` is what the reply
    // reader is given: this statement, or null when buffered.
    const void* stream_owner(const Shared& s) const { return s.buffered ? nullptr : this; }
    void take_results(std::vector<ResultSet>&& all);
    // Drops the rest of an unbuffered result (the caller holds the lock).
    void end_stream(Wire& w);
    bool streaming() const { return streaming_; }
    // The key of the placeholder at position i of the plan.
    uint64_t key_of(size_t i) const;
    const DbValue* bound(uint64_t key) const;
    Err check() const;

    SharedRef wire_;
    std::string sql_;
    PlaceholderPlan plan_;
    Results results_;
    BoundValues bindings_;
    std::vector<DbColumn> columns_;
    // The definitions columns_ was described from: a result of the same
    // shape keeps columns_ as it is.
    std::vector<ColDef> described_;
    const std::vector<DbColumn>& describe(const std::vector<ColDef>& from);

    bool prefer_values_ = false;

private:
    bool streaming_ = false;
};

class EmulatedStatement final : public StatementBase {
public:
    using StatementBase::StatementBase;
    void gc_account(Account& account) const override;
    Err execute() override;
    const std::vector<DbColumn>& columns() override;
    void close_cursor() override;
    bool suspend() override { return !streaming() && results_.idle(); }
};

class NativeStatement final : public StatementBase {
public:
    NativeStatement(SharedRef wire, std::string sql, PlaceholderPlan plan, uint32_t id, uint64_t params,
                    std::vector<ColDef> columns)
        : StatementBase(std::move(wire), std::move(sql), std::move(plan)),
          statement_id_(id),
          server_params_(params),
          prepared_columns_(std::move(columns)) {}
    ~NativeStatement() override;
    void gc_account(Account& account) const override;
    Err execute() override;
    const std::vector<DbColumn>& columns() override;
    void close_cursor() override;
    bool suspend() override;
    void finalize() override;

private:
    bool prepared_ = true;
    uint32_t statement_id_;
    uint64_t server_params_;
    std::vector<ColDef> prepared_columns_;
};

struct Prepared {
    uint32_t id = 0;
    uint64_t params = 0;
    std::vector<ColDef> columns;
};
Err stmt_prepare(Wire& w, std::string_view sql, Prepared& out);

class MysqlConnection final : public Connection {
public:
    MysqlConnection(SharedRef wire, bool emulate) : wire_(std::move(wire)), emulate_(emulate) {}
    void gc_account(Account& account) const override;
    std::string_view driver_name() const override { return "mysql"; }
    Err prepare(std::string_view sql, std::unique_ptr<Statement>& out) override;
    Err exec(std::string_view sql, int64_t& affected) override;
    std::string last_insert_id() override;
    Err begin() override { return simple("START TRANSACTION"); }
    Err commit() override { return simple("COMMIT"); }
    Err rollback() override { return simple("ROLLBACK"); }
    std::string quote(std::string_view text) override;
    std::string server_version() override;
    std::string client_version() override { return "mysqlnd 8.2.0"; }
    std::optional<std::string> server_info() override;
    std::optional<std::string> connection_status() override;
    Tri in_transaction() override;
    bool ping() override;
    bool set_attribute(int64_t attribute, Pval value) override;
    std::optional<Pval> get_attribute(int64_t attribute) override;

    const SharedRef& wire() const { return wire_; }

private:
    Err simple(std::string_view sql);
    SharedRef wire_;
    bool emulate_;
};

}  // namespace tavun::db::mysql
