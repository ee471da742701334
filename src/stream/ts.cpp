// The MPEG-TS muxer: tables, PES framing with PTS, ADTS headers and the
// 188-byte packetiser with its adaptation fields.
#include "stream/ts.h"

#include <algorithm>

namespace tavun::stream::ts {

namespace {

// Splits the 33-bit PTS into groups of 3, 15 and 15 bits, each closed by a marker bit of 1, as the
// PES header requires. A PTS of 126000 (0 ms) becomes 21 00 07 D8 61. Higher bits are masked off,
// so the clock wraps at 2^33.
void put_pts(std::vector<uint8_t>& out, uint64_t pts) {
    pts &= (uint64_t{1} << 33) - 1;
    out.push_back(static_cast<uint8_t>(0x21 | ((pts >> 29) & 0x0E)));
    out.push_back(static_cast<uint8_t>(pts >> 22));
    out.push_back(static_cast<uint8_t>(((pts >> 15) & 0x7F) << 1 | 1));
    out.push_back(static_cast<uint8_t>(pts >> 7));
    out.push_back(static_cast<uint8_t>((pts & 0x7F) << 1 | 1));
}

// Both clocks run at 90 kHz and must keep their distance: 1000 ms gives a PTS of 216000 and a PCR
// of 207000. The 9000 ticks between them are the time a player has to receive a picture before it
// is due.
uint64_t pts_of(uint64_t ms) { return ms * 90 + 126000; }
uint64_t pcr_of(uint64_t ms) { return ms * 90 + 117000; }

// `pid_hi` also carries the payload-unit-start bit 0x40, so 0x50, 0x00 means PID 0x1000. `counter`
// must stay below 16, or it would spill into the flag bits beside it. The section has to fit in
// the 183 bytes after the pointer byte.
Packet section_packet(uint8_t pid_hi, uint8_t pid_lo, uint8_t counter, const std::vector<uint8_t>& section) {
    Packet p;
    p.fill(0xFF);
    p[0] = 0x47;
    p[1] = pid_hi;
    p[2] = pid_lo;
    p[3] = static_cast<uint8_t>(0x10 | counter);
    p[4] = 0;
    std::copy(section.begin(), section.end(), p.begin() + 5);
    return p;
}

}  // namespace

uint32_t crc32(const uint8_t* d, size_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        crc ^= uint32_t{d[i]} << 24;
        for (int b = 0; b < 8; ++b) crc = crc & 0x80000000u ? crc << 1 ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

// For the config 12 10 the object type is 2, the rate index 4 and the channel count 2; with a
// 200-byte frame the header is FF F1 50 80 19 FF FC. The 13-bit length field counts the header
// too, here 207, so `len` can be at most 8184.
std::array<uint8_t, 7> adts_header(const std::vector<uint8_t>& asc, size_t len) {
    const uint16_t v = static_cast<uint16_t>((asc.size() >= 1 ? asc[0] : 0x12) << 8 | (asc.size() >= 2 ? asc[1] : 0x10));
    const unsigned object = v >> 11, freq = (v >> 7) & 0xF, chan = (v >> 3) & 0xF;
    const size_t l = len + 7;
    const unsigned profile = object == 0 ? 0 : (object - 1) & 3;
    return {0xFF,
            0xF1,
            static_cast<uint8_t>(profile << 6 | freq << 2 | chan >> 2),
            static_cast<uint8_t>((chan & 3) << 6 | ((l >> 11) & 3)),
            static_cast<uint8_t>((l >> 3) & 0xFF),
            static_cast<uint8_t>((l & 7) << 5 | 0x1F),
            0xFC};
}

// A PID not seen before starts at 0, because the map creates its entry on first use. Call it
// exactly once per packet sent, since a receiver takes a gap in the counter for loss.
uint8_t Muxer::next_counter(uint16_t pid) {
    uint8_t& c = counters_[pid];
    const uint8_t now = c;
    c = static_cast<uint8_t>((c + 1) & 0xF);
    return now;
}

std::vector<uint8_t> Muxer::pmt_section() const {
    // The section length counts what follows it: 9 fixed bytes, 5 per stream and 4 of CRC. With
    // both streams it is 23, and the whole section is 26 bytes, within the 32 of `s`.
    const unsigned length = 13 + 5 * (unsigned(video_) + unsigned(audio_));
    uint8_t s[32] = {0x02, static_cast<uint8_t>(0xB0 | length >> 8), static_cast<uint8_t>(length), 0x00, 0x01,
                     0xC1, 0x00, 0x00, 0xE1, static_cast<uint8_t>(video_ ? 0x00 : 0x01), 0xF0, 0x00};
    size_t n = 12;
    auto entry = [&](uint8_t type, uint8_t pid_lo) {
        const uint8_t e[5] = {type, 0xE1, pid_lo, 0xF0, 0x00};
        for (uint8_t b : e) s[n++] = b;
    };
    if (video_) entry(0x1B, 0x00);
    if (audio_) entry(0x0F, 0x01);
    const uint32_t crc = crc32(s, n);
    for (int k = 24; k >= 0; k -= 8) s[n++] = static_cast<uint8_t>(crc >> k);
    return std::vector<uint8_t>(s, s + n);
}

std::vector<Packet> Muxer::tables() {
    static const std::vector<uint8_t> PAT = {0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00,
                                             0x00, 0x01, 0xF0, 0x00, 0x2A, 0xB1, 0x04, 0xB2};
    std::vector<Packet> out;
    out.push_back(section_packet(0x40, 0x00, next_counter(0), PAT));
    out.push_back(section_packet(0x50, 0x00, next_counter(PMT_PID), pmt_section()));
    return out;
}

std::vector<Packet> Muxer::video(const VideoPacket& packet) {
    std::vector<Packet> out;
    if (packet.key || !tables_written_) {
        out = tables();
        tables_written_ = true;
    }
    // The PES length stays 0, which MPEG-TS allows for video only, because an access unit can
    // exceed the 16-bit field. The access unit delimiter added below goes in front of the
    // encoder's data.
    std::vector<uint8_t> pes = {0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x80, 0x80, 0x05};
    pes.reserve(pes.size() + 11 + packet.data.size());
    put_pts(pes, pts_of(packet.pts_ms));
    pes.insert(pes.end(), {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0});
    pes.insert(pes.end(), packet.data.begin(), packet.data.end());
    std::vector<Packet> body = packetize(VIDEO_PID, pes, true, pcr_of(packet.pts_ms), packet.key);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<Packet> Muxer::audio(const AudioPacket& packet) {
    std::vector<Packet> out;
    if (!tables_written_) {
        out = tables();
        tables_written_ = true;
    }
    // Counts the bytes after the length field: 3 of flags and header length, 5 of PTS and 7 of
    // ADTS, then the frame. A 200-byte frame gives 215.
    const size_t length = packet.data.size() + 15;
    std::vector<uint8_t> pes = {0x00, 0x00, 0x01, 0xC0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
                                0x80, 0x80, 0x05};
    put_pts(pes, pts_of(packet.pts_ms));
    const auto adts = adts_header(asc_, packet.data.size());
    pes.insert(pes.end(), adts.begin(), adts.end());
    pes.insert(pes.end(), packet.data.begin(), packet.data.end());
    // Audio carries the clock and the random access mark only when there is no video, in agreement
    // with the PCR PID that `pmt_section` announces.
    std::vector<Packet> body = packetize(AUDIO_PID, pes, !video_, pcr_of(packet.pts_ms), !video_);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Cuts one PES into packets, padding through the adaptation field because a PES packet has no
// trailing filler. A 400-byte PES with a PCR takes 176 bytes in the first packet, 184 in the
// second and 40 in the third, whose adaptation field grows to 143 bytes. An empty `pes` gives no
// packets.
std::vector<Packet> Muxer::packetize(uint16_t pid, const std::vector<uint8_t>& pes, bool pcr, uint64_t pcr_base,
                                     bool random_access) {
    std::vector<Packet> out;
    size_t at = 0;
    bool first = true;
    while (at < pes.size()) {
        const size_t r = pes.size() - at;
        std::vector<uint8_t> af;  // the adaptation field after its length byte
        bool has_af = false;
        if (first && (pcr || random_access)) {
            has_af = true;
            if (pcr) {
                const uint64_t b = pcr_base & ((uint64_t{1} << 33) - 1);
                af = {static_cast<uint8_t>(0x10 | (random_access ? 0x40 : 0)),
                      static_cast<uint8_t>(b >> 25),
                      static_cast<uint8_t>(b >> 17),
                      static_cast<uint8_t>(b >> 9),
                      static_cast<uint8_t>(b >> 1),
                      static_cast<uint8_t>((b & 1) << 7 | 0x7E),
                      0x00};
            } else {
                af = {0x40};
            }
            // Stuffing makes a short PES end exactly at byte 188; with a PCR the field is 7 bytes,
            // so it is needed below 176 bytes.
            if (r < 183 - af.size()) af.resize(183 - r, 0xFF);
        } else if (r == 183) {
            // One byte short of a full payload: an adaptation field of length 0 is just its length
            // byte, and that fills the gap.
            has_af = true;
        } else if (r < 183) {
            has_af = true;
            af.assign(183 - r, 0xFF);
            af[0] = 0x00;
        }
        Packet p;
        p.fill(0xFF);
        p[0] = 0x47;
        p[1] = static_cast<uint8_t>((first ? 0x40 : 0x00) | (pid >> 8 & 0x1F));
        p[2] = static_cast<uint8_t>(pid);
        p[3] = static_cast<uint8_t>(next_counter(pid) | (has_af ? 0x30 : 0x10));
        size_t h = 4;
        if (has_af) {
            p[h++] = static_cast<uint8_t>(af.size());
            std::copy(af.begin(), af.end(), p.begin() + static_cast<std::ptrdiff_t>(h));
            h += af.size();
        }
        const size_t take = std::min(188 - h, r);
        std::copy_n(pes.begin() + static_cast<std::ptrdiff_t>(at), take, p.begin() + static_cast<std::ptrdiff_t>(h));
        at += take;
        first = false;
        out.push_back(p);
    }
    return out;
}

}  // namespace tavun::stream::ts
