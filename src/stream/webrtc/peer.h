// stream/webrtc/peer: one WebRTC peer connection from creation to link-up
// (`Peer`: socket, ICE credentials and candidates, certificate, the RTP
// streams it will send; offers, answers, STUN and TURN gathering; the link:
// ICE on the peer's socket, then the DTLS handshake as client or server), and the sending
// media session of a linked connection.
// `Session` turns H.264 access units and Opus packets into SRTP on the
// selected route, sends RTCP sender reports, resends what the remote side
// reports lost (NACK), raises the key-frame flag on PLI or FIR, keeps the ICE
// consent alive and ends when the remote side goes away; close says goodbye
// (RTCP BYE, DTLS close_notify, TURN release). Sending runs on the caller's
// thread; what arrives is handled by one thread per session, "tavun-webrtc".
// The two share only `Shared`: the packet history and the end reason behind
// their mutexes and two atomic flags.
//
// Only authenticated input changes the session's state: a consent answer
// counts when it carries integrity under the remote password and the id of
// a check this side sent; RTCP counts when it authenticates; a DTLS alert
// ends the session only when it opens at epoch 1 under the handshake's keys.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "stream/webrtc/cert.h"
#include "stream/webrtc/dtls.h"
#include "stream/webrtc/sdp.h"
#include "stream/webrtc/net.h"
#include "stream/webrtc/rtp.h"
#include "stream/webrtc/srtp.h"
#include "stream/webrtc/stun.h"

namespace tavun::webrtc::peer {

using net::Clock;
using net::Instant;

inline constexpr size_t kHistory = 1024;
inline constexpr std::chrono::seconds kConsentInterval{2};
inline constexpr std::chrono::seconds kConsentExpiry{30};
inline constexpr std::chrono::milliseconds kThreadReadTimeout{200};
// Consent checks whose answers are still taken.
inline constexpr size_t kConsentChecksKept = 16;

// What the ICE link-up and the DTLS handshake leave behind.
struct Linked {
    stun::IceParams ice;
    dtls::Dtls dtls;
    net::Net net;
    std::optional<rtp::Packetizer> video, audio;
    net::Route route;
};

// n characters of the ICE alphabet (A-Z a-z 0-9 + /) from the system
// random source.
std::string random_string(size_t n);

class Session;

class Peer {
public:
    struct Made;
    // A peer that sends the given tracks, or receives only. `host` is
    // probed first for the local address; `public_probe` after it (a
    // setting: tests use 127.0.0.1).
    static Made create(bool video, bool audio, bool receive_only, const std::optional<Address>& host = std::nullopt,
                       const Address& public_probe = net::default_public_probe());

    // Nothing, or the error text.
    std::optional<std::string> gather_srflx(const std::string& url);
    std::optional<std::string> add_turn(const net::TurnServer& server, bool relay);

    std::string offer() const;
    // The answer text, or nothing with the reason in `error`.
    std::optional<std::string> answer(const sdp::Remote& remote, std::string& error);
    std::optional<std::string> accept_answer(const sdp::Remote& remote);

    // ICE (controlling when this side made the offer), then the DTLS
    // handshake in the role the setup attributes give; consumes the peer.
    struct LinkResult;
    static LinkResult link(Peer peer, const sdp::Remote& remote, bool offerer, std::chrono::milliseconds timeout);
    struct Connected;
    static Connected connect(Peer peer, const sdp::Remote& remote, bool offerer, std::chrono::milliseconds timeout);

    sdp::Local local_description() const;
    const std::vector<Address>& candidates() const { return candidates_; }
    net::Net& net() { return net_; }
    bool receive_only() const { return receive_only_; }
    bool relay_only() const { return relay_only_; }
    void set_relay_only(bool v) { relay_only_ = v; }
    const std::optional<rtp::Packetizer>& video() const { return video_; }
    const std::optional<rtp::Packetizer>& audio() const { return audio_; }

    Peer(Peer&&) = default;
    Peer& operator=(Peer&&) = default;

private:
    Peer(Certificate cert, net::Net net) : certificate_(std::move(cert)), net_(std::move(net)) {}
    std::vector<Address> relayed() const;

    Certificate certificate_;
    std::string ice_ufrag_, ice_pwd_;
    std::vector<Address> candidates_;
    net::Net net_;
    std::optional<rtp::Packetizer> video_, audio_;
    bool relay_only_ = false, receive_only_ = false;
};

struct Peer::Made {
    std::optional<Peer> peer;
    std::string error;
};

struct Shared {
    struct Sent {
        uint32_t ssrc;
        uint16_t sequence;
        std::string bytes;
    };
    std::mutex history_mutex;
    std::deque<Sent> history;
    std::mutex error_mutex;
    std::optional<std::string> error;
    std::atomic<bool> keyframe_requested{true};
    std::atomic<bool> closed{false};
};

struct SendTrack {
    std::optional<std::pair<Instant, uint32_t>> last_packet;
    std::optional<Instant> last_report;
    rtp::Packetizer packetizer;
    uint32_t clock_rate;
};

class Session {
public:
    // The started session, or the error text. `now` is the clock of the
    // consent timer and the sender reports (a test seam).
    struct Started;
    static Started start(Linked linked, std::function<Instant()> now = [] { return Clock::now(); });

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();

    // Nothing, or why the session is no longer open.
    std::optional<std::string> video(std::string_view access_unit, uint64_t pts_ms);
    std::optional<std::string> audio(std::string_view opus, uint64_t pts_ms);
    void close();
    // The key-frame query: true once after start and after each PLI or FIR.
    bool take_keyframe_request() { return shared_->keyframe_requested.exchange(false); }
    bool closed() const { return shared_->closed.load(); }

    const std::optional<SendTrack>& video_track() const { return video_; }
    const std::optional<SendTrack>& audio_track() const { return audio_; }

private:
    Session(Linked& linked, std::shared_ptr<Shared> shared, std::function<Instant()> now);
    std::optional<std::string> check_open() const;
    void send_packets(const std::vector<std::string>& packets);
    void sender_report(std::optional<SendTrack>& track);

    srtp::Sender sender_;
    dtls::Dtls dtls_;
    std::optional<SendTrack> video_, audio_;
    std::shared_ptr<Shared> shared_;
    net::Net net_;
    std::thread thread_;
    net::Route route_;
    std::function<Instant()> now_;
};

struct Session::Started {
    std::unique_ptr<Session> session;
    std::string error;
};

struct Peer::LinkResult {
    std::optional<Linked> linked;
    std::string error;
};
struct Peer::Connected {
    std::unique_ptr<Session> session;
    std::string error;
};

}  // namespace tavun::webrtc::peer
