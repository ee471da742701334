// media_tools timeline: the description of a timeline render as scripts give
// it to media_render_open, read into a `TimelineSpec`: the canvas, the visual
// layers (video files, still images, text blocks) with their timing,
// placement, keyframes, transitions, crop, blend, fit and filters, the audio
// clips, the output's tags and an optional loudness target.
//
// Reading is forgiving: a missing key, a null or a value of the wrong type
// takes the default and numbers are clamped where the fields say so; only the
// filter list (an unknown filter, a .cube file that cannot be read) makes it
// fail, with a text that already carries the "Timeline export: " prefix.
// Whether the media open, and what the fields mean on the canvas, is decided
// by the render (render.h).
//
// `.cube` tables are shared: every filter that names the same file on the
// same thread holds the one `Lut`, read once for the thread's life.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"
#include "tavun.h"

namespace tavun::media_tools {

// A keyframe list: (time from the owner's start, value, easing name), sorted
// by time with equal times in their given order. Empty: not animated.
struct Key {
    double time = 0;
    double value = 1;
    std::string easing = "linear";
};

struct Keys {
    std::vector<Key> keys;

    // An absent value, a non-array or an empty array gives the empty list.
    static Keys from(std::optional<Pval> value);
    // `fallback` for no keys; the first value up to the first key, the last
    // after the last; between two keys eased by the later key's name.
    double value_at(double t, double fallback) const;
    bool empty() const { return keys.empty(); }
};

struct Transition {
    std::string kind = "fade";
    double duration = 0.5;
};

struct TextBlock {
    std::string text;
    double size = 0;                 // pixels; 0 automatic
    uint32_t color = 0xFFFFFFFF;     // 0xAARRGGBB
    uint32_t background = 0x99000000;
    double padding = -1;             // pixels; below 0 automatic
    bool bold = false;
    double max_width = 0.9;          // share of the canvas width, 0.05..1
    std::string align = "center";
    double line_spacing = 1.25;      // times the font size, at least 0.8
};

// A 3D colour table of a .cube file: size^3 (red, green, blue) entries with
// red changing fastest.
struct Lut {
    uint32_t size = 0;
    std::vector<std::array<double, 3>> entries;
    std::array<double, 3> domain_min{0, 0, 0};
    std::array<double, 3> domain_max{1, 1, 1};
};

enum FilterKind : uint32_t { COLOR_ADJUST = 0, BLUR = 1, VIGNETTE = 2, CHROMA_KEY = 3, LUT = 4 };

// color_adjust: a brightness, b contrast, c saturation; blur: a sigma;
// vignette: a radius, b softness; chroma_key: colour, a similarity, b
// smoothness; lut: a intensity and the shared table.
struct Filter {
    uint32_t kind = COLOR_ADJUST;
    uint32_t colour = 0;
    double a = 0, b = 0, c = 0;
    std::shared_ptr<const Lut> lut;
};

struct VSpec {
    std::string path;
    double start = 0, duration = 0, in_point = 0, speed = 1, opacity = 1;
    std::string blend = "normal";
    std::string fit = "contain";
    std::vector<Filter> filters;
    std::optional<std::array<double, 4>> rect;   // x, y, w, h in canvas pixels
    std::array<double, 4> crop{0, 0, 0, 0};      // left, top, right, bottom fractions
    std::array<double, 2> position{0.5, 0.5};    // centre, fractions of the canvas
    Keys x_keys, y_keys, scale_keys, rotation_keys, opacity_keys;
    std::optional<Transition> transition_in, transition_out;
    std::optional<TextBlock> text;
};

struct AudioClip {
    std::string path;
    double start = 0;
    std::optional<double> duration;
    double in_point = 0, speed = 1, volume = 1;
    Keys volume_keys;
    bool optional = false;
    double fade_in = 0, fade_out = 0;
};

struct TimelineSpec {
    std::optional<double> loudness;
    std::vector<VSpec> video;
    std::vector<AudioClip> audio;
    std::vector<std::pair<std::string, std::string>> tags;
    double fps = 30;
    double duration = 0;
    uint32_t width = 1920, height = 1080;
    uint32_t background = 0xFF000000;
    uint32_t bitrate = 8000000;
    uint8_t quality = 90;
};

// Every failure reads "Timeline export: {message}".
support::TextResult<TimelineSpec> parse_timeline(Pval options);

// The values of the array under `key`, each read as a number (null 0); none
// for a missing key, a non-array or an empty array.
std::optional<std::vector<double>> read_numbers(Pval entry, std::string_view key);
// None when the key is absent; "type" (default "fade") and "duration"
// (default 0.5, at least 0.001) otherwise.
std::optional<Transition> read_transition(Pval entry, std::string_view key);

// The table of a .cube text; `name` goes into the messages. Sizes above 129
// a side are refused like a count that does not match.
support::TextResult<Lut> parse_cube(std::string_view text, const std::string& name);
// The thread's shared table for the file, read on first use.
support::TextResult<std::shared_ptr<const Lut>> cube_lut(const std::string& path);

// The saturating conversion of the canvas fields: truncated, below 0 and NaN
// 0, above 4294967295 that.
uint32_t saturate_u32(double v);

}  // namespace tavun::media_tools
