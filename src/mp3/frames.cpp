// MPEG audio frame headers, the confirmed frame search, sniffing and the
// whole-file scan.
#include <cmath>
#include <cstring>

#include "id3/id3.h"
#include "mp3/mp3.h"

namespace tavun::mp3 {

// Decodes the four header bytes by bit field, then uses the lengths they imply to hop from frame
// to frame. The bitrate and sample rate readers index tables without range checks, so header_valid
// has to pass before they run. find_frame accepts a candidate when run_test meets matching headers
// where the lengths lead, or when one frame fills the whole buffer. scan and sniff build on that
// search, and scan passes a measured free-format length on from one search to later length
// calculations.
const uint8_t HALFRATE[2][3][15] = {
    {{0, 4, 8, 12, 16, 20, 24, 28, 32, 40, 48, 56, 64, 72, 80},
     {0, 4, 8, 12, 16, 20, 24, 28, 32, 40, 48, 56, 64, 72, 80},
     {0, 16, 24, 28, 32, 40, 48, 56, 64, 72, 80, 88, 96, 112, 128}},
    {{0, 16, 20, 24, 28, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160},
     {0, 16, 24, 28, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192},
     {0, 16, 32, 48, 64, 80, 96, 112, 128, 144, 160, 176, 192, 208, 224}},
};

namespace {
uint32_t layer(const uint8_t* h) { return (h[1] >> 1) & 3; }  // 1 III, 2 II, 3 I
bool mpeg1(const uint8_t* h) { return h[1] & 0x08; }
bool mpeg25(const uint8_t* h) { return !(h[1] & 0x10); }
}  // namespace

// Rejects the values the tables have no entry for: layer 0 would underflow the index, while
// bitrate index 15 and rate index 3 lie past the end.
bool header_valid(const uint8_t* h) {
    return h[0] == 0xFF && (h[1] >= 0xF0 || h[1] == 0xE2 || h[1] == 0xE3) && layer(h) != 0 && (h[2] >> 4) != 15 &&
           ((h[2] >> 2) & 3) != 3;
}

// Bitrate and padding may differ, so variable-bitrate streams match, and the 0xFE mask ignores the
// CRC bit. Only b is validated here.
bool header_compatible(const uint8_t* a, const uint8_t* b) {
    return header_valid(b) && ((a[1] ^ b[1]) & 0xFE) == 0 && ((a[2] ^ b[2]) & 0x0C) == 0 &&
           ((a[2] >> 4) == 0) == ((b[2] >> 4) == 0);
}

uint32_t bitrate_kbps(const uint8_t* h) { return 2u * HALFRATE[mpeg1(h) ? 1 : 0][layer(h) - 1][h[2] >> 4]; }

uint32_t sample_rate(const uint8_t* h) {
    static const uint32_t RATES[3] = {44100, 48000, 32000};
    uint32_t r = RATES[(h[2] >> 2) & 3];
    // An MPEG-2.5 header has the MPEG-1 bit clear too, so both halvings apply: 44100 becomes
    // 22050, then 11025.
    if (!mpeg1(h)) r /= 2;
    if (mpeg25(h)) r /= 2;
    return r;
}

uint32_t samples_per_frame(const uint8_t* h) {
    if (layer(h) == 3) return 384;
    if (layer(h) == 1 && !mpeg1(h)) return 576;
    return 1152;
}

uint32_t padding(const uint8_t* h) {
    if (!(h[2] & 0x02)) return 0;
    return layer(h) == 3 ? 4 : 1;
}

uint16_t channels(const uint8_t* h) { return (h[3] >> 6) == 3 ? 1 : 2; }

uint64_t frame_bytes(const uint8_t* h, uint64_t free_format) {
    // For 1152 samples at 128 kbit/s and 44100 Hz this is 1152 * 128 * 125 / 44100 = 417, rounded
    // down.
    uint64_t b = uint64_t(samples_per_frame(h)) * bitrate_kbps(h) * 125 / sample_rate(h);
    if (layer(h) == 3) b &= ~uint64_t(3);
    return b == 0 ? free_format : b;
}

namespace {

bool run_test(const uint8_t* d, size_t n, size_t i, uint64_t fb) {
    size_t p = i;
    for (int step = 0; step < 10; step++) {
        p += frame_bytes(d + p, fb) + padding(d + p);
        // Running out of data passes only if at least one following header has already matched.
        if (p + 4 > n) return step != 0;
        if (!header_compatible(d + i, d + p)) return false;
    }
    return true;
}

}  // namespace

std::pair<size_t, size_t> find_frame(const uint8_t* d, size_t n, uint64_t& free_format) {
    if (n < 5) return {n, 0};
    for (size_t i = 0; i < n - 4; i++) {
        if (!header_valid(d + i)) continue;
        uint64_t fb = frame_bytes(d + i, free_format);
        uint64_t fp = fb + padding(d + i);
        if (fb == 0) {
            // A free-format header gives no length, so it is measured as the distance k to the
            // next compatible header, and a third header at the same unpadded length must confirm
            // it.
            for (size_t k = 4; k <= 2303 && i + 2 * k < n - 4; k++) {
                if (!header_compatible(d + i, d + i + k)) continue;
                uint64_t b = k - padding(d + i);
                uint64_t m = b + padding(d + i + k);
                if (i + k + m + 4 > n) continue;
                if (header_compatible(d + i, d + i + k + m)) {
                    fb = b;
                    fp = k;
                    free_format = b;
                    break;
                }
            }
        }
        if ((fb != 0 && i + fp <= n && run_test(d, n, i, fb)) || (i == 0 && fp == n)) return {i, fp};
        // A length measured for a rejected candidate must not size the next one.
        free_format = 0;
    }
    return {n, 0};
}

uint64_t id3v2_size(const uint8_t* d, size_t n) {
    if (n < 10 || std::memcmp(d, "ID3", 3) != 0) return 0;
    // Each size byte carries 7 bits, so 0, 0, 2, 1 means 257; with the 10-byte header the result
    // is 267, or 277 with a footer.
    uint64_t s = (uint64_t(d[6] & 0x7F) << 21) | (uint64_t(d[7] & 0x7F) << 14) | (uint64_t(d[8] & 0x7F) << 7) |
                 (d[9] & 0x7F);
    return 10 + s + ((d[5] & 0x10) ? 10 : 0);
}

bool sniff(const uint8_t* d, size_t n) {
    uint64_t ff = 0;
    if (n >= 10 && std::memcmp(d, "ID3", 3) == 0) {
        uint64_t s = id3v2_size(d, n);
        // The tag fills the buffer, so no frame can be checked and the tag alone decides.
        if (n <= s) return true;
        auto [off, len] = find_frame(d + s, n - s, ff);
        return len != 0;
    }
    auto [off, len] = find_frame(d, n, ff);
    return len != 0 && off < 4096 && layer(d + off) == 1;
}

std::optional<Mp3Info> scan(const uint8_t* d, size_t n) {
    Mp3Info info;
    size_t a = 0, e = n;
    if (n >= 10 && std::memcmp(d, "ID3", 3) == 0) {
        // The declared tag size may exceed the file, so it is clipped before being used as an
        // offset.
        a = static_cast<size_t>(std::min<uint64_t>(id3v2_size(d, n), n));
        info.tags = id3::parse_v2(d, a);
    }
    if (n >= 128 && std::memcmp(d + n - 128, "TAG", 3) == 0) {
        e = n - 128;
        if (info.tags.empty()) info.tags = id3::parse_v1(d + n - 128, 128);
    }
    if (e < a) return std::nullopt;
    uint64_t ff = 0;
    auto [off, len] = find_frame(d + a, e - a, ff);
    if (len == 0) return std::nullopt;
    size_t first = a + off;
    uint8_t h0[4];
    std::memcpy(h0, d + first, 4);
    info.sample_rate = sample_rate(h0);
    info.channels = channels(h0);
    uint32_t spf = samples_per_frame(h0);
    info.bitrate_kbps = bitrate_kbps(h0);
    bool first_mark = true;
    uint64_t frames = 0, bytes = 0;
    size_t p = first;
    // Testing e first keeps e - 4 from wrapping.
    while (e >= 4 && p <= e - 4) {
        const uint8_t* h = d + p;
        bool ok = header_valid(h) && ((h[1] ^ h0[1]) & 0xFE) == 0 && ((h[2] ^ h0[2]) & 0x0C) == 0 &&
                  ((h[2] >> 4) == 0) == ((h0[2] >> 4) == 0);
        if (!ok) {
            // Resynchronises from the next byte; the header found is still compared with h0 on the
            // next pass.
            auto [o2, l2] = find_frame(d + p + 1, e - p - 1, ff);
            if (l2 == 0) break;
            p = p + 1 + o2;
            continue;
        }
        uint64_t c = frame_bytes(h, ff) + padding(h);
        // A frame cut off by the end of the audio range is left out of the list.
        if (c == 0 || p + c > e) break;
        bool audio = true;
        if (first_mark) {
            first_mark = false;
            // Skips the 4-byte header and the Layer III side information, whose size depends on
            // version and channel count.
            size_t t = mpeg1(h) ? (channels(h) == 2 ? 36 : 21) : (channels(h) == 2 ? 21 : 13);
            if (c >= t + 8 && (std::memcmp(h + t, "Xing", 4) == 0 || std::memcmp(h + t, "Info", 4) == 0)) {
                uint32_t flags = (uint32_t(h[t + 4]) << 24) | (uint32_t(h[t + 5]) << 16) | (uint32_t(h[t + 6]) << 8) |
                                 h[t + 7];
                if (!(flags & 1) || c >= t + 12) {
                    audio = false;
                    // Each optional field is present only if its flag is set, so v moves with
                    // them: 36 + 8 + 112 = 156 for MPEG-1 stereo with all four.
                    size_t v = t + 8 + ((flags & 1) ? 4 : 0) + ((flags & 2) ? 4 : 0) + ((flags & 4) ? 100 : 0) +
                               ((flags & 8) ? 4 : 0);
                    if (c >= v + 24) {
                        bool printable = true;
                        for (size_t k = 0; k < 4; k++) printable &= h[v + k] >= 0x21 && h[v + k] <= 0x7E;
                        if (printable) {
                            // Two 12-bit values share three bytes: 24 00 50 with a middle byte of
                            // 04 instead gives 0x240 = 576 and 0x450 = 1104, stored as delay 1105
                            // and padding 575.
                            uint32_t enc_delay = (uint32_t(h[v + 21]) << 4) | (h[v + 22] >> 4);
                            uint32_t enc_pad = (uint32_t(h[v + 22] & 0x0F) << 8) | h[v + 23];
                            info.delay = enc_delay + 529;
                            info.padding = enc_pad >= 529 ? enc_pad - 529 : 0;
                        }
                    }
                }
            } else if (c >= 40 && std::memcmp(h + 36, "VBRI", 4) == 0) {
                audio = false;
            }
        }
        if (audio) {
            info.frames.emplace_back(p, c);
            frames++;
            bytes += c;
        }
        p += c;
    }
    uint64_t total = frames * spf;
    uint64_t drop = uint64_t(info.delay) + info.padding;
    // Clamped so that a trim longer than the audio gives 0 instead of wrapping.
    info.samples = total > drop ? total - drop : 0;
    if (frames > 0) {
        double duration = double(frames) * spf / (info.sample_rate ? info.sample_rate : 1);
        if (duration > 0) {
            // Replaces the first header's bitrate with the average: 100 frames of 417 bytes at
            // 44100 Hz last 2.612 s, giving 128.
            double kbps = std::round(double(bytes) * 8 / duration / 1000);
            info.bitrate_kbps = kbps <= 0 ? 0 : kbps >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(kbps);
        }
    }
    return info;
}

}  // namespace tavun::mp3
