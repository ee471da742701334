// The PostgreSQL driver's connecting half: the DSN, TCP and TLS, start-up
// and authentication (clear text, MD5, SCRAM-SHA-256), the message framing
// and ErrorResponse texts. See pgsql.h.
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <charconv>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include "crypto/crypto.h"
#include "crypto/digest.h"
#include "db/pgsql.h"
#include "net/connect.h"
#include "net/deadline.h"
#include "net/tcp.h"
#include "stdlib_math/random.h"
#include "tls/tls.h"
#include "value/utf8.h"

namespace tavun::db::pgsql {

DbError connection_error(std::string message) { return DbError::make("08006", 7, std::move(message)); }

namespace {

// ---- DSN ----------------------------------------------------------------------

std::string encode(const std::vector<uint32_t>& cps, size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i < to; i++) value::utf8::append(out, cps[i]);
    return out;
}

// The whole text must be a decimal number no greater than `max`. One leading "+" is dropped
// because from_chars takes no sign for an unsigned type, so "+5432" gives 5432, while "-1", "54a",
// "" and "+" give nullopt. A number too large for 64 bits fails through ec instead of wrapping.
std::optional<uint64_t> unsigned_number(std::string_view v, uint64_t max) {
    if (!v.empty() && v[0] == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || p != v.data() + v.size() || n > max) return std::nullopt;
    return n;
}

// Stores one option in `c`; parse_dsn has already lower-cased the key, so plain comparisons are
// enough. A key given twice keeps its last value, and "host" and "hostaddr" count as the same key
// because they fill one field.
Err apply_key(const std::string& key, std::string value, PgsqlConfig& c) {
    if (key == "host" || key == "hostaddr") {
        c.host = std::move(value);
    } else if (key == "port") {
        auto n = unsigned_number(value, 65535);
        if (!n) return connection_error("invalid port number: \"" + value + "\"");
        c.port = static_cast<uint16_t>(*n);
    } else if (key == "dbname") {
        c.dbname = std::move(value);
    } else if (key == "user") {
        c.user = std::move(value);
    } else if (key == "password") {
        c.password = std::move(value);
    } else if (key == "sslmode") {
        // The comparison is case-sensitive, unlike the one for keys. negotiate_tls relies on this
        // check: its last branch takes whatever mode is left to be "verify-full".
        static const char* MODES[] = {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"};
        bool known = false;
        for (const char* m : MODES) known = known || value == m;
        if (!known) return connection_error("invalid sslmode value: \"" + value + "\"");
        c.sslmode = std::move(value);
    } else if (key == "sslrootcert") {
        c.sslrootcert = std::move(value);
    } else if (key == "connect_timeout") {
        // A value that is no number is not an error here: like 0, it clears the field, and
        // connect_live then uses its default deadline. 1 is raised to 2, and larger values up to
        // UINT32_MAX are kept.
        auto n = unsigned_number(value, UINT32_MAX);
        if (!n || *n == 0)
            c.connect_timeout.reset();
        else
            c.connect_timeout = *n == 1 ? 2 : static_cast<int64_t>(*n);
    } else if (key == "application_name") {
        c.application_name = std::move(value);
    } else if (key == "options" || key == "gssencmode" || key == "keepalives" || key == "keepalives_idle" ||
               key == "client_encoding" || key == "fallback_application_name" || key == "target_session_attrs") {
    } else {
        // The branch above accepts its options without storing them, so DSNs that carry them still
        // connect. A misspelt key ends up here and fails the whole DSN.
        return connection_error("invalid connection option \"" + key + "\"");
    }
    return {};
}

}  // namespace

Err parse_dsn(std::string_view dsn, std::string_view user, std::string_view password, PgsqlConfig& out) {
    // The options are collected in a local config and moved to `out` at the end, so a DSN that
    // fails half way leaves the caller's config as it was.
    PgsqlConfig c;
    std::vector<uint32_t> cps;
    // The scan runs over code points, not bytes, so that white space outside ASCII separates
    // options too and a multi-byte character is not split.
    value::utf8::decode(value::utf8::lossy(dsn), cps);
    const size_t n = cps.size();
    auto space = [&](size_t i) { return value::utf8::is_white_space(cps[i]); };
    size_t i = 0;
    // Each round reads one key=value pair. White space and ";" both separate pairs, so "host=db
    // port=5433;dbname=app" gives three rounds, and doubled or trailing separators are skipped.
    for (;;) {
        while (i < n && (space(i) || cps[i] == ';')) i++;
        if (i >= n) break;
        size_t k = i;
        while (i < n && !space(i) && cps[i] != ';' && cps[i] != '=') i++;
        std::string key = encode(cps, k, i);
        for (char& ch : key)
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
        while (i < n && space(i)) i++;
        // Blanks may stand around the "=", so "port = 5433" is valid. A bare word is refused: in
        // "host db" the scan skips the blank, finds "d" instead of "=", and reports "host".
        if (i >= n || cps[i] != '=') return connection_error("invalid connection option \"" + key + "\"");
        // Blanks after the "=" are skipped before the value starts, so "host= port=5433" makes
        // "port=5433" the host. An empty value has to be written as '' or be ended by ";".
        i++;
        while (i < n && space(i)) i++;
        std::string value;
        // Quotes let a value hold blanks and ";". Inside them a backslash takes the next character
        // as it is, so 'it\'s' gives it's. Without a closing quote the value runs to the end of
        // the DSN.
        if (i < n && cps[i] == '\'') {
            i++;
            while (i < n && cps[i] != '\'') {
                if (cps[i] == '\\' && i + 1 < n) i++;
                value::utf8::append(value, cps[i]);
                i++;
            }
            if (i < n) i++;  // the closing quote
        } else {
            // An unquoted value has no escapes: a backslash, or a quote after its first character,
            // is ordinary text.
            size_t v = i;
            while (i < n && !space(i) && cps[i] != ';') i++;
            value = encode(cps, v, i);
        }
        if (Err e = apply_key(key, std::move(value), c)) return e;
    }
    // The constructor's credentials win over the DSN's, but empty ones count as not given.
    if (!user.empty()) c.user = std::string(user);
    if (!password.empty()) c.password = std::string(password);
    // This has to follow the choice of the user above, since the database name falls back to the
    // final user name, not to the one in the DSN.
    if (c.dbname.empty()) c.dbname = c.user;
    out = std::move(c);
    return {};
}

// ---- framing ----------------------------------------------------------------------

namespace {

// Reads four bytes, most significant first; the caller makes sure they exist. Going through
// unsigned char keeps a byte such as 0xFF from being sign-extended, and widening to uint32_t first
// keeps the shift by 24 out of int's sign bit.
uint32_t be32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
}

// Appends four bytes, most significant first, whatever the host's byte order: 300 becomes 00 00 01
// 2C.
void put32(std::string& out, uint32_t v) {
    out += static_cast<char>(v >> 24);
    out += static_cast<char>(v >> 16);
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v);
}

// A message: type, length, body.
std::string frame(char type, std::string_view body) {
    std::string out;
    out.reserve(body.size() + 5);
    out += type;
    // The length counts its own four bytes but not the type byte. A body of 4 bytes is announced
    // as 8 and makes a message of 9 bytes.
    put32(out, static_cast<uint32_t>(body.size() + 4));
    out += body;
    return out;
}

std::string io_text(const net::IoError& e) {
    return e.kind == net::IoKind::UnexpectedEof && e.message.empty() ? "failed to fill whole buffer" : e.message;
}

}  // namespace

Wire::Wire(std::unique_ptr<Transport> io) : io_(std::move(io)), buffer_(65536) {}

// Copies exactly `length` bytes or fails. The transport is read only when the buffer has run
// empty, and one read may bring in several messages; the bytes between start_ and end_ stay for
// the next call. A failure sets broken_, because part of a message may already be consumed.
Err Wire::fill(char* out, size_t length) {
    while (length > 0) {
        if (start_ == end_) {
            start_ = end_ = 0;
            net::IoResult<size_t> r = io_->read(buffer_.data(), buffer_.size());
            if (!r) {
                broken_ = "server closed the connection unexpectedly (" + io_text(r.error()) + ")";
                return connection_error(*broken_);
            }
            if (*r == 0) {
                // A read of 0 bytes is the end of the stream. It is an error here because the loop
                // still owes the caller bytes.
                broken_ = "server closed the connection unexpectedly (failed to fill whole buffer)";
                return connection_error(*broken_);
            }
            end_ = *r;
        }
        size_t take = std::min(length, end_ - start_);
        std::memcpy(out, buffer_.data() + start_, take);
        start_ += take;
        out += take;
        length -= take;
    }
    return {};
}

Err Wire::read_message(Message& out, size_t cap, size_t budget) {
    if (broken_) return connection_error(*broken_);
    char head[5];
    if (Err e = fill(head, 5)) return e;
    const uint32_t length = be32(head + 1);
    // The announced length includes its own four bytes, which are already read. A value below 4
    // counts as an empty body, so the subtraction cannot wrap round to a huge size.
    const size_t body = length < 4 ? 0 : length - 4;
    if (body > cap) {
        // The stream cannot be followed past a message that is not read.
        broken_ = "message from the server too long (" + std::to_string(body) + " bytes, the limit is " +
                  std::to_string(cap) + ")";
        return connection_error(*broken_);
    }
    if (body > budget) {
        // The body stays unread, so the next bytes would be taken for a message head; broken_
        // prevents that. This call returns the result-size error itself, while later calls return
        // a connection error with the same text.
        broken_ = result_too_large().message;
        return result_too_large();
    }
    out.type = head[0];
    out.body.clear();
    // The body grows with what arrives, so an announced length alone
    // allocates nothing.
    size_t got = 0;
    while (got < body) {
        // A step is at most 64 KiB or as much as has already arrived, whichever is larger. A 1 MiB
        // body thus grows to 64, 128, 256, 512 and then 1024 KiB, which keeps the number of
        // resizes low while memory stays in proportion to the data received.
        size_t step = std::min(body - got, std::max<size_t>(65536, got));
        out.body.resize(got + step);
        if (Err e = fill(out.body.data() + got, step)) return e;
        got += step;
    }
    return {};
}

// A write may take only part of the data, so the loop goes on with the rest. Writing 0 bytes
// counts as failure, or the loop could spin without end. After an error the server may hold half a
// message, so the Wire is marked broken.
Err Wire::send(std::string_view bytes) {
    if (broken_) return connection_error(*broken_);
    while (!bytes.empty()) {
        net::IoResult<size_t> r = io_->write(bytes.data(), bytes.size());
        if (!r || *r == 0) {
            broken_ = "server closed the connection unexpectedly (" +
                      (r ? std::string("failed to write whole buffer") : io_text(r.error())) + ")";
            return connection_error(*broken_);
        }
        bytes.remove_prefix(*r);
    }
    return {};
}

void Wire::parameter_status(std::string_view body) {
    // The body is a name and a value, each ended by a NUL. A missing NUL is tolerated: the name or
    // value then runs to the end of the body. Names other than the two below are ignored.
    size_t nul = body.find('\0');
    std::string_view name = body.substr(0, nul);
    std::string_view rest = nul == std::string_view::npos ? std::string_view() : body.substr(nul + 1);
    std::string_view value = rest.substr(0, rest.find('\0'));
    if (name == "server_version") server_version = value::utf8::lossy(value);
    if (name == "standard_conforming_strings") standard_strings = value == "on";
}

// ---- ErrorResponse -----------------------------------------------------------------

DbError error_from_fields(std::string_view body, std::optional<std::string_view> sql) {
    // One slot per possible byte value, so a field type can index the array directly without a
    // range check. If a type comes twice, its first value is kept.
    std::optional<std::string> fields[256];
    size_t i = 0;
    while (i < body.size() && body[i] != '\0') {
        unsigned char type = static_cast<unsigned char>(body[i++]);
        size_t nul = body.find('\0', i);
        // A value without its closing NUL takes the rest of the body, and the loop then stops.
        std::string_view value = body.substr(i, nul == std::string_view::npos ? std::string_view::npos : nul - i);
        if (!fields[type]) fields[type] = value::utf8::lossy(value);
        if (nul == std::string_view::npos) break;
        i = nul + 1;
    }
    auto field = [&](char t) -> const std::optional<std::string>& { return fields[static_cast<unsigned char>(t)]; };
    std::string message = (field('S') ? *field('S') : std::string("ERROR")) + ":  " + field('M').value_or("");
    if (field('P') && sql) {
        // The position is text from the server. If it does not parse, the excerpt is left out and
        // the rest of the message is still built.
        std::optional<uint64_t> pos = unsigned_number(*field('P'), UINT64_MAX);
        if (pos) {
            std::vector<uint32_t> text;
            value::utf8::decode(value::utf8::lossy(*sql), text);
            // The position counts characters from 1, which is why the SQL is decoded to code
            // points first. It is clamped to the text: 0 points at the first character, and a
            // position past the end points just behind the last one.
            size_t c = *pos == 0 ? 0 : static_cast<size_t>(std::min<uint64_t>(*pos - 1, text.size()));
            size_t start = c;
            while (start > 0 && text[start - 1] != '\n') start--;
            size_t end = c;
            while (end < text.size() && text[end] != '\n' && text[end] != '\r') end++;
            size_t line_no = 1;
            // Counts the line breaks before the excerpt's line. For "SELECT 1\nFROM x" and
            // position 15, c is 14, start is 9, line_no is 2 and col is 5.
            for (size_t k = 0; k < start; k++) line_no += text[k] == '\n';
            std::vector<uint32_t> line(text.begin() + static_cast<ptrdiff_t>(start),
                                       text.begin() + static_cast<ptrdiff_t>(end));
            // A tab becomes one blank, so that a column is one character wide and the caret below
            // lines up.
            for (uint32_t& ch : line)
                if (ch == '\t') ch = ' ';
            size_t col = c - start;
            std::string shown;
            if (line.size() <= 60) {
                shown = encode(line, 0, line.size());
            } else if (col > 50) {
                // Cuts a long line so that 50 characters remain before the error. With 200
                // characters and col 120, drop is 70 and left is 130, so characters 70 to 129 are
                // shown between two "...". The caret column becomes 53: the three dots plus those
                // 50 characters.
                size_t drop = col - 50;
                size_t left = line.size() - drop;
                shown = "..." + encode(line, drop, drop + std::min<size_t>(60, left)) + (left > 60 ? "..." : "");
                col = 53;
            } else {
                shown = encode(line, 0, 60) + "...";
            }
            std::string prefix = "LINE " + std::to_string(line_no) + ": ";
            message += "\n" + prefix + shown + "\n" + std::string(prefix.size() + col, ' ') + "^";
        }
    }
    static const std::pair<char, const char*> EXTRA[] = {{'D', "DETAIL"}, {'H', "HINT"}, {'W', "CONTEXT"}};
    for (const auto& [t, label] : EXTRA)
        if (field(t)) message += std::string("\n") + label + ":  " + *field(t);
    return DbError::make(field('C') ? *field('C') : std::string("HY000"), 7, std::move(message));
}

// ---- start-up and authentication -----------------------------------------------------

namespace {

// Serves both the clear-text password and the "md5..." answer, which end in a NUL. The SCRAM
// messages call frame() directly because they carry no such NUL.
std::string password_message(std::string_view text) {
    std::string body(text);
    body += '\0';
    return frame('p', body);
}

// The value of attribute `name` in a SCRAM message.
std::optional<std::string> scram_attribute(std::string_view message, char name) {
    size_t i = 0;
    while (i <= message.size()) {
        size_t comma = message.find(',', i);
        std::string_view item = message.substr(i, comma == std::string_view::npos ? std::string_view::npos : comma - i);
        if (item.size() >= 2 && item[0] == name && item[1] == '=') return std::string(item.substr(2));
        if (comma == std::string_view::npos) break;
        i = comma + 1;
    }
    return std::nullopt;
}

std::string xor_bytes(std::string a, std::string_view b) {
    for (size_t i = 0; i < a.size() && i < b.size(); i++) a[i] = static_cast<char>(a[i] ^ b[i]);
    return a;
}

// Keeps the server's text, DETAIL and HINT included, but replaces its SQLSTATE with 08006, so that
// a refused login is reported as a connection error.
DbError server_refusal(std::string_view body) { return connection_error(error_from_fields(body, std::nullopt).message); }

// Runs the exchange in two round trips: a nonce out and the salt and iteration count back, then
// the proof out and the server's signature back. Success here does not end the start-up; start_up
// goes on reading until ReadyForQuery.
Err scram(Wire& wire, const PgsqlConfig& config, std::string_view mechanisms) {
    bool offered = false;
    size_t i = 0;
    // The offered mechanisms come as a list of NUL-ended names, and SCRAM-SHA-256 may stand
    // anywhere in it.
    while (i < mechanisms.size()) {
        size_t nul = mechanisms.find('\0', i);
        std::string_view name =
            mechanisms.substr(i, nul == std::string_view::npos ? std::string_view::npos : nul - i);
        offered = offered || name == "SCRAM-SHA-256";
        if (nul == std::string_view::npos) break;
        i = nul + 1;
    }
    if (!offered) return connection_error("none of the server's SASL authentication mechanisms are supported");
    unsigned char raw[18];
    stdlib_math::os_random(raw, sizeof raw);
    // 18 bytes are a multiple of three, so the base64 text is 24 characters without padding. It
    // also contains no comma, which would split the attribute.
    const std::string nonce = crypto::base64_encode_str(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
    // The user name is left empty because the server takes it from the start-up message.
    // first_bare is kept apart from the "n,," prefix since the signed text further down contains
    // it without that prefix.
    const std::string first_bare = "n=,r=" + nonce;
    const std::string first = "n,," + first_bare;
    std::string body = "SCRAM-SHA-256";
    body += '\0';
    // The first message follows the mechanism name and its NUL, with its own four-byte length in
    // front.
    put32(body, static_cast<uint32_t>(first.size()));
    body += first;
    if (Err e = wire.send(frame('p', body))) return e;

    Message m;
    if (Err e = wire.read_message(m, STARTUP_MESSAGE_CAP)) return e;
    if (m.type == 'E') return server_refusal(m.body);
    if (m.type != 'R' || m.body.size() < 4 || be32(m.body.data()) != 11)
        return connection_error("unexpected message during SASL authentication");
    // A separate copy is needed: `m` is reused for the next reply, while this text goes into
    // auth_message, which both sides must build alike.
    const std::string server_first = value::utf8::lossy(std::string_view(m.body).substr(4));
    auto r = scram_attribute(server_first, 'r');
    auto s = scram_attribute(server_first, 's');
    auto it = scram_attribute(server_first, 'i');
    if (!r || !s || !it) return connection_error("malformed SCRAM message from the server");
    // The server has to extend the client's nonce, not replace it. This ties the reply to this
    // login, so an answer recorded from an earlier one fails.
    if (r->compare(0, nonce.size(), nonce) != 0 || r->size() < nonce.size())
        return connection_error("invalid SCRAM nonce from the server");
    std::optional<std::string> salt = crypto::base64_decode_bytes(*s);
    if (!salt) return connection_error("malformed SCRAM salt");
    std::optional<uint64_t> iterations = unsigned_number(*it, UINT32_MAX);
    if (!iterations) return connection_error("malformed SCRAM iteration count");
    // The count is the server's to choose, and each step is one HMAC: a
    // server (or whoever answers in its place) must not stall the client
    // for hours. PostgreSQL uses 4096 unless told otherwise.
    if (*iterations > SCRAM_ITERATION_CAP)
        return connection_error("SCRAM iteration count " + std::to_string(*iterations) + " is above the limit of " +
                                std::to_string(SCRAM_ITERATION_CAP));

    using crypto::Algo;
    const std::string salted =
        crypto::pbkdf2(Algo::Sha256, config.password, *salt, std::max<int64_t>(1, static_cast<int64_t>(*iterations)), 32);
    // The password itself is not sent. The server undoes the XOR with the same signature to get
    // client_key back, hashes it and compares the result with the stored key it holds.
    const std::string client_key = crypto::hmac(Algo::Sha256, salted, "Client Key");
    const std::string stored_key = crypto::digest(Algo::Sha256, client_key);
    const std::string final_without_proof = "c=biws,r=" + *r;
    // Both signatures cover the whole conversation, joined by commas: the client's first message,
    // the server's reply and the final message without its proof. A difference of one byte makes
    // the proof fail.
    const std::string auth_message = first_bare + "," + server_first + "," + final_without_proof;
    const std::string signature = crypto::hmac(Algo::Sha256, stored_key, auth_message);
    const std::string proof = xor_bytes(client_key, signature);
    std::string final_message = final_without_proof + ",p=" + crypto::base64_encode_str(proof);
    if (Err e = wire.send(frame('p', final_message))) return e;

    if (Err e = wire.read_message(m, STARTUP_MESSAGE_CAP)) return e;
    if (m.type == 'E') return server_refusal(m.body);
    if (m.type != 'R' || m.body.size() < 4 || be32(m.body.data()) != 12)
        return connection_error("unexpected message during SASL authentication");
    const std::string server_final = value::utf8::lossy(std::string_view(m.body).substr(4));
    // The check now runs the other way. Only a side holding the server key derived from this
    // password can produce the signature, so a server that merely accepts the login is not enough.
    const std::string server_key = crypto::hmac(Algo::Sha256, salted, "Server Key");
    const std::string expected = crypto::base64_encode_str(crypto::hmac(Algo::Sha256, server_key, auth_message));
    auto v = scram_attribute(server_final, 'v');
    if (!v || !crypto::constant_time_equals(expected, *v)) return connection_error("incorrect server signature");
    return {};
}

}  // namespace

Err start_up(Wire& wire, const PgsqlConfig& config) {
    std::string body;
    // The start-up message has no type byte, which is why frame() is not used. Its length again
    // counts its own four bytes.
    put32(body, 196608);
    auto pair = [&](std::string_view name, std::string_view value) {
        body += name;
        body += '\0';
        body += value;
        body += '\0';
    };
    pair("user", config.user);
    pair("database", config.dbname);
    pair("client_encoding", "UTF8");
    if (config.application_name) pair("application_name", *config.application_name);
    // An empty name ends the list of pairs.
    body += '\0';
    std::string startup;
    put32(startup, static_cast<uint32_t>(body.size() + 4));
    startup += body;
    if (Err e = wire.send(startup)) return e;
    // Each round handles one message, and ReadyForQuery is the only successful way out.
    // Authentication requests, parameter reports and notices may come in between, so no fixed
    // order is expected of them.
    for (int count = 0;; count++) {
        // A start-up is a handful of messages: one without end is refused.
        if (count == STARTUP_MESSAGE_COUNT_CAP)
            return connection_error("too many messages from the server during start-up");
        Message m;
        if (Err e = wire.read_message(m, STARTUP_MESSAGE_CAP)) return e;
        switch (m.type) {
            case 'R': {
                // A body too short for a code gets UINT32_MAX, which matches no known method and
                // ends in the "not supported" error. Code 0 needs no answer.
                const uint32_t code = m.body.size() < 4 ? UINT32_MAX : be32(m.body.data());
                if (code == 0) break;
                if (code == 3) {
                    // The server set to "password" asks for it as it is;
                    // sslmode decides what the stream is.
                    if (Err e = wire.send(password_message(config.password))) return e;
                } else if (code == 5) {
                    // Four bytes of code and four of salt. The salt goes into the outer hash,
                    // after the hex text of the inner one.
                    if (m.body.size() < 8) return connection_error("malformed MD5 authentication request");
                    std::string inner = crypto::md5_hex(config.password + config.user);
                    std::string outer = crypto::md5_hex(inner + m.body.substr(4, 4));
                    if (Err e = wire.send(password_message("md5" + outer))) return e;
                } else if (code == 10) {
                    if (Err e = scram(wire, config, std::string_view(m.body).substr(4))) return e;
                } else {
                    return connection_error("authentication method " + std::to_string(code) +
                                            " not supported (GSSAPI / SSPI / Kerberos)");
                }
                break;
            }
            case 'S': wire.parameter_status(m.body); break;
            case 'K':
            case 'N': break;
            case 'E': return server_refusal(m.body);
            // The first body byte is the transaction status. An empty body counts as 'I', the
            // value a new Wire starts with.
            case 'Z': wire.status = m.body.empty() ? 'I' : m.body[0]; return {};
            default: return connection_error("unexpected message from the server");
        }
    }
}

// ---- connecting ---------------------------------------------------------------------

namespace {

// Owns the connection and passes calls through. Because tls::Conn stands for the plain socket as
// well as the TLS stream, the Wire above it works the same in both cases.
class ConnTransport final : public Transport {
public:
    explicit ConnTransport(tls::Conn conn) : conn_(std::move(conn)) {}
    net::IoResult<size_t> read(char* buffer, size_t length) override { return conn_.read(buffer, length); }
    net::IoResult<size_t> write(const char* data, size_t length) override { return conn_.write(data, length); }
    bool would_wait() override { return conn_.would_wait(); }

private:
    tls::Conn conn_;
};

Err open_socket(const PgsqlConfig& c, int& fd) {
    // The seconds are capped before the conversion: 2000000 * 1000 is 2000000000, which still fits
    // a 32-bit int, whereas a connect_timeout near UINT32_MAX would overflow it.
    const int timeout_ms = c.connect_timeout ? static_cast<int>(std::min<int64_t>(*c.connect_timeout, 2000000) * 1000) : 0;
    auto r = net::connect_host(c.host, c.port, timeout_ms);
    if (!r) {
        const net::ConnectError& e = r.error();
        if (e.stage == net::ConnectError::NoAddress) return connection_error("no address");
        if (e.stage == net::ConnectError::BadName || e.stage == net::ConnectError::Resolve)
            return connection_error("could not translate host name \"" + c.host + "\" to address: Unknown host");
        return connection_error("could not connect to server: " + net::os_error_text(e.code) + "\n\tIs the server running on host \"" +
                                c.host + "\" and accepting\n\tTCP/IP connections on port " + std::to_string(c.port) + "?");
    }
    // `fd` is set on success only, and from then on the caller has to give the socket an owner.
    fd = *r;
    return {};
}

// The SSLRequest and its one-byte answer, on the plain socket.
Err negotiate_tls(const PgsqlConfig& c, tls::Conn& conn) {
    // These two modes send no request at all, so start_up's message is the first thing the server
    // sees.
    if (c.sslmode == "disable" || c.sslmode == "allow") return {};
    std::string request;
    put32(request, 8);
    put32(request, 80877103);
    for (std::string_view rest = request; !rest.empty();) {
        auto w = conn.write(rest.data(), rest.size());
        if (!w) return connection_error(w.error().message);
        rest.remove_prefix(*w);
    }
    char answer = 0;
    // Exactly one byte is read, straight from the connection and not through a Wire. A buffered
    // read could swallow bytes that belong to the TLS handshake.
    auto r = conn.read(&answer, 1);
    if (!r) return connection_error(r.error().message);
    if (*r == 0) return connection_error("failed to fill whole buffer");
    if (answer == 'N') {
        // Under "prefer" a refusal leaves `conn` as it is, and the start-up continues in plain
        // text on the same socket.
        if (c.sslmode == "prefer") return {};
        return connection_error("server does not support SSL, but SSL was required");
    }
    if (answer != 'S') return connection_error("received invalid response to SSL negotiation");
    std::optional<tls::TlsVerify> verify;
    if (c.sslmode == "prefer") {
        verify = tls::TlsVerify::no_verification();
    } else if (c.sslmode == "require") {
        verify = c.sslrootcert ? tls::TlsVerify::ca_file_without_host_check(*c.sslrootcert)
                               : tls::TlsVerify::no_verification();
    } else if (c.sslmode == "verify-ca") {
        if (!c.sslrootcert)
            return connection_error("root certificate file is required for sslmode \"verify-ca\" (sslrootcert)");
        verify = tls::TlsVerify::ca_file_without_host_check(*c.sslrootcert);
    } else {
        verify = c.sslrootcert ? tls::TlsVerify::ca_file(*c.sslrootcert) : tls::TlsVerify::system_roots();
    }
    // `conn` is moved into the handshake and replaced by the encrypted connection afterwards. If
    // the handshake fails it is left moved from, so the caller must not use it again.
    auto upgraded = tls::Conn::into_tls_with(std::move(conn), c.host, *verify);
    if (!upgraded) return connection_error("SSL error: " + upgraded.error().message);
    conn = upgraded.take();
    return {};
}

}  // namespace

Err connect_live(const PgsqlConfig& config, WireRef& out) {
    // Taken before the name is resolved, so that the time spent on resolving and connecting is
    // deducted from the deadline below.
    const auto started = std::chrono::steady_clock::now();
    int fd = -1;
    if (Err e = open_socket(config, fd)) return e;
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The whole start-up, TLS and authentication included, ends within
    // connect_timeout however the server spreads its bytes: at the deadline
    // the socket is shut down. Once connected nothing has a time-out: a
    // query may run as long as the server takes.
    std::optional<int64_t> left = config.connect_timeout.value_or(STARTUP_DEADLINE_SECONDS);
    // Whole seconds, rounded down: with a limit of 10 and 3.4 seconds spent connecting, 7 remain.
    // At least one second is left for the rest of the start-up.
    const auto spent = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    *left = std::max<int64_t>(1, *left - spent.count());
    tls::Conn conn{net::TcpStream(fd)};
    Err failed;
    // Declared outside the block so that the Wire, and with it the socket, outlives the deadline
    // object that refers to the same descriptor.
    WireRef wire;
    {
        net::SocketDeadline deadline(fd, left);
        failed = negotiate_tls(config, conn);
        if (!failed) {
            wire = std::make_shared<Wire>(std::make_unique<ConnTransport>(std::move(conn)));
            failed = start_up(*wire, config);
        }
        // Checked even when start_up succeeded, since a socket shut down at the last moment is of
        // no use. It also replaces the "server closed the connection" error that the shutdown
        // itself causes.
        if (deadline.finish()) failed = connection_error("timeout expired");
    }
    if (failed) return failed;
    out = std::move(wire);
    return {};
}

}  // namespace tavun::db::pgsql
