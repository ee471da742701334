// ui/icons: the toolkit's own line icons: 65 shapes under 99 names, each a
// handful of strokes on a 24 x 24 grid (x right, y down, angles in radians
// from +x towards +y). `trace` holds the shape table and draws a named icon
// onto any surface with the three operations of `IconSurface`; there are
// two surfaces, the painter (anti-aliased strokes into a frame buffer,
// ui/render/painter.h) and `SvgSurface` (the same strokes as SVG text).
//
// Names match byte for byte (case-sensitive, nothing trimmed); aliases
// share one shape. `svg` touches no shared state and may run on any
// thread; `draw` runs on the UI thread with the frame's painter.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavun::ui::render {
class Painter;
}

namespace tavun::ui::icons {

// A target of icon strokes: circular arcs (a sweep of 2 pi - 0.001 or more
// is the whole circle), filled discs and straight round-capped segments.
template <class S>
concept IconSurface = requires(S& s, uint32_t colour, float f) {
    s.arc(colour, f, f, f, f, f, f);
    s.disc(colour, f, f, f);
    s.segment(colour, f, f, f, f, f);
};

// The path data of every stroke and the circle elements of every disc;
// colour and width are left to the document, which sets them once.
struct SvgSurface {
    std::string path;
    std::string circles;

    void arc(uint32_t colour, float cx, float cy, float r, float width, float start, float sweep);
    void disc(uint32_t colour, float cx, float cy, float r);
    void segment(uint32_t colour, float x0, float y0, float x1, float y1, float width);
};

// Traces the named icon with grid point (0, 0) at (x, y), `scale` surface
// units per grid unit and strokes max(2 x scale, 1.2) wide; false for an
// unknown name (nothing drawn). Instantiated for the painter and SvgSurface.
template <IconSurface S>
bool trace(S& surface, std::string_view name, float x, float y, float scale, uint32_t colour);

// The icon filling the square (x, y, size, size) in logical pixels.
bool draw(render::Painter& p, std::string_view name, int32_t x, int32_t y, int32_t size, uint32_t colour);
// The icon as a standalone SVG document, or none for an unknown name.
std::optional<std::string> svg(std::string_view name);

// The canonical names in their fixed order (aliases not listed).
inline constexpr size_t ICON_COUNT = 65;
extern const std::array<std::string_view, ICON_COUNT> NAMES;
// Scripts are offered the first 63 (Icons::names); "cloud" and "camera",
// which the toolkit and the client draw for themselves, come after them.
inline constexpr size_t LISTED_ICON_COUNT = 63;
static_assert(LISTED_ICON_COUNT <= ICON_COUNT);
// A number as the SVG text writes it: rounded to two decimals, an integer
// without point when whole, else the shortest decimal of the float.
std::string svg_number(float v);

}  // namespace tavun::ui::icons
