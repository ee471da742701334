// The format readers behind imagecreatefromgd2, imagecreatefromgd2part,
// imagecreatefromtga, imagecreatefromwbmp, imagecreatefromxbm and
// imagecreatefromxpm. Every index into the file is checked against its
// length first; sizes go through GdImage::create, which refuses a pixel
// count beyond the common limit before anything is allocated.
#include "media_image/loaders.h"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "image_codec/image.h"
#include "media_image/image_value.h"
#include "value/convert.h"
#include "value/utf8.h"

namespace tavun::media_image {


namespace {

// These three helpers read without a bounds test, so the caller must already know that the last
// byte used lies inside the view. The cast to uint8_t keeps a byte such as 0xFE at 254 where plain
// char may be signed.
uint8_t at(std::string_view b, size_t i) { return static_cast<uint8_t>(b[i]); }
uint32_t be16(std::string_view b, size_t i) { return (static_cast<uint32_t>(at(b, i)) << 8) | at(b, i + 1); }
uint32_t le16(std::string_view b, size_t i) { return (static_cast<uint32_t>(at(b, i + 1)) << 8) | at(b, i); }

constexpr uint32_t BLACK = 0xFF000000u;
constexpr uint32_t WHITE = 0xFFFFFFFFu;

// A refusal by GdImage::create becomes an empty optional, which is the one failure signal the
// readers here pass on.
std::optional<GdImage> black_image(int64_t w, int64_t h) {
    auto made = GdImage::create(w, h);
    if (!made) return std::nullopt;
    return made.take();
}

// The start image of a size a file declares: refused before anything is
// allocated when the file's bytes could not fill it (the bound BMP, PPM and
// GIF use, image_codec::pixels_for_input), so a few header bytes cannot ask
// for gigabytes.
std::optional<GdImage> declared_image(int64_t w, int64_t h, size_t input_bytes) {
    // Sizes below 1 must go first: the limit test divides by h and casts both values to unsigned.
    if (w < 1 || h < 1) return std::nullopt;
    const uint64_t limit = image_codec::pixels_for_input(input_bytes, image_codec::UNCOMPRESSED_PIXELS_PER_BYTE,
                                                         static_cast<uint64_t>(MAX_GD_PIXELS));
    // Dividing the limit avoids a product w * h that could overflow. With a limit of 1000 and h of
    // 30 the quotient is 33, so a width of 33 passes (990 pixels) and 34 is refused (1020).
    if (static_cast<uint64_t>(w) > limit / static_cast<uint64_t>(h)) return std::nullopt;
    return black_image(w, h);
}

// Puts a decoded pixel onto the opaque black start image.
void place(GdImage& img, int64_t x, int64_t y, uint32_t word) {
    // The index is not tested here, so x and y must already lie inside the image. Each reader
    // bounds its loops by the size it gave the image.
    uint32_t& d = img.pixels[img.index(x, y)];
    d = GdImage::blend(d, word);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Splits at runs of whitespace, so leading, trailing and doubled blanks give no empty words. The
// results are views into s and live only as long as its text does.
std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_space(s[i])) i++;
        const size_t b = i;
        while (i < s.size() && !is_space(s[i])) i++;
        // At trailing whitespace the second scan moves nothing, i equals b, and no empty word is
        // added.
        if (i > b) out.push_back(s.substr(b, i - b));
    }
    return out;
}

// Returns 0 to 15 for a digit in either case, or -1, which callers must test before they use the
// value in arithmetic.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A signed 32-bit decimal with an optional sign, or nothing.
std::optional<int32_t> int32_word(std::string_view w) {
    bool negative = false;
    if (!w.empty() && (w[0] == '+' || w[0] == '-')) {
        negative = w[0] == '-';
        w.remove_prefix(1);
    }
    // A lone sign is left empty once the sign is removed, and is refused like an empty word.
    if (w.empty()) return std::nullopt;
    int64_t n = 0;
    for (char c : w) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
        // The cap is tested after each digit, so n cannot overflow however long the word is. It
        // allows 2147483648 because that magnitude is valid with a minus sign; the test after the
        // sign is applied refuses it without one.
        if (n > 2147483648LL) return std::nullopt;
    }
    if (negative) n = -n;
    if (n > 2147483647LL) return std::nullopt;
    return static_cast<int32_t>(n);
}

// A WBMP multi-byte integer from `pos`: 7 bits a byte, high bit "more".
// Accumulates in 32 bits; nothing when the file ends inside it.
std::optional<uint32_t> wbmp_int(std::string_view b, size_t& pos) {
    // For the bytes 0x81 0x48, v becomes 1, then (1 << 7) | 0x48 = 200, and the clear high bit
    // ends the number. Bits shifted past the 32nd are dropped. On success pos stands on the byte
    // after the number, where the next field begins.
    uint32_t v = 0;
    while (pos < b.size()) {
        const uint8_t c = at(b, pos++);
        v = (v << 7) | (c & 0x7F);
        if (!(c & 0x80)) return v;
    }
    return std::nullopt;
}

}  // namespace

namespace {

// The GD colour words from `pos`, row by row, placed onto the black start
// image of the declared size; a short file leaves the rest black.
std::optional<GdImage> gd_words_image(std::string_view b, size_t pos, uint32_t w, uint32_t h) {
    // The size test uses the length of the whole file, header included.
    auto img = declared_image(w, h, b.size());
    if (!img) return std::nullopt;
    // The inner loop stops when fewer than 4 bytes are left. The remaining rows then fail the same
    // test at once, since pos no longer moves.
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w && pos + 4 <= b.size(); x++, pos += 4) {
            const uint32_t c = (be16(b, pos) << 16) | be16(b, pos + 2);
            // GD keeps alpha in 7 bits, with 0 opaque and 127 transparent, while the pixel words
            // here hold a full byte in which 255 is opaque. The mask drops the unused top bit
            // before alpha_byte_of converts the value.
            place(*img, x, y, (alpha_byte_of((c >> 24) & 0x7F) << 24) | (c & 0xFFFFFF));
        }
    return img;
}

}  // namespace

std::optional<GdImage> read_gd(std::string_view b) {
    // FF FE is the true-colour layout; palette files (FF FF) are not read.
    if (b.size() <= 10 || at(b, 0) != 0xFF || at(b, 1) != 0xFE) return std::nullopt;
    // Both sizes are 16-bit big-endian fields, so neither can exceed 65535.
    const uint32_t w = be16(b, 2), h = be16(b, 4);
    if (w == 0 || h == 0) return std::nullopt;
    // The pixels start at offset 11, after the signature (2 bytes), the two sizes (4), the
    // true-colour flag (1) and the transparent colour (4). The last two are passed over, so a
    // transparent colour in the file is not carried into the image.
    return gd_words_image(b, 11, w, h);
}

std::optional<GdImage> read_gd2(std::string_view b) {
    // The signature ends in a zero byte, so the view needs its explicit length of 4; built from
    // the literal alone it would stop after three characters.
    if (b.size() < 20 || b.compare(0, 4, std::string_view("gd2\0", 4)) != 0) return std::nullopt;
    const uint32_t w = be16(b, 6), h = be16(b, 8);
    // A non-zero chunk size means the chunked, compressed layout, not read here.
    if (w == 0 || h == 0 || be16(b, 10) != 0) return std::nullopt;
    // Pixels start at offset 23: an 18-byte header, then the true-colour flag and the 4-byte
    // transparent colour, which are passed over. The length test above guarantees only 20 bytes,
    // and gd_words_image checks the bounds of each pixel itself.
    return gd_words_image(b, 23, w, h);
}

// Decodes the whole file with read_gd2 and then copies the block, so the work and memory for the
// full source are spent even for a small part.
std::optional<GdImage> read_gd2_part(std::string_view b, int64_t src_x, int64_t src_y, int64_t width,
                                     int64_t height) {
    auto src = read_gd2(b);
    if (!src || width <= 0 || height <= 0) return std::nullopt;
    // This size comes from the caller and not from the file, so it goes through black_image and
    // its common limit; the bound by input length in declared_image would not fit here.
    auto img = black_image(width, height);
    if (!img) return std::nullopt;
    // Only the rows and columns that meet the source are visited, so a huge
    // offset costs nothing.
    for (int64_t t = 0; t < height; t++) {
        // With src_y = -2, height 5 and a source 2 rows high, target rows 0 and 1 are passed over,
        // rows 2 and 3 take source rows 0 and 1, and row 4 ends the loop. The columns work the
        // same way.
        const int64_t sy = src_y + t;
        if (sy < 0) continue;
        if (sy >= src->height) break;
        for (int64_t i = 0; i < width; i++) {
            const int64_t sx = src_x + i;
            if (sx < 0) continue;
            if (sx >= src->width) break;
            place(*img, i, t, src->pixels[src->index(sx, sy)]);
        }
    }
    return img;
}

std::optional<GdImage> read_tga(std::string_view b) {
    // The fixed TGA header is 18 bytes long, and this one test covers all the header reads that
    // follow.
    if (b.size() < 18) return std::nullopt;
    const uint8_t type = at(b, 2), bpp = at(b, 16), desc = at(b, 17);
    const uint32_t w = le16(b, 12), h = le16(b, 14);
    if ((type != 2 && type != 10) || (bpp != 24 && bpp != 32) || w == 0 || h == 0) return std::nullopt;
    auto made = declared_image(w, h, b.size());
    if (!made) return std::nullopt;
    // img refers to the image inside made, so made must stay in place until the end, where it is
    // returned.
    GdImage& img = *made;
    const size_t ps = bpp / 8;
    const size_t total = static_cast<size_t>(w) * h;
    // Bit 0x20 of the descriptor says that the first stored row is the top one. Without it the
    // rows run from the bottom up.
    const bool top_first = desc & 0x20;
    // Byte 0 is the length of an identification field that follows the header, so the pixels begin
    // after it.
    size_t pos = 18 + static_cast<size_t>(at(b, 0));
    size_t n = 0;
    // TGA stores blue, green, red and then alpha if the pixel has 4 bytes. Pixels of 3 bytes count
    // as opaque. The caller must have checked that p + ps lies within the file.
    auto pixel = [&](size_t p) {
        const uint32_t a = ps == 4 ? at(b, p + 3) : 255u;
        return (a << 24) | (static_cast<uint32_t>(at(b, p + 2)) << 16) | (static_cast<uint32_t>(at(b, p + 1)) << 8) |
               at(b, p);
    };
    // Takes pixels in file order, with n as the running count. For a 4 x 3 image stored bottom
    // first, n = 9 is row 2, column 1, and lands at y = 3 - 1 - 2 = 0. Calls must stop at n =
    // total, or the row would leave the image.
    auto put = [&](uint32_t word) {
        const size_t row = n / w, col = n % w;
        place(img, static_cast<int64_t>(col), static_cast<int64_t>(top_first ? row : h - 1 - row), word);
        n++;
    };
    if (type == 2) {
        while (n < total && pos + ps <= b.size()) {
            put(pixel(pos));
            pos += ps;
        }
    } else {
        while (n < total && pos < b.size()) {
            const uint8_t packet = at(b, pos++);
            // The low 7 bits hold the count less one: packet 0x82 repeats one stored pixel 3
            // times, and 0x02 is followed by 3 separate pixels.
            const size_t count = (packet & 0x7F) + 1u;
            if (packet & 0x80) {
                if (pos + ps > b.size()) break;
                const uint32_t word = pixel(pos);
                pos += ps;
                // A run may cross the end of a row, because put derives the row from n. The test
                // on n cuts a run that is longer than the space left in the image.
                for (size_t k = 0; k < count && n < total; k++) put(word);
            } else {
                // pos moves past each stored pixel even when the image is already full, and a
                // pixel cut off by the end of the file is not read.
                for (size_t k = 0; k < count && pos + ps <= b.size(); k++, pos += ps)
                    if (n < total) put(pixel(pos));
            }
        }
    }
    return made;
}

std::optional<GdImage> read_wbmp(std::string_view b) {
    if (b.size() < 4) return std::nullopt;
    // The first two bytes, the type and the fixed header, are passed over without a test; the
    // sizes start at offset 2.
    size_t pos = 2;
    const auto w = wbmp_int(b, pos);
    // wbmp_int moves pos past the width, so the height has to be read second.
    if (!w || pos >= b.size()) return std::nullopt;
    const auto h = wbmp_int(b, pos);
    if (!h) return std::nullopt;
    // A size of 2^31 or more turns negative in the signed cast and is refused by the next test.
    const auto sw = static_cast<int32_t>(*w), sh = static_cast<int32_t>(*h);
    if (sw < 1 || sh < 1) return std::nullopt;
    auto img = declared_image(sw, sh, b.size());
    if (!img) return std::nullopt;
    // The pixels of a palette image still hold full colour words, not palette indices. The palette
    // lists the two colours in the order of the bit values, so index 1 is white.
    img->palette = std::vector<uint32_t>{BLACK, WHITE};
    // Each row fills whole bytes: a width of 10 takes 2 bytes, and the last 6 bits are padding.
    const size_t row = (static_cast<size_t>(sw) + 7) / 8;
    for (int64_t y = 0; y < sh; y++) {
        const size_t base = pos + static_cast<size_t>(y) * row;
        if (base >= b.size()) break;
        for (int64_t x = 0; x < sw; x++) {
            const size_t i = base + static_cast<size_t>(x / 8);
            if (i >= b.size()) break;
            // The highest bit is the leftmost pixel: x = 9 is bit 6 of the second byte. A clear
            // bit needs no write, because the start image is already black.
            if ((at(b, i) >> (7 - x % 8)) & 1) img->pixels[img->index(x, y)] = WHITE;
        }
    }
    return img;
}

std::optional<GdImage> read_xbm(std::string_view text) {
    if (!value::utf8::is_valid(text)) return std::nullopt;
    const int32_t w = xbm_define(text, "_width"), h = xbm_define(text, "_height");
    if (w < 1 || h < 1) return std::nullopt;
    // The data lie between the first opening and the last closing brace. Having close after open
    // keeps the length of body from wrapping below zero.
    const size_t open = text.find('{'), close = text.rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    auto img = declared_image(w, h, text.size());
    if (!img) return std::nullopt;
    img->palette = std::vector<uint32_t>{WHITE, BLACK};
    const size_t row = (static_cast<size_t>(w) + 7) / 8;
    const size_t total = row * static_cast<size_t>(h);
    std::string_view body = text.substr(open + 1, close - open - 1);
    size_t k = 0;
    // k counts only the bytes accepted so far. An entry that is not a valid byte is passed over
    // without using up a position, and pixels for which no byte arrives stay black.
    while (k < total) {
        const size_t comma = body.find(',');
        // With no comma left, the npos count makes substr take the rest of the text, so the last
        // entry needs no comma after it.
        std::string_view v = trim(body.substr(0, comma));
        if (v.size() >= 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) v.remove_prefix(2);
        // An empty entry, such as the one after a trailing comma, is marked -1 so that it does not
        // count as a zero byte.
        int byte = v.empty() ? -1 : 0;
        for (char c : v) {
            const int d = hex_digit(c);
            // Testing after each digit keeps byte small, so a long run of digits cannot overflow
            // the int. Leading zeros are accepted.
            if (d < 0 || (byte = byte * 16 + d) > 255) {
                byte = -1;
                break;
            }
        }
        if (byte >= 0) {
            const int64_t y = static_cast<int64_t>(k / row), x0 = static_cast<int64_t>(k % row) * 8;
            // Here the lowest bit is the leftmost pixel, the reverse of WBMP. At width 10 a row
            // has 2 bytes, so k = 3 means y = 1 and x0 = 8; only bits 0 and 1 are used, and the
            // test on w drops the padding.
            for (int bit = 0; bit < 8 && x0 + bit < w; bit++)
                img->pixels[img->index(x0 + bit, y)] = (byte >> bit) & 1 ? BLACK : WHITE;
            k++;
        }
        if (comma == std::string_view::npos) break;
        body.remove_prefix(comma + 1);
    }
    return img;
}

std::optional<GdImage> read_xpm(std::string_view text) {
    if (!value::utf8::is_valid(text)) return std::nullopt;
    std::vector<std::string_view> strings;
    size_t pos = 0;
    // Gathers at most one quoted string from each line. After a last line without a newline, pos
    // is set to size + 1, which ends the loop; pos equal to size is still valid and gives an empty
    // line.
    while (pos <= text.size()) {
        const size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
        line = trim(line);
        // The string runs from the first to the last quote on the line. A line with a single quote
        // gives first equal to last and is passed over.
        const size_t first = line.find('"'), last = line.rfind('"');
        if (first != std::string_view::npos && last > first) strings.push_back(line.substr(first + 1, last - first - 1));
    }
    if (strings.empty()) return std::nullopt;
    // Only words that parse as 32-bit numbers are kept. "16 8 2 1" means 16 columns, 8 rows, 2
    // colours and 1 character per pixel; numbers after the fourth are ignored.
    std::vector<int32_t> header;
    for (std::string_view word : words(strings[0]))
        if (auto n = int32_word(word)) header.push_back(*n);
    if (header.size() < 4) return std::nullopt;
    const int32_t w = header[0], h = header[1], ncolors = header[2], cpp = header[3];
    // A negative colour count or key length has no meaning; refused like 0.
    if (w <= 0 || h <= 0 || ncolors < 0 || cpp <= 0) return std::nullopt;
    // This makes sure that every colour line exists before the loop indexes strings up to ncolors.
    // Missing pixel rows are allowed and handled later.
    if (strings.size() < static_cast<size_t>(ncolors) + 1) return std::nullopt;
    const size_t key_len = static_cast<size_t>(cpp);
    // The keys are views into text, so the map must not outlive the caller's buffer.
    std::unordered_map<std::string_view, uint32_t> colors;
    for (size_t i = 1; i <= static_cast<size_t>(ncolors); i++) {
        const std::string_view s = strings[i];
        // A line shorter than the key is dropped, since substr would throw if the key length lay
        // beyond its end.
        if (s.size() < key_len) continue;
        const auto ws = words(s.substr(key_len));
        // The value stays 0, with zero alpha, when the line gives no usable "#" colour, as with
        // "None".
        uint32_t color = 0;
        for (size_t j = 0; j < ws.size(); j++) {
            // Other words, such as a symbolic name, are passed over until the first c, g or m. The
            // loop then ends after looking at the word that follows it.
            if (ws[j] != "c" && ws[j] != "g" && ws[j] != "m") continue;
            if (j + 1 < ws.size()) {
                const std::string_view v = ws[j + 1];
                if (v.size() >= 7 && v[0] == '#') {
                    // "#rrggbb", or "#rrrrggggbbbb" (16 bits a channel, as
                    // ImageMagick writes): each channel from its high byte.
                    // Reading the long form by its first six digits would
                    // turn red (#FFFF00000000) into yellow.
                    const size_t step = v.size() == 13 ? 4 : 2;
                    color = BLACK;
                    for (size_t c = 0; c < 3; c++) {
                        // With step 4 the digit pairs sit at positions 1-2, 5-6 and 9-10, and with
                        // step 2 at 1-2, 3-4 and 5-6. The length test of 7 covers the last of
                        // these. A pair with an invalid digit leaves its channel at 0.
                        const int hi = hex_digit(v[1 + step * c]), lo = hex_digit(v[2 + step * c]);
                        if (hi >= 0 && lo >= 0) color |= static_cast<uint32_t>(hi * 16 + lo) << (16 - 8 * c);
                    }
                }
            }
            break;
        }
        // When a key occurs twice, the later line wins.
        colors[s.substr(0, key_len)] = color;
    }
    auto img = declared_image(w, h, text.size());
    if (!img) return std::nullopt;
    // String 0 is the header and strings 1 to ncolors are the colours, so with 2 colours the pixel
    // rows start at string 3.
    const size_t first_row = static_cast<size_t>(ncolors) + 1;
    for (size_t r = 0; r < static_cast<size_t>(h) && first_row + r < strings.size(); r++) {
        const std::string_view row = strings[first_row + r];
        // A row that is too short ends at its last whole key, and longer rows are cut at w. Pixels
        // not reached stay black, as do rows missing from the end of the file.
        for (size_t c = 0; c < static_cast<size_t>(w) && (c + 1) * key_len <= row.size(); c++) {
            const auto found = colors.find(row.substr(c * key_len, key_len));
            place(*img, static_cast<int64_t>(c), static_cast<int64_t>(r), found == colors.end() ? 0u : found->second);
        }
    }
    return img;
}

}  // namespace tavun::media_image
