// The GIF writer: an exact global palette while the frames hold at most 255
// opaque colours, otherwise a median-cut palette per frame in a local table;
// index 255 is the transparent colour; LZW at 8 bits with a clear code
// whenever the dictionary fills.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "image_codec/gif.h"

namespace tavun::image_codec::gif {
namespace {

// Palettes hold at most 255 colours, indices 0 to 254, so this index cannot collide with a colour.
constexpr uint8_t TRANSPARENT = 255;

// The top bit of alpha decides: 128 and above is opaque, 127 and below becomes transparent.
bool opaque(uint32_t p) { return (p >> 31) != 0; }
// Keeps the top five bits of each channel: 0xFFFF8000 gives red 31, green 16 and blue 0, so 31 <<
// 10 | 16 << 5 = 32256.
uint16_t key15(uint32_t p) {
    return static_cast<uint16_t>(((p >> 19) & 31) << 10 | ((p >> 11) & 31) << 5 | ((p >> 3) & 31));
}
uint32_t channel5(uint16_t key, int channel) { return (key >> (10 - 5 * channel)) & 31; }

// Bits above the lowest 16 are dropped, so callers bound the value beforehand.
void le16(std::string& out, uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

// The pixel of frame `f` at (x, y) of the first frame's grid: transparent
// outside the frame.
uint32_t pixel_at(const RgbaImage& f, uint32_t x, uint32_t y) {
    if (x >= f.width || y >= f.height) return 0;
    return f.pixels[size_t{y} * f.width + x];
}

// Greedy LZW into a string held by reference, which must outlive the writer. One writer serves all
// frames: encode resets the dictionary and finish the bit buffer.
class LzwWriter {
public:
    explicit LzwWriter(std::string& out) : out_(out) {}

    void encode(const std::vector<uint8_t>& indices) {
        reset();
        put(CLEAR);
        if (indices.empty()) {
            put(END);
            finish();
            return;
        }
        // prefix is the code of the longest known string ending at the current index; it is
        // written once the next index no longer extends it. For 5 5 5 the codes are 256, 5, 258,
        // 257: the first pair is stored as 258 and the second pair already matches it.
        uint32_t prefix = indices[0];
        for (size_t i = 1; i < indices.size(); ++i) {
            uint8_t next = indices[i];
            int32_t found = find(prefix, next);
            if (found >= 0) {
                prefix = static_cast<uint32_t>(found);
                continue;
            }
            put(prefix);
            if (free_ >= 4096) {
                // The clear code must go out at the old 12-bit width, before reset returns to 9
                // bits. The unmatched index is not lost, since it becomes the next prefix.
                put(CLEAR);
                reset();
            } else {
                uint32_t k = free_++;
                insert(prefix, next, k);
                // The reader stores an entry one code later than this side, so the width grows
                // when entry 512 is stored here, not 511. The reader's free code reaches 512 at
                // that same point in the stream.
                if (k >= (1u << width_) && width_ < 12) ++width_;
            }
            prefix = next;
        }
        put(prefix);
        // The reader also stores an entry after the last string and may widen by it. If free_ is
        // 512 at width 9, the end code therefore needs 10 bits.
        if (free_ < 4096 && width_ < 12 && free_ >= (1u << width_)) ++width_;
        put(END);
        finish();
    }

private:
    static constexpr uint32_t CLEAR = 256, END = 257;
    // Twice the LZW code space (4096 codes), so the hash table stays half empty.
    static constexpr size_t SLOTS = 8192;

    void reset() {
        // Clearing the keys is enough; codes_ is read only in slots whose key is set.
        std::fill(std::begin(keys_), std::end(keys_), 0u);
        free_ = 258;
        width_ = 9;
    }
    static size_t slot(uint32_t key) { return (key * 2654435761u) >> (32 - 13); }
    int32_t find(uint32_t prefix, uint8_t next) const {
        // The added 1 keeps the pair (0, 0) from having key 0, which marks an empty slot.
        uint32_t key = (prefix << 8 | next) + 1;
        // Probing ends because at most 3838 entries (codes 258 to 4095) share the 8192 slots, so
        // an empty one remains.
        for (size_t s = slot(key);; s = (s + 1) & (SLOTS - 1)) {
            if (keys_[s] == 0) return -1;
            if (keys_[s] == key) return codes_[s];
        }
    }
    void insert(uint32_t prefix, uint8_t next, uint32_t code) {
        uint32_t key = (prefix << 8 | next) + 1;
        size_t s = slot(key);
        while (keys_[s] != 0) s = (s + 1) & (SLOTS - 1);
        keys_[s] = key;
        codes_[s] = static_cast<uint16_t>(code);
    }
    void put(uint32_t code) {
        acc_ |= uint64_t{code} << bits_;
        bits_ += width_;
        // At most 7 bits stay behind, so a 12-bit code fits easily. Codes 256 and 5 at 9 bits give
        // the bytes 00 and 0B, with 2 bits left over.
        while (bits_ >= 8) {
            byte(static_cast<uint8_t>(acc_));
            acc_ >>= 8;
            bits_ -= 8;
        }
    }
    void byte(uint8_t b) {
        block_[block_len_++] = b;
        // 255 is the largest length a sub-block's size byte can state.
        if (block_len_ == 255) flush_block();
    }
    void flush_block() {
        if (block_len_ == 0) return;
        out_.push_back(static_cast<char>(block_len_));
        out_.append(reinterpret_cast<const char*>(block_), block_len_);
        block_len_ = 0;
    }
    void finish() {
        // The last partial byte is padded with zero bits. The zero size byte written below ends
        // the chain that a reader follows.
        if (bits_ > 0) byte(static_cast<uint8_t>(acc_));
        acc_ = 0;
        bits_ = 0;
        flush_block();
        out_.push_back('\0');
    }

    std::string& out_;
    uint32_t keys_[SLOTS];
    uint16_t codes_[SLOTS];
    uint32_t free_ = 258, width_ = 9;
    uint64_t acc_ = 0;
    uint32_t bits_ = 0;
    uint8_t block_[255];
    size_t block_len_ = 0;
};

uint64_t isqrt(uint64_t v) {
    // The floating-point root can be off by rounding for large values; the two loops settle it to
    // the exact floor, so 15 gives 3.
    uint64_t r = static_cast<uint64_t>(std::sqrt(static_cast<double>(v)));
    while (r * r > v) --r;
    while ((r + 1) * (r + 1) <= v) ++r;
    return r;
}

// Repeatedly splits one box in two until there are 255 or no box holds two colours. hist must have
// 32768 counters; without an opaque pixel the palette is empty.
std::vector<uint32_t> cut(const uint32_t* hist) {
    std::vector<Box> boxes;
    Box first;
    for (uint32_t k = 0; k < 32768; ++k)
        if (hist[k]) first.emplace_back(static_cast<uint16_t>(k), hist[k]);
    if (first.empty()) return {};
    boxes.push_back(std::move(first));
    auto total = [](const Box& b) {
        uint64_t t = 0;
        for (auto& e : b) t += e.second;
        return t;
    };
    while (boxes.size() < 255) {
        uint64_t best = 0;
        size_t best_box = 0;
        int best_channel = -1;
        for (size_t i = 0; i < boxes.size(); ++i) {
            const Box& b = boxes[i];
            if (b.size() < 2) continue;
            uint64_t root = isqrt(total(b));
            for (int ch = 0; ch < 3; ++ch) {
                uint32_t lo = 31, hi = 0;
                for (auto& e : b) {
                    uint32_t v = channel5(e.first, ch);
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                }
                if (hi <= lo) continue;
                // Weighs pixel count against colour spread: 100 pixels spanning 10 steps score
                // 100, while 10000 pixels spanning 2 score 200 and are split first. On a tie the
                // earlier box and the lower channel win.
                uint64_t score = root * (hi - lo);
                if (best_channel < 0 || score > best) {
                    best = score;
                    best_box = i;
                    best_channel = ch;
                }
            }
        }
        if (best_channel < 0) break;
        Box b = std::move(boxes[best_box]);
        // The last box fills the gap. Box order matters, as it settles ties and the order of the
        // palette.
        if (best_box + 1 != boxes.size()) boxes[best_box] = std::move(boxes.back());
        boxes.pop_back();
        sort_box(b, best_channel);
        uint64_t t = total(b), running = 0;
        size_t split = 0;
        for (size_t i = 0; i < b.size(); ++i) {
            running += b[i].second;
            // The entry that reaches half of the pixels stays in the lower box: counts 1, 1, 2
            // split after the second entry.
            if (2 * running >= t) {
                split = i;
                break;
            }
        }
        // Keeps the upper box from being empty: with counts 1 and 9 the half is reached at the
        // last entry, so the split moves back to the first. The box has at least two entries, so
        // the subtraction cannot wrap.
        if (split + 1 >= b.size()) split = b.size() - 2;
        Box upper(b.begin() + static_cast<std::ptrdiff_t>(split + 1), b.end());
        b.resize(split + 1);
        boxes.push_back(std::move(b));
        boxes.push_back(std::move(upper));
    }
    std::vector<uint32_t> palette;
    for (const Box& b : boxes) {
        uint64_t t = total(b), sum[3] = {0, 0, 0};
        for (auto& e : b)
            for (int ch = 0; ch < 3; ++ch) sum[ch] += uint64_t{e.second} * channel5(e.first, ch);
        uint32_t rgb[3];
        // Multiplying before dividing keeps the fraction of the average. It maps 31 to 255 and 16
        // to 131; t is at least 1 because boxes hold only colours that occur.
        for (int ch = 0; ch < 3; ++ch) rgb[ch] = static_cast<uint32_t>(sum[ch] * 255 / 31 / t);
        palette.push_back(0xFF000000u | rgb[0] << 16 | rgb[1] << 8 | rgb[2]);
    }
    return palette;
}

std::vector<uint32_t> histogram_of(const RgbaImage& f, uint32_t w, uint32_t h) {
    std::vector<uint32_t> hist(32768, 0);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint32_t p = pixel_at(f, x, y);
            if (opaque(p)) ++hist[key15(p)];
        }
    return hist;
}

void colour_table(std::string& out, const std::vector<uint32_t>& palette) {
    for (size_t i = 0; i < 256; ++i) {
        // Unused entries are written as black, since the flag bytes announce 256 colours whatever
        // the palette holds.
        uint32_t p = i < palette.size() ? palette[i] : 0;
        out.push_back(static_cast<char>((p >> 16) & 0xFF));
        out.push_back(static_cast<char>((p >> 8) & 0xFF));
        out.push_back(static_cast<char>(p & 0xFF));
    }
}

}  // namespace

void sort_box(Box& box, int channel) {
    // Stability keeps colours with an equal channel value in their former order, so the same image
    // gives the same palette.
    std::stable_sort(box.begin(), box.end(), [channel](const auto& a, const auto& b) {
        return channel5(a.first, channel) < channel5(b.first, channel);
    });
}

std::vector<uint32_t> median_cut(const RgbaImage& frame) {
    return cut(histogram_of(frame, frame.width, frame.height).data());
}

Result<std::string> encode_gif(const std::vector<RgbaImage>& frames, const std::vector<uint32_t>& delays,
                               bool loop) {
    // Without frames the result is a 1x1 file with no image, which GifDecoder::create refuses.
    uint32_t w = frames.empty() ? 1 : frames[0].width;
    uint32_t h = frames.empty() ? 1 : frames[0].height;
    if (w > 65535 || h > 65535)
        return fail("GIF: cannot encode a " + std::to_string(w) + "x" + std::to_string(h) +
                    " image (sides must be at most 65535)");
    // 1. The exact palette, in the order colours first appear.
    std::unordered_map<uint32_t, uint8_t> exact;
    std::vector<uint32_t> exact_palette;
    bool quantise = false;
    for (const RgbaImage& f : frames) {
        for (uint32_t y = 0; y < h && !quantise; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                uint32_t p = pixel_at(f, x, y);
                if (!opaque(p)) continue;
                uint32_t rgb = p & 0xFFFFFFu;
                if (exact.count(rgb)) continue;
                // Reached only by a colour not yet listed, so exactly 255 colours still count as
                // exact and the 256th switches to quantising.
                if (exact_palette.size() == 255) {
                    quantise = true;
                    break;
                }
                exact.emplace(rgb, static_cast<uint8_t>(exact_palette.size()));
                exact_palette.push_back(0xFF000000u | rgb);
            }
        if (quantise) break;
    }
    std::string out = "GIF89a";
    le16(out, w);
    le16(out, h);
    // 0xF7 announces a global table of 256 colours. It is written even when quantising, filled
    // with black, while the frames bring their own tables.
    out += std::string("\xF7\x00\x00", 3);
    colour_table(out, quantise ? std::vector<uint32_t>{} : exact_palette);
    // The length is given because the text contains zero bytes. The repeat count of 0 means
    // endless.
    if (loop) out += std::string("\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00", 19);
    LzwWriter lzw(out);
    std::vector<uint8_t> indices(size_t{w} * h);
    for (size_t fi = 0; fi < frames.size(); ++fi) {
        const RgbaImage& f = frames[fi];
        uint32_t delay = fi < delays.size() ? delays[fi] : 100;
        // 0x09 means disposal 2 with transparency: the canvas is cleared after each frame, so
        // transparent pixels do not show the frame before.
        out += std::string("\x21\xF9\x04\x09", 4);
        // The file counts hundredths of a second, rounded down: 45 ms is stored as 4.
        le16(out, std::min<uint32_t>(delay / 10, 65535));
        out += std::string("\xFF\x00", 2);
        out.push_back(',');
        le16(out, 0);
        le16(out, 0);
        le16(out, w);
        le16(out, h);
        if (!quantise) {
            out.push_back('\0');
            for (uint32_t y = 0; y < h; ++y)
                for (uint32_t x = 0; x < w; ++x) {
                    uint32_t p = pixel_at(f, x, y);
                    // The first pass listed every opaque colour of every frame, so this lookup
                    // finds an entry and inserts none.
                    indices[size_t{y} * w + x] = opaque(p) ? exact[p & 0xFFFFFFu] : TRANSPARENT;
                }
        } else {
            std::vector<uint32_t> hist = histogram_of(f, w, h);
            std::vector<uint32_t> palette = cut(hist.data());
            out.push_back(static_cast<char>(0x87));
            colour_table(out, palette);
            // Pixels sharing a 15-bit key share one palette index, chosen by the first of them in
            // the frame. The cache is rebuilt per frame because the palette changes too.
            std::vector<int16_t> cache(32768, -1);
            for (uint32_t y = 0; y < h; ++y)
                for (uint32_t x = 0; x < w; ++x) {
                    uint32_t p = pixel_at(f, x, y);
                    if (!opaque(p)) {
                        indices[size_t{y} * w + x] = TRANSPARENT;
                        continue;
                    }
                    uint16_t k = key15(p);
                    if (cache[k] < 0) {
                        int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
                        int64_t best = -1;
                        int16_t at = 0;
                        for (size_t i = 0; i < palette.size(); ++i) {
                            int dr = r - static_cast<int>((palette[i] >> 16) & 0xFF);
                            int dg = g - static_cast<int>((palette[i] >> 8) & 0xFF);
                            int db = b - static_cast<int>(palette[i] & 0xFF);
                            int64_t d = 3 * dr * dr + 4 * dg * dg + 2 * db * db;
                            // The strict comparison keeps the lowest index among equally near
                            // colours.
                            if (best < 0 || d < best) {
                                best = d;
                                at = static_cast<int16_t>(i);
                            }
                        }
                        cache[k] = at;
                    }
                    indices[size_t{y} * w + x] = static_cast<uint8_t>(cache[k]);
                }
        }
        // The minimum code size of 8 tells the reader that the clear code is 256, matching
        // LzwWriter.
        out.push_back('\x08');
        lzw.encode(indices);
    }
    out.push_back(';');
    return out;
}

}  // namespace tavun::image_codec::gif
