// stream/webrtc/rtp: the sending side's RTP (RFC 3550) - H.264 access units
// in packetization mode 1 (single NAL unit packets and FU-A fragments, RFC
// 6184) and one audio frame per packet - the RTCP sender report with its
// CNAME, and the reader of the receiver's feedback (generic NACK, PLI, FIR).
// A Packetizer changes state per call; its owner serialises calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavun::webrtc::rtp {

// The largest NAL unit sent whole; longer ones become FU-A fragments whose
// payloads are at most this long too.
inline constexpr size_t kMaxPayload = 1100;

class Packetizer {
public:
    // SSRC (never 0), a 15-bit first sequence number and the base timestamp
    // come from the system random source (raises when it cannot deliver).
    explicit Packetizer(uint8_t payload_type);

    std::vector<std::string> h264(std::string_view access_unit, uint32_t timestamp);
    std::string audio(std::string_view frame, uint32_t timestamp) { return packet(false, timestamp, frame); }
    std::string packet(bool marker, uint32_t timestamp, std::string_view payload);
    // Sender report and source description with the CNAME (at most 255 bytes).
    std::string sender_report(uint64_t ntp, uint32_t rtp_timestamp, std::string_view cname) const;

    uint32_t ssrc() const { return ssrc_; }
    uint16_t sequence() const { return sequence_; }
    uint32_t base_timestamp() const { return base_timestamp_; }
    uint32_t last_timestamp() const { return last_timestamp_; }
    uint32_t packet_count() const { return packets_; }
    uint32_t octet_count() const { return octets_; }
    uint8_t payload_type() const { return payload_type_; }
    void set_payload_type(uint8_t pt) { payload_type_ = pt; }
    // Test seam: the next sequence number.
    void set_sequence(uint16_t seq) { sequence_ = seq; }

private:
    uint32_t ssrc_ = 0, packets_ = 0, octets_ = 0, last_timestamp_ = 0, base_timestamp_ = 0;
    uint16_t sequence_ = 0;
    uint8_t payload_type_ = 0;
};

// The wall clock as a 64-bit NTP timestamp.
uint64_t ntp_now();

struct Nack {
    std::vector<uint16_t> sequences;
    uint32_t media_ssrc = 0;
    bool operator==(const Nack&) const = default;
};
struct Keyframe {
    uint32_t ssrc = 0;
    bool operator==(const Keyframe&) const = default;
};
using Feedback = std::variant<Nack, Keyframe>;

// The feedback events of a compound RTCP packet, in packet order.
std::vector<Feedback> feedback(std::string_view rtcp);

}  // namespace tavun::webrtc::rtp
