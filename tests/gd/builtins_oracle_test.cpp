// The GD built-ins called by name, scenario by scenario, against php-cli 8.2
// with its GD extension: each scenario is a list of PHP statements over
// image variables, run once by php-cli and once through the registered
// entries, and every step's result is compared (MAP($im) gives the image's
// colours, imagecolorat of every pixel in row order, as hex text). A step
// where this runtime deliberately answers otherwise carries
// "#! departure: <reason> => <our result>" and is compared with that result.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gd_ext/gd_ext.h"
#include "module/module.h"
#include "support/php_oracle.h"
#include "value/array.h"
#include "value/pval.h"

namespace tavun::module {
extern const Module GD_MODULE;
}

namespace {

using namespace tavun;

struct Scenario {
    const char* name;
    std::vector<std::string> steps;
};

const module::Builtin* builtin(const std::string& name) {
    for (const auto& b : module::GD_MODULE.builtins)
        if (name == b.name) return &b;
    return nullptr;
}

Pval call_entry(const module::Builtin& b, std::vector<Pval> a) {
    a.resize(b.max_args, value::absent());
    using P = Pval;
    const void* e = b.entry;
    switch (b.max_args) {
        case 0: return reinterpret_cast<P (*)()>(e)();
        case 1: return reinterpret_cast<P (*)(P)>(e)(a[0]);
        case 2: return reinterpret_cast<P (*)(P, P)>(e)(a[0], a[1]);
        case 3: return reinterpret_cast<P (*)(P, P, P)>(e)(a[0], a[1], a[2]);
        case 4: return reinterpret_cast<P (*)(P, P, P, P)>(e)(a[0], a[1], a[2], a[3]);
        case 5: return reinterpret_cast<P (*)(P, P, P, P, P)>(e)(a[0], a[1], a[2], a[3], a[4]);
        case 6: return reinterpret_cast<P (*)(P, P, P, P, P, P)>(e)(a[0], a[1], a[2], a[3], a[4], a[5]);
        case 8: return reinterpret_cast<P (*)(P, P, P, P, P, P, P, P)>(e)(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
        case 9:
            return reinterpret_cast<P (*)(P, P, P, P, P, P, P, P, P)>(e)(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7],
                                                                          a[8]);
    }
    ADD_FAILURE() << "no call shape for " << b.name;
    return value::null();
}

// A small reader of the steps' PHP: `[$var =] name(arg, ...)` with int
// literals (decimal or 0x hex, signed), variables, lists of ints, null,
// true and false.
class Runner {
public:
    std::string run(std::string step) {
        std::string target;
        size_t eq = step.find(" = ");
        if (step[0] == '$' && eq != std::string::npos) {
            target = step.substr(1, eq - 1);
            step = step.substr(eq + 3);
        }
        text_ = step;
        pos_ = 0;
        Pval v = expr();
        if (!target.empty()) vars_[target] = v;
        if (type_code(v) == TAVUN_T_GD_IMAGE) return "oGdImage{}";
        return oracle::typed_dump(v);
    }

private:
    std::string text_;
    size_t pos_ = 0;
    std::map<std::string, Pval> vars_;

    void space() {
        while (pos_ < text_.size() && text_[pos_] == ' ') pos_++;
    }
    bool eat(char c) {
        space();
        if (pos_ < text_.size() && text_[pos_] == c) {
            pos_++;
            return true;
        }
        return false;
    }
    std::string word() {
        space();
        size_t s = pos_;
        while (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_')) pos_++;
        return text_.substr(s, pos_ - s);
    }
    Pval expr() {
        space();
        if (eat('$')) return vars_.at(word());
        if (eat('[')) {
            TavunArray a = TavunArray::with_capacity(4);
            while (!eat(']')) {
                a.push(expr());
                eat(',');
            }
            return value::from_array(a);
        }
        bool negative = eat('-');
        space();
        if (std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
            std::string w = word();
            int64_t n = static_cast<int64_t>(std::stoull(w, nullptr, 0));
            return value::integer(negative ? -n : n);
        }
        std::string name = word();
        if (name == "null") return value::null();
        if (name == "true") return value::boolean(true);
        if (name == "false") return value::boolean(false);
        std::vector<Pval> args;
        EXPECT_TRUE(eat('(')) << text_;
        while (!eat(')')) {
            args.push_back(expr());
            eat(',');
        }
        if (name == "MAP") return map(args.at(0));
        const module::Builtin* b = builtin(name);
        if (!b) {
            ADD_FAILURE() << "not registered: " << name;
            return value::null();
        }
        return call_entry(*b, args);
    }
    static Pval map(Pval im) {
        const auto* img = gd_ext::image_of(im);
        std::string out;
        for (int y = 0; img && y < img->height; y++)
            for (int x = 0; x < img->width; x++) {
                std::ostringstream h;
                h << std::hex << img->color_of(img->pixels[img->index(x, y)]);
                out += (out.empty() ? "" : ",") + h.str();
            }
        return value::from_str(out);
    }
};

const char* SETUP = R"PHP(
function MAP($im) {
    $o = [];
    for ($y = 0; $y < imagesy($im); $y++)
        for ($x = 0; $x < imagesx($im); $x++) $o[] = dechex(imagecolorat($im, $x, $y));
    return implode(',', $o);
}
)PHP";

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

// Runs the steps in one php-cli script; a step that throws answers
// "E<class>: <message>" and the script goes on.
std::vector<std::string> php_steps(const std::vector<std::string>& exprs) {
    std::string script = "<?php\nerror_reporting(0);\n" + std::string(oracle::PRELUDE) + SETUP + "\n";
    for (const auto& e : exprs)
        script += "try { $r = " + e + "; } catch (Throwable $e) { $r = 'E' . get_class($e) . ': ' . $e->getMessage(); }\n"
                  "echo bin2hex($r), \"\\n\";\n";
    std::string all = tavun_test::php_file_output(script, "").value_or("");
    std::vector<std::string> out;
    for (const std::string& line : tavun_test::lines(all)) out.push_back(oracle::unhex(line));
    return out;
}

// Every 7-bit alpha stored exactly (blending off) and read back, on a
// true-colour image, and through imagecolorsforindex.
Scenario all_alphas() {
    Scenario sc{"all 128 alphas round trip", {"$im = imagecreatetruecolor(128, 1)", "imagealphablending($im, false)"}};
    for (int a = 0; a < 128; a++) {
        const std::string c = std::to_string((int64_t{a} << 24) | 0x123456);
        sc.steps.push_back("imagesetpixel($im, " + std::to_string(a) + ", 0, " + c + ")");
        sc.steps.push_back("imagecolorat($im, " + std::to_string(a) + ", 0)");
        sc.steps.push_back("imagecolorsforindex($im, " + c + ")");
    }
    sc.steps.push_back("MAP($im)");
    return sc;
}

TEST(GdOracle, ScenariosMatchPhp) {
    if (!oracle::php_oracle()) return;
    std::vector<Scenario> all(std::begin(SCENARIOS), std::end(SCENARIOS));
    all.push_back(all_alphas());
    for (const Scenario& sc : all) {
        std::vector<std::string> exprs, mine, departures;
        Runner runner;
        for (const std::string& step : sc.steps) {
            size_t mark = step.find("  #! departure: ");
            std::string code = mark == std::string::npos ? step : step.substr(0, mark);
            std::string ours = mark == std::string::npos ? "" : step.substr(step.find(" => ", mark) + 4);
            // "=> 'text" stands for the string result text.
            if (!ours.empty() && ours[0] == '\'') ours = "s" + oracle::hexs(ours.substr(1));
            exprs.push_back("tdump(" + code + ")");
            mine.push_back(runner.run(code));
            departures.push_back(ours);
        }
        std::vector<std::string> php = php_steps(exprs);
        ASSERT_EQ(php.size(), exprs.size()) << sc.name;
        for (size_t i = 0; i < exprs.size(); i++) {
            if (!departures[i].empty())
                EXPECT_EQ(mine[i], departures[i]) << sc.name << ": " << sc.steps[i];
            else
                EXPECT_EQ(mine[i], php[i]) << sc.name << ": " << sc.steps[i];
        }
    }
}

}  // namespace
