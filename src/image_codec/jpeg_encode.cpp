// The JPEG writer: baseline JFIF, three components without subsampling, the
// standard quantisation tables scaled by the quality and the standard
// Huffman tables, a float forward DCT per 8x8 block.
#include <algorithm>
#include <cmath>
#include <new>

#include "image_codec/jpeg.h"
#include "image_codec/jpeg_kernels.h"

namespace tavun::image_codec::jpeg_enc {
namespace {

constexpr uint8_t ZIGZAG[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

constexpr uint8_t BASE_LUMA[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                   14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                   18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                   49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};

constexpr uint8_t BASE_CHROMA[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                     24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                     99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                     99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// The typical Huffman tables: code-length counts and, for the AC tables,
// the symbols of lengths 1-15; the 16-bit codes take every remaining
// (run, size) symbol with size 1-10, by run and then size.
constexpr uint8_t DC_LUMA_COUNTS[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr uint8_t DC_CHROMA_COUNTS[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
constexpr uint8_t AC_LUMA_COUNTS[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D};
constexpr uint8_t AC_CHROMA_COUNTS[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr uint8_t AC_LUMA_SHORT[37] = {0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13,
                                       0x51, 0x61, 0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xA1, 0x08, 0x23, 0x42,
                                       0xB1, 0xC1, 0x15, 0x52, 0xD1, 0xF0, 0x24, 0x33, 0x62, 0x72, 0x82};
constexpr uint8_t AC_CHROMA_SHORT[43] = {0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12,
                                         0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14,
                                         0x42, 0x91, 0xA1, 0xB1, 0xC1, 0x09, 0x23, 0x33, 0x52, 0xF0, 0x15,
                                         0x62, 0x72, 0xD1, 0x0A, 0x16, 0x24, 0x34, 0xE1, 0x25, 0xF1};

struct Table {
    uint8_t counts[16];
    std::string symbols;
    uint16_t code[256] = {};
    uint8_t length[256] = {};
};

Table make_table(const uint8_t counts[16], const uint8_t* shortest, size_t nshort, bool ac) {
    Table t;
    for (int i = 0; i < 16; ++i) t.counts[i] = counts[i];
    if (!ac) {
        for (int i = 0; i < 12; ++i) t.symbols.push_back(static_cast<char>(i));
    } else {
        bool used[256] = {};
        for (size_t i = 0; i < nshort; ++i) {
            t.symbols.push_back(static_cast<char>(shortest[i]));
            used[shortest[i]] = true;
        }
        for (int r = 0; r < 16; ++r)
            for (int s = 1; s <= 10; ++s)
                if (!used[r << 4 | s]) t.symbols.push_back(static_cast<char>(r << 4 | s));
    }
    // Canonical codes from the counts.
    uint32_t code = 0;
    size_t k = 0;
    for (int l = 1; l <= 16; ++l) {
        for (int i = 0; i < counts[l - 1]; ++i, ++k) {
            uint8_t sym = static_cast<uint8_t>(t.symbols[k]);
            t.code[sym] = static_cast<uint16_t>(code++);
            t.length[sym] = static_cast<uint8_t>(l);
        }
        code <<= 1;
    }
    return t;
}

const Table& table(int which) {
    static const Table tables[4] = {
        make_table(DC_LUMA_COUNTS, nullptr, 0, false),
        make_table(AC_LUMA_COUNTS, AC_LUMA_SHORT, sizeof AC_LUMA_SHORT, true),
        make_table(DC_CHROMA_COUNTS, nullptr, 0, false),
        make_table(AC_CHROMA_COUNTS, AC_CHROMA_SHORT, sizeof AC_CHROMA_SHORT, true),
    };
    return tables[which];
}

// M[u][x] = C(u) / 2 * cos((2x + 1) u pi / 16), so that F = M f M^T.
struct Basis {
    float m[8][8];
    float mt[8][8];  // mt[x][u] = m[u][x]
    Basis() {
        const double pi = 3.14159265358979323846;
        for (int u = 0; u < 8; ++u)
            for (int x = 0; x < 8; ++x)
                m[u][x] = static_cast<float>((u == 0 ? 1.0 / std::sqrt(2.0) : 1.0) / 2 *
                                             std::cos((2 * x + 1) * u * pi / 16));
        for (int u = 0; u < 8; ++u)
            for (int x = 0; x < 8; ++x) mt[x][u] = m[u][x];
    }
};

// Bits most significant first through a 64-bit buffer: whole 32-bit words
// leave it at once, byte by byte (with a stuffed 00 after each FF) only
// when the word holds an FF. Bytes go straight into the output string,
// grown in large steps and cut to length by finish().
class BitWriter {
public:
    explicit BitWriter(std::string& out) : out_(out), pos_(out.size()) {}
    // `bits` holds exactly `n` (at most 32) bits.
    void put(uint32_t bits, int n) {
        acc_ = acc_ << n | bits;
        count_ += n;
        if (count_ >= 32) {
            count_ -= 32;
            word(static_cast<uint32_t>(acc_ >> count_));
        }
    }
    // Pads the last byte with 1-bits, writes what is pending and trims the
    // output to what was written.
    void finish() {
        if (count_ % 8 != 0) put((1u << (8 - count_ % 8)) - 1, 8 - count_ % 8);
        while (count_ >= 8) {
            count_ -= 8;
            room(2);
            byte(static_cast<uint8_t>(acc_ >> count_));
        }
        out_.resize(pos_);
    }

private:
    void room(size_t n) {
        if (out_.size() - pos_ < n) out_.resize(std::max(out_.size() * 2, pos_ + n + 4096));
    }
    void word(uint32_t w) {
        room(8);
        // A byte of w is FF exactly when the same byte of ~w is zero.
        uint32_t inv = ~w;
        if (((inv - 0x01010101u) & ~inv & 0x80808080u) == 0) {
            char* p = out_.data() + pos_;
            p[0] = static_cast<char>(w >> 24);
            p[1] = static_cast<char>(w >> 16);
            p[2] = static_cast<char>(w >> 8);
            p[3] = static_cast<char>(w);
            pos_ += 4;
            return;
        }
        for (int s = 24; s >= 0; s -= 8) byte(static_cast<uint8_t>(w >> s));
    }
    // One byte and its stuffing; room() was made for both.
    void byte(uint8_t b) {
        out_[pos_++] = static_cast<char>(b);
        if (b == 0xFF) out_[pos_++] = '\0';
    }
    std::string& out_;
    size_t pos_;        // bytes written; out_ may be longer
    uint64_t acc_ = 0;  // the low `count_` bits are pending
    int count_ = 0;
};

// Bits needed for |v| (0 for 0).
int category(int32_t v) {
    uint32_t a = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
    return a == 0 ? 0 : 32 - __builtin_clz(a);
}

// The n low bits of v, or of v - 1 for negative v (n at most 16).
uint32_t extra_bits(int32_t v, int n) {
    uint32_t u = static_cast<uint32_t>(v);
    if (v < 0) u -= 1;
    return u & ((1u << n) - 1);
}

// One block's quantised coefficients (natural order) through the tables:
// the DC difference, then the non-zero AC coefficients in zigzag order,
// found through a bit mask rather than one test per coefficient.
void encode_block(BitWriter& w, const int32_t z[64], int32_t& pred, const Table& dc, const Table& ac) {
    int32_t zz[64];
    for (int k = 0; k < 64; ++k) zz[k] = z[ZIGZAG[k]];
    uint64_t nonzero = jpeg_kernels::nonzero(zz);
    int32_t dcv = zz[0];
    int32_t diff = static_cast<int32_t>(static_cast<uint32_t>(dcv) - static_cast<uint32_t>(pred));
    pred = dcv;
    int n = std::min(category(diff), 11);
    w.put(uint32_t{dc.code[n]} << n | extra_bits(diff, n), dc.length[n] + n);
    uint64_t rest = nonzero & ~uint64_t{1};
    int last = 0;
    while (rest) {
        int k = __builtin_ctzll(rest);
        rest &= rest - 1;
        int run = k - last - 1;
        last = k;
        while (run >= 16) {
            w.put(ac.code[0xF0], ac.length[0xF0]);
            run -= 16;
        }
        int32_t v = zz[k];
        int s = std::min(category(v), 10);
        int sym = run << 4 | s;
        w.put(uint32_t{ac.code[sym]} << s | extra_bits(v, s), ac.length[sym] + s);
    }
    if (last != 63) w.put(ac.code[0], ac.length[0]);
}

void be16(std::string& out, uint32_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

}  // namespace

void quant_table(int which, uint8_t quality, uint16_t out[64]) {
    int q = quality == 0 ? 1 : quality > 100 ? 100 : quality;
    int scale = q < 50 ? 5000 / q : 200 - 2 * q;
    const uint8_t* base = which == 0 ? BASE_LUMA : BASE_CHROMA;
    for (int i = 0; i < 64; ++i) {
        int v = (base[i] * scale + 50) / 100;
        out[i] = static_cast<uint16_t>(std::clamp(v, 1, 255));
    }
}

Result<std::string> encode_jpeg(const RgbaImage& image, uint8_t quality) {
    const uint32_t w = image.width, h = image.height;
    if (w == 0 || h == 0 || w > 65535 || h > 65535)
        return fail("jpeg: cannot encode a " + std::to_string(w) + "x" + std::to_string(h) +
                    " image (sides must be 1 to 65535)");
    if (image.pixels.size() != size_t{w} * h) return fail("jpeg: pixel count does not match the size");
    uint16_t q[2][64];
    quant_table(0, quality, q[0]);
    quant_table(1, quality, q[1]);
    float qf[2][64];
    for (int t = 0; t < 2; ++t)
        for (int k = 0; k < 64; ++k) qf[t][k] = q[t][k];
    std::string out;
    try {
        out.reserve(size_t{w} * h / 2 + 1024);
        out += std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20);
        for (int t = 0; t < 2; ++t) {
            out += std::string("\xFF\xDB\x00\x43", 4);
            out.push_back(static_cast<char>(t));
            for (int k = 0; k < 64; ++k) out.push_back(static_cast<char>(q[t][ZIGZAG[k]]));
        }
        out += std::string("\xFF\xC0\x00\x11\x08", 5);
        be16(out, h);
        be16(out, w);
        out += std::string("\x03\x01\x11\x00\x02\x11\x01\x03\x11\x01", 10);
        const uint8_t ids[4] = {0x00, 0x10, 0x01, 0x11};
        for (int t = 0; t < 4; ++t) {
            const Table& tb = table(t);
            out += "\xFF\xC4";
            be16(out, static_cast<uint32_t>(19 + tb.symbols.size()));
            out.push_back(static_cast<char>(ids[t]));
            for (int i = 0; i < 16; ++i) out.push_back(static_cast<char>(tb.counts[i]));
            out += tb.symbols;
        }
        out += std::string("\xFF\xDA\x00\x0C\x03\x01\x00\x02\x11\x03\x11\x00\x3F\x00", 14);

        static const Basis basis;
        const Table &dc_luma = table(0), &ac_luma = table(1), &dc_chroma = table(2), &ac_chroma = table(3);
        const jpeg_kernels::Kernels& k = jpeg_kernels::kernels();
        BitWriter bw(out);
        int32_t pred[3] = {0, 0, 0};
        uint32_t bw8 = (w + 7) / 8, bh8 = (h + 7) / 8;
        // One block row of samples at a time: Y, Cb, Cr planes of 8 rows;
        // columns past the image repeat its last column and rows past it
        // its last row.
        size_t stride = size_t{bw8} * 8;
        std::vector<float> planes(3 * stride * 8);
        float* yp = planes.data();
        float* cbp = yp + stride * 8;
        float* crp = cbp + stride * 8;
        for (uint32_t by = 0; by < bh8; ++by) {
            for (int r = 0; r < 8; ++r) {
                uint32_t y = by * 8 + r;
                size_t at = size_t(r) * stride;
                if (y >= h) {
                    for (float* p : {yp, cbp, crp}) std::copy_n(p + at - stride, stride, p + at);
                    continue;
                }
                k.to_ycc(image.pixels.data() + size_t{y} * w, w, yp + at, cbp + at, crp + at);
                for (float* p : {yp, cbp, crp}) std::fill(p + at + w, p + at + stride, p[at + w - 1]);
            }
            for (uint32_t bx = 0; bx < bw8; ++bx)
                for (int c = 0; c < 3; ++c) {
                    int32_t z[64];
                    k.forward(planes.data() + c * stride * 8 + size_t{bx} * 8, stride, &basis.m[0][0],
                              &basis.mt[0][0], qf[c == 0 ? 0 : 1], z);
                    encode_block(bw, z, pred[c], c == 0 ? dc_luma : dc_chroma, c == 0 ? ac_luma : ac_chroma);
                }
        }
        bw.finish();
        out += "\xFF\xD9";
    } catch (const std::bad_alloc&) {
        return fail("jpeg: out of memory");
    }
    return out;
}

}  // namespace tavun::image_codec::jpeg_enc
