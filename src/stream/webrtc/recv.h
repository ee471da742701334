// stream/webrtc/recv: the receiving side's reordering and reassembly.
// `JitterBuffer` puts decrypted RTP packets back into SRTP index order, waits
// a bounded time for late ones, gives up gaps and lists the indexes to ask
// for again by NACK. `Depacketizer` rebuilds H.264 access units (RFC 6184,
// packetization mode 1: single NAL units, STAP-A, FU-A) from the popped
// entries and hands good units out as `Es` records with millisecond times.
// `RtpClock` turns RTP timestamps into milliseconds across wraps. Every
// object changes state per call; its owner (the receiver) serialises calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stream/receive.h"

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

}  // namespace tavun::webrtc::recv
