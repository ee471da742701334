// The QR grid decoder: format and version information with a best-match
// tolerance of three bits, unmasking, codeword reading, de-interleaving,
// Reed-Solomon correction, segment parsing and the character-set choice.
#include <bit>

#include "device/barcode/charsets.h"
#include "device/barcode/qr.h"
#include "device/barcode/rs.h"
#include "value/utf8.h"

namespace tavun::device::barcode::qr {

namespace {

int hamming(uint32_t a, uint32_t b) { return std::popcount(a ^ b); }

struct BitReader {
    const std::vector<uint8_t>& bytes;
    size_t pos = 0;
    size_t left() const { return bytes.size() * 8 - pos; }
    uint32_t get(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i, ++pos) v = v << 1 | ((bytes[pos >> 3] >> (7 - (pos & 7))) & 1);
        return v;
    }
};

int group(int version) { return version <= 9 ? 0 : version <= 26 ? 1 : 2; }

std::string latin1(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Whether valid UTF-8 text holds a code point in [lo, hi].
bool holds(std::string_view text, uint32_t lo, uint32_t hi) {
    std::vector<uint32_t> cps;
    value::utf8::decode(text, cps);
    for (uint32_t cp : cps)
        if (cp >= lo && cp <= hi) return true;
    return false;
}

}  // namespace

std::string choose_text(std::string_view bytes, std::optional<uint32_t> eci, bool has_kanji) {
    if (eci) {
        switch (*eci) {
        case 1:
        case 3:
            return latin1(bytes);
        case 20:
            if (auto s = charsets::sjis(bytes)) return *s;
            return latin1(bytes);
        case 26:
            return value::utf8::lossy(bytes);
        case 29:
        case 32:
            if (auto s = charsets::gbk(bytes)) return *s;
            return latin1(bytes);
        default:
            break;
        }
    }
    if (value::utf8::is_valid(bytes)) return std::string(bytes);
    std::optional<std::string> g = charsets::gbk(bytes), j = charsets::sjis(bytes);
    if (g && !j) return *g;
    if (j && !g) return *j;
    if (!g && !j) return latin1(bytes);
    // Valid in both: Shift_JIS when the symbol carries a Kanji segment or its
    // Shift_JIS reading holds kana (hiragana, katakana, half-width katakana),
    // GBK otherwise. GBK bytes that all lie in A1 to DF (中文 is D6 D0 CE C4)
    // read as half-width katakana, so such text comes back as Shift_JIS.
    if (has_kanji || holds(*j, 0x3040, 0x30FF) || holds(*j, 0xFF61, 0xFF9F)) return *j;
    return *g;
}

std::variant<QrDecoded, std::string> decode_grid(const Rows& grid, int size) {
    if (size < 21 || size % 4 != 1) return std::string("bad size");
    auto at = [&](int r, int c) -> uint32_t { return grid[static_cast<size_t>(r)][static_cast<size_t>(c)] ? 1u : 0u; };

    // Format information: the two copies against the 32 candidates.
    uint32_t f1 = 0, f2 = 0;
    const std::array<Cell, 15> c1 = format_cells(size, 1), c2 = format_cells(size, 2);
    for (int k = 0; k < 15; ++k) {
        f1 |= at(c1[static_cast<size_t>(k)].row, c1[static_cast<size_t>(k)].col) << k;
        f2 |= at(c2[static_cast<size_t>(k)].row, c2[static_cast<size_t>(k)].col) << k;
    }
    int best = 99;
    Ecl ecl = Ecl::M;
    int mask = 0;
    for (int e = 0; e < 4; ++e)
        for (int m = 0; m < 8; ++m) {
            uint32_t w = format_word(static_cast<Ecl>(e), m);
            int d = std::min(hamming(w, f1), hamming(w, f2));
            if (d < best) {
                best = d;
                ecl = static_cast<Ecl>(e);
                mask = m;
            }
        }
    if (best > 3) return std::string("format information unreadable");

    int version = (size - 17) / 4;
    if (size > 44) {
        uint32_t v1 = 0, v2 = 0;
        for (int k = 0; k < 18; ++k) {
            v1 |= at(k / 3, size - 11 + k % 3) << k;
            v2 |= at(size - 11 + k % 3, k / 3) << k;
        }
        int vbest = 99;
        for (int v = 7; v <= 40; ++v) {
            uint32_t w = version_word(v);
            int d = std::min(hamming(w, v1), hamming(w, v2));
            if (d < vbest) {
                vbest = d;
                version = v;
            }
        }
        if (vbest > 3) return std::string("version information unreadable");
        if (size != 4 * version + 17) return std::string("version does not match the size");
    }

    // Codewords in placement order, unmasked.
    QrMatrix fn = QrMatrix::make(size);
    draw_function_patterns(fn, version);
    const uint32_t total = total_codewords(version);
    std::vector<uint8_t> raw(total, 0);
    size_t bit = 0;
    for_each_data_module(fn, [&](int row, int col) {
        if (bit < size_t{total} * 8) {
            uint32_t v = at(row, col) ^ (mask_bit(mask, row, col) ? 1u : 0u);
            raw[bit >> 3] |= static_cast<uint8_t>(v << (7 - (bit & 7)));
        }
        ++bit;
    });

    // De-interleave, correct, concatenate the data codewords.
    const uint32_t nb = ec_blocks(version, ecl), ec = ec_codewords_per_block(version, ecl);
    const uint32_t short_len = total / nb, short_blocks = nb - total % nb;
    std::vector<std::vector<uint8_t>> blocks(nb);
    for (uint32_t b = 0; b < nb; ++b) blocks[b].reserve(short_len + 1);
    size_t k = 0;
    for (uint32_t c = 0;; ++c) {
        bool any = false;
        for (uint32_t b = 0; b < nb; ++b) {
            uint32_t len = short_len + (b < short_blocks ? 0 : 1);
            if (len - ec > c) {
                blocks[b].push_back(raw[k++]);
                any = true;
            }
        }
        if (!any) break;
    }
    for (uint32_t c = 0; c < ec; ++c)
        for (uint32_t b = 0; b < nb; ++b) blocks[b].push_back(raw[k++]);
    std::vector<uint8_t> stream;
    for (auto& blk : blocks) {
        if (!rs::decode(blk, ec).ok) return std::string("too many errors");
        stream.insert(stream.end(), blk.begin(), blk.end() - ec);
    }

    // Segments.
    BitReader br{stream};
    std::string bytes;
    std::optional<uint32_t> eci;
    bool kanji = false;
    const int g = group(version);
    const std::string truncated = "truncated";
    for (;;) {
        if (br.left() < 4) break;
        uint32_t mode = br.get(4);
        if (mode == 0 || mode == 6 || mode >= 10) break;
        if (mode == 1) {
            constexpr int W[3] = {10, 12, 14};
            if (br.left() < static_cast<size_t>(W[g])) return truncated;
            uint32_t count = br.get(W[g]);
            while (count >= 3) {
                if (br.left() < 10) return truncated;
                uint32_t v = br.get(10);
                std::string s = std::to_string(v);
                bytes += std::string(s.size() < 3 ? 3 - s.size() : 0, '0') + s;
                count -= 3;
            }
            if (count == 2) {
                if (br.left() < 7) return truncated;
                uint32_t v = br.get(7);
                std::string s = std::to_string(v);
                bytes += std::string(s.size() < 2 ? 2 - s.size() : 0, '0') + s;
            } else if (count == 1) {
                if (br.left() < 4) return truncated;
                bytes += std::to_string(br.get(4));
            }
        } else if (mode == 2) {
            constexpr int W[3] = {9, 11, 13};
            if (br.left() < static_cast<size_t>(W[g])) return truncated;
            uint32_t count = br.get(W[g]);
            while (count >= 2) {
                if (br.left() < 11) return truncated;
                uint32_t v = br.get(11);
                if (v > 2024) return std::string("bad alphanumeric");
                bytes += ALPHANUMERIC[v / 45];
                bytes += ALPHANUMERIC[v % 45];
                count -= 2;
            }
            if (count == 1) {
                if (br.left() < 6) return truncated;
                uint32_t v = br.get(6);
                if (v >= 45) return std::string("bad alphanumeric");
                bytes += ALPHANUMERIC[v];
            }
        } else if (mode == 4) {
            constexpr int W[3] = {8, 16, 16};
            if (br.left() < static_cast<size_t>(W[g])) return truncated;
            uint32_t count = br.get(W[g]);
            if (br.left() < size_t{count} * 8) return truncated;
            for (uint32_t i = 0; i < count; ++i) bytes += static_cast<char>(br.get(8));
        } else if (mode == 8) {
            kanji = true;
            constexpr int W[3] = {8, 10, 12};
            if (br.left() < static_cast<size_t>(W[g])) return truncated;
            uint32_t count = br.get(W[g]);
            if (br.left() < size_t{count} * 13) return truncated;
            for (uint32_t i = 0; i < count; ++i) {
                uint32_t v = br.get(13), a = v / 0xC0, b = v % 0xC0;
                bytes += static_cast<char>(a < 0x1F ? a + 0x81 : a + 0xC1);
                bytes += static_cast<char>(b + 0x40);
            }
        } else if (mode == 3) {
            if (br.left() >= 16) br.get(16);
        } else if (mode == 5) {
            // FNC1 in first position: nothing follows.
        } else if (mode == 9) {
            if (br.left() >= 8) br.get(8);
        } else if (mode == 7) {
            if (br.left() < 8) return truncated;
            uint32_t d = br.get(8);
            if (d < 0x80) {
                eci = d;
            } else if ((d & 0xC0) == 0x80) {
                if (br.left() < 8) return truncated;
                eci = (d & 0x3F) << 8 | br.get(8);
            } else {
                if (br.left() < 16) return truncated;
                eci = (d & 0x1F) << 16 | br.get(16);
            }
        }
    }
    QrDecoded out;
    out.text = choose_text(bytes, eci, kanji);
    out.bytes = std::move(bytes);
    out.version = version;
    out.ecl = ecl;
    return out;
}

}  // namespace tavun::device::barcode::qr
