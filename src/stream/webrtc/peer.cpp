/*
 * Creates a peer, gathers its addresses, exchanges descriptions with the remote side, links up and
 * then runs the media session, all over the one UDP socket opened at creation. `Peer` collects
 * state until `link` consumes it and hands the keys, socket, packetizers and selected route on as
 * `Linked`. `Session::start` splits that in two: the caller's thread packetizes, protects and
 * sends, while `run` receives on a cloned handle. The sending side fills the packet history that
 * `run` searches when the remote side reports losses. Whichever side sets `closed` first decides
 * how the session ends.
 */
#include "stream/webrtc/peer.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "stream/webrtc/dtls_record.h"
#include "stream/webrtc/ice.h"
#include "stdlib_math/random.h"


namespace tavun::webrtc::peer {

namespace {

// Big-endian read of four bytes; the caller guarantees that `at + 4` is within `b`. The cast
// through `uint8_t` keeps a byte of 0x80 or more from being sign-extended into the higher bits.
uint32_t read32(std::string_view b, size_t at) {
    return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
           uint8_t(b[at + 3]);
}

void put32(std::string& s, uint32_t v) {
    s += char(v >> 24), s += char(v >> 16), s += char(v >> 8), s += char(v);
}

// The first reason wins, later ones are dropped. The reason is stored before `closed` is raised,
// so a caller that sees the flag in `check_open` also finds the text.
void end_with(Shared& shared, const char* reason) {
    {
        std::lock_guard<std::mutex> lock(shared.error_mutex);
        if (!shared.error) shared.error = reason;
    }
    shared.closed = true;
}

// What the session thread owns.
struct ThreadState {
    stun::IceParams ice;
    srtp::RtcpReceiver rtcp;
    dtls::Dtls dtls;  // the read side of the handshake's keys, the final flight
    std::shared_ptr<Shared> shared;
    // A clone of the session's handle, so the thread can receive while the caller's thread sends.
    net::Net net;
    net::Route route;
    std::function<Instant()> now;
};

// Body of the session thread. It ends only through `closed`, set either here by `end_with` or by
// `Session::close`, which then joins it.
void run(ThreadState st) {
    pthread_setname_np(pthread_self(), "tavun-webrtc");
    Shared& shared = *st.shared;
    // Bounds each receive, so that on a silent socket the loop still comes round to the `closed`
    // flag and the consent timers.
    st.net.set_read_timeout(kThreadReadTimeout);
    char buf[4096];
    // Equal start values send the first check on the first pass and give the peer the whole expiry
    // time to answer.
    Instant last_heard = st.now(), next_check = last_heard;
    std::deque<stun::TransactionId> checks;
    while (!shared.closed) {
        const Instant now = st.now();
        if (now >= next_check) {
            auto [id, bytes] = stun::check_request(st.ice, false);
            st.net.send(bytes, st.route);
            checks.push_back(id);
            // Sixteen ids at one check every 2 s cover about 32 s, slightly more than the 30 s
            // expiry, so a slow answer is still recognised while the list stays bounded.
            if (checks.size() > kConsentChecksKept) checks.pop_front();
            next_check = now + kConsentInterval;
        }
        if (now - last_heard > kConsentExpiry) {
            end_with(shared, "WebRTC: the peer stopped answering (consent expired)");
            break;
        }
        const net::RecvResult got = st.net.recv(buf, sizeof buf);
        // Errors, timeouts and TURN bookkeeping are all just another turn of the loop; a dead
        // connection is noticed by the consent expiry above, not by a socket error.
        if (got.error || !got.got) continue;
        const std::string_view d(buf, got.got->length);
        const net::Route& from = got.got->route;
        if (const auto m = stun::Message::parse(d)) {
            if (const auto answer = stun::answer_check(st.ice, *m, from.addr, from.via_relay)) {
                // The response goes back to where the check came from, which need not be the
                // selected route.
                st.net.send(answer->response, from);
                last_heard = st.now();
            } else if (m->message_type() == stun::kBindingSuccess && from == st.route &&
                       std::find(checks.begin(), checks.end(), m->transaction_id()) != checks.end() &&
                       m->check_integrity(st.ice.remote_pwd)) {
                // Consent: an answer to one of this side's own checks, signed
                // with the password the remote side announced.
                last_heard = st.now();
            }
            continue;
        }
        // From here on only the selected route is heard. The empty test must come before `d[0]` is
        // read.
        if (!(from == st.route) || d.empty()) continue;
        const uint8_t first = uint8_t(d[0]);
        // A repeated handshake flight means the peer may not have received this side's last one,
        // so that flight is sent again; without it the peer could not finish its handshake.
        if (dtls::is_dtls(d)) {
            // An alert counts only when it opens under the handshake's keys:
            // a plaintext (epoch 0) alert could come from anyone.
            if (st.dtls.repeats_handshake(d)) st.net.send(st.dtls.final_flight, st.route);
            for (const dtls::Record& r : dtls::parse_records(d, st.dtls.records))
                if (r.epoch == 1 && r.type == dtls::kAlert) {
                    end_with(shared, "WebRTC: the peer closed the connection");
                    // Leaves only the record loop; the outer loop then stops because `end_with`
                    // has set `closed`.
                    break;
                }
            continue;
        }
        // RTP and RTCP share the port and are told apart by the second byte. RTP with payload type
        // 111 has 111 there, or 239 with the marker bit, both outside 192 to 223; such packets are
        // ignored. Eight bytes are the RTCP header and the sender's SSRC.
        if (first >= 128 && first <= 191 && d.size() >= 8 && uint8_t(d[1]) >= 192 && uint8_t(d[1]) <= 223) {
            const auto rtcp = st.rtcp.unprotect(d);
            if (!rtcp) continue;  // what does not authenticate is not the peer
            last_heard = st.now();
            for (const rtp::Feedback& f : rtp::feedback(*rtcp)) {
                if (std::holds_alternative<rtp::Keyframe>(f)) {
                    // A flag, not a count: several requests before the next
                    // `take_keyframe_request` yield one key frame.
                    shared.keyframe_requested = true;
                } else {
                    const auto& nack = std::get<rtp::Nack>(f);
                    // Held during the resends too, so `send_packets` on the caller's thread waits
                    // meanwhile.
                    std::lock_guard<std::mutex> lock(shared.history_mutex);
                    for (uint16_t seq : nack.sequences) {
                        // Both tracks share one history, so the sequence number alone would not
                        // identify a packet. One that has already dropped out of the history is
                        // skipped silently.
                        const auto it = std::find_if(shared.history.begin(), shared.history.end(), [&](const Shared::Sent& s) {
                            return s.ssrc == nack.media_ssrc && s.sequence == seq;
                        });
                        // The stored bytes are already protected, so the resend is identical to
                        // the first transmission and does not pass through the SRTP sender again.
                        if (it != shared.history.end()) st.net.send(it->bytes, st.route);
                    }
                }
            }
        }
    }
}

}  // namespace

// ---- Peer ----------------------------------------------------------------------------

std::string random_string(size_t n) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes(n, '\0');
    stdlib_math::os_random(bytes.data(), n);
    // The alphabet has 64 characters, a divisor of 256, so the mask favours none of them: byte 200
    // gives 200 & 63 = 8, the letter I. Each character carries 6 random bits.
    for (char& c : bytes) c = alphabet[uint8_t(c) & 63];
    return bytes;
}

// The socket is opened first because its port goes into every host candidate. On failure `peer` is
// empty and the error text is set.
Peer::Made Peer::create(bool video, bool audio, bool receive_only, const std::optional<Address>& host, const Address& public_probe) {
    net::IoError e;
    std::optional<net::Net> n = net::Net::open(&e);
    if (!n) return {std::nullopt, "WebRTC: cannot open a UDP socket: " + e.text};
    const uint16_t port = n->local_port();
    std::vector<Address> candidates = net::local_addresses(host, public_probe);
    // The probes only find out addresses; the port that peers must reach is that of the socket
    // opened above.
    for (Address& a : candidates) a.port = port;
    std::string error;
    std::optional<Certificate> cert = Certificate::generate(error);
    if (!cert) return {std::nullopt, error};
    Peer p(std::move(*cert), std::move(*n));
    // 8 characters give 48 random bits and 24 give 144, above the 24 and 128 that ICE asks for.
    p.ice_ufrag_ = random_string(8);
    p.ice_pwd_ = random_string(24);
    p.candidates_ = std::move(candidates);
    // 102 and 111 are the payload types this side offers; `answer` and `accept_answer` replace
    // them with the remote side's numbers. `receive_only` overrides both track flags.
    if (!receive_only && video) p.video_.emplace(102);
    if (!receive_only && audio) p.audio_.emplace(111);
    p.receive_only_ = receive_only;
    return {std::move(p), {}};
}

// Asks the STUN server from the peer's own socket, since the mapping a NAT shows is valid only for
// the socket that made it. Blocks for up to three attempts of 500 ms each.
std::optional<std::string> Peer::gather_srflx(const std::string& url) {
    // "stun:stun.example.org:3479?transport=udp" becomes host "stun.example.org" and port 3479;
    // the query part is cut off.
    const size_t at = url.find("stun:");
    std::string host = at == std::string::npos ? std::string() : url.substr(at + 5);
    host = host.substr(0, host.find('?'));
    // The port after the last colon, or 3478 after the whole host text.
    const net::HostPort hp = net::split_host_port(host, net::kDefaultTurnPort);
    const net::Lookup found = net::lookup_ipv4(hp.host, hp.port);
    if (!found.address) return url + ": " + found.error;
    const std::optional<Address> server = found.address;
    stun::TransactionId id;
    stdlib_math::os_random(id.data(), id.size());
    const std::string request = stun::Builder(stun::kBindingRequest, id).finish(std::nullopt);
    char buf[1024];
    // All attempts repeat the same request and id, so a late answer to the first one is still
    // accepted during the second.
    for (int attempt = 0; attempt < 3; ++attempt) {
        net_.send(request, {*server, false});
        const Instant until = Clock::now() + std::chrono::milliseconds(500);
        for (Instant now = Clock::now(); now < until; now = Clock::now()) {
            net_.set_read_timeout(std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
            const net::RecvResult got = net_.recv(buf, sizeof buf);
            // Unrelated datagrams are discarded and the wait goes on for what is left of this
            // attempt.
            if (!got.got || got.got->route.via_relay || !(got.got->route.addr == *server)) continue;
            const auto m = stun::Message::parse(std::string_view(buf, got.got->length));
            if (!m || m->transaction_id() != id || m->message_type() != stun::kBindingSuccess) continue;
            const auto mapped = m->xor_mapped();
            if (!mapped) return url + ": no mapped address";
            // Without a NAT the mapped address equals a host candidate and is not listed twice.
            if (std::find(candidates_.begin(), candidates_.end(), *mapped) == candidates_.end()) candidates_.push_back(*mapped);
            return std::nullopt;
        }
    }
    return url + ": no answer";
}

std::optional<std::string> Peer::add_turn(const net::TurnServer& server, bool relay) {
    const net::Net::Allocated a = net_.allocate(server);
    if (!a.relayed) return a.error;
    // Set only after a successful allocation, and never cleared here: one relay-only server makes
    // the whole peer relay-only.
    relay_only_ = relay_only_ || relay;
    return std::nullopt;
}

sdp::Local Peer::local_description() const {
    sdp::Local l;
    l.ice_ufrag = ice_ufrag_;
    l.ice_pwd = ice_pwd_;
    l.fingerprint = certificate_.fingerprint;
    // A relay-only peer leaves its host and mapped addresses out of the description; the relayed
    // address is passed separately by `offer` and `answer`.
    if (!relay_only_) l.candidates = candidates_;
    if (video_) l.video = sdp::Track{video_->payload_type(), video_->ssrc()};
    if (audio_) l.audio = sdp::Track{audio_->payload_type(), audio_->ssrc()};
    l.receive_only = receive_only_;
    return l;
}

std::vector<Address> Peer::relayed() const {
    if (const auto r = net_.relayed()) return {*r};
    return {};
}

std::string Peer::offer() const { return sdp::offer(local_description(), relayed()); }

namespace {
// Takes the first section of this kind that has a usable payload type; a section without one does
// not stop the search.
std::optional<uint8_t> first_payload_type(const sdp::Remote& remote, sdp::Kind kind) {
    for (const sdp::Media& m : remote.media)
        if (m.kind == kind)
            if (const auto pt = m.payload_type()) return pt;
    return std::nullopt;
}
}  // namespace

// Tracks the offer cannot take are dropped for good, and the rest adopt the offer's payload types:
// an offer with H.264 as 96 turns 102 into 96. This must precede `local_description`, which reads
// the packetizers.
std::optional<std::string> Peer::answer(const sdp::Remote& remote, std::string& error) {
    if (receive_only_) {
        error = "WebRTC: a receiving connection makes the offer (RtcSession::offer())";
        return std::nullopt;
    }
    if (video_) {
        if (const auto pt = first_payload_type(remote, sdp::Kind::Video)) video_->set_payload_type(*pt);
        else video_.reset();
    }
    if (audio_) {
        if (const auto pt = first_payload_type(remote, sdp::Kind::Audio)) audio_->set_payload_type(*pt);
        else audio_.reset();
    }
    if (!video_ && !audio_) {
        error = "WebRTC: the offer accepts neither H.264 (packetization-mode 1) video nor Opus audio";
        return std::nullopt;
    }
    sdp::Local local = local_description();
    local.setup = ice::answer_setup(remote.setup);
    return sdp::answer(local, remote, relayed());
}

// Stricter than `answer`: a track that was offered and then refused is an error, not a dropped
// track.
std::optional<std::string> Peer::accept_answer(const sdp::Remote& remote) {
    if (receive_only_) {
        if (remote.receive_codecs(sdp::Kind::Video).empty() && remote.receive_codecs(sdp::Kind::Audio).empty())
            return std::string("WebRTC: the answer sends neither video nor audio");
        return std::nullopt;
    }
    if (video_) {
        const auto pt = first_payload_type(remote, sdp::Kind::Video);
        if (!pt) return std::string("WebRTC: the answer rejected H.264 video");
        video_->set_payload_type(*pt);
    }
    if (audio_) {
        const auto pt = first_payload_type(remote, sdp::Kind::Audio);
        if (!pt) return std::string("WebRTC: the answer rejected Opus audio");
        audio_->set_payload_type(*pt);
    }
    return std::nullopt;
}

Peer::LinkResult Peer::link(Peer peer, const sdp::Remote& remote, bool offerer, std::chrono::milliseconds timeout) {
    const bool server = ice::dtls_server(remote.setup, offerer);
    stun::IceParams p;
    p.local_ufrag = peer.ice_ufrag_;
    p.local_pwd = peer.ice_pwd_;
    p.remote_ufrag = remote.ice_ufrag;
    p.remote_pwd = remote.ice_pwd;
    stdlib_math::os_random(&p.tie_breaker, sizeof p.tie_breaker);
    // A lite agent never takes the controlling role, so this side must, even when it answered.
    p.controlling = offerer || remote.ice_lite;
    p.relay_only = peer.relay_only_;
    // One deadline covers both phases: with a timeout of 10 s, 3 s spent on ICE leave 7 s for
    // DTLS.
    const Instant deadline = Clock::now() + timeout;
    const ice::Selected sel = ice::select_route(peer.net_, p, remote.candidates, deadline);
    if (!sel.route) return {std::nullopt, sel.error};
    ice::Udp udp(deadline, peer.net_, p, *sel.route);
    dtls::ConnectResult r = server ? dtls::accept(udp, peer.certificate_, remote.fingerprint)
                             : dtls::connect(udp, peer.certificate_, remote.fingerprint);
    if (!r.dtls) return {std::nullopt, r.error};
    // The socket and packetizers move on only now, once the handshake has finished with the
    // socket.
    return {Linked{p, std::move(*r.dtls), std::move(peer.net_), std::move(peer.video_), std::move(peer.audio_), *sel.route}, {}};
}

Peer::Connected Peer::connect(Peer peer, const sdp::Remote& remote, bool offerer, std::chrono::milliseconds timeout) {
    LinkResult l = link(std::move(peer), remote, offerer, timeout);
    if (!l.linked) return {nullptr, l.error};
    Session::Started s = Session::start(std::move(*l.linked));
    return {std::move(s.session), s.error};
}

// Moves the parts out of `linked`. `sender_` is declared before `dtls_`, so it reads the keys
// before the DTLS state is moved away; reordering those members would break this.
Session::Session(Linked& linked, std::shared_ptr<Shared> shared, std::function<Instant()> now)
    : sender_(linked.dtls.local_key(), linked.dtls.local_salt()),
      dtls_(std::move(linked.dtls)),
      shared_(std::move(shared)),
      net_(std::move(linked.net)),
      route_(linked.route),
      now_(std::move(now)) {
    if (linked.video) video_ = SendTrack{std::nullopt, std::nullopt, std::move(*linked.video), 90000};
    if (linked.audio) audio_ = SendTrack{std::nullopt, std::nullopt, std::move(*linked.audio), 48000};
}

Session::Started Session::start(Linked linked, std::function<Instant()> now) {
    net::IoError e;
    std::optional<net::Net> second = linked.net.try_clone(&e);
    if (!second) return {nullptr, e.text};
    // The thread gets copies of the DTLS state and the route. They must be taken before the
    // `Session` constructor empties `linked`.
    ThreadState st{linked.ice,
                   srtp::RtcpReceiver(linked.dtls.remote_key(), linked.dtls.remote_salt()),
                   linked.dtls,
                   std::make_shared<Shared>(),
                   std::move(*second),
                   linked.route,
                   now};
    std::shared_ptr<Shared> shared = st.shared;
    std::unique_ptr<Session> s(new Session(linked, shared, std::move(now)));
    try {
        s->thread_ = std::thread(run, std::move(st));
    } catch (const std::system_error& err) {
        // With `closed` set, destroying `s` sends no goodbye and, having no thread, joins nothing.
        shared->closed = true;
        return {nullptr, err.what()};
    }
    return {std::move(s), {}};
}

// A `std::thread` that is still joinable when destroyed terminates the program, so the destructor
// relies on `close` to join it.
Session::~Session() { close(); }

std::optional<std::string> Session::check_open() const {
    if (!shared_->closed) return std::nullopt;
    std::lock_guard<std::mutex> lock(shared_->error_mutex);
    // No stored reason means that this side closed the session itself.
    return shared_->error ? *shared_->error : std::string("WebRTC: the connection is closed");
}

// Without a video track the call succeeds and sends nothing.
std::optional<std::string> Session::video(std::string_view access_unit, uint64_t pts_ms) {
    if (auto e = check_open()) return e;
    if (!video_) return std::nullopt;
    // Milliseconds to the 90 kHz clock: 1000 ms become 90000 ticks on top of the base. The cast
    // wraps modulo 2^32, after about 13 hours, as RTP timestamps do.
    const uint32_t ts = uint32_t(pts_ms * 90) + video_->packetizer.base_timestamp();
    const auto packets = video_->packetizer.h264(access_unit, ts);
    // Recorded before `sender_report`, which extrapolates from it.
    video_->last_packet = {now_(), ts};
    send_packets(packets);
    sender_report(video_);
    return std::nullopt;
}

std::optional<std::string> Session::audio(std::string_view opus, uint64_t pts_ms) {
    if (auto e = check_open()) return e;
    if (!audio_) return std::nullopt;
    // Opus runs on a 48 kHz RTP clock: 20 ms are 960 ticks.
    const uint32_t ts = uint32_t(pts_ms * 48) + audio_->packetizer.base_timestamp();
    const std::vector<std::string> packets{audio_->packetizer.audio(opus, ts)};
    audio_->last_packet = {now_(), ts};
    send_packets(packets);
    sender_report(audio_);
    return std::nullopt;
}

void Session::send_packets(const std::vector<std::string>& packets) {
    std::lock_guard<std::mutex> lock(shared_->history_mutex);
    for (const std::string& p : packets) {
        // Shorter than the fixed RTP header; the reads of bytes 2 to 3 and 8 to 11 below depend on
        // this check.
        if (p.size() < 12) continue;
        const uint32_t ssrc = read32(p, 8);
        const uint16_t seq = uint16_t(uint8_t(p[2]) << 8 | uint8_t(p[3]));
        auto protected_packet = sender_.protect_rtp(p);
        if (!protected_packet) continue;
        net_.send(*protected_packet, route_);
        // Kept whatever the send returned, so a packet that failed to leave can still be resent on
        // a NACK.
        shared_->history.push_back({ssrc, seq, std::move(*protected_packet)});
        if (shared_->history.size() > kHistory) shared_->history.pop_front();
    }
}

// Called after each media call, but sends at most one report per second for each track; a track
// that stops sending media also stops reporting.
void Session::sender_report(std::optional<SendTrack>& track) {
    if (!track || !track->last_packet) return;
    const Instant now = now_();
    if (track->last_report && now - *track->last_report < std::chrono::seconds(1)) return;
    track->last_report = now;
    const double since = std::chrono::duration<double>(now - track->last_packet->first).count();
    // Advances the last packet's timestamp to the moment of the report: 10 ms after a video packet
    // adds 900 ticks. The clamp keeps the conversion to `uint32_t` defined if the clock steps back
    // or the gap is huge.
    const double ticks = std::clamp(double(track->clock_rate) * since, 0.0, 4294967295.0);
    const uint32_t ts = track->last_packet->second + uint32_t(ticks);
    const std::string sr = track->packetizer.sender_report(rtp::ntp_now(), ts, "tavun");
    if (auto p = sender_.protect_rtcp(sr)) net_.send(*p, route_);
}

void Session::close() {
    // The exchange lets one caller alone say goodbye, so repeated calls are harmless. If `run`
    // ended the session first, only the join below remains.
    if (!shared_->closed.exchange(true)) {
        const SendTrack* first = video_ ? &*video_ : audio_ ? &*audio_ : nullptr;
        if (first) {
            std::string rtcp;
            // A compound RTCP packet has to begin with a report, so an empty one goes ahead of the
            // BYE of each track.
            put32(rtcp, 0x80C90001u);
            put32(rtcp, first->packetizer.ssrc());
            for (const std::optional<SendTrack>* t : {&video_, &audio_})
                if (*t) {
                    put32(rtcp, 0x81CB0001u);
                    put32(rtcp, (*t)->packetizer.ssrc());
                }
            if (auto p = sender_.protect_rtcp(rtcp)) net_.send(*p, route_);
        }
        net_.send(dtls_.close_notify(), route_);
        // Released last, because on a relayed route the BYE and the close_notify still travel
        // through the allocation.
        net_.release();
    }
    // Outside the branch, so the thread is also joined when it ended the session itself. The wait
    // is normally no longer than one read timeout.
    if (thread_.joinable()) thread_.join();
}

}  // namespace tavun::webrtc::peer
