// The Opus encoder and decoder over libopus, and the header helpers.
#include <opus.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "opus/opus_codec.h"

namespace tavun::opus {

namespace {
// Samples per channel in one packet: 960 / 48000 is 20 ms, the step drain adds to the timestamp.
constexpr int FRAME = 960;
constexpr int MAX_PACKET = 4000;
// Samples per channel in 120 ms at 48 kHz, the longest duration an Opus packet can have.
constexpr int MAX_DECODE = 5760;
}  // namespace

// The lambda captures nothing, so it converts to a plain function pointer. The pointer is shared
// by all encoders, and a replacement affects each of them.
FrameEncoder frame_encoder = [](::OpusEncoder* e, const int16_t* pcm, int frame, unsigned char* out, int32_t max) {
    return static_cast<int>(opus_encode(e, pcm, frame, out, max));
};

// The pre-skip is stored low byte first and only its low 16 bits fit: 312 is 0x0138 and becomes
// 0x38, 0x01.
std::vector<uint8_t> head(uint16_t channels, uint32_t pre_skip) {
    std::vector<uint8_t> h = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, static_cast<uint8_t>(channels),
                              static_cast<uint8_t>(pre_skip), static_cast<uint8_t>(pre_skip >> 8),
                              0x80, 0xBB, 0, 0, 0, 0, 0};
    return h;
}

std::optional<std::pair<uint8_t, uint16_t>> parse_head(const uint8_t* d, size_t n) {
    // The length is tested before the compare, so the reads up to byte 11 stay inside the data.
    if (n < 19 || std::memcmp(d, "OpusHead", 8) != 0) return std::nullopt;
    return std::pair<uint8_t, uint16_t>{d[9], static_cast<uint16_t>(d[10] | (d[11] << 8))};
}

std::optional<uint32_t> packet_samples(const uint8_t* d, size_t n) {
    if (n == 0) return std::nullopt;
    // libopus takes a signed 32-bit length, so a larger size is capped instead of turning
    // negative. Errors come back as negative numbers, which the next test turns into an empty
    // result.
    int s = opus_packet_get_nb_samples(d, static_cast<opus_int32>(std::min<size_t>(n, INT32_MAX)), 48000);
    if (s <= 0) return std::nullopt;
    return static_cast<uint32_t>(s);
}

Result<std::unique_ptr<Encoder>> Encoder::create(uint32_t input_rate, uint16_t input_channels, uint32_t bitrate) {
    std::unique_ptr<Encoder> e(new Encoder());
    e->input_rate_ = input_rate;
    e->input_channels_ = input_channels;
    // The encoder works in mono or stereo only: 0 channels become 1 and 6 become 2. The input
    // count is kept apart because resample needs both to convert.
    e->channels_ = input_channels == 0 ? 1 : std::min<uint16_t>(input_channels, 2);
    int error = 0;
    e->encoder_ = opus_encoder_create(48000, e->channels_, OPUS_APPLICATION_AUDIO, &error);
    if (!e->encoder_ || error != OPUS_OK)
        return support::fail("Opus: the encoder could not be created (" + std::to_string(error) + ")");
    // Bits per second, held within 6000 to 510000; a request of 1000 becomes 6000.
    opus_int32 rate = static_cast<opus_int32>(std::clamp<uint32_t>(bitrate, 6000, 510000));
    opus_encoder_ctl(e->encoder_, OPUS_SET_BITRATE(rate));
    opus_int32 lookahead = 0;
    opus_encoder_ctl(e->encoder_, OPUS_GET_LOOKAHEAD(&lookahead));
    // The encoder's lookahead in 48 kHz samples is what a player has to skip at the start. Both
    // the header and delay() report it.
    e->pre_skip_ = lookahead < 0 ? 0 : static_cast<uint32_t>(lookahead);
    return e;
}

Encoder::~Encoder() {
    if (encoder_) opus_encoder_destroy(encoder_);
}

// Encodes each whole frame in pending_ and leaves the remainder for the next call. Samples are
// interleaved, so a stereo frame is 1920 values. The callers must set next_pts_ first, as it is
// dereferenced for each packet.
Result<std::vector<stream::AudioPacket>> Encoder::drain() {
    std::vector<stream::AudioPacket> out;
    size_t frame = static_cast<size_t>(channels_) * FRAME;
    size_t taken = 0;
    std::vector<uint8_t> buffer(MAX_PACKET);
    while (pending_.size() - taken >= frame) {
        std::fill(buffer.begin(), buffer.end(), 0);
        int n = frame_encoder(encoder_, pending_.data() + taken, FRAME, buffer.data(), MAX_PACKET);
        if (n < 0) {
            // The call ends with the error: its packets are dropped and the
            // frames taken out for them, the failing one too, are gone; what
            // follows stays pending.
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(taken + frame));
            return support::fail("Opus: encoding failed (" + std::to_string(n) + ")");
        }
        double t = *next_pts_;
        // Converting a double outside the range of uint64_t is undefined, so both ends are cut off
        // first. The negated test also sends NaN to 0.
        uint64_t pts = !(t > 0) ? 0 : t >= 18446744073709551616.0 ? UINT64_MAX : static_cast<uint64_t>(t);
        out.push_back(stream::AudioPacket{std::vector<uint8_t>(buffer.begin(), buffer.begin() + n), pts});
        *next_pts_ += 20.0;
        taken += frame;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(taken));
    return out;
}

Result<std::vector<stream::AudioPacket>> Encoder::encode(const std::vector<int16_t>& pcm, uint64_t pts_ms) {
    // Only an unset clock takes pts_ms. Later calls ignore theirs, and time follows the number of
    // packets produced.
    if (!next_pts_) next_pts_ = static_cast<double>(pts_ms);
    std::vector<int16_t> converted = stream::resample(pcm, input_rate_, input_channels_, 48000, channels_);
    pending_.insert(pending_.end(), converted.begin(), converted.end());
    return drain();
}

Result<std::vector<stream::AudioPacket>> Encoder::flush() {
    if (pending_.empty()) return std::vector<stream::AudioPacket>{};
    const size_t frame = static_cast<size_t>(channels_) * FRAME;
    // Fills the partial frame with silence and adds one more silent frame, which pushes out
    // samples held back by the lookahead. In mono, 500 pending values become 500 + 1920 - 500 =
    // 1920, which is two packets.
    pending_.resize(pending_.size() + 2 * frame - pending_.size() % frame, 0);
    // encode sets the clock before it adds samples; this fallback keeps drain's dereference valid
    // in any case.
    if (!next_pts_) next_pts_ = 0.0;
    return drain();
}

Result<std::unique_ptr<Decoder>> Decoder::create(uint16_t channels) {
    std::unique_ptr<Decoder> d(new Decoder());
    d->channels_ = channels == 0 ? 1 : std::min<uint16_t>(channels, 2);
    int error = 0;
    d->decoder_ = opus_decoder_create(48000, d->channels_, &error);
    if (!d->decoder_ || error != OPUS_OK)
        return support::fail("Opus: the decoder could not be created (" + std::to_string(error) + ")");
    return d;
}

Decoder::~Decoder() {
    if (decoder_) opus_decoder_destroy(decoder_);
}

Result<std::vector<int16_t>> Decoder::decode(const uint8_t* data, size_t len) {
    // Room for the longest packet is made first, then cut to the real length. The returned count
    // is per channel, hence the multiplication below.
    std::vector<int16_t> out(static_cast<size_t>(channels_) * MAX_DECODE, 0);
    int n = opus_decode(decoder_, data, static_cast<opus_int32>(std::min<size_t>(len, INT32_MAX)), out.data(),
                        MAX_DECODE, 0);
    if (n < 0) return support::fail("Opus: decoding failed (" + std::to_string(n) + ")");
    out.resize(static_cast<size_t>(n) * channels_);
    return out;
}

bool Decoder::reset() { return opus_decoder_ctl(decoder_, OPUS_RESET_STATE) == OPUS_OK; }

std::vector<int16_t> Decoder::conceal() {
    std::vector<int16_t> out(static_cast<size_t>(channels_) * FRAME, 0);
    // Null data with length 0 asks libopus to conceal a loss, and the frame size tells it how much
    // is missing. This advances the decoder's state, so it belongs in the lost packet's place,
    // before the next one is decoded.
    int n = opus_decode(decoder_, nullptr, 0, out.data(), FRAME, 0);
    if (n < 0) return {};
    out.resize(static_cast<size_t>(n) * channels_);
    return out;
}

}  // namespace tavun::opus
