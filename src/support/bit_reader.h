// support/bit_reader: the bit reader of video parameter sets (H.264 and
// HEVC sequence parameter sets, AV1 sequence headers): most significant bit
// first, with the Exp-Golomb codes ue(v) and se(v) (AV1's uvlc() is ue(v)),
// and the unescaping of a NAL unit's payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavun::support {

// A read past the end yields zeros and marks the reader failed.
struct BitReader {
    const uint8_t* d;
    size_t n;
    size_t pos = 0;  // in bits
    bool failed = false;

    uint32_t bit() {
        if (pos >= n * 8) {
            failed = true;
            return 0;
        }
        uint32_t b = (d[pos >> 3] >> (7 - (pos & 7))) & 1u;
        pos++;
        return b;
    }
    uint64_t bits(unsigned count) {
        uint64_t v = 0;
        for (unsigned i = 0; i < count; i++) v = (v << 1) | bit();
        return v;
    }
    // Passes over `count` bits; past the end the reader has failed.
    void skip(size_t count) {
        pos += count;
        if (pos > n * 8) failed = true;
    }
    uint64_t ue() {
        unsigned zeros = 0;
        while (bit() == 0) {
            if (failed) return 0;
            if (++zeros > 32) {
                failed = true;
                return 0;
            }
        }
        return (uint64_t(1) << zeros) - 1 + bits(zeros);
    }
    int64_t se() {
        uint64_t k = ue();
        return (k & 1) ? static_cast<int64_t>((k + 1) / 2) : -static_cast<int64_t>(k / 2);
    }
};

// A NAL unit's payload (the bytes after its header) without the emulation
// prevention bytes (the 3 of each 00 00 03), at most `most` bytes of it.
inline std::string unescaped_rbsp(std::string_view payload, size_t most = SIZE_MAX) {
    std::string out;
    unsigned zeros = 0;
    for (size_t i = 0; i < payload.size() && out.size() < most; i++) {
        const uint8_t b = uint8_t(payload[i]);
        if (b == 3 && zeros >= 2) {
            zeros = 0;
            continue;
        }
        zeros = b == 0 ? zeros + 1 : 0;
        out += char(b);
    }
    return out;
}

}  // namespace tavun::support
