// stream/webrtc/ice: the ICE part of a peer's link-up - a small full-ICE
// agent (one component, IPv4 UDP, every remote candidate checked in turn,
// aggressive nomination by the controlling side, the first working route
// selected) on the peer's `net::Net` - and `Udp`, the datagram path the DTLS
// handshake runs on after the selection, which keeps answering the remote
// side's checks. Runs on the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "stream/webrtc/dtls.h"
#include "stream/webrtc/net.h"
#include "stream/webrtc/stun.h"

namespace tavun::webrtc::ice {

using net::Clock;
using net::Instant;

inline constexpr size_t kMaxPendingChecks = 64;
inline constexpr std::chrono::milliseconds kCheckInterval{50};
inline constexpr std::chrono::milliseconds kReadTimeout{20};

// The routes to check, from the remote candidates in their order: for each
// IPv4 one the direct route (not when relay-only), then the route through
// the relay (only when there is one).
std::vector<net::Route> check_list(const std::vector<Address>& candidates, bool relay_only, bool have_relay);

// "127.0.0.1:5000, 127.0.0.1:5000 via TURN"
std::string routes_text(const std::vector<net::Route>& routes);

struct Selected {
    std::optional<net::Route> route;
    std::string error;
};
// Runs connectivity checks until a route is selected or the deadline
// passes. A controlling agent selects on a response that carries valid
// integrity under the remote password and the transaction id of a check it
// sent on that same route; a controlled one selects on a nominating check.
Selected select_route(net::Net& net, const stun::IceParams& ice, const std::vector<Address>& candidates, Instant deadline);

// The DTLS roles by the setup attributes (RFC 5763, RFC 4145). Our offers
// say actpass. The setup of our answer to an offer with this setup: active
// to actpass, passive to active and to an offer without the attribute
// (which means active), active to anything else.
std::string answer_setup(std::string_view offer_setup);
// Whether this side is the DTLS server, from the remote setup and whether
// this side made the offer. As the offerer only an answer that says active
// makes us the server; passive, actpass, anything else or none leave us the
// client. As the answerer the role is the one our answer_setup took.
bool dtls_server(std::string_view remote_setup, bool offerer);

// The handshake's datagram path on the selected route. A wait ends at its
// timeout, and never later than 30 s past the link deadline; the handshake's
// own retransmission timers decide how long it goes on.
class Udp final : public dtls::Transport {
public:
    Udp(Instant deadline, net::Net& net, const stun::IceParams& ice, net::Route route)
        : deadline_(deadline), net_(net), ice_(ice), route_(route) {}
    std::optional<std::string> send(std::string_view datagram) override;
    Received recv(std::chrono::milliseconds timeout) override;

private:
    Instant deadline_;
    net::Net& net_;
    const stun::IceParams& ice_;
    net::Route route_;
};

}  // namespace tavun::webrtc::ice
