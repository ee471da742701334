/*
 * Moves datagrams over one IPv4 UDP socket, either directly or through a TURN server.
 * Net::allocate obtains the relay and fills a Relay; from then on send wraps data for relayed
 * routes and recv unwraps it. Both also send the refreshes and channel binds that Relay::maintain
 * finds due, as no timer here does it. Clones share the Relay, and its mutex guards its state:
 * messages are built under the lock and sent once it is released. The remaining functions read
 * TURN URLs, resolve names and find the local addresses.
 */
#include "stream/webrtc/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstring>

#include "crypto/crypto.h"
#include "net/connect.h"
#include "stdlib_math/random.h"
#include "value/utf8.h"
#include "support/ascii.h"

namespace tavun::webrtc::net {

namespace {

IoError io_error(int code) { return {code, std::strerror(code)}; }

// len receives the size that matches the family, which the socket calls need beside the pointer.
// For IPv4 only the first 4 bytes of a.ip are used.
sockaddr_storage to_sockaddr(const Address& a, socklen_t& len) {
    sockaddr_storage ss{};
    if (a.v6) {
        auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
        s->sin6_family = AF_INET6;
        s->sin6_port = htons(a.port);
        std::memcpy(&s->sin6_addr, a.ip.data(), 16);
        len = sizeof(sockaddr_in6);
    } else {
        auto* s = reinterpret_cast<sockaddr_in*>(&ss);
        s->sin_family = AF_INET;
        s->sin_port = htons(a.port);
        std::memcpy(&s->sin_addr, a.ip.data(), 4);
        len = sizeof(sockaddr_in);
    }
    return ss;
}

// The inverse of to_sockaddr. Any family other than AF_INET6 is read as IPv4.
Address from_sockaddr(const sockaddr_storage& ss) {
    Address a;
    if (ss.ss_family == AF_INET6) {
        const auto* s = reinterpret_cast<const sockaddr_in6*>(&ss);
        a.v6 = true;
        std::memcpy(a.ip.data(), &s->sin6_addr, 16);
        a.port = ntohs(s->sin6_port);
    } else {
        const auto* s = reinterpret_cast<const sockaddr_in*>(&ss);
        std::memcpy(a.ip.data(), &s->sin_addr, 4);
        a.port = ntohs(s->sin_port);
    }
    return a;
}

stun::TransactionId new_id() {
    stun::TransactionId id;
    stdlib_math::os_random(id.data(), id.size());
    return id;
}

// The two class bits of a STUN type: an Allocate success is 0x0103 and gives 0x0100, its error is
// 0x0113 and gives 0x0110.
bool is_success(const stun::Message& m) { return (m.message_type() & 0x0110) == 0x0100; }

std::string be32(uint32_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// Needs at least 4 bytes. The callers check that a LIFETIME value is exactly 4 long before they
// come here.
uint32_t read32(std::string_view b) {
    return uint32_t(uint8_t(b[0])) << 24 | uint32_t(uint8_t(b[1])) << 16 | uint32_t(uint8_t(b[2])) << 8 | uint8_t(b[3]);
}

// The key of STUN's long-term credentials: MD5 over "user:realm:credential", kept as the 16 raw
// digest bytes, not as hex. The realm comes from the server, so the key cannot be made before its
// first answer.
std::string long_term_key(std::string_view user, std::string_view realm, std::string_view credential) {
    const std::string joined = std::string(user) + ":" + std::string(realm) + ":" + std::string(credential);
    crypto::Md5State s;
    crypto::md5_update(s, reinterpret_cast<const uint8_t*>(joined.data()), joined.size());
    uint8_t out[16];
    crypto::md5_finish(s, out);
    return std::string(reinterpret_cast<const char*>(out), 16);
}

// The first 4 bytes of ERROR-CODE hold the number and the reason text follows. An absent or empty
// reason gives an empty string.
std::string reason_of(const stun::Message& m) {
    const auto e = m.get(stun::kErrorCode);
    return e && e->size() > 4 ? value::utf8::lossy(e->substr(4)) : std::string();
}

}  // namespace

// Errors after which the socket is still usable. EAGAIN is how a read timeout shows, and
// ECONNREFUSED can be the late echo of an earlier datagram that found no listener.
bool transient(const IoError& e) {
    return e.code == ECONNREFUSED || e.code == ECONNRESET || e.code == EAGAIN || e.code == EWOULDBLOCK ||
           e.code == ETIMEDOUT || e.code == EINTR;
}

std::string address_text(const Address& a) {
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(a.v6 ? AF_INET6 : AF_INET, a.ip.data(), buf, sizeof buf);
    return a.v6 ? "[" + std::string(buf) + "]:" + std::to_string(a.port) : std::string(buf) + ":" + std::to_string(a.port);
}

// "turn:host?transport=udp" gives "host:3478" and "turn:host:5000" gives "host:5000". The scheme
// must be lower case, and query parameters other than transport=tcp are passed over.
TurnTarget turn_target(std::string_view url) {
    const std::string u(url);
    if (url.substr(0, 5) != "turn:") return {{}, u + ": only turn: (UDP) servers are supported"};
    std::string_view rest = url.substr(5);
    std::string_view address = rest, query;
    if (const size_t q = rest.find('?'); q != std::string_view::npos) address = rest.substr(0, q), query = rest.substr(q + 1);
    while (!query.empty()) {
        const size_t amp = query.find('&');
        // Without a '&' amp is npos, and substr then takes all that is left.
        const std::string_view param = query.substr(0, amp);
        if (support::ascii_iequals(param, "transport=tcp")) return {{}, u + ": TURN over TCP is not supported (use transport=udp)"};
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return {trailing_port(address) ? std::string(address) : std::string(address) + ":3478", {}};
}

// Reads the digits after the last colon. "h:80" gives 80, while "h", "h:", "h:80x" and "h:65536"
// give nothing.
std::optional<uint16_t> trailing_port(std::string_view text) {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view port = text.substr(colon + 1);
    // from_chars takes no leading plus, so one is removed here: "h:+80" is 80.
    if (!port.empty() && port[0] == '+') port.remove_prefix(1);
    // Any count of digits whose value fits 16 bits ("000080" is 80).
    uint16_t n = 0;
    const auto read = std::from_chars(port.data(), port.data() + port.size(), n);
    if (port.empty() || read.ec != std::errc() || read.ptr != port.data() + port.size()) return std::nullopt;
    return n;
}

// "[::1]:5000" becomes host "::1" and port 5000; "example" keeps its whole text as host and gets
// the fallback port.
HostPort split_host_port(std::string_view text, uint16_t fallback) {
    HostPort out;
    const std::optional<uint16_t> port = trailing_port(text);
    out.host = std::string(port ? text.substr(0, text.rfind(':')) : text);
    out.port = port.value_or(fallback);
    if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') out.host = out.host.substr(1, out.host.size() - 2);
    return out;
}

// Takes the first IPv4 entry, since the sockets opened here are AF_INET. On failure address is
// empty and error holds the resolver's text or "no IPv4 address".
Lookup lookup_ipv4(const std::string& host, uint16_t port) {
    auto list = ::tavun::net::resolve_datagram(host, port);
    if (!list) {
        const ::tavun::net::ConnectError& e = list.error();
        if (e.stage == ::tavun::net::ConnectError::Resolve) return {std::nullopt, ::gai_strerror(e.code)};
        if (e.stage == ::tavun::net::ConnectError::BadName) return {std::nullopt, ::gai_strerror(EAI_NONAME)};
        return {std::nullopt, "no IPv4 address"};
    }
    for (const sockaddr_storage& ss : *list)
        if (ss.ss_family == AF_INET) return {from_sockaddr(ss), {}};
    return {std::nullopt, "no IPv4 address"};
}

// ---- Relay -------------------------------------------------------------------------

std::string Relay::request(const Request& r) {
    // Takes no lock of its own: send and recv reach it, directly or through maintain, with the
    // relay mutex held. The id ties the server's answer to the entry stored in pending below.
    const stun::TransactionId id = new_id();
    std::string out;
    if (r.refresh) {
        out = stun::Builder(stun::kRefreshRequest, id)
                  .attr(stun::kLifetime, be32(kRequestedLifetime))
                  .attr(stun::kUsername, username)
                  .attr(stun::kRealm, realm)
                  .attr(stun::kNonce, nonce)
                  .finish(key);
    } else {
        // The channel number fills the first two of four bytes and the rest are zero: 0x4001 is
        // sent as 40 01 00 00.
        out = stun::Builder(stun::kChannelBindRequest, id)
                  .attr(stun::kChannelNumber, std::string{char(r.channel >> 8), char(r.channel), 0, 0})
                  .xor_attr(stun::kXorPeerAddress, r.peer)
                  .attr(stun::kUsername, username)
                  .attr(stun::kRealm, realm)
                  .attr(stun::kNonce, nonce)
                  .finish(key);
    }
    // Room is made before the new request goes in, so that it can never be
    // the one dropped.
    if (pending.size() >= kMaxPending) pending.erase(pending.begin());
    // recv looks the answer up by id and needs the original request to know whether it refreshed
    // the allocation or bound a channel.
    pending[id] = r;
    return out;
}

// Returns the requests that are due and leaves sending to the caller. It runs when send uses a
// relayed route or recv gets a datagram from the server; a read timeout does not trigger it.
std::vector<std::string> Relay::maintain() {
    std::vector<std::string> out;
    const Instant t = now();
    // Half the lifetime, but at least 30 s: 600 gives 300 s, 40 gives 30 s. The time is stamped
    // when the request is built, so an unanswered refresh is repeated after the same wait.
    if (t - refreshed_at > std::chrono::seconds(std::max<uint32_t>(lifetime / 2, 30))) {
        refreshed_at = t;
        out.push_back(request({true, 0, {}}));
    }
    for (auto& [peer, ch] : channels) {
        // A bound channel is renewed after kChannelRenew seconds; one still waiting for its
        // success is tried again after kChannelRetry. bound stays true during a renewal, so data
        // keeps using the channel.
        if (t - ch.last_bind > (ch.bound ? std::chrono::seconds(kChannelRenew) : kChannelRetry)) {
            ch.last_bind = t;
            out.push_back(request({false, ch.number, peer}));
        }
    }
    return out;
}

// The pointer leads into channels, so it is used only under the lock it was obtained under.
Relay::Channel* Relay::channel_of(const Address& peer) {
    for (auto& [a, ch] : channels)
        if (a == peer) return &ch;
    return nullptr;
}

// ---- Net ---------------------------------------------------------------------------

std::optional<Net> Net::open(IoError* error) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error) *error = io_error(errno);
        return std::nullopt;
    }
    // Zeroed, this means any interface and port 0, so the kernel picks a free port. Binding now
    // lets local_port report it before anything is sent.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
        // Saved first, because close may overwrite errno.
        const int e = errno;
        ::close(fd);
        if (error) *error = io_error(e);
        return std::nullopt;
    }
    return Net(fd);
}

// The source gives up its descriptor by taking -1, which the destructor skips; otherwise the
// socket would be closed twice.
Net::Net(Net&& o) noexcept : fd_(o.fd_), relay_(std::move(o.relay_)), clock_(std::move(o.clock_)) { o.fd_ = -1; }
Net& Net::operator=(Net&& o) noexcept {
    // Without this test a self-assignment would close the descriptor it is about to keep.
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
        relay_ = std::move(o.relay_);
        clock_ = std::move(o.clock_);
    }
    return *this;
}
// Closes this object's descriptor only; a clone's stays open. No Refresh is sent, so giving the
// allocation back takes a call to release before this.
Net::~Net() {
    if (fd_ >= 0) ::close(fd_);
}

// The Relay holds its own copy of the clock, read by request upkeep under the mutex, so it is
// replaced under the same lock. allocate copies clock_ into a new Relay.
void Net::set_clock(std::function<Instant()> now) {
    clock_ = std::move(now);
    if (relay_) {
        std::lock_guard<std::mutex> lock(relay_->mutex);
        relay_->now = clock_;
    }
}

uint16_t Net::local_port() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    return from_sockaddr(ss).port;
}

// A zero timeval means wait without limit, which is what nullopt asks for. A given timeout is
// therefore raised to at least 1 ms: 0 becomes 1 ms, and 1500 becomes 1 s and 500000 us.
void Net::set_read_timeout(std::optional<std::chrono::milliseconds> timeout) {
    timeval tv{};
    if (timeout) {
        const auto ms = std::max<int64_t>(timeout->count(), 1);
        tv.tv_sec = ms / 1000;
        tv.tv_usec = (ms % 1000) * 1000;
    }
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// The duplicate refers to the same socket, so port and read timeout are shared: set_read_timeout
// on one changes the other. The Relay is shared too, if there is one by now.
std::optional<Net> Net::try_clone(IoError* error) const {
    const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        if (error) *error = io_error(errno);
        return std::nullopt;
    }
    Net n(fd);
    n.relay_ = relay_;
    n.clock_ = clock_;
    return n;
}

// Plain send without wrapping; the relay's own messages and wrapped data go out through it as
// well.
std::optional<IoError> Net::send_to(std::string_view data, const Address& to) const {
    socklen_t len = 0;
    const sockaddr_storage ss = to_sockaddr(to, len);
    if (::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&ss), len) < 0) return io_error(errno);
    return std::nullopt;
}

// nullopt means no allocation or no channel for this peer; false means that a bind was requested
// but no success has come in.
std::optional<bool> Net::channel_bound(const Address& peer) const {
    if (!relay_) return std::nullopt;
    std::lock_guard<std::mutex> lock(relay_->mutex);
    if (const Relay::Channel* ch = relay_->channel_of(peer)) return ch->bound;
    return std::nullopt;
}

size_t Net::pending_requests() const {
    if (!relay_) return 0;
    std::lock_guard<std::mutex> lock(relay_->mutex);
    return relay_->pending.size();
}

std::optional<Address> Net::relayed() const {
    if (!relay_) return std::nullopt;
    std::lock_guard<std::mutex> lock(relay_->mutex);
    return relay_->relayed;
}

// Up to four rounds. The first request is unsigned; a 401 then supplies realm and nonce, and the
// next one is signed with them. It reads the socket itself and drops whatever is not the answer,
// so other traffic arriving meanwhile is lost.
Net::Allocated Net::allocate(const TurnServer& ts) {
    const std::string& url = ts.url;
    const TurnTarget target = turn_target(url);
    if (!target.error.empty()) return {std::nullopt, target.error};
    const HostPort hp = split_host_port(target.host_port, kDefaultTurnPort);
    const Lookup found = lookup_ipv4(hp.host, hp.port);
    if (!found.address) return {std::nullopt, url + ": " + found.error};
    const std::optional<Address> server = found.address;

    std::string realm, nonce, key;
    char buf[2048];
    // Rounds 1 to 3 may lead to another, the fourth is final. A typical run with an expired nonce
    // is 401, 438, success.
    for (int round = 1; round <= 4; ++round) {
        // A new id for each round, so a late answer to the previous round is not taken for this
        // one.
        const stun::TransactionId id = new_id();
        stun::Builder b = stun::Builder(stun::kAllocateRequest, id)
                              .attr(stun::kRequestedTransport, std::string("\x11\0\0\0", 4))
                              .attr(stun::kLifetime, be32(kRequestedLifetime));
        std::string request;
        // The realm is empty until the server has named one, which makes the first request the
        // unsigned one.
        const bool signed_request = !realm.empty();
        if (signed_request)
            request = std::move(b).attr(stun::kUsername, ts.username).attr(stun::kRealm, realm).attr(stun::kNonce, nonce).finish(key);
        else
            request = std::move(b).finish(std::nullopt);
        std::optional<std::string> answer;
        // Sends the same bytes with the same id up to three times, 700 ms apart, so a silent
        // server costs about 2.1 s in a round.
        for (int attempt = 0; attempt < 3 && !answer; ++attempt) {
            if (auto e = send_to(request, *server)) return {std::nullopt, "TURN " + url + ": " + e->text};
            const Instant until = Clock::now() + std::chrono::milliseconds(700);
            while (!answer) {
                // Measured against a fixed end, so unrelated datagrams cannot stretch the wait.
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
                if (left.count() <= 0) break;
                set_read_timeout(left);
                sockaddr_storage from{};
                socklen_t flen = sizeof from;
                const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
                // A timeout or other read error also continues; the check of left above ends the
                // loop.
                if (n < 0 || !(from_sockaddr(from) == *server)) continue;
                const auto m = stun::Message::parse(std::string_view(buf, size_t(n)));
                if (!m || m->transaction_id() != id) continue;
                // A success to a request that carried MESSAGE-INTEGRITY
                // counts only when its own verifies under the key; otherwise
                // it is dropped as if never received and the retransmissions
                // go on (RFC 5389 10.2.3). A success to the first, unsigned
                // request (an open server) is taken as it is.
                if (signed_request && is_success(*m) && !m->check_integrity(key)) continue;
                answer.emplace(buf, size_t(n));
            }
        }
        if (!answer) return {std::nullopt, "TURN " + url + ": no answer"};
        // These bytes parsed once in the loop above, so m is used without a check.
        const auto m = stun::Message::parse(*answer);
        if (m->message_type() == stun::kAllocateSuccess) {
            const auto relayed = m->xor_addr(stun::kXorRelayedAddress);
            if (!relayed) return {std::nullopt, "TURN " + url + ": no relayed address"};
            const auto life = m->get(stun::kLifetime);
            auto relay = std::make_shared<Relay>();
            relay->username = ts.username;
            relay->realm = realm;
            relay->nonce = nonce;
            relay->key = key;
            relay->now = clock_;
            relay->refreshed_at = clock_();
            relay->server = *server;
            relay->relayed = *relayed;
            // A missing LIFETIME, or one that is not 4 bytes long, counts as the requested
            // lifetime.
            relay->lifetime = life && life->size() == 4 ? read32(*life) : kRequestedLifetime;
            // Published only when completely filled. Clones made earlier keep the pointer they
            // copied and do not see this allocation.
            relay_ = std::move(relay);
            return {*relayed, {}};
        }
        const auto code = m->error_code();
        const auto ec = m->get(stun::kErrorCode);
        if (!code || !ec || ec->size() < 4) return {std::nullopt, "TURN " + url + ": unexpected answer"};
        // 401 asks for credentials and 438 reports a stale nonce; both bring the nonce for the
        // next round.
        if ((*code == 401 || *code == 438) && round <= 3) {
            if (const auto r = m->get(stun::kRealm)) realm = value::utf8::lossy(*r);
            const auto n = m->get(stun::kNonce);
            if (!n) return {std::nullopt, "TURN " + url + ": no nonce"};
            nonce = value::utf8::lossy(*n);
            // The key is empty until the first challenge has been handled. A 401 after that
            // answers the credentials themselves, so another try would not help, while a 438 may
            // still go on with the new nonce.
            if (*code == 401 && !key.empty()) return {std::nullopt, "TURN " + url + ": the username or credential was refused"};
            key = long_term_key(ts.username, realm, ts.credential);
            continue;
        }
        return {std::nullopt, "TURN " + url + ": allocation refused (" + std::to_string(*code) + " " + reason_of(*m) + ")"};
    }
    return {std::nullopt, "TURN " + url + ": no answer"};
}

// A relayed route needs an earlier allocate. The first datagram to a new peer also requests a
// channel and itself travels as a Send indication; once recv has seen the bind succeed, the
// shorter channel form is used.
std::optional<IoError> Net::send(std::string_view data, const Route& route) {
    if (!route.via_relay) return send_to(data, route.addr);
    if (!relay_) return IoError{ENOTCONN, "no TURN allocation"};
    std::vector<std::string> out;
    std::string wrapped;
    Address server;
    {
        std::lock_guard<std::mutex> lock(relay_->mutex);
        Relay& r = *relay_;
        out = r.maintain();
        server = r.server;
        Relay::Channel* ch = r.channel_of(route.addr);
        if (!ch) {
            const uint16_t number = r.next_channel;
            // Past kLastChannel the numbering starts again at kFirstChannel.
            r.next_channel = number >= kLastChannel ? kFirstChannel : uint16_t(number + 1);
            r.channels.push_back({route.addr, {number, false, r.now()}});
            ch = &r.channels.back().second;
            out.push_back(r.request({false, number, route.addr}));
        }
        // Channel data has a 4-byte header: number, then length without padding. 5 bytes of data
        // make 9, and 3 zeros bring the message to 12; the outer % 4 adds nothing to one already
        // aligned.
        if (ch->bound) {
            wrapped.reserve(4 + data.size() + 3);
            wrapped += char(ch->number >> 8), wrapped += char(ch->number);
            wrapped += char(data.size() >> 8), wrapped += char(data.size());
            wrapped.append(data);
            wrapped.append((4 - wrapped.size() % 4) % 4, '\0');
        } else {
            // An indication gets no answer, so its id is not put into pending.
            wrapped = stun::Builder(stun::kSendIndication, new_id())
                          .xor_attr(stun::kXorPeerAddress, route.addr)
                          .attr(stun::kData, data)
                          .finish_plain();
        }
    }
    // The payload goes last, after due upkeep and a new channel's bind request.
    out.push_back(std::move(wrapped));
    for (const std::string& m : out)
        if (auto e = send_to(m, server)) return e;
    return std::nullopt;
}

// Three outcomes: an error, a datagram with its route, or neither. The last means the server sent
// something for the relay's own use or nothing usable, and the caller simply reads again.
RecvResult Net::recv(char* buffer, size_t capacity) {
    sockaddr_storage from{};
    socklen_t flen = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buffer, capacity, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n < 0) return {io_error(errno), std::nullopt};
    const Address source = from_sockaddr(from);
    const size_t len = size_t(n);
    if (!relay_) return {std::nullopt, Received{len, {source, false}}};
    std::vector<std::string> out;
    Address server;
    std::optional<std::pair<size_t, size_t>> payload;  // offset, length
    Address peer;
    {
        std::lock_guard<std::mutex> lock(relay_->mutex);
        Relay& r = *relay_;
        // Only the server's datagrams are unwrapped; any other source is a direct peer.
        if (!(source == r.server)) return {std::nullopt, Received{len, {source, false}}};
        server = r.server;
        const uint8_t first = len ? uint8_t(buffer[0]) : 0;
        // The first byte tells the two forms apart: STUN messages start with two zero bits,
        // channel data with 0x40 to 0x7F.
        if (len >= 4 && first >= 0x40 && first <= 0x7F) {
            const uint16_t number = uint16_t(first << 8 | uint8_t(buffer[1]));
            const size_t dlen = size_t(uint8_t(buffer[2])) << 8 | uint8_t(buffer[3]);
            // The number must belong to a known channel and the stated length must fit. Bytes past
            // that length are padding: 40 01 00 05 in a 12-byte datagram gives 5 bytes from offset
            // 4.
            for (const auto& [a, ch] : r.channels)
                if (ch.number == number && 4 + dlen <= len) {
                    payload = {4, dlen};
                    peer = a;
                    break;
                }
        } else if (const auto m = stun::Message::parse(std::string_view(buffer, len))) {
            if (m->message_type() == stun::kDataIndication) {
                const auto d = m->get(stun::kData);
                const auto p = m->xor_addr(stun::kXorPeerAddress);
                if (d && p) {
                    // d is a view into buffer, so the difference of the pointers is the payload's
                    // offset.
                    payload = {size_t(d->data() - buffer), d->size()};
                    peer = *p;
                }
            } else if (auto it = r.pending.find(m->transaction_id()); it != r.pending.end()) {
                const uint16_t cls = m->message_type() & 0x0110;
                // Our requests carry MESSAGE-INTEGRITY under the key once
                // the allocation took credentials: their successes count only
                // when signed under it; any other is dropped as if never
                // received, the request staying pending. Those of an open
                // server (no key) are taken as they are.
                if (is_success(*m) && (r.key.empty() || m->check_integrity(r.key))) {
                    // Copied before the erase, which destroys the entry it refers to.
                    const Relay::Request req = it->second;
                    r.pending.erase(it);
                    if (req.refresh) {
                        // The granted lifetime sets the pace of the next refresh in maintain.
                        if (const auto life = m->get(stun::kLifetime); life && life->size() == 4) r.lifetime = read32(*life);
                    } else if (Relay::Channel* ch = r.channel_of(req.peer); ch && ch->number == req.channel) {
                        // The number was compared as well as the peer, so a success for another
                        // number does not mark this channel. From here on send uses the channel
                        // form.
                        ch->bound = true;
                    }
                } else if (cls == 0x0110) {
                    const Relay::Request req = it->second;
                    r.pending.erase(it);
                    const auto nonce = m->get(stun::kNonce);
                    // A stale nonce is replaced and the same request built again; request signs it
                    // with the new nonce and files it under a new id. After other errors the entry
                    // is simply gone, and maintain asks again when its interval has passed.
                    if (m->error_code() == 438 && nonce) {
                        r.nonce = value::utf8::lossy(*nonce);
                        out.push_back(r.request(req));
                    }
                }
            }
        }
        // Runs after the answer was handled, so requests due now already carry a renewed nonce or
        // lifetime.
        auto due = r.maintain();
        out.insert(out.end(), std::make_move_iterator(due.begin()), std::make_move_iterator(due.end()));
    }
    // Results are ignored, as a lost request is repeated by maintain after its interval.
    for (const std::string& m : out) send_to(m, server);
    if (!payload) return {};
    // Moves the payload to the start of the buffer, where callers expect it. Source and target
    // overlap, which memmove allows and memcpy does not.
    std::memmove(buffer, buffer + payload->first, payload->second);
    return {std::nullopt, Received{payload->second, {peer, true}}};
}

// A Refresh with lifetime 0 asks the server to delete the allocation. The call does not wait for
// an answer, and the id is not in pending, so recv ignores one that arrives.
void Net::release() {
    if (!relay_) return;
    std::string msg;
    Address server;
    {
        std::lock_guard<std::mutex> lock(relay_->mutex);
        const Relay& r = *relay_;
        server = r.server;
        msg = stun::Builder(stun::kRefreshRequest, new_id())
                  .attr(stun::kLifetime, be32(0))
                  .attr(stun::kUsername, r.username)
                  .attr(stun::kRealm, r.realm)
                  .attr(stun::kNonce, r.nonce)
                  .finish(r.key);
    }
    send_to(msg, server);
}

// ---- local addresses -----------------------------------------------------------------

Address default_public_probe() {
    // Only a destination for the route lookup in local_addresses, which sends nothing to it.
    Address a;
    a.ip[0] = 1, a.ip[1] = 1, a.ip[2] = 1, a.ip[3] = 1;
    a.port = 9;
    return a;
}

// Connecting a UDP socket sends no packet but makes the kernel choose a route and source address,
// which getsockname then reads. The host's probe comes first, so the address that faces it leads
// the list.
std::vector<Address> local_addresses(const std::optional<Address>& host, const Address& public_probe) {
    std::vector<Address> out;
    std::vector<Address> probes;
    if (host) {
        Address h = *host;
        h.port = 9;
        probes.push_back(h);
    }
    probes.push_back(public_probe);
    for (const Address& p : probes) {
        if (p.v6) continue;
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        sockaddr_in any{};
        any.sin_family = AF_INET;
        socklen_t len = 0;
        const sockaddr_storage to = to_sockaddr(p, len);
        sockaddr_storage local{};
        socklen_t llen = sizeof local;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
            ::connect(fd, reinterpret_cast<const sockaddr*>(&to), len) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) == 0) {
            Address a = from_sockaddr(local);
            // The port belongs to the short-lived probe socket. Clearing it also lets the
            // comparison below recognise the same address found by both probes.
            a.port = 0;
            const bool zero = std::all_of(a.ip.begin(), a.ip.begin() + 4, [](uint8_t b) { return b == 0; });
            if (!zero && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
        }
        ::close(fd);
    }
    if (out.empty()) {
        Address lo;
        lo.ip[0] = 127, lo.ip[3] = 1;
        out.push_back(lo);
    }
    return out;
}

}  // namespace tavun::webrtc::net
