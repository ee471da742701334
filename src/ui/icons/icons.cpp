/*
 * Turns a named icon into pixels or SVG text by running the one `trace` routine over two surfaces.
 * For SVG, strokes collect in one path string and discs in another, and `svg` wraps both in a
 * document once tracing succeeds.
 */
#include "ui/icons/icons.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "ui/icons/shapes.h"
#include "ui/render/painter.h"

namespace tavun::ui::icons {

// The index of a name is its `Shape` value in shapes.h, so both lists must change together:
// "check" is 0 and "camera" is 64.
const std::array<std::string_view, ICON_COUNT> NAMES = {
    "check",   "close",         "plus",        "minus",        "search",        "menu",         "chevron-down",
    "chevron-up", "chevron-left", "chevron-right", "arrow-left", "arrow-right",   "arrow-up",     "arrow-down",
    "home",    "settings",      "user",        "heart",        "star",          "trash",        "edit",
    "info",    "warning",       "error",       "calendar",     "clock",         "folder",       "file",
    "refresh", "download",      "upload",      "eye",          "lock",          "image",        "mail",
    "bell",    "copy",          "filter",      "more",         "more-vertical", "play",         "pause",
    "stop",    "save",          "external-link", "sun",        "moon",          "logout",       "grid",
    "list",    "volume",        "volume-off",  "fullscreen",   "globe",         "cart",         "bag",
    "inbox",   "chart",         "gift",        "tag",          "truck",         "wallet",       "pin",
    "cloud",   "camera",
};

namespace {
void put(std::string& out, float v) { out += svg_number(v); }

}  // namespace

// Examples: 7.0 gives "7", 12.5 gives "12.5", and -0.001 rounds to negative zero and gives "0".
std::string svg_number(float v) {
    float r = std::round(v * 100.0f) / 100.0f;
    if (r == 0.0f) return "0";
    // The bound keeps the cast within `long long`; larger values and infinities go on to
    // `to_chars`.
    if (r == std::trunc(r) && std::fabs(r) < 1e15f) return std::to_string(static_cast<long long>(r));
    char buf[64];
    // Fixed format never writes an exponent, and 64 characters hold even the 39 digits of the
    // largest float.
    auto res = std::to_chars(buf, buf + sizeof buf, r, std::chars_format::fixed);
    return std::string(buf, res.ptr);
}

// Starts with its own move, so calls are independent of each other; "minus" becomes "M5 12L19 12".
void SvgSurface::segment(uint32_t, float x0, float y0, float x1, float y1, float) {
    path += 'M';
    put(path, x0);
    path += ' ';
    put(path, y0);
    path += 'L';
    put(path, x1);
    path += ' ';
    put(path, y1);
}

void SvgSurface::arc(uint32_t, float cx, float cy, float r, float, float start, float sweep) {
    // SVG drops an arc whose ends coincide, so a full circle is written as two half arcs from its
    // leftmost point. Centre (10.5, 10.5) with radius 6 gives "M4.5 10.5a6 6 0 1 1 12 0a6 6 0 1 1
    // -12 0".
    if (std::fabs(sweep) >= 6.2821856f) {
        const std::string rr = svg_number(r);
        path += 'M';
        put(path, cx - r);
        path += ' ';
        put(path, cy);
        path += 'a' + rr + ' ' + rr + " 0 1 1 " + svg_number(2 * r) + " 0a" + rr + ' ' + rr + " 0 1 1 " +
                svg_number(-2 * r) + " 0";
        return;
    }
    const float x0 = cx + r * std::cos(start), y0 = cy + r * std::sin(start);
    const float x1 = cx + r * std::cos(start + sweep), y1 = cy + r * std::sin(start + sweep);
    const std::string rr = svg_number(r);
    path += 'M';
    put(path, x0);
    path += ' ';
    put(path, y0);
    path += 'A' + rr + ' ' + rr + " 0 ";
    // Large-arc flag: picks the longer way round for a sweep over half a turn, such as the 300
    // degrees of "refresh".
    path += std::fabs(sweep) > 3.1415927f ? '1' : '0';
    path += ' ';
    // Sweep flag: 1 follows growing angles, which is clockwise on screen as y points down.
    path += sweep >= 0 ? '1' : '0';
    path += ' ';
    put(path, x1);
    path += ' ';
    put(path, y1);
}

void SvgSurface::disc(uint32_t, float cx, float cy, float r) {
    // The document root sets no fill and a stroke, so a disc has to override both.
    circles += "<circle cx=\"" + svg_number(cx) + "\" cy=\"" + svg_number(cy) + "\" r=\"" + svg_number(r) +
               "\" fill=\"currentColor\" stroke=\"none\"/>";
}

// icons.h only declares `trace`; these instantiations let code that includes just that header link
// for the two surfaces.
template bool trace<SvgSurface>(SvgSurface&, std::string_view, float, float, float, uint32_t);
template bool trace<render::Painter>(render::Painter&, std::string_view, float, float, float, uint32_t);

bool draw(render::Painter& p, std::string_view name, int32_t x, int32_t y, int32_t size, uint32_t colour) {
    return trace(p, name, static_cast<float>(x), static_cast<float>(y), static_cast<float>(size) / 24.0f, colour);
}

std::optional<std::string> svg(std::string_view name) {
    SvgSurface s;
    if (!trace(s, name, 0.0f, 0.0f, 1.0f, 0)) return std::nullopt;
    std::string out =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" fill=\"none\" stroke=\"currentColor\" "
        "stroke-width=\"2\" stroke-linecap=\"round\" stroke-linejoin=\"round\">";
    if (!s.path.empty()) out += "<path d=\"" + s.path + "\"/>";
    out += s.circles;
    out += "</svg>";
    return out;
}

}  // namespace tavun::ui::icons
