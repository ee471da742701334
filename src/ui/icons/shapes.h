// ui/icons/shapes: the shape table of the icons and the tracing routine,
// kept in a header so that any surface type can be traced (the painter and
// SvgSurface are instantiated in icons.cpp; tests trace onto recorders).
// The table is code: a name is matched by its length and bytes, and each
// shape is a short fixed list of primitives.
#pragma once

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <optional>

#include "ui/icons/icons.h"

namespace tavun::ui::icons {

namespace shapes {

// `lookup` casts an index of `NAMES` to this type, so the order must match that array entry for
// entry.
enum Shape : uint8_t {
    CHECK, CLOSE, PLUS, MINUS, SEARCH, MENU, CHEVRON_DOWN, CHEVRON_UP, CHEVRON_LEFT, CHEVRON_RIGHT, ARROW_LEFT,
    ARROW_RIGHT, ARROW_UP, ARROW_DOWN, HOME, SETTINGS, USER, HEART, STAR, TRASH, EDIT, INFO, WARNING, ERROR,
    CALENDAR, CLOCK, FOLDER, FILE_, REFRESH, DOWNLOAD, UPLOAD, EYE, LOCK, IMAGE, MAIL, BELL, COPY, FILTER, MORE,
    MORE_VERTICAL, PLAY, PAUSE, STOP, SAVE, EXTERNAL_LINK, SUN, MOON, LOGOUT, GRID, LIST, VOLUME, VOLUME_OFF,
    FULLSCREEN, GLOBE, CART, BAG, INBOX, CHART, GIFT, TAG, TRUCK, WALLET, PIN, CLOUD, CAMERA,
};
// Checks the count only; two entries swapped in one list would still compile and draw the wrong
// icon.
static_assert(CAMERA + 1 == ICON_COUNT);

// Points straight at a shape, not at another name, so an alias resolves in one step.
struct Alias {
    std::string_view name;
    Shape shape;
};
// The further names; canonical names are found in NAMES by their index.
constexpr Alias ALIASES[] = {
    {"x", CLOSE},           {"add", PLUS},          {"remove", MINUS},        {"back", ARROW_LEFT},
    {"forward", ARROW_RIGHT}, {"gear", SETTINGS},   {"person", USER},         {"delete", TRASH},
    {"pencil", EDIT},       {"date", CALENDAR},     {"time", CLOCK},          {"document", FILE_},
    {"reload", REFRESH},    {"view", EYE},          {"photo", IMAGE},         {"email", MAIL},
    {"notification", BELL}, {"more-horizontal", MORE}, {"open", EXTERNAL_LINK}, {"light", SUN},
    {"dark", MOON},         {"exit", LOGOUT},       {"sound", VOLUME},        {"mute", VOLUME_OFF},
    {"expand", FULLSCREEN}, {"web", GLOBE},         {"browser", GLOBE},       {"shopping-cart", CART},
    {"shopping-bag", BAG},  {"empty", INBOX},       {"bar-chart", CHART},     {"price", TAG},
    {"delivery", TRUCK},    {"thumbtack", PIN},
};
// 34 aliases and 65 canonical names; adding either one stops the build until the total here is
// raised.
static_assert(std::size(ALIASES) + ICON_COUNT == 99);

// Sizes are compared first, so `memcmp` never reads past the shorter name.
inline bool same(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// Canonical names are tried first and would win over an equal alias. "gear" matches none of the
// 65, then its alias entry yields SETTINGS, which is 15; a name in neither list gives an empty
// result.
inline std::optional<Shape> lookup(std::string_view name) {
    for (size_t i = 0; i < ICON_COUNT; ++i)
        if (same(NAMES[i], name)) return static_cast<Shape>(i);
    for (const Alias& a : ALIASES)
        if (same(a.name, name)) return a.shape;
    return std::nullopt;
}

// Lies above the 2 pi - 0.001 limit from which surfaces treat a sweep as the whole circle.
constexpr float FULL_TURN = 6.2831855f;
constexpr float DEGREE = 0.017453292f;

// Grid units to surface units; every stroke has the pen's width and colour.
template <class S>
struct IconPen {
    // The pen borrows the surface for one trace. `trace` fills these members by position, so their
    // order matters.
    S& s;
    float ox, oy, scale, width;
    uint32_t colour;

    // With an origin of 100 and a scale of 2, grid 12 lands at 124.
    float X(float gx) const { return ox + gx * scale; }
    float Y(float gy) const { return oy + gy * scale; }
    void segment_scaled(float x0, float y0, float x1, float y1) { s.segment(colour, X(x0), Y(y0), X(x1), Y(y1), width); }
    // Consecutive pairs of (x, y) values; closed outlines repeat the first.
    void polyline_scaled(std::initializer_list<float> xy) {
        // n points give n - 1 segments: {15, 6, 9, 12, 15, 18} draws (15, 6) to (9, 12), then (9,
        // 12) to (15, 18). Fewer than two points draw nothing, and an odd last value is ignored.
        // Since each leg is a segment of its own, corners are rounded by the caps and not by a
        // line join.
        const float* p = xy.begin();
        const size_t n = xy.size() / 2;
        for (size_t i = 1; i < n; ++i) segment_scaled(p[2 * i - 2], p[2 * i - 1], p[2 * i], p[2 * i + 1]);
    }
    // The radius is in grid units and gets scaled; `width` is already in surface units and must
    // not be scaled again.
    void arc_scaled(float cx, float cy, float r) { s.arc(colour, X(cx), Y(cy), r * scale, width, 0.0f, FULL_TURN); }
    // Takes a start and a sweep, not an end angle. Angles grow clockwise on screen, so 180 with a
    // sweep of 180 runs from the left point over the top to the right point.
    void arc_deg_scaled(float cx, float cy, float r, float start, float sweep) {
        s.arc(colour, X(cx), Y(cy), r * scale, width, start * DEGREE, sweep * DEGREE);
    }
    void disc(float cx, float cy, float r) { s.disc(colour, X(cx), Y(cy), r * scale); }
    // The eight rays of the sun and the gear, from radius 6.5 to 9.
    void rays() {
        // Goes round in steps of 45 degrees from +x. The diagonal ends are 12 plus or minus radius
        // x 0.7071: 6.5 gives 16.5962 and 7.4038, 9 gives 18.364 and 5.636.
        segment_scaled(18.5f, 12, 21, 12);
        segment_scaled(16.5962f, 16.5962f, 18.364f, 18.364f);
        segment_scaled(12, 18.5f, 12, 21);
        segment_scaled(7.4038f, 16.5962f, 5.636f, 18.364f);
        segment_scaled(5.5f, 12, 3, 12);
        segment_scaled(7.4038f, 7.4038f, 5.636f, 5.636f);
        segment_scaled(12, 5.5f, 12, 3);
        segment_scaled(16.5962f, 7.4038f, 18.364f, 5.636f);
    }
};

// Coordinates are on the 24 x 24 grid and the pen does all scaling. Comma-joined calls run left to
// right, just like separate statements. There is no `default`, so compilers that check switches
// over enums can point out a shape without a case.
template <class S>
void shape(IconPen<S>& p, Shape s) {
    switch (s) {
    case CHECK: p.segment_scaled(5, 12.5f, 10, 17), p.segment_scaled(10, 17, 19, 7); break;
    case CLOSE: p.segment_scaled(6, 6, 18, 18), p.segment_scaled(18, 6, 6, 18); break;
    case PLUS: p.segment_scaled(12, 5, 12, 19), p.segment_scaled(5, 12, 19, 12); break;
    case MINUS: p.segment_scaled(5, 12, 19, 12); break;
    // The circle's edge on the diagonal is at 10.5 + 6 x 0.7071 = 14.74, so the handle from 15
    // joins it within the stroke width.
    case SEARCH: p.arc_scaled(10.5f, 10.5f, 6), p.segment_scaled(15, 15, 20, 20); break;
    case MENU: p.segment_scaled(4, 7, 20, 7), p.segment_scaled(4, 12, 20, 12), p.segment_scaled(4, 17, 20, 17); break;
    case CHEVRON_DOWN: p.segment_scaled(6, 9, 12, 15), p.segment_scaled(12, 15, 18, 9); break;
    case CHEVRON_UP: p.segment_scaled(6, 15, 12, 9), p.segment_scaled(12, 9, 18, 15); break;
    case CHEVRON_LEFT: p.polyline_scaled({15, 6, 9, 12, 15, 18}); break;
    case CHEVRON_RIGHT: p.segment_scaled(9, 6, 15, 12), p.segment_scaled(15, 12, 9, 18); break;
    case ARROW_LEFT: p.segment_scaled(19, 12, 5, 12), p.polyline_scaled({11, 6, 5, 12, 11, 18}); break;
    case ARROW_RIGHT: p.segment_scaled(5, 12, 19, 12), p.segment_scaled(13, 6, 19, 12), p.segment_scaled(19, 12, 13, 18); break;
    case ARROW_UP: p.segment_scaled(12, 19, 12, 5), p.segment_scaled(6, 11, 12, 5), p.segment_scaled(12, 5, 18, 11); break;
    case ARROW_DOWN: p.segment_scaled(12, 5, 12, 19), p.polyline_scaled({6, 13, 12, 19, 18, 13}); break;
    case HOME:
        p.polyline_scaled({3.5f, 11.5f, 12, 4, 20.5f, 11.5f});
        p.polyline_scaled({6, 10, 6, 20, 18, 20, 18, 10});
        p.polyline_scaled({10, 20, 10, 14, 14, 14, 14, 20});
        break;
    // The rays begin at radius 6.5, right on the outer ring, which makes them teeth.
    case SETTINGS: p.arc_scaled(12, 12, 3), p.arc_scaled(12, 12, 6.5f), p.rays(); break;
    // The shoulders are the top of a circle centred at (12, 21), from 200 to 340 degrees; they
    // peak at y 13.5, below the head's lowest point at y 12.
    case USER: p.arc_scaled(12, 8, 4), p.arc_deg_scaled(12, 21, 7.5f, 200, 140); break;
    case HEART:
        // The left lobe starts near (5.67, 12.33) and the right one ends near (18.33, 12.33). The
        // two straight sides start beside those points and meet at (12, 19), so moving a lobe
        // means moving its side too.
        p.arc_deg_scaled(8.5f, 9.5f, 4, 135, 225);
        p.arc_deg_scaled(15.5f, 9.5f, 4, 180, 225);
        p.segment_scaled(5.6f, 12.4f, 12, 19);
        p.segment_scaled(18.4f, 12.4f, 12, 19);
        break;
    case STAR:
        // Ten corners around (12, 12.5), 36 degrees apart, alternating between radius 9 and radius
        // 4; the eleventh pair repeats the first to close the outline.
        p.polyline_scaled({12, 3.5f, 14.3511f, 9.2639f, 20.5595f, 9.7188f, 15.8042f, 13.7361f, 17.2901f, 19.7812f, 12, 16.5f,
                6.7099f, 19.7812f, 8.1958f, 13.7361f, 3.4405f, 9.7188f, 9.6489f, 9.2639f, 12, 3.5f});
        break;
    case TRASH:
        p.segment_scaled(4.5f, 7, 19.5f, 7);
        p.polyline_scaled({9.5f, 7, 9.5f, 4.5f, 14.5f, 4.5f, 14.5f, 7});
        p.polyline_scaled({6.5f, 7, 7.5f, 20, 16.5f, 20, 17.5f, 7});
        p.segment_scaled(10, 11, 10, 16.5f);
        p.segment_scaled(14, 11, 14, 16.5f);
        break;
    case EDIT: p.polyline_scaled({5, 19, 6, 14.5f, 15.5f, 5, 19, 8.5f, 9.5f, 18, 5, 19}), p.segment_scaled(13.5f, 7, 17, 10.5f); break;
    case INFO: p.arc_scaled(12, 12, 9), p.segment_scaled(12, 11, 12, 16.5f), p.disc(12, 7.8f, 1.3f); break;
    case WARNING: p.polyline_scaled({12, 3.5f, 21, 19.5f, 3, 19.5f, 12, 3.5f}), p.segment_scaled(12, 9.5f, 12, 14), p.disc(12, 16.8f, 1.2f); break;
    case ERROR: p.arc_scaled(12, 12, 9), p.segment_scaled(8.5f, 8.5f, 15.5f, 15.5f), p.segment_scaled(15.5f, 8.5f, 8.5f, 15.5f); break;
    case CALENDAR:
        p.polyline_scaled({4, 6, 20, 6, 20, 20, 4, 20, 4, 6});
        p.segment_scaled(4, 10.5f, 20, 10.5f);
        p.segment_scaled(8, 3.5f, 8, 7.5f);
        p.segment_scaled(16, 3.5f, 16, 7.5f);
        break;
    case CLOCK: p.arc_scaled(12, 12, 9), p.polyline_scaled({12, 7, 12, 12, 15.5f, 14}); break;
    case FOLDER: p.polyline_scaled({3, 7, 3, 19, 21, 19, 21, 9, 11, 9, 9, 6, 3, 6, 3, 7}); break;
    case FILE_: p.polyline_scaled({6, 3, 14, 3, 19, 8, 19, 21, 6, 21, 6, 3}), p.polyline_scaled({14, 3, 14, 8, 19, 8}); break;
    // The arc runs from -50 to 250 degrees, leaving a gap of 60. The arrowhead's corner is the
    // arc's start: 12 + 7 x cos(-50) = 16.4995 and 12 + 7 x sin(-50) = 6.6377. A new radius or
    // start angle needs a new corner.
    case REFRESH: p.arc_deg_scaled(12, 12, 7, -50, 300), p.polyline_scaled({12.4995f, 6.1377f, 16.4995f, 6.6377f, 16.9995f, 10.6377f}); break;
    case DOWNLOAD: p.segment_scaled(12, 4, 12, 15), p.polyline_scaled({7, 10, 12, 15, 17, 10}), p.segment_scaled(5, 20, 19, 20); break;
    case UPLOAD: p.segment_scaled(12, 16, 12, 5), p.polyline_scaled({7, 10, 12, 5, 17, 10}), p.segment_scaled(5, 20, 19, 20); break;
    // Each lid is a 100-degree arc of a radius 10 circle centred beyond the opposite lid. They
    // peak at y 9 and y 15, and cross just before their ends.
    case EYE: p.arc_deg_scaled(12, 19, 10, 220, 100), p.arc_deg_scaled(12, 5, 10, 40, 100), p.arc_scaled(12, 12, 2.8f); break;
    // The shackle is an upper half circle from (8, 11) to (16, 11), both on the body's top edge.
    case LOCK: p.polyline_scaled({5.5f, 11, 18.5f, 11, 18.5f, 20, 5.5f, 20, 5.5f, 11}), p.arc_deg_scaled(12, 11, 4, 180, 180); break;
    case IMAGE:
        p.polyline_scaled({3.5f, 5, 20.5f, 5, 20.5f, 19, 3.5f, 19, 3.5f, 5});
        p.polyline_scaled({3.5f, 17, 9, 11.5f, 13, 15.5f, 15.5f, 13, 20.5f, 18});
        p.arc_scaled(15.5f, 9, 1.6f);
        break;
    case MAIL: p.polyline_scaled({3, 6, 21, 6, 21, 18, 3, 18, 3, 6}), p.polyline_scaled({3, 6, 12, 13, 21, 6}); break;
    case BELL:
        // The dome ends at x 6.5 and 17.5, where the outline below starts and ends; the last arc
        // is a lower half circle for the clapper.
        p.arc_deg_scaled(12, 11, 5.5f, 180, 180);
        p.polyline_scaled({6.5f, 11, 6.5f, 15.5f, 4.5f, 17.5f, 19.5f, 17.5f, 17.5f, 15.5f, 17.5f, 11});
        p.arc_deg_scaled(12, 18, 2.2f, 0, 180);
        break;
    case COPY:
        p.polyline_scaled({8.5f, 8.5f, 19.5f, 8.5f, 19.5f, 19.5f, 8.5f, 19.5f, 8.5f, 8.5f});
        // The rear sheet is left open and stops at the front sheet's edges. Outlines are not
        // filled, so a full rectangle would show through the front one.
        p.polyline_scaled({15.5f, 8.5f, 15.5f, 4.5f, 4.5f, 4.5f, 4.5f, 15.5f, 8.5f, 15.5f});
        break;
    case FILTER: p.polyline_scaled({3.5f, 5, 20.5f, 5, 14, 12.5f, 14, 19, 10, 17, 10, 12.5f, 3.5f, 5}); break;
    case MORE: p.disc(6, 12, 1.7f), p.disc(12, 12, 1.7f), p.disc(18, 12, 1.7f); break;
    case MORE_VERTICAL: p.disc(12, 6, 1.7f), p.disc(12, 12, 1.7f), p.disc(12, 18, 1.7f); break;
    case PLAY: p.polyline_scaled({8, 5, 19, 12, 8, 19, 8, 5}); break;
    case PAUSE: p.segment_scaled(9, 5.5f, 9, 18.5f), p.segment_scaled(15, 5.5f, 15, 18.5f); break;
    case STOP: p.polyline_scaled({6, 6, 18, 6, 18, 18, 6, 18, 6, 6}); break;
    case SAVE:
        p.polyline_scaled({5, 4, 16.5f, 4, 20, 7.5f, 20, 20, 4, 20, 4, 4, 5, 4});
        p.polyline_scaled({8, 4, 15, 4, 15, 9, 8, 9, 8, 4});
        p.polyline_scaled({7.5f, 13.5f, 16.5f, 13.5f, 16.5f, 20, 7.5f, 20, 7.5f, 13.5f});
        break;
    case EXTERNAL_LINK:
        p.polyline_scaled({17, 13.5f, 17, 19.5f, 4.5f, 19.5f, 4.5f, 7, 10.5f, 7});
        p.segment_scaled(11, 13, 19.5f, 4.5f);
        p.polyline_scaled({14, 4.5f, 19.5f, 4.5f, 19.5f, 10});
        break;
    // The same rays as SETTINGS, but the ring has radius 4, which leaves a gap of 2.5 before they
    // begin.
    case SUN: p.arc_scaled(12, 12, 4), p.rays(); break;
    case MOON: p.arc_deg_scaled(12, 12, 8, 60, 250), p.arc_deg_scaled(15.5f, 9.5f, 6, 95, 125); break;
    case LOGOUT: p.polyline_scaled({14, 5, 5, 5, 5, 19, 14, 19}), p.segment_scaled(10, 12, 20, 12), p.polyline_scaled({16.5f, 8.5f, 20, 12, 16.5f, 15.5f}); break;
    case GRID:
        p.polyline_scaled({4, 4, 10.5f, 4, 10.5f, 10.5f, 4, 10.5f, 4, 4});
        p.polyline_scaled({13.5f, 4, 20, 4, 20, 10.5f, 13.5f, 10.5f, 13.5f, 4});
        p.polyline_scaled({4, 13.5f, 10.5f, 13.5f, 10.5f, 20, 4, 20, 4, 13.5f});
        p.polyline_scaled({13.5f, 13.5f, 20, 13.5f, 20, 20, 13.5f, 20, 13.5f, 13.5f});
        break;
    case LIST:
        // The values must all be `float` for the list's type to be deduced. The comma keeps the
        // bullet and its line together as the single statement of the loop body.
        for (float y : {7.0f, 12.0f, 17.0f}) p.disc(5, y, 1.2f), p.segment_scaled(9, y, 20, y);
        break;
    case VOLUME:
        p.polyline_scaled({4, 9.5f, 8, 9.5f, 13, 5, 13, 19, 8, 14.5f, 4, 14.5f, 4, 9.5f});
        // Both waves are centred on the cone's front edge at x 13 and span -50 to 50 degrees, so
        // they are symmetric about y 12.
        p.arc_deg_scaled(13, 12, 4, -50, 100);
        p.arc_deg_scaled(13, 12, 7.5f, -50, 100);
        break;
    case VOLUME_OFF:
        // The first six segments repeat the speaker outline of VOLUME leg by leg, so a change to
        // one has to be made in the other; the last two form the cross.
        p.segment_scaled(4, 9.5f, 8, 9.5f), p.segment_scaled(8, 9.5f, 13, 5), p.segment_scaled(13, 5, 13, 19), p.segment_scaled(13, 19, 8, 14.5f);
        p.segment_scaled(8, 14.5f, 4, 14.5f), p.segment_scaled(4, 14.5f, 4, 9.5f), p.segment_scaled(16, 9.5f, 21, 14.5f), p.segment_scaled(21, 9.5f, 16, 14.5f);
        break;
    case FULLSCREEN:
        p.polyline_scaled({4, 9, 4, 4, 9, 4}), p.polyline_scaled({15, 4, 20, 4, 20, 9});
        p.polyline_scaled({20, 15, 20, 20, 15, 20}), p.polyline_scaled({9, 20, 4, 20, 4, 15});
        break;
    case GLOBE:
        p.arc_scaled(12, 12, 8.5f);
        p.segment_scaled(3.5f, 12, 20.5f, 12);
        // Both meridians start and end at y 3.5 and 20.5, the top and bottom of the circle (12
        // minus and plus 8.5).
        p.polyline_scaled({12, 3.5f, 9, 7, 8, 12, 9, 17, 12, 20.5f});
        p.polyline_scaled({12, 3.5f, 15, 7, 16, 12, 15, 17, 12, 20.5f});
        break;
    case CART: p.polyline_scaled({3, 4.5f, 5.5f, 4.5f, 7.5f, 15, 18, 15, 20, 7.5f, 6.3f, 7.5f}), p.arc_scaled(9, 19, 1.5f), p.arc_scaled(16.5f, 19, 1.5f); break;
    // The handle spans x 8.5 to 15.5 and rests on the bag's top edge at y 8.
    case BAG: p.polyline_scaled({5, 8, 19, 8, 18, 20.5f, 6, 20.5f, 5, 8}), p.arc_deg_scaled(12, 8, 3.5f, 180, 180); break;
    case INBOX:
        p.polyline_scaled({3.5f, 13, 6.5f, 5, 17.5f, 5, 20.5f, 13, 20.5f, 19, 3.5f, 19, 3.5f, 13});
        p.polyline_scaled({3.5f, 13, 8.5f, 13, 9.5f, 15.5f, 14.5f, 15.5f, 15.5f, 13, 20.5f, 13});
        break;
    case CHART:
        // Two axes, then bars rising from y 16.5. A smaller y is a taller bar, so the tops at 12,
        // 7.5 and 10 give heights of 4.5, 9 and 6.5.
        p.segment_scaled(4, 4, 4, 20), p.segment_scaled(4, 20, 20, 20), p.segment_scaled(8.5f, 16.5f, 8.5f, 12);
        p.segment_scaled(12.5f, 16.5f, 12.5f, 7.5f), p.segment_scaled(16.5f, 16.5f, 16.5f, 10);
        break;
    case GIFT:
        p.polyline_scaled({4.5f, 10, 19.5f, 10, 19.5f, 20, 4.5f, 20, 4.5f, 10});
        p.polyline_scaled({3.5f, 7, 20.5f, 7, 20.5f, 10, 3.5f, 10, 3.5f, 7});
        p.segment_scaled(12, 7, 12, 20);
        // The loops mirror each other about x 12: this one is open from 300 to 360 degrees, the
        // other from 180 to 240, so both gaps face the middle.
        p.arc_deg_scaled(9.5f, 5.5f, 2, 0, 300);
        p.arc_deg_scaled(14.5f, 5.5f, 2, 240, 300);
        break;
    case TAG: p.polyline_scaled({3.5f, 3.5f, 11, 3.5f, 20.5f, 13, 13, 20.5f, 3.5f, 11, 3.5f, 3.5f}), p.disc(7.5f, 7.5f, 1.3f); break;
    case TRUCK:
        p.polyline_scaled({2.5f, 6, 14, 6, 14, 16.5f, 2.5f, 16.5f, 2.5f, 6});
        p.polyline_scaled({14, 9.5f, 18, 9.5f, 21.5f, 13, 21.5f, 16.5f, 14, 16.5f});
        p.arc_scaled(7, 18, 1.8f);
        p.arc_scaled(17.5f, 18, 1.8f);
        break;
    case WALLET:
        p.polyline_scaled({3.5f, 6.5f, 20.5f, 6.5f, 20.5f, 19, 3.5f, 19, 3.5f, 6.5f});
        p.polyline_scaled({5, 6.5f, 16, 3.5f, 17, 6.5f});
        p.polyline_scaled({15, 11, 20.5f, 11, 20.5f, 14.5f, 15, 14.5f, 15, 11});
        break;
    case PIN: p.segment_scaled(12, 14, 12, 20), p.polyline_scaled({7, 14, 17, 14, 15, 9, 16, 5, 8, 5, 9, 9, 7, 14}); break;
    case CLOUD:
        // Two lobes of radius 4 at (7, 14.5) and (17, 14.5) under a dome of
        // radius 5.5 at (12, 10.5), each arc ending where it meets the next
        // on the outline, over a flat base at y 18.5.
        p.arc_deg_scaled(7, 14.5f, 4, 90, 172.8f);
        // The left lobe ends at 90 + 172.8 = 262.8 degrees, near (6.5, 10.53), which is also the
        // dome's point at 179.7 degrees. The right side mirrors this, so a changed centre or
        // radius means working out the angles again.
        p.arc_deg_scaled(12, 10.5f, 5.5f, 179.7f, 180.6f);
        p.arc_deg_scaled(17, 14.5f, 4, 277.2f, 172.8f);
        p.segment_scaled(7, 18.5f, 17, 18.5f);
        break;
    case CAMERA:
        // The body with the viewfinder's bump on its top edge, and the lens.
        p.polyline_scaled({3, 7.5f, 8, 7.5f, 9.5f, 5, 14.5f, 5, 16, 7.5f, 21, 7.5f, 21, 19, 3, 19, 3, 7.5f});
        p.arc_scaled(12, 13, 3.5f);
        break;
    }
}

}  // namespace shapes

template <IconSurface S>
bool trace(S& surface, std::string_view name, float x, float y, float scale, uint32_t colour) {
    // The name is resolved before the pen exists, so an unknown one returns without a single call
    // on the surface.
    const std::optional<shapes::Shape> s = shapes::lookup(name);
    if (!s) return false;
    // The floor applies below a scale of 0.6: `draw` at size 48 has scale 2 and width 4, while
    // size 12 has scale 0.5 and gets 1.2 instead of 1.
    shapes::IconPen<S> pen{surface, x, y, scale, std::max(2.0f * scale, 1.2f), colour};
    shapes::shape(pen, *s);
    return true;
}

}  // namespace tavun::ui::icons
