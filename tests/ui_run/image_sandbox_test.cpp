// Painting an Image widget and a Canvas drawImage read a named file only
// where the sandbox allows it, as measuring does: a refused file paints
// nothing of its pixels, even once cached.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "canvas/framebuffer.h"
#include "fixture.h"
#include "sandbox/sandbox.h"
#include "ui/api/dispatch.h"
#include "ui/mod/present.h"

using namespace runtest;
namespace fs = std::filesystem;

namespace {

// An 8x8 binary PPM in pure red, a colour nothing else paints.
void write_red(const fs::path& p) {
    std::string s = "P6\n8 8\n255\n";
    for (int i = 0; i < 64; i++) s += std::string("\xff\x00\x00", 3);
    FILE* f = std::fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(s.data(), 1, s.size(), f);
    std::fclose(f);
}

// Red pixels in the window's frame after a render.
size_t red_pixels(WidgetId window) {
    ui_canvas_render(handle_value(window));
    return with_context([&](UiContext& c) -> size_t {
        const canvas::Framebuffer* f = present::frame_of(c, window);
        if (!f) return 0;
        size_t n = 0;
        for (uint32_t px : f->pixels)
            if ((px & 0xFFFFFFu) == 0xFF0000u || (px & 0xFFFFFFu) == 0x0000FFu) n++;  // either channel order
        return n;
    });
}

// A window showing the file through an Image widget or a Canvas drawImage.
WidgetId show(const std::string& path, bool canvas) {
    WidgetId window = make(WidgetKind::Window);
    WidgetId w = make(canvas ? WidgetKind::Canvas : WidgetKind::Image);
    with_context([&](UiContext& c) {
        std::get<kinds::Window>(c.find(window)->kind).content = w;
        c.adopt(window, w);
        if (!canvas) {
            auto& k = std::get<kinds::Image>(c.find(w)->kind);
            k.source = path;
            k.width = k.height = 40;
            k.fit = Fit::Fill;
        } else {
            auto& k = std::get<kinds::Canvas>(c.find(w)->kind);
            k.width = k.height = 100;
        }
    });
    if (canvas) {
        Pval args[] = {value::from_str(path), value::integer(4), value::integer(4), value::integer(40),
                       value::integer(40)};
        api::call_widget_method(w, "drawImage", args, 5, handle_value(w));
    }
    return window;
}

TEST(UiImageSandbox, PaintAndDrawImageReadOnlyWhatTheSandboxAllows) {
    char tmpl[] = "/tmp/ui-paint-image-XXXXXX";
    const fs::path base = fs::canonical(mkdtemp(tmpl));
    fs::create_directories(base / "box");
    write_red(base / "box" / "in.ppm");
    write_red(base / "out.ppm");
    const std::string in = (base / "box" / "in.ppm").string(), out = (base / "out.ppm").string();
    for (bool canvas : {false, true}) {
        on_fresh_thread([&] {
            SCOPED_TRACE(canvas ? "Canvas drawImage" : "Image widget");
            // Unconfined, the outside file paints (and enters the cache).
            EXPECT_GT(red_pixels(show(out, canvas)), 0u);
            setenv("TAVUN_SANDBOX_DIR", (base / "box").c_str(), 1);
            sandbox::reload_root_for_tests();
            EXPECT_GT(red_pixels(show(in, canvas)), 0u);
            EXPECT_EQ(red_pixels(show(out, canvas)), 0u);
            EXPECT_EQ(red_pixels(show((base / "box" / ".." / "out.ppm").string(), canvas)), 0u);
            unsetenv("TAVUN_SANDBOX_DIR");
            sandbox::reload_root_for_tests();
        });
    }
    fs::remove_all(base);
}

}  // namespace
