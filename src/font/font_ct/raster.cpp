// The area-accumulating scan converter (see raster.h).
#include "font/font_ct/raster.h"

#include <algorithm>
#include <cmath>

namespace tavun::font::font_ct {

namespace {

// Turns a glyph outline into an 8-bit coverage bitmap. rasterize walks the contours, maps their
// points to pixels with y pointing down, and passes straight edges to Accumulator::line and curves
// to quad, which cuts them into lines. The cells hold changes in coverage, not coverage itself, so
// coverage() runs last and sums each row from left to right. Contours have to be closed, or a
// row's sum would not return to zero right of the shape.
struct P {
    float x, y;
};

// Per row, cell 0 collects everything left of column 0 and cells 1..w the
// columns 0..w-1; contributions at column w and beyond never reach a pixel
// of the bitmap and are dropped.
class Accumulator {
public:
    Accumulator(uint32_t w, uint32_t h) : w_(w), h_(h), cells_(size_t(w + 1) * h, 0.0f) {}

    void line(P p0, P p1) {
        // A horizontal edge spans no height and adds nothing; it would also divide by zero in the
        // slope.
        if (p0.y == p1.y) return;
        float dir = 1.0f;
        if (p0.y > p1.y) {
            std::swap(p0, p1);
            // The swap makes y ascend, and dir remembers the original direction so that opposite
            // edges cancel.
            dir = -1.0f;
        }
        const float dxdy = (p1.x - p0.x) / (p1.y - p0.y);
        const float top = std::max(p0.y, 0.0f);
        // Moves x along the edge to the top of the bitmap: from (2,-1) to (4,1) the slope is 1, so
        // row 0 starts at x = 3.
        float x = p0.x + (top - p0.y) * dxdy;
        const int64_t y_start = static_cast<int64_t>(std::floor(top));
        const int64_t y_end = std::min<int64_t>(h_, static_cast<int64_t>(std::ceil(p1.y)));
        for (int64_t y = y_start; y < y_end; y++) {
            const float fy = static_cast<float>(y);
            const float dy = std::min(fy + 1.0f, p1.y) - std::max(fy, p0.y);
            if (dy <= 0.0f) continue;
            const float xnext = x + dxdy * dy;
            const float d = dy * dir;
            const float x0 = std::min(x, xnext), x1 = std::max(x, xnext);
            const float x0floor = std::floor(x0), x1ceil = std::ceil(x1);
            const int64_t x0i = static_cast<int64_t>(x0floor), x1i = static_cast<int64_t>(x1ceil);
            if (x1i <= x0i + 1) {
                // The edge stays within one column, so its mean x splits d. From x 2.2 to 2.6 over
                // a full row, xmf is 0.4: column 2 gets 0.6 and column 3 gets 0.4, which brings
                // the running sum to 1 from there on.
                const float xmf = 0.5f * (x + xnext) - x0floor;
                add(y, x0i, d - d * xmf);
                add(y, x0i + 1, d * xmf);
            } else {
                // The edge crosses several columns. s is the share of d per full column, a0 and am
                // the triangles in the first and last columns, and the parts add up to d. From x
                // 0.5 to 2.5 with d = 1, s is 0.5 and the cells get 0.0625, 0.4375, 0.4375 and
                // 0.0625.
                const float s = 1.0f / (x1 - x0);
                const float x0f = x0 - x0floor;
                const float a0 = 0.5f * s * (1.0f - x0f) * (1.0f - x0f);
                const float x1f = x1 - x1ceil + 1.0f;
                const float am = 0.5f * s * x1f * x1f;
                add(y, x0i, d * a0);
                if (x1i == x0i + 2) {
                    add(y, x0i + 1, d * (1.0f - a0 - am));
                } else {
                    const float a1 = s * (1.5f - x0f);
                    add(y, x0i + 1, d * (a1 - a0));
                    span(y, x0i + 2, x1i - 1, d * s);
                    const float a2 = a1 + static_cast<float>(x1i - x0i - 3) * s;
                    add(y, x1i - 1, d * (1.0f - a2 - am));
                }
                add(y, x1i, d * am);
            }
            x = xnext;
        }
    }

    std::vector<uint8_t> coverage() const {
        std::vector<uint8_t> out(size_t(w_) * h_);
        for (uint32_t y = 0; y < h_; y++) {
            const float* row = cells_.data() + size_t(y) * (w_ + 1);
            float acc = row[0];
            for (uint32_t x = 0; x < w_; x++) {
                acc += row[x + 1];
                // The absolute value makes either contour direction give ink, and the minimum
                // limits overlapping contours to full ink.
                const float a = std::min(std::fabs(acc), 1.0f);
                out[size_t(y) * w_ + x] = static_cast<uint8_t>(a * 255.0f + 0.5f);
            }
        }
        return out;
    }

private:
    uint32_t w_, h_;
    std::vector<float> cells_;

    void add(int64_t y, int64_t col, float v) {
        if (col >= int64_t{w_}) return;
        // Column -5 lands in cell 0 and column 0 in cell 1.
        const size_t idx = col < 0 ? 0 : size_t(col) + 1;
        cells_[size_t(y) * (w_ + 1) + idx] += v;
    }
    // add(y, xi, v) for every xi in [from, to) in one step per side.
    void span(int64_t y, int64_t from, int64_t to, float v) {
        if (from >= to) return;
        // Columns left of the bitmap share cell 0, so they are added at once: from -3 to 2 puts 3v
        // in cell 0, then v in columns 0 and 1.
        const int64_t left_end = std::min<int64_t>(to, 0);
        if (from < left_end) add(y, -1, v * static_cast<float>(left_end - from));
        for (int64_t xi = std::max<int64_t>(from, 0); xi < std::min<int64_t>(to, w_); xi++) add(y, xi, v);
    }
};

// Flattens one quadratic piece into lines, fine enough that the curve stays
// within a small fraction of a pixel.
void quad(Accumulator& acc, P a, P c, P b) {
    // The second difference measures the bend and is zero for a control point midway between the
    // ends. The piece count grows with its square root: dd = 3 gives 6 lines. Below the cap of 64
    // this keeps each line within about 1/48 pixel of the curve.
    const float ddx = a.x - 2.0f * c.x + b.x, ddy = a.y - 2.0f * c.y + b.y;
    const float dd = std::sqrt(ddx * ddx + ddy * ddy);
    const int n = std::clamp(static_cast<int>(std::ceil(std::sqrt(dd * 12.0f))), 1, 64);
    P prev = a;
    for (int i = 1; i <= n; i++) {
        const float t = static_cast<float>(i) / static_cast<float>(n), u = 1.0f - t;
        // The last point is b itself, not a computed value, so neighbouring pieces meet without a
        // rounding gap.
        const P q = i == n ? b : P{u * u * a.x + 2 * u * t * c.x + t * t * b.x, u * u * a.y + 2 * u * t * c.y + t * t * b.y};
        acc.line(prev, q);
        prev = q;
    }
}

}  // namespace

std::vector<uint8_t> rasterize(const Outline& o, float scale, float baseline, uint32_t width, uint32_t height) {
    Accumulator acc(width, height);
    auto px = [&](const OutlinePoint& q) { return P{q.x * scale, baseline - q.y * scale}; };
    uint32_t start = 0;
    for (uint32_t end : o.contour_ends) {
        // Ends are inclusive indices. A bad one stops the walk, and the contours before it are
        // still drawn.
        if (end < start || end >= o.points.size()) break;
        const uint32_t n = end - start + 1;
        if (n >= 2) {
            auto at = [&](uint32_t i) { return o.points[start + (i % n)]; };
            // The contour starts on an on-curve point: the first one, else
            // the last one, else the midpoint of the first two off points.
            uint32_t first = 0;
            P begin;
            if (at(0).on) {
                begin = px(at(0));
            } else if (at(n - 1).on) {
                begin = px(at(n - 1));
                first = n - 1;
            } else {
                // With the first and last points both off, the curve passes through the midpoint
                // between them. Setting first to n - 1 makes the loop begin at point 0.
                const P a = px(at(0)), b = px(at(n - 1));
                begin = {(a.x + b.x) * 0.5f, (a.y + b.y) * 0.5f};
                first = n - 1;
            }
            P cur = begin;
            bool have_ctrl = false;
            P ctrl{};
            // Visits n points after first, wrapping round, so the final step handles the point at
            // first itself.
            for (uint32_t k = 1; k <= n; k++) {
                const OutlinePoint& q = at(first + k);
                const P p = px(q);
                const bool closing = k == n;
                if (q.on) {
                    if (have_ctrl) quad(acc, cur, ctrl, closing ? begin : p);
                    else acc.line(cur, closing ? begin : p);
                    cur = closing ? begin : p;
                    have_ctrl = false;
                } else if (have_ctrl) {
                    // Two off points in a row imply an on-curve point halfway between them, which
                    // ends one piece and starts the next.
                    const P mid{(ctrl.x + p.x) * 0.5f, (ctrl.y + p.y) * 0.5f};
                    quad(acc, cur, ctrl, mid);
                    cur = mid;
                    ctrl = p;
                } else {
                    ctrl = p;
                    have_ctrl = true;
                }
                if (closing) {
                    // The last point visited is the starting point again
                    // when the contour began on an on point; otherwise close
                    // the curve back to the start.
                    if (have_ctrl) quad(acc, cur, ctrl, begin);
                    else if (cur.x != begin.x || cur.y != begin.y) acc.line(cur, begin);
                }
            }
        }
        start = end + 1;
    }
    return acc.coverage();
}

}  // namespace tavun::font::font_ct
