// Binarising, row runs, QR finder detection and ranking, and perspective
// sampling of QR grids.
#include "device/barcode/detect.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavun::device::barcode::detect {

namespace {

// Truncation toward zero into 32 bits: NaN gives 0, values beyond the range saturate.
int32_t sat_i32(double v) {
    // NaN has to be caught first: it fails both comparisons below and would reach a cast that is
    // undefined for it.
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

float dist(const Center& a, const Center& b) { return std::hypot(a.x - b.x, a.y - b.y); }

}  // namespace

// Relies on the bits being exactly 0 or 1, so that XOR with 1 swaps dark and light.
Bitmap Bitmap::inverted() const {
    Bitmap out = *this;
    for (uint8_t& b : out.bits) b ^= 1;
    return out;
}

std::vector<uint8_t> luminance(std::span<const uint32_t> pixels) {
    std::vector<uint8_t> out(pixels.size());
    for (size_t i = 0; i < pixels.size(); ++i) {
        uint32_t p = pixels[i];
        // A pixel whose top byte is below 0x80 counts as white, whatever its colour bits hold.
        if ((p >> 31) == 0) {
            out[i] = 255;
            continue;
        }
        uint32_t r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
        // The weights add up to 1000, so the result stays within 0-255; pure red gives 299 * 255 /
        // 1000 = 76.
        out[i] = static_cast<uint8_t>((299 * r + 587 * g + 114 * b) / 1000);
    }
    return out;
}

// Gives 1 for dark and 0 for light. Small pictures get one threshold for the whole plane; larger
// ones get one per 8x8 block, smoothed over the 5x5 blocks around it, which copes with uneven
// lighting. `plane` must hold width * height values.
Bitmap binarize(std::span<const uint8_t> plane, uint64_t width, uint64_t height) {
    Bitmap bm;
    bm.width = width;
    bm.height = height;
    bm.bits.assign(width * height, 0);
    if (width == 0 || height == 0) return bm;
    // From 40 pixels on there are at least five blocks each way, which the 5x5 window below needs.
    if (width < 40 || height < 40) {
        uint8_t lo = 255, hi = 0;
        for (uint8_t v : plane) {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        // Halfway between the extremes: 20 and 220 give 120. With the strict comparison below, a
        // picture of one single value comes out all light.
        uint32_t t = (uint32_t{lo} + hi) / 2;
        for (size_t i = 0; i < bm.bits.size(); ++i) bm.bits[i] = plane[i] < t ? 1 : 0;
        return bm;
    }
    // Rounded up, so a partial block at the right or bottom edge gets a threshold of its own.
    const uint64_t cols = (width + 7) / 8, rows = (height + 7) / 8;
    std::vector<uint32_t> T(cols * rows, 0);
    for (uint64_t by = 0; by < rows; ++by)
        for (uint64_t bx = 0; bx < cols; ++bx) {
            uint32_t sum = 0, lo = 255, hi = 0, n = 0;
            for (uint64_t y = by * 8; y < std::min(height, by * 8 + 8); ++y)
                for (uint64_t x = bx * 8; x < std::min(width, bx * 8 + 8); ++x) {
                    uint32_t v = plane[y * width + x];
                    sum += v;
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                    ++n;
                }
            uint32_t t = sum / n;
            // With so little contrast the block is probably all paper or all ink, and its mean
            // would split it on noise. Half its minimum takes it for paper at first.
            if (hi - lo < 25) {
                t = lo / 2;
                if (by > 0 && bx > 0) {
                    // The left, upper and upper-left blocks are already done in this scan order;
                    // the left one counts twice. If the block is darker than their blend it is
                    // taken for ink: a flat block at 30 among thresholds of 100 gets 100 instead
                    // of 15.
                    uint32_t a = (2 * T[by * cols + bx - 1] + T[(by - 1) * cols + bx] + T[(by - 1) * cols + bx - 1]) / 4;
                    if (lo < a) t = a;
                }
            }
            T[by * cols + bx] = t;
        }
    // The window centre stays two blocks away from the borders, so all 25 blocks exist and edge
    // blocks share the nearest full window. The floor of 2 keeps the clamp's bounds in order.
    const int64_t maxc = std::max<int64_t>(static_cast<int64_t>(cols) - 3, 2);
    const int64_t maxr = std::max<int64_t>(static_cast<int64_t>(rows) - 3, 2);
    for (uint64_t by = 0; by < rows; ++by)
        for (uint64_t bx = 0; bx < cols; ++bx) {
            int64_t cx = std::clamp<int64_t>(static_cast<int64_t>(bx), 2, maxc);
            int64_t cy = std::clamp<int64_t>(static_cast<int64_t>(by), 2, maxr);
            uint32_t sum = 0;
            for (int64_t yy = cy - 2; yy <= cy + 2; ++yy)
                for (int64_t xx = cx - 2; xx <= cx + 2; ++xx) sum += T[static_cast<size_t>(yy) * cols + static_cast<size_t>(xx)];
            uint32_t threshold = sum / 25;
            for (uint64_t y = by * 8; y < std::min(height, by * 8 + 8); ++y)
                for (uint64_t x = bx * 8; x < std::min(width, bx * 8 + 8); ++x)
                    bm.bits[y * width + x] = plane[y * width + x] <= threshold ? 1 : 0;
        }
    return bm;
}

// Runs alternate starting with light, so light lengths sit at even indexes and dark ones at odd. A
// leading 0 stands in when the row starts dark, and a closing 0 when it ends dark: pixels 1 1 0 1
// give 0, 2, 1, 1, 0.
std::vector<uint32_t> row_runs(const Bitmap& bm, uint64_t row, bool reversed) {
    std::vector<uint32_t> runs;
    uint8_t colour = 0;
    uint32_t count = 0;
    const uint8_t* p = bm.bits.data() + row * bm.width;
    for (uint64_t k = 0; k < bm.width; ++k) {
        // `reversed` reads the row from right to left without copying it.
        uint8_t v = p[reversed ? bm.width - 1 - k : k];
        if (v == colour) {
            ++count;
        } else {
            runs.push_back(count);
            colour = v;
            count = 1;
        }
    }
    runs.push_back(count);
    if (colour == 1) runs.push_back(0);
    return runs;
}

// Tests five runs for the 1:1:3:1:1 proportions of a finder. One module is a seventh of the total;
// the thin runs may be off by less than half a module and the centre by less than one and a half.
// Runs 3, 2, 6, 2, 2 pass (module 2.14, error 0.86 against 1.07), while 4, 2, 6, 2, 2 fail.
bool pattern_ok(const uint32_t c[5]) {
    uint32_t total = 0;
    for (int i = 0; i < 5; ++i) {
        if (c[i] == 0) return false;
        total += c[i];
    }
    if (total < 7) return false;
    float m = static_cast<float>(total) / 7.0f, v = m / 2.0f;
    return std::fabs(m - c[0]) < v && std::fabs(m - c[1]) < v && std::fabs(3 * m - c[2]) < 3 * v &&
           std::fabs(m - c[3]) < v && std::fabs(m - c[4]) < v;
}

// Walks from the start pixel both ways along (dx, dy), counting the centre run, then the light
// ring and the outer dark ring on each side. The result holds the full length in steps and the
// distance from the start pixel to the middle of the centre run, which `find_finders` uses to
// refine its position.
std::optional<Cross> cross_check(const Bitmap& bm, float sx, float sy, int dx, int dy, uint32_t max_count,
                                 uint32_t reference) {
    const int64_t i0 = sat_i32(sx), j0 = sat_i32(sy);
    if (i0 < 0 || j0 < 0) return std::nullopt;
    const int64_t w = static_cast<int64_t>(bm.width), h = static_cast<int64_t>(bm.height);
    if (i0 >= w || j0 >= h) return std::nullopt;
    auto inside = [&](int64_t x, int64_t y) { return x >= 0 && y >= 0 && x < w && y < h; };
    auto dark = [&](int64_t x, int64_t y) { return bm.bits[static_cast<size_t>(y * w + x)] != 0; };
    uint32_t c[5] = {0, 0, 0, 0, 0};
    int64_t x = i0, y = j0;
    while (inside(x, y) && dark(x, y)) {
        ++c[2];
        x -= dx;
        y -= dy;
    }
    // A centre that runs into the picture's edge has no light ring on that side.
    if (!inside(x, y)) return std::nullopt;
    // The limit ends the walk early on long runs. Backwards a ring run may be as long as
    // max_count; forwards it has to be shorter.
    while (inside(x, y) && !dark(x, y) && c[1] <= max_count) {
        ++c[1];
        x -= dx;
        y -= dy;
    }
    if (!inside(x, y) || c[1] > max_count) return std::nullopt;
    while (inside(x, y) && dark(x, y) && c[0] <= max_count) {
        ++c[0];
        x -= dx;
        y -= dy;
    }
    // There is no edge test here, since the outer ring may touch the border of the picture.
    if (c[0] > max_count) return std::nullopt;
    // Counts steps forward from the start pixel, which the backward walk has already counted in
    // c[2]. At the end it is the distance to the first pixel past the outer ring.
    int64_t e = 1;
    x = i0 + dx;
    y = j0 + dy;
    while (inside(x, y) && dark(x, y)) {
        ++c[2];
        x += dx;
        y += dy;
        ++e;
    }
    if (!inside(x, y)) return std::nullopt;
    while (inside(x, y) && !dark(x, y) && c[3] < max_count) {
        ++c[3];
        x += dx;
        y += dy;
        ++e;
    }
    if (!inside(x, y) || c[3] >= max_count) return std::nullopt;
    while (inside(x, y) && dark(x, y) && c[4] < max_count) {
        ++c[4];
        x += dx;
        y += dy;
        ++e;
    }
    if (c[4] >= max_count) return std::nullopt;
    uint32_t total = c[0] + c[1] + c[2] + c[3] + c[4];
    int64_t diff = static_cast<int64_t>(total) - static_cast<int64_t>(reference);
    // The length must be within 40 % of the reference: for 14 that means 9 to 19. The signed
    // 64-bit difference keeps a shorter total from wrapping around.
    if (!(5 * std::llabs(diff) < 2 * static_cast<int64_t>(reference)) || !pattern_ok(c)) return std::nullopt;
    Cross out;
    out.total = total;
    // Stepping back over both rings and half the centre gives its middle. Runs 2, 2, 6, 2, 2
    // entered at the third centre pixel end with e = 8, so the offset is 8 - 2 - 2 - 3 = 1.
    out.offset = static_cast<float>(e) - static_cast<float>(c[4]) - static_cast<float>(c[3]) - static_cast<float>(c[2]) / 2.0f;
    return out;
}

// Scans rows with a five-run state machine in which even states are dark and odd ones light. Each
// candidate is confirmed vertically, horizontally and diagonally, then merged with an earlier
// sighting of the same centre or added as new.
std::vector<Center> find_finders(const Bitmap& bm) {
    std::vector<Center> found;
    const uint64_t w = bm.width, h = bm.height;
    // Tall pictures skip rows to save time: every second row from 600 on and every third from 900
    // on.
    const uint64_t step = h < 300 ? 1 : std::min<uint64_t>(h / 300, 3);
    for (uint64_t y = step / 2; y < h; y += step) {
        uint32_t c[5] = {0, 0, 0, 0, 0};
        int state = 0;
        const uint8_t* row = bm.bits.data() + y * w;
        // The extra step at x == w acts as a light pixel and closes a pattern that ends at the
        // right edge.
        for (uint64_t x = 0; x <= w; ++x) {
            bool dark = x < w && row[x] != 0;
            if (dark) {
                if (state & 1) ++state;
                ++c[state];
                continue;
            }
            if (state & 1) {
                ++c[state];
                continue;
            }
            // Light at the start of a row also lands here and leaves c[0] at 0. `pattern_ok`
            // refuses such a candidate, and the shift below then lines the runs up.
            if (state != 4) {
                ++state;
                ++c[state];
                continue;
            }
            // A candidate ends at this light pixel.
            bool accepted = false;
            if (pattern_ok(c)) {
                const uint32_t total = c[0] + c[1] + c[2] + c[3] + c[4];
                // x is the first pixel after the fifth run, so runs 2, 2, 6, 2, 2 ending before x
                // = 20 have their centre at 20 - 2 - 2 - 3 = 13.
                float cx = static_cast<float>(x) - c[4] - c[3] - static_cast<float>(c[2]) / 2.0f;
                if (auto v = cross_check(bm, cx, static_cast<float>(y), 0, 1, c[2], total)) {
                    float cy = static_cast<float>(y) + v->offset;
                    // Measured again on the refined row, because the scanned row may cross the
                    // finder away from its middle.
                    if (auto hz = cross_check(bm, cx, cy, 1, 0, c[2], total)) {
                        uint32_t e = hz->total;
                        // The offset counts from the whole pixel where the check began, hence the
                        // floor.
                        float cx2 = std::floor(cx) + hz->offset;
                        // The diagonal length in steps depends on how the symbol is turned, so two
                        // references are tried. For e = 14 they are 19 and 14, which together
                        // admit lengths of 9 to 26.
                        bool diag = cross_check(bm, cx2, cy, 1, 1, 2 * c[2], e * 141 / 100).has_value() ||
                                    cross_check(bm, cx2, cy, 1, 1, 2 * c[2], e).has_value();
                        if (diag) {
                            float s = static_cast<float>(e) / 7.0f;
                            bool merged = false;
                            for (Center& f : found) {
                                float d = std::fabs(s - f.size);
                                // Same finder if both coordinates agree within one module and the
                                // sizes are close.
                                if (std::fabs(cy - f.y) <= s && std::fabs(cx2 - f.x) <= s && (d <= 1 || d <= f.size)) {
                                    float n = static_cast<float>(f.count);
                                    // A running mean weighted by earlier sightings: 10 seen twice,
                                    // then 13, gives 11. `count` must be raised after all three
                                    // means are taken.
                                    f.x = (f.x * n + cx2) / (n + 1);
                                    f.y = (f.y * n + cy) / (n + 1);
                                    f.size = (f.size * n + s) / (n + 1);
                                    ++f.count;
                                    merged = true;
                                    break;
                                }
                            }
                            if (!merged) found.push_back({cx2, cy, s, 1});
                            accepted = true;
                        }
                    }
                }
            }
            if (accepted) {
                for (uint32_t& k : c) k = 0;
                state = 0;
            } else {
                // Drops the oldest dark and light run, since the last three may begin the real
                // pattern. Runs 9, 2, 2, 2, 6 become 2, 2, 6, and the current light pixel opens
                // the fourth.
                c[0] = c[2];
                c[1] = c[3];
                c[2] = c[4];
                c[3] = 1;
                c[4] = 0;
                state = 3;
            }
        }
    }
    return found;
}

// Tries each set of three finders as the corners of a symbol and returns the plausible ones, best
// first, each as corner, right-hand and lower finder. Fewer than three finders give an empty list.
std::vector<Triple> finder_triples(std::span<const Center> finders) {
    std::vector<Center> f(finders.begin(), finders.end());
    std::stable_sort(f.begin(), f.end(), [](const Center& a, const Center& b) { return a.count > b.count; });
    // Twelve finders make at most 220 triples; the sort above ensures that the most often sighted
    // ones are kept.
    if (f.size() > 12) f.resize(12);
    struct Ranked {
        float score;
        Triple t;
    };
    std::vector<Ranked> ranked;
    for (size_t i = 0; i < f.size(); ++i)
        for (size_t j = i + 1; j < f.size(); ++j)
            for (size_t k = j + 1; k < f.size(); ++k) {
                const Center &P = f[i], &Q = f[j], &R = f[k];
                float smax = std::max({P.size, Q.size, R.size, 0.0f});
                float smin = std::min({P.size, Q.size, R.size});
                // Finders of one symbol have about the same module size.
                if (smax > 1.5f * smin) continue;
                float pq = dist(P, Q), pr = dist(P, R), qr = dist(Q, R);
                const Center *C, *A, *B;
                // The longest side is the diagonal, so the finder opposite it is the corner C.
                if (qr >= pq && qr >= pr) {
                    C = &P, A = &Q, B = &R;
                } else if (pr < pq) {
                    C = &R, A = &P, B = &Q;
                } else {
                    C = &Q, A = &P, B = &R;
                }
                float a = dist(*C, *A), b = dist(*C, *B), hyp = dist(*A, *B);
                float mx = std::max(a, b);
                // The two legs may differ by a quarter of the longer one, which leaves room for
                // perspective.
                if (std::fabs(a - b) > 0.25f * mx) continue;
                // Checks the right angle by Pythagoras. Legs of 100 call for about 141: a diagonal
                // of 130 passes, one of 120 does not.
                if (std::fabs(hyp - std::sqrt(a * a + b * b)) > 0.12f * hyp) continue;
                // The smallest symbol has its finder centres 14 modules
                // apart. Module sizes come from whole-pixel run totals and
                // err by a pixel in seven, so a bound of exactly 14 would
                // turn away most version 1 symbols seen a little smaller or
                // turned; 12 leaves room for that error.
                if (12 * smax > std::min(a, b)) continue;
                // With y pointing down, a positive cross product means A lies to the right when B
                // lies below: C (0,0), A (10,0), B (0,10) gives 100. Otherwise the two are
                // swapped, as `sample_grids` depends on this order.
                float cross = (A->x - C->x) * (B->y - C->y) - (B->x - C->x) * (A->y - C->y);
                Triple t = cross > 0 ? Triple{*C, *A, *B} : Triple{*C, *B, *A};
                // Lower is better. Unequal sizes and unequal legs add to the score, and each
                // sighting takes off 0.001, so counts mostly settle near ties.
                float score = (smax - smin) / smax + std::fabs(a - b) / mx -
                              0.001f * static_cast<float>(P.count + Q.count + R.count);
                ranked.push_back({score, t});
            }
    // A comparison with NaN counts as equal (not less), so the stable sort keeps the order.
    std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& x, const Ranked& y) { return x.score < y.score; });
    std::vector<Triple> out;
    out.reserve(ranked.size());
    for (const Ranked& r : ranked) out.push_back(r.t);
    return out;
}

// Solves for the perspective mapping that carries the four source points onto the four destination
// points. Each pair contributes two linear equations in the eight unknowns, with the ninth
// coefficient fixed at 1. The result is empty when the points do not determine a mapping, for
// instance with three source points on a line.
std::optional<Homography> Homography::from(const std::array<Point, 4>& src, const std::array<Point, 4>& dst) {
    double a[8][9] = {};
    for (int i = 0; i < 4; ++i) {
        double x = src[i].x, y = src[i].y, u = dst[i].x, v = dst[i].y;
        double* ru = a[2 * i];
        double* rv = a[2 * i + 1];
        ru[0] = x, ru[1] = y, ru[2] = 1, ru[6] = -u * x, ru[7] = -u * y, ru[8] = u;
        rv[3] = x, rv[4] = y, rv[5] = 1, rv[6] = -v * x, rv[7] = -v * y, rv[8] = v;
    }
    for (int col = 0; col < 8; ++col) {
        int pivot = col;
        // Taking the largest remaining value as pivot limits rounding errors and avoids dividing
        // by zero.
        for (int r = col; r < 8; ++r)
            if (std::fabs(a[r][col]) >= std::fabs(a[pivot][col])) pivot = r;
        // Written as a negation so that NaN is refused too.
        if (!(std::fabs(a[pivot][col]) >= 1e-12)) return std::nullopt;
        if (pivot != col)
            for (int k = 0; k < 9; ++k) std::swap(a[pivot][k], a[col][k]);
        // Clears the column above the pivot as well as below it, so no back substitution is
        // needed: line by line, the solution is the last column divided by the diagonal.
        for (int r = 0; r < 8; ++r) {
            if (r == col) continue;
            double f = a[r][col] / a[col][col];
            if (f == 0) continue;
            for (int k = col; k < 9; ++k) a[r][k] -= f * a[col][k];
        }
    }
    Homography hg;
    for (int i = 0; i < 8; ++i) hg.h[i] = a[i][8] / a[i][i];
    return hg;
}

// Nothing guards against w reaching 0; the quotient is then infinite or NaN, which `sample_grids`
// passes through `sat_i32` before using it as a pixel index.
Point Homography::map(double u, double v) const {
    double w = h[6] * u + h[7] * v + 1;
    return {(h[0] * u + h[1] * v + h[2]) / w, (h[3] * u + h[4] * v + h[5]) / w};
}

namespace {

// x and y are the centre in picture coordinates and d2 its squared distance from the expected
// place; they mean something when `found` is set.
struct Candidate {
    bool found = false;
    float x = 0, y = 0, d2 = 0;
};

// Dark run through (x, y) along (dx, dy): dark pixels before and after it.
void dark_run(const Bitmap& bm, int64_t x, int64_t y, int dx, int dy, int64_t& before, int64_t& after) {
    // The pixel (x, y) itself is neither tested nor counted, so the full run is before + after +
    // 1.
    const int64_t w = static_cast<int64_t>(bm.width), h = static_cast<int64_t>(bm.height);
    before = after = 0;
    for (int64_t px = x - dx, py = y - dy; px >= 0 && py >= 0 && px < w && py < h && bm.at(px, py); px -= dx, py -= dy)
        ++before;
    for (int64_t px = x + dx, py = y + dy; px >= 0 && py >= 0 && px < w && py < h && bm.at(px, py); px += dx, py += dy)
        ++after;
}

// The light run starting at (x, y) going (dx, dy): its length in [lo, hi]
// and a dark pixel inside the picture after it.
bool light_run_ok(const Bitmap& bm, int64_t x, int64_t y, int dx, int dy, float lo, float hi) {
    const int64_t w = static_cast<int64_t>(bm.width), h = static_cast<int64_t>(bm.height);
    int64_t n = 0;
    while (x >= 0 && y >= 0 && x < w && y < h && !bm.at(x, y)) {
        ++n;
        x += dx;
        y += dy;
    }
    // Reaching the border means no dark ring follows. A start outside the picture ends here as
    // well.
    if (!(x >= 0 && y >= 0 && x < w && y < h)) return false;
    return static_cast<float>(n) >= lo && static_cast<float>(n) <= hi;
}

// Looks for the alignment pattern around the expected point: a dark centre about one module wide,
// with a light ring of similar width and then dark again, both across and down. Of all matching
// pixels, the one whose centre is nearest to the expectation wins.
Candidate find_alignment(const Bitmap& bm, float ex_f, float ey_f, float c, float lo, float hi) {
    const int64_t w = static_cast<int64_t>(bm.width), h = static_cast<int64_t>(bm.height);
    const int64_t ex = sat_i32(ex_f), ey = sat_i32(ey_f);
    // The window grows from 4 to 16 modules each way and stops at the first size with a match, so
    // a distant lookalike cannot displace a near one.
    for (int factor : {4, 8, 16}) {
        const int64_t r = sat_i32(static_cast<float>(factor) * c);
        // Clipped to the picture; if the expected point is far outside, the range is empty and the
        // loops do not run.
        int64_t y0 = std::max<int64_t>(ey - r, 0), y1 = std::min<int64_t>(ey + r, h - 1);
        int64_t x0 = std::max<int64_t>(ex - r, 0), x1 = std::min<int64_t>(ex + r, w - 1);
        Candidate best;
        for (int64_t l = y0; l <= y1; ++l)
            for (int64_t m = x0; m <= x1; ++m) {
                if (!bm.at(m, l)) continue;
                int64_t left, right, up, down;
                dark_run(bm, m, l, 1, 0, left, right);
                float len = static_cast<float>(left + right + 1);
                if (len < lo || len > hi) continue;
                if (!light_run_ok(bm, m - left - 1, l, -1, 0, lo, hi) || !light_run_ok(bm, m + right + 1, l, 1, 0, lo, hi))
                    continue;
                dark_run(bm, m, l, 0, 1, up, down);
                len = static_cast<float>(up + down + 1);
                if (len < lo || len > hi) continue;
                if (!light_run_ok(bm, m, l - up - 1, 0, -1, lo, hi) || !light_run_ok(bm, m, l + down + 1, 0, 1, lo, hi))
                    continue;
                // Moves from the pixel tested to the middle of its run. For m = 50 with 1 dark
                // pixel to the left and 3 to the right, the run covers 49-53 and its centre is
                // 51.5.
                float cx = static_cast<float>(m) + static_cast<float>(right - left) / 2.0f + 0.5f;
                float cy = static_cast<float>(l) + static_cast<float>(down - up) / 2.0f + 0.5f;
                float d2 = (cx - ex_f) * (cx - ex_f) + (cy - ey_f) * (cy - ey_f);
                if (!best.found || d2 < best.d2) best = {true, cx, cy, d2};
            }
        if (best.found) return best;
    }
    return {};
}

}  // namespace

// Expects the triple as top-left, top-right and bottom-left finder. It estimates the symbol size
// from their distances, then samples one grid per plausible size; the result may be empty.
std::vector<Grid> sample_grids(const Bitmap& bm, const Triple& t) {
    const Center &A = t[0], &B = t[1], &C = t[2];
    const float c = (A.size + B.size + C.size) / 3.0f;
    const float ab = dist(A, B), ac = dist(A, C);
    // Modules between finder centres. The whole symbol is 7 wider, as each centre lies 3.5 modules
    // in from the edge.
    const int32_t k = sat_i32(std::round(((ab + ac) / 2.0f) / c));
    const int64_t k7 = int64_t{k} + 7;
    const int64_t rem = k7 % 4;
    // QR sizes are 17 + 4 * version, so the remainder by 4 must be 1. Distances of 84 at 3 pixels
    // per module give k = 28 and 35 modules, which becomes 33.
    const int64_t d = rem == 0 ? k + 8 : rem == 2 ? k + 6 : rem == 3 ? k + 5 : k + 7;
    // Bounds for a run of one module, widened for blur and whole-pixel counting: 3 pixels per
    // module allow 1.5 to 5.8.
    const float lo = std::max(0.5f * c, 1.0f), hi = 1.6f * c + 1.0f;
    std::vector<Grid> out;
    // The estimate can be one version off, so its neighbours are sampled too, after the likeliest
    // size.
    for (int64_t n : {d, d + 4, d - 4}) {
        if (n < 21 || n > 177) continue;
        const float nf = static_cast<float>(n);
        std::array<Point, 4> src = {Point{3.5, 3.5}, Point{nf - 3.5, 3.5}, Point{3.5, nf - 3.5}, Point{}};
        std::array<Point, 4> dst = {Point{A.x, A.y}, Point{B.x, B.y}, Point{C.x, C.y}, Point{}};
        Candidate al;
        // The 21-module symbol has no alignment pattern.
        if (n > 21) {
            // The alignment centre lies n - 10 modules from the top-left finder centre each way,
            // out of n - 7 between finders. For n = 25 that is 15 / 18 = 0.833 of the way along
            // the diagonal.
            float f = 1.0f - 3.0f / (nf - 7.0f);
            float ex = A.x + f * (B.x + C.x - 2 * A.x), ey = A.y + f * (B.y + C.y - 2 * A.y);
            al = find_alignment(bm, ex, ey, c, lo, hi);
        }
        if (al.found) {
            src[3] = {nf - 6.5, nf - 6.5};
            dst[3] = {al.x, al.y};
        } else {
            // Without an alignment pattern the fourth point completes a parallelogram, so
            // perspective distortion is not corrected.
            src[3] = {nf - 3.5, nf - 3.5};
            dst[3] = {B.x + C.x - A.x, B.y + C.y - A.y};
        }
        std::optional<Homography> hg = Homography::from(src, dst);
        if (!hg) continue;
        Grid g;
        g.size = static_cast<int>(n);
        g.modules.assign(static_cast<size_t>(n), std::vector<uint8_t>(static_cast<size_t>(n), 0));
        const int64_t w = static_cast<int64_t>(bm.width), h = static_cast<int64_t>(bm.height);
        for (int64_t r = 0; r < n; ++r)
            for (int64_t col = 0; col < n; ++col) {
                // Adding 0.5 samples the middle of the module, farthest from its blurred edges.
                Point p = hg->map(static_cast<double>(col) + 0.5, static_cast<double>(r) + 0.5);
                int64_t px = sat_i32(std::floor(p.x)), py = sat_i32(std::floor(p.y));
                // Modules that fall outside the picture keep their initial 0, which is light.
                if (px >= 0 && py >= 0 && px < w && py < h) g.modules[static_cast<size_t>(r)][static_cast<size_t>(col)] = bm.at(px, py);
            }
        // The symbol's outer corners in picture coordinates, in the order top-left, top-right,
        // bottom-right, bottom-left.
        const double corners[4][2] = {{0, 0}, {nf, 0}, {nf, nf}, {0, nf}};
        for (int i = 0; i < 4; ++i) {
            Point p = hg->map(corners[i][0], corners[i][1]);
            g.corners[static_cast<size_t>(i)] = {static_cast<float>(p.x), static_cast<float>(p.y)};
        }
        out.push_back(std::move(g));
    }
    return out;
}

}  // namespace tavun::device::barcode::detect
