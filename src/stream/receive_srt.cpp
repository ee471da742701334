// stream/receive: the SRT receiver (see receive.h).
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

#include "net/io.h"
#include "stream/receive.h"

namespace tavun::stream::receive {

using support::fail;
using namespace srt;

namespace {

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

void put32(Bytes& out, uint32_t v) {
    for (int i = 3; i >= 0; i--) out.push_back(uint8_t(v >> (8 * i)));
}

// How far `n` lies ahead of `from` in 31-bit sequence space.
uint32_t ahead(uint32_t n, uint32_t from) { return (n - from) & 0x7FFFFFFF; }

}  // namespace

support::TextResult<std::unique_ptr<SrtReceiver>> SrtReceiver::open(const std::string& url, Duration limit) {
    auto c = handshake(url);
    if (!c) return fail(c.error());
    const int fd = c->socket.fd();
    // The 10 ms receive timeout gives `next` control back on a silent link, so acknowledgements,
    // loss reports and the time limit keep working without a thread.
    timeval tv{0, 10000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return std::make_unique<SrtReceiver>(c.take(), limit);
}

// `last_nak_` and `last_recv_` copy `last_ack_`, which relies on it being declared before them.
// The time limit therefore starts counting at construction.
SrtReceiver::SrtReceiver(SrtConnection c, Duration limit)
    : crypto_(std::move(c.crypto)), passphrase_(std::move(c.passphrase)), start_(c.start), last_ack_(Clock::now()),
      last_nak_(last_ack_), last_recv_(last_ack_), timeout_(limit), socket_(std::move(c.socket)),
      peer_socket_id_(c.peer_socket_id), expected_(c.peer_isn & 0x7FFFFFFF) {}

SrtReceiver::~SrtReceiver() {
    // The socket member is destroyed only after this body has run, so the peer can still be told.
    send_control(SHUTDOWN, 0, 0, Bytes(4, 0));
    std::fill(passphrase_.begin(), passphrase_.end(), '\0');
}

void SrtReceiver::send_control(uint16_t type, uint16_t subtype, uint32_t info, const Bytes& cif) {
    if (socket_.fd() < 0) return;
    // The send must not block the receive loop. Its result is ignored because ACKs and loss
    // reports are repeated on a timer.
    const Bytes p = control_packet(type, subtype, info, timestamp(start_), peer_socket_id_, cif);
    (void)::send(socket_.fd(), p.data(), p.size(), MSG_DONTWAIT);
}

void SrtReceiver::send_ack() {
    Bytes cif;
    // The next number awaited, which acknowledges everything before it. Of the remaining words
    // only the byte total is measured; it saturates at 32 bits.
    put32(cif, expected_);
    put32(cif, 100000);
    put32(cif, 50000);
    put32(cif, 8192);
    put32(cif, 1000);
    put32(cif, 10000);
    put32(cif, bytes_ > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(bytes_));
    send_control(ACK, 0, ack_number_, cif);
    // Wraps from 0xFFFFFFFF to 1, skipping 0.
    ack_number_ = ack_number_ == 0xFFFFFFFFu ? 1 : ack_number_ + 1;
    last_ack_ = Clock::now();
}

// A single missing number is one word; a range is its first number with the top bit set, then its
// last. Expecting 10 and holding 12, 13 and 17 gives 0x8000000A, 11, 0x8000000E, 16.
std::vector<uint32_t> SrtReceiver::loss_entries() const {
    std::vector<uint32_t> out;
    if (reorder_.empty()) return out;
    // The held numbers in sequence order from `expected`: those at or above
    // it, then those that wrapped past 2^31 - 1. Every gap between two of
    // them (and before the first) is one entry, so the walk costs the held
    // packets, not the distance.
    uint32_t next = expected_;
    // Counts gaps, not words: 64 gaps are at most 128 words, which bounds the size of a report.
    size_t entries = 0;
    auto gap = [&](uint32_t upto) {
        if (upto == next) return;
        const uint32_t last = (upto - 1) & 0x7FFFFFFF;
        if (last == next) {
            out.push_back(next);
        } else {
            out.push_back(next | 0x80000000u);
            out.push_back(last);
        }
        entries++;
    };
    auto walk = [&](auto from, auto to) {
        for (auto it = from; it != to && entries < 64; ++it) {
            gap(it->first);
            next = (it->first + 1) & 0x7FFFFFFF;
        }
    };
    // Splitting at `expected_` restores sequence order across the wrap. Expecting 0x7FFFFFFE and
    // holding 0x7FFFFFFF and 1, the two walks report 0x7FFFFFFE and then 0.
    const auto mid = reorder_.lower_bound(expected_);
    walk(mid, reorder_.end());
    walk(reorder_.begin(), mid);
    return out;
}

void SrtReceiver::send_nak() {
    const std::vector<uint32_t> entries = loss_entries();
    if (!entries.empty()) {
        Bytes cif;
        for (uint32_t e : entries) put32(cif, e);
        send_control(NAK, 0, 0, cif);
    }
    // Updated even when there was nothing to report, so the 50 ms timer in `next` restarts either
    // way.
    last_nak_ = Clock::now();
}

void SrtReceiver::deliver() {
    for (;;) {
        auto it = reorder_.find(expected_);
        if (it == reorder_.end()) return;
        for (Es& e : demux_.feed(it->second.data(), it->second.size())) queue_.push_back(std::move(e));
        reorder_.erase(it);
        expected_ = (expected_ + 1) & 0x7FFFFFFF;
    }
}

rtmp::Error SrtReceiver::data(const uint8_t* d, size_t len) {
    const uint32_t t = be32(d) & 0x7FFFFFFF;
    // A distance with bit 30 set means the packet lies behind `expected_`: a duplicate or a late
    // resend, already delivered or given up. For 99 when 100 is expected the difference is all
    // ones, so it is dropped.
    if ((t - expected_) & 0x40000000u) return std::nullopt;
    bytes_ += len - 16;
    const uint8_t kk = (d[4] >> 3) & 3;
    Bytes payload;
    if (kk != 0) {
        if (!crypto_) return std::string("SRT: the stream is encrypted: add ?passphrase= to the URL");
        auto plain = crypto_->crypt(kk, d, d + 16, len - 16);
        // A packet that cannot be decrypted is dropped without advancing `expected_`, so its
        // number stays a hole and is reported as lost.
        if (!plain) return std::nullopt;
        payload = std::move(*plain);
    } else {
        payload.assign(d + 16, d + len);
    }
    // Taken before `deliver` moves `expected_`.
    const bool in_order = t == expected_;
    reorder_[t] = std::move(payload);
    deliver();
    if (reorder_.size() > MAX_REORDER) {
        // Give up the oldest hole: go on from the first packet held.
        uint32_t nearest = reorder_.begin()->first, best = 0x7FFFFFFF;
        // The map's first key is not always the nearest after a wrap. Expecting 0x7FFFFFF0 and
        // holding 0x7FFFFFFE and 3, the distances are 14 and 19, so delivery resumes at
        // 0x7FFFFFFE.
        for (const auto& [n, _] : reorder_)
            if (ahead(n, expected_) < best) best = ahead(n, expected_), nearest = n;
        expected_ = nearest;
        deliver();
    }
    // A packet that arrives ahead of its turn reports the holes at once instead of waiting for the
    // timer.
    if (!in_order) send_nak();
    return std::nullopt;
}

rtmp::Error SrtReceiver::handle(const uint8_t* d, size_t len) {
    // Anything shorter than the 16-byte header is ignored and does not count as a sign of life;
    // `data` relies on this check for its `len - 16`.
    if (len < 16) return std::nullopt;
    last_recv_ = Clock::now();
    if (!(d[0] & 0x80)) return data(d, len);
    const uint16_t type = uint16_t((d[0] & 0x7F) << 8 | d[1]);
    const uint16_t subtype = uint16_t(d[2] << 8 | d[3]);
    if (type == KEEPALIVE) {
        send_control(KEEPALIVE, 0, 0, {});
    } else if (type == SHUTDOWN) {
        // The flushed records still reach the caller, because `next` empties the queue before it
        // looks at `ended_`.
        for (Es& e : demux_.flush()) queue_.push_back(std::move(e));
        ended_ = true;
    } else if (type == USER && subtype == KMREQ) {
        const Bytes km(d + 16, d + len);
        if (!crypto_) {
            send_control(USER, KMRSP, 0, {0, 0, 0, 3});
        } else if (crypto_->accept_km(passphrase_, km.data(), km.size())) {
            send_control(USER, KMRSP, 0, {0, 0, 0, 4});
        } else {
            send_control(USER, KMRSP, 0, km);
        }
    }
    return std::nullopt;
}

Next SrtReceiver::next() {
    uint8_t buf[1500];
    for (;;) {
        if (!queue_.empty()) {
            Es e = std::move(queue_.front());
            queue_.pop_front();
            return std::optional<Es>(std::move(e));
        }
        if (ended_) return std::optional<Es>();
        const ssize_t n = ::recv(socket_.fd(), buf, sizeof buf, 0);
        if (n < 0) {
            const int e = errno;
            // Would-block and time-out are the 10 ms wait running out; a
            // refused port (ECONNREFUSED on Linux, a reset elsewhere) is a
            // sender that went away, left to the time limit below.
            if (e != EAGAIN && e != EWOULDBLOCK && e != EINTR && e != ETIMEDOUT && !refused(e))
                return fail("SRT: " + net::os_error_text(e));
        } else if (auto e = handle(buf, size_t(n))) {
            return fail(*e);
        }
        // The timers are checked after every receive, whether it brought data or timed out, so
        // steady traffic does not hold back ACKs.
        const auto now = Clock::now();
        if (now - last_ack_ >= std::chrono::milliseconds(10)) send_ack();
        if (!reorder_.empty() && now - last_nak_ >= std::chrono::milliseconds(50)) send_nak();
        // Any datagram with a full header resets this limit, keepalives included. Because `recv`
        // runs first, a packet already waiting after a slow caller is counted before the check.
        if (now - last_recv_ > timeout_) return fail("SRT: the sender stopped sending");
    }
}

}  // namespace tavun::stream::receive
