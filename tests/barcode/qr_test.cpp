// The QR encoder against python3-qrcodegen over the three modes, the four
// levels and versions 1 to 40; its own edge cases; and the grid decoder on
// our symbols and on segno's and qrencode's (Kanji, ECI, damaged format
// information), with the character-set choice.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "device/barcode/charsets.h"
#include "device/barcode/qr.h"
#include "oracles.h"

namespace qr = tavun::device::barcode::qr;
using namespace barcode_test;

namespace {

qr::QrSymbol encode_ok(std::string_view data, qr::Ecl e) {
    auto r = qr::encode(data, e);
    EXPECT_TRUE(std::holds_alternative<qr::QrSymbol>(r)) << std::get<std::string>(r);
    return std::get<qr::QrSymbol>(r);
}

std::string decode_ok(const qr::Rows& rows) {
    auto r = qr::decode_grid(rows, static_cast<int>(rows.size()));
    if (auto* e = std::get_if<std::string>(&r)) return "error: " + *e;
    return std::get<qr::QrDecoded>(r).bytes;
}

std::string error_of(const qr::Rows& rows, int size) {
    auto r = qr::decode_grid(rows, size);
    auto* e = std::get_if<std::string>(&r);
    return e ? *e : "decoded";
}

// The oracle: for each version one symbol at the largest input of a mode
// that still needs that version, cycling modes and levels, plus every mode
// and level at versions 1, 2 and 7; random content from a fixed seed.
const char* QRCODEGEN_CASES = R"PY(
import random, qrcodegen
from qrcodegen import QrCode, QrSegment
rnd = random.Random(95)
E = [QrCode.Ecc.LOW, QrCode.Ecc.MEDIUM, QrCode.Ecc.QUARTILE, QrCode.Ecc.HIGH]
ALNUM = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:"
def seg(mode, n):
    if mode == 0:
        s = "".join(rnd.choice("0123456789") for _ in range(n)); return s.encode(), QrSegment.make_numeric(s)
    if mode == 1:
        s = "".join(rnd.choice(ALNUM) for _ in range(n)); return s.encode(), QrSegment.make_alphanumeric(s)
    b = bytes(rnd.randrange(256) for _ in range(n))
    if n and b[0] < 0x80: b = bytes([0x80 | b[0]]) + b[1:]
    return b, QrSegment.make_bytes(b)
def fits(mode, n, v, e):
    _, s = seg(mode, n)
    bits = QrSegment.get_total_bits([s], v)
    return bits is not None and bits <= QrCode._get_num_data_codewords(v, e) * 8
def largest(mode, v, e):
    lo, hi = 1, 8000
    while lo < hi:
        mid = (lo + hi + 1) // 2
        if fits(mode, mid, v, e): lo = mid
        else: hi = mid - 1
    return lo
cases = [(v, v % 4, v % 3) for v in range(1, 41)] + [(v, e, m) for v in (1, 2, 7) for e in range(4) for m in range(3)]
for v, e, m in cases:
    n = largest(m, v, E[e])
    data, s = seg(m, n)
    q = QrCode.encode_segments([s], E[e], 1, 40, -1, False)
    rows = ",".join("".join("1" if q.get_module(x, y) else "0" for x in range(q.get_size())) for y in range(q.get_size()))
    print(data.hex(), e, q.get_version(), q.get_mask(), rows)
# the empty input as one byte segment of length 0, and short texts
for text in [b"", b"0", b"A", b"a", b"01234567", b"HELLO WORLD", b"hello world", "中文".encode()]:
    for e in range(4):
        q = QrCode.encode_segments([QrSegment.make_numeric(text.decode()) if text and text.isdigit() else
                                    QrSegment.make_alphanumeric(text.decode()) if text and all(chr(c) in ALNUM for c in text) else
                                    QrSegment.make_bytes(text)], E[e], 1, 40, -1, False)
        rows = ",".join("".join("1" if q.get_module(x, y) else "0" for x in range(q.get_size())) for y in range(q.get_size()))
        print(text.hex() or "-", e, q.get_version(), q.get_mask(), rows)
)PY";

}  // namespace

TEST(QrEncoder, MatricesEqualQrcodegensOverModesLevelsAndVersions) {
    BARCODE_REQUIRE(DEBIAN_PYTHON);
    TempDir dir;
    std::optional<std::string> out = debian_python(dir, QRCODEGEN_CASES);
    if (!out && image_test::ci()) FAIL() << "python3-qrcodegen missing (scripts/setup.sh)";
    if (!out) GTEST_SKIP() << "python3-qrcodegen not installed";
    std::vector<bool> versions(41, false);
    size_t cases = 0;
    for (const std::string& line : split(*out, '\n')) {
        if (line.empty()) continue;
        std::vector<std::string> f = split(line, ' ');
        ASSERT_EQ(f.size(), 5u) << line.substr(0, 80);
        std::string data = f[0] == "-" ? "" : unhex(f[0]);
        auto ecl = static_cast<qr::Ecl>(std::stoi(f[1]));
        qr::QrSymbol s = encode_ok(data, ecl);
        EXPECT_EQ(s.version, std::stoi(f[2])) << f[0].substr(0, 40) << " level " << f[1];
        EXPECT_EQ(s.mask, std::stoi(f[3])) << f[0].substr(0, 40) << " level " << f[1];
        EXPECT_TRUE(s.modules == parse_rows(f[4])) << "version " << f[2] << " level " << f[1];
        // And our decoder reads our symbol back.
        EXPECT_EQ(decode_ok(s.modules), data) << "version " << s.version;
        versions[static_cast<size_t>(s.version)] = true;
        ++cases;
    }
    EXPECT_GT(cases, 100u);
    for (int v = 1; v <= 40; ++v) EXPECT_TRUE(versions[static_cast<size_t>(v)]) << "version " << v << " not covered";
}

TEST(QrEncoder, CapacityModesAndTheFailureMessage) {
    struct Case {
        std::string data;
        qr::Ecl e;
        int version;  // 0: does not fit
    };
    const std::vector<Case> cases = {
        {std::string(7089, '7'), qr::Ecl::L, 40},
        {std::string(7090, '7'), qr::Ecl::L, 0},
        {std::string(4296, 'Z'), qr::Ecl::L, 40},
        {std::string(4297, 'Z'), qr::Ecl::L, 0},
        {std::string(2953, 'z'), qr::Ecl::L, 40},
        {std::string(2954, 'z'), qr::Ecl::L, 0},
        // The bits of version 26 hold it, its 11-bit count field does not.
        {std::string(2048, 'A'), qr::Ecl::L, 27},
        {std::string(2071, 'A'), qr::Ecl::L, 27},
        {"", qr::Ecl::H, 1},
        {"01234567", qr::Ecl::H, 1},
    };
    for (const Case& c : cases) {
        auto r = qr::encode(c.data, c.e);
        if (c.version == 0) {
            ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.data.size();
            EXPECT_EQ(std::get<std::string>(r),
                      "QR code: " + std::to_string(c.data.size()) + " bytes do not fit (level L)");
        } else {
            ASSERT_TRUE(std::holds_alternative<qr::QrSymbol>(r)) << c.data.size();
            const qr::QrSymbol& s = std::get<qr::QrSymbol>(r);
            EXPECT_EQ(s.version, c.version) << c.data.size();
            int size = 4 * s.version + 17;
            ASSERT_EQ(static_cast<int>(s.modules.size()), size);
            EXPECT_EQ(s.modules[static_cast<size_t>(size - 8)][8], 1);  // the dark module
        }
    }
    // A fixed mask is used as given.
    for (int m = 0; m < 8; ++m) EXPECT_EQ(std::get<qr::QrSymbol>(qr::encode("MASK", qr::Ecl::Q, m)).mask, m);
    // Levels parse from one letter in any case; anything else is M.
    EXPECT_EQ(qr::parse_ecl("h"), qr::Ecl::H);
    EXPECT_EQ(qr::parse_ecl("L"), qr::Ecl::L);
    for (const char* t : {"", "HH", "x", "1", "high"}) EXPECT_EQ(qr::parse_ecl(t), qr::Ecl::M) << t;
    EXPECT_EQ(qr::alignment_positions(1), std::vector<int>{});
    EXPECT_EQ(qr::alignment_positions(2), (std::vector<int>{6, 18}));
    EXPECT_EQ(qr::alignment_positions(32), (std::vector<int>{6, 34, 60, 86, 112, 138}));
    EXPECT_EQ(qr::alignment_positions(40), (std::vector<int>{6, 30, 58, 86, 114, 142, 170}));
}

TEST(QrDecoder, SizesFormatAndVersionInformation) {
    qr::Rows blank(23, std::vector<uint8_t>(23, 0));
    EXPECT_EQ(error_of(blank, 19), "bad size");
    EXPECT_EQ(error_of(blank, 23), "bad size");
    qr::QrSymbol s = encode_ok("FORMAT BITS", qr::Ecl::Q);
    const int n = static_cast<int>(s.modules.size());
    // Three wrong bits in the first copy: still read.
    qr::Rows three = s.modules;
    for (int k : {0, 2, 4}) three[static_cast<size_t>(k)][8] ^= 1;
    EXPECT_EQ(decode_ok(three), "FORMAT BITS");
    // Four wrong bits in both copies: unreadable.
    qr::Rows four = s.modules;
    for (int k : {0, 1, 2, 3}) {
        four[static_cast<size_t>(k)][8] ^= 1;
        four[8][static_cast<size_t>(n - 1 - k)] ^= 1;
    }
    EXPECT_EQ(error_of(four, n), "format information unreadable");
    // Version information of version 7 on a grid of 49 modules.
    qr::QrSymbol v7 = std::get<qr::QrSymbol>(qr::encode(std::string(110, 'x'), qr::Ecl::M));
    ASSERT_EQ(v7.version, 7);
    qr::Rows grown = v7.modules;
    for (auto& row : grown) row.resize(49, 0);
    grown.resize(49, std::vector<uint8_t>(49, 0));
    // Keep the first copy of the format bits (top-left) readable; put the
    // version words where a 49-module grid has them.
    for (int k = 0; k < 18; ++k) {
        uint8_t b = (qr::version_word(7) >> k) & 1;
        grown[static_cast<size_t>(k / 3)][static_cast<size_t>(49 - 11 + k % 3)] = b;
        grown[static_cast<size_t>(49 - 11 + k % 3)][static_cast<size_t>(k / 3)] = b;
    }
    EXPECT_EQ(error_of(grown, 49), "version does not match the size");
    // Damaged data beyond the correction capacity.
    qr::Rows ruined = s.modules;
    for (int r = 9; r < n; ++r)
        for (int c = 9; c < n; ++c)
            if ((r * 5 + c * 3) % 7 < 3) ruined[static_cast<size_t>(r)][static_cast<size_t>(c)] ^= 1;
    EXPECT_EQ(error_of(ruined, n), "too many errors");
}

TEST(QrDecoder, RoundTripsEveryVersionWithDamage) {
    std::mt19937 rng(1795);
    for (int v = 1; v <= 40; ++v) {
        auto e = static_cast<qr::Ecl>(v % 4);
        // Find a byte length that lands on version v.
        size_t lo = 0, hi = 2953;
        while (lo < hi) {
            size_t mid = (lo + hi + 1) / 2;
            auto r = qr::encode(std::string(mid, '\x80'), e);
            if (std::holds_alternative<qr::QrSymbol>(r) && std::get<qr::QrSymbol>(r).version <= v)
                lo = mid;
            else
                hi = mid - 1;
        }
        std::string data(lo, '\0');
        for (char& c : data) c = static_cast<char>(rng());
        qr::QrSymbol s = encode_ok(data, e);
        if (s.version != v) continue;  // level too high for any byte at this version
        // A few flipped modules in the data area are corrected.
        qr::Rows damaged = s.modules;
        const int n = static_cast<int>(damaged.size());
        for (int i = 0; i < 3; ++i) damaged[static_cast<size_t>(n / 2 + i)][static_cast<size_t>(n - 1 - 2 * i)] ^= 1;
        EXPECT_EQ(decode_ok(damaged), data) << "version " << v;
    }
}

TEST(QrDecoder, CharacterSetChoice) {
    using C = std::optional<uint32_t>;
    struct Case {
        std::string bytes;
        C eci;
        bool kanji;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"\x82\xa0\x82\xa2\x82\xa4", {}, false, "あいう"},  // hiragana: Shift_JIS
        {"\xd6\xd0\xb9\xfa", {}, false, "中国"},            // not Shift_JIS: GBK
        // Valid GBK 中文 and valid half-width katakana ﾖﾐﾎﾄ: the kana decide
        // for Shift_JIS.
        {"\xd6\xd0\xce\xc4", {}, false, "ﾖﾐﾎﾄ"},
        {"\x93\xfa\x96\x7b", {}, false, "擔杮"},  // byte segment: GBK reading
        {"\x93\xfa\x96\x7b", {}, true, "日本"},   // Kanji segment: Shift_JIS
        {"\xb1\xb2\xb3", {}, false, "ｱｲｳ"},      // katakana only, not GBK (odd length): Shift_JIS
        {"caf\xc3\xa9", {}, false, "café"},     // valid UTF-8 stays
        {"\xff\xfe", {}, false, "ÿþ"},          // neither: ISO-8859-1
        {"\xe9", C(3), false, "é"},
        {"\x82\xa0", C(20), false, "あ"},
        {"\xd6\xd0", C(29), false, "中"},
        {"\xd6\xd0", C(32), false, "中"},
        {"\xe9", C(26), false, "\xef\xbf\xbd"},
        {"\x82\xa0\x82\xa2\x82\xa4", C(999), false, "あいう"},  // unknown ECI: as without
    };
    for (const Case& c : cases) EXPECT_EQ(qr::choose_text(c.bytes, c.eci, c.kanji), c.text) << hex(c.bytes);
}

TEST(QrDecoder, ReadsSegnoAndQrencodeSymbols) {
    BARCODE_REQUIRE("qrencode");
    BARCODE_REQUIRE(DEBIAN_PYTHON);
    TempDir dir;
    // segno: Kanji, ECI (UTF-8, Shift_JIS, GBK), mixed segments.
    std::optional<std::string> out = debian_python(dir, R"PY(
import segno
def rows(q):
    return ",".join("".join("1" if m else "0" for m in r) for r in q.matrix)
print("kanji", rows(segno.make("日本語", mode="kanji", micro=False)))
print("eci-utf8", rows(segno.make("Grüße", encoding="utf-8", eci=True, micro=False)))
print("eci-sjis", rows(segno.make("あいう", encoding="shift_jis", eci=True, micro=False)))
print("eci-gbk", rows(segno.make("中文", encoding="gbk", eci=True, micro=False)))
print("numeric", rows(segno.make("0123456789012", micro=False)))
print("mixed", rows(segno.make_qr("ABC123 abc 日本かな")))
)PY");
    if (!out && image_test::ci()) FAIL() << "python3-segno missing (scripts/setup.sh)";
    if (!out) GTEST_SKIP() << "python3-segno not installed";
    std::map<std::string, std::string> want = {{"kanji", "日本語"},    {"eci-utf8", "Grüße"}, {"eci-sjis", "あいう"},
                                               {"eci-gbk", "中文"},    {"numeric", "0123456789012"},
                                               {"mixed", "ABC123 abc 日本かな"}};
    size_t seen = 0;
    for (const std::string& line : split(*out, '\n')) {
        if (line.empty()) continue;
        std::vector<std::string> f = split(line, ' ');
        qr::Rows rows = parse_rows(f[1]);
        auto r = qr::decode_grid(rows, static_cast<int>(rows.size()));
        ASSERT_TRUE(std::holds_alternative<qr::QrDecoded>(r)) << f[0] << ": " << std::get<std::string>(r);
        EXPECT_EQ(std::get<qr::QrDecoded>(r).text, want[f[0]]) << f[0];
        ++seen;
    }
    EXPECT_EQ(seen, want.size());
    // qrencode: Kanji mode (-k reads Shift_JIS input), and the same text in
    // 8-bit mode, at every level.
    write_file(dir.file("sjis.txt"), "\x93\xfa\x96\x7b\x8c\xea");  // 日本語 in Shift_JIS
    for (const char* level : {"L", "M", "Q", "H"}) {
        for (const char* mode : {"-k", "-8"}) {
            std::optional<std::string> art = run(std::string("qrencode -t ASCII -m 0 ") + mode + " -l " + level + " -r '" +
                                                 dir.file("sjis.txt") + "' -o -");
            ASSERT_TRUE(art) << "qrencode failed";
            qr::Rows rows;
            for (const std::string& line : split(*art, '\n')) {
                if (line.empty()) continue;
                rows.emplace_back();
                for (size_t i = 0; i + 1 < line.size() + 1; i += 2) rows.back().push_back(line[i] == '#');
            }
            // Format information with three wrong bits in one copy is still
            // read; with four in both it is not.
            const size_t n = rows.size();
            qr::Rows both = rows;
            for (size_t k = 0; k < 4; ++k) {
                both[k][8] ^= 1;
                both[8][n - 1 - k] ^= 1;
            }
            EXPECT_EQ(error_of(both, static_cast<int>(n)), "format information unreadable") << mode << level;
            for (size_t k : {1, 3, 5}) rows[8][n - 1 - k] ^= 1;
            auto r = qr::decode_grid(rows, static_cast<int>(rows.size()));
            ASSERT_TRUE(std::holds_alternative<qr::QrDecoded>(r)) << mode << level << ": " << std::get<std::string>(r);
            const qr::QrDecoded& d = std::get<qr::QrDecoded>(r);
            EXPECT_EQ(d.bytes, "\x93\xfa\x96\x7b\x8c\xea") << mode << level;
            // In a Kanji segment the Shift_JIS reading wins; as plain bytes
            // they are also valid GBK, which wins without a hint.
            EXPECT_EQ(d.text, std::string(mode) == "-k" ? "日本語" : *tavun::device::barcode::charsets::gbk(d.bytes))
                << mode << level;
        }
    }
}
