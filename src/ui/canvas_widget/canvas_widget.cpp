#include "ui/canvas_widget/canvas_widget.h"

#include <algorithm>
#include <cmath>

#include "image_codec/codec.h"
#include "media_image/gd_image.h"
#include "media_image/image_value.h"
#include "ui/api/args.h"
#include "ui/layout/layout.h"
#include "ui/mod/style.h"
#include "value/convert.h"
#include "value/pval.h"

namespace tavun::ui::canvas_widget {

namespace {

using namespace canvas_ops;

constexpr uint32_t BLACK = 0xFF000000u;

struct Args {
    const Pval* args;
    uint32_t count;

    std::optional<Pval> given(uint32_t i) const {
        if (i >= count || value::is_nullish(args[i])) return std::nullopt;
        return args[i];
    }
    float num(uint32_t i, float fallback = 0.0f) const {
        return static_cast<float>(api::float_arg(args, count, i, fallback));
    }
    uint32_t colour(uint32_t i) const {
        std::optional<Pval> v = given(i);
        if (!v) return BLACK;
        return color_arg(*v).value_or(BLACK);
    }
    bool flag(uint32_t i) const { return api::bool_arg(args, count, i, false); }
    std::string text(uint32_t i) const { return i < count ? value::to_string_lossy(args[i]) : std::string(); }
};

float to_num(Pval v) { return value::is_nullish(v) ? 0.0f : static_cast<float>(value::to_float(v)); }

// A list of (x, y) pairs, or a flat list read two values at a time (an odd
// last value ignored); anything but an array gives no points.
Points points_of(std::optional<Pval> arg) {
    Points out;
    if (!arg || type_code(*arg) != TAVUN_T_ARRAY) return out;
    std::vector<Pval> values = array_values(*arg);
    if (!values.empty() && type_code(values[0]) == TAVUN_T_ARRAY) {
        for (Pval e : values) {
            if (type_code(e) != TAVUN_T_ARRAY) continue;
            std::vector<Pval> xy = array_values(e);
            if (xy.size() >= 2) out.emplace_back(to_num(xy[0]), to_num(xy[1]));
        }
        return out;
    }
    for (size_t i = 0; i + 1 < values.size(); i += 2) out.emplace_back(to_num(values[i]), to_num(values[i + 1]));
    return out;
}

using render::round_sat;

std::optional<CanvasOp> image_op(const Args& a) {
    Pval src = a.count > 0 ? a.args[0] : value::null();
    float x = a.num(1), y = a.num(2);
    double natural_w = 0, natural_h = 0;
    std::optional<CanvasOp> op;
    if (type_code(src) == TAVUN_T_GD_IMAGE) {
        if (media_image::GdImage* gd = media_image::image_of(src)) {
            auto pixels = std::make_shared<const image_codec::RgbaImage>(gd->to_rgba());
            natural_w = pixels->width;
            natural_h = pixels->height;
            op = ImagePixels{std::move(pixels), x, y, 0, 0};
        }
    }
    if (!op) {
        std::string path = value::to_string_lossy(src);
        if (auto img = layout::load_named_image(path)) {
            natural_w = img->width;
            natural_h = img->height;
        }
        op = ImageFile{std::move(path), x, y, 0, 0};
    }
    float w = a.num(3, static_cast<float>(natural_w));
    float h = a.given(4) ? a.num(4)
              : natural_w > 0 ? static_cast<float>(natural_h * w / natural_w)
                              : static_cast<float>(natural_h);
    std::visit(
        [&](auto& o) {
            if constexpr (requires { o.path; } || requires { o.image; }) {
                o.w = w;
                o.h = h;
            }
        },
        *op);
    return op;
}

}  // namespace

std::optional<CanvasOp> op_for(std::string_view n, const Pval* args, uint32_t count) {
    Args a{args, args ? count : 0};
    auto is = [&](std::initializer_list<std::string_view> names) {
        return std::find(names.begin(), names.end(), n) != names.end();
    };
    if (is({"fillrect", "rect"}))
        return FillRect{a.num(0), a.num(1), a.num(2), a.num(3), a.colour(4), a.num(5)};
    if (n == "strokerect")
        return StrokeRect{a.num(0), a.num(1), a.num(2), a.num(3), a.colour(4), a.num(5, 1), a.num(6)};
    if (is({"drawline", "line"})) return Line{a.num(0), a.num(1), a.num(2), a.num(3), a.colour(4), a.num(5, 1)};
    if (is({"fillcircle", "circle"})) return FillCircle{a.num(0), a.num(1), a.num(2), a.colour(3)};
    if (n == "strokecircle") return StrokeCircle{a.num(0), a.num(1), a.num(2), a.colour(3), a.num(4, 1)};
    if (n == "arc") return Arc{a.num(0), a.num(1), a.num(2), a.num(3, 0), a.num(4, 360), a.colour(5), a.num(6, 2)};
    if (is({"polyline", "strokepolygon", "fillpolygon", "polygon", "drawimage", "image"}) && a.count == 0)
        return std::nullopt;
    if (n == "polyline") return Polyline{points_of(a.given(0)), a.colour(1), a.num(2, 1), false};
    if (n == "strokepolygon") return Polyline{points_of(a.given(0)), a.colour(1), a.num(2, 1), true};
    if (is({"fillpolygon", "polygon"})) return FillPolygon{points_of(a.given(0)), a.colour(1)};
    if (is({"filltext", "drawtext", "text"})) {
        int32_t size = std::max(round_sat(api::float_arg(a.args, a.count, 4, 14.0)), 6);
        return FillText{a.text(2), a.num(0), a.num(1), a.colour(3), size, a.flag(5)};
    }
    if (is({"drawimage", "image"})) return image_op(a);
    if (is({"drawarrow", "arrow"}))
        return Arrow{a.num(0), a.num(1), a.num(2), a.num(3), a.num(4, 3), a.colour(5), a.num(6, 14)};
    return std::nullopt;
}

namespace {

struct Replay {
    const render::Painter& p;
    canvas::Framebuffer& fb;
    float s, alpha;
    int32_t X, Y;

    int32_t R(double v) const { return round_sat(v * s); }
    uint32_t fade(uint32_t c) const { return p.faded(c); }
    canvas::PointF dev(float x, float y) const { return {(x + X) * s, (y + Y) * s}; }
    void segment(uint32_t c, canvas::PointF a, canvas::PointF b, float width) const {
        fb.stroke_segment_aa(c, a.x, a.y, b.x, b.y, width * s);
    }
    // The device rectangle of a logical origin and size, each rounded first.
    void device_rect(float x, float y, float w, float h, int32_t& dx, int32_t& dy, int32_t& dw, int32_t& dh) const {
        int32_t x0 = round_sat(x + X), y0 = round_sat(y + Y), w0 = round_sat(w), h0 = round_sat(h);
        int64_t x1 = int64_t{x0} + w0, y1 = int64_t{y0} + h0;
        dx = R(x0);
        dy = R(y0);
        dw = R(static_cast<double>(x1)) - dx;
        dh = R(static_cast<double>(y1)) - dy;
    }
    void blit(const image_codec::RgbaImage& img, float x, float y, float w, float h) const {
        int32_t dx, dy, dw, dh;
        device_rect(x, y, w, h, dx, dy, dw, dh);
        fb.blit_image(img, 0, 0, static_cast<float>(img.width), static_cast<float>(img.height), dx, dy, dw, dh,
                      alpha, 0);
    }

    void operator()(const FillRect& o) const {
        int32_t dx, dy, dw, dh;
        device_rect(o.x, o.y, o.w, o.h, dx, dy, dw, dh);
        fb.fill_rounded_rect_aa(dx, dy, dw, dh, R(round_sat(o.radius)), fade(o.colour));
    }
    void operator()(const StrokeRect& o) const {
        int32_t dx, dy, dw, dh;
        device_rect(o.x, o.y, o.w, o.h, dx, dy, dw, dh);
        int32_t thickness = std::max(R(std::max(round_sat(o.width), 1)), 1);
        fb.stroke_rounded_rect_aa(dx, dy, dw, dh, R(round_sat(o.radius)), thickness, fade(o.colour));
    }
    void operator()(const Line& o) const { segment(fade(o.colour), dev(o.x1, o.y1), dev(o.x2, o.y2), o.width); }
    void operator()(const FillCircle& o) const {
        canvas::PointF c = dev(o.cx, o.cy);
        fb.fill_circle_aa(fade(o.colour), c.x, c.y, o.r * s);
    }
    void operator()(const StrokeCircle& o) const {
        canvas::PointF c = dev(o.cx, o.cy);
        fb.stroke_arc_aa(fade(o.colour), c.x, c.y, o.r * s, o.width * s, 0.0f, 6.2831855f);
    }
    void operator()(const Arc& o) const {
        canvas::PointF c = dev(o.cx, o.cy);
        // The frame buffer takes a start and a sweep; the arc runs from its
        // start angle to its end angle.
        const float start = o.start * 0.017453292f, end = o.end * 0.017453292f;
        fb.stroke_arc_aa(fade(o.colour), c.x, c.y, o.r * s, o.width * s, start, end - start);
    }
    void operator()(const Polyline& o) const {
        const size_t n = o.points.size();
        if (n < 2) return;
        const uint32_t c = fade(o.colour);
        auto p = [&](size_t i) { return dev(o.points[i].first, o.points[i].second); };
        for (size_t i = 1; i < n; i++) segment(c, p(i - 1), p(i), o.width);
        if (o.closed && n >= 3) segment(c, p(n - 1), p(0), o.width);
    }
    void operator()(const FillPolygon& o) const {
        if (o.points.empty()) return;
        std::vector<canvas::PointF> pts;
        pts.reserve(o.points.size());
        for (const auto& [x, y] : o.points) pts.push_back(dev(x, y));
        fb.fill_polygon_aa(pts, fade(o.colour));
    }
    void operator()(const FillText& o) const {
        int32_t x0 = round_sat(o.x + X), y0 = round_sat(o.y + Y);
        int32_t size = R(o.size);
        if (size < 7) size = 6;
        fb.draw_text_px(R(x0), R(y0), o.text, size, fade(o.colour), o.bold);
    }
    void operator()(const ImageFile& o) const {
        auto img = layout::load_named_image(o.path);
        if (!img) return;
        blit(*img, o.x, o.y, o.w, o.h);
    }
    void operator()(const ImagePixels& o) const {
        if (o.image) blit(*o.image, o.x, o.y, o.w, o.h);
    }
    void operator()(const Arrow& o) const {
        const float dx = o.x2 - o.x1, dy = o.y2 - o.y1;
        const float len = std::sqrt(dx * dx + dy * dy);
        if (len <= 0.01f) return;
        const float ux = dx / len, uy = dy / len;
        const float h = std::min(o.head, len * 0.5f);
        const uint32_t c = fade(o.colour);
        segment(c, dev(o.x1, o.y1), dev(o.x2 - ux * h * 0.5f, o.y2 - uy * h * 0.5f), o.width);
        constexpr float COS = 0.88294756f, SIN = 0.46947157f;
        // u turned by +28 and -28 degrees.
        const float ax = ux * COS - uy * SIN, ay = ux * SIN + uy * COS;
        const float bx = ux * COS + uy * SIN, by = -ux * SIN + uy * COS;
        std::vector<canvas::PointF> tri{dev(o.x2, o.y2), dev(o.x2 - h * ax, o.y2 - h * ay),
                                        dev(o.x2 - h * bx, o.y2 - h * by)};
        fb.fill_polygon_aa(tri, c);
    }
};

}  // namespace

void paint(render::Painter& p, const Rect& r, const CanvasOp* ops, size_t count) {
    Replay rp{p, p.fb, p.scale, p.opacity, r.x, r.y};
    const canvas::Clip saved = p.fb.clip;
    const int32_t x0 = rp.R(r.x), y0 = rp.R(r.y);
    const int32_t x1 = rp.R(int64_t{r.x} + r.width), y1 = rp.R(int64_t{r.y} + r.height);
    canvas::Clip c{std::max(saved.x0, x0), std::max(saved.y0, y0), std::min(saved.x1, x1), std::min(saved.y1, y1)};
    if (c.x1 < c.x0) c.x1 = c.x0;
    if (c.y1 < c.y0) c.y1 = c.y0;
    p.fb.clip = c;
    for (size_t i = 0; i < count; i++) std::visit(rp, ops[i]);
    p.restore_clip(saved);
}

}  // namespace tavun::ui::canvas_widget
