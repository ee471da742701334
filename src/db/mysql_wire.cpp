/*
 * Moves packets over a connection and turns replies into results. A request goes through query or
 * send_command to write_packet; read_results then gathers the reply as raw row packets, decoded
 * later, or leaves the rows on the wire for stream_row and discard_stream. The steps share one
 * Wire: its read buffer, status flags, character set, stream owner and a broken flag that makes
 * further packet reads and writes fail. WireLock guards that state and sends queued statement
 * closes before its holder proceeds. The last part escapes values for SQL text by the character
 * set the wire has tracked.
 */
#include "db/mysql_wire.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "gc/parked_call.h"
#include "net/tcp.h"
#include "support/ascii.h"
#include "support/work_count.h"
#include "value/pval.h"
#include "value/utf8.h"

namespace tavun::db::mysql {

// ---- stream ------------------------------------------------------------------

Stream::Stream(Kind kind, int fd) : kind_(kind) {
    // A negative descriptor leaves conn_ empty; unless the stream is in memory, its reads and
    // writes then fail as closed.
    if (fd >= 0) conn_.emplace(net::TcpStream(fd));
}

// Reads come from `input` and writes collect in output_, so the packet code can run without a
// socket.
Stream Stream::memory(std::string input) {
    Stream s(Kind::Memory, -1);
    s.input_ = std::move(input);
    return s;
}

// Reads stop at `pause_at`, where would_wait answers true once. With 25 bytes of input and a pause
// at 10, a large read yields 10 bytes and, after the pause is reported, the next yields 15.
Stream Stream::memory_pausing(std::string input, size_t pause_at) {
    Stream s = memory(std::move(input));
    s.pause_at_ = pause_at;
    return s;
}

bool Stream::would_wait() {
    if (kind_ == Kind::Memory) {
        if (input_pos_ != pause_at_) return false;
        // The pause is reported only once: from here on would_wait answers false.
        pause_at_ = SIZE_MAX;
        return true;
    }
    return conn_ && conn_->would_wait();
}

net::IoResult<size_t> Stream::read(char* buffer, size_t length) {
    if (kind_ == Kind::Memory) {
        // At the end of the input n is 0, which read_exact takes for the end of the stream, as
        // with a socket.
        size_t n = std::min(length, input_.size() - input_pos_);
        if (input_pos_ < pause_at_) n = std::min(n, pause_at_ - input_pos_);
        std::memcpy(buffer, input_.data() + input_pos_, n);
        input_pos_ += n;
        return n;
    }
    if (!conn_) return net::IoError{net::IoKind::Other, "closed"};
    return conn_->read(buffer, length);
}

net::IoResult<size_t> Stream::write(const char* data, size_t length) {
    if (kind_ == Kind::Memory) {
        output_.append(data, length);
        return length;
    }
    if (!conn_) return net::IoError{net::IoKind::Other, "closed"};
    return conn_->write(data, length);
}

std::optional<net::IoError> Stream::start_tls(std::string_view host, tls::TlsVerify verify) {
    if (!conn_) return net::IoError{net::IoKind::Other, "closed"};
    // The plain connection is given up to the handshake and conn_ is emptied on either outcome.
    // After a failed handshake the stream is therefore closed; it never falls back to plain text.
    auto r = tls::Conn::into_tls_with(std::move(*conn_), host, std::move(verify));
    conn_.reset();
    if (!r) return r.take_error();
    conn_.emplace(r.take());
    kind_ = Kind::Tls;
    return std::nullopt;
}

void Stream::close() { conn_.reset(); }

void Wire::close() {
    // One short packet and the socket's close, done without parking: the
    // last holder may let go while its heap is torn down (a program that
    // exits without finishing the collector), where the thread can no
    // longer park. Its write waits a second at most (the socket has no
    // time-out after connecting): a server that reads nothing would hold
    // the thread, unparked, for ever.
    const bool nested = gc::allocation::in_parked_call();
    gc::allocation::set_in_parked_call(true);
    // A broken wire gets no farewell, since its packet boundaries may be lost.
    if (!broken && stream.kind() != Stream::Kind::Memory) {
        set_read_timeout(*this, 1);
        // The quit goes straight to write_packet because send_command refuses while an unbuffered
        // result owns the wire. A command starts at sequence number 0, which has to be set by hand
        // here.
        sequence_id = 0;
        (void)write_packet(*this, std::string_view("\x01", 1));
    }
    // Set before the stream is closed, so later packet calls answer "gone away" and a second close
    // sends nothing.
    broken = true;
    stream.close();
    gc::allocation::set_in_parked_call(nested);
}

WireLock::WireLock(Shared& s) : shared_(s) {
    // An uncontended lock is taken directly; only a thread that has to wait enters a parked call.
    if (!shared_.mu.try_lock()) gc::allocation::parked_call([&] { shared_.mu.lock(); });
    // Closes wait while an unbuffered result holds the wire.
    if (shared_.wire.stream_owner) return;
    // The ids are swapped out under queue_mu and sent after it is released, so queueing another
    // close does not wait for the network.
    std::vector<uint32_t> closes;
    {
        std::lock_guard<std::mutex> g(shared_.queue_mu);
        closes.swap(shared_.pending_closes);
    }
    // Command 0x19 closes a prepared statement and has no reply, so several can be sent in a row
    // without reading. The id is four bytes, low byte first: 0x0102 goes out as 02 01 00 00.
    for (uint32_t id : closes) {
        std::string arg(4, '\0');
        for (int i = 0; i < 4; i++) arg[i] = static_cast<char>(id >> (8 * i));
        (void)send_command(shared_.wire, 0x19, arg);
    }
}

// ---- packets -------------------------------------------------------------------

namespace {

DbError gone() { return DbError::make("HY000", 2006, "MySQL server has gone away"); }

DbError malformed() { return malformed_packet(); }

// Fills `dst` completely from the read buffer, refilling it as needed.
std::optional<net::IoError> read_exact(Wire& w, char* dst, size_t n) {
    while (n > 0) {
        // The unread bytes lie between buffer_pos and buffer_fill. The stream is asked only when
        // none are left; what one read brings beyond this packet stays for the next.
        if (w.buffer_pos == w.buffer_fill) {
            auto r = w.stream.read(w.buffer.data(), w.buffer.size());
            if (!r) return r.take_error();
            // A read of zero bytes is the peer's close. It gets its own error kind because fail
            // reports it as a lost connection (2013) and other failures as 2006.
            if (*r == 0) return net::IoError{net::IoKind::UnexpectedEof, "end of stream"};
            w.buffer_pos = 0;
            w.buffer_fill = *r;
        }
        size_t k = std::min(n, w.buffer_fill - w.buffer_pos);
        std::memcpy(dst, w.buffer.data() + w.buffer_pos, k);
        w.buffer_pos += k;
        dst += k;
        n -= k;
    }
    return std::nullopt;
}

}  // namespace

// After a failed transfer nobody knows where the next packet starts, so the wire is marked broken
// and not used again.
DbError fail(Wire& w, const net::IoError& error) {
    w.broken = true;
    if (error.kind == net::IoKind::UnexpectedEof)
        return DbError::make("HY000", 2013, "Lost connection to MySQL server during query");
    return gone();
}

// Cuts the payload into pieces of at most MAX_PIECE, each with a three-byte length, low byte
// first, and a sequence number. All pieces are put into one buffer before writing.
Err write_packet(Wire& w, std::string_view payload) {
    if (w.broken) return gone();
    std::string out;
    out.reserve(payload.size() + 4 * (payload.size() / MAX_PIECE + 1));
    size_t pos = 0;
    while (true) {
        size_t n = std::min(payload.size() - pos, MAX_PIECE);
        out.push_back(static_cast<char>(n));
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n >> 16));
        out.push_back(static_cast<char>(w.sequence_id++));
        out.append(payload.substr(pos, n));
        pos += n;
        // Only a piece shorter than MAX_PIECE ends a packet. A payload of exactly that size is
        // followed by an empty piece, and an empty payload is sent as a bare header.
        if (n < MAX_PIECE) break;
    }
    size_t done = 0;
    // The stream may accept only part of the data, so writing resumes after the bytes it took.
    while (done < out.size()) {
        auto r = w.stream.write(out.data() + done, out.size() - done);
        if (!r) return fail(w, r.error());
        done += *r;
    }
    return {};
}

// Joins the pieces of one packet in `payload`. The wire's packet cap and the caller's `limit` both
// apply to the joined size, not to one piece.
Err read_packet(Wire& w, std::string& payload, size_t limit) {
    payload.clear();
    if (w.broken) return gone();
    while (true) {
        char header[4];
        if (auto e = read_exact(w, header, 4)) return fail(w, *e);
        // The header 05 00 00 01 means five bytes of payload and sequence number 1.
        size_t n = static_cast<uint8_t>(header[0]) | static_cast<uint8_t>(header[1]) << 8 |
                   static_cast<size_t>(static_cast<uint8_t>(header[2])) << 16;
        // Following the server's number lets a packet written within the same exchange carry the
        // next one; after 255 it wraps to 0.
        w.sequence_id = static_cast<uint8_t>(static_cast<uint8_t>(header[3]) + 1);
        // payload.size() has passed this test for every earlier piece, so the subtraction cannot
        // go below zero. The sum n + payload.size() is avoided.
        if (n > w.packet_cap - payload.size()) {
            // The oversized piece stays unread on the wire, so nothing after it could be told
            // apart.
            w.broken = true;
            payload.clear();
            payload.shrink_to_fit();
            return DbError::make("HY000", 2020, "Got packet bigger than 'max_allowed_packet' bytes");
        }
        if (n > limit - payload.size()) {
            w.broken = true;
            payload.clear();
            payload.shrink_to_fit();
            return result_too_large();
        }
        // The payload grows as its bytes arrive, never by what the header claims.
        size_t left = n;
        while (left > 0) {
            size_t k = std::min(left, size_t{1} << 20);
            size_t at = payload.size();
            payload.resize(at + k);
            if (auto e = read_exact(w, payload.data() + at, k)) return fail(w, *e);
            left -= k;
        }
        // A full piece announces another, even if that one turns out to be empty.
        if (n < MAX_PIECE) return {};
    }
}

Err send_command(Wire& w, uint8_t command, std::string_view argument) {
    // The unread rows would be taken for this command's reply. The wire itself is in order, so it
    // is not marked broken and can be used once the rows are read or discarded.
    if (w.stream_owner)
        return DbError::make("HY000", 2014,
                             "Cannot execute queries while other unbuffered queries are active.  Consider using "
                             "PDOStatement::fetchAll().  Alternatively, if your code is only ever going to run "
                             "against mysql, you may enable query buffering by setting the "
                             "PDO::MYSQL_ATTR_USE_BUFFERED_QUERY attribute.");
    w.sequence_id = 0;
    std::string payload;
    payload.reserve(argument.size() + 1);
    payload.push_back(static_cast<char>(command));
    payload.append(argument);
    return write_packet(w, payload);
}

// Without a value the time stays zero, which for these socket options means waiting without limit.
// Sending is bounded as well as receiving; a stream without a descriptor is left alone.
void set_read_timeout(Wire& w, std::optional<int> seconds) {
    int fd = w.stream.fd();
    if (fd < 0) return;
    timeval tv{};
    if (seconds) tv.tv_sec = *seconds;
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The first byte is the value itself or says how many bytes follow: 2A is 42, FC 2C 01 is 300. FB
// marks null and yields 0, so a caller that must tell the two apart passes `null`.
uint64_t read_lenenc_int(Cursor& c, bool* null) {
    if (null) *null = false;
    uint8_t first = c.byte();
    switch (first) {
        case 0xFB:
            if (null) *null = true;
            return 0;
        case 0xFC: return c.fixed(2);
        case 0xFD: return c.fixed(3);
        case 0xFE: return c.fixed(8);
        default: return first;
    }
}

// Null and an empty string both return an empty view; only `null` distinguishes them. The view
// points into the packet and lasts no longer than it.
std::string_view read_lenenc_bytes(Cursor& c, bool* null) {
    bool is_null = false;
    uint64_t n = read_lenenc_int(c, &is_null);
    if (null) *null = is_null;
    if (is_null) return {};
    return c.take(n);
}

std::string read_lenenc_str(Cursor& c) { return value::utf8::lossy(read_lenenc_bytes(c)); }

std::string read_nul_str(Cursor& c) {
    // A string without a NUL runs to the end and leaves the position one past it. Clamping the
    // start makes the next call return an empty string, where substr would throw.
    size_t start = std::min(c.pos, c.p.size());
    size_t end = c.p.find('\0', start);
    if (end == std::string_view::npos) end = c.p.size();
    c.pos = end + 1;
    return std::string(c.p.substr(start, end - start));
}

void put_lenenc_int(std::string& out, uint64_t v) {
    auto le = [&](int n) {
        for (int i = 0; i < n; i++) out.push_back(static_cast<char>(v >> (8 * i)));
    };
    // Values from 0xFB on would read as markers in one byte, so 250 is written as FA but 251 as FC
    // FB 00.
    if (v < 0xFB) {
        out.push_back(static_cast<char>(v));
    } else if (v <= 0xFFFF) {
        out.push_back('\xFC');
        le(2);
    } else if (v <= 0xFFFFFF) {
        out.push_back('\xFD');
        le(3);
    } else {
        out.push_back('\xFE');
        le(8);
    }
}

namespace {

// Session-state changes of an OK packet: the character set the client
// now speaks is taken over.
void read_session_state(Wire& w, Cursor& c) {
    (void)read_lenenc_bytes(c);  // info
    // The block of changes follows only when the status has this flag, so read_ok must set
    // w.status first.
    if (!(w.status & SERVER_SESSION_STATE_CHANGED)) return;
    Cursor state{read_lenenc_bytes(c)};
    while (!state.at_end()) {
        uint8_t type = state.byte();
        // An entry's data is taken before its type is looked at, so skipping an entry still moves
        // on to the next.
        Cursor data{read_lenenc_bytes(state)};
        if (type != 0) continue;  // system variables only
        std::string_view name = read_lenenc_bytes(data);
        std::string_view value = read_lenenc_bytes(data);
        if (name == "character_set_client") {
            // The report settles what the session speaks, so an earlier doubt is cleared.
            // reported_charset is kept apart for query, which compares it with the change its SQL
            // asked for.
            w.charset = support::ascii_lower(value);
            w.charset_unknown = false;
            w.reported_charset = w.charset;
        }
    }
}

}  // namespace

// Also reads the OK packet that ends rows when CLIENT_DEPRECATE_EOF is on: the first byte differs
// but is skipped. The status stored here is what read_results tests for further results.
uint64_t read_ok(Wire& w, std::string_view packet) {
    Cursor c{packet, 1};
    bool null = false;
    uint64_t affected = read_lenenc_int(c);
    uint64_t id = read_lenenc_int(c, &null);
    w.last_insert_id = null ? 0 : id;
    if (w.capabilities & CLIENT_PROTOCOL_41) {
        w.status = static_cast<uint16_t>(c.fixed(2));
        (void)c.fixed(2);  // warnings
        if (w.capabilities & CLIENT_SESSION_TRACK) read_session_state(w, c);
    }
    return affected;
}

// ---- replies -----------------------------------------------------------------

DbError malformed_packet() { return DbError::make("HY000", 2027, "Malformed packet"); }

DbError error_from_packet(std::string_view packet) {
    // The code is two bytes, low byte first: FF 15 04 is 1045. A packet cut short gives what is
    // there, or 0.
    int64_t code = packet.size() >= 3   ? static_cast<uint8_t>(packet[1]) | static_cast<uint8_t>(packet[2]) << 8
                   : packet.size() == 2 ? static_cast<uint8_t>(packet[1])
                                        : 0;
    std::string sqlstate = "HY000";
    size_t msg = 3;
    // With a `#` the five characters after it are the SQLSTATE and the message starts at byte 9.
    // Without it the message starts at byte 3 and the state stays HY000.
    if (packet.size() >= 4 && packet[3] == '#') {
        sqlstate = value::utf8::lossy(packet.substr(4, 5));
        msg = 9;
    }
    std::string message = msg < packet.size() ? value::utf8::lossy(packet.substr(msg)) : std::string();
    return DbError::make(sqlstate, code, std::move(message));
}

// The fields have no tags and are known by their order alone, so those not kept must still be
// read.
ColDef parse_col_def(std::string_view packet) {
    Cursor c{packet};
    ColDef d;
    (void)read_lenenc_bytes(c);  // catalog
    d.schema = read_lenenc_str(c);
    d.table = read_lenenc_str(c);
    (void)read_lenenc_bytes(c);  // physical table
    d.name = read_lenenc_str(c);
    (void)read_lenenc_bytes(c);  // physical name
    (void)read_lenenc_int(c);
    d.charset = static_cast<uint16_t>(c.fixed(2));
    d.length = static_cast<uint32_t>(c.fixed(4));
    d.type = c.byte();
    d.flags = static_cast<uint16_t>(c.fixed(2));
    d.decimals = c.byte();
    return d;
}

Err read_col_defs(Wire& w, uint64_t count, std::vector<ColDef>& out, uint64_t limit, ReplyBudget* budget) {
    out.clear();
    // The announced definitions remain unread after this refusal, hence the broken wire. The test
    // also bounds the reserve below, which would otherwise follow the server's number.
    if (count > limit) {
        w.broken = true;
        return malformed();
    }
    out.reserve(static_cast<size_t>(count));
    std::string packet;
    for (uint64_t i = 0; i < count; i++) {
        // Passing what is left of the budget stops an oversized definition while it is being read,
        // before take could count it.
        if (Err e = read_packet(w, packet, budget ? budget->left() : SIZE_MAX)) return e;
        if (budget && !budget->take(packet.size())) {
            w.broken = true;
            return result_too_large();
        }
        out.push_back(parse_col_def(packet));
    }
    // Without CLIENT_DEPRECATE_EOF a separate packet closes the definitions. Left unread, it would
    // look like the end of the rows.
    if (!(w.capabilities & CLIENT_DEPRECATE_EOF))
        if (Err e = read_packet(w, packet)) return e;
    return {};
}

namespace {

// These are TINY, SHORT, LONG, LONGLONG and INT24 in native_type_name.
bool is_int_type(uint8_t t) { return t == 1 || t == 2 || t == 3 || t == 8 || t == 9; }

// Widens but never cuts: 7 in two places is "07", while 123 stays "123", as hours of a TIME may
// need.
std::string pad(uint64_t v, int width) {
    std::string s = std::to_string(v);
    if (static_cast<int>(s.size()) < width) s.insert(0, width - s.size(), '0');
    return s;
}

// Cuts to the column's digits without rounding: 5000 microseconds at three decimals are ".005". A
// column with no decimals, or more than six, gets no fraction.
std::string fraction(uint32_t micros, uint8_t decimals) {
    if (decimals < 1 || decimals > 6) return {};
    return "." + pad(micros, 6).substr(0, decimals);
}

// Decodes any non-null cell of a binary row; the type alone decides how many bytes are consumed. A
// wrong width here would shift the cells after it.
DbValue binary_value(const ColDef& col, Cursor& c) {
    const bool uns = col.flags & UNSIGNED_FLAG;
    auto sext = [&](uint64_t v, int bytes) -> int64_t {
        if (uns || bytes == 8) return static_cast<int64_t>(v);
        uint64_t sign = uint64_t{1} << (bytes * 8 - 1);
        // Flipping the sign bit and subtracting it extends the sign: for one byte, 0xFF becomes
        // 0x7F - 0x80 = -1 and 0x05 becomes 0x85 - 0x80 = 5.
        return static_cast<int64_t>((v ^ sign) - sign);
    };
    switch (col.type) {
        case 1: return DbValue::integer(sext(c.fixed(1), 1));
        case 2: return DbValue::integer(sext(c.fixed(2), 2));
        case 3:
        case 9: return DbValue::integer(sext(c.fixed(4), 4));
        case 8: {
            uint64_t v = c.fixed(8);
            // An unsigned value from 2^63 up does not fit the signed integer and is handed on as
            // its decimal text.
            if (uns && v >= (uint64_t{1} << 63)) return DbValue::text(std::to_string(v));
            return DbValue::integer(static_cast<int64_t>(v));
        }
        case 4: {
            uint32_t bits = static_cast<uint32_t>(c.fixed(4));
            float f;
            std::memcpy(&f, &bits, 4);
            char buf[64];
            // The float goes through its shortest decimal form, so 0.1 stays 0.1; a plain widening
            // gives 0.10000000149011612. That widened value is kept only if parsing fails.
            auto r = std::to_chars(buf, buf + sizeof buf, f);
            double d = f;
            (void)std::from_chars(buf, r.ptr, d);
            return DbValue::real(d);
        }
        case 5: {
            uint64_t bits = c.fixed(8);
            double d;
            std::memcpy(&d, &bits, 8);
            return DbValue::real(d);
        }
        case 7:
        case 10:
        case 12: {
            // The server leaves out parts that are zero, and the length byte says how much was
            // sent: nothing, the date, the time too, or microseconds as well. Length 0 in a
            // DATETIME reads as "0000-00-00 00:00:00".
            uint8_t len = c.byte();
            uint64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, micros = 0;
            if (len >= 4) {
                year = c.fixed(2);
                month = c.byte();
                day = c.byte();
                if (len >= 7) {
                    hour = c.byte();
                    minute = c.byte();
                    second = c.byte();
                    if (len > 10) micros = c.fixed(4);
                }
            }
            std::string s = pad(year, 4) + "-" + pad(month, 2) + "-" + pad(day, 2);
            if (col.type != 10)
                s += " " + pad(hour, 2) + ":" + pad(minute, 2) + ":" + pad(second, 2) +
                     fraction(static_cast<uint32_t>(micros), col.decimals);
            return DbValue::text(std::move(s));
        }
        case 11: {
            uint8_t len = c.byte();
            bool negative = false;
            uint64_t days = 0, hour = 0, minute = 0, second = 0, micros = 0;
            if (len >= 8) {
                negative = c.byte() == 1;
                days = c.fixed(4);
                hour = c.byte();
                minute = c.byte();
                second = c.byte();
                if (len > 11) micros = c.fixed(4);
            }
            std::string s = negative ? "-" : "";
            // Days are folded into the hours: one day and two hours give "26:00:00".
            s += pad(days * 24 + hour, 2) + ":" + pad(minute, 2) + ":" + pad(second, 2) +
                 fraction(static_cast<uint32_t>(micros), col.decimals);
            return DbValue::text(std::move(s));
        }
        case 13: return DbValue::text(pad(c.fixed(2), 4));
        case 16: {
            std::string_view b = read_lenenc_bytes(c);
            // BIT bytes come high byte first, so the last eight are the low 64 bits. 01 02 gives
            // 258.
            if (b.size() > 8) b = b.substr(b.size() - 8);
            uint64_t v = 0;
            for (char ch : b) v = v << 8 | static_cast<uint8_t>(ch);
            return DbValue::integer(static_cast<int64_t>(v));
        }
        default: return DbValue::text(std::string(read_lenenc_bytes(c)));
    }
}

// The common binary cells in place (integers, doubles, strings); the rest
// through binary_value.
void binary_value_into(const ColDef& col, Cursor& c, DbValue& out) {
    const bool uns = col.flags & UNSIGNED_FLAG;
    switch (col.type) {
        // The cast to a narrow signed type extends the sign: byte 0xFF is -1 in a signed column
        // and 255 in an unsigned one.
        case 1: return out.set_int(uns ? static_cast<int64_t>(c.fixed(1)) : static_cast<int8_t>(c.fixed(1)));
        case 2: return out.set_int(uns ? static_cast<int64_t>(c.fixed(2)) : static_cast<int16_t>(c.fixed(2)));
        case 3:
        case 9: return out.set_int(uns ? static_cast<int64_t>(c.fixed(4)) : static_cast<int32_t>(c.fixed(4)));
        case 5: {
            uint64_t bits = c.fixed(8);
            double d;
            std::memcpy(&d, &bits, 8);
            return out.set_real(d);
        }
        // These types all arrive as length-prefixed bytes and differ only in their column
        // description.
        case 0: case 15: case 246: case 247: case 248: case 249: case 250: case 251: case 252: case 253: case 254:
            return out.set_bytes(DbValue::Tag::Text, read_lenenc_bytes(c));
        // LONGLONG, FLOAT, BIT, dates and times come through here.
        default: out = binary_value(col, c);
    }
}

}  // namespace

bool decode_text_row(const std::vector<ColDef>& columns, std::string_view packet, Row& row) {
    support::work::add(support::work::DB_CELLS_DECODED, columns.size());
    Cursor c{packet};
    row.resize(columns.size());
    for (size_t k = 0; k < columns.size(); k++) {
        const ColDef& col = columns[k];
        DbValue& out = row[k];
        // Cells missing from the end of the packet become empty strings. Only a cell that reaches
        // past the end makes the row fail, through overrun.
        if (c.at_end()) {
            out.set_bytes(DbValue::Tag::Text, "");
            continue;
        }
        bool null = false;
        std::string_view b = read_lenenc_bytes(c, &null);
        if (null) {
            out.set_null();
        } else if (is_int_type(col.type)) {
            // parse_int_text takes ASCII digits and a sign only.
            auto v = parse_int_text(b);
            // Text that parse_int_text does not accept is kept as text, so the server's digits are
            // not lost. The same holds for floats below.
            if (v) out.set_int(*v);
            else out.set_bytes(DbValue::Tag::Text, b);
        } else if (col.type == 4 || col.type == 5) {
            double v;
            if (parse_float_text(b, v)) out.set_real(v);
            else out.set_bytes(DbValue::Tag::Text, b);
        } else {
            out.set_bytes(DbValue::Tag::Text, b);
        }
    }
    return !c.overrun();
}

bool decode_binary_row(const std::vector<ColDef>& columns, std::string_view packet, Row& row) {
    support::work::add(support::work::DB_CELLS_DECODED, columns.size());
    // The null bitmap has two unused bits at its start: six columns need one byte, seven need two.
    const size_t bitmap_len = (columns.size() + 9) / 8;
    // The start is clamped because substr throws when it lies past the end, as it would for an
    // empty packet.
    std::string_view bitmap = packet.substr(std::min<size_t>(1, packet.size()), bitmap_len);
    Cursor c{packet, 1 + bitmap_len};
    row.resize(columns.size());
    for (size_t i = 0; i < columns.size(); i++) {
        // Column 6 is bit 8, so its flag is the lowest bit of the bitmap's second byte.
        size_t bit = i + 2;
        bool null = bit / 8 < bitmap.size() && (static_cast<uint8_t>(bitmap[bit / 8]) >> (bit % 8) & 1);
        // A null cell has no bytes after the bitmap; reading any for it would take them from the
        // next column.
        if (null) row[i].set_null();
        else binary_value_into(columns[i], c, row[i]);
    }
    return !c.overrun();
}

namespace {
// A text cell's value stored word by word (see text_row_values).
[[gnu::always_inline]] inline void set_text(Pval& cell, std::string_view b) {
    const Pval v = value::from_str(b);
    uint64_t payload = v.payload, tag = v.tag;
    asm("" : "+r"(payload), "+r"(tag));  // kept in registers: two plain stores
    cell.payload = payload;
    cell.tag = tag;
}

// A text row's cell bytes, as read_lenenc_bytes reads them: a length below
// 251 in its one byte (nearly every cell) is read here, with no call.
[[gnu::always_inline]] inline std::string_view cell_bytes(Cursor& c, bool& null) {
    if (c.pos < c.p.size()) {
        const uint8_t first = static_cast<uint8_t>(c.p[c.pos]);
        if (first < 0xFB) {
            c.pos++;
            return c.take(first);
        }
    }
    return read_lenenc_bytes(c, &null);
}
}  // namespace

// Does for Pval cells what decode_text_row does for DbValue cells. The two must agree on every
// type, since the same row can be fetched either way.
bool text_row_values(const std::vector<ColDef>& columns, std::string_view packet, std::vector<Pval>& out) {
    support::work::add(support::work::DB_CELLS_DECODED, columns.size());
    Cursor c{packet};
    out.resize(columns.size());
    for (size_t k = 0; k < columns.size(); k++) {
        const uint8_t type = columns[k].type;
        if (c.at_end()) {
            out[k] = value::empty_string();
            continue;
        }
        bool null = false;
        std::string_view b = cell_bytes(c, null);
        // Each way stores its own value: a value chosen between ways is
        // passed through memory and read back in one wider load, which
        // waits for the two stores it overlaps.
        if (null) {
            out[k] = value::null();
        } else if (is_int_type(type)) {
            if (auto v = parse_int_text(b))
                out[k] = value::integer(*v);
            else
                set_text(out[k], b);
        } else if (double v; (type == 4 || type == 5) && parse_float_text(b, v)) {
            out[k] = value::floating(v);
        } else {
            set_text(out[k], b);
        }
    }
    return !c.overrun();
}

// The Pval counterpart of decode_binary_row, with the same bitmap rule. Types not listed take the
// detour through a DbValue, so binary_value stays the one place that formats dates and times.
bool binary_row_values(const std::vector<ColDef>& columns, std::string_view packet, std::vector<Pval>& out) {
    support::work::add(support::work::DB_CELLS_DECODED, columns.size());
    const size_t bitmap_len = (columns.size() + 9) / 8;
    std::string_view bitmap = packet.substr(std::min<size_t>(1, packet.size()), bitmap_len);
    Cursor c{packet, 1 + bitmap_len};
    out.resize(columns.size());
    for (size_t i = 0; i < columns.size(); i++) {
        const size_t bit = i + 2;
        if (bit / 8 < bitmap.size() && (static_cast<uint8_t>(bitmap[bit / 8]) >> (bit % 8) & 1)) {
            out[i] = value::null();
            continue;
        }
        const ColDef& col = columns[i];
        const bool uns = col.flags & UNSIGNED_FLAG;
        switch (col.type) {
            case 1: out[i] = value::integer(uns ? static_cast<int64_t>(c.fixed(1)) : static_cast<int8_t>(c.fixed(1))); break;
            case 2: out[i] = value::integer(uns ? static_cast<int64_t>(c.fixed(2)) : static_cast<int16_t>(c.fixed(2))); break;
            case 3:
            case 9: out[i] = value::integer(uns ? static_cast<int64_t>(c.fixed(4)) : static_cast<int32_t>(c.fixed(4))); break;
            case 5: {
                uint64_t bits = c.fixed(8);
                double d;
                std::memcpy(&d, &bits, 8);
                out[i] = value::floating(d);
                break;
            }
            case 0: case 15: case 246: case 247: case 248: case 249: case 250: case 251: case 252: case 253: case 254:
                out[i] = value::from_str(read_lenenc_bytes(c));
                break;
            default: out[i] = binary_value(col, c).to_pval();
        }
    }
    return !c.overrun();
}

// Takes the values decoded while the reply was still arriving, if the front row has any, and
// decodes the packet otherwise. There must be a front row.
bool ResultSet::values_front(std::vector<Pval>& out) const {
    if (ahead.front(out)) return true;
    return binary ? binary_row_values(columns, rows.front(), out) : text_row_values(columns, rows.front(), out);
}

// Both queues move together, so the front of `ahead` keeps belonging to the front of `rows`.
void ResultSet::pop_front() {
    rows.pop_front();
    ahead.pop();
}

// Only rows decoded ahead hold Pvals; the others are plain packet bytes with nothing to visit.
void ResultSet::each_value(void (*visit)(Pval, void*), void* context) const { ahead.each_value(visit, context); }

Row decode_text_row(const std::vector<ColDef>& columns, std::string_view packet) {
    Row row;
    decode_text_row(columns, packet, row);
    return row;
}

Row decode_binary_row(const std::vector<ColDef>& columns, std::string_view packet) {
    Row row;
    decode_binary_row(columns, packet, row);
    return row;
}

// Reads the front packet itself and does not use values made ahead; the caller makes sure there is
// a row.
bool ResultSet::decode_front(Row& out) const {
    return binary ? decode_binary_row(columns, rows.front(), out) : decode_text_row(columns, rows.front(), out);
}

namespace {

// A row can begin with FE too, as the mark of an eight-byte length. Such a cell is at least 16 MiB
// long, so its packet is not below MAX_PIECE. The older end packet is smaller still: FE and eight
// length bytes already make nine.
bool is_end_of_rows(const Wire& w, std::string_view packet) {
    return !packet.empty() && static_cast<uint8_t>(packet[0]) == 0xFE && packet.size() < MAX_PIECE &&
           ((w.capabilities & CLIENT_DEPRECATE_EOF) || packet.size() <= 8);
}

void read_end_of_rows(Wire& w, std::string_view packet) {
    if (w.capabilities & CLIENT_DEPRECATE_EOF) {
        (void)read_ok(w, packet);
    } else {
        // The older packet is FE, two bytes of warnings and two of status, low byte first: FE 00
        // 00 08 00 gives status 8.
        w.status = packet.size() >= 5   ? static_cast<uint16_t>(static_cast<uint8_t>(packet[3]) |
                                                                static_cast<uint8_t>(packet[4]) << 8)
                   : packet.size() == 4 ? static_cast<uint8_t>(packet[3])
                                        : 0;
    }
    // A result with rows reports no insert id, whatever read_ok has just stored.
    w.last_insert_id = 0;
}

}  // namespace

// Fetches one row of an unbuffered result. An empty `row` without an error means the rows have
// ended. On the end, a server error or a failed read the wire loses its owner, so that
// send_command accepts commands again.
Err stream_row(Wire& w, const std::vector<ColDef>& columns, std::optional<Row>& row) {
    // The caller's record is reused for the next row.
    Row held = row ? std::move(*row) : Row{};
    row.reset();
    std::string& packet = w.row_packet;
    // One row at a time: it may hold what a whole buffered reply may.
    if (Err e = read_packet(w, packet, result_limit())) {
        w.stream_owner = nullptr;
        return e;
    }
    if (is_end_of_rows(w, packet)) {
        // This stores the status that tells whether another result follows.
        read_end_of_rows(w, packet);
        w.stream_owner = nullptr;
        return {};
    }
    if (!packet.empty() && static_cast<uint8_t>(packet[0]) == 0xFF) {
        w.stream_owner = nullptr;
        return error_from_packet(packet);
    }
    row.emplace(std::move(held));
    const bool whole =
        w.stream_binary ? decode_binary_row(columns, packet, *row) : decode_text_row(columns, packet, *row);
    // A buffer grown by one large row is not kept for the rest.
    if (packet.capacity() > (size_t{1} << 20)) std::string().swap(packet);
    if (!whole) {
        // The row's packet was read whole: the rows after it stay readable.
        row.reset();
        return malformed_packet();
    }
    return {};
}

// Reads an unbuffered result to its end, together with the results after it, and keeps nothing.
// Afterwards the wire has no owner.
Err discard_stream(Wire& w) {
    // Saved because the owner is cleared at the end of each result, while read_results needs it to
    // claim the next one.
    const void* owner = w.stream_owner;
    const bool binary = w.stream_binary;
    ReplyBudget budget;
    std::string packet;
    while (w.stream_owner) {
        // What is skipped is bounded too: a server sending without end
        // costs the connection, not the script's time.
        if (Err e = read_packet(w, packet, budget.left())) {
            w.stream_owner = nullptr;
            return e;
        }
        // The 16 added to each packet makes even empty packets use up the budget.
        if (!budget.take(packet.size() + 16)) {
            w.stream_owner = nullptr;
            w.broken = true;
            return result_too_large();
        }
        // An error packet is the last of its reply, so nothing is left to skip. The caller wanted
        // the rest dropped, and the error goes with it.
        if (!packet.empty() && static_cast<uint8_t>(packet[0]) == 0xFF) {
            w.stream_owner = nullptr;
            return {};
        }
        if (!is_end_of_rows(w, packet)) continue;
        read_end_of_rows(w, packet);
        w.stream_owner = nullptr;
        if (w.status & SERVER_MORE_RESULTS_EXISTS) {
            std::vector<ResultSet> rest;
            // If another result has rows, read_results sets stream_owner again and the loop goes
            // on. If only OK packets are left, it stays null and the loop ends.
            if (Err e = read_results(w, binary, rest, owner)) return e;
        }
    }
    return {};
}

// Reads a whole reply into one ResultSet per result, or stops at the first result with rows when
// `stream_owner` is given. One budget covers everything kept, and on failure `out` comes back
// empty, including results already complete.
Err read_results(Wire& w, bool binary, std::vector<ResultSet>& out, const void* stream_owner) {
    out.clear();
    ReplyBudget budget;
    AheadMaker ahead(w.values_ahead);
    auto fail_reply = [&](DbError e) -> Err {
        out.clear();
        out.shrink_to_fit();
        return e;
    };
    auto too_large = [&]() -> Err {
        // Unlike a server error, this leaves part of the reply unread, so the connection cannot go
        // on.
        w.broken = true;
        return fail_reply(result_too_large());
    };
    std::string packet;
    while (true) {
        if (Err e = read_packet(w, packet, budget.left())) return fail_reply(*e);
        // The first byte selects the kind of reply. An empty packet has none and falls to the last
        // branch, as a column count.
        const uint8_t first = packet.empty() ? 0 : static_cast<uint8_t>(packet[0]);
        if (!packet.empty() && first == 0x00) {
            // Even an OK packet is charged, so a server that keeps announcing more results runs
            // into the budget.
            if (!budget.take(sizeof(ResultSet) + 16)) return too_large();
            ResultSet r;
            r.affected = read_ok(w, packet);
            out.push_back(std::move(r));
        } else if (!packet.empty() && first == 0xFB) {
            // LOCAL INFILE: no file is ever sent, only its empty end. Each
            // request is counted as a kibibyte, so that a server asking
            // without end is stopped.
            if (!budget.take(1024)) return too_large();
            if (Err e = write_packet(w, {})) return fail_reply(*e);
            // The server answers the empty file with an ordinary OK or error, read by the next
            // round.
            continue;
        } else if (!packet.empty() && first == 0xFF) {
            return fail_reply(error_from_packet(packet));
        } else {
            Cursor c{packet};
            ResultSet r;
            const uint64_t count = read_lenenc_int(c);
            // A count past MAX_COLUMNS is not charged: its product could overflow, and
            // read_col_defs refuses it right after.
            if (count <= MAX_COLUMNS && !budget.take(sizeof(ResultSet) + 16 + count * sizeof(ColDef)))
                return too_large();
            if (Err e = read_col_defs(w, count, r.columns, MAX_COLUMNS, &budget)) return fail_reply(*e);
            if (stream_owner) {
                // Unbuffered: the rows stay on the wire for their owner.
                w.stream_owner = stream_owner;
                w.stream_binary = binary;
                out.push_back(std::move(r));
                return {};
            }
            const size_t overhead = STORED_ROW_OVERHEAD;
            r.binary = binary;
            ahead.begin(r.rows);
            while (true) {
                // A row packet that is whole in the read buffer goes from
                // there into the row buffer; anything else (a packet cut
                // by the buffer's end, one that could end the rows or
                // report an error, one past a bound) is read_packet's.
                if (const size_t ready = w.buffer_fill - w.buffer_pos; ready >= 5) {
                    const auto* h = reinterpret_cast<const unsigned char*>(w.buffer.data() + w.buffer_pos);
                    const size_t n = h[0] | h[1] << 8 | static_cast<size_t>(h[2]) << 16;
                    // Every condition must hold for the short way. In particular n <= ready - 4
                    // means the packet is whole, and FE or FF as its first byte needs the checks
                    // made after read_packet.
                    if (n > 0 && n < MAX_PIECE && n <= ready - 4 && h[4] != 0xFE && h[4] != 0xFF &&
                        n <= w.packet_cap && n <= budget.left()) {
                        // The short way must keep the sequence number as read_packet would.
                        w.sequence_id = static_cast<uint8_t>(h[3] + 1);
                        if (!budget.take(n + overhead)) return too_large();
                        r.rows.push(std::string_view(reinterpret_cast<const char*>(h) + 4, n));
                        // The position moves only after the row is copied, as the view points into
                        // this buffer.
                        w.buffer_pos += 4 + n;
                        continue;
                    }
                }
                // Rows already held are decoded while the server has nothing to read, using time
                // that would go into waiting. The same test is passed on, so the work can give way
                // when bytes arrive.
                if (ahead.wants(r.rows) && w.stream.would_wait()) {
                    ahead.make(
                        r.rows, r.ahead,
                        [&](std::string_view row, std::vector<Pval>& cells) {
                            // A malformed row is left to its fetch, which fails.
                            return binary ? binary_row_values(r.columns, row, cells)
                                          : text_row_values(r.columns, row, cells);
                        },
                        [&] { return w.stream.would_wait(); });
                }
                if (Err e = read_packet(w, packet, budget.left())) return fail_reply(*e);
                if (is_end_of_rows(w, packet)) break;
                if (!packet.empty() && static_cast<uint8_t>(packet[0]) == 0xFF)
                    return fail_reply(error_from_packet(packet));
                // The row is held as its packet: counted before it is kept.
                if (!budget.take(packet.size() + overhead)) return too_large();
                r.rows.push(packet);
            }
            // Must precede the test after this branch, which reads the status this call stores.
            read_end_of_rows(w, packet);
            // For a result with rows the affected count is the number of rows.
            r.affected = r.rows.size();
            out.push_back(std::move(r));
        }
        if (!(w.status & SERVER_MORE_RESULTS_EXISTS)) return {};
    }
}

// Capacities are counted, not sizes, because that is the memory held.
void ResultSet::gc_account(Account& account) const {
    account.add(sizeof(ResultSet) + columns.capacity() * sizeof(ColDef));
    for (const ColDef& c : columns) account.add(c.schema.capacity() + c.table.capacity() + c.name.capacity());
    account.add(rows.capacity_bytes());
}

// Codes 15 and 253 share a name, so the name does not lead back to the code. An unknown code gives
// none, and describe_columns then leaves native_type unset.
std::optional<std::string_view> native_type_name(uint8_t type) {
    switch (type) {
        case 0: return "DECIMAL";
        case 1: return "TINY";
        case 2: return "SHORT";
        case 3: return "LONG";
        case 4: return "FLOAT";
        case 5: return "DOUBLE";
        case 6: return "NULL";
        case 7: return "TIMESTAMP";
        case 8: return "LONGLONG";
        case 9: return "INT24";
        case 10: return "DATE";
        case 11: return "TIME";
        case 12: return "DATETIME";
        case 13: return "YEAR";
        case 14: return "NEWDATE";
        case 15: return "VAR_STRING";
        case 16: return "BIT";
        case 246: return "NEWDECIMAL";
        case 247: return "ENUM";
        case 248: return "SET";
        case 249: return "TINY_BLOB";
        case 250: return "MEDIUM_BLOB";
        case 251: return "LONG_BLOB";
        case 252: return "BLOB";
        case 253: return "VAR_STRING";
        case 254: return "STRING";
        case 255: return "GEOMETRY";
        default: return std::nullopt;
    }
}

std::vector<DbColumn> describe_columns(const std::vector<ColDef>& columns) {
    std::vector<DbColumn> out;
    out.reserve(columns.size());
    for (const ColDef& c : columns) {
        DbColumn d;
        d.name = c.name;
        d.table = c.table;
        if (auto n = native_type_name(c.type)) d.native_type = std::string(*n);
        d.len = c.length;
        d.precision = c.decimals;
        out.push_back(std::move(d));
    }
    return out;
}

namespace {

// A character-set change the SQL text asks for, on a wire whose server
// does not report its session state.
struct CharsetChange {
    // True when the text may change the character set at all, even if the new name cannot be read
    // from it.
    bool touched = false;
    std::optional<std::string> name;  // set when it reads as one exact change
};

CharsetChange scan_charset_change(std::string_view sql) {
    CharsetChange change;
    std::string lower = support::ascii_lower(sql);
    // Quotes, `@` and `.` count as word characters, so 'gbk' with its quotes or a variable such as
    // @@x stays one word.
    auto is_word = [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '@' || ch == '.' ||
               ch == '\'' || ch == '"' || ch == '`';
    };
    size_t pos = 0;
    bool exact = true;
    std::optional<std::string> name;
    while (pos <= lower.size()) {
        size_t end = lower.find(';', pos);
        if (end == std::string::npos) end = lower.size();
        std::string_view stmt(lower.data() + pos, end - pos);
        pos = end + 1;
        std::vector<std::string> words;
        for (size_t i = 0; i < stmt.size();) {
            if (!is_word(stmt[i])) {
                i++;
                continue;
            }
            size_t j = i;
            while (j < stmt.size() && is_word(stmt[j])) j++;
            words.emplace_back(stmt.substr(i, j - i));
            i = j;
        }
        const bool mentions = stmt.find("character_set_client") != std::string_view::npos;
        if (words.empty()) continue;
        // Dynamic SQL and routines may switch it where the text does not
        // show it.
        if (words[0] == "execute" || words[0] == "call") {
            change.touched = true;
            exact = false;
            continue;
        }
        // A SET anywhere (also after a version comment's number) that is
        // not the CHARACTER SET of a column or table.
        bool has_set = false;
        for (size_t k = 0; k < words.size(); k++)
            if (words[k] == "set" && (k == 0 || words[k - 1] != "character")) has_set = true;
        if (!has_set && !mentions) continue;
        bool names = words.size() >= 3 && words[0] == "set" && words[1] == "names";
        bool charset = (words.size() >= 4 && words[1] == "character" && words[2] == "set") ||
                       (words.size() >= 3 && words[1] == "charset");
        bool other = mentions || std::find(words.begin(), words.end(), "names") != words.end() ||
                     std::find(words.begin(), words.end(), "charset") != words.end() ||
                     stmt.find("character set") != std::string_view::npos;
        // Ordinary assignments such as `update t set a = 1` leave here, naming no character set.
        if (!names && !charset && !other) continue;
        change.touched = true;
        size_t at = names ? 2 : words[1] == "charset" ? 2 : 3;
        size_t allowed = names ? 5 : at + 1;  // SET NAMES x [COLLATE y]
        // Only the plain forms are read: SET NAMES x, with or without COLLATE y, SET CHARSET x and
        // SET CHARACTER SET x. Anything else that touches the character set counts as a change to
        // an unknown one.
        if (words[0] == "set" && (names || charset) && !mentions && words.size() <= allowed &&
            (words.size() == at + 1 || (names && words.size() == 5 && words[3] == "collate"))) {
            std::string n = words[at];
            if (n.size() >= 2 && (n[0] == '\'' || n[0] == '"' || n[0] == '`') && n.back() == n[0])
                n = n.substr(1, n.size() - 2);
            // DEFAULT, a variable or a name with stray quotes does not say which character set
            // results.
            if (n.empty() || n == "default" || n.find_first_of("'\"`@.") != std::string::npos) exact = false;
            name = n;
        } else {
            exact = false;
        }
    }
    // One statement that cannot be read spoils the whole text; otherwise the last change counts.
    if (change.touched && exact) change.name = name;
    return change;
}

}  // namespace

namespace {

// MariaDB reports utf8 as utf8mb3.
std::string_view charset_alias(std::string_view name) { return name == "utf8" ? "utf8mb3" : name; }

}  // namespace

Err query(Wire& w, std::string_view sql, std::vector<ResultSet>& out, const void* stream_owner) {
    // The text is watched also when the server reports its session state:
    // some ways of switching (MariaDB's SET @@character_set_client) change
    // the character set without a report.
    const CharsetChange change = scan_charset_change(sql);
    // Cleared first, so that only a report in this reply can confirm the change.
    w.reported_charset.reset();
    Err e = send_command(w, 0x03, sql);
    if (!e) e = read_results(w, false, out, stream_owner);
    if (change.touched) {
        const bool tracked = w.capabilities & CLIENT_SESSION_TRACK;
        // On a tracking server the change must be confirmed: SET NAMES utf8 reported as utf8mb3
        // matches through the alias, while no report or another name leaves the set unknown.
        // Without tracking, the text of a successful query is believed.
        if (!e && change.name &&
            (!tracked || (w.reported_charset && charset_alias(*w.reported_charset) == charset_alias(*change.name)))) {
            // With tracking, read_session_state has stored the name already.
            if (!tracked) w.charset = *change.name;
            w.charset_unknown = false;
        } else {
            // Also reached after an error, since some statements of the text may have run before
            // it. quote then writes bytes from 0x80 up in hexadecimal.
            w.charset_unknown = true;
        }
    }
    return e;
}

// Only raises doubt and never adopts a name, for SQL whose effect is not followed through query.
void watch_charset(Wire& w, std::string_view sql) {
    if (scan_charset_change(sql).touched) w.charset_unknown = true;
}

bool may_change_charset(std::string_view sql) { return scan_charset_change(sql).touched; }

Err query_drop(Wire& w, std::string_view sql) {
    std::vector<ResultSet> results;
    return query(w, sql, results);
}

// ---- escaping ----------------------------------------------------------------

namespace {

struct Charset {
    std::string_view name;
    int collation;  // -1: none
    // The family of multi-byte encoding. gb2312 uses the ranges of gbk, and cp932 those of sjis.
    enum Lead : uint8_t { None, Big5, Sjis, Gbk, Gb18030 } lead;
};

constexpr Charset CHARSETS[] = {
    {"big5", 1, Charset::Big5},      {"latin1", 8, Charset::None},  {"ascii", 11, Charset::None},
    {"sjis", 13, Charset::Sjis},     {"gb2312", 24, Charset::Gbk},  {"gbk", 28, Charset::Gbk},
    {"utf8", 33, Charset::None},     {"utf8mb3", 33, Charset::None}, {"utf8mb4", 45, Charset::None},
    {"binary", 63, Charset::None},   {"cp932", 95, Charset::Sjis},  {"gb18030", -1, Charset::Gb18030},
};

// The comparison is exact and the table is in lower case, so callers pass lowered names. A name
// not listed is treated by the escaping code as having no lead bytes.
const Charset* find_charset(std::string_view name) {
    for (const Charset& c : CHARSETS)
        if (c.name == name) return &c;
    return nullptr;
}

bool lead_of(Charset::Lead lead, uint8_t b) {
    switch (lead) {
        case Charset::Big5: return b >= 0xA1 && b <= 0xF9;
        case Charset::Sjis: return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
        case Charset::Gbk:
        case Charset::Gb18030: return b >= 0x81 && b <= 0xFE;
        default: return false;
    }
}

// The length of the valid multi-byte character at `i`, or 0.
size_t char_length(Charset::Lead lead, std::string_view s, size_t i) {
    // A lead byte at the end of the string has no partner and does not form a character.
    if (!lead_of(lead, static_cast<uint8_t>(s[i])) || i + 1 >= s.size()) return 0;
    uint8_t b2 = static_cast<uint8_t>(s[i + 1]);
    switch (lead) {
        case Charset::Big5: return (b2 >= 0x40 && b2 <= 0x7E) || (b2 >= 0xA1 && b2 <= 0xFE) ? 2 : 0;
        case Charset::Sjis: return (b2 >= 0x40 && b2 <= 0x7E) || (b2 >= 0x80 && b2 <= 0xFC) ? 2 : 0;
        case Charset::Gbk: return b2 >= 0x40 && b2 <= 0xFE && b2 != 0x7F ? 2 : 0;
        case Charset::Gb18030: {
            // A digit as the second byte starts a four-byte character, such as 81 30 81 30. If the
            // other two bytes do not fit, the lead byte stands alone.
            if (b2 >= '0' && b2 <= '9') {
                if (i + 3 < s.size()) {
                    uint8_t b3 = static_cast<uint8_t>(s[i + 2]), b4 = static_cast<uint8_t>(s[i + 3]);
                    if (b3 >= 0x81 && b3 <= 0xFE && b4 >= '0' && b4 <= '9') return 4;
                }
                return 0;
            }
            return (b2 >= 0x40 && b2 <= 0x7E) || (b2 >= 0x80 && b2 <= 0xFE) ? 2 : 0;
        }
        default: return 0;
    }
}

}  // namespace

bool is_lead_byte(std::string_view charset, uint8_t byte) {
    const Charset* c = find_charset(charset);
    return c && lead_of(c->lead, byte);
}

// None for an unknown name and for a listed one without an id, such as gb18030.
std::optional<uint8_t> collation_id(std::string_view charset) {
    const Charset* c = find_charset(charset);
    if (!c || c->collation < 0) return std::nullopt;
    return static_cast<uint8_t>(c->collation);
}

// What remains can stand in SQL without quotes: "gbk; x" becomes "gbkx". It can be empty.
std::string charset_ident(std::string_view name) {
    std::string out;
    for (char ch : name)
        if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_')
            out.push_back(ch);
    return out;
}

std::string escape_string(std::string_view bytes, std::string_view charset, bool no_backslash_escapes) {
    const Charset* cs = find_charset(charset);
    const Charset::Lead lead = cs ? cs->lead : Charset::None;
    std::string out;
    out.reserve(bytes.size() + 8);
    for (size_t i = 0; i < bytes.size();) {
        // A whole character is copied untouched, because its second byte may look like a
        // backslash: in gbk BF 5C is one character, and escaping the 5C would split it.
        if (size_t n = lead != Charset::None ? char_length(lead, bytes, i) : 0) {
            out.append(bytes.substr(i, n));
            i += n;
            continue;
        }
        const char ch = bytes[i++];
        // In this mode a backslash is an ordinary character to the server, so a quote is doubled
        // instead: it's becomes it''s.
        if (no_backslash_escapes) {
            out.push_back(ch);
            if (ch == '\'') out.push_back('\'');
            continue;
        }
        switch (ch) {
            case '\0': out += "\\0"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\x1A': out += "\\Z"; break;
            case '"': out += "\\\""; break;
            case '\'': out += "\\'"; break;
            case '\\': out += "\\\\"; break;
            default:
                // A lead byte without a valid partner is itself escaped, so that it does not join
                // the byte before it being written next. In gbk BF 27 becomes 5C BF 5C 27.
                if (lead_of(lead, static_cast<uint8_t>(ch))) out.push_back('\\');
                out.push_back(ch);
        }
    }
    return out;
}

namespace {

// The bytes C3 A9 become X'C3A9'. The literal is plain ASCII, so no character set can read it
// differently.
std::string hex_literal(std::string_view bytes) {
    static const char HEX[] = "0123456789ABCDEF";
    std::string out = "X'";
    out.reserve(bytes.size() * 2 + 3);
    for (unsigned char ch : bytes) {
        out.push_back(HEX[ch >> 4]);
        out.push_back(HEX[ch & 15]);
    }
    return out + "'";
}

bool has_high_byte(std::string_view bytes) {
    for (unsigned char ch : bytes)
        if (ch >= 0x80) return true;
    return false;
}

}  // namespace

std::string quote(const Wire& w, std::string_view bytes) {
    // The mode comes from the last status the server sent, so a change of SQL mode is followed
    // once a reply reports it.
    const bool nbe = w.status & SERVER_STATUS_NO_BACKSLASH_ESCAPES;
    // Bytes below 0x80 read the same in every character set a server takes
    // from a client, and none of them is a lead byte: their escaped form is
    // safe whatever the session speaks.
    if (!has_high_byte(bytes)) return "'" + escape_string(bytes, "ascii", nbe) + "'";
    // The character set may have changed in a way the driver cannot follow.
    if (w.charset_unknown) return hex_literal(bytes);
    // A character set the table does not list takes the last path, as one without lead bytes.
    const Charset* cs = find_charset(w.charset);
    const Charset::Lead lead = cs ? cs->lead : Charset::None;
    if (lead != Charset::None) {
        // A lead byte followed by a backslash is one character here and two
        // in a character set without that lead byte: the literal that is
        // right here would not be anywhere else.
        for (size_t i = 0; i + 1 < bytes.size(); i++)
            if (static_cast<uint8_t>(bytes[i]) >= 0x80 && bytes[i + 1] == '\\') return hex_literal(bytes);
        return "'" + escape_string(bytes, w.charset, nbe) + "'";
    }
    // A character set without lead bytes: no escaping backslash may follow
    // a byte of 0x80 or above, where a multi-byte character set would take
    // the backslash as the second byte of a character and the quote after
    // it as the end of the literal. The literal is closed and opened again
    // there instead (adjacent literals are one string).
    const std::string escaped = escape_string(bytes, w.charset, nbe);
    std::string out = "'";
    out.reserve(escaped.size() + 8);
    for (size_t i = 0; i < escaped.size(); i++) {
        if (!nbe && escaped[i] == '\\') {
            // For C3 and a quote, the literal becomes 'C3' '\'', where C3 stands for the byte: the
            // backslash now follows a quote.
            if (!out.empty() && static_cast<uint8_t>(out.back()) >= 0x80) out += "' '";
            out.push_back('\\');
            // The escaped byte is copied along with its backslash. Otherwise the second half of an
            // escaped backslash would be taken for the start of a new escape.
            if (++i < escaped.size()) out.push_back(escaped[i]);
            continue;
        }
        out.push_back(escaped[i]);
    }
    return out + "'";
}


}  // namespace tavun::db::mysql
