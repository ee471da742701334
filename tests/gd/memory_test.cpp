// GD work at the edges of memory, in forked children under address-space
// limits (an allocation failure that escaped would end them): a call that
// cannot get its memory answers as php-cli answers, its image left as it
// was, and images past 2^28 pixels load within one image's memory.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "deflate/deflate.h"
#include "diag/diag.h"
#include "support/asan.h"
#include "support/child.h"
#include "support/php_oracle.h"
#include "support/rooted.h"
#include "support/scratch.h"
#include "tavun.h"
#include "value/array.h"
#include "value/pval.h"

using namespace tavun;
using oracle::F;
using oracle::I;
using oracle::L;
using oracle::M;
using oracle::S;
using oracle::typed_dump;
using testsupport::Rooted;

namespace {

const Pval NONE = value::absent();

// 64 MiB of pixels; the limits leave 48 MiB beyond them.
constexpr int SIDE = 4096;
constexpr size_t IMAGE_BYTES = size_t{SIDE} * SIDE * 4;
constexpr size_t SPARE = size_t{48} << 20;

// Where the writers' rows write (set by the test that runs them).
std::string written_path;

struct Call {
    const char* php;                      // the call in PHP, on $im and $path (nullptr: ours alone)
    std::function<Pval(Pval im)> ours;    // the same call here
    const char* departure = nullptr;      // our line where it differs, and why beside it
};

Pval unit_matrix() { return L({L({F(0), F(0), F(0)}), L({F(0), F(2), F(0)}), L({F(0), F(0), F(0)})}); }
Pval whole() { return M({{S("x"), I(0)}, {S("y"), I(0)}, {S("width"), I(SIDE)}, {S("height"), I(SIDE)}}); }

const std::vector<Call>& calls() {
    static const std::vector<Call> all = {
        {"imagerotate($im, 90, 0)", [](Pval im) { return tavun_fn_imagerotate(im, F(90), I(0), NONE); }},
        {"imagerotate($im, 180, 0)", [](Pval im) { return tavun_fn_imagerotate(im, F(180), I(0), NONE); }},
        {"imagerotate($im, 45, 0)", [](Pval im) { return tavun_fn_imagerotate(im, F(45), I(0), NONE); }},
        {"imageconvolution($im, [[0, 0, 0], [0, 2, 0], [0, 0, 0]], 1, 0)",
         [](Pval im) { return tavun_fn_imageconvolution(im, unit_matrix(), F(1), F(0)); }},
        {"imagefilter($im, IMG_FILTER_EDGEDETECT)", [](Pval im) { return tavun_fn_imagefilter(im, I(5), NONE, NONE, NONE, NONE); }},
        {"imagefilter($im, IMG_FILTER_EMBOSS)", [](Pval im) { return tavun_fn_imagefilter(im, I(6), NONE, NONE, NONE, NONE); }},
        {"imagefilter($im, IMG_FILTER_GAUSSIAN_BLUR)", [](Pval im) { return tavun_fn_imagefilter(im, I(7), NONE, NONE, NONE, NONE); }},
        {"imagefilter($im, IMG_FILTER_MEAN_REMOVAL)", [](Pval im) { return tavun_fn_imagefilter(im, I(9), NONE, NONE, NONE, NONE); }},
        {"imagefilter($im, IMG_FILTER_SMOOTH, 4)", [](Pval im) { return tavun_fn_imagefilter(im, I(10), I(4), NONE, NONE, NONE); }},
        {"imagescale($im, 4096, 4096)", [](Pval im) { return tavun_fn_imagescale(im, I(SIDE), I(SIDE)); }},
        {"imagecrop($im, ['x' => 0, 'y' => 0, 'width' => 4096, 'height' => 4096])",
         [](Pval im) { return tavun_fn_imagecrop(im, whole()); }},
        {"imageaffine($im, [1, 0, 0, 1, 0, 0])",
         [](Pval im) { return tavun_fn_imageaffine(im, L({F(1), F(0), F(0), F(1), F(0), F(0)}), NONE); }},
        // A resize within one image reads the pixels as they were from a
        // copy of them, which php-gd does not take: without its memory the
        // call answers false, the image as it was, where php-gd's answers
        // true.
        {"imagecopyresized($im, $im, 1, 0, 0, 0, 4095, 4096, 4095, 4096)",
         [](Pval im) {
             return tavun_fn_imagecopyresized(im, im, I(1), I(0), I(0), I(0), I(SIDE - 1), I(SIDE), I(SIDE - 1), I(SIDE));
         },
         "b0 0 1193046"},
        // Brushes, tiles and the writers work from a whole copy of the
        // image, which php-gd does not take (it keeps the brush or tile
        // image itself, and encodes row by row): without memory for it they
        // answer false, where php-gd's answer true (imagepng warning
        // "gd-png error: unable to allocate rows" and writing what it could).
        {"imagesetbrush($im, $im)", [](Pval im) { return tavun_fn_imagesetbrush(im, im); }, "b0 0 1193046"},
        {"imagesettile($im, $im)", [](Pval im) { return tavun_fn_imagesettile(im, im); }, "b0 0 1193046"},
        {"imagepng($im, $path)", [](Pval im) { return tavun_fn_imagepng(im, S(written_path)); }, "b0 0 1193046"},
        {"imagegif($im, $path)", [](Pval im) { return tavun_fn_imagegif(im, S(written_path)); }, "b0 0 1193046"},
        // The region blur, not a php-gd function, works from a copy too.
        {nullptr, [](Pval im) { return tavun_fn_imageblurregion(im, I(0), I(0), I(SIDE), I(SIDE), I(2)); }, "b0 0 1193046"},
    };
    return all;
}

// The line a call gives: its answer, then the two pixels it would change.
const char* PHP_LINE = "tdump(%s) . ' ' . imagecolorat($im, 0, 0) . ' ' . imagecolorat($im, 1, 1)";

std::string php_line(const std::string& call) {
    std::string l = PHP_LINE;
    return l.replace(l.find("%s"), 2, call);
}

const char* PHP_OPTIONS = "-d memory_limit=-1 -d display_errors=1";

// The address space php-cli maps before it runs a script, in KiB.
size_t php_base_kib() {
    const std::string pages =
        tavun_test::php_file_output("<?php echo explode(' ', file_get_contents('/proc/self/statm'))[0];", PHP_OPTIONS)
            .value_or("");
    return pages.empty() ? 0 : std::stoul(pages) * (static_cast<size_t>(sysconf(_SC_PAGESIZE)) / 1024);
}

}  // namespace

TEST(GdMemory, WorkWithoutItsMemoryAnswersFalseAndLeavesTheImage) {
#if defined(TAVUN_ASAN)
    GTEST_SKIP() << "an address-space limit cannot apply under AddressSanitizer";
#endif
    if (!oracle::php_oracle()) return;
    written_path = tavun_test::fresh_scratch_dir("gd_memory") + "/written";
    std::string script = "<?php\nerror_reporting(E_ALL);\n" + std::string(oracle::PRELUDE) +
                         "set_error_handler(function () { return true; });\n$path = " +
                         oracle::php_literal(written_path) + ";\n" +
                         "$im = imagecreatetruecolor(" + std::to_string(SIDE) + ", " + std::to_string(SIDE) +
                         ");\nimagesetpixel($im, 1, 1, 0x123456);\n";
    size_t asked = 0;
    for (const Call& c : calls())
        if (c.php) script += "echo " + php_line(c.php) + ", \"\\n\";\n", asked++;
    const size_t limit_kib = php_base_kib() + (IMAGE_BYTES + SPARE) / 1024;
    const auto run = tavun_test::php_file_run(script, PHP_OPTIONS, "2>&1",
                                              "ulimit -v " + std::to_string(limit_kib));
    ASSERT_TRUE(run);
    const std::vector<std::string> php = tavun_test::lines(run->out);
    ASSERT_EQ(php.size(), asked) << run->out;

    auto end = tavun_test::run_in_child([] {
        tavun_test::limit_address_space(IMAGE_BYTES + SPARE);
        Rooted im = tavun_fn_imagecreatetruecolor(I(SIDE), I(SIDE));
        if (type_code(im) == TAVUN_T_BOOL) {
            fputs("the image itself was refused\n", stderr);
            return;
        }
        tavun_fn_imagesetpixel(im, I(1), I(1), I(0x123456));
        for (const Call& c : calls()) {
            const std::string line = typed_dump(c.ours(im)) + " " +
                                     std::to_string(value::int_of(tavun_fn_imagecolorat(im, I(0), I(0)))) + " " +
                                     std::to_string(value::int_of(tavun_fn_imagecolorat(im, I(1), I(1)))) + "\n";
            fputs(line.c_str(), stderr);
            fflush(stderr);
        }
    });
    EXPECT_TRUE(end.exited) << "ended by signal " << end.signal << ": " << end.err;
    const std::vector<std::string> ours = tavun_test::lines(end.err);
    ASSERT_EQ(ours.size(), calls().size()) << end.err;
    for (size_t i = 0, p = 0; i < calls().size(); i++) {
        const Call& c = calls()[i];
        if (!c.php) {
            EXPECT_EQ(ours[i], c.departure) << "call " << i;
            continue;
        }
        const std::string& theirs = php[p++];
        EXPECT_EQ(theirs.substr(0, 2), c.departure ? "b1" : "b0") << c.php << ": php-cli answered " << theirs;
        EXPECT_EQ(ours[i], c.departure ? c.departure : theirs) << c.php;
    }
}

namespace {

// Appends `count` bits of `code`, its first bit the highest: the order of
// deflate's Huffman codes in its stream of bits taken from the low end.
struct Bits {
    std::string out;
    uint32_t acc = 0;
    int used = 0;
    void huffman(uint32_t code, int count) {
        for (int i = count - 1; i >= 0; i--) {
            acc |= ((code >> i) & 1u) << used;
            if (++used == 8) out.push_back(static_cast<char>(acc)), acc = 0, used = 0;
        }
    }
    void literal(uint8_t v) { v < 144 ? huffman(0x30u + v, 8) : huffman(0x190u + (v - 144u), 9); }
    void flush() {
        if (used) out.push_back(static_cast<char>(acc)), acc = 0, used = 0;
    }
};

void be32(std::string& s, uint32_t v) {
    for (int k = 24; k >= 0; k -= 8) s.push_back(static_cast<char>(v >> k));
}

void chunk(std::string& png, const char* type, const std::string& data) {
    be32(png, static_cast<uint32_t>(data.size()));
    const std::string body = type + data;
    png += body;
    be32(png, deflate::crc32(body));
}

// A PNG of w x h 8-bit grey pixels, 0 but the first (`first`) and the last
// (`last`): its one block of fixed codes writes the zeros as copies of 258
// bytes, so 300 million pixels take 2 MB and no compressor's time.
std::string zero_run_png(uint32_t w, uint32_t h, uint8_t first, uint8_t last) {
    const uint64_t total = uint64_t{h} * (w + 1);  // a filter byte (0) before each row
    Bits b;
    b.huffman(0b110, 3);  // the final block, fixed codes (read from the low bit: 1, then 01)
    b.literal(0);
    b.literal(first);
    b.literal(0);
    uint64_t zeros = total - 4;
    for (; zeros >= 258; zeros -= 258) {
        b.huffman(0xC5, 8);  // length 258
        b.huffman(0, 5);     // distance 1
    }
    for (; zeros > 0; zeros--) b.literal(0);
    b.literal(last);
    b.huffman(0, 7);  // end of block
    b.flush();
    // Adler-32 of the bytes: a after each byte, and the sum of those.
    const uint64_t M = 65521, n = total % M, f = first, l = last;
    const uint64_t a = (1 + f + l) % M;
    const uint64_t sum_b = (1 + (n + M - 2) % M * ((1 + f) % M) + a) % M;
    std::string z("\x78\x01", 2);
    z += b.out;
    be32(z, static_cast<uint32_t>((sum_b << 16) | a));
    std::string ihdr;
    be32(ihdr, w);
    be32(ihdr, h);
    ihdr.append("\x08\x00\x00\x00\x00", 5);
    std::string png("\x89PNG\r\n\x1A\n", 8);
    chunk(png, "IHDR", ihdr);
    chunk(png, "IDAT", z);
    chunk(png, "IEND", "");
    return png;
}

constexpr uint32_t WIDE = 20000, TALL = 15000;

// What a load gave: its size, and its first, last and second pixels' colours.
std::string described(Pval im) {
    if (type_code(im) == TAVUN_T_BOOL) return typed_dump(im);
    auto rgb = [&](int64_t x, int64_t y) {
        Pval c = tavun_fn_imagecolorsforindex(im, tavun_fn_imagecolorat(im, I(x), I(y)));
        const TavunArray* a = value::array_block(c);
        char hex[8];
        std::snprintf(hex, sizeof hex, "%02x%02x%02x", static_cast<unsigned>(value::int_of(a->get(S("red")))),
                      static_cast<unsigned>(value::int_of(a->get(S("green")))),
                      static_cast<unsigned>(value::int_of(a->get(S("blue")))));
        return std::string(hex);
    };
    return std::to_string(value::int_of(tavun_fn_imagesx(im))) + "x" + std::to_string(value::int_of(tavun_fn_imagesy(im))) +
           " " + rgb(0, 0) + " " + rgb(WIDE - 1, TALL - 1) + " " + rgb(1, 0);
}

}  // namespace

// 20000 x 15000 pixels (past 2^28, within GD's signed 32-bit count) load
// through imagecreatefrompng and imagecreatefromstring as php-cli loads
// them, each in a child whose address space may grow by the image's 1.2 GB,
// the inflated rows' 300 MB and 256 MiB besides: the decoded words become
// the image's, where a copy of them needs 1.2 GB more. With 200 MiB to
// spare (less than php-gd's palette of 300 MB, or our inflated rows) both
// answer false with php-cli's last warning (php-gd's own reason,
// "gd-png error: cannot allocate gdImage struct", comes before it there).
TEST(GdMemory, ThreeHundredMillionPixelsLoadWithinOneImage) {
#if defined(TAVUN_ASAN)
    GTEST_SKIP() << "an address-space limit cannot apply under AddressSanitizer";
#endif
    if (!oracle::php_oracle()) return;
    const std::string png = zero_run_png(WIDE, TALL, 0x12, 0x65);
    const std::string path = tavun_test::fresh_scratch_dir("gd_memory") + "/large.png";
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_TRUE(f);
        ASSERT_EQ(std::fwrite(png.data(), 1, png.size(), f), png.size());
        std::fclose(f);
    }
    const std::string theirs = tavun_test::php_file_output(
        "<?php $im = imagecreatefrompng('" + path + "'); $c = function ($x, $y) use ($im) {"
        " $k = imagecolorsforindex($im, imagecolorat($im, $x, $y)); return sprintf('%02x%02x%02x', $k['red'], $k['green'], $k['blue']); };"
        " echo imagesx($im), 'x', imagesy($im), ' ', $c(0, 0), ' ', $c(" + std::to_string(WIDE - 1) + ", " +
            std::to_string(TALL - 1) + "), ' ', $c(1, 0);",
        "-d memory_limit=-1").value_or("");
    EXPECT_EQ(theirs, "20000x15000 121212 656565 000000");
    const size_t room = size_t{WIDE} * TALL * 5 + (size_t{256} << 20);
    for (const bool from_string : {false, true}) {
        auto end = tavun_test::run_in_child([&] {
            tavun_test::limit_address_space(room);
            Rooted im = from_string ? tavun_fn_imagecreatefromstring(S(png)) : tavun_fn_imagecreatefrompng(S(path));
            const std::string said = described(im);
            fputs(said.c_str(), stderr);
        });
        EXPECT_TRUE(end.exited) << "ended by signal " << end.signal;
        EXPECT_EQ(end.err, theirs) << (from_string ? "imagecreatefromstring" : "imagecreatefrompng");
    }

    const size_t short_room = size_t{200} << 20;
    const auto refused = tavun_test::php_file_run(
        "<?php $w = []; set_error_handler(function ($n, $m) use (&$w) { $w[] = $m; return true; });"
        " $a = imagecreatefrompng('" + path + "'); $la = end($w); $w = [];"
        " $b = imagecreatefromstring(file_get_contents('" + path + "')); $lb = end($w);"
        " echo var_export($a, true), ' ', $la, \"\\n\", var_export($b, true), ' ', $lb;",
        PHP_OPTIONS, "2>/dev/null", "ulimit -v " + std::to_string(php_base_kib() + short_room / 1024));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->out, "false imagecreatefrompng(): \"" + path + "\" is not a valid PNG file\n"
                            "false imagecreatefromstring(): Couldn't create GD Image Stream out of Data");
    std::string ours;
    for (const bool from_string : {false, true}) {
        auto end = tavun_test::run_in_child([&] {
            tavun_test::limit_address_space(short_room);
            diag::clear_last_error();
            Rooted im = from_string ? tavun_fn_imagecreatefromstring(S(png)) : tavun_fn_imagecreatefrompng(S(path));
            const auto said = diag::last_error();
            const std::string line = (typed_dump(im) == "b0" ? "false " : "an image ") +
                                     (said ? said->message : std::string("(no warning)"));
            // Its own descriptor: the warning itself goes to standard error.
            [[maybe_unused]] const ssize_t n = write(3, line.data(), line.size());
        }, 3);
        EXPECT_TRUE(end.exited) << "ended by signal " << end.signal;
        ours += (from_string ? "\n" : "") + end.err;
    }
    EXPECT_EQ(ours, refused->out);
}
