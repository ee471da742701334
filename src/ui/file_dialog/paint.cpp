/*
 * Draws a dialog, read through its const accessors, into a new framebuffer and hands the pixels
 * back as a Picture. Pen turns points into device pixels and does the boxes, buttons and shortened
 * text; paint calls it from back to front, so later parts cover earlier ones. The replace question
 * comes last, after the rest has been darkened in place. Positions are written out here and have
 * to match the rectangles in dialog.cpp, since clicks are tested against those.
 */
#include <cmath>

#include "canvas/framebuffer.h"
#include "font/font.h"
#include "ui/file_dialog/file_dialog.h"

namespace tavun::ui::file_dialog {

namespace {

constexpr uint32_t BACKGROUND = 0xFFF4F5F7, PANEL = 0xFFFFFFFF, BORDER = 0xFFC8CCD2, TEXT = 0xFF1F2328,
                   DIM = 0xFF5B636E, SELECTED = 0xFFD6E4FF, ACCENT = 0xFF2F6FEB, ON_ACCENT = 0xFFFFFFFF,
                   BUTTON = 0xFFE9ECF0, FOLDER = 0xFFE0B040, WARN = 0xFFB42318, SHADE = 0x66000000;

struct Pen {
    canvas::Framebuffer& fb;
    double scale;
    int32_t r(double v) const { return static_cast<int32_t>(std::lround(v * scale)); }
    // At least one pixel, so a tiny scale does not ask for text of size 0.
    int32_t px(double size) const { return std::max<int32_t>(1, r(size)); }
    // Width and height are differences of rounded edges, so boxes that share an edge in points
    // share it in pixels. At scale 1.5 a box from 5 to 8 runs from 8 to 12, 4 pixels, where
    // rounding its width of 3 alone would give 5.
    void box(const Rect& b, uint32_t fill, uint32_t edge) {
        fb.fill_rect(r(b.x), r(b.y), r(b.x + b.width) - r(b.x), r(b.y + b.height) - r(b.y), fill);
        if (edge) fb.draw_rect_outline(r(b.x), r(b.y), r(b.x + b.width) - r(b.x), r(b.y + b.height) - r(b.y), 1, edge);
    }
    // In device pixels, not points: callers compare it with r(max) or divide it by scale.
    int32_t width_of(const std::string& s, double size, bool bold) const {
        return font::measure_text_weighted(s, px(size), bold).first;
    }
    // Text cut to `max` points, keeping its end ("..." + tail) or its start.
    std::string fit(const std::string& s, double size, bool bold, double max, bool keep_tail) const {
        // Text that fits is returned whole; otherwise one character at a time is dropped and the
        // rest measured again together with the dots.
        if (width_of(s, size, bold) <= r(max)) return s;
        const std::string dots = "...";
        std::string cut = s;
        while (!cut.empty()) {
            if (keep_tail) {
                // Counts the lead byte and the 10xxxxxx bytes after it, so a UTF-8 character is
                // not split.
                size_t n = 1;
                while (n < cut.size() && (static_cast<unsigned char>(cut[n]) & 0xC0) == 0x80) n++;
                cut.erase(0, n);
                if (width_of(dots + cut, size, bold) <= r(max)) return dots + cut;
            } else {
                size_t n = cut.size() - 1;
                while (n > 0 && (static_cast<unsigned char>(cut[n]) & 0xC0) == 0x80) n--;
                cut.erase(n);
                if (width_of(cut + dots, size, bold) <= r(max)) return cut + dots;
            }
        }
        return dots;
    }
    void text(double x, double y, const std::string& s, double size, uint32_t colour, bool bold = false) {
        fb.draw_text_px(r(x), r(y), s, px(size), colour, bold);
    }
    // Text centred vertically in a band from `top` of `height` points.
    void line(double x, double top, double height, const std::string& s, double size, uint32_t colour,
              bool bold = false) {
        const int32_t th = font::measure_text_weighted(s.empty() ? " " : s, px(size), bold).second;
        fb.draw_text_px(r(x), r(top) + (r(top + height) - r(top) - th) / 2, s, px(size), colour, bold);
    }
    void button(const Rect& b, const std::string& label, bool primary) {
        box(b, primary ? ACCENT : BUTTON, primary ? 0 : BORDER);
        // Measured in the weight it is drawn in, or a bold label would sit off centre. A 40 pixel
        // label in an 84 pixel button starts 22 pixels in.
        const int32_t w = width_of(label, 13, primary);
        const int32_t th = font::measure_text_weighted(label, px(13), primary).second;
        fb.draw_text_px(r(b.x) + (r(b.x + b.width) - r(b.x) - w) / 2, r(b.y) + (r(b.y + b.height) - r(b.y) - th) / 2,
                        label, px(13), primary ? ON_ACCENT : TEXT, primary);
    }
};

const char* default_title(Mode m) {
    switch (m) {
    case Mode::Open: return "Open File";
    case Mode::OpenMultiple: return "Open Files";
    case Mode::Save: return "Save File";
    case Mode::Folder: return "Choose Folder";
    }
    return "";
}

}  // namespace

Picture paint(const Dialog& d, double scale) {
    // Written as a negation so that NaN also falls back to 1. The limit of 8 keeps the framebuffer
    // at 4480 by 3440 pixels or less.
    if (!(scale > 0) || scale > 8) scale = 1;
    auto made = canvas::Framebuffer::create(static_cast<int32_t>(std::lround(Dialog::WIDTH * scale)),
                                            static_cast<int32_t>(std::lround(Dialog::HEIGHT * scale)));
    if (!made) return {};
    canvas::Framebuffer fb = std::move(made.value());
    fb.clear(BACKGROUND);
    Pen p{fb, scale};
    const Request& q = d.request();
    const double inner = Dialog::WIDTH - 32;

    p.line(16, 8, 28, p.fit(q.title.empty() ? default_title(q.mode) : q.title, 15, true, inner, false), 15, TEXT,
           true);
    const Rect up = Rect{16, 42, 56, 26};
    p.button(up, "Up", false);
    // Keeps the end of the path, where the folder's own name is. The text may run from 82 to 544,
    // the list's right edge.
    p.line(82, 42, 26, p.fit(d.folder(), 13, false, inner - 66, true), 13, DIM);

    // The list, each row a folder mark or nothing, then the name.
    const double list_h = Dialog::ROW * static_cast<double>(d.visible_rows());
    p.box(Rect{16, 76, inner, list_h}, PANEL, BORDER);
    for (size_t k = d.scroll(); k < d.entries().size() && k < d.scroll() + d.visible_rows(); k++) {
        const Entry& e = d.entries()[k];
        // One point in from each side, so a selected row leaves the list's outline visible.
        const Rect row = Rect{17, 76 + Dialog::ROW * static_cast<double>(k - d.scroll()), inner - 2, Dialog::ROW};
        bool selected = false;
        for (size_t s : d.selection()) selected |= s == k;
        if (selected) p.box(row, SELECTED, 0);
        if (e.folder) {
            p.box(Rect{row.x + 8, row.y + 8, 14, 10}, FOLDER, 0);
            p.box(Rect{row.x + 8, row.y + 6, 6, 3}, FOLDER, 0);
        }
        p.line(row.x + 30, row.y, row.height, p.fit(e.name, 13, false, row.width - 40, false), 13, TEXT);
    }
    if (d.entries().empty()) p.line(28, 76, Dialog::ROW, "No items", 13, DIM);
    if (d.entries().size() > d.visible_rows()) {
        // The scroll position as a thin bar at the list's right edge.
        const double track = list_h - 4;
        const double n = static_cast<double>(d.entries().size());
        const double rows = static_cast<double>(d.visible_rows());
        // With 36 entries, 9 rows and scroll 18 the bar starts at 78 + 212 * 18 / 36 = 184 and is
        // 212 * 9 / 36 = 53 high; at the last scroll, 27, it ends at 290, the end of the track.
        p.box(Rect{16 + inner - 6, 78 + track * static_cast<double>(d.scroll()) / n, 4, track * rows / n}, BORDER, 0);
    }

    if (q.mode == Mode::Save) {
        const std::optional<Rect> name = Rect{72, 302, 472, 26};
        p.line(16, name->y, name->height, "Name", 13, DIM);
        p.box(*name, PANEL, ACCENT);
        const std::string shown = p.fit(d.name(), 13, false, name->width - 16, true);
        p.line(name->x + 8, name->y, name->height, shown, 13, TEXT);
        // The measured width is in pixels and goes back to points, because box scales again.
        const double caret = name->x + 8 + static_cast<double>(p.width_of(shown, 13, false)) / scale + 1;
        p.box(Rect{caret, name->y + 5, 1, name->height - 10}, TEXT, 0);
    }
    if (!q.filters.empty() && q.mode != Mode::Folder) {
        const std::optional<Rect> filter = Rect{72, 336, 472, 26};
        p.line(16, filter->y, filter->height, "Type", 13, DIM);
        p.box(*filter, BUTTON, BORDER);
        // filter() starts at 0 and moves modulo the number of filters, so it is a valid index
        // here.
        const Filter& f = q.filters[d.filter()];
        std::string label = f.name;
        if (q.filters.size() > 1) label += "  (" + std::to_string(d.filter() + 1) + "/" + std::to_string(q.filters.size()) + ")";
        p.line(filter->x + 8, filter->y, filter->height, p.fit(label, 13, false, filter->width - 16, false), 13, TEXT);
    }
    if (!d.status().empty()) p.line(16, 386, 28, p.fit(d.status(), 12, false, 340, false), 12, WARN);
    p.button(Rect{368, 386, 84, 28}, "Cancel", false);
    p.button(Rect{460, 386, 84, 28}, "OK", true);

    if (d.asking_replace()) {
        // Runs before the question's box is drawn, so that keeps its full colours. With a at 102,
        // a channel of 244 becomes 244 * 153 / 255 = 146.
        for (uint32_t& px : fb.pixels) {
            // A darker shade over everything behind the question.
            const uint32_t a = SHADE >> 24;
            auto mix = [&](uint32_t c) { return (c * (255 - a)) / 255; };
            px = 0xFF000000u | mix((px >> 16) & 0xFF) << 16 | mix((px >> 8) & 0xFF) << 8 | mix(px & 0xFF);
        }
        const Rect box{100, 140, 360, 120};
        p.box(box, PANEL, BORDER);
        const std::string& name = d.name();
        p.line(116, 150, 24, p.fit("\"" + name + "\" already exists.", 13, true, 328, false), 13,
               TEXT, true);
        p.line(116, 176, 24, "Do you want to replace it?", 13, TEXT);
        // This is the part with the id "keep", not the dialog's own Cancel.
        p.button(Rect{252, 216, 96, 28}, "Cancel", false);
        p.button(Rect{356, 216, 96, 28}, "Replace", true);
    }
    Picture out;
    out.width = static_cast<uint32_t>(fb.width);
    out.height = static_cast<uint32_t>(fb.height);
    out.pixels = std::move(fb.pixels);
    return out;
}

}  // namespace tavun::ui::file_dialog
