// Reading a timeline description: options array to TimelineSpec, keyframe
// lists and their evaluation, and the shared .cube tables.
#include "media_tools/timeline.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include "media_tools/audio.h"
#include "media_tools/colour.h"
#include "sandbox/sandbox.h"
#include "support/script_local.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"

namespace tavun::media_tools {

namespace {

// Carried by the filter errors that go through refuse(). parse_cube and cube_lut return their
// texts without it, and read_filter adds it when it passes a table error on, so it appears once.
constexpr std::string_view PREFIX = "Timeline export: ";

// Tables in use have 17 to 65 entries a side; 129 (51 MB of entries) is
// the largest one read.
constexpr uint64_t MAX_LUT_SIZE = 129;
// 129 * 129 * 129 = 2146689 entries of three doubles. parse_cube stops storing at this number,
// which bounds the memory a long file can take.
constexpr uint64_t MAX_LUT_ENTRIES = MAX_LUT_SIZE * MAX_LUT_SIZE * MAX_LUT_SIZE;

// The type code alone is not enough: a zero payload is also turned away, so values_of and
// entries_of can go on to array_block.
bool is_array(Pval v) { return type_code(v) == TAVUN_T_ARRAY && v.payload != 0; }

std::optional<Pval> opt(Pval entry, std::string_view key) { return value::lookup_str_key(entry, key); }

double num(Pval entry, std::string_view key, double fallback) { return value::float_option(entry, key, fallback); }

std::string text(Pval entry, std::string_view key, std::string_view fallback) {
    auto v = opt(entry, key);
    return v ? value::to_string_lossy(*v) : std::string(fallback);
}

bool flag(Pval entry, std::string_view key) { return value::option_to_bool(opt(entry, key)); }

// The values of an array in order (deleted slots skipped).
std::vector<Pval> values_of(Pval array) {
    std::vector<Pval> out;
    if (!is_array(array)) return out;
    const TavunArray* a = value::array_block(array);
    for (uint64_t i = 0; i < a->entries.len; ++i)
        if (type_code(a->entries.ptr[i].key) != TAVUN_T_ABSENT) out.push_back(a->entries.ptr[i].value);
    return out;
}

// Like values_of but with the keys kept, which the tags need because their names are the array's
// keys.
std::vector<Entry> entries_of(Pval array) {
    std::vector<Entry> out;
    if (!is_array(array)) return out;
    const TavunArray* a = value::array_block(array);
    for (uint64_t i = 0; i < a->entries.len; ++i)
        if (type_code(a->entries.ptr[i].key) != TAVUN_T_ABSENT) out.push_back(a->entries.ptr[i]);
    return out;
}

std::vector<Pval> list(Pval entry, std::string_view key) {
    auto v = opt(entry, key);
    return v ? values_of(*v) : std::vector<Pval>{};
}

// A null counts as 0 instead of being dropped, so the numbers after it keep their places: [null,
// 5] reads as 0, 5.
double number_of(Pval v) { return value::is_nullish(v) ? 0.0 : value::to_float(v); }

support::TextError refuse(std::string message) { return support::fail(std::string(PREFIX) + message); }

// Maps one filter entry to the generic a, b and c fields, whose meaning depends on the kind. An
// entry that is no array or has no "type" is refused with an empty name in the message. An unknown
// name is refused too, and either error ends the whole parse.
support::TextResult<Filter> read_filter(Pval f) {
    if (!is_array(f) || !opt(f, "type")) return refuse("unknown filter \"\"");
    const std::string name = text(f, "type", "");
    auto p = opt(f, "params");
    // Missing or non-array params become a null value, so the lookups below still run and the
    // filter takes its defaults.
    const Pval params = p && is_array(*p) ? *p : value::null();
    Filter out;
    if (name == "color_adjust") {
        out.kind = COLOR_ADJUST;
        out.a = num(params, "brightness", 0), out.b = num(params, "contrast", 1), out.c = num(params, "saturation", 1);
    } else if (name == "blur") {
        out.kind = BLUR;
        out.a = num(params, "sigma", 2);
    } else if (name == "vignette") {
        out.kind = VIGNETTE;
        out.a = num(params, "radius", 0.5), out.b = num(params, "softness", 0.4);
    } else if (name == "chroma_key") {
        out.kind = CHROMA_KEY;
        out.colour = parse_colour(text(params, "color", "#00ff00"));
        out.a = num(params, "similarity", 0.35), out.b = num(params, "smoothness", 0.1);
    } else if (name == "lut") {
        out.kind = LUT;
        // The table is loaded while parsing, so a file that cannot be read or parsed is reported
        // here. Filters naming the same path end up holding the same Lut.
        auto lut = cube_lut(text(params, "file", ""));
        if (!lut) return refuse(lut.take_error());
        out.lut = lut.take();
        const double i = num(params, "intensity", 1);
        // NaN is passed on as it is. Other values are limited to 0..1, so 1.5 becomes 1 and -0.2
        // becomes 0.
        out.a = std::isnan(i) ? i : std::clamp(i, 0.0, 1.0);
    } else {
        return refuse("unknown filter \"" + name + "\"");
    }
    return out;
}

// Reads one visual layer. Only the filters can make it fail; the other fields fall back to
// defaults or are clamped.
support::TextResult<VSpec> read_layer(Pval e) {
    VSpec v;
    v.path = text(e, "path", "");
    v.start = num(e, "start", 0);
    v.duration = num(e, "duration", 0);
    v.in_point = num(e, "in", 0);
    v.speed = num(e, "speed", 1);
    v.opacity = num(e, "opacity", 1);
    v.blend = text(e, "blend", "normal");
    v.fit = text(e, "fit", "contain");
    for (Pval f : list(e, "filters")) v.filters.push_back(TAVUN_TRY(read_filter(f)));
    // Without a keyframes array the lists stay empty, and value_at then answers with the fallback
    // its caller passes.
    if (auto k = opt(e, "keyframes"); k && is_array(*k)) {
        v.opacity_keys = Keys::from(opt(*k, "opacity"));
        v.x_keys = Keys::from(opt(*k, "x"));
        v.y_keys = Keys::from(opt(*k, "y"));
        v.scale_keys = Keys::from(opt(*k, "scale"));
        v.rotation_keys = Keys::from(opt(*k, "rotation"));
    }
    // The presence of the "text" key is what makes this a text layer: v.text stays unset
    // otherwise, and the default position below depends on it.
    if (opt(e, "text")) {
        TextBlock t;
        t.text = text(e, "text", "");
        t.size = num(e, "size", 0);
        t.color = parse_colour_option(text(e, "color", "#ffffff"));
        t.background = parse_colour_option(text(e, "background", "#00000099"));
        t.padding = num(e, "padding", -1);
        t.bold = flag(e, "bold");
        // The width is a share, not a percentage: a maxWidth of 90 is clamped to 1, the full
        // canvas width.
        t.max_width = std::clamp(num(e, "maxWidth", 0.9), 0.05, 1.0);
        t.align = text(e, "align", "center");
        t.line_spacing = std::max(num(e, "lineSpacing", 1.25), 0.8);
        v.text = std::move(t);
    }
    // Exactly four numbers are needed; a list of another length leaves rect unset. Width and
    // height are raised to at least 1, so [10, 20, 0, 50] becomes 10, 20, 1, 50.
    if (auto r = read_numbers(e, "rect"); r && r->size() == 4)
        v.rect = std::array<double, 4>{(*r)[0], (*r)[1], std::max((*r)[2], 1.0), std::max((*r)[3], 1.0)};
    // Each fraction is limited on its own, so 0.98 becomes 0.95. A list that does not have four
    // numbers leaves the crop at zero.
    if (auto c = read_numbers(e, "crop"); c && c->size() == 4)
        for (int i = 0; i < 4; ++i) v.crop[size_t(i)] = std::clamp((*c)[size_t(i)], 0.0, 0.95);
    // An explicit position wins. Without one a text block goes low on the canvas and other layers
    // keep the centre from VSpec, so this must run after the text has been read.
    if (auto p = read_numbers(e, "position"); p && p->size() == 2)
        v.position = {(*p)[0], (*p)[1]};
    else if (v.text)
        v.position = {0.5, 0.88};
    v.transition_in = read_transition(e, "transition_in");
    v.transition_out = read_transition(e, "transition_out");
    return v;
}

AudioClip read_clip(Pval e) {
    AudioClip c;
    c.path = text(e, "path", "");
    c.start = num(e, "start", 0);
    // Left unset when the key is absent, so a clip without a duration can be told from one whose
    // duration is 0.
    if (auto d = opt(e, "duration")) c.duration = value::to_float(*d);
    c.in_point = num(e, "in", 0);
    c.speed = num(e, "speed", 1);
    c.volume = num(e, "volume", 1);
    if (auto k = opt(e, "keyframes"); k && is_array(*k)) c.volume_keys = Keys::from(opt(*k, "volume"));
    c.optional = flag(e, "optional");
    // Negative fades become 0.
    c.fade_in = std::max(num(e, "fade_in", 0), 0.0);
    c.fade_out = std::max(num(e, "fade_out", 0), 0.0);
    return c;
}

// A decimal real of a .cube line: the whole token must be the number.
std::optional<double> real_token(std::string_view t) {
    // std::from_chars does not accept a leading plus sign, so it is removed first.
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    double v = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    // A number followed by other characters is no match: for "1.5x" parsing stops at the x, short
    // of the token's end. The fallback below knows only the infinity and NaN spellings, so "1.5x"
    // and an out-of-range "1e999" give no value.
    if (r.ec != std::errc() || r.ptr != t.data() + t.size()) {
        // inf, nan and their spellings are reals too.
        std::string low(t);
        // Lowercases ASCII letters by hand, which keeps the result independent of the locale.
        for (char& c : low) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        const bool neg = !low.empty() && low[0] == '-';
        const std::string body = neg ? low.substr(1) : low;
        if (body == "inf" || body == "infinity") return neg ? -INFINITY : INFINITY;
        if (body == "nan") return NAN;
        return std::nullopt;
    }
    return v;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Splits on runs of white space, so no token is empty and t[0][0] in parse_cube is valid once the
// list is not empty. The tokens are views into the line and must not outlive its text.
std::vector<std::string_view> tokens(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_space(line[i])) ++i;
        const size_t s = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        if (i > s) out.push_back(line.substr(s, i - s));
    }
    return out;
}

}  // namespace

uint32_t saturate_u32(double v) {
    // NaN and both bounds are handled before the cast, because converting a double outside the
    // range of uint32_t is undefined. 1920.7 becomes 1920 and -3 becomes 0.
    if (std::isnan(v) || v <= 0) return 0;
    return v >= 4294967295.0 ? 0xFFFFFFFFu : uint32_t(v);
}

Keys Keys::from(std::optional<Pval> value) {
    Keys k;
    if (!value) return k;
    for (Pval e : values_of(*value)) {
        // An element that is no array is not skipped: it stays in the list as a default key with
        // time 0, value 1 and linear easing.
        Key key;
        if (is_array(e)) {
            key.time = num(e, "time", 0);
            key.value = num(e, "value", 1);
            key.easing = text(e, "easing", "linear");
        }
        k.keys.push_back(std::move(key));
    }
    // value_at relies on this order. The sort is stable so that keys with equal times stay as
    // given, which decides the values on either side of a jump.
    std::stable_sort(k.keys.begin(), k.keys.end(), [](const Key& a, const Key& b) { return a.time < b.time; });
    return k;
}

// Finds the first key at or after t and blends from the key before it. With two keys at time 1, t
// = 1 gives the first one's value and any later t starts from the second one's, which makes a
// jump.
double Keys::value_at(double t, double fallback) const {
    if (keys.empty()) return fallback;
    if (t <= keys[0].time) return keys[0].value;
    for (size_t i = 1; i < keys.size(); ++i) {
        const Key& k = keys[i];
        if (k.time < t) continue;
        const Key& h = keys[i - 1];
        // Here h.time < t <= k.time, so u is above 0 and at most 1. The floor keeps the divisor
        // from getting vanishingly small when two keys nearly coincide.
        const double u = (t - h.time) / std::max(k.time - h.time, 0.000000001);
        double e;
        // For keys 0 at time 0 and 10 at time 2, t = 0.5 gives u = 0.25. The result is 1.5625 with
        // "ease", 0.625 with "ease-in", 4.375 with "ease-out", 0 with "hold" and 2.5 with linear.
        // An unknown name counts as linear.
        if (k.easing == "ease" || k.easing == "ease-in-out") e = u * u * (3 - 2 * u);
        else if (k.easing == "ease-in") e = u * u;
        else if (k.easing == "ease-out") e = 1 - (1 - u) * (1 - u);
        else if (k.easing == "hold" || k.easing == "step") e = 0;
        else e = u;
        return h.value + (k.value - h.value) * e;
    }
    return keys.back().value;
}

std::optional<std::vector<double>> read_numbers(Pval entry, std::string_view key) {
    auto v = opt(entry, key);
    if (!v || !is_array(*v)) return std::nullopt;
    std::vector<double> out;
    for (Pval p : values_of(*v)) out.push_back(number_of(p));
    // An empty array reads like a missing key, so callers need to check only for the length they
    // want.
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<Transition> read_transition(Pval entry, std::string_view key) {
    auto v = opt(entry, key);
    if (!v) return std::nullopt;
    Transition t;
    t.kind = text(*v, "type", "fade");
    // The floor keeps the duration positive: 0 and negative values become 0.001.
    t.duration = std::max(num(*v, "duration", 0.5), 0.001);
    return t;
}

// Goes through the text once, line by line. Lines it cannot use are mostly skipped, and the
// comparison of the entry count with the declared size at the end catches files that lost data
// that way.
support::TextResult<Lut> parse_cube(std::string_view text, const std::string& name) {
    Lut lut;
    uint64_t n = 0, count = 0;
    size_t at = 0;
    while (at <= text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = text.substr(at, nl - at);
        // On the last line nl is text.size(), so at moves one past it and ends the loop, whether
        // or not the text ends in a newline.
        at = nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto t = tokens(line);
        if (t.empty() || t[0][0] == '#') continue;
        const std::string_view first = t[0];
        if (first == "TITLE" || first == "LUT_1D_INPUT_RANGE" || first == "LUT_3D_INPUT_RANGE") continue;
        if (first == "LUT_3D_SIZE") {
            // Reset first, so a missing or unreadable size leaves 0 and is refused at the end. If
            // the keyword is repeated, the last line counts.
            n = 0;
            if (t.size() >= 2) {
                std::string_view d = t[1];
                if (!d.empty() && d[0] == '+') d.remove_prefix(1);
                uint64_t v = 0;
                auto r = std::from_chars(d.data(), d.data() + d.size(), v);
                if (!d.empty() && r.ec == std::errc() && r.ptr == d.data() + d.size()) n = v;
            }
            continue;
        }
        if (first == "LUT_1D_SIZE") return support::fail(name + ": 1D LUTs are not supported");
        if (first == "DOMAIN_MIN" || first == "DOMAIN_MAX") {
            const bool is_min = first == "DOMAIN_MIN";
            std::array<double, 3> d{};
            // The keyword and three numbers make four tokens; further tokens are ignored.
            bool good = t.size() >= 4;
            for (size_t i = 0; good && i < 3; ++i) {
                auto v = real_token(t[i + 1]);
                if (!v) good = false;
                else d[i] = *v;
            }
            if (!good) return support::fail(is_min ? "bad DOMAIN_MIN" : "bad DOMAIN_MAX");
            (is_min ? lut.domain_min : lut.domain_max) = d;
            continue;
        }
        // Unknown keywords land here too and are dropped, because their first token is not a
        // number.
        if (t.size() < 3) continue;
        auto r = real_token(t[0]), g = real_token(t[1]), b = real_token(t[2]);
        if (!r || !g || !b) continue;
        // Entries past the largest table are counted, not kept: such a
        // file is refused at the end.
        if (++count <= MAX_LUT_ENTRIES) lut.entries.push_back({*r, *g, *b});
    }
    // The range of n is tested before n * n * n is computed, so the product cannot overflow. A
    // size of 33 needs exactly 35937 entries. A match also proves that no entry was dropped above,
    // since the count is then within MAX_LUT_ENTRIES.
    if (n < 2 || n > MAX_LUT_SIZE || count != n * n * n)
        return support::fail(name + ": not a 3D .cube LUT (LUT_3D_SIZE " + std::to_string(n) + " with " +
                             std::to_string(count) + " entries)");
    lut.size = uint32_t(n);
    return lut;
}

namespace {
// The tables read so far by path, the script thread's: its fibers take the
// table it read.
const support::ScriptLocal<std::map<std::string, std::shared_ptr<const Lut>>> t_luts;
}  // namespace

support::TextResult<std::shared_ptr<const Lut>> cube_lut(const std::string& path) {
    auto& cache = *t_luts;
    if (auto hit = cache.find(path); hit != cache.end()) return hit->second;
    if (auto refused = sandbox::check_access(path, sandbox::Access::Read)) return support::fail(*refused);
    auto bytes = read_whole_file(path);
    if (!bytes) return bytes.take_error();
    auto lut = parse_cube(*bytes, path);
    if (!lut) return lut.take_error();
    // The cache and the filters share ownership of one immutable table. Failures return before
    // this point and are not remembered, so a later call for the path tries again.
    auto shared = std::make_shared<const Lut>(lut.take());
    cache.emplace(path, shared);
    return shared;
}

// Builds the spec from the options, keeping layers, clips and tags in array order. The first layer
// that fails ends the parse with its error; the audio clips and the canvas fields cannot fail.
support::TextResult<TimelineSpec> parse_timeline(Pval options) {
    TimelineSpec s;
    for (Pval e : list(options, "video")) s.video.push_back(TAVUN_TRY(read_layer(e)));
    for (Pval e : list(options, "audio")) s.audio.push_back(read_clip(e));
    if (auto tags = opt(options, "tags"))
        for (const Entry& e : entries_of(*tags))
            s.tags.emplace_back(value::to_string_lossy(e.key), value::to_string_lossy(e.value));
    s.width = saturate_u32(num(options, "width", 1920));
    s.height = saturate_u32(num(options, "height", 1080));
    s.fps = num(options, "fps", 30);
    s.duration = num(options, "duration", 0);
    s.background = parse_colour(text(options, "background", "#000000"));
    const double q = num(options, "quality", 90);
    // NaN is handled apart because casting it to an integer is undefined; it gives the lowest
    // quality, 1. A quality of 250 becomes 100.
    s.quality = std::isnan(q) ? uint8_t(1) : uint8_t(std::clamp(q, 1.0, 100.0));
    s.bitrate = saturate_u32(num(options, "bitrate", 8000000));
    if (auto l = opt(options, "loudness")) s.loudness = value::to_float(*l);
    return s;
}

}  // namespace tavun::media_tools
