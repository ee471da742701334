// Anti-aliased rounded fills against the rule worked out pixel by pixel
// (straight parts blended whole, corner pixels by coverage r - d + 1/2 of
// the distance d of their centre from the corner centre), and a fill
// beneath an opaque box leaving out only what the box overwrites.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "canvas/framebuffer.h"

using tavun::canvas::Clip;
using tavun::canvas::Framebuffer;
using tavun::canvas::OpaqueCover;

namespace {

Framebuffer striped(int32_t w, int32_t h) {
    Framebuffer fb = std::move(Framebuffer::create(w, h).value());
    for (size_t i = 0; i < fb.pixels.size(); i++) fb.pixels[i] = 0xFF000000u | uint32_t(i * 2654435761u >> 8);
    return fb;
}

// The rounded fill of (x, y, w, h, radius) computed one pixel at a time.
void reference_fill(Framebuffer& fb, int32_t x, int32_t y, int32_t w, int32_t h, int32_t radius, uint32_t colour) {
    const int32_t r = std::min({radius, w / 2, h / 2});
    for (int32_t py = std::max(y, fb.clip.y0); py < std::min(y + h, fb.clip.y1); py++)
        for (int32_t px = std::max(x, fb.clip.x0); px < std::min(x + w, fb.clip.x1); px++) {
            uint32_t a = colour >> 24;
            if (r >= 2) {
                const bool left = px < x + r, right = px >= x + w - r, top = py < y + r, bottom = py >= y + h - r;
                if ((left || right) && (top || bottom)) {
                    const float cx = static_cast<float>(left ? x + r : x + w - r);
                    const float cy = static_cast<float>(top ? y + r : y + h - r);
                    const float dx = static_cast<float>(px) - cx + 0.5f, dy = static_cast<float>(py) - cy + 0.5f;
                    const float cov = static_cast<float>(r) - std::sqrt(dx * dx + dy * dy) + 0.5f;
                    if (!(cov > 0.0f)) continue;
                    a = static_cast<uint32_t>(std::min(std::round(std::min(cov, 1.0f) * static_cast<float>(a)), 255.0f));
                    if (a == 0) continue;
                }
            }
            uint32_t& p = fb.pixels[size_t(py) * size_t(fb.width) + size_t(px)];
            p = Framebuffer::blend(p, colour, a);
        }
}

struct Case {
    int32_t x, y, w, h, radius;
    uint32_t colour;
    Clip clip;
};

const Case CASES[] = {
    {3, 4, 60, 40, 12, 0x80336699u, {0, 0, 80, 60}},
    {3, 4, 60, 40, 12, 0xFF336699u, {0, 0, 80, 60}},
    {-5, 10, 70, 30, 40, 0x20FF0000u, {0, 0, 80, 60}},     // radius past half the height
    {10, 5, 50, 50, 25, 0xC000FF00u, {12, 9, 47, 31}},     // clipped through the corners
    {0, 0, 80, 60, 2, 0x400000FFu, {0, 0, 80, 60}},
    {20, 20, 7, 9, 3, 0xFF123456u, {0, 0, 80, 60}},
    {1, 1, 78, 58, 29, 0x01ABCDEFu, {0, 0, 80, 60}},
};

TEST(RoundedFill, MatchesThePixelRuleExactly) {
    for (const Case& c : CASES) {
        Framebuffer got = striped(80, 60), want = striped(80, 60);
        got.clip = want.clip = c.clip;
        got.fill_rounded_rect_aa(c.x, c.y, c.w, c.h, c.radius, c.colour);
        reference_fill(want, c.x, c.y, c.w, c.h, c.radius, c.colour);
        EXPECT_EQ(got.pixels, want.pixels) << c.x << "," << c.y << " " << c.w << "x" << c.h << " r" << c.radius;
    }
}

TEST(RoundedFill, AFillBeneathAnOpaqueBoxEndsTheSame) {
    for (const Case& c : CASES)
        for (int32_t grow : {0, 3, 9}) {
            const OpaqueCover box{c.x + grow, c.y + grow, std::max(c.w - 2 * grow, 1), std::max(c.h - 2 * grow, 1),
                                  c.radius};
            Framebuffer got = striped(80, 60), want = striped(80, 60);
            got.clip = want.clip = c.clip;
            // The shadow-like fill a little larger than the box, then the box.
            got.fill_rounded_rect_aa_under(c.x - 2, c.y - 1, c.w + 4, c.h + 5, c.radius + 2, c.colour & 0x7FFFFFFFu,
                                           box);
            want.fill_rounded_rect_aa(c.x - 2, c.y - 1, c.w + 4, c.h + 5, c.radius + 2, c.colour & 0x7FFFFFFFu);
            for (Framebuffer* fb : {&got, &want})
                fb->fill_rounded_rect_aa(box.x, box.y, box.w, box.h, box.radius, 0xFF00AA55u);
            EXPECT_EQ(got.pixels, want.pixels) << c.x << "," << c.y << " grow " << grow;
        }
}

}  // namespace
