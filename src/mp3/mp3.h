// mp3: MPEG audio frame headers and MP3 files. It owns the header rules
// (validity, compatibility, bitrates, frame lengths), the confirmed frame
// search `mp3::find_frame`, the quick MP3 test `mp3::sniff` and the whole-file
// scan `mp3::scan` (tags through src/id3, the frame list, the format and the
// encoder delay and padding of gapless encodings from a Xing/Info tag).
// Layer III sample decoding is not built yet.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavun::mp3 {

// Half of every bitrate in kbit/s: [MPEG-1][layer III, II, I][index].
extern const uint8_t HALFRATE[2][3][15];

bool header_valid(const uint8_t* h);
// b compatible with a: same version, layer and rate, both or neither free format.
bool header_compatible(const uint8_t* a, const uint8_t* b);
uint32_t bitrate_kbps(const uint8_t* h);
uint32_t sample_rate(const uint8_t* h);
uint32_t samples_per_frame(const uint8_t* h);
uint32_t padding(const uint8_t* h);
uint16_t channels(const uint8_t* h);
// Frame length without padding; the free-format length when the header
// gives none.
uint64_t frame_bytes(const uint8_t* h, uint64_t free_format);

// (offset, length with padding) of the first confirmed frame, or (n, 0).
std::pair<size_t, size_t> find_frame(const uint8_t* data, size_t n, uint64_t& free_format);

uint64_t id3v2_size(const uint8_t* data, size_t n);
bool sniff(const uint8_t* data, size_t n);

struct Mp3Info {
    std::vector<std::pair<uint64_t, uint64_t>> frames;
    std::vector<std::pair<std::string, std::string>> tags;
    uint64_t samples = 0;
    uint32_t sample_rate = 0;
    uint32_t bitrate_kbps = 0;
    uint32_t delay = 0;
    uint32_t padding = 0;
    uint16_t channels = 0;
};

std::optional<Mp3Info> scan(const uint8_t* data, size_t n);

}  // namespace tavun::mp3
