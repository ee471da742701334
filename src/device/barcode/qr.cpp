// The QR symbol layout and the encoder: block tables, function patterns,
// format and version information, data placement, masks and the penalty.
#include "device/barcode/qr.h"

#include <cstdlib>

#include "device/barcode/rs.h"
#include "support/ascii.h"

namespace tavun::device::barcode::qr {

namespace {

// Error-correction codewords per block, rows L, M, Q, H; index 0 unused.
constexpr uint8_t EC_PER_BLOCK[4][41] = {
    {0, 7, 10, 15, 20, 26, 18, 20, 24, 30, 18, 20, 24, 26, 30, 22, 24, 28, 30, 28, 28,
     28, 28, 30, 30, 26, 28, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {0, 10, 16, 26, 18, 24, 16, 18, 22, 22, 26, 30, 22, 22, 24, 24, 28, 28, 26, 26, 26,
     26, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28},
    {0, 13, 22, 18, 26, 18, 24, 18, 22, 20, 24, 28, 26, 24, 20, 30, 24, 28, 28, 26, 30,
     28, 30, 30, 30, 30, 28, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
    {0, 17, 28, 22, 16, 22, 28, 26, 26, 24, 28, 24, 28, 22, 24, 24, 30, 28, 28, 26, 28,
     30, 24, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30},
};
// Number of error-correction blocks, rows L, M, Q, H; index 0 unused.
constexpr uint8_t BLOCKS[4][41] = {
    {0, 1, 1, 1, 1, 1, 2, 2, 2, 2, 4, 4, 4, 4, 4, 6, 6, 6, 6, 7, 8,
     8, 9, 9, 10, 12, 12, 12, 13, 14, 15, 16, 17, 18, 19, 19, 20, 21, 22, 24, 25},
    {0, 1, 1, 1, 2, 2, 4, 4, 4, 5, 5, 5, 8, 9, 9, 10, 10, 11, 13, 14, 16,
     17, 17, 18, 20, 21, 23, 25, 26, 28, 29, 31, 33, 35, 37, 38, 40, 43, 45, 47, 49},
    {0, 1, 1, 2, 2, 4, 4, 6, 6, 8, 8, 8, 10, 12, 16, 12, 17, 16, 18, 21, 20,
     23, 23, 25, 27, 29, 34, 34, 35, 38, 40, 43, 45, 48, 51, 53, 56, 59, 62, 65, 68},
    {0, 1, 1, 2, 4, 4, 4, 5, 6, 8, 8, 11, 11, 16, 16, 18, 16, 19, 21, 25, 25,
     25, 34, 30, 32, 35, 37, 40, 42, 45, 48, 51, 54, 57, 60, 63, 66, 70, 74, 77, 81},
};

int group(int version) { return version <= 9 ? 0 : version <= 26 ? 1 : 2; }

struct BitBuf {
    std::vector<uint8_t> bits;
    void put(uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) bits.push_back(static_cast<uint8_t>((value >> i) & 1));
    }
};

int alnum_value(char c) {
    size_t p = ALPHANUMERIC.find(c);
    return p == std::string_view::npos ? -1 : static_cast<int>(p);
}

// Penalty helpers: the run history of the finder-like pattern rule, the
// last seven run lengths (h(0) newest), kept in a ring written twice over
// so that a push moves nothing and a read needs no wrap-around.
struct History {
    int ring[14] = {};
    int head = 0;
    int h(int i) const { return ring[head + i]; }
    void push(int length, int size) {
        if (h(0) == 0) length += size;
        head = head == 0 ? 6 : head - 1;
        ring[head] = ring[head + 7] = length;
    }
    int count() const {
        int n = h(1);
        bool core = n > 0 && h(2) == n && h(3) == 3 * n && h(4) == n && h(5) == n;
        return (core && h(0) >= 4 * n && h(6) >= n ? 1 : 0) + (core && h(6) >= 4 * n && h(0) >= n ? 1 : 0);
    }
};

// The run and finder-like rules over `size` lines of a flat matrix, module
// (a, b) at index a * along + b * across.
uint64_t line_penalty(const uint8_t* mod, int size, size_t along, size_t across) {
    uint64_t score = 0;
    for (int a = 0; a < size; ++a) {
        const uint8_t* line = mod + static_cast<size_t>(a) * along;
        uint8_t colour = 0;
        int run = 0;
        History hist;
        for (int b = 0; b < size; ++b) {
            const uint8_t dark = line[static_cast<size_t>(b) * across];
            if (dark == colour) {
                ++run;
                if (run == 5)
                    score += 3;
                else if (run > 5)
                    score += 1;
            } else {
                hist.push(run, size);
                if (!colour) score += 40 * static_cast<uint64_t>(hist.count());
                colour = dark;
                run = 1;
            }
        }
        if (colour) {
            hist.push(run, size);
            run = 0;
        }
        hist.push(run + size, size);
        score += 40 * static_cast<uint64_t>(hist.count());
    }
    return score;
}

}  // namespace

Ecl parse_ecl(std::string_view text) {
    if (text.size() != 1) return Ecl::M;
    switch (support::ascii_lower(text[0])) {
    case 'l':
        return Ecl::L;
    case 'q':
        return Ecl::Q;
    case 'h':
        return Ecl::H;
    default:
        return Ecl::M;
    }
}

char ecl_letter(Ecl e) { return "LMQH"[static_cast<int>(e)]; }
uint32_t ecl_format_bits(Ecl e) {
    constexpr uint32_t bits[4] = {1, 0, 3, 2};
    return bits[static_cast<int>(e)];
}

uint32_t ec_blocks(int version, Ecl e) { return BLOCKS[static_cast<int>(e)][version]; }
uint32_t ec_codewords_per_block(int version, Ecl e) { return EC_PER_BLOCK[static_cast<int>(e)][version]; }

uint32_t raw_data_modules(int v) {
    int raw = (16 * v + 128) * v + 64;
    if (v >= 2) {
        int n = v / 7 + 2;
        raw -= (25 * n - 10) * n - 55;
        if (v >= 7) raw -= 36;
    }
    return static_cast<uint32_t>(raw);
}

uint32_t total_codewords(int v) { return raw_data_modules(v) / 8; }

uint32_t capacity_bits(int v, Ecl e) { return 8 * (total_codewords(v) - ec_blocks(v, e) * ec_codewords_per_block(v, e)); }

QrMatrix QrMatrix::make(int size) {
    QrMatrix m;
    m.size = size;
    m.modules.assign(static_cast<size_t>(size), std::vector<uint8_t>(static_cast<size_t>(size), 0));
    m.is_function = m.modules;
    return m;
}

std::vector<int> alignment_positions(int version) {
    if (version == 1) return {};
    int n = version / 7 + 2;
    int step = version == 32 ? 26 : (4 * version + 2 * n + 1) / (2 * n - 2) * 2;
    std::vector<int> out(static_cast<size_t>(n));
    out[0] = 6;
    int pos = 4 * version + 10;
    for (int i = n - 1; i >= 1; --i, pos -= step) out[static_cast<size_t>(i)] = pos;
    return out;
}

uint32_t version_word(int version) {
    uint32_t rem = static_cast<uint32_t>(version);
    for (int i = 0; i < 12; ++i) rem = (rem << 1) ^ ((rem >> 11) * 0x1F25);
    return static_cast<uint32_t>(version) << 12 | rem;
}

uint32_t format_word(Ecl e, int mask) {
    uint32_t data = ecl_format_bits(e) << 3 | static_cast<uint32_t>(mask);
    uint32_t rem = data;
    for (int i = 0; i < 10; ++i) rem = (rem << 1) ^ ((rem >> 9) * 0x537);
    return (data << 10 | rem) ^ 0x5412;
}

std::array<Cell, 15> format_cells(int size, int copy) {
    std::array<Cell, 15> c{};
    for (int k = 0; k < 15; ++k) {
        if (copy == 1)
            c[static_cast<size_t>(k)] = k <= 5 ? Cell{k, 8} : k == 6 ? Cell{7, 8} : k == 7 ? Cell{8, 8} : k == 8 ? Cell{8, 7} : Cell{8, 14 - k};
        else
            c[static_cast<size_t>(k)] = k < 8 ? Cell{8, size - 1 - k} : Cell{size - 15 + k, 8};
    }
    return c;
}

void draw_format_bits(QrMatrix& m, Ecl e, int mask) {
    const uint32_t bits = format_word(e, mask);
    for (int copy : {1, 2}) {
        const std::array<Cell, 15> cells = format_cells(m.size, copy);
        for (int k = 0; k < 15; ++k) m.set_function(cells[static_cast<size_t>(k)].row, cells[static_cast<size_t>(k)].col, (bits >> k) & 1);
    }
    m.set_function(m.size - 8, 8, true);
}

void draw_function_patterns(QrMatrix& m, int version) {
    int size = m.size;
    for (int k = 0; k < size; ++k) {
        m.set_function(6, k, k % 2 == 0);
        m.set_function(k, 6, k % 2 == 0);
    }
    const int centres[3][2] = {{3, 3}, {3, size - 4}, {size - 4, 3}};
    for (const auto& c : centres)
        for (int dy = -4; dy <= 4; ++dy)
            for (int dx = -4; dx <= 4; ++dx) {
                int r = c[0] + dy, col = c[1] + dx;
                if (r < 0 || r >= size || col < 0 || col >= size) continue;
                int d = std::max(std::abs(dx), std::abs(dy));
                m.set_function(r, col, d != 2 && d != 4);
            }
    std::vector<int> pos = alignment_positions(version);
    size_t n = pos.size();
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j) {
            if ((i == 0 && j == 0) || (i == 0 && j == n - 1) || (i == n - 1 && j == 0)) continue;
            for (int dy = -2; dy <= 2; ++dy)
                for (int dx = -2; dx <= 2; ++dx)
                    m.set_function(pos[i] + dy, pos[j] + dx, std::max(std::abs(dx), std::abs(dy)) != 1);
        }
    draw_format_bits(m, Ecl::M, 0);
    if (version >= 7) {
        uint32_t bits = version_word(version);
        for (int k = 0; k < 18; ++k) {
            bool b = ((bits >> k) & 1) != 0;
            m.set_function(k / 3, size - 11 + k % 3, b);
            m.set_function(size - 11 + k % 3, k / 3, b);
        }
    }
}

bool mask_bit(int mask, int i, int j) {
    switch (mask) {
    case 0:
        return (i + j) % 2 == 0;
    case 1:
        return i % 2 == 0;
    case 2:
        return j % 3 == 0;
    case 3:
        return (i + j) % 3 == 0;
    case 4:
        return (i / 2 + j / 3) % 2 == 0;
    case 5:
        return (i * j) % 2 + (i * j) % 3 == 0;
    case 6:
        return ((i * j) % 2 + (i * j) % 3) % 2 == 0;
    default:
        return ((i + j) % 2 + (i * j) % 3) % 2 == 0;
    }
}

void apply_mask(QrMatrix& m, int mask) {
    for (int i = 0; i < m.size; ++i)
        for (int j = 0; j < m.size; ++j)
            if (!m.is_function[i][j] && mask_bit(mask, i, j)) m.modules[i][j] ^= 1;
}

namespace {

// The penalty of a finished (masked, format bits drawn) flat n x n matrix.
uint64_t flat_penalty(const std::vector<uint8_t>& flat, int size) {
    const size_t n = static_cast<size_t>(size);
    uint64_t score = line_penalty(flat.data(), size, n, 1) + line_penalty(flat.data(), size, 1, n);
    uint64_t dark = 0;
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j) {
            const uint8_t c = flat[i * n + j];
            dark += c;
            if (i + 1 < n && j + 1 < n && c == flat[i * n + j + 1] && c == flat[(i + 1) * n + j] &&
                c == flat[(i + 1) * n + j + 1])
                score += 3;
        }
    int64_t total = static_cast<int64_t>(n * n);
    int64_t k = (std::llabs(20 * static_cast<int64_t>(dark) - 10 * total) + total - 1) / total - 1;
    return score + static_cast<uint64_t>(k) * 10;
}

// Scores every mask on one flat copy of the unmasked matrix, masked and
// given its format bits in place for each candidate.
struct MaskScorer {
    int size;
    std::vector<uint8_t> base, function;
    std::array<Cell, 15> cells1, cells2;
    explicit MaskScorer(const QrMatrix& m)
        : size(m.size), cells1(format_cells(m.size, 1)), cells2(format_cells(m.size, 2)) {
        const size_t n = static_cast<size_t>(size);
        base.resize(n * n);
        function.resize(n * n);
        for (size_t i = 0; i < n; ++i)
            for (size_t j = 0; j < n; ++j) {
                base[i * n + j] = m.modules[i][j] ? 1 : 0;
                function[i * n + j] = m.is_function[i][j];
            }
    }
    uint64_t score(Ecl e, int mask, std::vector<uint8_t>& work) const {
        const size_t n = static_cast<size_t>(size);
        work = base;
        for (size_t i = 0; i < n; ++i)
            for (size_t j = 0; j < n; ++j)
                if (!function[i * n + j] && mask_bit(mask, static_cast<int>(i), static_cast<int>(j))) work[i * n + j] ^= 1;
        const uint32_t bits = format_word(e, mask);
        for (int k = 0; k < 15; ++k) {
            const uint8_t b = (bits >> k) & 1;
            work[static_cast<size_t>(cells1[static_cast<size_t>(k)].row) * n + static_cast<size_t>(cells1[static_cast<size_t>(k)].col)] = b;
            work[static_cast<size_t>(cells2[static_cast<size_t>(k)].row) * n + static_cast<size_t>(cells2[static_cast<size_t>(k)].col)] = b;
        }
        work[static_cast<size_t>(size - 8) * n + 8] = 1;
        return flat_penalty(work, size);
    }
};

}  // namespace

uint64_t penalty_score(const QrMatrix& src, Ecl e, int mask) {
    std::vector<uint8_t> work;
    return MaskScorer(src).score(e, mask, work);
}

std::variant<QrSymbol, std::string> encode(std::string_view data, Ecl e, std::optional<int> fixed_mask) {
    // One segment for the whole input.
    bool numeric = !data.empty(), alnum = !data.empty();
    for (char c : data) {
        if (c < '0' || c > '9') numeric = false;
        if (alnum_value(c) < 0) alnum = false;
    }
    uint32_t mode = numeric ? 1 : alnum ? 2 : 4;
    constexpr int COUNT_BITS[3][3] = {{10, 12, 14}, {9, 11, 13}, {8, 16, 16}};
    const int mode_row = numeric ? 0 : alnum ? 1 : 2;
    BitBuf seg;
    if (numeric) {
        size_t i = 0;
        for (; i + 3 <= data.size(); i += 3)
            seg.put(static_cast<uint32_t>((data[i] - '0') * 100 + (data[i + 1] - '0') * 10 + (data[i + 2] - '0')), 10);
        if (data.size() - i == 2) seg.put(static_cast<uint32_t>((data[i] - '0') * 10 + (data[i + 1] - '0')), 7);
        if (data.size() - i == 1) seg.put(static_cast<uint32_t>(data[i] - '0'), 4);
    } else if (alnum) {
        size_t i = 0;
        for (; i + 2 <= data.size(); i += 2)
            seg.put(static_cast<uint32_t>(alnum_value(data[i]) * 45 + alnum_value(data[i + 1])), 11);
        if (i < data.size()) seg.put(static_cast<uint32_t>(alnum_value(data[i])), 6);
    } else {
        for (char c : data) seg.put(static_cast<uint8_t>(c), 8);
    }
    const size_t d = seg.bits.size();
    int version = 0;
    for (int v = 1; v <= 40; ++v) {
        int cw = COUNT_BITS[mode_row][group(v)];
        if (data.size() >= (size_t{1} << cw)) continue;
        if (4 + static_cast<size_t>(cw) + d <= capacity_bits(v, e)) {
            version = v;
            break;
        }
    }
    if (version == 0)
        return "QR code: " + std::to_string(data.size()) + " bytes do not fit (level " + std::string(1, ecl_letter(e)) +
               ")";
    const size_t capacity = capacity_bits(version, e);
    BitBuf bb;
    bb.put(mode, 4);
    bb.put(static_cast<uint32_t>(data.size()), COUNT_BITS[mode_row][group(version)]);
    bb.bits.insert(bb.bits.end(), seg.bits.begin(), seg.bits.end());
    bb.put(0, static_cast<int>(std::min<size_t>(4, capacity - bb.bits.size())));
    bb.put(0, static_cast<int>((8 - bb.bits.size() % 8) % 8));
    for (uint32_t pad = 0xEC; bb.bits.size() < capacity; pad ^= 0xEC ^ 0x11) bb.put(pad, 8);
    std::vector<uint8_t> codewords(bb.bits.size() / 8, 0);
    for (size_t i = 0; i < bb.bits.size(); ++i) codewords[i >> 3] |= static_cast<uint8_t>(bb.bits[i] << (7 - (i & 7)));

    // Blocks, error correction and interleaving.
    const uint32_t nb = ec_blocks(version, e), ec = ec_codewords_per_block(version, e), total = total_codewords(version);
    const uint32_t short_len = total / nb, short_blocks = nb - total % nb;
    std::vector<std::vector<uint8_t>> blocks;
    size_t k = 0;
    for (uint32_t b = 0; b < nb; ++b) {
        size_t data_len = short_len - ec + (b < short_blocks ? 0 : 1);
        std::vector<uint8_t> blk(codewords.begin() + static_cast<std::ptrdiff_t>(k),
                                 codewords.begin() + static_cast<std::ptrdiff_t>(k + data_len));
        k += data_len;
        std::vector<uint8_t> parity = rs::encode(blk, ec);
        if (b < short_blocks) blk.push_back(0);  // placeholder
        blk.insert(blk.end(), parity.begin(), parity.end());
        blocks.push_back(std::move(blk));
    }
    std::vector<uint8_t> stream;
    stream.reserve(total);
    for (size_t c = 0; c <= short_len; ++c)
        for (uint32_t b = 0; b < nb; ++b)
            if (c != short_len - ec || b >= short_blocks) stream.push_back(blocks[b][c]);

    // Layout.
    const int size = 4 * version + 17;
    QrMatrix m = QrMatrix::make(size);
    draw_function_patterns(m, version);
    size_t bit = 0;
    const size_t nbits = stream.size() * 8;
    for_each_data_module(m, [&](int row, int col) {
        if (bit >= nbits) return;  // remainder modules stay light
        m.modules[row][col] = (stream[bit >> 3] >> (7 - (bit & 7))) & 1;
        ++bit;
    });
    int mask = 0;
    if (fixed_mask) {
        mask = *fixed_mask;
    } else {
        uint64_t best = UINT64_MAX;
        const MaskScorer scorer(m);
        std::vector<uint8_t> work;
        for (int candidate = 0; candidate < 8; ++candidate) {
            uint64_t p = scorer.score(e, candidate, work);
            if (p < best) {
                best = p;
                mask = candidate;
            }
        }
    }
    apply_mask(m, mask);
    draw_format_bits(m, e, mask);
    return QrSymbol{std::move(m.modules), version, mask, e};
}

}  // namespace tavun::device::barcode::qr
