// Golden frames of widget painting: every kind this painter draws itself, in
// its states, at scales 1 and 2, drawn with the built-in glyphs and compared
// exactly with the PNGs in golden/ (a mismatch writes <name>.new.png).
#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

#include "scene.h"
#include "ui/webview/fake_host.h"
#include "ui/webview/webview.h"

using namespace scene;
using tavun::canvas::Framebuffer;

namespace {
constexpr int32_t CW = 80, CH = 60, COLS = 6, ROWS = 4;

// One cell of the grid per case, inset by 6 on every side.
Rect cell(int i) { return {(i % COLS) * CW + 6, (i / COLS) * CH + 6, CW - 12, CH - 12}; }

struct Kinds {
    Scene s;
    WidgetId root;
    std::string image_file;
    std::vector<WidgetId> webviews;

    Kinds() {
        char dir[] = "/tmp/tavun-golden-XXXXXX";
        if (mkdtemp(dir)) {
            image_file = std::string(dir) + "/tiles.png";
            image_codec::RgbaImage img = image_codec::RgbaImage::create(8, 4, 0).value();
            for (uint32_t y = 0; y < 4; ++y)
                for (uint32_t x = 0; x < 8; ++x) img.at(x, y) = ((x + y) % 2) ? 0xFF2563EBu : 0xFFF59E0Bu;
            std::ofstream(image_file, std::ios::binary) << image_codec::encode_png(img).value();
        }
        auto& r = s.add(kinds::Stack{}, {0, 0, CW * COLS, CH * ROWS});
        root = r.id;
        int i = 0;
        // Boxes: fill, border, radius and shadow; hover fill; disabled.
        {
            auto& c = s.add(kinds::Column{}, cell(i++), root);
            c.style.colors[0] = 0xFFDBEAFEu;
            c.style.border_width = 2;
            c.style.radius = 8;
            c.style.elevation = 6;
        }
        {
            auto& c = s.add(kinds::Container{}, cell(i++), root);
            c.style.colors[0] = 0xFFE2E8F0u;
            c.style.colors[3] = 0xFF86EFACu;
            c.style.radius = 4;
            s.ctx.hovered = c.id;
        }
        {
            auto& c = s.add(kinds::Container{}, cell(i++), root);
            c.style.colors[0] = 0xFF7C3AEDu;
            c.enabled = false;
        }
        {  // A Stack clips a child that overflows it.
            const Rect r0 = cell(i++);
            auto& st = s.add(kinds::Stack{}, r0, root);
            st.style.colors[0] = 0xFFFEF3C7u;
            auto& ch = s.add(kinds::Container{}, {r0.x + 30, r0.y + 10, 80, 20}, st.id);
            ch.style.colors[0] = 0xC0DC2626u;
        }
        {  // Half opacity over a subtree.
            const Rect r0 = cell(i++);
            auto& c = s.add(kinds::Column{}, r0, root);
            c.style.colors[0] = 0xFF0F172Au;
            c.style.opacity = 0.5f;
            auto& t = s.add(kinds::Text{"faded", 14, false}, {r0.x, r0.y, r0.width, r0.height}, c.id);
            t.style.colors[1] = 0xFFFFFFFFu;
        }
        {
            auto& t = s.add(kinds::Text{"two lines centred", 12, false}, cell(i++), root);
            t.style.text_align = 1;
            t.style.colors[0] = 0xFFF1F5F9u;
            t.style.padding = {2, 4, 2, 4};
        }
        {
            auto& t = s.add(kinds::Text{"Bold", 16, true}, cell(i++), root);
            t.style.underline = true;
            t.style.text_align = 2;
            t.style.colors[1] = 0xFFB91C1Cu;
        }
        {
            std::vector<RichSpan> spans(3);
            spans[0].text = "Rich ";
            spans[1].text = "link";
            spans[1].on_click = Pval{0, TAVUN_T_NULL};
            spans[2].text = " red big";
            spans[2].color = 0xFFDC2626u;
            spans[2].size = 16;
            spans[2].bold = true;
            s.add(kinds::RichText{spans}, cell(i++), root);
        }
        s.add(kinds::Link{"Link", "", {}}, cell(i++), root);
        {
            auto& l = s.add(kinds::Link{"Focused", "", {}}, cell(i++), root);
            s.ctx.focus = l.id;
            s.ctx.focus_visible = true;
        }
        {
            const Rect r0 = cell(i++);
            auto& row = s.add(kinds::Row{}, r0, root);
            s.add(kinds::Divider{false}, {r0.x, r0.y, r0.width / 2, r0.height}, row.id);
            auto& v = s.add(kinds::Divider{true}, {r0.x + r0.width / 2, r0.y, r0.width / 2, r0.height}, row.id);
            v.style.colors[1] = 0xFF2563EBu;
        }
        {
            auto& ic = s.add(kinds::Icon{"heart", 32}, cell(i++), root);
            ic.style.colors[1] = 0xFFDB2777u;
        }
        s.add(kinds::Icon{"settings", 20}, cell(i++), root);
        s.add(kinds::Image{"/missing/photo.png", 0, 0, "", Fit::Contain}, cell(i++), root);
        {
            Rect r0 = cell(i++);
            r0.height = 40;
            s.add(kinds::Image{"/missing/short.png", 0, 0, "", Fit::Contain}, r0, root);
        }
        {
            auto& im = s.add(kinds::Image{"/missing/x.png", 0, 0, "color:ff10b981", Fit::Contain}, cell(i++), root);
            im.style.radius = 10;
        }
        s.add(kinds::Image{image_file, 0, 0, "", Fit::Contain}, cell(i++), root);
        {
            auto& im = s.add(kinds::Image{image_file, 0, 0, "", Fit::Cover}, cell(i++), root);
            im.style.radius = 12;
        }
        s.add(kinds::CameraView{}, cell(i++), root);
        s.add(kinds::Video{}, cell(i++), root);
        {  // A web view without an engine: its warning icon.
            auto& wv = s.add(kinds::WebView{}, cell(i++), root);
            webview::view(s.ctx, wv.id);
            webviews.push_back(wv.id);
        }
        {  // A vertical scroll view with its bar shown, scrolled down.
            const Rect r0 = cell(i++);
            kinds::ScrollView k;
            k.content_height = 200;
            k.scroll_y = 50;
            auto& sv = s.add(k, r0, root);
            sv.vertical_scrollbar_visible = true;
            sv.style.border_width = 1;
            auto& t = s.add(kinds::Text{"scrolled content that wraps over lines", 12, false},
                            {r0.x, r0.y - 50, r0.width, 200}, sv.id);
            t.style.colors[0] = 0xFFECFDF5u;
        }
        {  // Side-by-side panes with the handle being dragged.
            const Rect r0 = cell(i++);
            kinds::SplitView k;
            k.ratio = 0.3f;
            auto& sp = s.add(k, r0, root);
            const int32_t pos = int32_t(0.3f * float(r0.width - 6));
            auto& a = s.add(kinds::Container{}, {r0.x, r0.y, pos, r0.height}, sp.id);
            a.style.colors[0] = 0xFFFDE68Au;
            auto& b = s.add(kinds::Container{}, {r0.x + pos + 6, r0.y, r0.width - pos - 6, r0.height}, sp.id);
            b.style.colors[0] = 0xFFBFDBFEu;
            std::get<kinds::SplitView>(sp.kind).first = a.id;
            std::get<kinds::SplitView>(sp.kind).second = b.id;
            // As a press on the handle starts the drag.
            s.ctx.drag = PointerDrag{.kind = PointerDrag::SplitDivider, .widget = sp.id};
            s.ctx.drag_kind = PointerDrag::SplitDivider;
        }
        {  // A focused text field's box (its content is drawn elsewhere).
            Rect r0 = cell(i++);
            r0.y += 10;
            r0.height = 28;
            s.add(kinds::TextField{}, r0, root);
        }
    }
    ~Kinds() {
        for (WidgetId id : webviews) webview::remove(id);
        if (image_file.empty()) return;
        std::remove(image_file.c_str());
        rmdir(image_file.substr(0, image_file.rfind('/')).c_str());
    }
};
}  // namespace

TEST(WidgetGolden, EveryKindAtScales1And2) {
    font::use_fonts("none");
    Kinds k;
    for (float scale : {1.0f, 2.0f}) {
        const int32_t s = int32_t(scale);
        Framebuffer fb = canvas_of(CW * COLS * s, CH * ROWS * s, theme::light().background);
        paint_at(k.s, fb, scale, k.root);
        expect_golden(fb, "kinds_x" + std::to_string(s));
    }
}

// Scale 1.5: logical edges land on half device pixels and are rounded.
TEST(WidgetGolden, FractionalScale) {
    font::use_fonts("none");
    Kinds k;
    Framebuffer fb = canvas_of(CW * COLS * 3 / 2, CH * ROWS * 3 / 2, theme::light().background);
    paint_at(k.s, fb, 1.5f, k.root);
    expect_golden(fb, "kinds_x1_5");
}

// The same kinds on the dark palette at scale 1.
TEST(WidgetGolden, DarkTheme) {
    font::use_fonts("none");
    Kinds k;
    Framebuffer fb = canvas_of(CW * COLS, CH * ROWS, theme::dark().background);
    paint_at(k.s, fb, 1.0f, k.root, theme::dark());
    expect_golden(fb, "kinds_dark");
}

// Web views as the frame shows them: the placeholder's status line for a
// failed, an addressed and a blank view (the built-in glyphs have no "…"
// for the loading text), the short forms without
// a status line, the white backing under a shown page and the page's
// snapshot under an overlay.
TEST(WidgetGolden, WebViewStates) {
    font::use_fonts("none");
    Scene s;
    auto& root = s.add(kinds::Stack{}, {0, 0, 460, 560});
    std::vector<WidgetId> ids;
    auto add = [&](Rect r, bool headless) -> webview::View& {
        auto& n = s.add(kinds::WebView{}, r, root.id);
        ids.push_back(n.id);
        s.ctx.headless = headless;
        return *webview::view(s.ctx, n.id);
    };
    add({10, 10, 440, 100}, false);  // no engine
    add({10, 120, 215, 100}, true).url = "https://example.test/a";
    add({235, 120, 215, 100}, true);
    add({10, 230, 215, 90}, true).url = "https://example.test/b";  // too low for the status line
    {  // The style's background and a radius of 7 or more.
        webview::View& v = add({235, 230, 215, 100}, true);
        v.url = "tavun-applet://local.app/";
        WidgetNode& n = s.get(ids.back());
        n.style.colors[0] = 0xFFFEF3C7u;
        n.style.radius = 14;
    }
    add({10, 340, 140, 20}, false);                                 // the smallest icon
    add({160, 340, 140, 60}, true);
    {
        webview::View& v = add({310, 340, 140, 100}, true);
        v.host = std::make_shared<webview::FakeHost>();
    }
    {
        webview::View& v = add({10, 410, 290, 140}, true);
        v.host = std::make_shared<webview::FakeHost>();
        v.covered = true;
        image_codec::RgbaImage img = image_codec::RgbaImage::create(4, 2, 0).value();
        for (uint32_t y = 0; y < 2; ++y)
            for (uint32_t x = 0; x < 4; ++x) img.at(x, y) = ((x + y) % 2) ? 0xFF2563EBu : 0xFF10B981u;
        v.snapshot = img;
    }
    for (float scale : {1.0f, 2.0f}) {
        const int32_t k = int32_t(scale);
        Framebuffer fb = canvas_of(460 * k, 560 * k, theme::light().background);
        paint_at(s, fb, scale, root.id);
        expect_golden(fb, "webview_x" + std::to_string(k));
    }
    for (WidgetId id : ids) webview::remove(id);
}
