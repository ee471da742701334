/*
 * Builds and parses WAV byte strings and computes tone samples and peak levels, keeping no state
 * between calls. The encoder fills header fields at fixed offsets and then writes the samples
 * behind them. The decoder walks the chunks and returns at the first data chunk, judging it by the
 * format read so far, so a format chunk has to come earlier. Its byte readers leave bounds to the
 * caller, which checks the remaining length first.
 */
#include "device/wav.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "device/release.h"

namespace tavun::device::wav {

namespace {

void put16(char* p, uint16_t v) {
    p[0] = static_cast<char>(v & 0xFF);
    p[1] = static_cast<char>(v >> 8);
}
void put32(char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
uint16_t get16(std::string_view b, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
uint32_t get32(std::string_view b, size_t at) {
    uint32_t v = 0;
    // Starts at the highest byte, so each shift makes room for the next lower one: bytes 10 02 00
    // 00 (hex) give 0x210.
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + static_cast<size_t>(i)]);
    return v;
}

int16_t tone_sample(double index, uint32_t rate, double frequency, double amplitude) {
    double x = std::sin(index / static_cast<double>(rate) * frequency * 6.283185307179586);
    double y = x * amplitude * 32767.0;
    // NaN would pass both comparisons below, and converting it to an integer is undefined, so it
    // is caught first.
    if (std::isnan(y)) return 0;
    if (y >= 32767.0) return 32767;
    if (y <= -32768.0) return -32768;
    return static_cast<int16_t>(y);
}

}  // namespace

std::string encode(const std::vector<int16_t>& samples, uint32_t rate, uint16_t channels) {
    const uint32_t data = static_cast<uint32_t>(samples.size() * 2);
    std::string out(44 + size_t{data}, '\0');
    char* p = out.data();
    std::memcpy(p, "RIFF", 4);
    // The RIFF size leaves out its own field and the tag before it, 8 bytes: two samples give data
    // 4, size 40 and a 48-byte file.
    put32(p + 4, 36 + data);
    std::memcpy(p + 8, "WAVEfmt ", 8);
    put32(p + 16, 16);
    put16(p + 20, 1);
    put16(p + 22, channels);
    put32(p + 24, rate);
    put32(p + 28, rate * channels * 2u);
    put16(p + 32, static_cast<uint16_t>(channels * 2u));
    put16(p + 34, 16);
    std::memcpy(p + 36, "data", 4);
    put32(p + 40, data);
    char* s = p + 44;
    for (int16_t v : samples) {
        put16(s, static_cast<uint16_t>(v));
        s += 2;
    }
    return out;
}

std::variant<Pcm, std::string> decode(std::string_view b) {
    if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") return std::string("not a WAV file");
    uint16_t format = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    bool pcm = false;
    size_t p = 12;
    // A chunk needs 8 bytes for its id and size; testing p first keeps the unsigned subtraction
    // from wrapping.
    while (p <= b.size() && b.size() - p >= 8) {
        std::string_view id = b.substr(p, 4);
        const uint64_t size = get32(b, p + 4);
        const size_t body = p + 8;
        // Limits the claimed size to the bytes present: a claim of 1000 with 300 left gives 300.
        const size_t usable = static_cast<size_t>(std::min<uint64_t>(size, b.size() - body));
        if (id == "fmt " && usable >= 16) {
            format = get16(b, body);
            channels = get16(b, body + 2);
            rate = get32(b, body + 4);
            bits = get16(b, body + 14);
            // WAVE_FORMAT_EXTENSIBLE, which files of more than two channels
            // or 16 bits use, names its coding by the GUID of its
            // sub-format: KSDATAFORMAT_SUBTYPE_PCM is PCM (its valid bits
            // and channel mask change nothing in how the samples are read);
            // another keeps its refusal, which names the format tag.
            static constexpr std::string_view PCM_GUID("\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 16);
            pcm = format == 1 || (format == 0xFFFE && usable >= 40 && b.substr(body + 24, 16) == PCM_GUID);
        } else if (id == "data") {
            if (!pcm || bits != 16)
                return "unsupported WAV format " + std::to_string(format) + " / " + std::to_string(bits) +
                       " bits (16-bit PCM only)";
            if (channels == 0) return std::string("WAV file has no channels");
            if (rate == 0) return std::string("WAV file has a sample rate of 0");
            return Pcm{pcm16_samples(b.substr(body, usable)), rate, channels};
        }
        // An odd size is followed by a pad byte that it does not count: body 20 with size 5 leads
        // to 26. The sum is 64-bit so that a huge claimed size cannot wrap and send the walk
        // backwards.
        const uint64_t next = uint64_t{body} + size + (size & 1);
        if (next > b.size()) break;
        p = static_cast<size_t>(next);
    }
    return std::string("WAV file has no data");
}

// The index counts from the tone's beginning, so a block with start 480 continues a 480-sample
// block from 0 without a phase jump.
std::vector<int16_t> sine(uint64_t start, size_t count, uint32_t rate, double frequency, double amplitude) {
    std::vector<int16_t> out(count);
    size_t i = 0;
    // Eight at a time: the same formula per sample, so the compiler can keep
    // the loop body free of the tail's bookkeeping.
    for (; i + 8 <= count; i += 8)
        for (size_t k = 0; k < 8; ++k)
            out[i + k] = tone_sample(static_cast<double>(start + i + k), rate, frequency, amplitude);
    for (; i < count; ++i) out[i] = tone_sample(static_cast<double>(start + i), rate, frequency, amplitude);
    return out;
}

double level(const std::vector<int16_t>& samples) {
    int32_t peak = 0;
    // Widened before negating, because 32768 does not fit 16 bits; a sample of -32768 gives a
    // level of 1.0.
    for (int16_t v : samples) peak = std::max<int32_t>(peak, v < 0 ? -int32_t{v} : int32_t{v});
    return std::min(1.0, peak / 32768.0);
}

}  // namespace tavun::device::wav
