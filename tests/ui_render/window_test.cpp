// Window rendering: frame sizes at scales, full repaints, partial repaints
// of random damage on random trees against full repaints of the same state,
// theme changes, translucent backgrounds and the PPM and PNG exports.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "canvas/framebuffer.h"
#include "font/font.h"
#include "image_codec/codec.h"
#include "ui/mod/frame.h"
#include "ui/mod/present.h"
#include "ui/refresh/refresh.h"
#include "ui/render/window.h"
#include "ui/theme/theme.h"
#include "ui/widgets/ops.h"
#include "value/pval.h"

using namespace tavun;
using namespace tavun::ui;

namespace {
// Each test body runs on a thread of its own: a fresh UI context and fresh
// revision counters.
void fresh(const std::function<void()>& body) {
    std::thread t([&] {
        font::use_fonts("none");
        body();
    });
    // The thread holds body by reference, so it has to end before fresh returns. An ASSERT that
    // fails inside a body leaves only that lambda, and the thread still ends normally.
    t.join();
}

WidgetId make(KindData k) { return insert_widget(std::move(k)); }

WidgetId window(int32_t w, int32_t h) {
    kinds::Window k;
    k.width = w;
    k.height = h;
    return make(k);
}

// The plain auto return type drops references, so a rectangle or frame handed out by the callback
// is a copy that outlives the call.
template <class F>
auto ctx(F&& f) {
    return with_context(std::forward<F>(f));
}

// Returns a copy, so a test can hold an earlier frame while later renders change the one in the
// context. It calls render_window directly, so the renderer runs on each call. Marking the frame
// as presented afterwards is what lets present::render treat it as current later on.
canvas::Framebuffer frame(WidgetId w) {
    return ctx([&](UiContext& c) {
        render::render_window(c, w);
        render::mark_presented(c, w);
        return c.framebuffers.at(w);
    });
}

// The damage of a widget in device pixels: its rectangle grown by 6, left
// and top floored, right and bottom ceiled.
canvas::Clip damage_device(const Rect& r, float s) {
    // Rounding outwards keeps device pixels that are only partly covered. A 4 x 4 widget at (9, 9)
    // grows to 3..19; at scale 1.5 that is 4.5..28.5, so the clip is {4, 4, 29, 29}. Near the
    // window's edge the left and top can be negative, as nothing is cut to the frame here.
    const float x0 = float(r.x - 6) * s, y0 = float(r.y - 6) * s;
    const float x1 = float(r.x + r.width + 6) * s, y1 = float(r.y + r.height + 6) * s;
    return {int32_t(std::floor(x0)), int32_t(std::floor(y0)), int32_t(std::ceil(x1)), int32_t(std::ceil(y1))};
}

// The right and bottom edges are exclusive: a clip of {4, 4, 24, 24} holds column 23 but not
// column 24.
bool inside(const canvas::Clip& c, int32_t x, int32_t y) { return x >= c.x0 && x < c.x1 && y >= c.y0 && y < c.y1; }
}  // namespace

TEST(WindowRender, FrameSizeFollowsTheScale) {
    fresh([] {
        const WidgetId w = window(400, 300);
        // Only the scale changes between these frames and no damage is reported, yet each frame
        // has to take the new size: 400 x 300 becomes 800 x 600, then 400 x 300, then 600 x 450.
        ctx([](UiContext& c) { c.scale = 2.0f; });
        canvas::Framebuffer a = frame(w);
        EXPECT_EQ(a.width, 800);
        EXPECT_EQ(a.height, 600);
        ctx([](UiContext& c) { c.scale = 1.0f; });
        canvas::Framebuffer b = frame(w);
        EXPECT_EQ(b.width, 400);
        EXPECT_EQ(b.height, 300);
        EXPECT_EQ(b.pixels, std::vector<uint32_t>(400 * 300, theme::current().background));
        ctx([](UiContext& c) { c.scale = 1.5f; });
        canvas::Framebuffer d = frame(w);
        EXPECT_EQ(d.width, 600);
        EXPECT_EQ(d.height, 450);
    });
}

TEST(WindowRender, AnIdThatNamesNoWindow) {
    fresh([] {
        const WidgetId text = make(kinds::Text{"not a window", 14, false});
        // An id never handed out and the id of a widget of another kind behave alike: each gets a
        // frame of plain background, stored under the id asked for. Its logical size is 400 x 300,
        // hence 800 x 600 at scale 2.
        for (WidgetId id : {WidgetId(987654321), text}) {
            canvas::Framebuffer f = ctx([&](UiContext& c) {
                c.scale = 2.0f;
                render::render_window(c, id);
                return c.framebuffers.at(id);
            });
            EXPECT_EQ(f.width, 800);
            EXPECT_EQ(f.height, 600);
            EXPECT_EQ(f.pixels, std::vector<uint32_t>(800 * 600, theme::current().background));
        }
    });
}

namespace {
// A random tree of the kinds this painter draws, under a window.
struct RandomTree {
    WidgetId win;
    std::vector<WidgetId> all;

    // Takes every choice from the caller's generator, so the order of the pick calls is part of
    // the result: adding or moving one changes all the trees that follow for the same seed.
    RandomTree(std::mt19937& rng, int count) {
        auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        win = window(320, 240);
        const WidgetId root = make(kinds::Column{});
        // The column is the window's single content. The window itself stays out of all, so the
        // test damages and recolours only widgets below it.
        widgets::add_child(win, root);
        std::vector<WidgetId> parents{root};
        all.push_back(root);
        for (int i = 0; i < count; ++i) {
            // parents starts with the root and never shrinks, so the range 0 to size - 1 is valid
            // from the first pass.
            const WidgetId parent = parents[size_t(pick(0, int(parents.size()) - 1))];
            WidgetId id;
            switch (pick(0, 9)) {
            case 0: id = make(kinds::Column{}); break;
            case 1: id = make(kinds::Row{}); break;
            case 2: id = make(kinds::Stack{}); break;
            case 3: id = make(kinds::Text{"some words to wrap here", pick(10, 18), pick(0, 1) == 1}); break;
            case 4: id = make(kinds::Link{"link", "", {}}); break;
            case 5: id = make(kinds::Icon{"star", pick(10, 30)}); break;
            case 6: id = make(kinds::Divider{}); break;
            case 7: id = make(kinds::Image{"", 0, 0, "color:ff00aa88", Fit::Contain}); break;
            case 8: id = make(kinds::Wrap{}); break;
            default: id = make(kinds::Container{}); break;
            }
            // A refused child is left out of all, so whatever the test picks from there hangs in
            // the window's tree. count is therefore an upper limit on the widgets added, not an
            // exact number.
            if (!widgets::add_child(parent, id)) continue;
            all.push_back(id);
            // Reads the variant's index as a WidgetKind, which holds only while the enum lists the
            // kinds in the same order as the variant.
            const WidgetKind k = static_cast<WidgetKind>(ctx([&](UiContext& c) { return c.find(id)->kind.index(); }));
            // (a Container takes one child: a second would orphan the first)
            if (k == WidgetKind::Column || k == WidgetKind::Row || k == WidgetKind::Stack || k == WidgetKind::Wrap)
                parents.push_back(id);
            ctx([&](UiContext& c) {
                WidgetStyle& s = c.find(id)->style;
                // The second draw can overwrite the first: a quarter of the widgets end up
                // translucent, three eighths opaque, and three eighths keep the default colour.
                // The translucent ones matter because a partial repaint that blended them over old
                // pixels without clearing first would differ from the full one.
                if (pick(0, 1)) s.colors[0] = 0xFF000000u | uint32_t(pick(0, 0xFFFFFF));
                if (pick(0, 3) == 0) s.colors[0] = 0x60000000u | uint32_t(pick(0, 0xFFFFFF));
                if (pick(0, 2) == 0) s.width = pick(10, 120);
                if (pick(0, 2) == 0) s.height = pick(10, 80);
                s.radius = pick(0, 2) == 0 ? pick(1, 10) : 0;
                s.elevation = pick(0, 4) == 0 ? pick(1, 4) : 0;  // shadows within the 6-pixel damage margin
                s.border_width = pick(0, 3) == 0 ? 1 : 0;
                s.padding = {pick(0, 6), pick(0, 6), pick(0, 6), pick(0, 6)};
            });
        }
    }
};
}  // namespace

// After damage on one widget, with another widget changed in secret (no
// revision raised), the partial frame equals a full repaint of the new state
// inside the damage and keeps the previous frame everywhere else.
TEST(WindowRender, PartialRepaintMatchesFullRepaintInsideTheDamage) {
    fresh([] {
        // The fixed seed repeats the same trees and rounds on every run with the same standard
        // library. Twelve trees share three scales, four trees each, and six rounds per tree make
        // 72 comparisons.
        std::mt19937 rng(777);
        auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        for (int tree = 0; tree < 12; ++tree) {
            RandomTree t(rng, 40);
            const float scale = std::array<float, 3>{1.0f, 1.5f, 2.0f}[size_t(tree % 3)];
            ctx([&](UiContext& c) { c.scale = scale; });
            // The first frame of a new tree also lays it out, so the rectangles read in the rounds
            // below are set.
            canvas::Framebuffer previous = frame(t.win);
            for (int round = 0; round < 6; ++round) {
                // Both picks come from the same list, so damaged and secret can be one widget, or
                // one can lie within the other. The expectations hold in those cases too, as they
                // go by pixel position and not by widget.
                const WidgetId damaged = t.all[size_t(pick(0, int(t.all.size()) - 1))];
                const WidgetId secret = t.all[size_t(pick(0, int(t.all.size()) - 1))];
                // Writing the field directly tells refresh nothing. The new colour has to show
                // where the damage reaches, since that part is drawn from the current state, and
                // stay hidden elsewhere until the full repaint.
                ctx([&](UiContext& c) { c.find(secret)->style.colors[0] = 0xFF000000u | uint32_t(pick(0, 0xFFFFFF)); });
                // Only a colour has changed in this round, so the rectangle from the last layout
                // is still the one the damage is worked out from.
                const Rect r = ctx([&](UiContext& c) { return c.find(damaged)->rect; });
                ASSERT_TRUE(refresh::damage_widget(damaged).has_value());
                canvas::Framebuffer partial = frame(t.win);
                // The partial frame has to be taken first. A full repaint before it would already
                // show the secret colour everywhere, and the check outside the damage would
                // compare against the wrong state.
                refresh::invalidate_paint();
                canvas::Framebuffer full = frame(t.win);
                ASSERT_EQ(partial.width, full.width);
                const canvas::Clip d = damage_device(r, scale);
                // Counting the wrong pixels gives one message per round with the tree and round
                // number, where an expectation per pixel could print thousands.
                size_t wrong_inside = 0, wrong_outside = 0;
                for (int32_t y = 0; y < full.height; ++y)
                    for (int32_t x = 0; x < full.width; ++x) {
                        const size_t i = size_t(y) * full.width + x;
                        if (inside(d, x, y)) wrong_inside += partial.pixels[i] != full.pixels[i];
                        else wrong_outside += partial.pixels[i] != previous.pixels[i];
                    }
                EXPECT_EQ(wrong_inside, 0u) << "tree " << tree << " round " << round;
                EXPECT_EQ(wrong_outside, 0u) << "tree " << tree << " round " << round;
                // The full repaint is now the frame the context keeps, so it is the base under the
                // next round's partial one.
                previous = full;
            }
        }
    });
}

TEST(WindowRender, WithoutDamageTheFrameIsRepaintedInFull) {
    fresh([] {
        const WidgetId w = window(100, 80);
        const WidgetId box = make(kinds::Container{});
        widgets::add_child(w, box);
        ctx([&](UiContext& c) { c.find(box)->style.colors[0] = 0xFF112233u; });
        EXPECT_EQ(frame(w).pixels[0], 0xFF112233u);
        // The first frame was marked as presented and this change reports no damage. A direct
        // render must still paint everything from the current state and not hand back the kept
        // pixels.
        ctx([&](UiContext& c) { c.find(box)->style.colors[0] = 0xFF445566u; });
        EXPECT_EQ(frame(w).pixels[0], 0xFF445566u) << "nothing pending: not the kept frame";
    });
}

// Damage clips to floored left and top, ceiled right and bottom at 1.5.
TEST(WindowRender, DamageAtFractionalScale) {
    fresh([] {
        const WidgetId w = window(60, 60);
        const WidgetId col = make(kinds::Column{});
        const WidgetId dot = make(kinds::Spacer{});
        widgets::add_child(w, col);
        widgets::add_child(col, dot);
        ctx([&](UiContext& c) {
            c.scale = 1.5f;
            // With this padding the dot lies at (9, 9), far enough from the edges that all four
            // sides of its grown rectangle fall inside the window.
            c.find(col)->style.padding = {9, 0, 0, 9};
            c.find(dot)->style.width = 1;
            c.find(dot)->style.height = 1;
        });
        // Needed before the damage: it lays out the dot so its rectangle can be read, and it gives
        // the partial repaint a frame to keep pixels from.
        frame(w);
        const Rect r = ctx([&](UiContext& c) { return c.find(dot)->rect; });
        ASSERT_EQ(r.x, 9);
        // A new window background shows exactly where the clip lets it.
        ctx([&](UiContext& c) { c.find(w)->style.colors[0] = 0xFF000000u; });
        refresh::damage_widget(dot);
        canvas::Framebuffer f = frame(w);
        // The 3 is 9 - 6 and the 16 is 9 + 1 + 6. The left and top fall on 4.5 and are floored to
        // 4, while the right and bottom are exactly 24.
        const canvas::Clip d{4, 4, 24, 24};  // floor(3 x 1.5), ceil(16 x 1.5)
        for (int32_t y = 0; y < f.height; ++y)
            for (int32_t x = 0; x < f.width; ++x)
                ASSERT_EQ(f.pixels[size_t(y) * f.width + x] == 0xFF000000u, inside(d, x, y)) << x << "," << y;
    });
}

// What renders changed since the desktop view last took it: the whole
// frame after a full repaint, the device damage after a partial one, the
// bounding box of several partial ones, nothing after a frame kept as it
// was; taking it leaves nothing behind.
TEST(WindowRender, TheChangedAreaIsWhatRendersRepainted) {
    fresh([] {
        const WidgetId w = window(60, 60);
        const WidgetId col = make(kinds::Column{});
        const WidgetId a = make(kinds::Spacer{}), b = make(kinds::Spacer{});
        widgets::add_child(w, col);
        widgets::add_child(col, a);
        widgets::add_child(col, b);
        ctx([&](UiContext& c) {
            c.scale = 1.5f;
            c.find(col)->style.padding = {9, 0, 0, 9};
            for (WidgetId id : {a, b}) {
                c.find(id)->style.width = 4;
                c.find(id)->style.height = 4;
            }
            // The gap is wider than the two 6-pixel margins together, so the damage of a and that
            // of b do not overlap and their bounding box is larger than either.
            std::get<kinds::Column>(c.find(col)->kind).spacing = 20;
        });
        // Taking both reads the changed area and clears it, so the order of the take calls below
        // matters: each one sees only what was rendered since the one before.
        auto take = [&] { return ctx([&](UiContext& c) { return render::take_changed(c, w); }); };
        auto same = [](std::optional<canvas::Clip> got, canvas::Clip want) {
            // The test of got comes first, so an empty optional compares as unequal and is not
            // dereferenced.
            return got && got->x0 == want.x0 && got->y0 == want.y0 && got->x1 == want.x1 && got->y1 == want.y1;
        };
        EXPECT_FALSE(take()) << "nothing rendered yet";
        frame(w);
        EXPECT_TRUE(same(take(), canvas::Clip{0, 0, 90, 90})) << "the first frame, whole";
        EXPECT_FALSE(take()) << "taken";

        // The rectangles can be read only after the first frame, which lays out the column.
        const Rect ra = ctx([&](UiContext& c) { return c.find(a)->rect; });
        const Rect rb = ctx([&](UiContext& c) { return c.find(b)->rect; });
        refresh::damage_widget(a);
        frame(w);
        EXPECT_TRUE(same(take(), damage_device(ra, 1.5f)));
        // Two frames, each with its own damage, before the view takes them.
        refresh::damage_widget(a);
        frame(w);
        refresh::damage_widget(b);
        frame(w);
        const canvas::Clip da = damage_device(ra, 1.5f), db = damage_device(rb, 1.5f);
        // With a at (9, 9) and b at (9, 33), the clips are {4, 4, 29, 29} and {4, 40, 29, 65}. The
        // box is {4, 4, 29, 65}, which includes the untouched rows between them.
        EXPECT_TRUE(same(take(), canvas::Clip{std::min(da.x0, db.x0), std::min(da.y0, db.y0),
                                              std::max(da.x1, db.x1), std::max(da.y1, db.y1)}));
        // A frame that is current is not rendered again: nothing changed.
        present::render(w);
        EXPECT_FALSE(take());
        // A full repaint after damage: the whole frame.
        refresh::damage_widget(b);
        refresh::invalidate_paint();
        frame(w);
        EXPECT_TRUE(same(take(), canvas::Clip{0, 0, 90, 90}));
    });
}

// Departure by design: a full repaint stores a translucent background word
// unchanged, a partial one blends it over the kept pixels of the damage.
TEST(WindowRender, TranslucentBackgroundIsBlendedOnlyByPartialRepaints) {
    fresh([] {
        const WidgetId w = window(40, 40);
        const WidgetId col = make(kinds::Column{});
        const WidgetId dot = make(kinds::Spacer{});
        widgets::add_child(w, col);
        widgets::add_child(col, dot);
        ctx([&](UiContext& c) {
            c.find(w)->style.colors[0] = 0x80FF0000u;
            c.find(dot)->style.width = 2;
            c.find(dot)->style.height = 2;
        });
        canvas::Framebuffer full = frame(w);
        EXPECT_EQ(full.pixels[size_t(39) * 40 + 39], 0x80FF0000u);
        refresh::damage_widget(dot);
        canvas::Framebuffer partial = frame(w);
        // The 2 x 2 dot at the origin, grown by 6, reaches to 8, so pixel 0 is inside the damage
        // and the last pixel, (39, 39), is outside. The kept pixel already holds the background
        // word, so the same word is blended over itself, and the expected value comes from blend
        // itself.
        EXPECT_EQ(partial.pixels[0], canvas::Framebuffer::blend(0x80FF0000u, 0x80FF0000u, 0x80));
        EXPECT_EQ(partial.pixels[size_t(39) * 40 + 39], 0x80FF0000u) << "outside the damage";
    });
}

TEST(WindowRender, ThemeChangeRepaintsFullyWithTheNewTokens) {
    fresh([] {
        const theme::Theme before = theme::current();
        const WidgetId w = window(50, 50);
        const WidgetId box = make(kinds::Container{});
        const WidgetId other = window(20, 20);
        widgets::add_child(w, box);
        const int token = *theme::token_index("primary");
        ctx([&](UiContext& c) {
            WidgetStyle& s = c.find(box)->style;
            // The slot holds the colour as the old theme resolves it, next to the token it came
            // from. The token is stored as its index plus one, so index 0 becomes 1 and stays
            // distinct from a zero entry.
            s.colors[0] = theme::token_colour(before, token);
            s.color_tokens[0] = uint8_t(token + 1);
            s.width = 10;
            s.height = 10;
        });
        frame(w);
        // The second window needs a frame painted under the old theme; otherwise its later frame
        // would be a first paint and prove nothing about the change.
        frame(other);
        theme::Theme next = before;
        next.primary = 0xFF123456u;
        next.background = 0xFF010203u;
        theme::set(next);
        // Damage is pending on the box alone, so a renderer that looked only at damage would
        // repaint up to 16 pixels and leave (49, 49) in the old background.
        refresh::damage_widget(box);
        canvas::Framebuffer f = frame(w);
        canvas::Framebuffer g = frame(other);
        // f and g are copies, so putting the old theme back before the checks does not alter them.
        theme::set(before);
        EXPECT_EQ(f.pixels[size_t(5) * 50 + 5], 0xFF123456u) << "the token follows the theme";
        EXPECT_EQ(f.pixels[size_t(49) * 50 + 49], 0xFF010203u) << "in full, not only the damage";
        EXPECT_EQ(g.pixels[0], 0xFF010203u) << "the other window repaints too";
    });
}

TEST(WindowRender, ExportsCarryTheFrame) {
    fresh([] {
        const WidgetId w = window(30, 20);
        const WidgetId box = make(kinds::Container{});
        widgets::add_child(w, box);
        ctx([&](UiContext& c) {
            c.scale = 2.0f;
            c.find(box)->style.colors[0] = 0xFF336699u;
            c.find(box)->style.width = 5;
        });
        // Nothing has rendered this window yet, so the export has to produce the frame itself.
        const std::string ppm = ctx([&](UiContext& c) { return render::export_ppm(c, w); });
        const std::string head = "P6\n60 40\n255\n";
        ASSERT_EQ(ppm.substr(0, head.size()), head);
        // The header takes 13 bytes and 60 x 40 pixels of three bytes take 7200, so the whole
        // export is 7213 bytes.
        ASSERT_EQ(ppm.size(), head.size() + 60 * 40 * 3);
        // The word 0xFF336699 is written as red, green, blue, and its alpha byte is dropped.
        EXPECT_EQ(ppm.substr(head.size(), 3), "\x33\x66\x99");
        auto png = ctx([&](UiContext& c) { return render::export_png(c, w); });
        ASSERT_TRUE(png.ok());
        auto img = image_codec::decode_png(png.value());
        ASSERT_TRUE(img.ok());
        const canvas::Framebuffer f = ctx([&](UiContext& c) { return c.framebuffers.at(w); });
        EXPECT_EQ(img.value().width, 60u);
        // Compares whole pixel words, so the alpha has to survive the PNG as well as the colours.
        EXPECT_EQ(img.value().pixels, f.pixels);
    });
}

TEST(WindowRender, DestroyingTheWindowDropsItsFrame) {
    fresh([] {
        const WidgetId w = window(10, 10);
        frame(w);
        ctx([&](UiContext& c) {
            // Checked first, so that the zero after destroy means the frame was removed and not
            // that it never existed.
            EXPECT_EQ(c.framebuffers.count(w), 1u);
            widgets::destroy(c, w);
            EXPECT_EQ(c.framebuffers.count(w), 0u);
        });
    });
}

// A widget's image: its device rectangle cut out of its window's frame,
// alpha forced opaque; the window's image is its whole frame.
TEST(WindowRender, WidgetImageCutsTheWidgetOutOfItsWindowsFrame) {
    fresh([] {
        const WidgetId w = window(200, 100);
        const WidgetId col = make(kinds::Column{});
        const WidgetId box = make(kinds::Container{});
        const WidgetId empty = make(kinds::Spacer{});
        widgets::add_child(w, col);
        widgets::add_child(col, box);
        widgets::add_child(col, empty);
        ctx([&](UiContext& c) {
            c.scale = 2.0f;
            WidgetNode& b = *c.find(box);
            b.style.width = 40;
            b.style.height = 20;
            b.style.set_color(0, tavun::value::from_str("#80FF0000"));
            c.find(empty)->style.height = 0;
        });
        // No frame has been rendered so far: asking for the image has to lay out and paint the
        // window first. That is also why the box's rectangle is read only afterwards.
        std::optional<present::WidgetImage> img = present::widget_image(box);
        ASSERT_TRUE(img);
        const Rect r = ctx([&](UiContext& c) { return c.find(box)->rect; });
        EXPECT_EQ(img->width, r.width * 2);
        EXPECT_EQ(img->height, r.height * 2);
        const canvas::Framebuffer f = ctx([&](UiContext& c) { return c.framebuffers.at(w); });
        // Doubling the logical centre, x + width / 2, gives 2x + width, so this needs no division.
        // For a 40 x 20 box the image is 80 x 40 and its centre (40, 20) falls on the same device
        // pixel.
        const uint32_t centre = f.pixels[size_t(r.y * 2 + r.height) * size_t(f.width) + size_t(r.x * 2 + r.width)];
        EXPECT_EQ(img->pixels[size_t(img->height / 2) * size_t(img->width) + size_t(img->width / 2)],
                  centre | 0xFF000000u);
        for (uint32_t p : img->pixels) EXPECT_EQ(p >> 24, 0xFFu);

        std::optional<present::WidgetImage> whole = present::widget_image(w);
        ASSERT_TRUE(whole);
        EXPECT_EQ(whole->width, 400);
        EXPECT_EQ(whole->height, 200);
        std::optional<present::WidgetImage> none = present::widget_image(empty);
        ASSERT_TRUE(none);
        EXPECT_EQ(none->height, 1);  // an empty widget still gives one pixel row
        // A widget that hangs in no window has no frame to be cut from, and an unknown id names no
        // widget; both give an empty result.
        EXPECT_FALSE(present::widget_image(make(kinds::Text{"loose", 14, false})));
        EXPECT_FALSE(present::widget_image(987654321));
    });
}
