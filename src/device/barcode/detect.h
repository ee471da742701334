// device::barcode::detect: the first stages of reading codes from a
// picture: the luminance plane, the dark/light bitmap (8x8 block thresholds
// smoothed over 5x5 blocks, or one global threshold for small pictures), the
// run lengths of one bitmap row, the QR finder-pattern centres and their
// ranked triples, and the perspective sampling of QR grids from a triple.
// All of them are pure functions of their inputs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tavun::device::barcode::detect {

struct Bitmap {
    uint64_t width = 0;
    uint64_t height = 0;
    std::vector<uint8_t> bits;  // 1 dark, 0 light
    uint8_t at(uint64_t x, uint64_t y) const { return bits[y * width + x]; }
    Bitmap inverted() const;
};

// 0xAARRGGBB pixels -> luminance 0 (black) to 255 (white); alpha below 128 is white.
std::vector<uint8_t> luminance(std::span<const uint32_t> pixels);
Bitmap binarize(std::span<const uint8_t> plane, uint64_t width, uint64_t height);
// Alternating run lengths of one row, starting and ending with a light run.
std::vector<uint32_t> row_runs(const Bitmap& bm, uint64_t row, bool reversed);

struct Center {
    float x = 0, y = 0;  // pixel (i, j) covers x from i to i + 1
    float size = 0;      // module size in pixels
    uint32_t count = 0;  // detections merged into it
};
using Triple = std::array<Center, 3>;  // top-left, top-right, bottom-left

bool pattern_ok(const uint32_t c[5]);
struct Cross {
    float offset = 0;
    uint32_t total = 0;
};
std::optional<Cross> cross_check(const Bitmap& bm, float sx, float sy, int dx, int dy, uint32_t max_count,
                                 uint32_t reference);
std::vector<Center> find_finders(const Bitmap& bm);
std::vector<Triple> finder_triples(std::span<const Center> finders);

struct Point {
    double x = 0, y = 0;
};
// Plane perspective transform with h33 = 1.
struct Homography {
    double h[8] = {};
    static std::optional<Homography> from(const std::array<Point, 4>& src, const std::array<Point, 4>& dst);
    Point map(double u, double v) const;
};

struct Grid {
    int size = 0;
    std::vector<std::vector<uint8_t>> modules;
    std::array<std::array<float, 2>, 4> corners{};  // (0,0), (n,0), (n,n), (0,n)
};
// Up to three proposals (estimated size, +4, -4) sampled from one triple.
std::vector<Grid> sample_grids(const Bitmap& bm, const Triple& t);

}  // namespace tavun::device::barcode::detect
