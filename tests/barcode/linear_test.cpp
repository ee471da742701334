// EAN-13, EAN-8, UPC-A and Code 128: the patterns against zint's, the
// encoders' rules and messages, and the run-width decoder on drawn lines.
#include <gtest/gtest.h>

#include "device/barcode/detect.h"
#include "device/barcode/linear.h"
#include "oracles.h"

namespace linear = tavun::device::barcode::linear;
using namespace barcode_test;

namespace {

linear::Modules ean(std::string_view text) {
    auto r = linear::encode_ean(text);
    EXPECT_TRUE(std::holds_alternative<linear::EanPattern>(r)) << text;
    return std::holds_alternative<linear::EanPattern>(r) ? std::get<linear::EanPattern>(r).modules : linear::Modules{};
}

linear::Modules c128(std::string_view text) {
    auto r = linear::encode_code128(text);
    EXPECT_TRUE(std::holds_alternative<linear::Modules>(r)) << text;
    return std::holds_alternative<linear::Modules>(r) ? std::get<linear::Modules>(r) : linear::Modules{};
}

std::string error_of(const std::variant<linear::EanPattern, std::string>& r) {
    return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : "ok";
}

// zint --dump's hexadecimal rows -> the first `count` modules, the padding checked zero.
linear::Modules zint_modules(const std::string& dump, size_t count) {
    linear::Modules bits;
    for (char c : dump) {
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (v < 0) {
            if (c == '\n') break;  // first row only: all rows are equal
            continue;
        }
        for (int b = 3; b >= 0; --b) bits.push_back((v >> b) & 1);
    }
    for (size_t i = count; i < bits.size(); ++i) EXPECT_EQ(bits[i], 0) << "padding bit " << i;
    bits.resize(count);
    return bits;
}

// A scan line: quiet zone, the modules at `px` pixels each, quiet zone; as
// the scanner's runs.
std::vector<uint32_t> runs_of(const std::vector<linear::Modules>& symbols, uint32_t px, uint32_t quiet) {
    tavun::device::barcode::detect::Bitmap line;
    line.bits.assign(quiet * px, 0);
    for (const linear::Modules& m : symbols) {
        for (uint8_t b : m) line.bits.insert(line.bits.end(), px, b);
        line.bits.insert(line.bits.end(), quiet * px, 0);
    }
    line.width = line.bits.size();
    line.height = 1;
    return tavun::device::barcode::detect::row_runs(line, 0, false);
}

}  // namespace

TEST(LinearCodes, PatternsEqualZints) {
    BARCODE_REQUIRE("zint");
    struct Case {
        const char* symbology;  // zint -b
        std::string text;       // given to zint
        std::string ours;       // given to our encoder
        bool code128;
    };
    const std::vector<Case> cases = {
        {"13", "590123412345", "590123412345", false},   {"13", "4006381333931", "4006381333931", false},
        {"13", "9780306406157", "9780306406157", false}, {"13", "9638507", "9638507", false},
        {"14", "96385074", "96385074", false},           {"34", "03600029145", "03600029145", false},
        {"34", "01234567890", "01234567890", false},     {"20", "1234", "1234", true},
        {"20", "00998877", "00998877", true},            {"20", "Hello, World!", "Hello, World!", true},
        {"20", "A", "A", true},                          {"20", "abc~xyz", "abc~xyz", true},
    };
    for (const Case& c : cases) {
        std::optional<std::string> dump = run(std::string("zint -b ") + c.symbology + " --dump -d '" + c.text + "'");
        ASSERT_TRUE(dump) << c.text;
        linear::Modules ours = c.code128 ? c128(c.ours) : ean(c.ours);
        EXPECT_EQ(ours, zint_modules(*dump, ours.size())) << c.text;
    }
}

TEST(LinearCodes, EncoderRulesAndMessages) {
    EXPECT_EQ(std::get<linear::EanPattern>(linear::encode_ean("590123412345")).digits, "5901234123457");
    EXPECT_EQ(std::get<linear::EanPattern>(linear::encode_ean(" 5901234123457\t")).digits, "5901234123457");
    EXPECT_EQ(std::get<linear::EanPattern>(linear::encode_ean("9638507")).digits, "96385074");
    EXPECT_EQ(std::get<linear::EanPattern>(linear::encode_ean("03600029145")).digits, "0036000291452");
    EXPECT_EQ(ean("5901234123457").size(), 95u);
    EXPECT_EQ(ean("96385074").size(), 67u);
    EXPECT_EQ(error_of(linear::encode_ean("5901234123450")), "EAN: wrong check digit (expected 7)");
    EXPECT_EQ(error_of(linear::encode_ean("590123 412345")), "EAN: digits only");
    EXPECT_EQ(error_of(linear::encode_ean("59012341234a")), "EAN: digits only");
    for (const char* bad : {"", "123456", "123456789", "12345678901234"})
        EXPECT_EQ(error_of(linear::encode_ean(bad)), "EAN: 8 or 13 digits (7 / 12 without the check digit)") << bad;
    // Set C only for an even run of digits; set B otherwise.
    EXPECT_EQ(c128("1234").size(), 11u * 4 + 13);
    EXPECT_EQ(c128("123").size(), 11u * 5 + 13);
    EXPECT_EQ(c128("").size(), 35u);  // start B, check 1, stop
    EXPECT_EQ(c128("\x7f").size(), 11u * 3 + 13);
    for (std::string bad : {std::string("\x1f"), std::string("caf\xc3\xa9")})
        EXPECT_EQ(std::get<std::string>(linear::encode_code128(bad)), "Code 128: ASCII 32-127 only");
}

TEST(LinearCodes, DecodeRunsFindsEachSymbologyAndRejectsWhatItMust) {
    struct Case {
        std::vector<linear::Modules> symbols;
        uint32_t px, quiet;
        std::vector<std::string> want;  // "format:text"
    };
    const std::vector<Case> cases = {
        {{ean("4006381333931")}, 3, 10, {"ean13:4006381333931"}},
        {{ean("0036000291452")}, 2, 10, {"upca:036000291452"}},
        {{ean("96385074")}, 4, 9, {"ean8:96385074"}},
        {{c128("Hello, World!")}, 2, 10, {"code128:Hello, World!"}},
        {{c128("00998877")}, 3, 10, {"code128:00998877"}},
        // A quiet zone of 4 modules is too narrow for either.
        {{ean("4006381333931")}, 3, 4, {}},
        {{c128("ABC")}, 3, 4, {}},
        // Start, check and stop without data: not reported.
        {{c128("")}, 3, 10, {}},
        // Two symbols on one line with 10 light modules between them.
        {{ean("96385074"), c128("X-1")}, 3, 10, {"ean8:96385074", "code128:X-1"}},
        // Long enough that the weighted check sum passes 2^31 (about 6700
        // characters of "z"): encoded and read back whole.
        {{c128(std::string(8000, 'z'))}, 1, 10, {"code128:" + std::string(8000, 'z')}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> got;
        for (const linear::LinearHit& h : linear::decode_runs(runs_of(c.symbols, c.px, c.quiet)))
            got.push_back(std::string(h.format) + ":" + h.text);
        EXPECT_EQ(got, c.want) << (c.want.empty() ? "(none)" : c.want[0].substr(0, 40));
    }
    // Uneven bar widths within tolerance still read: every bar one pixel wider.
    std::vector<uint32_t> runs = runs_of({ean("5901234123457")}, 4, 10);
    for (size_t i = 1; i < runs.size(); i += 2) runs[i] += 1;
    ASSERT_EQ(linear::decode_runs(runs).size(), 1u);
    EXPECT_EQ(linear::decode_runs(runs)[0].text, "5901234123457");
    EXPECT_TRUE(linear::decode_runs(std::vector<uint32_t>{5, 1, 2, 1}).empty());
}
