// RTP packets of H.264 and audio, the RTCP sender report and feedback.
#include "stream/webrtc/rtp.h"

#include <chrono>

#include "stdlib_math/random.h"
#include "stream/h264.h"

namespace tavun::webrtc::rtp {

namespace {

// Appends the high byte first, because RTP and RTCP fields are big-endian; put32 builds on this,
// so 0x01020304 goes out as 01 02 03 04.
void put16(std::string& s, uint16_t v) {
    s.push_back(static_cast<char>(v >> 8));
    s.push_back(static_cast<char>(v));
}
void put32(std::string& s, uint32_t v) {
    put16(s, static_cast<uint16_t>(v >> 16));
    put16(s, static_cast<uint16_t>(v));
}
// Reads two bytes without a bounds check: the caller must have made sure that at + 1 lies inside
// s, as feedback does with its length tests.
uint16_t be16(std::string_view s, size_t at) {
    return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) | static_cast<uint8_t>(s[at + 1]));
}
uint32_t be32(std::string_view s, size_t at) { return (uint32_t{be16(s, at)} << 16) | be16(s, at + 2); }

}  // namespace

Packetizer::Packetizer(uint8_t payload_type) : payload_type_(payload_type) {
    uint8_t r[10];
    stdlib_math::os_random(r, sizeof r);
    // Setting the lowest bit keeps the SSRC from ever being 0.
    ssrc_ = ((uint32_t{r[0]} << 24) | (uint32_t{r[1]} << 16) | (uint32_t{r[2]} << 8) | r[3]) | 1u;
    // The top bit stays clear, so the first sequence number is at most 32767 and at least 32768
    // packets go out before the 16-bit counter wraps to 0.
    sequence_ = static_cast<uint16_t>(((r[4] & 0x7F) << 8) | r[5]);
    base_timestamp_ = (uint32_t{r[6]} << 24) | (uint32_t{r[7]} << 16) | (uint32_t{r[8]} << 8) | r[9];
}

// Each call uses up one sequence number and updates the totals that sender_report later sends, so
// a packet built here counts as sent.
std::string Packetizer::packet(bool marker, uint32_t timestamp, std::string_view payload) {
    std::string p;
    p.reserve(12 + payload.size());
    // 0x80 is RTP version 2 with no padding, no extension and no contributing sources, which makes
    // the header exactly 12 bytes.
    p.push_back('\x80');
    p.push_back(static_cast<char>((marker ? 0x80 : 0) | (payload_type_ & 0x7F)));
    put16(p, sequence_);
    put32(p, timestamp);
    put32(p, ssrc_);
    p.append(payload);
    ++sequence_;
    ++packets_;
    // Only payload bytes count, not the 12 header bytes, as the sender report's octet field
    // requires; the sum wraps modulo 2^32.
    octets_ += static_cast<uint32_t>(payload.size());
    last_timestamp_ = timestamp;
    return p;
}

std::vector<std::string> Packetizer::h264(std::string_view access_unit, uint32_t timestamp) {
    // Access unit delimiters (type 9) and empty units are dropped before packetizing, so that
    // last_unit below refers to a unit that is really sent and the marker bit is not lost.
    std::vector<std::string_view> units;
    for (std::string_view u : stream::h264::nal_units(access_unit))
        if (!u.empty() && stream::h264::nal_type(u) != 9) units.push_back(u);
    std::vector<std::string> out;
    for (size_t i = 0; i < units.size(); ++i) {
        const std::string_view u = units[i];
        const bool last_unit = i + 1 == units.size();
        if (u.size() <= kMaxPayload) {
            out.push_back(packet(last_unit, timestamp, u));
            continue;
        }
        const uint8_t h = static_cast<uint8_t>(u[0]);
        const std::string_view rest = u.substr(1);
        // Two bytes are reserved for the FU indicator and FU header. A 2501-byte unit leaves 2500
        // bytes after its own header, sent as pieces of 1098, 1098 and 304.
        constexpr size_t piece = kMaxPayload - 2;
        for (size_t at = 0; at < rest.size(); at += piece) {
            // A unit that gets here has at least 1100 bytes in rest, more than one piece, so first
            // and last are never both true.
            const bool first = at == 0, last = at + piece >= rest.size();
            std::string payload;
            // The unit's own header byte is not sent; its top three bits go here beside type 28
            // (FU-A) and its type goes into the next byte, from which the receiver rebuilds it.
            payload.push_back(static_cast<char>((h & 0xE0) | 0x1C));
            payload.push_back(static_cast<char>((h & 0x1F) | (first ? 0x80 : 0) | (last ? 0x40 : 0)));
            payload.append(rest.substr(at, piece));
            // The marker ends the access unit, so it is set just on the final fragment of the
            // final unit.
            out.push_back(packet(last_unit && last, timestamp, payload));
        }
    }
    return out;
}

std::string Packetizer::sender_report(uint64_t ntp, uint32_t rtp_timestamp, std::string_view cname) const {
    if (cname.size() > 255) cname = cname.substr(0, 255);
    std::string p;
    // Version 2, type 200, length 6: RTCP lengths count 32-bit words minus one, and this report
    // has seven.
    put32(p, 0x80C80006u);
    put32(p, ssrc_);
    put32(p, static_cast<uint32_t>(ntp >> 32));
    put32(p, static_cast<uint32_t>(ntp));
    put32(p, rtp_timestamp);
    put32(p, packets_);
    put32(p, octets_);
    std::string chunk;
    put32(chunk, ssrc_);
    chunk.push_back('\x01');
    chunk.push_back(static_cast<char>(cname.size()));
    chunk.append(cname);
    // The item list needs at least one zero byte to end it, then zeros up to a multiple of four. A
    // 5-byte name gives 4 + 2 + 5 + 1 = 12 bytes and no padding; a 6-byte name gives 13, padded to
    // 16.
    chunk.push_back('\0');
    while (chunk.size() % 4) chunk.push_back('\0');
    p.push_back('\x81');
    p.push_back('\xCA');
    put16(p, static_cast<uint16_t>(chunk.size() / 4));
    return p + chunk;
}

uint64_t ntp_now() {
    constexpr uint64_t kEpoch = 2208988800u;
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 yields the NTP value of 1970 itself, so no negative count is cast to
    // unsigned.
    if (since.count() < 0) return kEpoch << 32;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    const uint64_t seconds = static_cast<uint64_t>(ns / 1000000000), frac = static_cast<uint64_t>(ns % 1000000000);
    // Upper half seconds since 1900, lower half the fraction in units of 2^-32: 500000000 ns
    // becomes 0x80000000. The shift cannot overflow, since frac is below 2^30.
    return ((seconds + kEpoch) << 32) | ((frac << 32) / 1000000000u);
}

std::vector<Feedback> feedback(std::string_view rtcp) {
    std::vector<Feedback> out;
    size_t at = 0;
    while (rtcp.size() - at >= 4) {
        const size_t words = be16(rtcp, at + 2);
        // The length field excludes the packet's first word, hence the extra 4. A packet that
        // claims more than the buffer holds ends the reading, and events found before it are kept.
        const size_t end = at + 4 * words + 4;
        if (end > rtcp.size()) break;
        if (words >= 2) {
            const uint8_t fmt = static_cast<uint8_t>(rtcp[at]) & 0x1F, type = static_cast<uint8_t>(rtcp[at + 1]);
            const uint32_t media = be32(rtcp, at + 8);
            if (type == 205 && fmt == 1) {
                Nack n;
                n.media_ssrc = media;
                for (size_t e = at + 12; e + 4 <= end; e += 4) {
                    const uint16_t pid = be16(rtcp, e), blp = be16(rtcp, e + 2);
                    n.sequences.push_back(pid);
                    // Bit i of the mask reports packet pid + i + 1 as lost: pid 100 with mask
                    // 0x0005 gives 100, 101 and 103. The cast wraps past 65535 to 0.
                    for (int i = 0; i < 16; ++i)
                        if (blp & (1u << i)) n.sequences.push_back(static_cast<uint16_t>(pid + i + 1));
                }
                out.emplace_back(std::move(n));
            } else if (type == 206 && fmt == 1) {
                out.emplace_back(Keyframe{media});
            } else if (type == 206 && fmt == 4 && words >= 4) {
                // FIR names its target in the first entry after the common header, not in the
                // media field, so the packet must have at least four words after the first.
                out.emplace_back(Keyframe{be32(rtcp, at + 12)});
            }
        }
        at = end;
    }
    return out;
}

}  // namespace tavun::webrtc::rtp
