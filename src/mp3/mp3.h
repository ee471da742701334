// mp3: MPEG audio frame headers and MP3 files. It owns the header rules
// (validity, compatibility, bitrates, frame lengths), the confirmed frame
// search `mp3::find_frame`, the quick MP3 test `mp3::sniff` and the whole-file
// scan `mp3::scan` (tags through src/id3, the frame list, the format and the
// encoder delay and padding of gapless encodings from a Xing/Info tag),
// the Layer III decoder `Mp3Decoder` (MPEG-1, MPEG-2 and MPEG-2.5; Layer I
// and II frames are stepped over without samples) and `decode_file`, the
// whole file to 16-bit PCM with the gapless delay and padding removed.
#pragma once
#include <cstddef>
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

namespace detail {
struct BitReader;
struct Frame;
}  // namespace detail

// The frame decoder. A new decoder is the reset state; it keeps the bit
// reservoir, the inverse transform's retained half, the synthesis history
// and the stream's header between frames. One thread at a time.
class Mp3Decoder {
public:
    struct Output {
        size_t consumed;            // bytes up to the end of the frame used
        std::vector<int16_t> pcm;   // interleaved; empty when none
    };
    Mp3Decoder() { reset(); }
    // Decodes the first acceptable frame in the buffer; never fails.
    Output decode_frame(const uint8_t* data, size_t n);
    // Every frame of a packet, as the audio decoder interface does.
    std::vector<int16_t> decode_packet(const uint8_t* data, size_t n);
    uint32_t sample_rate() const { return sample_rate_; }
    uint16_t channels() const { return channels_; }

private:
    void reset();
    bool decode_layer3(const uint8_t* body, size_t body_len, std::vector<int16_t>& pcm);
    static bool read_side_info(detail::BitReader& br, size_t body_len, detail::Frame& f);
    static void read_scale_factors(detail::BitReader& br, detail::Frame& f, unsigned g, unsigned ch);
    static void decode_spectrum(detail::BitReader& br, size_t end, detail::Frame& f, unsigned g, unsigned ch);
    void granule_stage(detail::Frame& f, unsigned g, int16_t* pcm);

    float overlap_[2][32][18];
    float synth_[2][1024];
    unsigned synth_offset_[2];
    uint64_t reservoir_len_;
    uint64_t free_format_bytes_;
    uint8_t header_[4];
    uint32_t sample_rate_ = 0;
    uint16_t channels_ = 0;
    uint8_t reservoir_[511];
};

struct Mp3Pcm {
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
    std::vector<int16_t> samples;
};

// None exactly when `scan` finds no frame sequence.
std::optional<Mp3Pcm> decode_file(const uint8_t* data, size_t n);

}  // namespace tavun::mp3
