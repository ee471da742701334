// The PCM resampler, G.711 µ-law and its encoder, the AAC
// AudioSpecificConfig and the copying NAL splitter.
#include <algorithm>
#include <cmath>
#include <string_view>

#include "stream/h264.h"
#include "stream/stream.h"

namespace tavun::stream {

const char* codec_name(AudioCodec codec) {
    switch (codec) {
        case AudioCodec::Aac: return "aac";
        case AudioCodec::Pcmu: return "pcmu";
        case AudioCodec::Opus: return "opus";
    }
    return "none";
}

namespace h264 {

// Copies each unit found by the string_view overload, so the result stays valid after the input
// buffer is gone.
std::vector<std::vector<uint8_t>> nal_units(const uint8_t* d, size_t n) {
    std::vector<std::vector<uint8_t>> out;
    for (std::string_view u : nal_units(std::string_view(reinterpret_cast<const char*>(d), n)))
        out.emplace_back(reinterpret_cast<const uint8_t*>(u.data()), reinterpret_cast<const uint8_t*>(u.data()) + u.size());
    return out;
}

}  // namespace h264

std::vector<uint8_t> aac_config(uint32_t sample_rate, uint16_t channels) {
    static constexpr uint32_t RATES[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                         22050, 16000, 12000, 11025, 8000,  7350};
    // Index 4 is 44100 Hz, which a rate missing from the table falls back to.
    uint32_t index = 4;
    for (uint32_t i = 0; i < 13; ++i)
        if (RATES[i] == sample_rate) index = i;
    // Packs object type 2, the rate index and the channel count from the top bit down. For 48000
    // Hz stereo, index 3 gives 0x1190, returned as 0x11, 0x90.
    const uint16_t v = static_cast<uint16_t>(2u << 11 | index << 7 | (channels & 0xFu) << 3);
    return {uint8_t(v >> 8), uint8_t(v)};
}

std::vector<int16_t> resample(const std::vector<int16_t>& in, uint32_t in_rate, uint16_t in_channels,
                              uint32_t out_rate, uint16_t out_channels) {
    std::vector<int16_t> out;
    const size_t c = in_channels == 0 ? 1 : in_channels;
    const size_t n = in.size() / c;
    // A rate of 0 has no time line to interpolate on (0 in would ask for
    // endless output).
    if (n == 0 || in_rate == 0 || out_rate == 0 || out_channels == 0) return out;
    const double ratio = static_cast<double>(in_rate) / static_cast<double>(out_rate);
    // Output length is rounded down: 960 frames from 48000 to 8000 Hz have ratio 6 and give 160.
    // Input too short for one output frame returns empty.
    const double frames = std::floor(static_cast<double>(n) / ratio);
    if (!(frames >= 1)) return out;
    const size_t m = static_cast<size_t>(frames);
    const size_t oc = out_channels;
    out.resize(m * oc);
    // Mono input is repeated on every output channel, and mono output averages all inputs.
    // Otherwise channels map by number, with the last input channel filling any extra outputs.
    auto value = [&](size_t frame, size_t j) -> double {
        const int16_t* f = in.data() + frame * c;
        if (c == 1) return f[0];
        if (oc == 1) {
            double sum = 0;
            for (size_t k = 0; k < c; ++k) sum += f[k];
            return sum / static_cast<double>(c);
        }
        return f[std::min(j, c - 1)];
    };
    for (size_t k = 0; k < m; ++k) {
        // Position of output frame k in input frames. From 44100 to 8000 Hz, frame 1 falls at
        // 5.5125, so it blends frames 5 and 6 with weights 0.4875 and 0.5125. At the end both
        // indexes stop at the last frame.
        const double p = static_cast<double>(k) * ratio;
        const size_t i0 = std::min(static_cast<size_t>(p), n - 1);
        const size_t i1 = std::min(i0 + 1, n - 1);
        const double f = p - static_cast<double>(i0);
        for (size_t j = 0; j < oc; ++j) {
            double r = std::round(value(i1, j) * f + value(i0, j) * (1 - f));
            r = std::clamp(r, -32768.0, 32767.0);
            out[k * oc + j] = static_cast<int16_t>(r);
        }
    }
    return out;
}

uint8_t mulaw(int16_t sample) {
    const int sign = sample < 0 ? 1 : 0;
    int m = sample == -32768 ? 32768 : std::abs(static_cast<int>(sample));
    // With the bias of 132 added next, the cap gives at most 32767, so the exponent cannot exceed
    // 7. The bias also sets at least bit 7, so it cannot fall below 0.
    if (m > 32635) m = 32635;
    m += 132;
    int top = 15;
    while (top > 0 && !(m >> top & 1)) --top;
    const int exponent = top - 7;
    const int mantissa = (m >> (top - 4)) & 0xF;
    // All bits are inverted at the end. Sample 1000 becomes 1132, with exponent 3 and mantissa 1,
    // so 0x31 is sent as 0xCE; silence is 0xFF.
    return static_cast<uint8_t>(~(sign << 7 | exponent << 4 | mantissa));
}

support::TextResult<std::vector<AudioPacket>> Pcmu::encode(const std::vector<int16_t>& pcm, uint64_t pts_ms) {
    const std::vector<int16_t> mono = resample(pcm, rate_, channels_, 8000, 1);
    // Only the first call's pts_ms is used; later timestamps advance by packets produced.
    if (!started_) {
        started_ = true;
        next_pts_ = pts_ms;
    }
    for (int16_t s : mono) pending_.push_back(mulaw(s));
    std::vector<AudioPacket> out;
    size_t at = 0;
    // 160 bytes are 20 ms at 8000 Hz. With 400 bytes pending, two packets go out and 80 bytes wait
    // for the next call, so a short input may return no packet.
    while (pending_.size() - at >= 160) {
        out.push_back(AudioPacket{std::vector<uint8_t>(pending_.begin() + at, pending_.begin() + at + 160), next_pts_});
        next_pts_ += 20;
        at += 160;
    }
    pending_.erase(pending_.begin(), pending_.begin() + at);
    return out;
}

}  // namespace tavun::stream
