/*
 * Turns the datagrams of a linked WebRTC connection into queued video and audio records, driven by
 * calls to `next`. A pass of its loop serves the queue, runs the timers, reads one datagram and
 * gives it to `handle`, which files decrypted RTP in a jitter buffer under its SRTP index. `drain`
 * then pops what is in order, sends video through `Depacketizer` and audio through its clock, and
 * asks for losses by NACK or a key frame by PLI. No thread runs here, so the timers stand still
 * while nobody calls `next`.
 */
#include "stream/webrtc/recv.h"

#include <utility>

#include <algorithm>

#include "opus/opus_codec.h"
#include "stdlib_math/random.h"
#include "stream/h264.h"
#include "stream/webrtc/dtls_record.h"

namespace tavun::webrtc::recv {

using stream::receive::Es;

// ---- jitter buffer -------------------------------------------------------------

void JitterBuffer::insert(uint64_t index, std::string packet) {
    // The first packet to arrive fixes the start: if 101 comes before 100, `next_` becomes 101 and
    // 100 is dropped.
    if (!started_) {
        started_ = true;
        next_ = index;
    }
    if (index < next_) return;  // its gap was given up already
    // A duplicate that is still waiting is overwritten, so one index never yields two entries.
    packets_[index] = std::move(packet);
}

// Releases the packets that are ready, then decides whether the hole before the rest has been
// waited for long enough. With `next_` at 10 and 12, 13, 15 waiting, an expired hold yields one
// gap marker, 12 and 13, and then a fresh wait starts for 14.
std::vector<Entry> JitterBuffer::pop(Instant now) {
    std::vector<Entry> out;
    if (!started_) return out;
    for (;;) {
        // Stored indexes are never below `next_`, so the first is the one
        // expected when it is there at all.
        while (!packets_.empty() && packets_.begin()->first == next_) {
            out.push_back({false, std::move(packets_.begin()->second)});
            packets_.erase(packets_.begin());
            ++next_;
            gap_since_.reset();
        }
        if (packets_.empty()) break;
        // The wait is measured from the first `pop` that sees the hole, not from the arrival of
        // the packet behind it.
        if (!gap_since_) gap_since_ = now;
        if (packets_.size() > kMaxWaiting || now - *gap_since_ >= hold_) {
            out.push_back({true, {}});
            next_ = packets_.begin()->first;
            gap_since_.reset();
            continue;
        }
        break;
    }
    // Indexes below `next_` can no longer be asked for; dropping their request times keeps the map
    // from growing with the stream.
    nacked_.erase(nacked_.begin(), nacked_.lower_bound(next_));
    return out;
}

std::vector<uint64_t> JitterBuffer::missing(Instant now) {
    std::vector<uint64_t> out;
    if (!started_ || packets_.empty()) return out;
    // Nothing after the highest waiting index is known to be lost. With `next_` at 10 and 12 and
    // 14 waiting, the result is 10, 11 and 13.
    const uint64_t end = std::min(packets_.rbegin()->first, next_ + kNackSpan);
    for (uint64_t i = next_; i < end; ++i) {
        if (packets_.count(i)) continue;
        auto it = nacked_.find(i);
        if (it != nacked_.end() && now - it->second <= kNackRepeat) continue;
        nacked_[i] = now;
        out.push_back(i);
    }
    return out;
}

// ---- RTP header and clock ------------------------------------------------------

namespace {
uint32_t be32(std::string_view b, size_t at) {
    return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
           uint8_t(b[at + 3]);
}
uint16_t be16(std::string_view b, size_t at) { return uint16_t(uint8_t(b[at]) << 8 | uint8_t(b[at + 1])); }
}  // namespace

// Each length is checked before the bytes it covers are read. The payload is a view into `p`, so
// it must not outlive the packet's bytes.
std::optional<RtpView> read_rtp(std::string_view p) {
    if (p.size() < 12 || (uint8_t(p[0]) & 0xC0) != 0x80) return std::nullopt;
    const uint8_t b0 = uint8_t(p[0]);
    size_t header = 12 + 4 * size_t(b0 & 0x0F);
    if (b0 & 0x10) {
        if (header + 4 > p.size()) return std::nullopt;
        // The extension length counts 32-bit words after its own 4 bytes: a length of 3 adds 16
        // bytes.
        header += 4 + 4 * size_t(be16(p, header + 2));
    }
    size_t end = p.size();
    if (b0 & 0x20) {
        const size_t pad = uint8_t(p.back());
        if (pad > end) return std::nullopt;
        end -= pad;
    }
    // Stops the subtraction below from wrapping when sources, extension and padding overlap.
    // Equality is allowed and gives an empty payload.
    if (header > end) return std::nullopt;
    RtpView v;
    v.marker = (uint8_t(p[1]) & 0x80) != 0;
    v.payload_type = uint8_t(p[1]) & 0x7F;
    v.sequence = be16(p, 2);
    v.timestamp = be32(p, 4);
    v.ssrc = be32(p, 8);
    v.payload = p.substr(header, end - header);
    return v;
}

int64_t RtpClock::convert(uint32_t timestamp, int64_t elapsed_ms) {
    if (!started_) {
        started_ = true;
        base_ = elapsed_ms;
        ticks_ = 0;
    } else {
        // The unsigned subtraction wraps and the cast restores the sign: from 4294966296 to 8000
        // is +9000 ticks, and a slightly older timestamp gives a small negative step.
        ticks_ += static_cast<int32_t>(timestamp - last_);
    }
    last_ = timestamp;
    // Dividing the running total keeps rounding from adding up: at rate 90000, three steps of 3003
    // give 33, 66 and 100 ms, not 99.
    return base_ + ticks_ * 1000 / int64_t(rate_);
}

// ---- H.264 depacketiser --------------------------------------------------------

void Depacketizer::complete() {
    // With no packet since the last completion there is no unit to close, and `damaged_` stays set
    // for the next one.
    if (!active_) return;
    // A fragmented NAL unit still open here never got its end, so the access unit counts as
    // damaged even without a gap marker.
    const bool damaged = damaged_ || fu_.has_value();
    damaged_ = false;
    fu_.reset();
    active_ = false;
    completed_.push_back({std::move(nals_), timestamp_, damaged});
    nals_.clear();
}

// One packet can finish two units: a new timestamp closes the old unit if its marker never came,
// and the packet's own marker closes the new one. Both wait in `completed_` and pass through
// `handle` in order.
bool Depacketizer::feed(const Entry& entry, int64_t elapsed_ms, std::vector<Es>& out) {
    bool pli = false;
    if (entry.gap) {
        damaged_ = true;
        fu_.reset();
        // Later pictures may refer to the lost one, so they are held back until a key frame even
        // when their own packets are complete.
        need_key_ = true;
        pli = true;
    } else if (const auto rtp = read_rtp(entry.packet)) {
        if (active_ && rtp->timestamp != timestamp_) complete();
        active_ = true;
        timestamp_ = rtp->timestamp;
        const std::string_view pl = rtp->payload;
        if (!pl.empty()) {
            const uint8_t type = uint8_t(pl[0]) & 0x1F;
            if (type >= 1 && type <= 23) {
                nals_.emplace_back(pl);
            } else if (type == 24 && pl.size() > 2) {
                size_t at = 1;
                while (at + 2 <= pl.size()) {
                    const size_t size = be16(pl, at);
                    at += 2;
                    // A zero size, or one running past the payload, condemns the whole access
                    // unit, including the NAL units already split off.
                    if (size == 0 || size > pl.size() - at) {
                        damaged_ = true;
                        break;
                    }
                    nals_.emplace_back(pl.substr(at, size));
                    at += size;
                }
            } else if (type == 28 && pl.size() > 1) {
                const uint8_t fu_header = uint8_t(pl[1]);
                bool take = true;
                if (fu_header & 0x80) {
                    if (fu_) damaged_ = true;
                    // The original NAL header is rebuilt from the top three bits of the indicator
                    // and the type in the FU header: 0x7C and 0x85 give 0x65, a type 5 unit.
                    fu_ = std::string(1, char((uint8_t(pl[0]) & 0xE0) | (fu_header & 0x1F)));
                } else if (!fu_) {
                    damaged_ = true;
                    take = false;
                }
                if (take) {
                    fu_->append(pl.substr(2));
                    if (fu_header & 0x40) {
                        nals_.push_back(std::move(*fu_));
                        fu_.reset();
                    }
                }
            }
        }
        if (rtp->marker) complete();
    }
    std::vector<Unit> units = std::move(completed_);
    completed_.clear();
    for (Unit& u : units) pli |= handle(u, elapsed_ms, out);
    return pli;
}

// Returns true, asking for a PLI, when the unit is damaged, when a key frame is still awaited, or
// when a parameter set has not been seen. Otherwise it emits the configuration if needed and then
// the picture.
bool Depacketizer::handle(Unit& unit, int64_t elapsed_ms, std::vector<Es>& out) {
    if (unit.damaged) {
        need_key_ = true;
        return true;
    }
    bool key = false;
    for (const std::string& n : unit.nals) {
        const uint8_t t = stream::h264::nal_type(n);
        // Parameter sets are kept even when the unit is then refused, so ones sent ahead of a key
        // frame still serve it.
        if (t == 7) sps_ = n;
        if (t == 8) pps_ = n;
        if (t == 5) key = true;
    }
    if (!key && need_key_) return true;
    if (sps_.empty() || pps_.empty()) return true;
    need_key_ = false;
    std::vector<uint8_t> config = stream::h264::avcc_record(std::vector<uint8_t>(sps_.begin(), sps_.end()),
                                                            std::vector<uint8_t>(pps_.begin(), pps_.end()));
    // The decoder configuration precedes the first picture and is repeated only when its bytes
    // change.
    if (!last_config_ || *last_config_ != config) {
        last_config_ = config;
        out.push_back(Es::video_config(std::move(config)));
    }
    // Length-prefixed units straight from the received ones: the same bytes
    // as joining them behind start codes and converting, without splitting
    // a unit again at start-code-like bytes inside it.
    std::vector<uint8_t> avcc;
    for (const std::string& n : unit.nals) {
        const uint8_t t = stream::h264::nal_type(n);
        // Parameter sets travel in the configuration, and type 9 is only a delimiter. A unit made
        // of nothing else yields no record and is no loss.
        if (t == 7 || t == 8 || t == 9) continue;
        const uint32_t len = static_cast<uint32_t>(n.size());
        for (int shift = 24; shift >= 0; shift -= 8) avcc.push_back(static_cast<uint8_t>(len >> shift));
        avcc.insert(avcc.end(), n.begin(), n.end());
    }
    if (avcc.empty()) return false;
    const int64_t pts = clock_.convert(unit.timestamp, elapsed_ms);
    // Decode times must rise strictly, so a time that repeats is pushed on: pts 33, 33 gives dts
    // 33, 34.
    const int64_t dts = pts > last_dts_ ? pts : last_dts_ + 1;
    last_dts_ = dts;
    out.push_back(Es::video(std::move(avcc), dts, pts, key));
    return false;
}

// ---- RTCP of the receiver --------------------------------------------------------

namespace {
void put32(std::string& s, uint32_t v) { s += char(v >> 24), s += char(v >> 16), s += char(v >> 8), s += char(v); }
void put16(std::string& s, uint16_t v) { s += char(v >> 8), s += char(v); }
}  // namespace

// Packs indexes in the rising order `missing` returns them. Each entry names one sequence number
// and, in a 16-bit mask, the following 16: 10, 11, 13, 40 become (10, 0x0005) and (40, 0). The
// 16-bit difference also holds across the wrap from 65535 to 0.
std::string nack_packet(uint32_t ssrc, uint32_t media_ssrc, const std::vector<uint64_t>& missing) {
    std::vector<std::pair<uint16_t, uint16_t>> entries;
    for (uint64_t index : missing) {
        const uint16_t seq = uint16_t(index);
        if (!entries.empty()) {
            const uint16_t diff = uint16_t(seq - entries.back().first);
            if (diff >= 1 && diff <= 16) {
                entries.back().second |= uint16_t(1u << (diff - 1));
                continue;
            }
        }
        entries.emplace_back(seq, 0);
    }
    std::string p;
    p += char(0x81), p += char(205);
    put16(p, uint16_t(2 + entries.size()));
    put32(p, ssrc);
    put32(p, media_ssrc);
    for (const auto& [pid, blp] : entries) put16(p, pid), put16(p, blp);
    return p;
}

std::string receiver_report(uint32_t ssrc, const std::map<uint32_t, uint64_t>& sources) {
    const size_t rc = std::min(sources.size(), RtcReceiver::kMaxReportBlocks);
    std::string p;
    p += char(0x80 | rc), p += char(201);
    // RTCP lengths are in 32-bit words less one: one source gives 7, for 32 bytes in all. With
    // more than 31 sources, the lowest SSRCs are reported, because the count field has five bits.
    put16(p, uint16_t(6 * rc + 1));
    put32(p, ssrc);
    size_t n = 0;
    for (const auto& [source, highest] : sources) {
        if (n++ == rc) break;
        put32(p, source);
        put32(p, 0);
        put32(p, uint32_t(highest));
        p.append(12, '\0');
    }
    return p;
}

// Undoes the bit inversion, then rebuilds the magnitude from mantissa, bias 0x84 and exponent.
// 0xFF gives 0; 0x00 gives (0x78 + 0x84) << 7 = 32256, less 132 and negated: -32124.
int16_t mulaw_decode(uint8_t byte) {
    const uint8_t u = uint8_t(~byte);
    int t = ((u & 0x0F) << 3) + 0x84;
    t <<= (u & 0x70) >> 4;
    return int16_t((u & 0x80) ? (0x84 - t) : (t - 0x84));
}

// ---- RtcReceiver -------------------------------------------------------------------

RtcReceiver::RtcReceiver(peer::Linked linked, const sdp::Remote& remote, std::chrono::milliseconds limit,
                         std::function<void()> on_close, std::function<Instant()> now)
    : net_(std::move(linked.net)),
      route_(linked.route),
      ice_(linked.ice),
      dtls_(std::move(linked.dtls)),
      rtp_in_(dtls_.remote_key(), dtls_.remote_salt()),
      rtcp_in_(dtls_.remote_key(), dtls_.remote_salt()),
      sender_(dtls_.local_key(), dtls_.local_salt()),
      audio_clock_(48000),
      limit_(limit),
      on_close_(std::move(on_close)),
      now_(std::move(now)) {
    // Every H.264 payload type is accepted, while audio takes the first type of each codec. The
    // SRTP contexts above read keys from `dtls_`, so that member must stay declared before them.
    for (const auto& [pt, name] : remote.receive_codecs(sdp::Kind::Video))
        if (name == "H264") h264_types_.push_back(pt);
    for (const auto& [pt, name] : remote.receive_codecs(sdp::Kind::Audio)) {
        if (name == "OPUS" && !opus_type_) opus_type_ = pt;
        if (name == "PCMU" && !pcmu_type_) pcmu_type_ = pt;
    }
    if (!opus_type_) audio_clock_ = RtpClock(8000);
    uint8_t r[4];
    stdlib_math::os_random(r, sizeof r);
    // Forcing the lowest bit on keeps the SSRC from being zero.
    ssrc_ = (uint32_t(r[0]) << 24 | uint32_t(r[1]) << 16 | uint32_t(r[2]) << 8 | r[3]) | 1u;
    // A short read timeout brings `next` back to its timers while the peer is quiet.
    net_.set_read_timeout(std::chrono::milliseconds(10));
    created_ = last_heard_ = next_check_ = last_report_ = now_();
}

RtcReceiver::~RtcReceiver() { close(); }

int64_t RtcReceiver::elapsed_ms(Instant now) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - created_).count();
}

void RtcReceiver::send_rtcp(const std::string& plain) {
    if (auto p = sender_.protect_rtcp(plain)) net_.send(*p, route_);
}

void RtcReceiver::send_pli(Instant now) {
    if (!video_ssrc_) return;
    // `drain` may ask on every packet while a key frame is awaited; this limits the requests to
    // one per 500 ms.
    if (last_pli_ && now - *last_pli_ < kPliInterval) return;
    last_pli_ = now;
    // The explicit length is needed because the header contains a zero byte, which would end a
    // plain C string.
    std::string p("\x81\xce\x00\x02", 4);
    put32(p, ssrc_);
    put32(p, *video_ssrc_);
    send_rtcp(p);
}

void RtcReceiver::close() {
    if (closed_) return;
    // Set first, so a second call, the destructor, or a callback that calls `close` again finds
    // nothing left to do. The farewells must go out before the socket is released.
    closed_ = true;
    std::string bye("\x81\xcb\x00\x01", 4);
    put32(bye, ssrc_);
    send_rtcp(bye);
    net_.send(dtls_.close_notify(), route_);
    net_.release();
    if (on_close_) {
        auto f = std::move(on_close_);
        on_close_ = nullptr;
        f();
    }
}

stream::receive::Next RtcReceiver::next() {
    char buf[4096];
    for (;;) {
        // The queue comes before the closed check, so the empty result that marks the end follows
        // the last queued record.
        if (!queue_.empty()) {
            stream::receive::Es e = std::move(queue_.front());
            queue_.pop_front();
            return std::optional<stream::receive::Es>(std::move(e));
        }
        if (closed_) return std::optional<stream::receive::Es>();
        const Instant now = now_();
        if (now >= next_check_) {
            auto [id, bytes] = stun::check_request(ice_, false);
            net_.send(bytes, route_);
            checks_.push_back(id);
            // With a check every 2 seconds, 16 kept ids accept answers up to about half a minute
            // late.
            if (checks_.size() > kConsentChecksKept) checks_.pop_front();
            next_check_ = now + std::chrono::seconds(2);
        }
        if (now - last_report_ > std::chrono::seconds(1) && !sources_.empty()) {
            last_report_ = now;
            send_rtcp(receiver_report(ssrc_, sources_));
        }
        // The silence limit is never below 5 seconds: a `limit_` of 2 seconds still waits 5.
        if (now - last_heard_ > std::max<std::chrono::milliseconds>(limit_, std::chrono::seconds(5)))
            return support::fail("WebRTC: the peer stopped sending");
        const net::RecvResult got = net_.recv(buf, sizeof buf);
        if (got.error) {
            if (!net::transient(*got.error))
                return support::fail("WebRTC: UDP receive failed: " + got.error->text);
            // Draining without a new packet lets hold times expire and NACKs repeat while nothing
            // arrives.
            drain(now);
            continue;
        }
        if (!got.got) continue;
        if (handle(std::string_view(buf, got.got->length), got.got->route, now)) {
            close();
            continue;  // what was queued before the end still goes out
        }
        drain(now);
    }
}

bool RtcReceiver::handle(std::string_view d, const net::Route& from, Instant now) {
    if (const auto m = stun::Message::parse(d)) {
        // Checks are answered wherever they come from, with the reply going back to that route;
        // media is taken from `route_` alone.
        if (const auto answer = stun::answer_check(ice_, *m, from.addr, from.via_relay)) {
            net_.send(answer->response, from);
            last_heard_ = now;
        } else if (m->message_type() == stun::kBindingSuccess && from == route_ &&
                   std::find(checks_.begin(), checks_.end(), m->transaction_id()) != checks_.end() &&
                   m->check_integrity(ice_.remote_pwd)) {
            last_heard_ = now;
        }
        return false;
    }
    if (!(from == route_) || d.empty()) return false;
    const uint8_t first = uint8_t(d[0]);
    if (dtls::is_dtls(d)) {
        // The client lost the server's last flight: it goes again. Only an
        // alert that opens under the link's keys ends the stream.
        if (dtls_.repeats_handshake(d)) net_.send(dtls_.final_flight, route_);
        for (const dtls::Record& r : dtls::parse_records(d, dtls_.records))
            if (r.epoch == 1 && r.type == dtls::kAlert) return true;
        return false;
    }
    if (first < 128 || first > 191 || d.size() <= 11) return false;
    // RTP and RTCP share the port. A second byte from 192 to 223 marks RTCP.
    if ((uint8_t(d[1]) & 0xE0) == 0xC0) {
        const auto rtcp = rtcp_in_.unprotect(d);
        if (!rtcp) return false;  // not the peer's: no traffic
        last_heard_ = now;
        for (size_t at = 0; at + 4 <= rtcp->size();) {
            if (uint8_t((*rtcp)[at + 1]) == 203) return true;
            // Steps through a compound packet by each part's length. The added one makes a step at
            // least 4 bytes, so the loop ends.
            at += 4 * (size_t(size_t(uint8_t((*rtcp)[at + 2])) << 8 | uint8_t((*rtcp)[at + 3])) + 1);
        }
        return false;
    }
    auto u = rtp_in_.unprotect(d);
    if (!u) return false;  // not the peer's: no traffic
    last_heard_ = now;
    const auto h = read_rtp(u->packet);
    if (!h) return false;
    auto [it, fresh] = sources_.emplace(h->ssrc, u->index);
    if (!fresh && u->index > it->second) it->second = u->index;
    if (std::find(h264_types_.begin(), h264_types_.end(), h->payload_type) != h264_types_.end()) {
        video_ssrc_ = h->ssrc;
        // `h->payload` points into `u->packet`, so it must not be read after this move.
        video_buffer_.insert(u->index, std::move(u->packet));
    } else if (h->payload_type == opus_type_ || h->payload_type == pcmu_type_) {
        audio_ssrc_ = h->ssrc;
        audio_buffer_.insert(u->index, std::move(u->packet));
    }
    return false;
}

void RtcReceiver::transcode_pcmu(std::string_view payload, int64_t pts) {
    // The encoder is made on the first PCMU packet, and that packet's time becomes the zero of the
    // encoder's own time line. If creation fails the packet is dropped and the next one tries
    // again.
    if (!pcmu_encoder_) {
        auto e = opus::Encoder::create(8000, 1, 32000);
        if (!e) return;
        pcmu_encoder_ = std::move(e.value());
        pcmu_start_ = pts;
    }
    if (!pcmu_start_) pcmu_start_ = pts;
    std::vector<int16_t> pcm;
    pcm.reserve(payload.size());
    for (char c : payload) pcm.push_back(mulaw_decode(uint8_t(c)));
    auto packets = pcmu_encoder_->encode(pcm, uint64_t(std::max<int64_t>(0, pts - *pcmu_start_)));
    if (!packets) return;
    if (!opus_announced_) {
        stream::receive::AudioFormat f;
        f.kind = stream::receive::AudioFormat::Opus;
        f.bytes = opus::head(pcmu_encoder_->encoder_channels(), pcmu_encoder_->delay());
        queue_.push_back(stream::receive::Es::audio_config(std::move(f)));
        opus_announced_ = true;
    }
    // Encoder times count from `pcmu_start_`, which is added back here.
    for (auto& p : packets.value()) queue_.push_back(stream::receive::Es::audio_frame(std::move(p.data), *pcmu_start_ + int64_t(p.pts_ms)));
}

void RtcReceiver::drain(Instant now) {
    std::vector<stream::receive::Es> out;
    bool pli = false;
    for (const Entry& e : video_buffer_.pop(now)) pli |= depacketizer_.feed(e, elapsed_ms(now), out);
    for (auto& e : out) queue_.push_back(std::move(e));
    for (const Entry& e : audio_buffer_.pop(now)) {
        // A lost audio packet needs no record: the clock follows timestamp differences, so the
        // next packet still lands at its right time.
        if (e.gap) continue;
        const auto h = read_rtp(e.packet);
        if (!h) continue;
        const int64_t pts = audio_clock_.convert(h->timestamp, elapsed_ms(now));
        if (h->payload_type == opus_type_) {
            if (!opus_announced_) {
                stream::receive::AudioFormat f;
                f.kind = stream::receive::AudioFormat::Opus;
                f.bytes = opus::head(2, 0);
                queue_.push_back(stream::receive::Es::audio_config(std::move(f)));
                opus_announced_ = true;
            }
            queue_.push_back(stream::receive::Es::audio_frame(stream::receive::Bytes(h->payload.begin(), h->payload.end()), pts));
        } else if (h->payload_type == pcmu_type_) {
            transcode_pcmu(h->payload, pts);
        }
    }
    // Must follow the pops above, so that indexes just given up are not asked for.
    if (video_ssrc_)
        if (const auto m = video_buffer_.missing(now); !m.empty()) send_rtcp(nack_packet(ssrc_, *video_ssrc_, m));
    if (audio_ssrc_)
        if (const auto m = audio_buffer_.missing(now); !m.empty()) send_rtcp(nack_packet(ssrc_, *audio_ssrc_, m));
    if (pli || (depacketizer_.need_key() && video_ssrc_)) send_pli(now);
}

}  // namespace tavun::webrtc::recv
