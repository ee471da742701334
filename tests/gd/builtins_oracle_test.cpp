// The GD built-ins called by name, scenario by scenario, against php-cli 8.2
// with its GD extension: each scenario is a list of PHP statements over
// image variables, run once by php-cli and once through the registered
// entries, and every step's result is compared (MAP($im) gives the image's
// colours, imagecolorat of every pixel in row order, as hex text). A step
// where this runtime deliberately answers otherwise carries
// "#! departure: <reason> => <our result>" and is compared with that result.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gd_steps.h"

namespace {

using gd_steps::Scenario;

// The steps of a scenario share their variables, so their order is part of the test. Expected
// results are in dump form: i before an integer, b before a boolean, s before the hex of a text.
// Two worked values: alpha 200 clamped to 127 with 255, 128, 0 gives 127 * 16777216 + 0xFF8000 =
// 2147450880, and red 256 cut to 8 bits becomes 0, leaving 1 * 256 + 2 = 258. In the palette
// scenario 300 becomes 44 and -1 becomes 255 by the same cut, and the new entry gets index 3
// because the repeated red took an index of its own.
const Scenario SCENARIOS[] = {
    {"palette allocation and background",
     {"$im = imagecreate(3, 2)", "imagecolorstotal($im)", "imageistruecolor($im)", "MAP($im)",
      "imagecolorallocate($im, 255, 0, 0)", "MAP($im)", "imagecolorallocate($im, 255, 0, 0)",
      "imagecolorallocatealpha($im, 44, 255, 7, 64)", "imagecolorsforindex($im, 2)", "imagecolorstotal($im)",
      "imagecolorexact($im, 255, 0, 0)", "imagecolorexact($im, 1, 2, 3)", "imagecolorexactalpha($im, 44, 255, 7, 64)",
      "imagecolorsforindex($im, 5)  #! departure: an index outside the palette reads as opaque black, no ValueError => a{s726564=i0,s677265656e=i0,s626c7565=i0,s616c706861=i0,}",
      "imagecolorallocatealpha($im, 300, -1, 7, 64)  #! departure: components keep their low 8 bits, no ValueError => i3",
      "imagecolorsforindex($im, 3)  #! departure: (the entry allocated above) => a{s726564=i44,s677265656e=i255,s626c7565=i7,s616c706861=i64,}"}},
    {"truecolor colours",
     {"$im = imagecreatetruecolor(2, 2)", "imagecolorallocate($im, 255, 128, 0)",
      "imagecolorallocatealpha($im, 255, 128, 0, 200)  #! departure: alpha is clamped to 127, no ValueError => i2147450880",
      "imagecolorallocate($im, 256, 1, 2)  #! departure: red keeps its low 8 bits, no ValueError => i258",
      "imagecolorexact($im, 1, 2, 3)  #! departure: searches of a true-colour image find no palette entry => i-1",
      "imagecolorresolve($im, 1, 2, 3)",
      "imagecolorresolvealpha($im, 300, 2, 3, 500)  #! departure: components are clamped, no ValueError => i2147418627",
      "imagecolorclosest($im, 1, 2, 3)  #! departure: searches of a true-colour image find no palette entry => i-1", "imagecolorsforindex($im, 0x40102030)", "imagecolorstotal($im)",
      "imagecolorat($im, 0, 0)", "MAP($im)"}},
    {"pixels, alpha and blending",
     {"$im = imagecreatetruecolor(3, 1)", "imagesetpixel($im, 0, 0, 0x40FF0000)", "imagealphablending($im, false)",
      "imagesetpixel($im, 1, 0, 0x40FF0000)", "imagesetpixel($im, 2, 0, 0x7F00FF00)",
      "MAP($im)  #! departure: blending takes floor((s * a + d * (255 - a)) / 255) of the 8-bit alpha => '7f0000,40ff0000,7f00ff00",
      "imagesetpixel($im, -1, 0, 0xFFFFFF)", "imagesetpixel($im, 3, 0, 0xFFFFFF)", "imagecolorat($im, 1, 0)",
      "imagecolorat($im, 2, 0)"}},
    {"all alphas round trip",
     {"$im = imagecreatetruecolor(128, 1)", "imagealphablending($im, false)",
      "imagefilledrectangle($im, 0, 0, 0, 0, 0x00123456)", "imagefilledrectangle($im, 1, 0, 1, 0, 0x01123456)",
      "imagefilledrectangle($im, 63, 0, 63, 0, 0x3F123456)", "imagefilledrectangle($im, 64, 0, 64, 0, 0x40123456)",
      "imagefilledrectangle($im, 126, 0, 126, 0, 0x7E123456)", "imagefilledrectangle($im, 127, 0, 127, 0, 0x7F123456)",
      "imagecolorat($im, 0, 0)", "imagecolorat($im, 1, 0)", "imagecolorat($im, 63, 0)", "imagecolorat($im, 64, 0)",
      "imagecolorat($im, 126, 0)", "imagecolorat($im, 127, 0)"}},
    {"palette searches",
     {"$im = imagecreate(2, 2)", "imagecolorallocate($im, 0, 0, 0)", "imagecolorallocate($im, 255, 255, 255)",
      "imagecolorallocate($im, 200, 10, 10)", "imagecolorallocatealpha($im, 10, 200, 10, 100)",
      "imagecolorclosest($im, 250, 0, 0)", "imagecolorclosest($im, 100, 100, 100)",
      "imagecolorclosestalpha($im, 10, 190, 10, 90)", "imagecolorclosesthwb($im, 250, 0, 0)",
      "imagecolorclosesthwb($im, 230, 230, 230)", "imagecolorclosesthwb($im, 0, 150, 0)",
      "imagecolorresolve($im, 200, 10, 10)", "imagecolorresolve($im, 1, 2, 3)", "imagecolorstotal($im)", "MAP($im)"}},
    {"colour set, transparent and deallocate",
     {"$im = imagecreate(2, 1)", "imagecolorallocate($im, 255, 0, 0)", "imagecolorallocate($im, 0, 255, 0)",
      "imagesetpixel($im, 1, 0, 1)", "imagecolorset($im, 0, 0, 0, 255)", "imagecolorsforindex($im, 0)",
      "imagecolorset($im, 1, 1, 2, 3, 50)", "imagecolorsforindex($im, 1)", "imagecolortransparent($im)",
      "imagecolortransparent($im, 1)", "imagecolortransparent($im)", "imagecolordeallocate($im, 0)",
      "imagecolorstotal($im)"}},
    {"palette conversions",
     {"$im = imagecreatetruecolor(4, 1)", "imagesetpixel($im, 0, 0, 0xFF0000)", "imagesetpixel($im, 1, 0, 0xFF0000)",
      "imagesetpixel($im, 2, 0, 0xFF0000)", "imagetruecolortopalette($im, false, 100)", "imageistruecolor($im)",
      "imagecolorstotal($im)",
      "imagecolorsforindex($im, 0)  #! departure: the palette holds the exact colours by frequency, not a quantiser's => a{s726564=i255,s677265656e=i0,s626c7565=i0,s616c706861=i0,}",
      "imagecolorsforindex($im, 1)  #! departure: (the second most frequent colour) => a{s726564=i0,s677265656e=i0,s626c7565=i0,s616c706861=i0,}",
      "MAP($im)  #! departure: (indices of the exact colours) => '0,0,0,1",
      "imagepalettetotruecolor($im)", "imageistruecolor($im)",
      "MAP($im)  #! departure: (the exact colours kept) => 'ff0000,ff0000,ff0000,0"}},
    {"sizes past a signed 32-bit pixel count",
     {"imagecreatetruecolor(46341, 46341)", "imagecreate(65536, 32768)", "$im = imagecreatetruecolor(2, 2)",
      "imagescale($im, 46341, 46341)", "imagecrop($im, ['x' => 0, 'y' => 0, 'width' => 65536, 'height' => 32768])",
      "SIZE(imagecrop($im, ['x' => 0, 'y' => 0, 'width' => 3, 'height' => 1]))"}},
    {"state flags",
     {"$im = imagecreatetruecolor(640, 480)", "imageinterlace($im)", "imageinterlace($im, true)", "imageinterlace($im)",
      "imageresolution($im)", "imageresolution($im, 300)", "imageresolution($im)", "imageresolution($im, 150, 72)",
      "imageresolution($im)", "imagegetclip($im)", "imagesetclip($im, 5, 4, 10, 20)", "imagegetclip($im)",
      "imagesx($im)", "imagesy($im)", "imageantialias($im, true)", "imagesavealpha($im, true)",
      "imagelayereffect($im, 0)", "imagetypes()  #! departure: the mask has no AVIF bit and adds TGA => i255"}},
    {"filled rectangles and fills",
     {"$im = imagecreatetruecolor(6, 5)", "imagefilledrectangle($im, 4, 3, -10, 1, 0xFF0000)", "MAP($im)",
      "imagefill($im, 5, 0, 0x00FF00)", "MAP($im)", "imagefill($im, 0, 1, 0xFF0000)", "imagefill($im, 9, 9, 0xFF)",
      "MAP($im)"}},
    {"fill to border",
     {"$im = imagecreatetruecolor(5, 5)", "imagerectangle($im, 0, 0, 4, 4, 0xFFFFFF)",
      "imagefilltoborder($im, 2, 2, 0xFFFFFF, 0xFF0000)", "MAP($im)",
      "imagefilltoborder($im, 0, 0, 0xFFFFFF, 0x00FF00)", "MAP($im)"}},
    {"thin lines and rectangles",
     {"$im = imagecreatetruecolor(7, 5)", "imageline($im, 0, 0, 6, 2, 0xFF0000)", "imageline($im, 6, 4, 0, 4, 0xFF)",
      "imageline($im, 3, 3, 3, 3, 0xFFFFFF)", "MAP($im)", "imagerectangle($im, 1, 1, 5, 3, 0x00FF00)", "MAP($im)"}},
    {"open and closed polygons",
     {"$im = imagecreatetruecolor(6, 6)", "imagepolygon($im, [0, 0, 5, 0, 5, 5], 0xFF0000)", "MAP($im)",
      "imageopenpolygon($im, [0, 5, 2, 3, 4, 5], 0xFF)", "MAP($im)", "$b = imagecreatetruecolor(6, 1)",
      "imagepolygon($b, [0, 0, 3, 0, 5, 0], 2, 0xFF0000)  #! departure: a count of 2 joins the two points there and back, no ValueError => b1",
      "MAP($b)  #! departure: (the first two points) => 'ff0000,ff0000,ff0000,ff0000,0,0",
      "imagepolygon($b, [0, 0, 5, 0, 7], 0xFF)  #! departure: an odd last value is dropped, no ValueError => b1",
      "MAP($b)  #! departure: (the line drawn above) => 'ff,ff,ff,ff,ff,ff"}},
};

// Every 7-bit alpha stored exactly (blending off) and read back, on a
// true-colour image, and through imagecolorsforindex.
Scenario all_alphas() {
    // Blending goes off before the first pixel is written. With it on, a translucent colour would
    // be mixed with the black already there, and the value read back would not be the one stored.
    // The image is 128 wide, so each alpha has its own column.
    Scenario sc{"all 128 alphas round trip", {"$im = imagecreatetruecolor(128, 1)", "imagealphablending($im, false)"}};
    for (int a = 0; a < 128; a++) {
        // Alpha goes above the 24 colour bits, and the constant 0x123456 gives red, green and blue
        // three different values, so swapped channels would show. For a = 1 the number is 16777216
        // + 1193046 = 17970262. For a = 127 it is 2131899478, which still fits a signed 32-bit
        // integer.
        const std::string c = std::to_string((int64_t{a} << 24) | 0x123456);
        sc.steps.push_back("imagesetpixel($im, " + std::to_string(a) + ", 0, " + c + ")");
        // Read back right after the write, so a wrong value is reported at the step of its own
        // alpha.
        sc.steps.push_back("imagecolorat($im, " + std::to_string(a) + ", 0)");
        // Takes the colour number itself, not the pixel: on a true-colour image the index is the
        // colour, and the call splits it into its four components.
        sc.steps.push_back("imagecolorsforindex($im, " + c + ")");
    }
    // Reads the whole row once more after the last write, so a write that disturbed an earlier
    // column shows up. The scenario has 2 + 3 * 128 + 1 = 387 steps.
    sc.steps.push_back("MAP($im)");
    return sc;
}

TEST(GdOracle, ScenariosMatchPhp) {
    // Without a php-cli to ask there is nothing to compare with, and the test ends with no check
    // made.
    if (!oracle::php_oracle()) return;
    // The table is constant, so it is copied into a vector that can take the generated scenario
    // too. All of them then go through one comparison call.
    std::vector<Scenario> all(std::begin(SCENARIOS), std::end(SCENARIOS));
    all.push_back(all_alphas());
    gd_steps::expect_scenarios_match_php(all);
}

// A step that kills php-cli by a signal, as php-gd's occasional crash does,
// costs that step and the one reading the variable it made; every other step
// still answers, the one after the crash too.
TEST(GdOracle, ACrashOfPhpCliCostsOnlyItsStep) {
    if (!oracle::php_oracle()) return;
    // The third step kills its own process with signal 11 while the statement is still being
    // evaluated, so $b is not made and the fourth step has nothing to read. The fifth reads $a,
    // made before the crash, and shows that earlier variables are available again. The sixth makes
    // $b anew with another width, 4 instead of 3, so the seventh can answer, and its answer cannot
    // be confused with the lost image.
    const std::vector<std::string> codes = {
        "$a = imagecreatetruecolor(2, 1)", "SIZE($a)",
        "$b = posix_kill(posix_getpid(), 11) ? imagecreatetruecolor(3, 1) : null", "SIZE($b)",
        "SIZE($a)", "$b = imagecreatetruecolor(4, 1)", "SIZE($b)"};
    std::vector<std::string> exprs;
    // The expression sent for each step wraps the statement in tdump to get its result as text.
    // The bare statements are passed along as well, in the same order.
    for (const std::string& c : codes) exprs.push_back("tdump(" + c + ")");
    std::vector<gd_steps::PhpStep> php = gd_steps::php_steps(exprs, codes);
    // Fatal on purpose: the loop and the checks after it index php by step number.
    ASSERT_EQ(php.size(), codes.size());
    // One expected result for each step. An image dumps as its class with empty braces, SIZE gives
    // width x height as a text, and the two lost steps have an empty result.
    const std::vector<std::string> results = {"oGdImage{}", "s" + oracle::hexs("2x1"), "", "", "s" + oracle::hexs("2x1"),
                                              "oGdImage{}", "s" + oracle::hexs("4x1")};
    for (size_t i = 0; i < codes.size(); i++) {
        EXPECT_EQ(php[i].result, results[i]) << codes[i];
        // The reason for a loss is set at steps 2 and 3, counted from 0, and empty at the other
        // five. This is checked apart from the result, so an empty answer without a reason fails
        // too.
        EXPECT_EQ(php[i].lost.empty(), i != 2 && i != 3) << codes[i] << ": " << php[i].lost;
    }
    // The step that crashed names just the signal, and its text is compared in full.
    EXPECT_EQ(php[2].lost, "php-cli crashed (signal 11)");
    // The step that needed $b has to point at the step that failed to make it. The comparison is
    // with the beginning of the text, because more may follow the variable's name.
    EXPECT_EQ(php[3].lost.rfind("php-cli crashed (signal 11) on the step that made $b", 0), 0u) << php[3].lost;
}

}  // namespace
