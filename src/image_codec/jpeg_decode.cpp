// The JPEG decoder: a marker walk over the segments, Huffman-coded scans
// (sequential and progressive) into whole-frame coefficient storage, then a
// separable float inverse DCT, bilinear chroma upsampling and the colour
// conversion of the component count and Adobe transform. A sequential
// frame whose first scan holds every component skips the whole-frame
// storage: each MCU row is transformed as soon as it is decoded, and should
// a later segment need the kept coefficients (another scan, a table
// redefined), the file is decoded again keeping them, so the pixels are
// always those of the whole-frame order.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "image_codec/jpeg.h"
#include "image_codec/jpeg_kernels.h"

namespace tavun::image_codec {
namespace {

constexpr uint8_t ZIGZAG[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// T[x][u] = c(u) cos((2x + 1) u pi / 16), built once per process.
float COS_TABLE[8][8];
float COS_T[8][8];  // COS_T[u][x] = COS_TABLE[x][u]
std::once_flag cos_once;

void build_cos_table() {
    const double pi = 3.14159265358979323846;
    for (int x = 0; x < 8; ++x)
        for (int u = 0; u < 8; ++u) {
            double c = u == 0 ? 1.0 / std::sqrt(2.0) : 1.0;
            COS_TABLE[x][u] = static_cast<float>(c * std::cos((2 * x + 1) * u * pi / 16));
            COS_T[u][x] = COS_TABLE[x][u];
        }
}

constexpr int LUT_BITS = 9;

int32_t extend(uint32_t v, int s) {
    if (s == 0) return 0;
    if (s >= 32) return static_cast<int32_t>(v);
    if (v >= (1u << (s - 1))) return static_cast<int32_t>(v);
    return static_cast<int32_t>(static_cast<int64_t>(v) - ((int64_t{1} << s) - 1));
}

// A Huffman table: symbols in file order and, per code length, the smallest
// and largest code and the index of its first symbol. `lut` answers codes of
// up to LUT_BITS bits by running the same rule over every bit pattern:
// (length << 8 | symbol), 0 for "read on bit by bit".
struct Huffman {
    std::vector<uint8_t> symbols;
    int32_t mincode[17] = {};
    int32_t maxcode[17];
    int32_t valptr[17] = {};
    uint16_t lut[1 << LUT_BITS] = {};
    // For AC coding: where a code and its extra bits fit in LUT_BITS
    // together, the run, the code's length, both lengths and the value;
    // length 0 where they do not.
    uint8_t fast_run[1 << LUT_BITS] = {};
    uint8_t fast_code[1 << LUT_BITS] = {};
    uint8_t fast_total[1 << LUT_BITS] = {};
    int16_t fast_value[1 << LUT_BITS] = {};
    bool defined = false;

    void build(const uint8_t counts[16], const uint8_t* syms, size_t total) {
        symbols.assign(syms, syms + total);
        int32_t code = 0, index = 0;
        for (int l = 1; l <= 16; ++l) {
            valptr[l] = index;
            mincode[l] = code;
            if (counts[l - 1] == 0) {
                maxcode[l] = -1;
            } else {
                code += counts[l - 1];
                index += counts[l - 1];
                maxcode[l] = code - 1;
            }
            code <<= 1;
        }
        for (uint32_t p = 0; p < (1u << LUT_BITS); ++p) {
            lut[p] = 0;
            for (int l = 1; l <= LUT_BITS; ++l) {
                int32_t c = static_cast<int32_t>(p >> (LUT_BITS - l));
                if (maxcode[l] >= 0 && c <= maxcode[l]) {
                    int64_t i = int64_t{valptr[l]} + c - mincode[l];
                    if (i >= 0 && i < static_cast<int64_t>(symbols.size()))
                        lut[p] = static_cast<uint16_t>(l << 8 | symbols[static_cast<size_t>(i)]);
                    break;  // a bad code: the slow path reports it
                }
            }
        }
        for (uint32_t p = 0; p < (1u << LUT_BITS); ++p) {
            fast_code[p] = 0;
            int l = lut[p] >> 8, sym = lut[p] & 0xFF, s = sym & 15;
            if (lut[p] == 0 || s == 0 || l + s > LUT_BITS) continue;
            uint32_t v = (p >> (LUT_BITS - l - s)) & ((1u << s) - 1);
            fast_run[p] = static_cast<uint8_t>(sym >> 4);
            fast_code[p] = static_cast<uint8_t>(l);
            fast_total[p] = static_cast<uint8_t>(l + s);
            fast_value[p] = static_cast<int16_t>(extend(v, s));
        }
        defined = true;
    }
};

struct Component {
    uint8_t id = 0;
    int h = 1, v = 1;
    int quant = 0;
    uint32_t blocks_across = 0, blocks_down = 0;
    // 64 per block, zigzag order, reserved by the first scan that keeps
    // them (or at assembly). calloc: the pages stay the system's shared
    // zero page until a scan writes them, so a header announcing a large
    // frame over little data costs address space, not memory.
    std::unique_ptr<int32_t[], void (*)(void*)> coef{nullptr, std::free};
    // A streamed scan's coefficients of one group of block rows, and the
    // sample plane it fills group by group.
    std::unique_ptr<int32_t[], void (*)(void*)> group{nullptr, std::free};
    std::vector<uint8_t> samples;
    bool streamed = false;
    int32_t pred = 0;
    int dc_table = 0, ac_table = 0;
};

struct Failure {
    std::string text;
};

// A file that streamed its first scan turned out to need the whole frame's
// coefficients (a second scan, or a table redefined after the scan).
struct NeedsCoefficients {};

int32_t* calloc_blocks(size_t blocks) {
    void* p = std::calloc(blocks, 64 * sizeof(int32_t));
    if (!p) throw std::bad_alloc();
    return static_cast<int32_t*>(p);
}

// Entropy-coded bits, most significant first, with FF 00 unstuffing. A
// marker supplies zero bits without being consumed, as does the end.
struct BitReader {
    const uint8_t* d;
    size_t n;
    size_t pos;
    uint64_t acc = 0;  // `count` valid bits at the top
    int count = 0;

    void fill() {
        while (count <= 56) {
            uint64_t b = 0;
            if (pos < n) {
                b = d[pos];
                if (b == 0xFF && pos + 1 < n) {
                    if (d[pos + 1] == 0) pos += 2;
                    else b = 0;  // a marker: zeros from here on, the marker left for the walk
                } else {
                    ++pos;
                }
            }
            acc |= b << (56 - count);
            count += 8;
        }
    }
    uint32_t bits(int k) {
        if (k == 0) return 0;
        if (count < k) fill();
        uint32_t v = static_cast<uint32_t>(acc >> (64 - k));
        acc <<= k;
        count -= k;
        return v;
    }
    uint32_t bit() { return bits(1); }
    void skip(int k) {
        acc <<= k;
        count -= k;
    }

    int decode(const Huffman& t) {
        if (count < 16) fill();
        uint32_t peek = static_cast<uint32_t>(acc >> (64 - LUT_BITS));
        uint16_t e = t.lut[peek];
        if (e) {
            int l = e >> 8;
            acc <<= l;
            count -= l;
            return e & 0xFF;
        }
        uint32_t sixteen = static_cast<uint32_t>(acc >> 48);
        for (int l = 1; l <= 16; ++l) {
            int32_t c = static_cast<int32_t>(sixteen >> (16 - l));
            if (t.maxcode[l] >= 0 && c <= t.maxcode[l]) {
                int64_t i = int64_t{t.valptr[l]} + c - t.mincode[l];
                if (i < 0 || i >= static_cast<int64_t>(t.symbols.size())) break;
                acc <<= l;
                count -= l;
                return t.symbols[static_cast<size_t>(i)];
            }
        }
        throw Failure{"jpeg: bad Huffman code"};
    }

    // Drops the buffered bits and moves past the next RST marker (to the
    // last byte when there is none).
    void restart() {
        acc = 0;
        count = 0;
        for (size_t i = pos; i + 1 < n; ++i)
            if (d[i] == 0xFF && d[i + 1] >= 0xD0 && d[i + 1] <= 0xD7) {
                pos = i + 2;
                return;
            }
        if (n > 0 && pos < n - 1) pos = n - 1;
    }
};


// Sums and shifts that a hostile file may push past 32 bits wrap instead of
// being undefined.
int32_t wrap_add(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
int32_t wrap_shl(int32_t a, int s) { return static_cast<int32_t>(static_cast<uint32_t>(a) << s); }

uint32_t be16(const uint8_t* p) { return uint32_t{p[0]} << 8 | p[1]; }

class Decoder {
public:
    // `may_stream`: a sequential frame whose first scan holds every
    // component may be turned into samples a block row group at a time.
    Decoder(std::string_view bytes, uint64_t max_pixels, bool may_stream)
        : d_(reinterpret_cast<const uint8_t*>(bytes.data())),
          n_(bytes.size()),
          max_pixels_(max_pixels),
          may_stream_(may_stream) {}

    // True when run() stopped because streaming could not give the same
    // image; decoding again without it does.
    bool needs_coefficients() const { return needs_coefficients_; }

    Result<RgbaImage> run() {
        try {
            if (n_ >= 6) walk();
            return assemble();
        } catch (const NeedsCoefficients&) {
            needs_coefficients_ = true;
            return fail("jpeg: decode again keeping the coefficients");
        } catch (const Failure& f) {
            return fail(f.text);
        } catch (const std::bad_alloc&) {
            return fail("jpeg: out of memory");
        }
    }

private:
    const uint8_t* d_;
    size_t n_;
    uint64_t max_pixels_;
    bool may_stream_;
    bool streamed_ = false;
    bool needs_coefficients_ = false;

    bool have_frame_ = false;
    bool progressive_ = false;
    uint32_t width_ = 0, height_ = 0;
    std::vector<Component> comps_;
    int hmax_ = 1, vmax_ = 1;
    uint32_t mcu_cols_ = 0, mcu_rows_ = 0;
    uint16_t quant_[4][64] = {};
    Huffman dc_[4], ac_[4];
    uint32_t restart_interval_ = 0;
    bool adobe_ = false;
    int adobe_transform_ = 0;
    uint32_t eobrun_ = 0;
    uint32_t scans_ = 0;
    // Time guard: progressive files have about ten scans; a thousand is a crafted file.
    static constexpr uint32_t MAX_SCANS = 1000;

    void walk() {
        size_t pos = 2;
        while (pos + 4 <= n_) {
            if (d_[pos] != 0xFF) {
                ++pos;
                continue;
            }
            uint8_t m = d_[pos + 1];
            if (m == 0xFF) {
                ++pos;
                continue;
            }
            if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {
                pos += 2;
                continue;
            }
            if (m == 0xD9) return;
            uint32_t len = be16(d_ + pos + 2);
            if (len < 2 || pos + 2 + len > n_) throw Failure{"jpeg: truncated segment"};
            const uint8_t* body = d_ + pos + 4;
            size_t size = len - 2;
            size_t next = pos + 2 + len;
            switch (m) {
                case 0xC0: case 0xC1: case 0xC2: frame(m == 0xC2, body, size); break;
                case 0xC3: case 0xC5: case 0xC6: case 0xC7: case 0xC9: case 0xCA: case 0xCB:
                case 0xCD: case 0xCE: case 0xCF:
                    throw Failure{"jpeg: lossless / arithmetic-coded JPEG is not supported"};
                case 0xC4: huffman(body, size); break;
                case 0xDB: quantisation(body, size); break;
                case 0xDD:
                    if (size < 2) throw Failure{"jpeg: bad DRI"};
                    restart_interval_ = be16(body);
                    break;
                case 0xEE:
                    if (size >= 12 && std::memcmp(body, "Adobe", 5) == 0) {
                        adobe_ = true;
                        adobe_transform_ = body[11];
                    }
                    break;
                case 0xDA: next = scan(body, size, next); break;
                default: break;
            }
            pos = next;
        }
    }

    void frame(bool progressive, const uint8_t* b, size_t size) {
        if (size >= 1 && b[0] != 8) throw Failure{"jpeg: only 8-bit precision is supported"};
        if (size < 6 || size < 6 + 3 * size_t{b[5]}) throw Failure{"jpeg: bad frame header"};
        if (have_frame_) throw Failure{"jpeg: more than one frame header"};
        size_t nc = b[5];
        if (nc > 4) throw Failure{"jpeg: more than 4 components"};
        height_ = be16(b + 1);
        width_ = be16(b + 3);
        if (auto e = size_error("jpeg", width_, height_, max_pixels_)) throw Failure{*e};
        progressive_ = progressive;
        for (size_t i = 0; i < nc; ++i) {
            Component c;
            c.id = b[6 + 3 * i];
            c.h = b[7 + 3 * i] >> 4;
            c.v = b[7 + 3 * i] & 15;
            c.quant = b[8 + 3 * i] & 3;
            if (c.h < 1 || c.h > 4 || c.v < 1 || c.v > 4) throw Failure{"jpeg: bad sampling factors"};
            hmax_ = std::max(hmax_, c.h);
            vmax_ = std::max(vmax_, c.v);
            comps_.push_back(std::move(c));
        }
        mcu_cols_ = (width_ + 8 * hmax_ - 1) / (8 * hmax_);
        mcu_rows_ = (height_ + 8 * vmax_ - 1) / (8 * vmax_);
        for (auto& c : comps_) {
            c.blocks_across = mcu_cols_ * c.h;
            c.blocks_down = mcu_rows_ * c.v;
        }
        have_frame_ = true;
    }

    void huffman(const uint8_t* b, size_t size) {
        size_t at = 0;
        while (size - at >= 17) {
            uint8_t tc = b[at];
            const uint8_t* counts = b + at + 1;
            size_t total = 0;
            for (int i = 0; i < 16; ++i) total += counts[i];
            if (size - at - 17 < total) throw Failure{"jpeg: bad DHT"};
            (tc > 15 ? ac_ : dc_)[tc & 3].build(counts, b + at + 17, total);
            at += 17 + total;
        }
    }

    void quantisation(const uint8_t* b, size_t size) {
        // The streamed scan's samples were made with the tables as they were.
        if (streamed_) throw NeedsCoefficients{};
        size_t at = 0;
        while (at < size) {
            uint8_t pq = b[at];
            bool wide = pq > 15;
            size_t need = 1 + (wide ? 128 : 64);
            if (size - at < need) throw Failure{"jpeg: bad DQT"};
            uint16_t* q = quant_[pq & 3];
            for (int k = 0; k < 64; ++k)
                q[k] = wide ? static_cast<uint16_t>(be16(b + at + 1 + 2 * k)) : b[at + 1 + k];
            at += need;
        }
    }

    // Returns where the marker walk resumes.
    size_t scan(const uint8_t* b, size_t size, size_t data) {
        // Each scan visits every block of its components even when its data
        // is empty, so a small file of many scan headers over a large frame
        // would take hours; real files have a few dozen at most.
        if (++scans_ > MAX_SCANS) throw Failure{"jpeg: too many scans"};
        if (size < 1) throw Failure{"jpeg: bad scan header"};
        size_t ns = b[0];
        if (size < 1 + 2 * ns + 3) throw Failure{"jpeg: bad scan header"};
        if (ns == 0 || ns > 4) throw Failure{"jpeg: bad scan header"};
        Component* sc[4];
        for (size_t i = 0; i < ns; ++i) {
            uint8_t id = b[1 + 2 * i];
            Component* found = nullptr;
            for (auto& c : comps_)
                if (c.id == id) {
                    found = &c;
                    break;
                }
            if (!found || !have_frame_) throw Failure{"jpeg: unknown component in scan"};
            found->dc_table = (b[2 + 2 * i] >> 4) & 3;
            found->ac_table = b[2 + 2 * i] & 3;
            sc[i] = found;
        }
        int ss = b[1 + 2 * ns], se = b[2 + 2 * ns];
        int ah = b[3 + 2 * ns] >> 4, al = b[3 + 2 * ns] & 15;
        if (progressive_ && se > 63) throw Failure{"jpeg: bad scan header"};
        for (size_t i = 0; i < ns; ++i) sc[i]->pred = 0;
        eobrun_ = 0;

        // A later scan would add to coefficients a streamed scan did not keep.
        if (streamed_) throw NeedsCoefficients{};
        // The first scan of a sequential frame that holds every component
        // once is turned into samples as it goes: the coefficients of one
        // MCU row (one block row for a single component) at a time.
        bool stream = may_stream_ && !progressive_ && scans_ == 1 && ns == comps_.size() && ns != 2;
        for (size_t i = 0; stream && i < ns; ++i)
            for (size_t j = 0; j < i; ++j)
                if (sc[i] == sc[j]) stream = false;
        uint32_t group_rows[4] = {};
        if (stream) {
            std::call_once(cos_once, build_cos_table);
            streamed_ = true;
            for (size_t i = 0; i < ns; ++i) {
                Component& c = *sc[i];
                group_rows[i] = ns == 1 ? 1 : static_cast<uint32_t>(c.v);
                c.group.reset(calloc_blocks(size_t{c.blocks_across} * group_rows[i]));
                c.samples.assign(size_t{c.blocks_across} * 8 * c.blocks_down * 8, 0);
                c.streamed = true;
            }
        } else {
            for (auto& c : comps_)
                if (!c.coef) c.coef.reset(calloc_blocks(size_t{c.blocks_across} * c.blocks_down));
        }
        // Turns the buffered group of component i, block rows from `first`,
        // into samples and clears the buffer for the next group.
        auto emit = [&](size_t i, uint32_t first) {
            Component& c = *sc[i];
            for (uint32_t r = 0; r < group_rows[i] && first + r < c.blocks_down; ++r)
                block_row(c, c.group.get() + size_t{r} * c.blocks_across * 64, first + r, c.samples.data());
            std::memset(c.group.get(), 0, size_t{c.blocks_across} * group_rows[i] * 64 * sizeof(int32_t));
        };

        BitReader br{d_, n_, data};
        auto block = [&](Component& c, uint32_t col, uint32_t row) {
            int32_t* z = stream ? c.group.get() + (size_t{ns == 1 ? 0 : row % c.v} * c.blocks_across + col) * 64
                                : c.coef.get() + (size_t{row} * c.blocks_across + col) * 64;
            if (!progressive_) sequential(br, c, z);
            else if (ss == 0) dc_scan(br, c, z, ah, al);
            else if (ah == 0) ac_first(br, c, z, ss, se, al);
            else ac_refine(br, c, z, ss, se, al);
        };
        auto restart_before = [&](uint64_t unit) {
            if (restart_interval_ != 0 && unit > 0 && unit % restart_interval_ == 0) {
                br.restart();
                for (size_t i = 0; i < ns; ++i) sc[i]->pred = 0;
                eobrun_ = 0;
            }
        };
        if (ns == 1) {
            Component& c = *sc[0];
            uint32_t cols = static_cast<uint32_t>((uint64_t{width_} * c.h + 8 * hmax_ - 1) / (8 * hmax_));
            uint32_t rows = static_cast<uint32_t>((uint64_t{height_} * c.v + 8 * vmax_ - 1) / (8 * vmax_));
            uint64_t unit = 0;
            for (uint32_t r = 0; r < rows; ++r) {
                for (uint32_t col = 0; col < cols; ++col, ++unit) {
                    restart_before(unit);
                    block(c, col, r);
                }
                if (stream) emit(0, r);
            }
            // Block rows past the scan's (a component padded beyond the
            // image) hold no coefficients.
            for (uint32_t r = rows; stream && r < c.blocks_down; ++r) emit(0, r);
        } else if (mcu_cols_ > 0 && mcu_rows_ > 0) {
            uint64_t unit = 0;
            for (uint32_t mr = 0; mr < mcu_rows_; ++mr) {
                for (uint32_t mc = 0; mc < mcu_cols_; ++mc, ++unit) {
                    restart_before(unit);
                    for (size_t i = 0; i < ns; ++i) {
                        Component& c = *sc[i];
                        for (int v = 0; v < c.v; ++v)
                            for (int h = 0; h < c.h; ++h)
                                block(c, mc * c.h + h, mr * c.v + v);
                    }
                }
                for (size_t i = 0; stream && i < ns; ++i) emit(i, mr * static_cast<uint32_t>(sc[i]->v));
            }
        }
        for (size_t i = 0; stream && i < ns; ++i) sc[i]->group.reset();
        // Resume at the first marker other than a stuffed byte or an RST.
        for (size_t i = br.pos; i + 1 < n_; ++i)
            if (d_[i] == 0xFF && d_[i + 1] != 0 && !(d_[i + 1] >= 0xD0 && d_[i + 1] <= 0xD7)) return i;
        return n_;
    }

    int32_t dc_diff(BitReader& br, const Component& c) {
        int s = br.decode(dc_[c.dc_table]);
        if (s > 16) throw Failure{"jpeg: bad Huffman code"};
        return s == 0 ? 0 : extend(br.bits(s), s);
    }

    void sequential(BitReader& br, Component& c, int32_t* z) {
        c.pred = wrap_add(c.pred, dc_diff(br, c));
        z[0] = c.pred;
        const Huffman& t = ac_[c.ac_table];
        for (int k = 1; k < 64;) {
            // A short code with its extra bits in one look-up; the same bits
            // consumed as by the code and then the extra bits.
            if (br.count < 16) br.fill();
            uint32_t peek = static_cast<uint32_t>(br.acc >> (64 - LUT_BITS));
            if (int l = t.fast_code[peek]) {
                k += t.fast_run[peek];
                if (k > 63) {
                    br.skip(l);
                    break;
                }
                br.skip(t.fast_total[peek]);
                z[k] = t.fast_value[peek];
                ++k;
                continue;
            }
            int rs = br.decode(t);
            int r = rs >> 4, s = rs & 15;
            if (s) {
                k += r;
                if (k > 63) break;
                z[k] = extend(br.bits(s), s);
                ++k;
            } else if (rs == 0xF0) {
                k += 16;
            } else {
                break;
            }
        }
    }

    void dc_scan(BitReader& br, Component& c, int32_t* z, int ah, int al) {
        if (ah == 0) {
            c.pred = wrap_add(c.pred, dc_diff(br, c));
            z[0] = wrap_shl(c.pred, al);
        } else if (br.bit()) {
            z[0] = static_cast<int32_t>(static_cast<uint32_t>(z[0]) | (1u << al));
        }
    }

    void ac_first(BitReader& br, Component& c, int32_t* z, int ss, int se, int al) {
        if (eobrun_ > 0) {
            --eobrun_;
            return;
        }
        const Huffman& t = ac_[c.ac_table];
        for (int k = ss; k <= se;) {
            int rs = br.decode(t);
            int r = rs >> 4, s = rs & 15;
            if (s) {
                k += r;
                if (k > 63) break;
                z[k] = wrap_shl(extend(br.bits(s), s), al);
                ++k;
            } else if (rs == 0xF0) {
                k += 16;
            } else {
                eobrun_ = (1u << r) - 1 + br.bits(r);
                break;
            }
        }
    }

    void ac_refine(BitReader& br, Component& c, int32_t* z, int ss, int se, int al) {
        const int32_t p = int32_t{1} << al;
        const int32_t m = -p;
        const Huffman& t = ac_[c.ac_table];
        auto correct = [&](int32_t& coef) {
            if (br.bit() && (coef & p) == 0) coef = wrap_add(coef, coef >= 0 ? p : m);
        };
        int k = ss;
        if (eobrun_ == 0) {
            for (; k <= se;) {
                int rs = br.decode(t);
                int r = rs >> 4, s = rs & 15;
                int32_t value = 0;
                if (s) {
                    value = br.bit() ? p : m;
                } else if (r != 15) {
                    eobrun_ = (1u << r) + br.bits(r);
                    break;
                }
                for (; k <= se; ++k) {
                    if (z[k] != 0) {
                        correct(z[k]);
                    } else {
                        if (r == 0) break;
                        --r;
                    }
                }
                // A run past the band leaves no place for the new value.
                if (s && k <= se) z[k] = value;
                ++k;
            }
        }
        if (eobrun_ > 0) {
            for (; k <= se; ++k)
                if (z[k] != 0) correct(z[k]);
            --eobrun_;
        }
    }

    static uint8_t round_clamp(float v) { return jpeg_kernels::round_clamp(v); }

    // The sample plane of one component: blocks_across*8 x blocks_down*8.
    std::vector<uint8_t> plane(Component& c) {
        if (c.streamed) return std::move(c.samples);
        // Components no scan named decode from zeros.
        if (!c.coef) c.coef.reset(calloc_blocks(size_t{c.blocks_across} * c.blocks_down));
        std::vector<uint8_t> out(size_t{c.blocks_across} * 8 * c.blocks_down * 8);
        for (uint32_t by = 0; by < c.blocks_down; ++by)
            block_row(c, c.coef.get() + size_t{by} * c.blocks_across * 64, by, out.data());
        return out;
    }

    // Block row `by` of a component (its blocks_across blocks of
    // coefficients at `blocks`) to samples of its plane.
    void block_row(const Component& c, const int32_t* blocks, uint32_t by, uint8_t* plane) {
        size_t stride = size_t{c.blocks_across} * 8;
        const uint16_t* q = quant_[c.quant];
        const jpeg_kernels::Kernels& kern = jpeg_kernels::kernels();
        uint8_t* out = plane + size_t{by} * 8 * stride;
        for (uint32_t bx = 0; bx < c.blocks_across; ++bx) {
            const int32_t* z = blocks + size_t{bx} * 64;
            float f[64] = {};
            unsigned rows_used = 0;
            for (uint64_t m = jpeg_kernels::nonzero(z); m != 0; m &= m - 1) {
                int k = __builtin_ctzll(m);
                f[ZIGZAG[k]] = static_cast<float>(q[k]) * static_cast<float>(z[k]);
                rows_used |= 1u << (ZIGZAG[k] >> 3);
            }
            kern.inverse(f, rows_used, &COS_T[0][0], &COS_TABLE[0][0], out + size_t{bx} * 8, stride);
        }
    }

    struct Tap {
        uint32_t i0, i1;
        float f;
    };

    // Where image column (or row) i samples a component of `size` samples
    // whose factor is `factor` of `max`.
    static std::vector<Tap> taps(uint32_t count, int factor, int max, uint32_t size) {
        std::vector<Tap> t(count);
        for (uint32_t i = 0; i < count; ++i) {
            float s = (static_cast<float>(i) + 0.5f) * static_cast<float>(factor) / static_cast<float>(max) - 0.5f;
            if (s < 0) s = 0;
            float fl = std::floor(s);
            uint32_t base = static_cast<uint32_t>(fl);
            t[i].i0 = std::min(base, size - 1);
            t[i].i1 = std::min(base + 1, size - 1);
            t[i].f = s - fl;
        }
        return t;
    }

    // One image row of component samples (`rows`: nc rows of width floats)
    // to pixel words. The channels are computed, rounded and packed in
    // separate passes so that each pass vectorises.
    void convert(const float* rows, size_t nc, float* scratch, uint8_t* bytes, uint32_t* px) const {
        const uint32_t w = width_;
        const float* c0 = rows;
        const float* c1 = rows + w;
        const float* c2 = rows + 2 * size_t{w};
        const float* c3 = rows + 3 * size_t{w};
        float* r = scratch;
        float* g = scratch + w;
        float* b = scratch + 2 * size_t{w};
        if (nc == 1) {
            for (uint32_t i = 0; i < w; ++i) r[i] = g[i] = b[i] = c0[i];
        } else if (nc == 3 && adobe_ && adobe_transform_ == 0) {
            for (uint32_t i = 0; i < w; ++i) {
                r[i] = c0[i];
                g[i] = c1[i];
                b[i] = c2[i];
            }
        } else if (nc == 3) {
            jpeg_kernels::kernels().from_ycc(c0, c1, c2, w, px);
            return;
        } else if (adobe_ && adobe_transform_ == 2) {
            // YCCK: the first three components are YCbCr whose RGB is the
            // complement of the stored CMY; back to stored CMY, then as CMYK.
            for (uint32_t i = 0; i < w; ++i) {
                float y = c0[i], cb = c1[i] - 128.0f, cr = c2[i] - 128.0f;
                float c = 255.0f - round_clamp(y + 1.402f * cr);
                float m = 255.0f - round_clamp(y - 0.344136f * cb - 0.714136f * cr);
                float ye = 255.0f - round_clamp(y + 1.772f * cb);
                r[i] = c * c3[i] / 255.0f;
                g[i] = m * c3[i] / 255.0f;
                b[i] = ye * c3[i] / 255.0f;
            }
        } else {
            for (uint32_t i = 0; i < w; ++i) {
                r[i] = c0[i] * c3[i] / 255.0f;
                g[i] = c1[i] * c3[i] / 255.0f;
                b[i] = c2[i] * c3[i] / 255.0f;
            }
        }
        for (size_t i = 0; i < 3 * size_t{w}; ++i) bytes[i] = round_clamp(scratch[i]);
        const uint8_t* rb = bytes;
        const uint8_t* gb = bytes + w;
        const uint8_t* bb = bytes + 2 * size_t{w};
        for (uint32_t i = 0; i < w; ++i)
            px[i] = 0xFF000000u | uint32_t{rb[i]} << 16 | uint32_t{gb[i]} << 8 | bb[i];
    }

    Result<RgbaImage> assemble() {
        if (width_ == 0 || height_ == 0 || comps_.empty()) return fail("jpeg: no frame");
        std::call_once(cos_once, build_cos_table);
        auto made = RgbaImage::create(width_, height_, 0xFF000000u, "jpeg", max_pixels_);
        if (!made) return made;
        RgbaImage img = made.take();
        size_t nc = comps_.size();
        if (nc == 2 || nc > 4) return img;
        // Per component: its sample plane and, when subsampled, the taps of
        // every image column and row; then the image row by row.
        struct Source {
            std::vector<uint8_t> plane;
            size_t stride;
            uint32_t cw, ch;
            bool full;
            std::vector<Tap> tx, ty;
            // The column taps as separate lists for the resampling kernel,
            // with 1 - f computed once per column.
            std::vector<uint32_t> i0, i1;
            std::vector<float> w0, w1;
        };
        std::vector<Source> src(nc);
        for (size_t ci = 0; ci < nc; ++ci) {
            Component& c = comps_[ci];
            Source& s = src[ci];
            s.plane = plane(c);
            s.stride = size_t{c.blocks_across} * 8;
            s.cw = static_cast<uint32_t>((uint64_t{width_} * c.h + hmax_ - 1) / hmax_);
            s.ch = static_cast<uint32_t>((uint64_t{height_} * c.v + vmax_ - 1) / vmax_);
            s.full = c.h == hmax_ && c.v == vmax_;
            if (!s.full) {
                s.tx = taps(width_, c.h, hmax_, s.cw);
                s.ty = taps(height_, c.v, vmax_, s.ch);
                s.i0.resize(width_);
                s.i1.resize(width_);
                s.w0.resize(width_);
                s.w1.resize(width_);
                for (uint32_t x = 0; x < width_; ++x) {
                    s.i0[x] = s.tx[x].i0;
                    s.i1[x] = s.tx[x].i1;
                    s.w0[x] = 1 - s.tx[x].f;
                    s.w1[x] = s.tx[x].f;
                }
            }
        }
        std::vector<float> rows(size_t{width_} * nc), scratch(size_t{width_} * 3);
        std::vector<uint8_t> bytes(size_t{width_} * 3);
        // Horizontally interpolated rows of each subsampled component, kept
        // by plane row: consecutive image rows share them.
        const jpeg_kernels::Kernels& kern = jpeg_kernels::kernels();
        // One plane row as floats (taps stay below the component's width).
        size_t widest = 0;
        for (const Source& s : src) widest = std::max<size_t>(widest, s.cw);
        std::vector<float> wide(widest + jpeg_kernels::RESAMPLE_PAD);
        std::vector<std::vector<float>> hrow(nc * 2);
        std::vector<int64_t> hrow_of(nc * 2, -1);
        auto horizontal = [&](size_t ci, uint32_t plane_row, int64_t keep) -> const float* {
            for (size_t k = 0; k < 2; ++k)
                if (hrow_of[ci * 2 + k] == plane_row) return hrow[ci * 2 + k].data();
            // Replace the row that this image row's other tap does not use.
            size_t k = hrow_of[ci * 2] == keep ? 1 : 0;
            const Source& s = src[ci];
            std::vector<float>& out = hrow[ci * 2 + k];
            out.resize(width_);
            const uint8_t* r = s.plane.data() + size_t{plane_row} * s.stride;
            for (uint32_t x = 0; x < s.cw; ++x) wide[x] = r[x];
            kern.resample(wide.data(), s.i0.data(), s.i1.data(), s.w0.data(), s.w1.data(), width_, out.data());
            hrow_of[ci * 2 + k] = plane_row;
            return out.data();
        };
        for (uint32_t y = 0; y < height_; ++y) {
            for (size_t ci = 0; ci < nc; ++ci) {
                const Source& s = src[ci];
                float* o = rows.data() + ci * width_;
                if (s.full) {
                    const uint8_t* row = s.plane.data() + size_t{std::min(y, s.ch - 1)} * s.stride;
                    uint32_t inside = std::min(width_, s.cw);
                    for (uint32_t x = 0; x < inside; ++x) o[x] = row[x];
                    for (uint32_t x = inside; x < width_; ++x) o[x] = row[s.cw - 1];
                    continue;
                }
                const float* top = horizontal(ci, s.ty[y].i0, s.ty[y].i1);
                const float* bottom = horizontal(ci, s.ty[y].i1, s.ty[y].i0);
                float fy = s.ty[y].f;
                kern.blend(top, bottom, 1 - fy, fy, width_, o);
            }
            convert(rows.data(), nc, scratch.data(), bytes.data(), img.pixels.data() + size_t{y} * width_);
        }
        return img;
    }
};

}  // namespace

Result<RgbaImage> decode_jpeg(std::string_view bytes, uint64_t max_pixels) {
    Decoder streaming(bytes, max_pixels, true);
    Result<RgbaImage> r = streaming.run();
    if (!streaming.needs_coefficients()) return r;
    return Decoder(bytes, max_pixels, false).run();
}

Result<RgbaImage> decode_jpeg_keeping_coefficients(std::string_view bytes, uint64_t max_pixels) {
    return Decoder(bytes, max_pixels, false).run();
}

}  // namespace tavun::image_codec
