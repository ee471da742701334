// stream/webrtc/recv: the receiving side's reordering and reassembly.
// `JitterBuffer` puts decrypted RTP packets back into SRTP index order, waits
// a bounded time for late ones, gives up gaps and lists the indexes to ask
// for again by NACK. `Depacketizer` rebuilds H.264 access units (RFC 6184,
// packetization mode 1: single NAL units, STAP-A, FU-A) from the popped
// entries and hands good units out as `Es` records with millisecond times.
// `RtpClock` turns RTP timestamps into milliseconds across wraps.
// `RtcReceiver` is the live receiver of a linked receive-only connection:
// SRTP in, reordering, reassembly, Opus passed through or PCMU transcoded,
// NACK and PLI out, consent checks, and the end on an authenticated BYE or
// alert. Every object changes state per call; its owner serialises calls.
#pragma once

#include <chrono>
#include <deque>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <functional>
#include <memory>

#include "stream/receive.h"
#include "stream/webrtc/peer.h"
#include "stream/webrtc/sdp.h"
#include "stream/webrtc/srtp.h"

namespace tavun::opus {
class Encoder;
}

namespace tavun::webrtc::recv {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// A popped entry: a whole packet, or a gap marker when `gap` (one or more
// packets were given up).
struct Entry {
    bool gap = false;
    std::string packet;
};

class JitterBuffer {
public:
    // 250 ms for video, 80 ms for audio.
    explicit JitterBuffer(std::chrono::milliseconds hold) : hold_(hold) {}

    // A gap is given up at once when more than this many packets wait.
    static constexpr size_t kMaxWaiting = 600;
    // At most this many indexes past `next` are asked for again per call.
    static constexpr uint64_t kNackSpan = 256;
    // An index is asked for again only after this long.
    static constexpr std::chrono::milliseconds kNackRepeat{100};

    void insert(uint64_t index, std::string packet);
    std::vector<Entry> pop(Instant now);
    std::vector<uint64_t> missing(Instant now);

    bool started() const { return started_; }
    uint64_t next() const { return next_; }
    size_t waiting() const { return packets_.size(); }

private:
    std::chrono::milliseconds hold_;
    bool started_ = false;
    uint64_t next_ = 0;
    std::optional<Instant> gap_since_;
    std::map<uint64_t, Instant> nacked_;
    std::map<uint64_t, std::string> packets_;
};

// The fields of an RTP header (RFC 3550) and the payload after it, with the
// padding removed; nothing when the packet is not version 2 or its header,
// extension or padding does not fit.
struct RtpView {
    bool marker = false;
    uint8_t payload_type = 0;
    uint16_t sequence = 0;
    uint32_t timestamp = 0, ssrc = 0;
    std::string_view payload;
};
std::optional<RtpView> read_rtp(std::string_view packet);

// RTP timestamps to milliseconds on the receiver's time line: the first
// timestamp lands at `elapsed_ms` (the receiver's age), each later one moves
// by its signed 32-bit difference from the previous one.
class RtpClock {
public:
    explicit RtpClock(uint32_t rate) : rate_(rate) {}
    int64_t convert(uint32_t timestamp, int64_t elapsed_ms);

private:
    bool started_ = false;
    uint32_t last_ = 0, rate_;
    int64_t ticks_ = 0, base_ = 0;
};

class Depacketizer {
public:
    // Takes one popped video entry and appends the finished packets to
    // `out`. `elapsed_ms` is the receiver's age, read when a unit's first
    // time is taken. True when a picture loss indication should be sent.
    bool feed(const Entry& entry, int64_t elapsed_ms, std::vector<stream::receive::Es>& out);

    bool need_key() const { return need_key_; }

private:
    struct Unit {
        std::vector<std::string> nals;
        uint32_t timestamp;
        bool damaged;
    };
    void complete();
    bool handle(Unit& unit, int64_t elapsed_ms, std::vector<stream::receive::Es>& out);

    std::vector<std::string> nals_;
    std::optional<std::string> fu_;
    bool active_ = false, damaged_ = false, need_key_ = true;
    uint32_t timestamp_ = 0;
    std::string sps_, pps_;
    std::optional<std::vector<uint8_t>> last_config_;
    RtpClock clock_{90000};
    int64_t last_dts_ = INT64_MIN;
    std::vector<Unit> completed_;
};

// The receiver's RTCP: a generic NACK of the missing indexes (their low 16
// bits, packed as PID and BLP), a receiver report over the sources.
std::string nack_packet(uint32_t ssrc, uint32_t media_ssrc, const std::vector<uint64_t>& missing);
std::string receiver_report(uint32_t ssrc, const std::map<uint32_t, uint64_t>& sources);

class RtcReceiver final : public stream::receive::Receive {
public:
    // `now` is the clock of the timers (a test seam).
    RtcReceiver(peer::Linked linked, const sdp::Remote& remote, std::chrono::milliseconds limit,
                std::function<void()> on_close = nullptr, std::function<Instant()> now = [] { return Clock::now(); });
    ~RtcReceiver() override;
    RtcReceiver(const RtcReceiver&) = delete;
    RtcReceiver& operator=(const RtcReceiver&) = delete;

    stream::receive::Next next() override;
    void close();
    uint32_t ssrc() const { return ssrc_; }

    static constexpr size_t kMaxReportBlocks = 31;
    static constexpr std::chrono::milliseconds kPliInterval{500};
    static constexpr size_t kConsentChecksKept = 16;

private:
    // True when the stream ended.
    bool handle(std::string_view d, const net::Route& from, Instant now);
    void drain(Instant now);
    void send_pli(Instant now);
    void send_rtcp(const std::string& plain);
    void transcode_pcmu(std::string_view payload, int64_t pts);
    int64_t elapsed_ms(Instant now) const;

    net::Net net_;
    net::Route route_;
    stun::IceParams ice_;
    dtls::Dtls dtls_;
    srtp::RtpReceiver rtp_in_;
    srtp::RtcpReceiver rtcp_in_;
    srtp::Sender sender_;
    JitterBuffer video_buffer_{std::chrono::milliseconds(250)}, audio_buffer_{std::chrono::milliseconds(80)};
    Depacketizer depacketizer_;
    RtpClock audio_clock_;
    std::deque<stream::receive::Es> queue_;
    std::map<uint32_t, uint64_t> sources_;
    std::optional<uint32_t> video_ssrc_, audio_ssrc_;
    std::vector<uint8_t> h264_types_;
    std::optional<uint8_t> opus_type_, pcmu_type_;
    uint32_t ssrc_ = 0;
    Instant created_, last_heard_, next_check_, last_report_;
    std::optional<Instant> last_pli_;
    std::chrono::milliseconds limit_;
    bool opus_announced_ = false, closed_ = false;
    std::unique_ptr<opus::Encoder> pcmu_encoder_;
    std::optional<int64_t> pcmu_start_;
    std::function<void()> on_close_;
    std::function<Instant()> now_;
    std::deque<stun::TransactionId> checks_;
};

// G.711 µ-law to a 16-bit sample.
int16_t mulaw_decode(uint8_t byte);

}  // namespace tavun::webrtc::recv
