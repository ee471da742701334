#include "stream/webrtc/peer.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "stream/webrtc/dtls_record.h"

namespace tavun::webrtc::peer {

namespace {

uint32_t read32(std::string_view b, size_t at) {
    return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
           uint8_t(b[at + 3]);
}

void put32(std::string& s, uint32_t v) {
    s += char(v >> 24), s += char(v >> 16), s += char(v >> 8), s += char(v);
}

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
    dtls::RecordLayer records;  // the read side of the handshake's keys
    std::shared_ptr<Shared> shared;
    net::Net net;
    net::Route route;
    std::function<Instant()> now;
};

void run(ThreadState st) {
    pthread_setname_np(pthread_self(), "tavun-webrtc");
    Shared& shared = *st.shared;
    st.net.set_read_timeout(kThreadReadTimeout);
    char buf[4096];
    Instant last_heard = st.now(), next_check = last_heard;
    std::deque<stun::TransactionId> checks;
    while (!shared.closed) {
        const Instant now = st.now();
        if (now >= next_check) {
            auto [id, bytes] = stun::check_request(st.ice, false);
            st.net.send(bytes, st.route);
            checks.push_back(id);
            if (checks.size() > kConsentChecksKept) checks.pop_front();
            next_check = now + kConsentInterval;
        }
        if (now - last_heard > kConsentExpiry) {
            end_with(shared, "WebRTC: the peer stopped answering (consent expired)");
            break;
        }
        const net::RecvResult got = st.net.recv(buf, sizeof buf);
        if (got.error || !got.got) continue;
        const std::string_view d(buf, got.got->length);
        const net::Route& from = got.got->route;
        if (const auto m = stun::Message::parse(d)) {
            if (const auto answer = stun::answer_check(st.ice, *m, from.addr, from.via_relay)) {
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
        if (!(from == st.route) || d.empty()) continue;
        const uint8_t first = uint8_t(d[0]);
        if (dtls::is_dtls(d)) {
            // An alert counts only when it opens under the handshake's keys:
            // a plaintext (epoch 0) alert could come from anyone.
            for (const dtls::Record& r : dtls::parse_records(d, st.records))
                if (r.epoch == 1 && r.type == dtls::kAlert) {
                    end_with(shared, "WebRTC: the peer closed the connection");
                    break;
                }
            continue;
        }
        if (first >= 128 && first <= 191 && d.size() >= 8 && uint8_t(d[1]) >= 192 && uint8_t(d[1]) <= 223) {
            const auto rtcp = st.rtcp.unprotect(d);
            if (!rtcp) continue;  // what does not authenticate is not the peer
            last_heard = st.now();
            for (const rtp::Feedback& f : rtp::feedback(*rtcp)) {
                if (std::holds_alternative<rtp::Keyframe>(f)) {
                    shared.keyframe_requested = true;
                } else {
                    const auto& nack = std::get<rtp::Nack>(f);
                    std::lock_guard<std::mutex> lock(shared.history_mutex);
                    for (uint16_t seq : nack.sequences) {
                        const auto it = std::find_if(shared.history.begin(), shared.history.end(), [&](const Shared::Sent& s) {
                            return s.ssrc == nack.media_ssrc && s.sequence == seq;
                        });
                        if (it != shared.history.end()) st.net.send(it->bytes, st.route);
                    }
                }
            }
        }
    }
}

}  // namespace

Session::Session(Linked& linked, std::shared_ptr<Shared> shared, std::function<Instant()> now)
    : sender_(linked.dtls.client_key, linked.dtls.client_salt),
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
    ThreadState st{linked.ice,
                   srtp::RtcpReceiver(linked.dtls.server_key, linked.dtls.server_salt),
                   linked.dtls.records,
                   std::make_shared<Shared>(),
                   std::move(*second),
                   linked.route,
                   now};
    std::shared_ptr<Shared> shared = st.shared;
    std::unique_ptr<Session> s(new Session(linked, shared, std::move(now)));
    try {
        s->thread_ = std::thread(run, std::move(st));
    } catch (const std::system_error& err) {
        shared->closed = true;
        return {nullptr, err.what()};
    }
    return {std::move(s), {}};
}

Session::~Session() { close(); }

std::optional<std::string> Session::check_open() const {
    if (!shared_->closed) return std::nullopt;
    std::lock_guard<std::mutex> lock(shared_->error_mutex);
    return shared_->error ? *shared_->error : std::string("WebRTC: the connection is closed");
}

std::optional<std::string> Session::video(std::string_view access_unit, uint64_t pts_ms) {
    if (auto e = check_open()) return e;
    if (!video_) return std::nullopt;
    const uint32_t ts = uint32_t(pts_ms * 90) + video_->packetizer.base_timestamp();
    const auto packets = video_->packetizer.h264(access_unit, ts);
    video_->last_packet = {now_(), ts};
    send_packets(packets);
    sender_report(video_);
    return std::nullopt;
}

std::optional<std::string> Session::audio(std::string_view opus, uint64_t pts_ms) {
    if (auto e = check_open()) return e;
    if (!audio_) return std::nullopt;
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
        if (p.size() < 12) continue;
        const uint32_t ssrc = read32(p, 8);
        const uint16_t seq = uint16_t(uint8_t(p[2]) << 8 | uint8_t(p[3]));
        auto protected_packet = sender_.protect_rtp(p);
        if (!protected_packet) continue;
        net_.send(*protected_packet, route_);
        shared_->history.push_back({ssrc, seq, std::move(*protected_packet)});
        if (shared_->history.size() > kHistory) shared_->history.pop_front();
    }
}

void Session::sender_report(std::optional<SendTrack>& track) {
    if (!track || !track->last_packet) return;
    const Instant now = now_();
    if (track->last_report && now - *track->last_report < std::chrono::seconds(1)) return;
    track->last_report = now;
    const double since = std::chrono::duration<double>(now - track->last_packet->first).count();
    const double ticks = std::clamp(double(track->clock_rate) * since, 0.0, 4294967295.0);
    const uint32_t ts = track->last_packet->second + uint32_t(ticks);
    const std::string sr = track->packetizer.sender_report(rtp::ntp_now(), ts, "tavun");
    if (auto p = sender_.protect_rtcp(sr)) net_.send(*p, route_);
}

void Session::close() {
    if (!shared_->closed.exchange(true)) {
        const SendTrack* first = video_ ? &*video_ : audio_ ? &*audio_ : nullptr;
        if (first) {
            std::string rtcp;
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
        net_.release();
    }
    if (thread_.joinable()) thread_.join();
}

}  // namespace tavun::webrtc::peer
