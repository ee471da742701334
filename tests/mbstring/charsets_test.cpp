// The GBK, Shift_JIS and GB18030 tables and the conversion layer against
// glibc's iconv converters (CP936, CP932, GB18030, CP1252, UTF-16, UTF-32,
// UCS-2) and Python's gb18030 codec, plus the described single cases.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "device/barcode/charsets.h"
#include "diag/diag.h"
#include "stdlib_str/encoding.h"
#include "support/php_cli.h"
#include "support/rooted.h"
#include "value/array.h"
#include "value/pval.h"
#include "value/utf8.h"

namespace cs = tavun::device::barcode::charsets;
namespace ss = tavun::stdlib_str;

namespace {

// One whole conversion through glibc; nothing when iconv refuses any of it.
std::optional<std::string> glibc(const char* to, const char* from, const std::string& in) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out(in.size() * 4 + 16, '\0');
    char* ip = const_cast<char*>(in.data());
    size_t il = in.size();
    char* op = out.data();
    size_t ol = out.size();
    size_t r = iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1) || il != 0) return std::nullopt;
    out.resize(out.size() - ol);
    return out;
}

std::string utf8(uint32_t cp) {
    std::string s;
    tavun::value::utf8::append(s, cp);
    return s;
}

std::string hex(const std::optional<std::string>& s) {
    if (!s) return "(none)";
    std::string out;
    char buf[4];
    for (unsigned char c : *s) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        out += buf;
    }
    return out;
}

}  // namespace

TEST(Charsets, DescribedCases) {
    struct Case {
        bool gbk;
        std::string bytes;
        std::optional<uint32_t> cp;  // nothing: decoding fails
    };
    const Case cases[] = {
        {true, "\xB0\xA1", 0x554A},  {true, "\xA1\xA1", 0x3000},  {true, "\x81\x40", 0x4E02},
        {true, "\xFE\xFE", {}},      {true, "\xA1\x40", {}},      {true, "\xAA\xA1", {}},
        {true, "\x80", 0x20AC},      {true, "\xB0", {}},          {true, "\xFF\x40", {}},
        {true, "\x81\x7F", {}},      {false, "\x82\xA0", 0x3042}, {false, "\x88\x9F", 0x4E9C},
        {false, "\x81\x5F", 0xFF3C}, {false, "\x81\x60", 0xFF5E}, {false, "\xF0\x40", 0xE000},
        {false, "\xA0", {}},         {false, "\xD6", 0xFF96},     {false, "\x82", {}},
        {false, "\x80", {}},         {false, "\xFD", {}},         {false, "\x81\x7F", {}},
        {false, "\x5C\x7E", {}},
    };
    for (const Case& c : cases) {
        std::optional<std::string> got = c.gbk ? cs::gbk(c.bytes) : cs::sjis(c.bytes);
        if (c.bytes == "\x5C\x7E") {
            EXPECT_EQ(got, std::optional<std::string>("\\~"));
            continue;
        }
        if (c.cp) EXPECT_EQ(got, std::optional<std::string>(utf8(*c.cp))) << hex(c.bytes);
        else EXPECT_FALSE(got) << hex(c.bytes);
    }
    EXPECT_EQ(cs::gbk(""), std::optional<std::string>(""));
    EXPECT_EQ(cs::sjis(""), std::optional<std::string>(""));
    EXPECT_EQ(cs::encode(false, 0x2252), std::optional<std::string>("\x81\xE0"));
    EXPECT_EQ(cs::encode(true, 0x20AC), std::optional<std::string>("\x80"));
    EXPECT_FALSE(cs::encode(true, 0x1F600));
    EXPECT_FALSE(cs::encode(false, 0x1F600));
    EXPECT_EQ(cs::encode(false, 0xFF61), std::optional<std::string>("\xA1"));
    // A failure anywhere fails the whole input: no partial text.
    EXPECT_FALSE(cs::gbk("\xB0\xA1\xB0"));
    EXPECT_FALSE(cs::sjis("\x82\xA0\xA0"));
    EXPECT_EQ(cs::load_table().entries.size(), cs::TABLE_ENTRIES);
}

// Every double-byte code of both tables decodes as glibc's converter
// decodes it, every character we write reads back through glibc, and every
// character glibc writes to a two-byte code and reads back we write too.
TEST(Charsets, DoubleByteCodesMatchGlibc) {
    struct Encoding {
        bool gbk;
        const char* glibc_name;
    };
    for (Encoding e : {Encoding{true, "CP936"}, Encoding{false, "CP932"}}) {
        int mismatches = 0;
        for (unsigned lead = 0x81; lead <= 0xFE; lead++) {
            if (!e.gbk && lead >= 0xA0 && lead <= 0xDF) continue;
            if (!e.gbk && lead > 0xFC) continue;
            for (unsigned trail = 0x40; trail <= 0xFE; trail++) {
                std::string pair{static_cast<char>(lead), static_cast<char>(trail)};
                std::optional<std::string> ours = e.gbk ? cs::gbk(pair) : cs::sjis(pair);
                std::optional<std::string> theirs = glibc("UTF-8", e.glibc_name, pair);
                // glibc reads a few pairs as two characters (an ASCII trail); only
                // one-character results are table entries.
                if (theirs && tavun::value::utf8::is_valid(*theirs) && theirs->size() > 0 &&
                    (static_cast<unsigned char>((*theirs)[theirs->size() - 1]) < 0x80 && theirs->size() > 1))
                    theirs.reset();
                if (ours != theirs && mismatches++ < 10)
                    ADD_FAILURE() << e.glibc_name << " " << hex(pair) << ": ours " << hex(ours) << ", glibc " << hex(theirs);
            }
        }
        EXPECT_EQ(mismatches, 0) << e.glibc_name;
        int unencoded = 0;
        for (uint32_t cp = 0x80; cp <= 0xFFFF; cp++) {
            if (cp >= 0xD800 && cp <= 0xDFFF) continue;
            std::optional<std::string> ours = cs::encode(e.gbk, cp);
            if (ours) {
                EXPECT_EQ(glibc("UTF-8", e.glibc_name, *ours), std::optional<std::string>(utf8(cp))) << std::hex << cp;
                continue;
            }
            std::optional<std::string> theirs = glibc(e.glibc_name, "UTF-8", utf8(cp));
            // glibc also writes a few characters one way only (CP932's best fits
            // for JIS: U+00A2, U+2014, U+301C...); only codes that read back
            // are the table's.
            bool round_trip = theirs && theirs->size() == 2 &&
                              glibc("UTF-8", e.glibc_name, *theirs) == std::optional<std::string>(utf8(cp));
            if (round_trip && unencoded++ < 10)
                ADD_FAILURE() << e.glibc_name << " U+" << std::hex << cp << " has the code " << hex(theirs);
        }
        EXPECT_EQ(unencoded, 0) << e.glibc_name;
    }
}

// GB18030 follows the 2000 mapping, as Python's codec and php-cli do; glibc
// follows the 2005 revision, which moved U+1E3F, U+9FB4 to U+9FBB and the
// vertical forms U+FE10 to U+FE19 onto
// two-byte codes (swapping with private-use code points) and dropped the
// remaining private-use mappings of those codes.
TEST(Charsets, Gb18030MatchesGlibcOutsideThe2005Changes) {
    auto revised = [](uint32_t cp) {
        return cp == 0x1E3F || (cp >= 0x9FB4 && cp <= 0x9FBB) || (cp >= 0xE000 && cp <= 0xF8FF) ||
               (cp >= 0xFE10 && cp <= 0xFE19);
    };
    int mismatches = 0;
    for (uint32_t cp = 0x80; cp <= 0x10FFFF; cp += (cp < 0x10000 ? 1 : 97)) {
        if ((cp >= 0xD800 && cp <= 0xDFFF) || revised(cp)) continue;
        std::optional<std::string> ours = cs::encode_gb18030(cp);
        std::optional<std::string> theirs = glibc("GB18030", "UTF-8", utf8(cp));
        if (ours != theirs && mismatches++ < 10)
            ADD_FAILURE() << "U+" << std::hex << cp << ": ours " << hex(ours) << ", glibc " << hex(theirs);
        if (ours) {
            EXPECT_EQ(cs::gb18030(*ours), std::optional<std::string>(utf8(cp))) << std::hex << cp;
        }
    }
    EXPECT_EQ(mismatches, 0);
    // Four-byte sequences cut short, out of range or malformed fail.
    for (const char* bad : {"\x81\x30", "\x81\x30\x81", "\x81\x30\x7F\x30", "\x81\x30\x81\x3A", "\xE3\x32\x9A\x36", "\x80", "\xFF"})
        EXPECT_FALSE(cs::gb18030(bad)) << hex(std::string(bad));
    EXPECT_EQ(cs::gb18030("\xE3\x32\x9A\x35"), std::optional<std::string>(utf8(0x10FFFF)));
}

// The four-byte runs against Python's gb18030 codec, where the two
// revisions agree on nothing being wrong: the runs are the codec's.
TEST(Charsets, Gb18030FourByteRunsMatchPython) {
    std::unique_ptr<FILE, int (*)(FILE*)> p(
        popen("python3 -c \"import sys\n"
              "for cp in list(range(0x80,0xD800,7))+list(range(0xE000,0x10000,5))+[0x10000,0x1F600,0x10FFFF]:\n"
              " sys.stdout.write('%x %s\\n' % (cp, chr(cp).encode('gb18030').hex()))\"",
              "r"),
        pclose);
    ASSERT_TRUE(p) << "python3 is needed";
    char line[64];
    int seen = 0;
    while (std::fgets(line, sizeof line, p.get())) {
        unsigned cp;
        char want[16];
        if (std::sscanf(line, "%x %15s", &cp, want) != 2) continue;
        seen++;
        EXPECT_EQ(hex(cs::encode_gb18030(cp)), want) << std::hex << cp;
    }
    EXPECT_GT(seen, 9000) << "python3 gave no table";
}

// Every canonical encoding round-trips a mixed text and agrees with glibc
// where glibc has the same converter.
TEST(Conversion, CanonicalEncodingsRoundTripAgainstGlibc) {
    struct Enc {
        const char* ours;
        const char* glibc_name;
        std::string text;
    };
    const std::string all = "aZ09 é€中文日本語かなｱ😀";
    const std::string bmp = "aZ09 é€中文日本語かなｱ";
    const Enc encs[] = {
        {"UTF-16", "UTF-16BE", all},   {"UTF-16BE", "UTF-16BE", all}, {"UTF-16LE", "UTF-16LE", all},
        {"UTF-32", "UTF-32BE", all},   {"UTF-32BE", "UTF-32BE", all}, {"UTF-32LE", "UTF-32LE", all},
        {"UCS-2", "UCS-2BE", bmp},     {"UCS-2BE", "UCS-2BE", bmp},   {"UCS-2LE", "UCS-2LE", bmp},
        {"GBK", "CP936", "中文汉字，你好！€ abc"}, {"SJIS", "CP932", "日本語のテキスト ｱｲ ①"},
        {"GB18030", "GB18030", all},   {"ISO-8859-1", "ISO-8859-1", "café ÿ"},
        {"ISO-8859-15", "ISO-8859-15", "€ Š œ Ÿ"}, {"WINDOWS-1252", "CP1252", "€‚ƒ„…†‡ˆ‰Š‹ŒŽ‘’“”•–—˜™š›œžŸ é"},
        {"ASCII", "ASCII", "plain text"},
    };
    for (const Enc& e : encs) {
        std::optional<std::string> bytes = ss::encode_from_utf8(e.ours, e.text, false);
        ASSERT_TRUE(bytes) << e.ours;
        EXPECT_EQ(bytes, glibc(e.glibc_name, "UTF-8", e.text)) << e.ours;
        EXPECT_EQ(ss::decode_to_utf8(e.ours, *bytes), std::optional<std::string>(e.text)) << e.ours;
    }
}

TEST(Conversion, Windows1252HasItsOwnHighBytes) {
    for (int b = 0; b < 256; b++) {
        std::string byte(1, static_cast<char>(b));
        EXPECT_EQ(ss::decode_to_utf8("WINDOWS-1252", byte), glibc("UTF-8", "CP1252", byte)) << b;
    }
    EXPECT_EQ(ss::canonical_encoding("cp1252"), "WINDOWS-1252");
    EXPECT_EQ(ss::canonical_encoding(" cp1252 "), " CP1252 ");  // a single name is taken whole
    EXPECT_EQ(ss::canonical_encoding("gb18030"), "GB18030");
    EXPECT_EQ(ss::canonical_encoding("windows-31j"), "SJIS");
}

// Truncated and malformed inputs fail without reading past their end, and
// outputs stay within a fixed multiple of the input.
TEST(Conversion, MalformedInputsFailAndOutputsStayBounded) {
    struct Bad {
        const char* enc;
        std::string bytes;
    };
    const Bad bad[] = {
        {"UTF-8", "\xE4\xB8"}, {"UTF-8", "\xC0\xAF"},     {"UCS-2", std::string("\x00", 1)},
        {"UTF-16", std::string("\xD8\x00", 2)}, {"UTF-16LE", std::string("\x00\xDC", 2)}, {"UTF-32", std::string("\x00\x00\x00", 3)},
        {"UTF-32", std::string("\x00\x11\x00\x00", 4)}, {"GBK", "\xB0"}, {"SJIS", "\x88"},
        {"GB18030", "\x81\x30\x81"}, {"ASCII", "\x80"}, {"WINDOWS-1252", "\x81"}, {"NONSENSE", "x"},
    };
    for (const Bad& b : bad) EXPECT_FALSE(ss::decode_to_utf8(b.enc, b.bytes)) << b.enc << " " << hex(b.bytes);
    std::string big(4096, '\0');
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    for (const char* enc : {"GBK", "SJIS", "GB18030", "ISO-8859-1", "WINDOWS-1252", "UTF-16", "UCS-2", "UTF-32"}) {
        std::optional<std::string> text = ss::decode_to_utf8(enc, big);
        if (text) {
            EXPECT_LE(text->size(), big.size() * 3) << enc;
        }
    }
    EXPECT_EQ(ss::encode_from_utf8("UCS-2", "😀", true), std::optional<std::string>(std::string("\x00\x3F", 2)));
    EXPECT_FALSE(ss::encode_from_utf8("UCS-2", "😀", false));
    EXPECT_EQ(ss::encode_from_utf8("GBK", "a😀b", true), std::optional<std::string>("a?b"));
}

// An array argument: each string key and value converted, arrays within it
// likewise, on a heap stack (a deep nest costs no native stack), and an array
// reached again through a reference on the way down comes out empty, with
// php-cli's warning ($a = [1]; $a[] = &$a gives [1, []]).
TEST(Charsets, ArraysConvertEveryStringAndStopAtRecursion) {
    using namespace tavun;
    tavun::diag::clear_last_error();
    RefCell* cell = value::ref_new(value::null());
    TavunArray a = TavunArray::with_capacity(2);
    a.push(value::integer(1));
    a.push(value::reference(cell));
    testsupport::Rooted arr = value::from_array(a);
    cell->value = arr;
    testsupport::Rooted out = ss::mb_convert_encoding(arr, value::from_str("UTF-8"), value::null());
    const TavunArray* o = value::array_block(out);
    ASSERT_TRUE(o);
    ASSERT_EQ(o->entries.len, 2u);
    EXPECT_EQ(o->entries[0].value.payload, 1u);
    ASSERT_EQ(type_code(o->entries[1].value), TAVUN_T_ARRAY);
    const TavunArray* inner = value::array_block(o->entries[1].value);
    EXPECT_TRUE(!inner || inner->entries.len == 0);
    std::optional<tavun::diag::Diag> d = tavun::diag::last_error();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->message, "mb_convert_encoding(): Cannot convert recursively referenced values");

    // 200000 levels of [[...["\xE9"]...]] from Latin-1: the innermost string
    // is converted.
    constexpr int DEPTH = 200000;
    testsupport::Rooted nest = value::from_str("\xE9");
    for (int i = 0; i < DEPTH; i++) {
        TavunArray level = TavunArray::with_capacity(1);
        level.push(nest);
        nest = value::from_array(level);
    }
    testsupport::Rooted conv = ss::mb_convert_encoding(nest, value::from_str("UTF-8"), value::from_str("ISO-8859-1"));
    Pval at = conv;
    for (int i = 0; i < DEPTH; i++) {
        const TavunArray* level = value::array_block(at);
        ASSERT_TRUE(level && level->entries.len == 1) << i;
        at = level->entries[0].value;
    }
    EXPECT_EQ(value::string_bytes(at), "\xC3\xA9");
}

// mbstring's GBK against php-cli 8.2 throughout: every two-byte code read
// (its code point, or failure) and every code point of the Basic
// Multilingual Plane written.
TEST(Conversion, MbstringGbkAsPhpCliReadsAndWritesIt) {
    TAVUN_REQUIRE_PHP();
    std::string script =
        "<?php for ($l = 0x81; $l <= 0xFF; $l++) for ($t = 0x40; $t <= 0xFF; $t++) { $s = chr($l) . chr($t);"
        " echo mb_check_encoding($s, 'GBK') ? bin2hex(mb_convert_encoding($s, 'UTF-8', 'GBK')) : '-', ' '; }"
        " echo \"\\n\"; for ($c = 0x80; $c < 0x10000; $c++) { if ($c >= 0xD800 && $c < 0xE000) continue;"
        " echo bin2hex(mb_convert_encoding(mb_chr($c), 'GBK', 'UTF-8')), ' '; }";
    std::optional<std::string> out = tavun_test::php_file_output(script, "");
    ASSERT_TRUE(out && !out->empty());
    std::string ours;
    for (unsigned l = 0x81; l <= 0xFF; l++)
        for (unsigned t = 0x40; t <= 0xFF; t++) {
            std::string s{static_cast<char>(l), static_cast<char>(t)};
            std::optional<std::string> text = ss::decode_to_utf8("GBK", s, ss::Tables::mbstring);
            ours += (text ? hex(text) : "-") + " ";
        }
    ours += "\n";
    for (uint32_t c = 0x80; c < 0x10000; c++) {
        if (c >= 0xD800 && c < 0xE000) continue;
        ours += hex(ss::encode_from_utf8("GBK", utf8(c), true, ss::Tables::mbstring)) + " ";
    }
    size_t at = 0;
    while (at < ours.size() && at < out->size() && ours[at] == (*out)[at]) at++;
    EXPECT_EQ(ours.size(), out->size());
    EXPECT_EQ(at, ours.size()) << "first difference near: " << ours.substr(at > 40 ? at - 40 : 0, 80) << " / php "
                               << out->substr(at > 40 ? at - 40 : 0, 80);
}

// iconv's //TRANSLIT into ASCII against php-cli 8.2 (glibc's converters) for
// every code point of the Latin, combining mark, Hebrew, Arabic, punctuation,
// currency, letterlike, number form, arrow and mathematical operator blocks
// and the variation selectors: each alone, its spelling, "" or "?".
TEST(Conversion, AsciiTransliterationAsPhpCliWritesIt) {
    TAVUN_REQUIRE_PHP();
    using namespace tavun;
    const std::pair<uint32_t, uint32_t> blocks[] = {
        {0x80, 0x2FF}, {0x300, 0x36F}, {0x590, 0x8FF}, {0x1E00, 0x1EFF}, {0x2000, 0x22FF}, {0xFE00, 0xFE2F}};
    std::string script = "<?php foreach ([[0x80, 0x2FF], [0x300, 0x36F], [0x590, 0x8FF], [0x1E00, 0x1EFF],"
                         " [0x2000, 0x22FF], [0xFE00, 0xFE2F]] as [$lo, $hi])"
                         " for ($c = $lo; $c <= $hi; $c++) echo 'x', bin2hex(iconv('UTF-8', 'ASCII//TRANSLIT', mb_chr($c))), ' ';";
    std::optional<std::string> out = tavun_test::php_file_output(script, "");
    ASSERT_TRUE(out && !out->empty());
    std::istringstream php(*out);
    int mismatches = 0;
    for (auto [lo, hi] : blocks)
        for (uint32_t c = lo; c <= hi; c++) {
            std::string want;
            php >> want;
            testsupport::Rooted r = ss::iconv(value::from_str("UTF-8"), value::from_str("ASCII//TRANSLIT"),
                                              value::from_str(utf8(c)));
            Pval v = r;
            std::string got = "x" + hex(std::string(value::string_bytes(v)));
            if (got != want && mismatches++ < 40) ADD_FAILURE() << std::hex << "U+" << c << ": " << got << " (php " << want << ")";
        }
    EXPECT_EQ(mismatches, 0);
}
