// stream/ts: the MPEG-2 transport stream muxer of the HLS and SRT outputs.
// One program with at most one H.264 stream (PID 0x100) and one AAC stream
// in ADTS (PID 0x101); PES with presentation times only (PTS = ms x 90 +
// 126000), a PCR (100 ms behind) on the first packet of every PES of the
// clock-carrying stream, PAT and PMT at the start and before every video key
// frame. Bytes only: 188-byte packets, no I/O, no failure.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "stream/stream.h"

namespace tavun::stream::ts {

using Packet = std::array<uint8_t, 188>;

inline constexpr uint16_t PMT_PID = 0x1000, VIDEO_PID = 0x100, AUDIO_PID = 0x101;

// The MPEG-2 CRC-32 (polynomial 0x04C11DB7, initial all ones, no reflection,
// no final XOR).
uint32_t crc32(const uint8_t* data, size_t len);

// The 7-byte ADTS header of a raw AAC frame of `len` bytes under the
// AudioSpecificConfig (12 10 when it is shorter than 2 bytes).
std::array<uint8_t, 7> adts_header(const std::vector<uint8_t>& asc, size_t len);

class Muxer {
public:
    Muxer(bool has_video, bool has_audio, std::vector<uint8_t> aac_config)
        : asc_(std::move(aac_config)), video_(has_video), audio_(has_audio) {}

    std::vector<Packet> video(const VideoPacket& packet);
    std::vector<Packet> audio(const AudioPacket& packet);
    // The next packet opens a new segment of the same stream: PAT and PMT
    // are written again in front of it, while the continuity counters go on
    // from where the previous segment left them, so that a player reading
    // the segments one after the other sees no discontinuity.
    void new_segment() { tables_written_ = false; }
    // PAT, then PMT.
    std::vector<Packet> tables();
    std::vector<Packet> packetize(uint16_t pid, const std::vector<uint8_t>& pes, bool pcr, uint64_t pcr_base,
                                  bool random_access);
    // The PID's current counter; the stored one advances modulo 16.
    uint8_t next_counter(uint16_t pid);
    // The PMT section with its CRC.
    std::vector<uint8_t> pmt_section() const;

private:
    std::vector<uint8_t> asc_;
    std::map<uint16_t, uint8_t> counters_;
    bool video_, audio_;
    bool tables_written_ = false;
};

}  // namespace tavun::stream::ts
