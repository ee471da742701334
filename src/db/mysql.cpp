/*
 * Implements the client side of the MySQL protocol: a DSN and driver options become a logged-in
 * connection, which then runs SQL directly or through emulated and server-side prepared
 * statements. connect_dsn opens the socket, answers the handshake, starts TLS when asked,
 * authenticates, and only then hands the wire to a MysqlConnection. Statements share that wire
 * with their connection, so commands are sent with its lock held. A result may be left streaming
 * on the wire for one owning statement, which has to read or discard the rest before it sends
 * another command.
 */
#include "db/mysql.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "db/mysql_auth.h"
#include "gc/parked_call.h"
#include "net/connect.h"
#include "net/io.h"
#include "sandbox/sandbox.h"
#include "stdlib_str/encoding.h"
#include "support/ascii.h"
#include "value/convert.h"
#include "value/pval.h"
#include "value/utf8.h"

namespace tavun::db::mysql {

namespace {

// Zero means no override: connect_dsn then leaves the wire's own packet_cap as it is. A new value
// reaches only connections opened after it is set.
std::atomic<size_t> g_packet_cap{0};

DbError hy(int64_t code, std::string message) { return DbError::make("HY000", code, std::move(message)); }

// Replaces only the SQLSTATE and keeps the server's code and message, so failures while connecting
// report alike. A refusal sent as 28000 with code 1045 leaves here as HY000 with code 1045.
DbError as_hy000(DbError e) {
    e.sqlstate = "HY000";
    return e;
}

// Null means the option was not given, which callers tell apart from an option given as false. The
// first of several equal numbers wins, and the pointer is good only while the options list lives
// unchanged.
const Pval* option(const Options& options, int64_t number) {
    for (const auto& [n, v] : options)
        if (n == number) return &v;
    return nullptr;
}

// Drops the numeric tail of the text: "Connection refused (os error 111)" becomes "Connection
// refused".
std::string os_text(int code) {
    std::string t = net::os_error_text(code);
    size_t cut = t.find(" (os error");
    return cut == std::string::npos ? t : t.substr(0, cut);
}

// Text that is not a port number falls back to 3306 instead of failing: "", "33a" and "70000" do,
// while "+3307" gives 3307. The range test follows each digit, so n is at most 65535 before the
// next multiplication and cannot overflow.
uint16_t parse_port(std::string_view v) {
    if (!v.empty() && v[0] == '+') v.remove_prefix(1);
    if (v.empty()) return 3306;
    uint32_t n = 0;
    for (char ch : v) {
        if (ch < '0' || ch > '9') return 3306;
        n = n * 10 + static_cast<uint32_t>(ch - '0');
        if (n > 65535) return 3306;
    }
    return static_cast<uint16_t>(n);
}

// What the handshake and the exchange after it carry along.
struct AuthContext {
    std::string password;
    // When set, full authentication takes the server's public key from this file and does not
    // request it over the wire.
    std::optional<std::string> key_file;
};

DbError unexpected_data() { return hy(2061, "Unexpected authentication data from the server"); }
DbError cannot_encrypt() { return hy(2061, "Unable to encrypt the password with the server's public key"); }

// The sandbox is asked before the file is opened here. `out` is assigned only on success, so a
// failed read leaves the caller's text alone.
Err read_key_file(const std::string& path, std::string& out) {
    if (auto refusal = sandbox::check_access(path, sandbox::Access::Read))
        return hy(2061, "Unable to read the server public key file " + path + ": " + *refusal);
    std::ifstream f(path, std::ios::binary);
    if (!f) return hy(2061, "Unable to read the server public key file " + path + ": " + os_text(errno));
    std::ostringstream s;
    s << f.rdbuf();
    out = s.str();
    return {};
}

Err encrypted(const AuthContext& ctx, std::string_view nonce, std::string_view pem, std::string& out) {
    auto c = mysql_auth::encrypt_password(ctx.password, nonce, pem);
    if (!c) return cannot_encrypt();
    out = std::move(*c);
    return {};
}

// The exchange after the handshake response, up to the server's OK.
// A server may switch the plugin a few times and answer a few rounds; one
// that goes on for ever is refused.
inline constexpr int MAX_AUTH_SWITCHES = 16, MAX_AUTH_ROUNDS = 64;
// The most a reply of one small packet (handshake, authentication, ping,
// statistics, prepare and reset answers) may hold.
inline constexpr size_t SMALL_REPLY = size_t{1} << 20;

// Each packet's first byte picks the step: 0x00 ends with success, 0xFF is the server's error,
// 0xFE switches the plugin and 0x01 carries plugin data. The plugin and nonce are held by value
// because a switch replaces both, and later rounds have to work with the latest pair.
Err authenticate(Wire& w, const AuthContext& ctx, std::string plugin, std::string nonce) {
    std::string packet;
    int switches = 0;
    for (int round = 0;; round++) {
        // Tested before the read, so 64 packets are handled and a 65th is never waited for.
        if (round == MAX_AUTH_ROUNDS)
            return hy(2027, "Malformed packet: the server's authentication exchange does not end");
        if (Err e = read_packet(w, packet, SMALL_REPLY)) return e;
        if (packet.empty()) return hy(2027, "Malformed packet");
        // Plain char may be signed, and 0xFF would then compare as -1; the cast makes the
        // comparisons below hold.
        const uint8_t first = static_cast<uint8_t>(packet[0]);
        if (first == 0x00) {
            (void)read_ok(w, packet);
            return {};
        }
        if (first == 0xFF) return as_hy000(error_from_packet(packet));
        if (first == 0xFE) {
            // Counted before the test: the sixteenth switch is still answered and the seventeenth
            // is refused.
            if (++switches > MAX_AUTH_SWITCHES)
                return hy(2027, "Malformed packet: the server switched the authentication method more than " +
                                    std::to_string(MAX_AUTH_SWITCHES) + " times");
            // After the 0xFE byte come the plugin's name, ended by NUL, and the new nonce.
            Cursor c{packet, 1};
            plugin = value::utf8::lossy(read_nul_str(c));
            nonce = c.pos < packet.size() ? packet.substr(c.pos) : std::string();
            // The nonce's closing NUL is not part of the challenge; hashing it too would give a
            // response the server rejects.
            if (!nonce.empty() && nonce.back() == '\0') nonce.pop_back();
            std::string response;
            if (Err e = auth_response(plugin, ctx.password, nonce, response)) return e;
            if (Err e = write_packet(w, response)) return e;
            // The response has already been written, so the shared write at the loop's end must be
            // skipped.
            continue;
        }
        if (first != 0x01) return hy(2027, "Malformed packet");
        std::string_view data = std::string_view(packet).substr(1);
        std::string response;
        // The password goes encrypted with the key the server sends, over
        // any connection: it never travels in clear, and a server that
        // needs the full exchange (caching_sha2_password after a restart)
        // could not be signed in to otherwise.
        if (plugin == "sha256_password") {
            // For this plugin auth_response sent a single 0x01 for a non-empty password, which
            // asks for the public key, so the data expected here is a PEM text and begins with
            // dashes.
            if (data.size() < 5 || !data.starts_with("-----")) return unexpected_data();
            if (Err e = encrypted(ctx, nonce, data, response)) return e;
        } else if (plugin == "caching_sha2_password" && data.size() == 1) {
            // 0x03 says that the server's cached hash matched. Nothing is to be sent, and its OK
            // arrives as the next packet. 0x04 asks for the full exchange instead.
            if (data[0] == 0x03) continue;
            if (data[0] != 0x04) return unexpected_data();
            std::string pem;
            if (ctx.key_file) {
                if (Err e = read_key_file(*ctx.key_file, pem)) return e;
            } else {
                // The one-byte packet 0x02 requests the server's public key; a configured key file
                // saves this round trip.
                if (Err e = write_packet(w, std::string_view("\x02", 1))) return e;
                if (Err e = read_packet(w, packet, SMALL_REPLY)) return e;
                if (!packet.empty() && static_cast<uint8_t>(packet[0]) == 0xFF)
                    return as_hy000(error_from_packet(packet));
                // The reply's first byte is a marker in front of the PEM text and is cut off.
                pem = packet.size() > 1 ? packet.substr(1) : std::string();
            }
            if (Err e = encrypted(ctx, nonce, pem, response)) return e;
        } else {
            return unexpected_data();
        }
        if (Err e = write_packet(w, response)) return e;
    }
}

// On success the caller gets an open descriptor. A failed connect closes it and resets fd to -1,
// so the caller never has one to release after an error. Write access is what the sandbox is asked
// for, since connecting to a Unix socket needs write permission on it.
Err open_unix(const std::string& path, int& fd) {
    if (auto refusal = sandbox::check_access(path, sandbox::Access::Write)) return hy(2002, *refusal);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The comparison keeps one byte for the terminating NUL, which the zeroed address supplies:
    // with a sun_path of 108 bytes, the longest path accepted has 107.
    if (path.size() >= sizeof addr.sun_path) return hy(2002, os_text(ENAMETOOLONG));
    std::memcpy(addr.sun_path, path.data(), path.size());
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return hy(2002, os_text(errno));
    // The connect may block, so it runs as a parked call. errno is read inside the lambda, before
    // work done on leaving the call could overwrite it.
    int r = gc::allocation::parked_call([&] {
        int rc;
        do rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        while (rc < 0 && errno == EINTR);
        return rc < 0 ? errno : 0;
    });
    if (r != 0) {
        ::close(fd);
        fd = -1;
        return hy(2002, os_text(r));
    }
    return {};
}

Err open_tcp(const std::string& host, uint16_t port, int timeout_s, int& fd) {
    // The time-out bounds each address's connect; a long one stays within
    // what poll takes in milliseconds.
    const int timeout_ms = static_cast<int>(std::min<int64_t>(int64_t{timeout_s} * 1000, INT_MAX));
    // The largest time-out connect_dsn passes, 31536000 seconds, is 31536000000 milliseconds: the
    // product is formed in 64 bits and arrives here cut to INT_MAX.
    auto r = net::connect_host(host, port, timeout_ms);
    if (!r) {
        const net::ConnectError& e = r.error();
        if (e.stage == net::ConnectError::NoAddress) return hy(2002, "no address");
        // A malformed name and a failed lookup get the same PHP-style getaddrinfo text; later
        // failures carry the system's own text.
        if (e.stage == net::ConnectError::BadName || e.stage == net::ConnectError::Resolve)
            return hy(2002, "php_network_getaddresses: getaddrinfo for " + host + " failed: No such host is known.");
        return hy(2002, os_text(e.code));
    }
    fd = *r;
    // Commands are short and wait for their reply, so the kernel should not hold small writes back
    // to merge them. The setting only affects delay, and a failure to apply it is ignored.
    int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return {};
}

bool exists(const char* path) {
    struct stat st;
    return ::stat(path, &st) == 0;
}

}  // namespace

void set_packet_cap_for_tests(size_t cap) { g_packet_cap = cap; }

// Expects the text after the driver prefix, since a key such as "mysql:host" matches nothing. The
// user and password arguments win over the DSN's, which are taken only while the setting is still
// empty. For the other keys the last occurrence counts, and unknown keys are ignored.
Settings parse_dsn(std::string_view dsn, std::string_view user, std::string_view password) {
    Settings s;
    s.user = std::string(user);
    s.password = std::string(password);
    // Starts with one empty segment so that back() is valid from the first character on.
    std::vector<std::string> segments(1);
    for (size_t i = 0; i < dsn.size(); i++) {
        if (dsn[i] == ';') {
            // A doubled semicolon stands for a literal one: "dbname=a;;b;port=3307" splits into
            // "dbname=a;b" and "port=3307". The extra i++ steps over the second semicolon, which
            // would otherwise end the segment.
            if (i + 1 < dsn.size() && dsn[i + 1] == ';') {
                segments.back().push_back(';');
                i++;
            } else {
                segments.emplace_back();
            }
        } else {
            segments.back().push_back(dsn[i]);
        }
    }
    for (const std::string& seg : segments) {
        // Only the first equals sign splits, so "password=a=b" gives the value "a=b". A segment
        // without one is skipped.
        size_t eq = seg.find('=');
        if (eq == std::string::npos) continue;
        std::string key(value::utf8::trim_white_space(std::string_view(seg).substr(0, eq)));
        std::string value(value::utf8::trim_white_space(std::string_view(seg).substr(eq + 1)));
        if (key == "host") s.host = value;
        else if (key == "port") s.port = parse_port(value);
        else if (key == "dbname") s.dbname = value;
        else if (key == "charset") s.charset = support::ascii_lower(value);
        else if (key == "unix_socket") s.socket = value;
        else if (key == "user" && s.user.empty()) s.user = value;
        else if (key == "password" && s.password.empty()) s.password = value;
    }
    return s;
}

// Builds the first response for a plugin, both for the handshake and after a switch. An empty
// plugin name is treated as mysql_native_password, and a name that is not known is an error, with
// `out` left empty.
Err auth_response(std::string_view plugin, std::string_view password, std::string_view nonce, std::string& out) {
    out.clear();
    if (plugin == "mysql_native_password" || plugin.empty()) {
        out = mysql_auth::native_password(password, nonce);
    } else if (plugin == "caching_sha2_password") {
        out = mysql_auth::caching_sha2(password, nonce);
    } else if (plugin == "sha256_password") {
        // With this plugin the password itself is not sent yet: 0x01 asks for the server's key,
        // and authenticate encrypts the password once it arrives. A lone NUL stands for an empty
        // password.
        out = password.empty() ? std::string(1, '\0') : std::string(1, '\x01');
    } else if (plugin == "mysql_clear_password") {
        return hy(2059, "Refusing to send a clear-text password over an unencrypted connection (mysql_clear_password)");
    } else {
        return hy(2059, "The server requested authentication method unknown to the client [" + std::string(plugin) +
                            "]");
    }
    return {};
}

// Goes from cheap to costly: options are converted and checked first, then the transport is
// opened, then the session is negotiated. `out` is assigned only as the last step, so an error at
// any earlier point leaves it untouched.
Err connect_dsn(std::string_view dsn, std::string_view user, std::string_view password, const Options& options,
                std::unique_ptr<Connection>& out) {
    // Script values are converted first: a conversion may raise, and no
    // text of ours is alive yet.
    // PDO::ATTR_TIMEOUT, 60 seconds when not given, bounds each TCP connect
    // attempt and each read until authentication ends.
    int timeout = 60;
    const Pval* timeout_option = option(options, 2);
    // Zero and negative time-outs become one second and the upper bound is a year, so the
    // narrowing to int loses nothing.
    if (timeout_option) timeout = static_cast<int>(std::clamp<int64_t>(value::to_int(*timeout_option), 1, 86400 * 365));
    auto flag = [&](int64_t n, bool dflt) {
        const Pval* v = option(options, n);
        return v ? value::is_truthy(*v) : dflt;
    };
    auto text = [&](int64_t n) -> std::optional<std::string> {
        const Pval* v = option(options, n);
        if (!v) return std::nullopt;
        return value::string_arg(*v);
    };
    // Emulation is the default, and either of the two options can turn it off: it stays on only if
    // neither was given as false.
    const bool emulate = flag(20, true) && flag(1004, true);
    const bool found_rows = flag(1005, false), ignore_space = flag(1006, false), multi = flag(1013, true);
    std::optional<std::string> init = text(1002);
    std::optional<std::string> key_file = text(1012), ca_file = text(1009);
    Settings s = parse_dsn(dsn, user, password);
    AuthContext ctx;
    ctx.password = s.password;
    ctx.key_file = key_file;

    // TLS options.
    std::optional<tls::TlsVerify> verify;
    // The mere presence of these options is refused, whatever their value, so a script that relies
    // on client certificates does not get a connection made without them.
    if (option(options, 1007) || option(options, 1008))
        return hy(2026,
                  "SSL connection error: client certificates (MYSQL_ATTR_SSL_KEY / MYSQL_ATTR_SSL_CERT) are not "
                  "supported by Tavun's MySQL driver");
    if (option(options, 1010))
        return hy(2026, "SSL connection error: MYSQL_ATTR_SSL_CAPATH is not supported; use MYSQL_ATTR_SSL_CA (a PEM file)");
    // Giving one of these three options asks for TLS, even with a false value. Option 1014 given
    // as false chooses no verification and a CA file is then not consulted; otherwise the CA file
    // is used if there is one, else the system's roots. An unset `verify` means a plain
    // connection.
    if (option(options, 1009) || option(options, 1011) || option(options, 1014)) {
        if (!flag(1014, true)) {
            verify = tls::TlsVerify::no_verification();
        } else if (const auto& ca = ca_file) {
            if (auto refusal = sandbox::check_access(*ca, sandbox::Access::Read))
                return hy(2026, "SSL connection error: " + *refusal);
            verify = tls::TlsVerify::ca_file(*ca);
        } else {
            verify = tls::TlsVerify::system_roots();
        }
    }

    // Transport.
    std::optional<std::string> socket_path = s.socket;
    if (!socket_path && s.host == "localhost") {
        for (const char* p : {"/var/run/mysqld/mysqld.sock", "/run/mysqld/mysqld.sock", "/tmp/mysql.sock",
                              "/var/lib/mysql/mysql.sock"})
            if (!sandbox::check_access(p, sandbox::Access::Write) && exists(p)) {
                socket_path = p;
                break;
            }
    }
    int fd = -1;
    if (socket_path) {
        if (Err e = open_unix(*socket_path, fd)) return e;
    } else if (Err e = open_tcp(s.host, s.port, timeout, fd)) {
        return e;
    }
    // From here on the descriptor belongs to the Stream inside `shared`. An early return drops
    // that object along with the half-made session.
    return [&]() -> Err {
        auto shared = std::make_shared<Shared>(socket_path ? Stream::unix_socket(fd) : Stream::tcp(fd));
        Wire& w = shared->wire;
        w.host_info = socket_path ? "Localhost via UNIX socket" : s.host + " via TCP/IP";
        w.charset = s.charset;
        if (size_t cap = g_packet_cap.load()) w.packet_cap = cap;
        // Set before the first read, so a server that accepts the connection but stays silent
        // cannot hold the caller for ever.
        set_read_timeout(w, timeout);

        // Initial handshake.
        std::string hs;
        if (read_packet(w, hs, SMALL_REPLY))
            return hy(2013, "Lost connection to MySQL server at 'reading initial communication packet'");
        if (!hs.empty() && static_cast<uint8_t>(hs[0]) == 0xFF) return as_hy000(error_from_packet(hs));
        // The greeting opens with the protocol version, and 10 is the one whose layout is parsed
        // below.
        if (hs.empty() || hs[0] != 10)
            return hy(2007, "Protocol mismatch; server version = " +
                                std::to_string(hs.empty() ? 0 : static_cast<uint8_t>(hs[0])) + ", client version = 10");
        // Offsets are counted from the version's NUL. For "8.0.36" that NUL is at 7, so n is 7:
        // the connection id takes 8 to 11, the nonce's first part 12 to 19, a filler byte 20, and
        // the low capability bits 21 and 22.
        Cursor c{hs, 1};
        w.server_version = value::utf8::lossy(read_nul_str(c));
        const size_t n = c.pos - 1;  // position of the version's NUL
        (void)c.fixed(4);            // connection id
        std::string nonce(c.take(8));
        // A short packet may hold fewer than eight bytes here; padding gives the first part its
        // fixed length.
        nonce.resize(8, '\0');
        (void)c.byte();
        uint32_t server_flags = static_cast<uint32_t>(c.fixed(2));
        std::string plugin = "mysql_native_password";
        // Older or shorter greetings stop after the low flags. With n at 7 the rest is read only
        // if there is a byte at 23.
        if (hs.size() > n + 16) {
            (void)c.byte();  // character set
            w.status = static_cast<uint16_t>(c.fixed(2));
            server_flags |= static_cast<uint32_t>(c.fixed(2)) << 16;
            uint8_t auth_len = c.byte();
            // The nonce's second part takes at least 13 bytes. An announced length of 21 gives
            // max(13, 13), and without the closing NUL 12 remain, which makes 20 with the first
            // eight.
            size_t part2 = std::max<size_t>(13, auth_len < 8 ? 0 : auth_len - 8);
            (void)c.take(10);
            // The fields up to the second part end at n + 32, 39 in the example above. A 13-byte
            // second part moves the plugin's name to 52.
            size_t plugin_at = n + 32;
            if (server_flags & CLIENT_SECURE_CONNECTION) {
                std::string p2(c.take(part2));
                if (!p2.empty() && p2.back() == '\0') p2.pop_back();
                nonce += p2;
                plugin_at += part2;
            }
            if (server_flags & CLIENT_PLUGIN_AUTH) {
                Cursor pc{hs, plugin_at};
                std::string name = value::utf8::lossy(read_nul_str(pc));
                // A server that names no plugin leaves mysql_native_password in force.
                if (!name.empty()) plugin = name;
            }
        }
        if (!(server_flags & CLIENT_PROTOCOL_41)) return hy(2007, "The MySQL server is too old (protocol 4.1 is required)");

        uint32_t client = 0x12EA204 | CLIENT_SESSION_TRACK;
        if (!s.dbname.empty()) client |= CLIENT_CONNECT_WITH_DB;
        if (found_rows) client |= CLIENT_FOUND_ROWS;
        if (ignore_space) client |= CLIENT_IGNORE_SPACE;
        if (multi) client |= CLIENT_MULTI_STATEMENTS;
        // Only features both sides know survive. The result is kept on the wire because the layout
        // of the response below depends on the same bits that were announced.
        client &= server_flags;
        w.capabilities = client;
        // A character set without a known collation id logs in with 45 and is switched by SET
        // NAMES once the session is up.
        const uint8_t collation = collation_id(s.charset).value_or(45);

        // The 32 bytes shared by the TLS request and the full response: four of capabilities, four
        // of maximum packet size (0x01000000, that is 16777216, lowest byte first), the collation
        // and 23 zeros. The explicit length 4 is needed because the literal contains NULs.
        auto fixed_head = [&](std::string& p) {
            for (int i = 0; i < 4; i++) p.push_back(static_cast<char>(w.capabilities >> (8 * i)));
            p.append(std::string_view("\x00\x00\x00\x01", 4));
            p.push_back(static_cast<char>(collation));
            p.append(23, '\0');
        };
        if (verify) {
            if (!(server_flags & CLIENT_SSL))
                return hy(2026, "SSL connection error: SSL is required but the server doesn't support it");
            // The bit is added after the masking and only for TLS, so the head sent now and the
            // one repeated in the full response both carry it.
            w.capabilities |= CLIENT_SSL;
            std::string req;
            fixed_head(req);
            // The request is the bare head, in clear; the user name and the password response are
            // written only after TLS has started.
            if (Err e = write_packet(w, req)) return e;
            if (w.stream.kind() != Stream::Kind::Tcp) return hy(2026, "SSL connection error: TLS needs a TCP connection");
            if (auto e = w.stream.start_tls(s.host, *verify)) {
                w.broken = true;
                return hy(2026, "SSL connection error: " + e->message);
            }
            // Bytes still buffered were read before encryption began and must not be parsed as
            // part of the encrypted session.
            w.buffer_pos = w.buffer_fill = 0;
        }

        std::string response;
        if (Err e = auth_response(plugin, ctx.password, nonce, response)) return e;
        std::string hr;
        fixed_head(hr);
        hr += s.user;
        hr.push_back('\0');
        if (w.capabilities & CLIENT_PLUGIN_AUTH_LENENC) {
            put_lenenc_int(hr, response.size());
        } else {
            // Without the length-encoded form the response's length is a single byte, so 255 is
            // the most it can state.
            if (response.size() > 255) return cannot_encrypt();
            hr.push_back(static_cast<char>(response.size()));
        }
        hr += response;
        // The announced bit is tested, not the setting: a database name the server does not expect
        // would be read as the next field.
        if (w.capabilities & CLIENT_CONNECT_WITH_DB) {
            hr += s.dbname;
            hr.push_back('\0');
        }
        if (w.capabilities & CLIENT_PLUGIN_AUTH) {
            hr += plugin;
            hr.push_back('\0');
        }
        if (Err e = write_packet(w, hr)) return e;
        if (Err e = authenticate(w, ctx, plugin, nonce)) return e;
        // The time-out bounds connecting only: the session's set-up after
        // the server's OK (SET NAMES, the init command) and every query wait
        // as long as the server takes (SELECT SLEEP(4) with a time-out of 2
        // answers).
        set_read_timeout(w, std::nullopt);
        // Runs before the init command, so that command is already read in the requested character
        // set.
        if (!collation_id(s.charset))
            if (Err e = query_drop(w, "SET NAMES " + charset_ident(s.charset))) return as_hy000(*e);
        if (init)
            if (Err e = query_drop(w, *init)) return as_hy000(*e);
        out = std::make_unique<MysqlConnection>(std::move(shared), emulate);
        return {};
    }();
}

// ---- connection operations ---------------------------------------------------

void MysqlConnection::gc_account(Account& account) const {
    if (account.first(this)) account.add(sizeof(*this));
    // The wire is shared by the connection and its statements, and its memory is added only by the
    // first of them that reaches it.
    if (!account.first(wire_.get())) return;
    account.add(sizeof(Shared));
    // The lock may be held by a thread parked in I/O: only a free wire is
    // measured beyond its fixed size.
    if (!wire_->mu.try_lock()) return;
    const Wire& w = wire_->wire;
    account.add(w.buffer.capacity() + w.server_version.capacity() + w.host_info.capacity() + w.charset.capacity());
    wire_->mu.unlock();
}

Err MysqlConnection::exec(std::string_view sql, int64_t& affected) {
    // Declared outside the locked block so that freeing the rows does not keep the connection
    // busy. Only the first result's count is reported: for two updates in one text, the first
    // one's. On an error `affected` keeps its old value.
    std::vector<ResultSet> results;
    Err e;
    {
        WireLock lock(*wire_);
        e = query(lock.wire(), sql, results);
    }
    if (e) return e;
    affected = results.empty() ? 0 : static_cast<int64_t>(results.front().affected);
    return {};
}

Err MysqlConnection::simple(std::string_view sql) {
    WireLock lock(*wire_);
    return query_drop(lock.wire(), sql);
}

std::string MysqlConnection::last_insert_id() {
    WireLock lock(*wire_);
    // Answered from what the wire has recorded, without a round trip.
    return std::to_string(lock.wire().last_insert_id);
}

std::string MysqlConnection::quote(std::string_view text) {
    // Quoting depends on the wire's character-set state, which another thread's command could
    // change, hence the lock.
    WireLock lock(*wire_);
    return mysql::quote(lock.wire(), text);
}

std::string MysqlConnection::server_version() {
    WireLock lock(*wire_);
    return lock.wire().server_version;
}

std::optional<std::string> MysqlConnection::server_info() {
    WireLock lock(*wire_);
    Wire& w = lock.wire();
    std::string reply;
    // The reply to this command is bare text with no leading status byte, so it is used whole.
    if (send_command(w, 0x09, {}) || read_packet(w, reply, SMALL_REPLY)) return std::nullopt;
    return value::utf8::lossy(reply);
}

std::optional<std::string> MysqlConnection::connection_status() {
    WireLock lock(*wire_);
    return lock.wire().host_info;
}

Tri MysqlConnection::in_transaction() {
    WireLock lock(*wire_);
    // Reports the status flags as last received; nothing is sent to ask for them.
    return lock.wire().status & SERVER_STATUS_IN_TRANS ? Tri::Yes : Tri::No;
}

bool MysqlConnection::ping() {
    WireLock lock(*wire_);
    Wire& w = lock.wire();
    std::string reply;
    // Besides an answer that cannot be read, a reply other than OK also counts as a dead
    // connection.
    if (send_command(w, 0x0E, {}) || read_packet(w, reply, SMALL_REPLY)) return false;
    return !reply.empty() && reply[0] == 0x00;
}

bool MysqlConnection::set_attribute(int64_t attribute, Pval value) {
    const bool on = value::is_truthy(value);
    switch (attribute) {
        case 0: {
            WireLock lock(*wire_);
            return !query_drop(lock.wire(), on ? "SET autocommit=1" : "SET autocommit=0");
        }
        case 20:
        // Both numbers set one flag. It is looked at in prepare, so statements already made keep
        // their kind.
        case 1004: emulate_ = on; return true;
        case 1000: {
            WireLock lock(*wire_);
            wire_->buffered = on;
            return true;
        }
        case 1001:
        case 1002:
        case 1003:
        case 1005:
        case 1006:
        case 1012:
        case 1013:
        // These are accepted without effect on the open session. connect_dsn reads 1002, 1005,
        // 1006, 1012 and 1013, and they matter only while connecting.
        case 1015: return true;
        default: return false;
    }
}

std::optional<Pval> MysqlConnection::get_attribute(int64_t attribute) {
    switch (attribute) {
        case 0: {
            WireLock lock(*wire_);
            // Read from the server's status flags, so a change made by plain SQL shows here too.
            return value::integer(lock.wire().status & SERVER_STATUS_AUTOCOMMIT ? 1 : 0);
        }
        case 20:
        case 1004: return value::integer(emulate_ ? 1 : 0);
        case 1000: {
            WireLock lock(*wire_);
            return value::integer(wire_->buffered ? 1 : 0);
        }
        case 1001: return value::boolean(false);
        default: return std::nullopt;
    }
}

// An emulated statement is made without contacting the server, so even mixed placeholder styles
// are reported only when it is executed. A native one is checked and prepared at once.
Err MysqlConnection::prepare(std::string_view sql, std::unique_ptr<Statement>& out) {
    PlaceholderPlan plan = plan_placeholders(sql);
    if (emulate_) {
        out = std::make_unique<EmulatedStatement>(wire_, std::string(sql), std::move(plan));
        return {};
    }
    if (plan.mixed) return DbError::pdo("HY093", "mixed named and positional parameters");
    std::string rewritten;
    rewritten.reserve(sql.size());
    size_t at = 0;
    // The protocol knows only question marks: "a = :x AND b = :y" is sent as "a = ? AND b = ?".
    // `at` is the end of the last placeholder copied past, and the text after the final one is
    // appended below.
    for (const Placeholder& p : plan.placeholders) {
        rewritten.append(sql.substr(at, p.start - at));
        rewritten.push_back('?');
        at = p.end;
    }
    rewritten.append(sql.substr(at));
    Prepared prepared;
    Err e;
    {
        WireLock lock(*wire_);
        e = stmt_prepare(lock.wire(), rewritten, prepared);
    }
    // 1295 is the server's answer for a command it cannot prepare; such a text runs emulated
    // instead. The original text is used, because the emulated statement splices values at the
    // plan's offsets and those do not fit the rewritten one.
    if (e && e->code == 1295) {
        out = std::make_unique<EmulatedStatement>(wire_, std::string(sql), plan_placeholders(sql));
        return {};
    }
    if (e) return e;
    // The statement keeps the rewritten text with the plan of the original: its counts, names and
    // keys still apply, but its offsets do not.
    out = std::make_unique<NativeStatement>(wire_, std::move(rewritten), std::move(plan), prepared.id, prepared.params,
                                            std::move(prepared.columns));
    return {};
}

// ---- statements --------------------------------------------------------------

void Results::take(std::vector<ResultSet>&& all) {
    // Old results go first, so nothing of an earlier execution stays queued. The row count is the
    // first result's and moves on with advance.
    clear();
    row_count = all.empty() ? 0 : all.front().affected;
    for (size_t i = 0; i < all.size(); i++) {
        if (i == 0) current = std::move(all[0]);
        else queued.push_back(std::move(all[i]));
    }
}

bool Results::advance() {
    // The current result is dropped even when nothing follows; row_count then keeps its last
    // value.
    current.reset();
    if (queued.empty()) return false;
    current = std::move(queued.front());
    queued.pop_front();
    row_count = current->affected;
    return true;
}

Err check_bindings(const PlaceholderPlan& plan, const BoundValues& bindings) {
    if (plan.mixed) return DbError::pdo("HY093", "mixed named and positional parameters");
    if (!bindings.complete()) return DbError::pdo("HY093", "number of bound variables does not match number of tokens");
    return {};
}

Err StatementBase::check() const { return check_bindings(plan_, bindings_); }

uint64_t StatementBase::param_count() const {
    // With named placeholders the distinct names are counted, so ":a OR :a" has one parameter;
    // with question marks each one counts.
    return plan_.names.empty() ? plan_.placeholders.size() : plan_.names.size();
}

std::optional<uint64_t> StatementBase::param_index(std::string_view name) const {
    // The colon is optional for the caller: "id" and ":id" both look up ":id".
    return plan_.name_index.find(name.starts_with(":") ? std::string(name) : ":" + std::string(name));
}

std::optional<std::string> StatementBase::param_name(uint64_t index) const {
    // Parameter numbers start at 1, so 0 is refused here before the subtraction could wrap around.
    if (index < 1 || index > plan_.names.size()) return std::nullopt;
    return plan_.names[index - 1];
}

Err StatementBase::bind(uint64_t index, const DbValue& value) {
    bindings_.set(index, value);
    return {};
}

// Rows left on the wire would be taken for the reply to the next command, so they are read away
// here. ~NativeStatement runs earlier and ends the stream itself, after which streaming_ is false
// and nothing is left to do.
StatementBase::~StatementBase() {
    if (!streaming_) return;
    // The collector finalises a dropped statement on the thread that led
    // the collection, which is parked meanwhile: the rest of the result is
    // then read without parking again (a parked thread may not park twice).
    const bool nested = gc::allocation::in_parked_call();
    // A thread without a heap has no mutator to ask, so that is tested first.
    const gc::world::Mutator* m = gc::allocation::has_heap() ? gc::current_mutator() : nullptr;
    if (m && m->parked_hint()) gc::allocation::set_in_parked_call(true);
    {
        WireLock lock(*wire_);
        end_stream(lock.wire());
    }
    // Puts back the state found on entry, since the destructor may itself run inside a parked
    // call.
    gc::allocation::set_in_parked_call(nested);
}

void StatementBase::take_results(std::vector<ResultSet>&& all) {
    streaming_ = false;
    if (all.empty()) return results_.take(std::move(all));
    // Reads the wire without taking the lock: execute calls this while it still holds it. If the
    // query left its last result unread, it recorded this statement as the stream's owner.
    const bool streamed = wire_->wire.stream_owner == this;
    results_.take(std::move(all));
    streaming_ = streamed;
}

void StatementBase::end_stream(Wire& w) {
    // The caller must hold the wire's lock. The flag goes down before the discard, so a failed
    // discard is not tried again, and the owner is compared because the stream may meanwhile have
    // ended or passed to another statement.
    if (!streaming_) return;
    streaming_ = false;
    if (w.stream_owner == this) (void)discard_stream(w);
}

// Three outcomes: a filled row, an empty row without error at the end of the result, or an error.
// Rows already in memory come first, and the wire is read only when they have run out.
Err StatementBase::next_row(std::optional<Row>& row) {
    if (results_.current && !results_.current->rows.empty()) {
        // Decoded into the caller's record, which is reused from row to row.
        if (!row) row.emplace();
        if (!results_.current->decode_front(*row)) {
            // A cell whose length runs past its packet: the fetch fails, and
            // so does every later one, the row staying first (as mysqlnd's).
            row.reset();
            return malformed_packet();
        }
        results_.current->pop_front();
        return {};
    }
    row.reset();
    // The streamed result is the last one: current once the queue is empty.
    if (!streaming_ || !results_.current || !results_.queued.empty()) return {};
    WireLock lock(*wire_);
    Wire& w = lock.wire();
    // The stream is no longer this statement's, so the wire holds nothing for it and the result
    // ends here.
    if (w.stream_owner != this) {
        streaming_ = false;
        return {};
    }
    // Noted before the read, which may end the stream; the results that follow have to be read in
    // the same format.
    const bool binary = w.stream_binary;
    Err e = stream_row(w, results_.current->columns, row);
    if (e || row) return e;
    // The end of the streamed result: the reply's further results follow.
    streaming_ = false;
    if (w.status & SERVER_MORE_RESULTS_EXISTS) {
        std::vector<ResultSet> more;
        if (Err e2 = read_results(w, binary, more, this)) return e2;
        // The last of the further results may itself be left on the wire, in which case this
        // statement goes on streaming.
        streaming_ = w.stream_owner == this;
        for (ResultSet& r : more) results_.queued.push_back(std::move(r));
    }
    return {};
}

// Reaches the values held in memory, in the current and the queued results. Rows still on the wire
// have not been turned into values yet.
void StatementBase::each_value(void (*visit)(Pval, void*), void* context) const {
    if (results_.current) results_.current->each_value(visit, context);
    for (const ResultSet& r : results_.queued) r.each_value(visit, context);
}

// Returning false tells the caller to use next_row instead. With true, `got` says whether `out`
// was filled; if not, `err` separates a malformed row from the plain end.
bool StatementBase::next_values(std::vector<Pval>& out, bool& got, Err& err) {
    err.reset();
    if (results_.current && !results_.current->rows.empty()) {
        got = results_.current->values_front(out);
        // A malformed row stays first, as in next_row.
        if (got) results_.current->pop_front();
        else err = malformed_packet();
        return true;
    }
    // The streamed result's rows come from the wire, and its end reads
    // what follows: next_row's work.
    if (streaming_ && results_.current && results_.queued.empty()) return false;
    got = false;
    return true;
}

Err StatementBase::next_rowset(bool& more) {
    if (streaming_ && results_.queued.empty()) {
        // Skip the rest of the streamed result, keeping what follows it.
        std::optional<Row> row;
        // Rows are fetched and dropped until the stream ends or next_row has queued the results
        // behind it. Advancing earlier would leave those unread on the wire.
        do {
            if (Err e = next_row(row)) {
                more = false;
                results_.clear();
                return e;
            }
        } while (row && streaming_ && results_.queued.empty());
    }
    more = results_.advance();
    return {};
}

// Maps a placeholder's zero-based position in the text to the key its value is bound under.
uint64_t StatementBase::key_of(size_t i) const { return plan_.keys[i]; }

const DbValue* StatementBase::bound(uint64_t key) const { return bindings_.get(key); }

void StatementBase::account_common(Account& account) const {
    if (account.first(this)) account.add(sizeof(*this));
    account.add(sql_.capacity() + plan_.placeholders.capacity() * sizeof(Placeholder));
    for (const std::string& n : plan_.names) account.add(n.capacity());
    account.add(bindings_.held_bytes());
    if (results_.current) results_.current->gc_account(account);
    for (const ResultSet& r : results_.queued) r.gc_account(account);
    if (account.first(wire_.get())) account.add(sizeof(Shared) + wire_->wire.buffer.capacity());
}

void EmulatedStatement::gc_account(Account& account) const { account_common(account); }

void EmulatedStatement::close_cursor() {
    results_.clear();
    // Without a stream the lock is not taken, so closing a finished cursor does not wait for a
    // busy connection.
    if (!streaming()) return;
    WireLock lock(*wire_);
    end_stream(lock.wire());
}

namespace {
// The statement's preference for values made ahead (read_results), on the
// wire for the one command.
struct ValuesAhead {
    Wire& w;
    // The wire outlives the command and serves other statements, so the destructor takes the
    // preference back on early returns as well.
    ValuesAhead(Wire& wire, bool on) : w(wire) { w.values_ahead = on; }
    ~ValuesAhead() { w.values_ahead = false; }
};
}  // namespace

Err EmulatedStatement::execute() {
    results_.clear();
    WireLock lock(*wire_);
    Wire& w = lock.wire();
    // The statement's own unread rows must leave the wire before a new query is written.
    end_stream(w);
    const ValuesAhead ahead(w, prefer_values_);
    // A text with placeholders but no bound values is sent as it stands. Mixed styles enter the
    // branch even with nothing bound, so that check can refuse them.
    const bool substitute = !plan_.placeholders.empty() && (!bindings_.empty() || plan_.mixed);
    std::string text;
    if (substitute) {
        if (Err e = check()) return e;
        // A text that switches the character set itself is read partly in
        // the new one: its values are spliced as for an unknown one.
        const bool was_unknown = w.charset_unknown;
        if (may_change_charset(sql_)) w.charset_unknown = true;
        // Puts the flag back at the end of the substitution block, also when an exception leaves
        // it, so query below sees the wire's true state.
        struct Restore {
            Wire& w;
            bool v;
            ~Restore() { w.charset_unknown = v; }
        } restore{w, was_unknown};
        text.reserve(sql_.size() + 32);
        size_t at = 0;
        // Copies the text up to each placeholder, then the value: "a = ? AND b = ?" with 5 and
        // null becomes "a = 5 AND b = NULL". `at` always stands behind the last placeholder
        // handled.
        for (size_t i = 0; i < plan_.placeholders.size(); i++) {
            const Placeholder& p = plan_.placeholders[i];
            text.append(sql_, at, p.start - at);
            at = p.end;
            const DbValue* v = bound(key_of(i));
            if (!v || v->is_null()) {
                text += "NULL";
            } else if (v->tag == DbValue::Tag::Bool) {
                text += v->i ? "1" : "0";
            } else if (v->tag == DbValue::Tag::Int) {
                text += std::to_string(v->i);
            } else if (v->tag == DbValue::Tag::Float) {
                text += value::format_php_float_repr(v->f);
            } else {
                // Nothing is put around the value here, so quote has to supply the delimiters as
                // well as the escaping.
                text += mysql::quote(w, v->bytes);
            }
        }
        text.append(sql_, at, std::string::npos);
    }
    std::vector<ResultSet> all;
    if (Err e = query(w, substitute ? std::string_view(text) : std::string_view(sql_), all, stream_owner(*wire_)))
        return e;
    take_results(std::move(all));
    return {};
}

const std::vector<DbColumn>& StatementBase::describe(const std::vector<ColDef>& from) {
    // The described columns are rebuilt only when the definitions differ from the last ones. The
    // returned reference therefore shows new contents after a call with other definitions.
    if (from == described_ && columns_.size() == from.size()) return columns_;
    described_ = from;
    columns_ = describe_columns(from);
    return columns_;
}

const std::vector<DbColumn>& EmulatedStatement::columns() {
    // An empty list with static lifetime, since the conditional below needs an object to refer to
    // when there is no result.
    static const std::vector<ColDef> none;
    return describe(results_.current ? results_.current->columns : none);
}

// Needs the wire's lock held by the caller. The reply holds a status byte, the statement id in
// four bytes and the column and parameter counts in two each; for "SELECT a, b FROM t WHERE c = ?"
// the counts are 2 and 1.
Err stmt_prepare(Wire& w, std::string_view sql, Prepared& out) {
    out = {};
    watch_charset(w, sql);
    if (Err e = send_command(w, 0x16, sql)) return e;
    std::string reply;
    if (Err e = read_packet(w, reply, SMALL_REPLY)) return e;
    if (!reply.empty() && static_cast<uint8_t>(reply[0]) == 0xFF) return error_from_packet(reply);
    if (reply.empty()) return {};
    Cursor c{reply, 1};
    out.id = static_cast<uint32_t>(c.fixed(4));
    const uint64_t columns = c.fixed(2);
    out.params = c.fixed(2);
    // Parameter definitions come before the column definitions on the wire. They are not used, but
    // have to be read to reach the columns. One budget covers both lists.
    std::vector<ColDef> discard;
    ReplyBudget budget;
    if (out.params > 0)
        if (Err e = read_col_defs(w, out.params, discard, MAX_PARAMS, &budget)) return e;
    if (columns > 0)
        if (Err e = read_col_defs(w, columns, out.columns, MAX_COLUMNS, &budget)) return e;
    return {};
}

namespace {

// Lowest byte first, as the protocol wants: 258 becomes 02 01 00 00.
std::string id_bytes(uint32_t id) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++) s[i] = static_cast<char>(id >> (8 * i));
    return s;
}

}  // namespace

// Frees the statement on the server. The close command has no reply, so sending it is enough and
// nothing is read afterwards.
NativeStatement::~NativeStatement() {
    if (streaming()) {
        // The wire is this statement's until its rows are read.
        WireLock lock(*wire_);
        end_stream(lock.wire());
        if (prepared_) (void)send_command(lock.wire(), 0x19, id_bytes(statement_id_));
        return;
    }
    if (!prepared_) return;
    // Tried, not waited for: another thread may hold the connection through a long query, and
    // dropping a statement should not block on it.
    if (wire_->mu.try_lock()) {
        (void)send_command(wire_->wire, 0x19, id_bytes(statement_id_));
        wire_->mu.unlock();
        return;
    }
    // The connection is busy: its next command closes the statement first.
    std::lock_guard<std::mutex> g(wire_->queue_mu);
    // Guarded by a mutex of its own, because the wire's lock is just what could not be had.
    wire_->pending_closes.push_back(statement_id_);
}

void NativeStatement::gc_account(Account& account) const {
    account_common(account);
    account.add(prepared_columns_.capacity() * sizeof(ColDef));
}

Err NativeStatement::execute() {
    results_.clear();
    // Fewer names than placeholders means that a name occurs twice, as in ":a OR :a", which is
    // refused here with HY093.
    if (!plan_.names.empty() && plan_.names.size() < plan_.placeholders.size()) return DbError::pdo("HY093", "");
    if (!plan_.placeholders.empty()) {
        if (bindings_.empty()) return hy(2031, "No data supplied for parameters in prepared statement");
        if (Err e = check()) return e;
    }
    // A reference of its own keeps the wire alive for as long as the lock on it is held.
    SharedRef hold = wire_;
    WireLock lock(*hold);
    Wire& w = lock.wire();
    end_stream(w);
    const ValuesAhead ahead(w, prefer_values_);
    // True after suspend or finalize gave the server's statement back. Preparing again brings a
    // new id, and the parameter count and columns are renewed with it.
    if (!prepared_) {
        Prepared p;
        if (Err e = stmt_prepare(w, sql_, p)) return e;
        statement_id_ = p.id;
        server_params_ = p.params;
        prepared_columns_ = std::move(p.columns);
        prepared_ = true;
    }
    // A server that counts more parameters than the text shows placeholders
    // gets no guessed values.
    if (server_params_ > plan_.placeholders.size())
        return DbError::pdo("HY093", "number of bound variables does not match number of tokens");
    // The payload is the id, a zero flags byte for no cursor, the iteration count 1 in four bytes,
    // and then, if there are parameters, the null bitmap, a 1 announcing types, the types and the
    // values.
    std::string payload = id_bytes(statement_id_);
    payload.push_back('\0');
    payload.append(std::string_view("\x01\x00\x00\x00", 4));
    if (server_params_ > 0) {
        std::vector<const DbValue*> values(server_params_);
        for (size_t i = 0; i < server_params_; i++) values[i] = bound(key_of(i));
        // One bit per parameter, rounded up to whole bytes: ten need (10 + 7) / 8 = 2. A null at
        // index 9 sets bit 1 of byte 1.
        std::string bitmap((server_params_ + 7) / 8, '\0');
        for (size_t i = 0; i < server_params_; i++)
            if (!values[i] || values[i]->is_null()) bitmap[i / 8] = static_cast<char>(bitmap[i / 8] | 1 << (i % 8));
        payload += bitmap;
        payload.push_back('\x01');
        // Values are gathered apart because the types of all parameters come before the first
        // value.
        std::string data;
        for (const DbValue* v : values) {
            // Type 6 is the protocol's null. It stays for a missing or null value, which adds no
            // data, as its bitmap bit already says everything.
            uint8_t type = 6;
            if (v && !v->is_null()) {
                auto le = [&](uint64_t x) {
                    for (int i = 0; i < 8; i++) data.push_back(static_cast<char>(x >> (8 * i)));
                };
                switch (v->tag) {
                    case DbValue::Tag::Bool:
                    case DbValue::Tag::Int:
                        type = 8;
                        le(static_cast<uint64_t>(v->i));
                        break;
                    case DbValue::Tag::Float: {
                        type = 5;
                        uint64_t bits;
                        // Copies the double's bit pattern, not its numeric value: 1.0 is sent as
                        // 0x3FF0000000000000, lowest byte first.
                        std::memcpy(&bits, &v->f, 8);
                        le(bits);
                        break;
                    }
                    default:
                        type = v->tag == DbValue::Tag::Blob ? 252 : 253;
                        put_lenenc_int(data, v->bytes.size());
                        data += v->bytes;
                }
            }
            payload.push_back(static_cast<char>(type));
            // The type's second byte carries the unsigned flag; zero marks integers as signed.
            payload.push_back('\0');
        }
        payload += data;
    }
    watch_charset(w, sql_);
    if (Err e = send_command(w, 0x17, payload)) return e;
    std::vector<ResultSet> all;
    // The true asks for the binary row format, in which the server answers executed prepared
    // statements.
    if (Err e = read_results(w, true, all, stream_owner(*wire_))) return e;
    take_results(std::move(all));
    return {};
}

const std::vector<DbColumn>& NativeStatement::columns() {
    // Before the first execution, and again after close_cursor, the columns announced at prepare
    // time answer.
    return describe(results_.current ? results_.current->columns : prepared_columns_);
}

void NativeStatement::close_cursor() {
    results_.clear();
    WireLock lock(*wire_);
    Wire& w = lock.wire();
    end_stream(w);
    if (!prepared_) return;
    std::string reply;
    // Unlike a close, a reset is answered, and its reply must be read or the next command would
    // take it for its own.
    if (!send_command(w, 0x1A, id_bytes(statement_id_))) (void)read_packet(w, reply, SMALL_REPLY);
}

// Gives the server's statement back while keeping this object usable: execute prepares it again
// when needed. True only if a statement was released now; unread results or a busy connection give
// false, and nothing changes.
bool NativeStatement::suspend() {
    if (streaming() || !results_.idle()) return false;
    if (!wire_->mu.try_lock()) return false;
    bool released = false;
    if (prepared_) {
        (void)send_command(wire_->wire, 0x19, id_bytes(statement_id_));
        prepared_ = false;
        released = true;
    }
    wire_->mu.unlock();
    return released;
}

void NativeStatement::finalize() {
    if (!prepared_) return;
    // Cleared first, so the destructor does not close the same id a second time. Unlike the
    // destructor, this waits until the connection is free.
    prepared_ = false;
    WireLock lock(*wire_);
    (void)send_command(lock.wire(), 0x19, id_bytes(statement_id_));
}

}  // namespace tavun::db::mysql
