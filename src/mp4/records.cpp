// The codec configuration records: the H.264 "avcC" record built and taken
// apart, length-prefixed NAL units to start-code form, the picture size of an
// SPS, the format of an AAC AudioSpecificConfig and the MPEG-4 ES descriptor.
// None of them fails: unreadable input gives an empty result.
#include <algorithm>
#include <cstring>

#include "mp4/mp4.h"
#include "support/bit_reader.h"

namespace tavun::mp4 {

// Builds the record from the first SPS's profile, compatibility and level bytes, which follow its
// NAL header byte. The preset values stand in for those that a missing or short SPS doesn't give.
Bytes avcc_record(const std::vector<Bytes>& sps, const std::vector<Bytes>& pps) {
    Bytes out;
    uint8_t profile = 0x42, compat = 0xC0, level = 0x1E;
    if (!sps.empty()) {
        const Bytes& s = sps[0];
        if (s.size() >= 2) profile = s[1];
        if (s.size() >= 3) compat = s[2];
        if (s.size() >= 4) level = s[3];
    }
    // Counts and lengths beyond the record's fields are cut to what fits.
    size_t nsps = std::min<size_t>(sps.size(), 31), npps = std::min<size_t>(pps.size(), 255);
    // The 0xFF holds the NAL length size minus one in its low two bits, so samples must use 4-byte
    // lengths. The SPS count sits in the low five bits of the next byte, under three set bits,
    // hence the limit of 31.
    for (uint8_t b : {uint8_t{1}, profile, compat, level, uint8_t{0xFF}, static_cast<uint8_t>(0xE0 + nsps)})
        out.push_back(b);
    auto put = [&](const Bytes& b) {
        size_t n = std::min<size_t>(b.size(), 65535);
        out.push_back(static_cast<uint8_t>(n >> 8));
        out.push_back(static_cast<uint8_t>(n));
        out.insert(out.end(), b.begin(), b.begin() + static_cast<ptrdiff_t>(n));
    };
    for (size_t i = 0; i < nsps; i++) put(sps[i]);
    out.push_back(static_cast<uint8_t>(npps));
    for (size_t i = 0; i < npps; i++) put(pps[i]);
    return out;
}

// Takes the record apart again. Fewer than 7 bytes give the empty result.
ParameterSets avcc_parameter_sets(const uint8_t* d, size_t n) {
    ParameterSets r;
    if (n < 7) return r;
    r.length_size = (d[4] & 3u) + 1;
    size_t pos = 6;
    auto read_sets = [&](size_t count, std::vector<Bytes>& into) {
        for (size_t i = 0; i < count; i++) {
            if (pos > n || n - pos < 2) return;
            size_t l = (size_t(d[pos]) << 8) | d[pos + 1];
            // A set that runs past the end is dropped, and `pos` then lies beyond `n`, which ends
            // this list and keeps the PPS list from being read. The sets before it are kept.
            if (pos + 2 + l <= n) into.emplace_back(d + pos + 2, d + pos + 2 + l);
            pos += l + 2;
            if (pos > n) return;
        }
    };
    read_sets(d[5] & 0x1Fu, r.sps);
    if (pos < n) {
        size_t count = d[pos++];
        read_sets(count, r.pps);
    }
    return r;
}

// Replaces each length of `size` bytes by a 4-byte start code: with 2-byte lengths, 00 03 65 88 80
// becomes 00 00 00 01 65 88 80. A size outside 1 to 4 gives nothing. A last unit cut short keeps
// the bytes it has.
Bytes avcc_to_annexb(const uint8_t* d, size_t n, uint32_t size) {
    Bytes out;
    out.reserve(n + 16);
    if (size < 1 || size > 4) return out;
    size_t pos = 0;
    while (n - pos >= size) {
        uint64_t l = 0;
        for (uint32_t i = 0; i < size; i++) l = (l << 8) | d[pos + i];
        pos += size;
        size_t take = static_cast<size_t>(std::min<uint64_t>(l, n - pos));
        static const uint8_t START[4] = {0, 0, 0, 1};
        out.insert(out.end(), START, START + 4);
        out.insert(out.end(), d + pos, d + pos + take);
        pos += take;
    }
    return out;
}

namespace {

using Bits = support::BitReader;

void skip_hrd(Bits& r) {
    // The stored count is one less than the number of entries, hence `<=`. The limit of 32 keeps a
    // damaged count from running on.
    const uint64_t count = r.ue();
    r.bits(8);
    for (uint64_t i = 0; i <= count && i < 32 && !r.failed; i++) {
        r.ue();
        r.ue();
        r.bit();
    }
    r.bits(20);
}

// The VUI's bitstream restriction: the reorder frames and the decoded
// picture buffer the stream declares, when it does and the set reads that
// far.
void vui_reorder(Bits& r, SpsLayout& out) {
    // The value 255 means the ratio is written out as two 16-bit numbers. Fields have no fixed
    // places here, so each one must be read, used or not, to reach those after it.
    if (r.bit() && r.bits(8) == 255) r.bits(32);  // aspect ratio
    if (r.bit()) r.bit();                          // overscan
    if (r.bit()) {                                 // video signal type
        r.bits(4);
        if (r.bit()) r.bits(24);
    }
    if (r.bit()) r.ue(), r.ue();  // chroma sample location
    if (r.bit()) r.bits(32), r.bits(32), r.bit();  // timing
    const uint32_t nal = r.bit();
    if (nal) skip_hrd(r);
    const uint32_t vcl = r.bit();
    if (vcl) skip_hrd(r);
    // This flag is there only if at least one of the two HRD blocks was.
    if (nal || vcl) r.bit();
    r.bit();
    if (!r.bit()) return;
    r.bit();
    for (int i = 0; i < 4; i++) r.ue();
    const uint64_t reorder = r.ue(), buffering = r.ue();
    if (r.failed) return;
    out.reorder_frames = uint32_t(std::min<uint64_t>(reorder, UINT32_MAX));
    out.buffered_frames = uint32_t(std::min<uint64_t>(buffering, UINT32_MAX));
}

}  // namespace

// Reads an SPS, NAL header byte included, field by field up to the picture size, the crop and the
// VUI. Escape bytes are taken out first, since they would shift every bit behind them.
std::optional<SpsLayout> sps_layout(const uint8_t* data, size_t len) {
    if (len < 1) return std::nullopt;
    const std::string rbsp = support::unescaped_rbsp({reinterpret_cast<const char*>(data) + 1, len - 1});
    if (rbsp.size() < 4) return std::nullopt;
    SpsLayout out;
    uint32_t profile = uint8_t(rbsp[0]);
    out.level = uint8_t(rbsp[2]);
    Bits r{reinterpret_cast<const uint8_t*>(rbsp.data()) + 3, rbsp.size() - 3};
    r.ue();
    uint64_t chroma = 1;
    static const uint32_t HIGH[] = {44, 83, 86, 100, 110, 118, 122, 128, 134, 135, 138, 139, 244};
    bool high = false;
    for (uint32_t p : HIGH) high |= p == profile;
    // Only these profiles carry the chroma format, bit depths and scaling lists. For the others
    // the format stays 1, which is 4:2:0.
    if (high) {
        chroma = r.ue();
        if (chroma == 3) r.bit();
        out.bit_depth = uint32_t(std::min<uint64_t>(r.ue(), 64)) + 8;
        out.bit_depth = std::max(out.bit_depth, uint32_t(std::min<uint64_t>(r.ue(), 64)) + 8);
        r.bit();
        if (r.bit()) {
            int lists = chroma == 3 ? 12 : 8;
            for (int i = 0; i < lists && !r.failed; i++) {
                if (!r.bit()) continue;
                int size = i < 6 ? 16 : 64;
                int64_t last = 8, next = 8;
                for (int j = 0; j < size && !r.failed; j++) {
                    // The scaling values are not kept, but must be decoded to know where the list
                    // ends: a `next` of 0 means no more deltas follow. The double remainder keeps
                    // the value in 0 to 255 for negative deltas too.
                    if (next != 0) next = ((last + r.se() + 256) % 256 + 256) % 256;
                    if (next != 0) last = next;
                    else break;
                }
            }
        }
    }
    out.chroma_format = uint32_t(std::min<uint64_t>(chroma, 255));
    r.ue();
    uint64_t poc = r.ue();
    if (poc == 0) {
        r.ue();
    } else if (poc == 1) {
        r.bit();
        r.se();
        r.se();
        uint64_t cycle = r.ue();
        for (uint64_t i = 0; i < cycle && !r.failed; i++) r.se();
    }
    out.ref_frames = uint32_t(std::min<uint64_t>(r.ue(), UINT32_MAX));
    r.bit();
    uint64_t w = r.ue(), h = r.ue();
    // A set cut short after its size still tells it (a decoder may take it
    // so), but no more.
    if (r.failed) return std::nullopt;
    uint32_t f = r.bit();
    if (f == 0) r.bit();
    r.bit();
    uint64_t left = 0, right = 0, top = 0, bottom = 0;
    if (r.bit()) {
        left = r.ue();
        right = r.ue();
        top = r.ue();
        bottom = r.ue();
    }
    out.complete = !r.failed;
    // If the data ended behind the size, the fields after it count as 0 and `complete` tells
    // callers so.
    if (r.failed) f = 0, left = right = top = bottom = 0;
    out.width_mbs = w + 1;
    out.height_mbs = (2 - f) * (h + 1);
    uint32_t cx = 2, cy = 2;
    // Crop values count in chroma samples, so their unit depends on the format: 2 by 2 for 4:2:0,
    // 2 by 1 for 4:2:2, else 1 by 1.
    if (chroma == 0 || chroma == 3) cx = cy = 1;
    else if (chroma == 2) cx = 2, cy = 1;
    out.width = 16u * (uint32_t(w) + 1) - cx * (uint32_t(left) + uint32_t(right));
    // For 1080 lines in frames, h = 67 and bottom = 4 give 16 * 68 - 2 * 4 = 1080. With f = 0 the
    // height counts fields and is doubled: h = 33 and bottom = 2 give 2 * (544 - 4) = 1080.
    out.height = (2 - f) * (16u * (uint32_t(h) + 1) - cy * (uint32_t(top) + uint32_t(bottom)));
    if (out.complete && r.bit()) vui_reorder(r, out);
    return out;
}

std::optional<std::pair<uint32_t, uint32_t>> sps_size(const uint8_t* data, size_t len) {
    auto l = sps_layout(data, len);
    if (!l || !l->complete) return std::nullopt;
    return std::pair{l->width, l->height};
}

// Reads the sample rate and the channel value as coded. The bytes 12 10 split into object type 2,
// rate index 4 and channels 2, giving 44100 and 2. Object type 31 is an escape followed by 6 more
// bits, and index 15 puts the rate itself in 24 bits.
std::optional<std::pair<uint32_t, uint16_t>> asc_format(const uint8_t* data, size_t len) {
    if (len == 0) return std::nullopt;
    Bits r{data, len};
    uint32_t object = static_cast<uint32_t>(r.bits(5));
    if (object == 31) {
        if (len < 2) return std::nullopt;
        r.bits(6);
    }
    uint32_t index = static_cast<uint32_t>(r.bits(4));
    uint32_t rate;
    static const uint32_t RATES[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                       22050, 16000, 12000, 11025, 8000,  7350};
    if (index == 15) rate = static_cast<uint32_t>(r.bits(24));
    else if (index > 12) return std::nullopt;
    else rate = RATES[index];
    uint16_t channels = static_cast<uint16_t>(r.bits(4));
    if (r.failed) return std::nullopt;
    return std::pair{rate, channels};
}

// Wraps the configuration in nested descriptors. Sizes are written as four 7-bit groups, the top
// bit marking that more follow, so each header takes 5 bytes.
Bytes es_descriptor(const Bytes& asc) {
    Bytes out;
    auto header = [&](uint8_t tag, size_t size) {
        out.push_back(tag);
        out.push_back(static_cast<uint8_t>(0x80 | ((size >> 21) & 0x7F)));
        out.push_back(static_cast<uint8_t>(0x80 | ((size >> 14) & 0x7F)));
        out.push_back(static_cast<uint8_t>(0x80 | ((size >> 7) & 0x7F)));
        out.push_back(static_cast<uint8_t>(size & 0x7F));
    };
    size_t a = asc.size();
    // The size covers 3 fixed bytes, the decoder descriptor's 5 + 18 + a and the last one's 5 + 1,
    // together 32 + a. A change to any part must be carried into these sums.
    header(3, 32 + a);
    out.insert(out.end(), {0, 1, 0});
    header(4, 18 + a);
    out.insert(out.end(), {0x40, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    header(5, a);
    out.insert(out.end(), asc.begin(), asc.end());
    header(6, 1);
    out.push_back(2);
    return out;
}

namespace {

// A descriptor header at pos: its tag, then its size; pos moves behind it.
bool descriptor_header(const uint8_t* d, size_t n, size_t& pos, uint8_t& tag, size_t& size) {
    if (pos >= n) return false;
    tag = d[pos++];
    size = 0;
    for (int i = 0; i < 4; i++) {
        if (pos >= n) return false;
        uint8_t b = d[pos++];
        // Seven bits per byte, high group first: 81 02 gives 130. Four bytes are the most that are
        // read.
        size = (size << 7) | (b & 0x7F);
        if (!(b & 0x80)) break;
    }
    return true;
}

}  // namespace

// Walks the descriptors to the decoder configuration (tag 4) and takes its object type and, from
// tag 5 inside it, the decoder's own setup. Without a tag 5 the type is still returned, with
// `specific` empty.
std::optional<EsInfo> parse_esds(const uint8_t* d, size_t n) {
    size_t pos = 0;
    uint8_t tag;
    size_t size;
    if (!descriptor_header(d, n, pos, tag, size) || tag != 3) return std::nullopt;
    size_t end = std::min(n, pos + size);
    if (pos + 3 > n) return std::nullopt;
    uint8_t flags = d[pos + 2];
    pos += 3;
    // Each flag announces an optional field that must be stepped over: a 2-byte stream id, a URL
    // behind its length byte, and a 2-byte clock reference id.
    if (flags & 0x80) pos += 2;
    if (flags & 0x40) {
        if (pos >= n) return std::nullopt;
        pos += 1 + d[pos];
    }
    if (flags & 0x20) pos += 2;
    while (pos < end) {
        size_t body;
        if (!descriptor_header(d, n, pos, tag, body)) return std::nullopt;
        size_t next = pos + body;
        if (tag == 4) {
            if (pos >= n) return std::nullopt;
            EsInfo info;
            info.object_type = d[pos];
            // The nested descriptors start behind 13 fixed bytes, the object type being the first.
            size_t sub = pos + 13, sub_end = std::min(n, next);
            while (sub < sub_end) {
                uint8_t t;
                size_t s;
                if (!descriptor_header(d, n, sub, t, s)) break;
                if (t == 5) {
                    size_t take = std::min(s, n - std::min(sub, n));
                    info.specific.assign(d + sub, d + sub + take);
                    break;
                }
                sub += s;
            }
            return info;
        }
        pos = next;
    }
    return std::nullopt;
}

}  // namespace tavun::mp4
