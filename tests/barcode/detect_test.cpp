// Binarising, row runs, finder detection and ranking, the homography and
// the grid proposals: the pure stages in front of the QR grid decoder.
#include <gtest/gtest.h>

#include "device/barcode/detect.h"
#include "device/barcode/qr.h"

namespace detect = tavun::device::barcode::detect;
namespace qr = tavun::device::barcode::qr;

namespace {

// A bitmap of a QR symbol at `px` pixels per module with `quiet` light modules around.
detect::Bitmap symbol_bitmap(std::string_view text, int px, int quiet, bool mirrored = false) {
    qr::QrSymbol s = std::get<qr::QrSymbol>(qr::encode(text, qr::Ecl::M));
    const int n = static_cast<int>(s.modules.size()), side = (n + 2 * quiet) * px;
    detect::Bitmap bm;
    bm.width = bm.height = static_cast<uint64_t>(side);
    bm.bits.assign(bm.width * bm.height, 0);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            int mx = x / px - quiet, my = y / px - quiet;
            if (mirrored) mx = n - 1 - mx;
            if (mx >= 0 && my >= 0 && mx < n && my < n)
                bm.bits[static_cast<size_t>(y) * bm.width + static_cast<size_t>(x)] = s.modules[static_cast<size_t>(my)][static_cast<size_t>(mx)];
        }
    return bm;
}

detect::Center at(float x, float y, float size, uint32_t count = 1) { return {x, y, size, count}; }

}  // namespace

TEST(Detect, LuminanceAndBothThresholds) {
    std::vector<uint32_t> px = {0x00000000, 0xFF00FF00, 0xFFFF0000, 0xFF0000FF, 0x7F000000, 0x80000000};
    EXPECT_EQ(detect::luminance(px), (std::vector<uint8_t>{255, 149, 76, 29, 255, 0}));
    // Narrow pictures use one global threshold; equal pixels are all light.
    std::vector<uint8_t> flat(39 * 50, 90);
    detect::Bitmap g = detect::binarize(flat, 39, 50);
    EXPECT_EQ(std::count(g.bits.begin(), g.bits.end(), 1), 0);
    flat[7] = 10;
    g = detect::binarize(flat, 39, 50);
    EXPECT_EQ(std::count(g.bits.begin(), g.bits.end(), 1), 1);
    // The local method: white stays light, black turns dark, flat grey
    // 128 is light.
    std::vector<uint8_t> plane(64 * 64, 255);
    for (int y = 0; y < 64; ++y)
        for (int x = 32; x < 64; ++x) plane[static_cast<size_t>(y * 64 + x)] = x < 48 ? 0 : 128;
    detect::Bitmap l = detect::binarize(plane, 64, 64);
    EXPECT_EQ(l.at(5, 5), 0);
    EXPECT_EQ(l.at(40, 30), 1);
    EXPECT_EQ(l.at(60, 30), 0);
    EXPECT_EQ(l.inverted().at(40, 30), 0);
}

TEST(Detect, RowRuns) {
    detect::Bitmap bm;
    bm.width = 6;
    bm.height = 3;
    bm.bits = {1, 1, 0, 1, 0, 1,  // dark at both ends
               0, 0, 0, 0, 0, 0,  // all light
               0, 1, 1, 1, 0, 0};
    EXPECT_EQ(detect::row_runs(bm, 0, false), (std::vector<uint32_t>{0, 2, 1, 1, 1, 1, 0}));
    EXPECT_EQ(detect::row_runs(bm, 1, false), (std::vector<uint32_t>{6}));
    EXPECT_EQ(detect::row_runs(bm, 2, false), (std::vector<uint32_t>{1, 3, 2}));
    EXPECT_EQ(detect::row_runs(bm, 2, true), (std::vector<uint32_t>{2, 3, 1}));
    bm.width = 0;
    bm.bits.clear();
    EXPECT_EQ(detect::row_runs(bm, 0, false), (std::vector<uint32_t>{0}));
}

TEST(Detect, FindersOfASymbolAndAtTheRightEdge) {
    detect::Bitmap bm = symbol_bitmap("FINDERS", 4, 4);
    std::vector<detect::Center> f = detect::find_finders(bm);
    ASSERT_EQ(f.size(), 3u);
    const float c = (4 + 3.5f) * 4, far = static_cast<float>(bm.width) - c;
    const float want[3][2] = {{c, c}, {far, c}, {c, far}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(f[static_cast<size_t>(i)].x, want[i][0], 1.0f) << i;
        EXPECT_NEAR(f[static_cast<size_t>(i)].y, want[i][1], 1.0f) << i;
        EXPECT_NEAR(f[static_cast<size_t>(i)].size, 4.0f, 0.5f) << i;
        // One finder crossed by many rows is one centre counting them.
        EXPECT_GT(f[static_cast<size_t>(i)].count, 5u);
    }
    // No quiet zone: the right-hand finders touch the last column.
    detect::Bitmap edge = symbol_bitmap("FINDERS", 4, 0);
    EXPECT_EQ(detect::find_finders(edge).size(), 3u);
}

TEST(Detect, TriplesOrderAndRejections) {
    std::vector<detect::Triple> t = detect::finder_triples(std::vector<detect::Center>{at(100, 100, 4), at(300, 100, 4), at(100, 300, 4)});
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0][0].x, 100);
    EXPECT_EQ(t[0][1].x, 300);
    EXPECT_EQ(t[0][2].y, 300);
    // Mirrored, the same three come out top-left, bottom-left, top-right.
    t = detect::finder_triples(std::vector<detect::Center>{at(300, 100, 4), at(100, 100, 4), at(300, 300, 4)});
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0][0].x, 300);
    EXPECT_EQ(t[0][1].y, 300);
    EXPECT_EQ(t[0][2].x, 100);
    EXPECT_TRUE(detect::finder_triples(std::vector<detect::Center>{at(100, 100, 4), at(300, 100, 4)}).empty());
    EXPECT_TRUE(detect::finder_triples(std::vector<detect::Center>{at(100, 100, 4), at(300, 100, 6.5f), at(100, 300, 4)}).empty());
    EXPECT_TRUE(detect::finder_triples(std::vector<detect::Center>{at(100, 100, 4), at(140, 100, 4), at(100, 140, 4)}).empty());
    // A version 1 symbol turned by 6 degrees: centres 14 modules apart and
    // module sizes read a pixel in seven too large still form a triple.
    EXPECT_EQ(detect::finder_triples(std::vector<detect::Center>{at(49.5f, 42.04f, 5), at(119, 49.5f, 5.143f), at(42.5f, 111.5f, 5.143f)}).size(), 1u);
    EXPECT_TRUE(detect::finder_triples(std::vector<detect::Center>{at(100, 100, 4), at(300, 100, 4), at(100, 200, 4)}).empty());
}

TEST(Detect, HomographyAndGridProposals) {
    std::array<detect::Point, 4> sq = {detect::Point{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    std::array<detect::Point, 4> quad = {detect::Point{10, 20}, {110, 25}, {120, 130}, {5, 115}};
    auto h = detect::Homography::from(sq, quad);
    ASSERT_TRUE(h);
    for (size_t i = 0; i < 4; ++i) {
        detect::Point p = h->map(sq[i].x, sq[i].y);
        EXPECT_NEAR(p.x, quad[i].x, 1e-9);
        EXPECT_NEAR(p.y, quad[i].y, 1e-9);
    }
    std::array<detect::Point, 4> line = {detect::Point{0, 0}, {1, 1}, {2, 2}, {3, 3}};
    EXPECT_FALSE(detect::Homography::from(line, quad));
    // Finders 14 modules apart: proposals 21 and 25, and the 21 decodes.
    detect::Bitmap bm = symbol_bitmap("V1", 5, 4);
    std::vector<detect::Triple> t = detect::finder_triples(detect::find_finders(bm));
    ASSERT_FALSE(t.empty());
    std::vector<detect::Grid> grids = detect::sample_grids(bm, t[0]);
    ASSERT_EQ(grids.size(), 2u);
    EXPECT_EQ(grids[0].size, 21);
    EXPECT_EQ(grids[1].size, 25);
    auto r = qr::decode_grid(grids[0].modules, 21);
    ASSERT_TRUE(std::holds_alternative<qr::QrDecoded>(r));
    EXPECT_EQ(std::get<qr::QrDecoded>(r).text, "V1");
    EXPECT_NEAR(grids[0].corners[0][0], 20, 0.5);
    EXPECT_NEAR(grids[0].corners[2][1], 20 + 21 * 5, 0.5);
    // A mirrored symbol samples to the transpose of its grid.
    detect::Bitmap mb = symbol_bitmap("V1", 5, 4, true);
    t = detect::finder_triples(detect::find_finders(mb));
    ASSERT_FALSE(t.empty());
    grids = detect::sample_grids(mb, t[0]);
    ASSERT_FALSE(grids.empty());
    EXPECT_TRUE(std::holds_alternative<std::string>(qr::decode_grid(grids[0].modules, grids[0].size)));
    qr::Rows tr = grids[0].modules;
    for (size_t i = 0; i < tr.size(); ++i)
        for (size_t j = 0; j < tr.size(); ++j) tr[i][j] = grids[0].modules[j][i];
    EXPECT_EQ(std::get<qr::QrDecoded>(qr::decode_grid(tr, grids[0].size)).text, "V1");
}
