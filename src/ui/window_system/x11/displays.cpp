// The displays as the X11 presenter lists them (RandR's monitors and the
// window manager's work area) and screen capture from the root window
// (XGetImage).
#include "ui/window_system/x11/presenter.h"

#include <algorithm>
#include <cmath>

namespace tavun::ui::ws {

// Turns pixel rectangles measured down from the screen's top-left into displays in points,
// dividing by scale. It touches no X state, so displays() gathers the monitors and the work area
// first and passes them in. The order of the monitors is kept, because the ids follow from it.
std::vector<Display> displays_of(const std::vector<PixelRect>& monitors, int screen_width, int screen_height,
                                 double scale, std::optional<PixelRect> work_area) {
    std::vector<PixelRect> mons = monitors;
    // Rectangles without area are dropped before ids are given, so the ids handed out here run
    // without gaps.
    mons.erase(std::remove_if(mons.begin(), mons.end(), [](const PixelRect& m) { return m.width <= 0 || m.height <= 0; }),
               mons.end());
    // With no usable monitor, as when monitors() comes back empty, the whole screen stands in as
    // one primary display, so the result has at least one entry.
    if (mons.empty()) mons.push_back({0, 0, screen_width, screen_height, true});
    std::vector<Display> out;
    for (size_t k = 0; k < mons.size(); ++k) {
        const PixelRect& m = mons[k];
        Display d;
        // Ids count from 1, in list order.
        d.id = static_cast<uint32_t>(k) + 1;
        // Global points with y up from the screen's bottom edge, as the
        // view's screen coordinates are.
        d.x = m.x / scale;
        // The bottom edge in pixels is m.y + m.height; subtracting it from the screen height flips
        // the axis. On a screen 1440 high, a monitor at y 0 with height 1080 gets (1440 - 1080) /
        // scale, which is 360 at scale 1 and 180 at scale 2.
        d.y = (screen_height - (m.y + m.height)) / scale;
        d.width = m.width / scale;
        d.height = m.height / scale;
        d.pixels_wide = static_cast<uint64_t>(m.width);
        if (work_area) {
            // The work area's part on this monitor (pixels, y down).
            const int x0 = std::max(m.x, work_area->x), y0 = std::max(m.y, work_area->y);
            const int x1 = std::min(m.x + m.width, work_area->x + work_area->width);
            const int y1 = std::min(m.y + m.height, work_area->y + work_area->height);
            // A work area spanning two 1920-wide monitors (x 0, width 3840) gives the second one
            // x0 = 1920 and x1 = 3840, its own half. Without overlap the work fields keep their
            // defaults. work_y stays measured downwards, unlike d.y above.
            if (x1 > x0 && y1 > y0) {
                d.work_x = x0 / scale;
                d.work_y = y0 / scale;
                d.work_width = (x1 - x0) / scale;
                d.work_height = (y1 - y0) / scale;
            }
        }
        out.push_back(d);
    }
    return out;
}

// Converts a raw image to 0xAARRGGBB values with full alpha for mask-based pixels, top row first
// and without row padding. A layout it cannot read gives nullopt, which capture() reports as
// Unsupported.
std::optional<std::vector<uint32_t>> zpixmap_pixels(const unsigned char* data, const ZPixmapLayout& l) {
    // A TrueColor pixel of whole bytes (depths 15 and 16 in two bytes, 24
    // and 30 in three or four).
    const int bytes = l.bits_per_pixel / 8;
    // All three masks at zero together with a filled colormap mean that pixels are indices;
    // capture() sets up this combination for visuals below TrueColor.
    const bool mapped = !l.red_mask && !l.green_mask && !l.blue_mask && !l.colormap.empty();
    // The row length may exceed width * bytes, since rows can be padded, but a shorter one would
    // make the loops read past the row.
    if (!data || l.bits_per_pixel % 8 != 0 || bytes < 1 || bytes > 4 ||
        (!mapped && (!l.red_mask || !l.green_mask || !l.blue_mask)) || l.width <= 0 || l.height <= 0 ||
        l.bytes_per_line < static_cast<long>(l.width) * bytes)
        return std::nullopt;
    struct Channel {
        int shift;
        uint32_t max;
    } ch[3];
    const unsigned long masks[3] = {l.red_mask, l.green_mask, l.blue_mask};
    for (int k = 0; k < 3 && !mapped; ++k) {
        // Counting trailing zeros is undefined for 0, hence the mask check above. A red mask of
        // 0xF800 gives shift 11 and max 31.
        ch[k].shift = __builtin_ctzl(masks[k]);
        ch[k].max = static_cast<uint32_t>(masks[k] >> ch[k].shift);
    }
    auto scaled = [](uint32_t v, const Channel& c) -> uint32_t {
        const uint32_t raw = (v >> c.shift) & c.max;
        // Adding half of max rounds to nearest: a 5-bit 16 becomes (16 * 255 + 15) / 31 = 132, and
        // 31 becomes 255. Eight-bit channels need no scaling.
        return c.max == 0xFF ? raw : static_cast<uint32_t>((uint64_t{raw} * 255 + c.max / 2) / c.max);
    };
    std::vector<uint32_t> out;
    out.reserve(static_cast<size_t>(l.width) * static_cast<size_t>(l.height));
    for (int row = 0; row < l.height; ++row) {
        const unsigned char* line = data + static_cast<size_t>(row) * static_cast<size_t>(l.bytes_per_line);
        for (int col = 0; col < l.width; ++col) {
            const unsigned char* b = line + static_cast<size_t>(col) * static_cast<size_t>(bytes);
            uint32_t v = 0;
            // Assembles the pixel by the image's byte order, not the host's: bytes 34 12 (hex)
            // give 0x1234 with the low byte first and 0x3412 with the high byte first.
            for (int i = 0; i < bytes; ++i) v |= uint32_t{b[i]} << (l.msb_first ? 8 * (bytes - 1 - i) : 8 * i);
            // An index beyond the colormap becomes opaque black instead of reading outside the
            // vector.
            if (mapped) out.push_back(v < l.colormap.size() ? l.colormap[v] : 0xFF000000u);
            else out.push_back(0xFF000000u | scaled(v, ch[0]) << 16 | scaled(v, ch[1]) << 8 | scaled(v, ch[2]));
        }
    }
    return out;
}

}  // namespace tavun::ui::ws

namespace tavun::ui::ws::x11 {

std::optional<std::vector<Display>> X11WindowSystem::displays(size_t capacity) {
    // Nothing is asked of the X server when the caller has no room for a result.
    if (capacity == 0) return std::vector<Display>{};
    const int w = x_->DisplayWidth(d_, screen_), h = x_->DisplayHeight(d_, screen_);
    // The window manager's work area of the first desktop (x, y, width,
    // height in pixels), when it publishes one.
    std::optional<PixelRect> work;
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (x_->GetWindowProperty(d_, root_, atom("_NET_WORKAREA"), 0, 4, 0, 0, &actual, &format, &count, &after,
                              &data) == 0 &&
        data) {
        // Xlib hands over format 32 items as C longs, 8 bytes each on 64-bit systems, so they are
        // read as long and not as int32_t.
        if (format == 32 && count >= 4) {
            const long* v = reinterpret_cast<const long*>(data);
            if (v[2] > 0 && v[3] > 0)
                work = PixelRect{static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]),
                                 static_cast<int>(v[3]), false};
        }
        x_->Free(data);
    }
    std::vector<Display> list = displays_of(monitors(), w, h, scale_, work);
    // Cutting from the end leaves the ids of the remaining displays unchanged.
    if (list.size() > capacity) list.resize(capacity);
    return list;
}

// The 1-based position of the first monitor flagged primary. Without one, or without RandR, it is
// 1, the id displays_of gives its first entry.
uint32_t X11WindowSystem::main_display() {
    const std::vector<PixelRect> mons = monitors();
    for (size_t k = 0; k < mons.size(); ++k)
        if (mons[k].primary) return static_cast<uint32_t>(k) + 1;
    return 1;
}

// An empty result means that RandR is unavailable or returned no list; displays_of then falls back
// to the whole screen.
std::vector<PixelRect> X11WindowSystem::monitors() {
    std::vector<PixelRect> out;
    const RandrLib* rr = load_randr();
    if (!rr) return out;
    int n = 0;
    RandrMonitor* m = rr->GetMonitors(d_, root_, 1, &n);
    if (!m) return out;
    for (int k = 0; k < n; ++k) out.push_back({m[k].x, m[k].y, m[k].width, m[k].height, m[k].primary != 0});
    rr->FreeMonitors(m);
    return out;
}

Capture X11WindowSystem::capture(double x, double y, double width, double height) {
    Capture out;
    long sw = x_->DisplayWidth(d_, screen_), sh = x_->DisplayHeight(d_, screen_);
    // Points to whole pixels, rounded down. The bounds keep the cast to long and the later sums in
    // range; NaN and infinity become 0.
    auto pixel = [&](double v) {
        double p = std::floor(v * scale_);
        return !std::isfinite(p) ? 0L : p < -1e9 ? -1000000000L : p > 1e9 ? 1000000000L : static_cast<long>(p);
    };
    long x0 = std::max(0L, pixel(x)), y0 = std::max(0L, pixel(y));
    // The right edge starts from the unclipped x, so a part left of the screen is cut off, not
    // shifted in: at scale 1, x -10 and width 100 capture pixels 0 to 90.
    long x1 = std::min(sw, pixel(x) + std::max(0L, pixel(width)));
    long y1 = std::min(sh, pixel(y) + std::max(0L, pixel(height)));
    if (x1 <= x0 || y1 <= y0) {
        out.status = Capture::NoImage;
        return out;
    }
    // Waits until the server has handled the requests sent so far; the 0 keeps queued events.
    x_->Sync(d_, 0);
    XImagePtr* img = x_->GetImage(d_, root_, static_cast<int>(x0), static_cast<int>(y0),
                                  static_cast<unsigned>(x1 - x0), static_cast<unsigned>(y1 - y0), ~0UL, ZPixmap);
    if (!img) {
        out.status = Capture::NoImage;
        return out;
    }
    const char* data = image_field<const char*>(img, IMG_DATA);
    ZPixmapLayout layout;
    layout.width = image_field<int>(img, IMG_WIDTH);
    layout.height = image_field<int>(img, IMG_HEIGHT);
    layout.bytes_per_line = image_field<int>(img, IMG_BYTES_PER_LINE);
    layout.bits_per_pixel = image_field<int>(img, IMG_BITS_PER_PIXEL);
    layout.msb_first = image_field<int>(img, IMG_BYTE_ORDER) == 1;
    layout.red_mask = image_field<unsigned long>(img, IMG_RED_MASK);
    layout.green_mask = image_field<unsigned long>(img, IMG_GREEN_MASK);
    layout.blue_mask = image_field<unsigned long>(img, IMG_BLUE_MASK);
    // A grey or colormapped visual (an 8-bit PseudoColor screen): its
    // pixels are colormap entries, read through the default colormap.
    if (image_field<int>(visual_, VISUAL_CLASS) < TRUE_COLOR) {
        // Clearing the masks selects the colormap path in zpixmap_pixels. If the entry count below
        // is out of range, the colormap stays empty and the image is refused there.
        layout.red_mask = layout.green_mask = layout.blue_mask = 0;
        const int entries = image_field<int>(visual_, VISUAL_MAP_ENTRIES);
        if (entries > 0 && entries <= 65536) {
            std::vector<XColorRec> colours(static_cast<size_t>(entries));
            // XQueryColors looks up the pixel set in each record, so every index must be filled in
            // first.
            for (int k = 0; k < entries; ++k) colours[static_cast<size_t>(k)].pixel = static_cast<unsigned long>(k);
            x_->QueryColors(d_, x_->DefaultColormap(d_, screen_), colours.data(), entries);
            layout.colormap.reserve(colours.size());
            // Colormap channels have 16 bits; the high byte is kept, so 0xABCD becomes 0xAB.
            for (const XColorRec& c : colours)
                layout.colormap.push_back(0xFF000000u | static_cast<uint32_t>(c.red >> 8) << 16 |
                                          static_cast<uint32_t>(c.green >> 8) << 8 | static_cast<uint32_t>(c.blue >> 8));
        }
    }
    // The conversion writes into a vector of its own, so the image can be freed below whether it
    // succeeded or not.
    std::optional<std::vector<uint32_t>> pixels =
        data ? zpixmap_pixels(reinterpret_cast<const unsigned char*>(data), layout) : std::nullopt;
    if (pixels) {
        out.width = static_cast<uint32_t>(layout.width);
        out.height = static_cast<uint32_t>(layout.height);
        out.pixels = std::move(*pixels);
        out.status = Capture::Ok;
    } else {
        out.status = Capture::Unsupported;
    }
    // The record and its pixels, as Xlib's own image destructor frees them.
    if (data) x_->Free(const_cast<char*>(data));
    x_->Free(img);
    return out;
}

}  // namespace tavun::ui::ws::x11
