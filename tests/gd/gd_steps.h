// Scenarios of GD built-in calls run twice, by php-cli 8.2 with its GD
// extension and through this runtime's registered entries, with every
// step's result compared.
//
// A step is `[$var =] name(arg, ...)`; arguments are int literals (decimal
// or 0x hex, signed), float literals (with a '.'), IMG_* constants,
// variables, lists `[a, b]`, maps `['key' => v]`, null, true and false.
// Besides the built-ins a step may call:
//   MAP($im)            every pixel's imagecolorat in row order, as hex text
//   SIZE($im)           "WxH"
//   TC(w, h, k, alpha)  a true-colour fixture: pixel colours from k, with a
//                       mix of GD alphas when alpha is 1 (opaque when 0)
//   PAL(w, h, k)        a palette fixture of six entries, one half-transparent,
//                       drawn with blending off
// Both sides build the fixtures by the same built-in calls, so a fixture that
// differs shows in its first MAP.
//
// A step's comparison can be changed by a mark after two spaces:
//   #! departure: <reason> => <our result>   we answer otherwise on purpose;
//       our result is given as typed_dump text, or "'text" for a string
//   #! within N: <reason>                    a MAP whose channels (alpha
//       included) may each differ from php-cli's by at most N, where the
//       arithmetic rounds differently from php-gd's
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "media_image/image_value.h"
#include "module/module.h"
#include "support/php_oracle.h"
#include "support/rooted.h"
#include "value/array.h"
#include "value/pval.h"

namespace tavun::module {
extern const Module GD_MODULE;
}

namespace gd_steps {

using namespace tavun;

struct Scenario {
    const char* name;
    std::vector<std::string> steps;
};

inline const module::Builtin* builtin(const std::string& name) {
    for (const auto& b : module::GD_MODULE.builtins)
        if (name == b.name) return &b;
    return nullptr;
}

inline Pval call_entry(const module::Builtin& b, std::vector<Pval> a) {
    if (a.size() > b.max_args) {
        ADD_FAILURE() << b.name << " takes at most " << b.max_args << " arguments, the step gives " << a.size();
        return value::null();
    }
    a.resize(b.max_args, value::absent());
    using P = Pval;
    void* e = const_cast<void*>(b.entry);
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
        case 10:
            return reinterpret_cast<P (*)(P, P, P, P, P, P, P, P, P, P)>(e)(a[0], a[1], a[2], a[3], a[4], a[5], a[6],
                                                                             a[7], a[8], a[9]);
    }
    ADD_FAILURE() << "no call shape for " << b.name;
    return value::null();
}

// The IMG_* constants the steps may name (php-cli reads its own).
inline const std::map<std::string, int64_t>& constants() {
    static const std::map<std::string, int64_t> table = {
        {"IMG_FLIP_HORIZONTAL", 1}, {"IMG_FLIP_VERTICAL", 2}, {"IMG_FLIP_BOTH", 3},
        {"IMG_CROP_DEFAULT", 0}, {"IMG_CROP_TRANSPARENT", 1}, {"IMG_CROP_BLACK", 2}, {"IMG_CROP_WHITE", 3},
        {"IMG_CROP_SIDES", 4}, {"IMG_CROP_THRESHOLD", 5},
        {"IMG_BELL", 1}, {"IMG_BESSEL", 2}, {"IMG_BILINEAR_FIXED", 3}, {"IMG_BICUBIC", 4}, {"IMG_BICUBIC_FIXED", 5},
        {"IMG_BLACKMAN", 6}, {"IMG_BOX", 7}, {"IMG_BSPLINE", 8}, {"IMG_CATMULLROM", 9}, {"IMG_GAUSSIAN", 10},
        {"IMG_GENERALIZED_CUBIC", 11}, {"IMG_HERMITE", 12}, {"IMG_HAMMING", 13}, {"IMG_HANNING", 14},
        {"IMG_MITCHELL", 15}, {"IMG_NEAREST_NEIGHBOUR", 16}, {"IMG_POWER", 17}, {"IMG_QUADRATIC", 18},
        {"IMG_SINC", 19}, {"IMG_TRIANGLE", 20}, {"IMG_WEIGHTED4", 21},
        {"IMG_AFFINE_TRANSLATE", 0}, {"IMG_AFFINE_SCALE", 1}, {"IMG_AFFINE_ROTATE", 2},
        {"IMG_AFFINE_SHEAR_HORIZONTAL", 3}, {"IMG_AFFINE_SHEAR_VERTICAL", 4},
        {"IMG_FILTER_NEGATE", 0}, {"IMG_FILTER_GRAYSCALE", 1}, {"IMG_FILTER_BRIGHTNESS", 2},
        {"IMG_FILTER_CONTRAST", 3}, {"IMG_FILTER_COLORIZE", 4}, {"IMG_FILTER_EDGEDETECT", 5},
        {"IMG_FILTER_EMBOSS", 6}, {"IMG_FILTER_GAUSSIAN_BLUR", 7}, {"IMG_FILTER_SELECTIVE_BLUR", 8},
        {"IMG_FILTER_MEAN_REMOVAL", 9}, {"IMG_FILTER_SMOOTH", 10}, {"IMG_FILTER_PIXELATE", 11},
        {"IMG_FILTER_SCATTER", 12},
    };
    return table;
}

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
        testsupport::Rooted v = expr();
        if (!target.empty()) {
            vars_[target] = v;
            held_ = tavun_array_push_cow(held_, v);
        }
        if (type_code(v) == TAVUN_T_GD_IMAGE) return "oGdImage{}";
        return oracle::typed_dump(v);
    }

private:
    std::string text_;
    size_t pos_ = 0;
    std::map<std::string, Pval> vars_;
    // Every value a step stored in a variable, so that the variables stay
    // rooted across the safepoints between steps.
    testsupport::Rooted held_ = tavun_array_separate(value::null());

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
    bool eat_arrow() {
        space();
        if (text_.compare(pos_, 2, "=>") == 0) {
            pos_ += 2;
            return true;
        }
        return false;
    }
    std::string word() {
        space();
        size_t s = pos_;
        while (pos_ < text_.size() &&
               (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_' || text_[pos_] == '.'))
            pos_++;
        return text_.substr(s, pos_ - s);
    }
    static Pval call(const std::string& name, std::vector<Pval> args) {
        const module::Builtin* b = builtin(name);
        if (!b) {
            ADD_FAILURE() << "not registered: " << name;
            return value::null();
        }
        return call_entry(*b, std::move(args));
    }
    Pval expr() {
        space();
        if (eat('$')) return vars_.at(word());
        if (eat('\'')) {
            size_t end = text_.find('\'', pos_);
            std::string s = text_.substr(pos_, end - pos_);
            pos_ = end + 1;
            return value::from_str(s);
        }
        if (eat('[')) {
            TavunArray a = TavunArray::with_capacity(4);
            while (!eat(']')) {
                Pval k = expr();
                if (eat_arrow())
                    a.set(k, expr());
                else
                    a.push(k);
                eat(',');
            }
            return value::from_array(a);
        }
        bool negative = eat('-');
        space();
        if (std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
            std::string w = word();
            if (w.find('.') != std::string::npos) return value::floating((negative ? -1 : 1) * std::strtod(w.c_str(), nullptr));
            int64_t n = static_cast<int64_t>(std::stoull(w, nullptr, 0));
            return value::integer(negative ? -n : n);
        }
        std::string name = word();
        if (name == "null") return value::null();
        if (name == "true") return value::boolean(true);
        if (name == "false") return value::boolean(false);
        if (auto c = constants().find(name); c != constants().end()) return value::integer(c->second);
        std::vector<Pval> args;
        // The arguments stay rooted while later ones are evaluated (a
        // fixture passes safepoints).
        testsupport::Rooted pending = tavun_array_separate(value::null());
        EXPECT_TRUE(eat('(')) << text_;
        while (!eat(')')) {
            args.push_back(expr());
            pending = tavun_array_push_cow(pending, args.back());
            eat(',');
        }
        if (name == "MAP") return map(args.at(0));
        if (name == "SIZE") {
            const auto* img = media_image::image_of(args.at(0));
            return value::from_str(img ? std::to_string(img->width) + "x" + std::to_string(img->height) : "?");
        }
        if (name == "TC") return truecolor_fixture(args);
        if (name == "PAL") return palette_fixture(args);
        return call(name, args);
    }
    static Pval map(Pval im) {
        const auto* img = media_image::image_of(im);
        std::string out;
        for (int y = 0; img && y < img->height; y++)
            for (int x = 0; x < img->width; x++) {
                std::ostringstream h;
                h << std::hex << img->color_of(img->pixels[img->index(x, y)]);
                out += (out.empty() ? "" : ",") + h.str();
            }
        return value::from_str(out);
    }
    static Pval I(int64_t v) { return value::integer(v); }
    static Pval truecolor_fixture(const std::vector<Pval>& a) {
        const int64_t w = value::int_of(a.at(0)), h = value::int_of(a.at(1)), k = value::int_of(a.at(2));
        const bool alpha = value::int_of(a.at(3)) != 0;
        static const int64_t ALPHAS[8] = {0, 0, 127, 64, 0, 32, 100, 0};
        testsupport::Rooted im = call("imagecreatetruecolor", {I(w), I(h)});
        call("imagealphablending", {im, value::boolean(false)});
        for (int64_t y = 0; y < h; y++)
            for (int64_t x = 0; x < w; x++) {
                const int64_t al = alpha ? ALPHAS[(x * 3 + y * 5 + k) % 8] : 0;
                const int64_t c = (al << 24) | (((x * 53 + y * 31 + k * 17) % 256) << 16) |
                                  (((x * 97 + y * 13 + k * 7) % 256) << 8) | ((x * 29 + y * 71 + k * 3) % 256);
                call("imagesetpixel", {im, I(x), I(y), I(c)});
                tavun_gc_safepoint();
            }
        call("imagealphablending", {im, value::boolean(true)});
        return im;
    }
    static Pval palette_fixture(const std::vector<Pval>& a) {
        const int64_t w = value::int_of(a.at(0)), h = value::int_of(a.at(1)), k = value::int_of(a.at(2));
        testsupport::Rooted im = call("imagecreate", {I(w), I(h)});
        call("imagealphablending", {im, value::boolean(false)});
        for (int64_t i = 0; i < 6; i++)
            call("imagecolorallocatealpha",
                 {im, I((i * 40 + k * 9) % 256), I((i * 90 + k * 5) % 256), I((i * 150 + k) % 256), I(i == 4 ? 64 : 0)});
        for (int64_t y = 0; y < h; y++)
            for (int64_t x = 0; x < w; x++) {
                call("imagesetpixel", {im, I(x), I(y), I((x + 2 * y + k) % 6)});
                tavun_gc_safepoint();
            }
        call("imagealphablending", {im, value::boolean(true)});
        return im;
    }
};

// The PHP side of MAP, SIZE and the fixtures.
inline const char* SETUP = R"PHP(
function MAP($im) {
    $o = [];
    for ($y = 0; $y < imagesy($im); $y++)
        for ($x = 0; $x < imagesx($im); $x++) $o[] = dechex(imagecolorat($im, $x, $y));
    return implode(',', $o);
}
function SIZE($im) { return imagesx($im) . 'x' . imagesy($im); }
function TC($w, $h, $k, $alpha) {
    $im = imagecreatetruecolor($w, $h);
    imagealphablending($im, false);
    for ($y = 0; $y < $h; $y++)
        for ($x = 0; $x < $w; $x++) {
            $a = $alpha ? [0, 0, 127, 64, 0, 32, 100, 0][($x * 3 + $y * 5 + $k) % 8] : 0;
            imagesetpixel($im, $x, $y, ($a << 24) | ((($x * 53 + $y * 31 + $k * 17) % 256) << 16)
                | ((($x * 97 + $y * 13 + $k * 7) % 256) << 8) | (($x * 29 + $y * 71 + $k * 3) % 256));
        }
    imagealphablending($im, true);
    return $im;
}
function PAL($w, $h, $k) {
    $im = imagecreate($w, $h);
    for ($i = 0; $i < 6; $i++)
        imagecolorallocatealpha($im, ($i * 40 + $k * 9) % 256, ($i * 90 + $k * 5) % 256, ($i * 150 + $k) % 256,
            $i == 4 ? 64 : 0);
    imagealphablending($im, false);
    for ($y = 0; $y < $h; $y++)
        for ($x = 0; $x < $w; $x++) imagesetpixel($im, $x, $y, ($x + 2 * $y + $k) % 6);
    imagealphablending($im, true);
    return $im;
}
)PHP";

// php-cli's answer to one step: its result, or why there is none.
struct PhpStep {
    std::string result;
    std::string lost;  // the crash that cost the step ("" when it ran)
};

// The variable a step assigns ("" for none).
inline std::string assigned(const std::string& step) {
    size_t eq = step.find(" = ");
    return !step.empty() && step[0] == '$' && eq != std::string::npos ? step.substr(1, eq - 1) : "";
}

// Whether the step `step` reads the variable `name` (its assignment target
// aside).
inline bool reads(const std::string& step, const std::string& name) {
    const std::string target = assigned(step);
    const std::string code = target.empty() ? step : step.substr(target.size() + 4);
    for (size_t at = code.find("$" + name); at != std::string::npos; at = code.find("$" + name, at + 1)) {
        size_t end = at + 1 + name.size();
        if (end == code.size() || !(std::isalnum(static_cast<unsigned char>(code[end])) || code[end] == '_'))
            return true;
    }
    return false;
}

// Runs the steps in one php-cli script; a step that throws answers
// "E<class>: <message>" and the script goes on. When php-cli dies by a
// signal (Debian's php-gd crashes now and then), the step it was running is
// lost and the script runs again with that step left out, until a run ends
// normally: each crash costs only its step, and the steps that read a
// variable only that step made.
inline std::vector<PhpStep> php_steps(const std::vector<std::string>& exprs, const std::vector<std::string>& codes) {
    std::vector<PhpStep> out(exprs.size());
    for (size_t runs = 0; runs <= exprs.size(); runs++) {
        std::string script = "<?php\nerror_reporting(0);\n" + std::string(oracle::PRELUDE) + SETUP + "\n";
        for (size_t i = 0; i < exprs.size(); i++)
            script += !out[i].lost.empty()
                          ? std::string("echo \"\\n\";\n")
                          : "try { $__r = " + exprs[i] +
                                "; } catch (Throwable $__e) { $__r = 'E' . get_class($__e) . ': ' . $__e->getMessage(); }\n"
                                "echo bin2hex($__r), \"\\n\";\n";
        tavun_test::PhpRun run = tavun_test::php_file_run(script, "").value_or(tavun_test::PhpRun{});
        std::vector<std::string> lines = tavun_test::lines(run.out);
        if (run.signal && !run.out.empty() && run.out.back() != '\n') lines.pop_back();  // a line cut by the crash
        for (size_t i = 0; i < exprs.size() && i < lines.size(); i++)
            if (out[i].lost.empty()) out[i].result = oracle::unhex(lines[i]);
        size_t crashed = lines.size();
        if (run.signal == 0 || crashed >= exprs.size() || !out[crashed].lost.empty()) {
            // Fewer lines than steps without a crash: php-cli stopped early
            // (a fatal error); the caller's count check reports it.
            if (run.signal == 0 && lines.size() < exprs.size()) out.resize(lines.size());
            return out;
        }
        std::string reason = tavun_test::php_crash_reason(run.signal);
        out[crashed].lost = reason;
        // The steps that read what the lost step made are lost with it,
        // until a step makes that variable again.
        std::string var = assigned(codes[crashed]);
        for (size_t i = crashed + 1; !var.empty() && i < exprs.size(); i++) {
            if (reads(codes[i], var) && out[i].lost.empty())
                out[i].lost = reason + " on the step that made $" + var + " (" + codes[crashed] + ")";
            if (assigned(codes[i]) == var) break;
        }
    }
    return out;
}

// The colours of a MAP result (typed_dump of a string of hex words).
inline std::vector<int64_t> map_colours(const std::string& dumped) {
    std::vector<int64_t> out;
    if (dumped.empty() || dumped[0] != 's') return out;
    std::string text = oracle::unhex(dumped.substr(1));
    std::stringstream in(text);
    std::string word;
    while (std::getline(in, word, ',')) out.push_back(std::stoll(word, nullptr, 16));
    return out;
}

// Whether two MAP results hold as many colours, each channel within `n`.
inline bool maps_within(const std::string& ours, const std::string& php, int n) {
    std::vector<int64_t> a = map_colours(ours), b = map_colours(php);
    if (a.size() != b.size() || a.empty()) return false;
    for (size_t i = 0; i < a.size(); i++)
        for (int shift = 0; shift < 32; shift += 8)
            if (std::abs(((a[i] >> shift) & 0xFF) - ((b[i] >> shift) & 0xFF)) > n) return false;
    return true;
}

// A result for a failure message: strings as their text.
inline std::string readable(const std::string& dumped) {
    if (!dumped.empty() && dumped[0] == 's') return "'" + oracle::unhex(dumped.substr(1));
    return dumped;
}

// Runs every scenario on both sides and compares each step as its mark says.
inline void expect_scenarios_match_php(const std::vector<Scenario>& all) {
    for (const Scenario& sc : all) {
        std::vector<std::string> exprs, codes, mine, departures;
        std::vector<int> tolerance;
        Runner runner;
        for (const std::string& step : sc.steps) {
            size_t dep = step.find("  #! departure: ");
            size_t within = step.find("  #! within ");
            size_t mark = std::min(dep, within);
            std::string code = mark == std::string::npos ? step : step.substr(0, mark);
            std::string ours;
            if (dep != std::string::npos) {
                size_t arrow = step.find(" => ", dep);
                EXPECT_NE(arrow, std::string::npos) << sc.name << ": a departure gives our result: " << step;
                if (arrow != std::string::npos) ours = step.substr(arrow + 4);
                // "=> 'text" stands for the string result text.
                if (!ours.empty() && ours[0] == '\'') ours = "s" + oracle::hexs(ours.substr(1));
            }
            exprs.push_back("tdump(" + code + ")");
            codes.push_back(code);
            mine.push_back(runner.run(code));
            departures.push_back(ours);
            tolerance.push_back(within == std::string::npos ? -1 : std::atoi(step.c_str() + within + 12));
        }
        std::vector<PhpStep> php = php_steps(exprs, codes);
        ASSERT_EQ(php.size(), exprs.size()) << sc.name << ": php-cli stopped early";
        for (size_t i = 0; i < exprs.size(); i++) {
            if (!departures[i].empty())
                EXPECT_EQ(mine[i], departures[i]) << sc.name << ": " << sc.steps[i] << "\n ours " << readable(mine[i]);
            else if (!php[i].lost.empty())
                // Marked like a departure: the step is reported, not compared.
                std::cout << "[ lost     ] " << sc.name << ": " << sc.steps[i] << ": " << php[i].lost << "\n";
            else if (tolerance[i] >= 0)
                EXPECT_TRUE(maps_within(mine[i], php[i].result, tolerance[i]))
                    << sc.name << ": " << sc.steps[i] << "\n ours " << readable(mine[i]) << "\n  php "
                    << readable(php[i].result);
            else
                EXPECT_EQ(mine[i], php[i].result) << sc.name << ": " << sc.steps[i] << "\n ours " << readable(mine[i])
                                           << "\n  php " << readable(php[i].result);
        }
    }
}

}  // namespace gd_steps
