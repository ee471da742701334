// stream/webrtc/net: the datagram transport of one peer connection. A `Net`
// owns one UDP socket over which every ICE check, DTLS record and SRTP
// packet of the connection travels, directly or through a TURN relay (RFC
// 5766 over UDP with RFC 5389 long-term credentials). With a relay, outgoing
// relayed datagrams are wrapped as ChannelData or Send indications, incoming
// ChannelData and Data indications are unwrapped, and the allocation's
// refreshes and channel bindings ride on the traffic (no timer thread).
// Socket operations take no lock; the relay's state sits behind one mutex
// that is released before any datagram is sent. Handles made by `try_clone`
// share the socket's file description and the relay.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stream/webrtc/address.h"
#include "stream/webrtc/stun.h"

namespace tavun::webrtc::net {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// Where a datagram came from or goes to: for relayed traffic the peer's
// address on the relay's far side, never the TURN server.
struct Route {
    Address addr;
    bool via_relay = false;
    bool operator==(const Route&) const = default;
};

struct TurnServer {
    std::string url, username, credential;
};

// An I/O failure: the errno and its text.
struct IoError {
    int code = 0;
    std::string text;
};
// Errors a receive loop goes on after: refused, reset, would block, timed
// out, interrupted.
bool transient(const IoError& e);

struct Received {
    size_t length = 0;
    Route route;
};
// One receive: an error, nothing (TURN bookkeeping or an unusable
// datagram), or a payload at the start of the caller's buffer.
struct RecvResult {
    std::optional<IoError> error;
    std::optional<Received> got;
};

inline constexpr uint16_t kDefaultTurnPort = 3478;
inline constexpr uint32_t kRequestedLifetime = 600;
inline constexpr size_t kMaxPending = 64;
inline constexpr uint16_t kFirstChannel = 0x4000, kLastChannel = 0x7FFE;
// A bound channel is bound again this long after its last binding: the
// server's permission for the peer lasts 300 s and a ChannelBind renews it,
// so the renewal goes out well before it lapses.
inline constexpr std::chrono::seconds kChannelRenew{240};
inline constexpr std::chrono::seconds kChannelRetry{2};

// The host and port of a "turn:" URL, or its refusal text.
struct TurnTarget {
    std::string host_port;  // ready for the resolver: "host:port"
    std::string error;
};
TurnTarget turn_target(std::string_view url);

// The port after the last colon of "host:port" (a "+" before it allowed),
// when there is one in 0 to 65535.
std::optional<uint16_t> trailing_port(std::string_view host_port);
// "host", "host:port", "[v6]" or "[v6]:port" split, the brackets dropped;
// `fallback` when no port is given.
struct HostPort {
    std::string host;
    uint16_t port = 0;
};
HostPort split_host_port(std::string_view text, uint16_t fallback);
// The first IPv4 address the resolver gives for the host, with the port;
// or the error text (the resolver's, or "no IPv4 address").
struct Lookup {
    std::optional<Address> address;
    std::string error;
};
Lookup lookup_ipv4(const std::string& host, uint16_t port);

class Net;

// One TURN allocation. Every member is guarded by `mutex`.
struct Relay {
    struct Channel {
        uint16_t number = 0;
        bool bound = false;
        Instant last_bind;
    };
    struct Request {
        bool refresh = true;  // else a ChannelBind of `channel` to `peer`
        uint16_t channel = 0;
        Address peer;
    };

    std::mutex mutex;
    std::string username, realm, nonce, key;
    Instant refreshed_at;
    Address server, relayed;
    std::vector<std::pair<Address, Channel>> channels;
    std::map<stun::TransactionId, Request> pending;
    uint32_t lifetime = kRequestedLifetime;
    uint16_t next_channel = kFirstChannel;
    std::function<Instant()> now = [] { return Clock::now(); };

    // The bytes of an authenticated request, recorded as pending.
    std::string request(const Request& r);
    // The refreshes and bindings that are due, in sending order.
    std::vector<std::string> maintain();
    Channel* channel_of(const Address& peer);
};

class Net {
public:
    // A socket bound to 0.0.0.0 on a system-chosen port, or the error.
    static std::optional<Net> open(IoError* error);
    Net(Net&&) noexcept;
    Net& operator=(Net&&) noexcept;
    ~Net();

    // The TURN allocation; the relayed address, or the error text.
    struct Allocated {
        std::optional<Address> relayed;
        std::string error;
    };
    Allocated allocate(const TurnServer& server);

    std::optional<IoError> send(std::string_view data, const Route& route);
    RecvResult recv(char* buffer, size_t capacity);
    std::optional<Address> relayed() const;
    void release();
    void set_read_timeout(std::optional<std::chrono::milliseconds> timeout);
    std::optional<Net> try_clone(IoError* error) const;

    uint16_t local_port() const;
    int fd() const { return fd_; }
    // The relay's view of a peer's channel (nothing without one) and the
    // number of requests still awaiting an answer.
    std::optional<bool> channel_bound(const Address& peer) const;
    size_t pending_requests() const;
    // Test seam: the clock the relay's upkeep reads.
    void set_clock(std::function<Instant()> now);

private:
    explicit Net(int fd) : fd_(fd) {}
    std::optional<IoError> send_to(std::string_view data, const Address& to) const;

    int fd_ = -1;
    std::shared_ptr<Relay> relay_;
    std::function<Instant()> clock_ = [] { return Clock::now(); };
};

// The addresses of this host that reach the probe destinations (the given
// host, then `public_probe`), without sending anything; 127.0.0.1 when none
// does.
std::vector<Address> local_addresses(const std::optional<Address>& host, const Address& public_probe);
// The public IPv4 probe destination (a public DNS resolver's address, port 9).
Address default_public_probe();

// "192.0.2.1:3478"
std::string address_text(const Address& a);

}  // namespace tavun::webrtc::net
