// GD work that cannot get its memory: each call answers as php-cli answers
// under an address-space limit that holds the image and less than a second
// one, in a forked child (an allocation failure that escaped would end it),
// with the image left as it was.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/asan.h"
#include "support/child.h"
#include "support/php_oracle.h"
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

namespace {

const Pval NONE = value::absent();

// 64 MiB of pixels; the limits leave 48 MiB beyond them.
constexpr int SIDE = 4096;
constexpr size_t IMAGE_BYTES = size_t{SIDE} * SIDE * 4;
constexpr size_t SPARE = size_t{48} << 20;

struct Call {
    const char* php;                      // the call in PHP, on $im (nullptr: ours alone)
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
    std::string script = "<?php\nerror_reporting(E_ALL);\n" + std::string(oracle::PRELUDE) +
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
        Pval im = tavun_fn_imagecreatetruecolor(I(SIDE), I(SIDE));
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
