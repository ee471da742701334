// The PNG decoder (every colour type and depth, Adam7, all five filters,
// tRNS) and the 8-bit RGBA PNG encoder.
//
// The decoder inflates at most the bytes its rows need (the sum over the
// passes of 1 + row bytes) and refuses a stream that holds more, so a small
// file cannot make it allocate beyond what the declared image needs; that
// size itself is checked against MAX_PIXELS first.
#include <array>
#include <cstring>
#include <new>

#include "image_codec/codec.h"
#include "deflate/deflate.h"

namespace tavun::image_codec {
namespace {

// Bytes are widened to uint32_t before shifting, since shifting a promoted int by 24 could reach
// its sign bit. The caller must have checked that four bytes are there; 00 00 01 2C reads as 300.
uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Pixel i of row j of a pass lands at column x0 + i * dx and row y0 + j * dy of the image.
struct Pass {
    uint32_t x0, y0, dx, dy;
};
// The seven passes together visit each pixel exactly once: on an 8x8 image they hold 1, 1, 2, 4,
// 8, 16 and 32 pixels, 64 in all.
constexpr Pass ADAM7[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                           {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
// A plain image is treated as one pass with step 1, so the size, check and decode loops need no
// separate case.
constexpr Pass SINGLE = {0, 0, 1, 1};

// Rounds up the number of steps that fit. For first = 4 and step = 8, a width of 5 gives (1 + 7) /
// 8 = 1 and a width of 4 gives 0; the guard keeps the unsigned subtraction from wrapping.
uint32_t pass_size(uint32_t size, uint32_t first, uint32_t step) {
    return size > first ? (size - first + step - 1) / step : 0;
}

// Picks whichever of left, above and upper left is closest to a + b - c, with ties going to a,
// then b. The decoder and the encoder share it, because a different tie rule on either side would
// corrupt rows. For a = 10, b = 20, c = 15 the estimate is 15 and c is chosen.
inline uint8_t paeth(int a, int b, int c) {
    int p = a + b - c;
    int pa = p > a ? p - a : a - p, pb = p > b ? p - b : b - p, pc = p > c ? p - c : c - p;
    if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
    if (pb <= pc) return static_cast<uint8_t>(b);
    return static_cast<uint8_t>(c);
}

// palette and trns are views into the caller's input and hold only while that buffer lives; idat
// owns its bytes because the data of several chunks is joined there. The zero defaults make a
// stream without IHDR fail the dimension check.
struct Header {
    uint32_t width = 0, height = 0;
    uint8_t depth = 0, colour = 0, interlace = 0;
    std::string_view palette, trns;
    std::string idat;
};

// The default stands for type 6; decode_checked refuses other types before it calls this.
unsigned channels_of(uint8_t colour) {
    switch (colour) {
        case 0: return 1;
        case 2: return 3;
        case 3: return 1;
        case 4: return 2;
        default: return 4;
    }
}

// Reads sample i of a row of `depth`-bit samples (most significant first).
inline uint32_t sample(const uint8_t* row, size_t i, unsigned depth) {
    switch (depth) {
        case 16: return (uint32_t{row[2 * i]} << 8) | row[2 * i + 1];
        case 8: return row[i];
        default: {
            // Below 8 bits the depth divides 8, so a sample never straddles two bytes. For depth 2
            // and i = 5, bit is 10, which means byte 1 with a shift of 8 - 2 - 2 = 4.
            size_t bit = i * depth;
            unsigned shift = 8 - depth - static_cast<unsigned>(bit & 7);
            return (row[bit >> 3] >> shift) & ((1u << depth) - 1);
        }
    }
}

// The multipliers stretch a sample so that its maximum becomes 255 (3 * 85, 15 * 17), and 16-bit
// samples keep their high byte. Palette indices must not go through here, since they are positions
// and not intensities.
inline uint32_t narrow(uint32_t s, unsigned depth) {
    switch (depth) {
        case 1: return s * 255;
        case 2: return s * 85;
        case 4: return s * 17;
        case 8: return s;
        default: return s >> 8;
    }
}

Result<RgbaImage> decode_checked(std::string_view bytes, uint64_t max_pixels, uint32_t max_side) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    const size_t n = bytes.size();
    if (n < 16) return fail("png: bad dimensions");
    Header h;
    size_t off = 8;
    while (n - off >= 8) {
        // The length is held in 64 bits so that the sum in the bounds check cannot wrap, even for
        // a declared length of 0xFFFFFFFF where size_t has 32 bits.
        uint64_t len = be32(p + off);
        const uint8_t* type = p + off + 4;
        if (off + 8 + len > n) return fail("png: truncated chunk");
        std::string_view data(bytes.data() + off + 8, len);
        if (std::memcmp(type, "IHDR", 4) == 0) {
            if (len < 13) return fail("png: bad IHDR");
            const auto* d = reinterpret_cast<const uint8_t*>(data.data());
            h.width = be32(d);
            h.height = be32(d + 4);
            h.depth = d[8];
            h.colour = d[9];
            h.interlace = d[12];
        } else if (std::memcmp(type, "PLTE", 4) == 0) {
            // Cut to whole three-byte entries: 10 bytes keep 9, which is 3 colours.
            h.palette = data.substr(0, len / 3 * 3);
        } else if (std::memcmp(type, "tRNS", 4) == 0) {
            // Kept raw, because its meaning depends on the colour type; it is interpreted only
            // after all chunks have been walked.
            h.trns = data;
        } else if (std::memcmp(type, "IDAT", 4) == 0) {
            // One zlib stream may be split over several IDAT chunks at any byte, so the pieces are
            // joined before inflating.
            h.idat.append(data);
        } else if (std::memcmp(type, "IEND", 4) == 0) {
            break;
        }
        // The 12 is length, type and CRC, four bytes each. The check above covers only the data,
        // so a last chunk cut off inside its CRC can take off past n; the next line then stops the
        // loop before n - off wraps around.
        off += 12 + len;
        if (off > n) break;
    }
    if (h.width < 1 || h.width > max_side || h.height < 1 || h.height > max_side) return fail("png: bad dimensions");
    uint8_t ct = h.colour;
    if (ct != 0 && ct != 2 && ct != 3 && ct != 4 && ct != 6)
        return fail("png: unsupported color type " + std::to_string(ct));
    uint8_t depth = h.depth;
    if (depth != 1 && depth != 2 && depth != 4 && depth != 8 && depth != 16) return fail("png: bad bit depth");
    // Type and depth are checked each on its own: a combination the format
    // forbids (truecolour at 4 bits, palette at 16) is read with the same
    // sample reader, which stays inside each row at every depth.
    if (auto e = size_error("png", h.width, h.height, max_pixels)) return *e;

    const unsigned channels = channels_of(ct);
    const unsigned bpp_bits = channels * depth;
    // The distance in bytes to the left neighbour used by the filters. It is 6 for 16-bit
    // truecolour, and 1 when several pixels share a byte.
    const size_t unit = bpp_bits < 8 ? 1 : bpp_bits / 8;
    const bool adam7 = h.interlace == 1;
    const Pass* passes = adam7 ? ADAM7 : &SINGLE;
    const int pass_count = adam7 ? 7 : 1;
    uint64_t needed = 0;
    for (int i = 0; i < pass_count; ++i) {
        uint64_t pw = pass_size(h.width, passes[i].x0, passes[i].dx);
        uint64_t ph = pass_size(h.height, passes[i].y0, passes[i].dy);
        // Each row costs one filter byte plus its samples rounded up to whole bytes: 10 pixels at
        // 1 bit take 1 + 2 bytes. An empty pass has no rows and so no filter bytes either.
        if (pw && ph) needed += ph * (1 + (pw * bpp_bits + 7) / 8);
    }
    // Only the bytes the rows take are inflated: what the stream holds
    // after them is ignored, as are its checksum and any fault past them.
    Result<std::string> raw = deflate::zlib_decompress_first(h.idat, needed);
    if (!raw) return fail(raw.error());
    // Swapping with an empty string releases the compressed bytes before the pixels are allocated,
    // which lowers the peak memory.
    std::string().swap(h.idat);
    const std::string& data = raw.value();

    // Row lengths and filter bytes are checked before the image is
    // allocated, in the order the rows come, so a short stream for a large
    // declared image fails without reserving its pixels.
    {
        size_t at = 0;
        for (int pi = 0; pi < pass_count; ++pi) {
            uint32_t pw = pass_size(h.width, passes[pi].x0, passes[pi].dx);
            uint32_t ph = pass_size(h.height, passes[pi].y0, passes[pi].dy);
            if (!pw || !ph) continue;
            size_t row_bytes = static_cast<size_t>((uint64_t{pw} * bpp_bits + 7) / 8);
            for (uint32_t j = 0; j < ph; ++j) {
                // at advances only after this test has passed, so data.size() - at cannot wrap.
                // The decode loop below reads without bounds checks and relies on walking the same
                // passes and row sizes as this one.
                if (data.size() - at < 1 + row_bytes) return fail("png: truncated image data");
                if (static_cast<uint8_t>(data[at]) > 4) return fail("png: bad filter");
                at += 1 + row_bytes;
            }
        }
    }
    Result<RgbaImage> made = RgbaImage::create(h.width, h.height, 0, "png", max_pixels);
    if (!made) return made;
    RgbaImage& img = made.value();

    const auto* trns = reinterpret_cast<const uint8_t*>(h.trns.data());
    // Transparent keys are compared with the raw samples, not the narrowed ones: the 16-bit greys
    // 0x1234 and 0x1235 both narrow to 0x12, yet only one of them may match.
    const bool grey_key = ct == 0 && h.trns.size() >= 2;
    const uint32_t grey_key_value = grey_key ? (uint32_t{trns[0]} << 8) | trns[1] : 0;
    const bool rgb_key = ct == 2 && h.trns.size() >= 6;
    uint32_t rgb_key_value[3] = {};
    if (rgb_key)
        for (int c = 0; c < 3; ++c) rgb_key_value[c] = (uint32_t{trns[2 * c]} << 8) | trns[2 * c + 1];
    const auto* pal = reinterpret_cast<const uint8_t*>(h.palette.data());
    const size_t pal_entries = h.palette.size() / 3;

    size_t pos = 0;
    std::vector<uint8_t> prev, cur;
    for (int pi = 0; pi < pass_count; ++pi) {
        const Pass& ps = passes[pi];
        uint32_t pw = pass_size(h.width, ps.x0, ps.dx), ph = pass_size(h.height, ps.y0, ps.dy);
        if (!pw || !ph) continue;
        size_t row_bytes = static_cast<size_t>((uint64_t{pw} * bpp_bits + 7) / 8);
        // Each pass starts with an all-zero row above it, and its rows have their own length, so
        // both buffers are set up again here.
        prev.assign(row_bytes, 0);
        cur.assign(row_bytes, 0);
        for (uint32_t j = 0; j < ph; ++j) {
            uint8_t filter = static_cast<uint8_t>(data[pos]);
            std::memcpy(cur.data(), data.data() + pos + 1, row_bytes);
            pos += 1 + row_bytes;
            uint8_t* r = cur.data();
            const uint8_t* b = prev.data();
            switch (filter) {
                case 1:
                    // The filter is undone in place from left to right, so r[i - unit] is already
                    // restored when it is added. The first unit bytes have no left neighbour and
                    // stay as they are.
                    for (size_t i = unit; i < row_bytes; ++i) r[i] = static_cast<uint8_t>(r[i] + r[i - unit]);
                    break;
                case 2:
                    for (size_t i = 0; i < row_bytes; ++i) r[i] = static_cast<uint8_t>(r[i] + b[i]);
                    break;
                case 3:
                    for (size_t i = 0; i < row_bytes; ++i) {
                        // The sum is formed in an unsigned before halving, so 200 and 100 average
                        // to 150 instead of wrapping at 8 bits.
                        unsigned a = i >= unit ? r[i - unit] : 0;
                        r[i] = static_cast<uint8_t>(r[i] + ((a + b[i]) >> 1));
                    }
                    break;
                case 4:
                    for (size_t i = 0; i < row_bytes; ++i) {
                        // Left and upper left count as 0 at the start of the row, while the byte
                        // above is always taken from prev.
                        int a = i >= unit ? r[i - unit] : 0, c = i >= unit ? b[i - unit] : 0;
                        r[i] = static_cast<uint8_t>(r[i] + paeth(a, b[i], c));
                    }
                    break;
                // Only filter 0 gets here, since values above 4 were refused in the check before
                // allocation.
                default: break;
            }
            uint32_t* out_row = img.pixels.data() + size_t{ps.y0 + j * ps.dy} * h.width;
            for (uint32_t i = 0; i < pw; ++i) {
                uint32_t word;
                // This is a sample index, not a byte offset; sample() turns it into a position
                // according to the depth.
                size_t s0 = size_t{i} * channels;
                switch (ct) {
                    case 0: {
                        uint32_t s = sample(r, s0, depth), g = narrow(s, depth);
                        uint32_t a = grey_key && s == grey_key_value ? 0 : 255;
                        word = (a << 24) | (g << 16) | (g << 8) | g;
                        break;
                    }
                    case 2: {
                        uint32_t sr = sample(r, s0, depth), sg = sample(r, s0 + 1, depth), sb = sample(r, s0 + 2, depth);
                        bool key = rgb_key && sr == rgb_key_value[0] && sg == rgb_key_value[1] && sb == rgb_key_value[2];
                        word = (key ? 0u : 0xFF000000u) | (narrow(sr, depth) << 16) | (narrow(sg, depth) << 8) |
                               narrow(sb, depth);
                        break;
                    }
                    case 3: {
                        uint32_t idx = sample(r, s0, depth);
                        // An index past the palette becomes black, and one past the tRNS entries
                        // is opaque: index 7 with 4 colours and no tRNS gives 0xFF000000.
                        uint32_t rgb = idx < pal_entries ? (uint32_t{pal[3 * idx]} << 16) |
                                                               (uint32_t{pal[3 * idx + 1]} << 8) | pal[3 * idx + 2]
                                                         : 0;
                        uint32_t a = idx < h.trns.size() ? trns[idx] : 255;
                        word = (a << 24) | rgb;
                        break;
                    }
                    case 4: {
                        uint32_t g = narrow(sample(r, s0, depth), depth), a = narrow(sample(r, s0 + 1, depth), depth);
                        word = (a << 24) | (g << 16) | (g << 8) | g;
                        break;
                    }
                    default:
                        word = (narrow(sample(r, s0 + 3, depth), depth) << 24) |
                               (narrow(sample(r, s0, depth), depth) << 16) |
                               (narrow(sample(r, s0 + 1, depth), depth) << 8) | narrow(sample(r, s0 + 2, depth), depth);
                        break;
                }
                // Spreads the pass's pixels over the image: in the pass with x0 = 1 and dx = 2,
                // pixel 3 goes to column 7.
                out_row[ps.x0 + i * ps.dx] = word;
            }
            // The restored row becomes the row above for the next one; the old buffer is then
            // fully overwritten by the copy.
            std::swap(prev, cur);
        }
    }
    return made;
}

void put_be32(std::string& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}

void chunk(std::string& out, const char* type, std::string_view data) {
    put_be32(out, static_cast<uint32_t>(data.size()));
    // Taken after the length is written, because the CRC covers the type and the data but not the
    // length. The CRC is computed before put_be32 appends, so the view into out is finished with
    // before the string can reallocate.
    size_t start = out.size();
    out.append(type, 4);
    out.append(data);
    put_be32(out, deflate::crc32(std::string_view(out).substr(start)));
}

// Sums the bytes as signed distances from zero, so 255 counts 1 and 128 counts 128. A small sum is
// a cheap guess that the row will compress well.
inline unsigned cost(const uint8_t* row, size_t n) {
    unsigned c = 0;
    for (size_t i = 0; i < n; ++i) c += row[i] < 128 ? row[i] : 256 - row[i];
    return c;
}

}  // namespace

Result<RgbaImage> decode_png(std::string_view bytes, uint64_t max_pixels, uint32_t max_side) {
    try {
        return decode_checked(bytes, max_pixels, max_side);
    } catch (const std::bad_alloc&) {
        return fail("png: out of memory");
    }
}

Result<std::string> encode_png(const RgbaImage& img) {
    // The loops below index pixels by width and height alone, so the buffer must have exactly that
    // size.
    if (img.pixels.size() != size_t{img.width} * img.height)
        return fail("png: cannot encode a " + std::to_string(img.width) + "x" + std::to_string(img.height) +
                    " image of " + std::to_string(img.pixels.size()) + " pixels");
    try {
        const size_t row_bytes = size_t{img.width} * 4;
        std::vector<uint8_t> prev(row_bytes, 0), raw(row_bytes);
        std::array<std::vector<uint8_t>, 5> cand;
        for (auto& c : cand) c.resize(row_bytes);
        std::string filtered;
        filtered.reserve((row_bytes + 1) * img.height);
        for (uint32_t y = 0; y < img.height; ++y) {
            const uint32_t* src = img.pixels.data() + size_t{y} * img.width;
            for (uint32_t x = 0; x < img.width; ++x) {
                uint32_t w = src[x];
                // Pixel words carry alpha in the top byte, while PNG stores red, green, blue,
                // alpha.
                raw[4 * x] = static_cast<uint8_t>(w >> 16);
                raw[4 * x + 1] = static_cast<uint8_t>(w >> 8);
                raw[4 * x + 2] = static_cast<uint8_t>(w);
                raw[4 * x + 3] = static_cast<uint8_t>(w >> 24);
            }
            for (size_t i = 0; i < row_bytes; ++i) {
                // Predictions come from the unfiltered bytes, because the decoder predicts from
                // bytes it has already restored. The offset 4 is one RGBA pixel.
                int a = i >= 4 ? raw[i - 4] : 0, b = prev[i], c = i >= 4 ? prev[i - 4] : 0;
                cand[0][i] = raw[i];
                // Differences wrap modulo 256, and the decoder's addition wraps back: 5 - 10 is
                // stored as 251, and 251 + 10 gives 5 again.
                cand[1][i] = static_cast<uint8_t>(raw[i] - a);
                cand[2][i] = static_cast<uint8_t>(raw[i] - b);
                cand[3][i] = static_cast<uint8_t>(raw[i] - ((a + b) >> 1));
                cand[4][i] = static_cast<uint8_t>(raw[i] - paeth(a, b, c));
            }
            unsigned best = 0, best_cost = cost(cand[0].data(), row_bytes);
            for (unsigned f = 1; f < 5; ++f) {
                unsigned c = cost(cand[f].data(), row_bytes);
                // The strict comparison keeps the lowest filter number on a tie, so equal pixels
                // always lead to the same choice.
                if (c < best_cost) {
                    best = f;
                    best_cost = c;
                }
            }
            filtered.push_back(static_cast<char>(best));
            filtered.append(reinterpret_cast<const char*>(cand[best].data()), row_bytes);
            std::swap(prev, raw);
        }
        std::string out("\x89PNG\r\n\x1A\n", 8);
        std::string ihdr;
        put_be32(ihdr, img.width);
        put_be32(ihdr, img.height);
        // The length is given explicitly because the zero bytes would otherwise end the literal.
        // The five bytes are depth 8, colour type 6, and zero for compression, filter method and
        // interlace.
        ihdr.append("\x08\x06\x00\x00\x00", 5);
        chunk(out, "IHDR", ihdr);
        chunk(out, "IDAT", deflate::zlib_compress(filtered));
        chunk(out, "IEND", "");
        return out;
    } catch (const std::bad_alloc&) {
        return fail("png: out of memory");
    }
}

}  // namespace tavun::image_codec
