#include "stream/webrtc/recv.h"

#include <utility>

#include "stream/h264.h"

namespace tavun::webrtc::recv {

using stream::receive::Es;

// ---- jitter buffer -------------------------------------------------------------

void JitterBuffer::insert(uint64_t index, std::string packet) {
    if (!started_) {
        started_ = true;
        next_ = index;
    }
    if (index < next_) return;  // its gap was given up already
    packets_[index] = std::move(packet);
}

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
        if (!gap_since_) gap_since_ = now;
        if (packets_.size() > kMaxWaiting || now - *gap_since_ >= hold_) {
            out.push_back({true, {}});
            next_ = packets_.begin()->first;
            gap_since_.reset();
            continue;
        }
        break;
    }
    nacked_.erase(nacked_.begin(), nacked_.lower_bound(next_));
    return out;
}

std::vector<uint64_t> JitterBuffer::missing(Instant now) {
    std::vector<uint64_t> out;
    if (!started_ || packets_.empty()) return out;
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

std::optional<RtpView> read_rtp(std::string_view p) {
    if (p.size() < 12 || (uint8_t(p[0]) & 0xC0) != 0x80) return std::nullopt;
    const uint8_t b0 = uint8_t(p[0]);
    size_t header = 12 + 4 * size_t(b0 & 0x0F);
    if (b0 & 0x10) {
        if (header + 4 > p.size()) return std::nullopt;
        header += 4 + 4 * size_t(be16(p, header + 2));
    }
    size_t end = p.size();
    if (b0 & 0x20) {
        const size_t pad = uint8_t(p.back());
        if (pad > end) return std::nullopt;
        end -= pad;
    }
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
        ticks_ += static_cast<int32_t>(timestamp - last_);
    }
    last_ = timestamp;
    return base_ + ticks_ * 1000 / int64_t(rate_);
}

// ---- H.264 depacketiser --------------------------------------------------------

void Depacketizer::complete() {
    if (!active_) return;
    const bool damaged = damaged_ || fu_.has_value();
    damaged_ = false;
    fu_.reset();
    active_ = false;
    completed_.push_back({std::move(nals_), timestamp_, damaged});
    nals_.clear();
}

bool Depacketizer::feed(const Entry& entry, int64_t elapsed_ms, std::vector<Es>& out) {
    bool pli = false;
    if (entry.gap) {
        damaged_ = true;
        fu_.reset();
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

bool Depacketizer::handle(Unit& unit, int64_t elapsed_ms, std::vector<Es>& out) {
    if (unit.damaged) {
        need_key_ = true;
        return true;
    }
    bool key = false;
    for (const std::string& n : unit.nals) {
        const uint8_t t = stream::h264::nal_type(n);
        if (t == 7) sps_ = n;
        if (t == 8) pps_ = n;
        if (t == 5) key = true;
    }
    if (!key && need_key_) return true;
    if (sps_.empty() || pps_.empty()) return true;
    need_key_ = false;
    std::vector<uint8_t> config = stream::h264::avcc_record(std::vector<uint8_t>(sps_.begin(), sps_.end()),
                                                            std::vector<uint8_t>(pps_.begin(), pps_.end()));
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
        if (t == 7 || t == 8 || t == 9) continue;
        const uint32_t len = static_cast<uint32_t>(n.size());
        for (int shift = 24; shift >= 0; shift -= 8) avcc.push_back(static_cast<uint8_t>(len >> shift));
        avcc.insert(avcc.end(), n.begin(), n.end());
    }
    if (avcc.empty()) return false;
    const int64_t pts = clock_.convert(unit.timestamp, elapsed_ms);
    const int64_t dts = pts > last_dts_ ? pts : last_dts_ + 1;
    last_dts_ = dts;
    out.push_back(Es::video(std::move(avcc), dts, pts, key));
    return false;
}

}  // namespace tavun::webrtc::recv
