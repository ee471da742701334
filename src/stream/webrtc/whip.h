// stream/webrtc/whip: WebRTC publishing to a WHIP endpoint and what WHIP and
// WHEP share: the ICE options after '#' in the URL, the resolution of the
// resource URL from the Location header, and where the bearer token may go.
// The token is a credential of the endpoint: it is sent only to the
// endpoint's own origin (same scheme, host and port), only over https or to
// a loopback host, so a Location that points elsewhere gets no token and an
// endpoint on plain http elsewhere is refused.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stream/receive.h"
#include "stream/sink.h"
#include "stream/webrtc/net.h"
#include "stream/webrtc/peer.h"

namespace tavun::webrtc::whip {

struct IceOptions {
    std::vector<std::string> stun;
    std::optional<std::string> token;
    std::optional<net::TurnServer> turn;
    bool relay_only = false;
};

struct Split {
    std::string url;  // without the options
    IceOptions options;
    std::string error;
};
Split split_options(std::string_view url);

// STUN candidates (failures are warnings "WebRTC: STUN {error}"), then the
// TURN allocation; the allocation's error text.
std::optional<std::string> apply(const IceOptions& options, peer::Peer& peer);

// The first IPv4 address of the URL's host, for the local-address probe.
std::optional<Address> host_ip(const std::string& url);

// The resource URL of a Location value, against the endpoint.
std::string resolve_location(std::string_view endpoint, std::string_view location);

// Whether a bearer token may be sent in a request to `url`: over https, or
// to a loopback host (never in clear text over the network).
bool token_allowed(std::string_view url);

// DELETE of the resource, with the token where it may go; errors ignored.
void delete_resource(const std::string& resource, const std::optional<std::string>& token);

// WHEP play: a receive-only offer posted to the endpoint (the URL without
// its options and without a leading "whep+"), the answer linked, and the
// receiver that deletes the session when it closes.
support::TextResult<std::unique_ptr<stream::receive::Receive>> open_whep(const std::string& url, std::chrono::milliseconds limit);

class WhipSink final : public stream::Sink {
public:
    struct Made;
    static Made connect(const std::string& target, bool video, bool audio);
    ~WhipSink() override;

    stream::SinkError video(const stream::VideoPacket& packet) override;
    stream::SinkError audio(const stream::AudioPacket& packet) override;
    bool keyframe_requested() override { return session_->take_keyframe_request(); }
    void close() override;

private:
    WhipSink(std::unique_ptr<peer::Session> s, std::optional<std::string> resource, std::optional<std::string> token)
        : session_(std::move(s)), resource_(std::move(resource)), token_(std::move(token)) {}
    std::unique_ptr<peer::Session> session_;
    std::optional<std::string> resource_, token_;
};

struct WhipSink::Made {
    std::unique_ptr<WhipSink> sink;
    std::string error;
};

}  // namespace tavun::webrtc::whip
