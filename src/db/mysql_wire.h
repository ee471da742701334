// db/mysql_wire: the MySQL client/server protocol below the driver's
// connection and statements: the byte stream (TCP, TLS over TCP, a
// Unix-domain socket, or bytes in memory for the fuzz target and tests),
// packet framing with sequence ids, the length-encoded readers, OK and ERR
// packets, complete replies in the text and binary row formats, and the
// escaping of string literals for the connection's character set.
//
// Every length the server sends is bounded: a logical packet (its pieces
// joined) longer than the wire's cap, or more columns than a result can
// have, fails the wire with its error instead of being allocated. Column
// definitions and rows are read packet by packet into buffers that grow as
// bytes arrive. Writes go through MSG_NOSIGNAL sockets or the TLS layer
// (which holds SIGPIPE back), so a vanished server is an error, never a
// signal.
//
// The character set that escaping follows is the connection's as the server
// reports it: session-state tracking is negotiated when the server offers
// it and every character_set_client change it reports is taken over. The
// SQL the driver sends is watched for SET NAMES and friends as well (MariaDB
// does not report every way of switching): a change that is neither read
// exactly nor confirmed by the server's report marks the character set
// unknown. Quoting is safe in every character set a server takes from a
// client (see quote).
#pragma once

#include <cstdint>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/row_buffer.h"
#include "db/types.h"
#include "db/values_ahead.h"
#include "tls/tls.h"

namespace tavun::db::mysql {

// Capability flags.
inline constexpr uint32_t CLIENT_FOUND_ROWS = 0x2, CLIENT_LONG_FLAG = 0x4, CLIENT_CONNECT_WITH_DB = 0x8,
                          CLIENT_IGNORE_SPACE = 0x100, CLIENT_PROTOCOL_41 = 0x200, CLIENT_SSL = 0x800,
                          CLIENT_TRANSACTIONS = 0x2000, CLIENT_SECURE_CONNECTION = 0x8000,
                          CLIENT_MULTI_STATEMENTS = 0x10000, CLIENT_MULTI_RESULTS = 0x20000,
                          CLIENT_PS_MULTI_RESULTS = 0x40000, CLIENT_PLUGIN_AUTH = 0x80000,
                          CLIENT_PLUGIN_AUTH_LENENC = 0x200000, CLIENT_SESSION_TRACK = 0x800000,
                          CLIENT_DEPRECATE_EOF = 0x1000000;
// Server status flags.
inline constexpr uint16_t SERVER_STATUS_IN_TRANS = 0x1, SERVER_STATUS_AUTOCOMMIT = 0x2,
                          SERVER_MORE_RESULTS_EXISTS = 0x8, SERVER_STATUS_NO_BACKSLASH_ESCAPES = 0x200,
                          SERVER_SESSION_STATE_CHANGED = 0x4000;

inline constexpr size_t MAX_PIECE = 0xFFFFFF;
// The default cap of one logical packet: the server's own largest
// max_allowed_packet.
inline constexpr size_t DEFAULT_PACKET_CAP = size_t{1} << 30;
// A result has at most this many columns, a statement this many parameters
// (the server's own limits).
inline constexpr uint64_t MAX_COLUMNS = 4096, MAX_PARAMS = 65535;

// The byte stream of one connection.
class Stream {
public:
    enum class Kind : uint8_t { Tcp, Tls, Unix, Memory };
    static Stream tcp(int fd) { return Stream(Kind::Tcp, fd); }
    static Stream unix_socket(int fd) { return Stream(Kind::Unix, fd); }
    // Reads come from `input`; writes are appended to an output kept for
    // inspection.
    static Stream memory(std::string input);
    // The same, where the reader finds nothing more to read, once, when it
    // has read the first `pause_at` bytes.
    static Stream memory_pausing(std::string input, size_t pause_at);

    Kind kind() const { return kind_; }
    // Whether a read would wait for the peer now: nothing decrypted held
    // and a socket with nothing to read.
    bool would_wait();
    int fd() const { return conn_ ? conn_->fd() : -1; }
    net::IoResult<size_t> read(char* buffer, size_t length);
    net::IoResult<size_t> write(const char* data, size_t length);
    // Upgrades a TCP stream in place; on failure the stream is closed.
    std::optional<net::IoError> start_tls(std::string_view host, tls::TlsVerify verify);
    void close();
    const std::string& memory_output() const { return output_; }

private:
    Stream(Kind kind, int fd);
    Kind kind_ = Kind::Memory;
    std::optional<tls::Conn> conn_;
    std::string input_, output_;
    size_t input_pos_ = 0;
    size_t pause_at_ = SIZE_MAX;
};

struct Wire {
    std::string server_version;
    std::string host_info;
    std::string charset;  // lower-case; what escaping follows
    Stream stream;
    std::vector<char> buffer = std::vector<char>(65536);
    size_t buffer_pos = 0, buffer_fill = 0;
    uint64_t last_insert_id = 0;
    uint32_t capabilities = 0;
    uint16_t status = 0;
    bool broken = false;
    uint8_t sequence_id = 0;
    // Set when the character set changed in a way that could not be
    // followed: string values with bytes of 0x80 or above are then sent as
    // hexadecimal literals.
    bool charset_unknown = false;
    // The statement whose unbuffered result's rows are still on the wire,
    // and whether they are binary rows.
    const void* stream_owner = nullptr;
    bool stream_binary = false;
    // The packet of the unbuffered row being read, kept for the next one.
    std::string row_packet;
    // The character_set_client a reply's session state reported.
    std::optional<std::string> reported_charset;
    size_t packet_cap = DEFAULT_PACKET_CAP;
    // Set by a statement whose caller reads rows as script values: a
    // buffered result's first rows are then made into values while the
    // wire waits for more of the reply (read_results).
    bool values_ahead = false;

    explicit Wire(Stream s) : stream(std::move(s)) {}
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;
    // Sends COM_QUIT unless broken, then closes the stream.
    void close();
};

// The wire behind the lock that the connection and its statements share,
// with the statement closes queued while the lock was busy.
struct Shared {
    std::mutex mu;
    Wire wire;
    // PDO::MYSQL_ATTR_USE_BUFFERED_QUERY: false streams the rows of later
    // executes (guarded by mu).
    bool buffered = true;
    std::mutex queue_mu;
    std::vector<uint32_t> pending_closes;

    explicit Shared(Stream s) : wire(std::move(s)) {}
    ~Shared() { wire.close(); }
};
using SharedRef = std::shared_ptr<Shared>;

// Locks the wire with the calling thread parked while it waits, and sends
// the queued statement closes before the caller's command.
class WireLock {
public:
    explicit WireLock(Shared& s);
    ~WireLock() { shared_.mu.unlock(); }
    WireLock(const WireLock&) = delete;
    WireLock& operator=(const WireLock&) = delete;
    Wire& wire() { return shared_.wire; }

private:
    Shared& shared_;
};

// ---- packets -------------------------------------------------------------

Err write_packet(Wire& w, std::string_view payload);
// A logical packet past the wire's cap fails with 2020; one that would pass
// `limit` (what is left of a reply's budget) with "result set too large".
// Both give the connection up.
Err read_packet(Wire& w, std::string& payload, size_t limit = SIZE_MAX);
// A new command: sequence id 0, the command byte and its argument.
Err send_command(Wire& w, uint8_t command, std::string_view argument);
// Marks the wire broken; 2013 for an early end of stream, else 2006.
DbError fail(Wire& w, const net::IoError& error);
// Bounds every later read (and write) of the socket to `seconds`; with
// none they wait without limit.
void set_read_timeout(Wire& w, std::optional<int> seconds);
// Reads an OK packet (first byte skipped) into last_insert_id, status and
// the tracked session state; the affected rows.
uint64_t read_ok(Wire& w, std::string_view packet);

// A read position in one packet: bytes past its end read as 0, and a read
// that ran past the end leaves the position past it (overrun), which a row
// decoder takes as a malformed packet.
struct Cursor {
    std::string_view p;
    size_t pos = 0;
    uint8_t byte() { return pos < p.size() ? static_cast<uint8_t>(p[pos++]) : (pos++, 0); }
    uint64_t fixed(size_t n) {
        uint64_t v = 0;
        for (size_t i = 0; i < n; i++) v |= static_cast<uint64_t>(byte()) << (8 * i);
        return v;
    }
    // The next n bytes, or those the packet still holds when it ends first
    // (the position is then past the end).
    std::string_view take(uint64_t n) {
        if (pos >= p.size()) {
            if (n) pos = p.size() + 1;
            return {};
        }
        const size_t start = pos, left = p.size() - start;
        if (n > left) {
            pos = p.size() + 1;
            return p.substr(start);
        }
        pos = start + static_cast<size_t>(n);
        return p.substr(start, static_cast<size_t>(n));
    }
    bool at_end() const { return pos >= p.size(); }
    bool overrun() const { return pos > p.size(); }
};
// A length-encoded integer; `null` set for the 0xFB marker.
uint64_t read_lenenc_int(Cursor& c, bool* null = nullptr);
// Length-encoded bytes as they are, and as lossy UTF-8 text.
std::string_view read_lenenc_bytes(Cursor& c, bool* null = nullptr);
std::string read_lenenc_str(Cursor& c);
std::string read_nul_str(Cursor& c);
void put_lenenc_int(std::string& out, uint64_t v);

// ---- replies ---------------------------------------------------------------

struct ColDef {
    std::string schema, table, name;
    uint32_t length = 0;
    uint16_t charset = 0;
    uint8_t type = 0;
    uint16_t flags = 0;
    uint8_t decimals = 0;
    bool operator==(const ColDef&) const = default;
};
inline constexpr uint16_t UNSIGNED_FLAG = 0x20;

// A buffered result keeps its rows as the packets came (text rows, or
// binary rows after COM_STMT_EXECUTE), decoded as they are fetched.
// The first rows' script values may be made while the reply is still
// coming (read_results, when the wire's values_ahead is set; see
// db/values_ahead.h).
struct ResultSet {
    std::vector<ColDef> columns;
    RowBuffer rows;
    bool binary = false;
    uint64_t affected = 0;
    AheadValues ahead;
    void gc_account(Account& account) const;
    // The oldest row still held, decoded into `out`; only when rows is not
    // empty. False for a malformed row.
    bool decode_front(Row& out) const;
    // The same row as script values (DbValue::to_pval of decode_front's
    // cells), straight from the held bytes or from `ahead`.
    bool values_front(std::vector<Pval>& out) const;
    // Lets go of the oldest row (and of its values made ahead).
    void pop_front();
    // The list of values made ahead, while a row of it is not yet fetched.
    void each_value(void (*visit)(Pval, void*), void* context) const;
};

DbError error_from_packet(std::string_view packet);
// 2027 "Malformed packet": a reply the protocol does not allow.
DbError malformed_packet();
ColDef parse_col_def(std::string_view packet);
// More than `limit` definitions fail the wire as malformed; with a budget,
// every definition packet is counted in it.
Err read_col_defs(Wire& w, uint64_t count, std::vector<ColDef>& out, uint64_t limit = MAX_COLUMNS,
                  ReplyBudget* budget = nullptr);
// A row packet decoded into `out`, reusing its records and their buffers.
// False when a cell runs past the packet's end (a length the packet does
// not hold): the row is malformed and `out` is not its value.
bool decode_text_row(const std::vector<ColDef>& columns, std::string_view packet, Row& out);
bool decode_binary_row(const std::vector<ColDef>& columns, std::string_view packet, Row& out);
// The row's cells as script values, as to_pval gives them for the cells
// decode_text_row and decode_binary_row make; false as they answer.
bool text_row_values(const std::vector<ColDef>& columns, std::string_view packet, std::vector<Pval>& out);
bool binary_row_values(const std::vector<ColDef>& columns, std::string_view packet, std::vector<Pval>& out);
Row decode_text_row(const std::vector<ColDef>& columns, std::string_view packet);
Row decode_binary_row(const std::vector<ColDef>& columns, std::string_view packet);
// A complete reply; `binary` after COM_STMT_EXECUTE. Everything it buffers
// (results, column definitions, rows, LOCAL INFILE requests) is counted in
// one ReplyBudget: past it the reply fails with "result set too large" and
// the wire is given up. With a `stream_owner` (unbuffered), reading stops
// after the column definitions of the first result with columns, which is
// the last of `out` and has no rows: its rows stay on the wire, owned by
// the caller, and every other command fails with 2014 until they are read
// (stream_row) or skipped (discard_stream).
Err read_results(Wire& w, bool binary, std::vector<ResultSet>& out, const void* stream_owner = nullptr);
// The next row of the wire's unbuffered result, or none at its end (the
// owner then reads any further results with read_results).
Err stream_row(Wire& w, const std::vector<ColDef>& columns, std::optional<Row>& row);
// Reads and drops the rest of the unbuffered result and of its reply, at
// most what a buffered reply may hold (the connection is given up past it).
Err discard_stream(Wire& w);
std::vector<DbColumn> describe_columns(const std::vector<ColDef>& columns);
std::optional<std::string_view> native_type_name(uint8_t type);

// COM_QUERY and its whole reply (unbuffered with a stream owner, as for
// read_results); query_drop discards the rows.
Err query(Wire& w, std::string_view sql, std::vector<ResultSet>& out, const void* stream_owner = nullptr);
Err query_drop(Wire& w, std::string_view sql);

// ---- escaping and character sets -------------------------------------------

std::string escape_string(std::string_view bytes, std::string_view charset, bool no_backslash_escapes);
bool is_lead_byte(std::string_view charset, uint8_t byte);
std::optional<uint8_t> collation_id(std::string_view charset);
// The name reduced to ASCII letters, digits and "_".
std::string charset_ident(std::string_view name);
// The literal of a string value, quotes included, read back as the same
// bytes and never ending early whichever character set the session
// speaks: bytes below 0x80 are escaped as they are; with bytes of 0x80 or
// above, a hexadecimal literal X'..' while the character set is unknown or
// when its lead bytes make the value read differently in another one, and
// otherwise no escaping backslash directly after such a byte.
std::string quote(const Wire& w, std::string_view bytes);
// Follows a character-set change in SQL the driver is about to send, on a
// wire without session-state tracking.
void watch_charset(Wire& w, std::string_view sql);
// Whether running `sql` may switch the character set.
bool may_change_charset(std::string_view sql);

}  // namespace tavun::db::mysql
