// stream/srt: URL, handshake and the publishing sink (see srt.h).
#include "stream/srt.h"

#include <netdb.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "net/connect.h"
#include "net/io.h"
#include "value/utf8.h"

namespace tavun::stream::srt {

using srt_crypto::SrtCrypto;
using support::fail;

namespace {

// Casting each byte to 32 bits before the shift matters: a plain uint8_t promotes to int, and 0x80
// << 24 would not fit in it. The caller guarantees four readable bytes.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// Appends the most significant byte first, the order be32 reads back: 0x00010501 goes out as 00 01
// 05 01.
void put32(Bytes& out, uint32_t v) {
    for (int i = 3; i >= 0; i--) out.push_back(uint8_t(v >> (8 * i)));
}
void put16(Bytes& out, uint16_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Returns -1 for a character that is no hex digit; query_value tests for that before it combines
// two digits.
int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// An unsigned decimal number (one leading "+"), at most `max`.
std::optional<uint64_t> number(std::string_view s, uint64_t max) {
    // Exactly one "+" is dropped, so "+9000" gives 9000, while "++1" and a lone "+" give nothing.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + uint64_t(c - '0');
        // Checking after each digit keeps v at or below max before the next multiplication, so a
        // long run of digits cannot overflow 64 bits with the limits used here (at most
        // 0xFFFFFFFF).
        if (v > max) return std::nullopt;
    }
    return v;
}

// The query after the first "?" as (key, raw value) pairs in order.
std::vector<std::pair<std::string_view, std::string_view>> query_pairs(std::string_view url) {
    std::vector<std::pair<std::string_view, std::string_view>> out;
    const size_t q = url.find('?');
    if (q == std::string_view::npos) return out;
    std::string_view query = url.substr(q + 1);
    for (;;) {
        const size_t amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        const size_t eq = item.find('=');
        if (eq == std::string_view::npos)
            out.emplace_back(item, std::string_view());
        else
            out.emplace_back(item.substr(0, eq), item.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return out;
}

std::string errno_text(int e) { return "SRT: " + net::os_error_text(e); }

// Splits milliseconds into seconds and microseconds: 250 becomes 0 s and 250000 µs. A zero
// SO_RCVTIMEO means waiting without limit, so callers must pass a positive value.
void set_receive_timeout(int fd, int ms) {
    timeval tv{ms / 1000, static_cast<suseconds_t>((ms % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Indexed by rejection code minus 1001, so the order is fixed; the range test in reject_reason
// must change together with the number of entries.
const char* const REASONS[] = {"system error",
                               "peer rejected",
                               "resource allocation failed",
                               "rogue handshake",
                               "backlog full",
                               "internal program error",
                               "socket closing",
                               "version mismatch",
                               "rendezvous cookie collision",
                               "wrong passphrase",
                               "password required",
                               "MessageAPI mismatch",
                               "congestion controller mismatch",
                               "packet filter mismatch",
                               "group mismatch",
                               "timeout"};

}  // namespace

// ---- URL -----------------------------------------------------------------------

std::string query_value(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); i++) {
        // Only a "%" with two hex digits after it is decoded: "%2F" gives 2 << 4 | 15 = 47, a
        // slash. A malformed or cut-off escape such as "%zz" or a final "%2" stays in the text as
        // written.
        if (raw[i] == '%' && i + 2 < raw.size() && hexval(raw[i + 1]) >= 0 && hexval(raw[i + 2]) >= 0) {
            out += char(hexval(raw[i + 1]) << 4 | hexval(raw[i + 2]));
            i += 2;
        } else if (raw[i] == '+') {
            out += ' ';
        } else {
            out += raw[i];
        }
    }
    // The UTF-8 repair runs after decoding because percent escapes can produce arbitrary bytes,
    // including a character spread over several escapes.
    return value::utf8::lossy(out);
}

support::TextResult<SrtUrl> parse_url(std::string_view url) {
    if (url.size() < 6 || !starts(url, "srt://")) return fail("not an srt:// URL");
    std::string_view rest = url.substr(6);
    // Without a "?", find returns npos and substr takes the whole rest. Trailing slashes are then
    // dropped so that "host:9000/?mode=caller" still ends in its port.
    std::string_view authority = rest.substr(0, rest.find('?'));
    while (!authority.empty() && authority.back() == '/') authority.remove_suffix(1);
    // The last colon separates the port, so a bracketed IPv6 host keeps its own: "[::1]:9000"
    // splits into "[::1]" and "9000", and the brackets are removed below.
    const size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos) return fail("SRT URL needs a port (srt://host:port)");
    const auto port = number(authority.substr(colon + 1), 65535);
    if (!port) return fail("bad SRT port");
    SrtUrl out;
    std::string_view host = authority.substr(0, colon);
    while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
    out.host = std::string(host);
    out.port = uint16_t(*port);
    // Text options are percent-decoded; numbers are read as written, so
    // that the "+" a number may begin with is not decoded to a space.
    std::optional<std::string> mode;
    // Kept as text and converted after the loop, so with a repeated key only the last value has to
    // be valid.
    std::optional<std::string_view> latency;
    for (auto& [key, value] : query_pairs(url)) {
        if (key == "mode") mode = query_value(value);
        if (key == "latency") latency = value;
        if (key == "streamid") out.streamid = query_value(value);
    }
    if (mode && *mode != "caller") return fail("only the SRT caller mode is supported");
    if (latency) {
        const auto l = number(*latency, 65535);
        if (!l) return fail("bad SRT latency");
        out.latency = uint16_t(*l);
    }
    // The result is only checked and then dropped: a bad passphrase or key length fails here as a
    // URL error, while connect_to derives the parameters again for its own use.
    auto crypto = crypto_params(url);
    if (!crypto) return fail(crypto.error());
    return out;
}

// Three outcomes: an error, an empty optional for an unencrypted connection, or the parameters.
// Both callers must test the outer result before looking at the optional inside.
support::TextResult<std::optional<CryptoParams>> crypto_params(std::string_view url) {
    std::optional<std::string> passphrase;
    std::optional<std::string_view> pbkeylen;
    for (auto& [key, value] : query_pairs(url)) {
        if (key == "passphrase") passphrase = query_value(value);
        if (key == "pbkeylen") pbkeylen = value;
    }
    CryptoParams p;
    if (pbkeylen) {
        const auto n = number(*pbkeylen, 0xFFFFFFFFu);
        if (!n) return fail("SRT: bad pbkeylen");
        p.pbkeylen = uint32_t(*n);
    }
    // A pbkeylen without a passphrase does not turn encryption on, though it must still be a valid
    // number to get this far.
    if (!passphrase) return std::optional<CryptoParams>();
    if (auto e = srt_crypto::check_params(passphrase->size(), p.pbkeylen)) return fail(*e);
    p.passphrase = std::move(*passphrase);
    return std::optional<CryptoParams>(std::move(p));
}

// ---- packets -------------------------------------------------------------------

Bytes sid_words(std::string_view id) {
    Bytes b(id.begin(), id.end());
    while (b.size() % 4) b.push_back(0);
    for (size_t i = 0; i < b.size(); i += 4) {
        std::swap(b[i], b[i + 3]);
        std::swap(b[i + 1], b[i + 2]);
    }
    return b;
}

// Builds the 16-byte header and the payload after it. The top bit of the first word marks a
// control packet; `control` and classify_answer test for it on the way in.
Bytes control_packet(uint16_t type, uint16_t subtype, uint32_t info, uint32_t ts, uint32_t destination,
                     const Bytes& payload) {
    Bytes out;
    out.reserve(16 + payload.size());
    put16(out, uint16_t(0x8000 | type));
    put16(out, subtype);
    put32(out, info);
    put32(out, ts);
    put32(out, destination);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// The fields take 32 bytes and the 16 zero bytes bring the body to 48, so extensions start at
// offset 48, where check_conclusion begins its walk. The readers use fixed offsets into this same
// layout: the type at 20, the socket id at 24 and the cookie at 28.
Bytes handshake_cif(uint32_t isn, uint32_t socket_id, uint32_t version, uint16_t encryption, uint16_t extension,
                    uint32_t type, uint32_t cookie, const Bytes& extensions) {
    Bytes out;
    out.reserve(48 + extensions.size());
    put32(out, version);
    put16(out, encryption);
    put16(out, extension);
    put32(out, isn);
    put32(out, 1500);
    put32(out, 8192);
    put32(out, type);
    put32(out, socket_id);
    put32(out, cookie);
    out.insert(out.end(), 16, 0);
    out.insert(out.end(), extensions.begin(), extensions.end());
    return out;
}

// Microseconds since `start`, cut to 32 bits, so the value wraps to zero after about 71 minutes.
// Handshake and sink must share one start point to keep the stamps on a single time line.
uint32_t timestamp(Clock::time_point start) {
    return uint32_t(uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
}

// On a connected UDP socket these errors report an earlier datagram that found nobody listening,
// not a fault of the current call.
bool refused(int error) { return error == ECONNREFUSED || error == ECONNRESET; }

// ---- handshake -----------------------------------------------------------------

std::string reject_reason(uint32_t code) {
    // For example, 1010 picks entry 9, "wrong passphrase". Code 1000 lies outside the table and is
    // shown as a number by the next line.
    if (code >= 1001 && code <= 1016) return REASONS[code - 1001];
    if (code < 2000) return "code " + std::to_string(code);
    return "server-defined " + std::to_string(code - 2000) + " (the stream id may be wrong, e.g. publish:<path>)";
}

// Sorts a datagram into the awaited answer, a rejection, or noise, which is the default result.
// The minimum of 64 bytes is the 16-byte header plus the 48-byte handshake body, and it is what
// makes the fixed offsets readable here and in the check functions.
Answer classify_answer(const uint8_t* d, size_t len, uint32_t awaited) {
    if (len < 64 || d[0] != 0x80 || d[1] != 0x00) return {};
    const uint32_t type = be32(d + 36);
    // Tested before the rejection range. A late answer to the previous step is neither, so
    // exchange ignores it and goes on waiting.
    if (type == awaited) return {Answer::Match, {}};
    if (type >= 1000 && type <= 0xFFFEFFFFu) return {Answer::Reject, reject_reason(type)};
    return {};
}

// Returns the server's cookie, which the conclusion must carry back. Offsets count from the
// datagram's start, so 16 is added to each position in the handshake body.
support::TextResult<uint32_t> check_induction(const uint8_t* d, size_t len) {
    if (len < 64 || be32(d + 16) != 5 || be16(d + 22) != 0x4A17) return fail("SRT: the server does not speak SRT v5");
    return be32(d + 16 + 28);
}

// Takes the server's socket id and sequence number from the body, then walks the extension blocks,
// each a type, a length in 32-bit words and the data.
support::TextResult<Concluded> check_conclusion(const uint8_t* d, size_t len, bool encrypted) {
    Concluded c;
    const uint8_t* cif = d + 16;
    const size_t n = len >= 16 ? len - 16 : 0;
    if (n < 48) return fail("SRT: the server's handshake response lacks HSRSP");
    c.peer_socket_id = be32(cif + 24);
    c.peer_isn = be32(cif + 8) & 0x7FFFFFFF;
    if (n < 52) return fail("SRT: the server's handshake response lacks HSRSP");
    bool hsrsp = false;
    std::optional<Bytes> kmrsp;
    size_t at = 48;
    while (at + 4 <= n) {
        const uint16_t type = be16(cif + at);
        const size_t words = be16(cif + at + 2);
        at += 4;
        // A block that announces more than was received is cut at the end of the datagram. Even a
        // block of zero words has moved `at` by its four header bytes, so the walk ends.
        const size_t end = std::min(n, at + words * 4);
        if (type == 2) hsrsp = true;
        if (type == 4) kmrsp = Bytes(cif + at, cif + end);
        at = end;
    }
    if (!hsrsp) return fail("SRT: the server's handshake response lacks HSRSP");
    if (!encrypted) return c;
    if (!kmrsp) return fail("SRT: the server does not use encryption (no KMRSP)");
    // A block of a single word is a status rather than key material, and it selects the error
    // text.
    if (kmrsp->size() == 4) {
        const uint32_t state = be32(kmrsp->data());
        if (state == 3) return fail("SRT: the server has no passphrase for this stream");
        if (state == 4) return fail("SRT: wrong passphrase");
        return fail("SRT: the server refused the key material (state " + std::to_string(state) + ")");
    }
    return c;
}

Socket::~Socket() {
    if (fd_ >= 0) ::close(fd_);
}

Socket& Socket::operator=(Socket&& o) noexcept {
    // Without this test a self-assignment would close the descriptor the object is meant to keep.
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        // The source gives up the descriptor, so exactly one Socket closes it.
        o.fd_ = -1;
    }
    return *this;
}

// Sends the packet and waits for its answer, up to 12 times at 250 ms, about 3 seconds in all. A
// rejection ends it at once, since repeating the same packet is only meant to cover lost
// datagrams. The descriptor must be blocking and connected.
support::TextResult<Bytes> exchange(int fd, const Bytes& packet, uint32_t awaited, const std::string& peer) {
    uint8_t buf[1500];
    for (int attempt = 0; attempt < 12; attempt++) {
        // A send that fails ends the exchange at once, a refusal (a closed
        // port that an earlier datagram's ICMP answer reported) too.
        if (::send(fd, packet.data(), packet.size(), 0) < 0) return fail(errno_text(errno));
        const auto until = Clock::now() + std::chrono::milliseconds(250);
        for (;;) {
            // Noise that is ignored must not stretch the attempt: each read
            // waits only for what is left of its 250 ms.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            // Less than a millisecond left counts as zero and ends the attempt; passed on as a
            // time-out, zero would block forever.
            if (left <= 0) break;
            set_receive_timeout(fd, int(left));
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n < 0) {
                // An interrupted read goes round again with the remaining time worked out anew.
                if (errno == EINTR) continue;
                // A receive error, or the time-out, ends the attempt at once.
                break;
            }
            const Answer a = classify_answer(buf, size_t(n), awaited);
            if (a.kind == Answer::Match) return Bytes(buf, buf + n);
            if (a.kind == Answer::Reject) return fail("SRT: the server rejected the connection (" + a.reason + ")");
        }
    }
    return fail("SRT: no answer from " + peer);
}

namespace {

support::TextResult<SrtConnection> connect_to(const std::string& url, const SrtUrl& u);

}  // namespace

support::TextResult<SrtConnection> handshake(const std::string& url) {
    auto parsed = parse_url(url);
    if (!parsed) return fail(parsed.error());
    return connect_to(url, *parsed);
}

namespace {

support::TextResult<SrtConnection> connect_to(const std::string& url, const SrtUrl& u) {
    auto params = crypto_params(url);
    if (!params) return fail(params.error());
    SrtConnection c;
    if (*params) {
        // Key material is made before any network traffic, so a failure here leaves nothing to
        // undo. It has to exist before the conclusion is built, which carries it.
        auto generated = SrtCrypto::generate((*params)->passphrase, (*params)->pbkeylen);
        if (!generated) return fail(generated.error());
        c.crypto.emplace(generated.take());
        c.passphrase = (*params)->passphrase;
    }
    auto addresses = net::resolve_stream(u.host, u.port);
    if (!addresses) {
        const auto& e = addresses.error();
        if (e.stage == net::ConnectError::NoAddress) return fail("SRT: no address");
        // For EAI_SYSTEM the resolver's own text says nothing specific; the cause is in the saved
        // errno value.
        const std::string text = e.stage == net::ConnectError::BadName ? "invalid host name"
                                 : e.code == EAI_SYSTEM                ? net::os_error_text(e.os_code)
                                                                       : ::gai_strerror(e.code);
        return fail("SRT: " + u.host + ": " + text);
    }
    if (addresses->empty()) return fail("SRT: no address");
    // Only the first resolved address is tried, and the socket takes its family.
    const sockaddr_storage& address = addresses->front();
    const int family = address.ss_family;
    c.socket = Socket(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (c.socket.fd() < 0) return fail(errno_text(errno));
    sockaddr_storage local{};
    local.ss_family = sa_family_t(family);
    // The zeroed local address lets the system choose the interface and port. Connecting a
    // datagram socket sends nothing: it fixes the peer for plain send calls, drops datagrams from
    // other senders and lets refusals show up as errors.
    if (::bind(c.socket.fd(), reinterpret_cast<const sockaddr*>(&local), net::address_length(local)) != 0 ||
        ::connect(c.socket.fd(), reinterpret_cast<const sockaddr*>(&address), net::address_length(address)) != 0)
        return fail(errno_text(errno));

    uint8_t b[8] = {};
    if (!srt_crypto::random_bytes(b, sizeof b)) return fail("SRT: the system random source cannot be read");
    // Clearing the top bit keeps the id within 31 bits, and setting the lowest one keeps it from
    // being zero.
    c.socket_id = be32(std::array<uint8_t, 4>{uint8_t(b[0] & 0x7F), b[1], b[2], uint8_t(b[3] | 1)}.data());
    // Sequence numbers have 31 bits, hence the mask. The sink numbers its first data packet with
    // this value, so it must be the one announced in both handshake packets.
    c.isn = be32(std::array<uint8_t, 4>{uint8_t(b[4] & 0x7F), b[5], b[6], b[7]}.data());
    const std::string peer = u.host + ":" + std::to_string(u.port);

    c.start = Clock::now();
    // The destination is 0 because the server's socket id is not known before the conclusion's
    // answer.
    const Bytes induction = control_packet(
        HANDSHAKE, 0, 0, timestamp(c.start), 0, handshake_cif(c.isn, c.socket_id, 4, 0, 2, INDUCTION, 0, {}));
    auto first = exchange(c.socket.fd(), induction, INDUCTION, peer);
    if (!first) return fail(first.error());
    auto cookie = check_induction(first->data(), first->size());
    if (!cookie) return fail(cookie.error());

    Bytes ext;
    uint16_t flags = 1;
    put16(ext, 1);
    // The length counts 32-bit words and must match what follows: two 4-byte values and two 2-byte
    // latencies make 12 bytes, or 3 words.
    put16(ext, 3);
    put32(ext, 0x00010501);
    put32(ext, 0x3F);
    put16(ext, u.latency);
    put16(ext, u.latency);
    uint16_t encryption = 0;
    if (c.crypto) {
        const Bytes& km = c.crypto->km();
        put16(ext, KMREQ);
        // Lengths go out in words, so the bytes inserted below must be a multiple of four.
        put16(ext, uint16_t(km.size() / 4));
        ext.insert(ext.end(), km.begin(), km.end());
        // Each optional block sets its own bit in `flags`; the two must stay in step, since the
        // flags announce which blocks follow.
        flags |= 2;
        encryption = uint16_t(km[15] / 2);
    }
    if (!u.streamid.empty()) {
        const Bytes sid = sid_words(u.streamid);
        put16(ext, 5);
        put16(ext, uint16_t(sid.size() / 4));
        ext.insert(ext.end(), sid.begin(), sid.end());
        flags |= 4;
    }
    // Repeats the sequence number and socket id of the first packet and returns the cookie, which
    // ties the two steps together for the server.
    const Bytes conclusion =
        control_packet(HANDSHAKE, 0, 0, timestamp(c.start), 0,
                       handshake_cif(c.isn, c.socket_id, 5, encryption, flags, CONCLUSION, *cookie, ext));
    auto second = exchange(c.socket.fd(), conclusion, CONCLUSION, peer);
    if (!second) {
        std::string e = second.error();
        // The hint depends on the word "rejected" in the text exchange returns; rewording that
        // message would silently lose it.
        if (c.crypto && e.find("rejected") != std::string::npos) e += "; check the passphrase";
        return fail(e);
    }
    auto concluded = check_conclusion(second->data(), second->size(), c.crypto.has_value());
    if (!concluded) return fail(concluded.error());
    c.peer_socket_id = concluded->peer_socket_id;
    c.peer_isn = concluded->peer_isn;
    return c;
}

}  // namespace

// ---- sink ----------------------------------------------------------------------

support::TextResult<std::unique_ptr<SrtSink>> SrtSink::connect(const std::string& url) {
    auto c = handshake(url);
    if (!c) return fail(c.error());
    const int fd = c->socket.fd();
    const int fl = ::fcntl(fd, F_GETFL);
    // Non-blocking mode is set only now, because exchange relies on blocking reads with a
    // time-out. On failure the connection object still owns the descriptor and closes it.
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) return fail(errno_text(errno));
    return std::make_unique<SrtSink>(c.take());
}

SrtSink::SrtSink(SrtConnection c)
    : crypto_(std::move(c.crypto)), start_(c.start), last_heard_(Clock::now()), last_sent_(last_heard_),
      socket_(std::move(c.socket)), peer_socket_id_(c.peer_socket_id), socket_id_(c.socket_id), seq_(c.isn) {
    // The sink keeps no passphrase once connected.
    std::fill(c.passphrase.begin(), c.passphrase.end(), '\0');
}

SinkError SrtSink::start(const StreamInfo& info) {
    // The muxer is built here because it needs to know which streams exist; video and audio report
    // an error until then.
    muxer_.emplace(info.video, info.audio.has_value(), info.audio ? info.audio->config : Bytes{});
    return std::nullopt;
}

SinkError SrtSink::video(const VideoPacket& packet) {
    if (!muxer_) return std::string("SRT: not started");
    if (auto e = send_ts(muxer_->video(packet))) return e;
    // The end of a frame is sent even when it does not fill a datagram, so it need not wait for
    // the next packet. Audio skips this: its remainder stays in pending_ until more data or a
    // video packet pushes it out.
    if (!pending_.empty()) {
        Bytes last;
        last.swap(pending_);
        if (auto e = send_data(last.data(), last.size())) return e;
    }
    return std::nullopt;
}

SinkError SrtSink::audio(const AudioPacket& packet) {
    if (!muxer_) return std::string("SRT: not started");
    return send_ts(muxer_->audio(packet));
}

void SrtSink::close() {
    // The remainder must go out before the shutdown message, after which the server expects
    // nothing more. Errors are ignored, as the broadcast is ending anyway.
    if (!pending_.empty()) {
        Bytes last;
        last.swap(pending_);
        (void)send_data(last.data(), last.size());
    }
    send_control(SHUTDOWN, 0, Bytes(4, 0));
}

// Tells a lasting failure from a full socket: Failed ends the broadcast, with `error` set, while
// Full means this datagram was not sent and the caller may go on.
SrtSink::Sent SrtSink::send_raw(const Bytes& packet, std::string& error) {
    for (;;) {
        if (::send(socket_.fd(), packet.data(), packet.size(), 0) >= 0) return Sent::Ok;
        const int e = errno;
        if (e == EINTR) continue;
        if (e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS) {
            // The socket's buffer is full (a key frame's burst): wait a
            // little for room, then leave the datagram to retransmission.
            pollfd p{socket_.fd(), POLLOUT, 0};
            if (::poll(&p, 1, WRITABLE_WAIT_MS) > 0 && (p.revents & POLLOUT)) {
                if (::send(socket_.fd(), packet.data(), packet.size(), 0) >= 0) return Sent::Ok;
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) {
                    error = errno_text(errno);
                    return Sent::Failed;
                }
            }
            return Sent::Full;
        }
        error = errno_text(e);
        return Sent::Failed;
    }
}

// Sent once without waiting, and a failure is dropped. It leaves last_sent_ alone, so
// acknowledgements do not postpone the keep-alive in `service`.
void SrtSink::send_control(uint16_t type, uint32_t info, const Bytes& cif) {
    const Bytes p = control_packet(type, 0, info, timestamp(start_), peer_socket_id_, cif);
    (void)::send(socket_.fd(), p.data(), p.size(), 0);
}

Error SrtSink::send_ts(const std::vector<ts::Packet>& packets) {
    // Gathers whole transport stream packets, so a datagram never ends in the middle of one.
    // Swapping the buffer out first leaves pending_ empty even if the send fails.
    for (const ts::Packet& p : packets) {
        pending_.insert(pending_.end(), p.begin(), p.end());
        if (pending_.size() >= PAYLOAD) {
            Bytes full;
            full.swap(pending_);
            if (auto e = send_data(full.data(), full.size())) return e;
        }
    }
    // Runs even when nothing was sent, because this is where acknowledgements, loss reports and
    // the time-outs are handled; there is no other thread for it.
    return service();
}

Error SrtSink::send_data(const uint8_t* payload, size_t len) {
    Bytes packet;
    packet.reserve(16 + len);
    // The 16-byte header: the sequence number with its top bit clear, which marks data, then flags
    // with the message number, the time and the peer's socket id.
    put32(packet, seq_ & 0x7FFFFFFF);
    put32(packet, 0xC0000000u | (crypto_ ? 0x08000000u : 0) | (msgno_ & 0x03FFFFFF));
    put32(packet, timestamp(start_));
    put32(packet, peer_socket_id_);
    if (crypto_) {
        auto sealed = crypto_->crypt(1, packet.data(), payload, len);
        packet.insert(packet.end(), sealed->begin(), sealed->end());
    } else {
        packet.insert(packet.end(), payload, payload + len);
    }
    std::string error;
    if (send_raw(packet, error) == Sent::Failed) return error;
    // A datagram the full socket did not take is numbered and buffered all
    // the same: the server's loss report brings it back.
    send_buffer_.push_back({seq_ & 0x7FFFFFFF, std::move(packet)});
    // The oldest datagram is dropped beyond the limit, acknowledged or not; a later loss report
    // for it finds nothing to resend.
    if (send_buffer_.size() > SEND_BUFFER) send_buffer_.pop_front();
    // Both counters wrap within their header fields, 31 bits here and 26 bits for the message
    // number. They advance only after the datagram is stored, so a failed send uses up no number.
    seq_ = (seq_ + 1) & 0x7FFFFFFF;
    msgno_ = (msgno_ + 1) & 0x03FFFFFF;
    last_sent_ = Clock::now();
    return std::nullopt;
}

Error SrtSink::retransmit(uint32_t first, uint32_t last, bool& full) {
    // Distances are taken modulo 2^31 so that a range may cross the wrap: first 0x7FFFFFFE and
    // last 1 give a span of 3; number 0 is at distance 2 and is resent, number 5 is at distance 7
    // and is skipped.
    const uint32_t span = (last - first) & 0x7FFFFFFF;
    for (const Stored& s : send_buffer_) {
        if (((s.seq - first) & 0x7FFFFFFF) > span) continue;
        Bytes copy = s.packet;
        // Marks the datagram as a retransmission. The mark goes on a copy, so the stored packet
        // keeps its number, time and payload unchanged.
        copy[4] |= 0x04;
        std::string error;
        const Sent r = send_raw(copy, error);
        if (r == Sent::Failed) return error;
        // A full socket: the rest waits for the next loss report.
        if (r == Sent::Full) {
            full = true;
            return std::nullopt;
        }
    }
    return std::nullopt;
}

Error SrtSink::control(const uint8_t* d, size_t n) {
    // Data packets and fragments shorter than a header are ignored and do not count as a sign of
    // life.
    if (n < 16 || !(d[0] & 0x80)) return std::nullopt;
    last_heard_ = Clock::now();
    const uint16_t type = be16(d) & 0x7FFF;
    if (type == ACK) {
        const uint32_t number = be32(d + 4);
        // An acknowledgement numbered 0 asks for no reply; the others are answered with their own
        // number.
        if (number != 0) send_control(ACKACK, number, {});
        if (n >= 20) {
            const uint32_t next = be32(d + 16) & 0x7FFFFFFF;
            while (!send_buffer_.empty()) {
                const uint32_t diff = (next - send_buffer_.front().seq) & 0x7FFFFFFF;
                // `next` is the first number the server still lacks. With next 105 and 100 at the
                // front, 100 to 104 are removed and 105 stops the loop at distance 0. An outdated
                // next of 98 gives a distance just under 2^31, taken as backwards, and removes
                // nothing.
                if (diff < 1 || diff >= (1u << 30)) break;
                send_buffer_.pop_front();
            }
        }
    } else if (type == NAK) {
        // Once the socket is full the rest of the report is left: each
        // further send would only wait for room again.
        size_t at = 16;
        bool full = false;
        while (at + 4 <= n && !full) {
            const uint32_t w = be32(d + at);
            // A set top bit opens a range whose last number is in the following word; a plain word
            // names a single loss. A range start with no second word after it is treated as a
            // single number.
            if ((w & 0x80000000u) && at + 8 <= n) {
                if (auto e = retransmit(w & 0x7FFFFFFF, be32(d + at + 4) & 0x7FFFFFFF, full)) return e;
                at += 8;
            } else {
                if (auto e = retransmit(w & 0x7FFFFFFF, w & 0x7FFFFFFF, full)) return e;
                at += 4;
            }
        }
    } else if (type == SHUTDOWN) {
        return std::string("SRT: the server closed the connection");
    }
    return std::nullopt;
}

Error SrtSink::service() {
    uint8_t buf[1500];
    // A server that never stops sending must not hold the publisher here:
    // what is left waits for the next packet.
    for (size_t read = 0; read < MAX_CONTROL_READS; read++) {
        const ssize_t n = ::recv(socket_.fd(), buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) {
            const int e = errno;
            // An interrupted read also uses up one of the allowed reads, so the loop stays
            // bounded.
            if (e == EINTR) continue;
            if (e == EAGAIN || e == EWOULDBLOCK) break;
            if (refused(e)) return std::string("SRT: the server is gone (connection refused)");
            return errno_text(e);
        }
        if (auto e = control(buf, size_t(n))) return e;
    }
    const auto now = Clock::now();
    // Checked after the reads above, so that replies queued while the publisher was idle refresh
    // last_heard_ before silence is judged.
    if (now - last_heard_ > std::chrono::seconds(5)) return std::string("SRT: the server stopped answering");
    // Media counts as a sign of life to the server, so the keep-alive goes out only after a second
    // without a data packet.
    if (now - last_sent_ > std::chrono::seconds(1)) {
        send_control(KEEPALIVE, 0, {});
        last_sent_ = now;
    }
    return std::nullopt;
}

}  // namespace tavun::stream::srt
