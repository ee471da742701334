// The clipboard for scripts: the static class Clipboard headless (the
// in-process clipboard) and on a desktop (the fake window system's
// pasteboard), text and images.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "errors/errors.h"
#include "image_codec/codec.h"
#include "media_image/image_value.h"
#include "ui/input/clipboard.h"
#include "ui/mod/frame.h"
#include "ui/window_system/fake/fake.h"
#include "value/convert.h"
#include "value/pval.h"

namespace {

using namespace tavun;
using namespace tavun::ui;
namespace ws = tavun::ui::ws;
using media_image::GdImage;

std::string str_of(Pval v) {
    EXPECT_EQ(type_code(v), TAVUN_T_STRING);
    return std::string(value::string_bytes(v));
}

// Calls Clipboard::{method}(args...) the way compiled code does.
Pval call(const char* method, std::initializer_list<Pval> args = {}) {
    std::vector<Pval> a(args);
    return tavun_call_static_dynamic("Clipboard", 9, method, std::strlen(method), a.empty() ? nullptr : a.data(),
                                     static_cast<uint32_t>(a.size()));
}

bool truthy(Pval v) {
    EXPECT_EQ(type_code(v), TAVUN_T_BOOL);
    return value::is_truthy(v);
}

Pval image_value(int w, int h, uint32_t fill) {
    GdImage img = GdImage::create(w, h).take();
    for (uint32_t& p : img.pixels) p = fill;
    return media_image::new_image_value(std::move(img));
}

// A fresh thread (a UI context of its own), headless or on the fake's
// pasteboard, with the in-process clipboard emptied.
void on_thread(bool headless, const std::function<void(ws::FakeWindowSystem*)>& body) {
    std::thread t([&] {
        input::reset_in_process_clipboard();
        ws::FakeWindowSystem* fake = nullptr;
        if (!headless) {
            auto f = std::make_unique<ws::FakeWindowSystem>();
            fake = f.get();
            ws::install(std::move(f));
        }
        with_context([&](UiContext& c) { c.headless = headless; });
        body(fake);
        ws::install(nullptr);
    });
    t.join();
}

TEST(Clipboard, HeadlessTextAndImageRoundTrips) {
    on_thread(true, [](ws::FakeWindowSystem*) {
        EXPECT_EQ(str_of(call("get")), "");
        EXPECT_TRUE(truthy(call("set", {value::from_str("abc")})));
        // Every reading name, any case.
        for (const char* name : {"get", "READ", "getText", "GetText"}) EXPECT_EQ(str_of(call(name)), "abc") << name;
        EXPECT_TRUE(truthy(call("SETTEXT", {value::integer(42)})));  // converted to a string
        EXPECT_EQ(str_of(call("read")), "42");
        EXPECT_TRUE(truthy(call("write")));  // no argument: the empty text
        EXPECT_EQ(str_of(call("get")), "");
        EXPECT_TRUE(truthy(call("set", {value::null()})));
        EXPECT_EQ(input::in_process_text(), "");

        EXPECT_FALSE(truthy(call("hasImage")));
        EXPECT_EQ(type_code(call("getImage")), TAVUN_T_NULL);
        // Not an image: false, nothing stored.
        EXPECT_FALSE(truthy(call("setImage", {value::from_str("picture.png")})));
        EXPECT_FALSE(truthy(call("hasimage")));

        Pval original = image_value(3, 2, 0xFF102030u);
        EXPECT_TRUE(truthy(call("writeImage", {original})));
        media_image::image_of(original)->pixels[0] = 0xFFFFFFFFu;  // the stored copy does not follow
        EXPECT_TRUE(truthy(call("hasImage")));
        Pval got = call("readImage");
        ASSERT_EQ(type_code(got), TAVUN_T_GD_IMAGE);
        GdImage* g = media_image::image_of(got);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(g->width, 3);
        EXPECT_EQ(g->height, 2);
        EXPECT_EQ(g->pixels[0], 0xFF102030u);
        g->pixels[1] = 0u;  // nor does the stored image follow a read copy
        EXPECT_EQ(media_image::image_of(call("getImage"))->pixels[1], 0xFF102030u);
    });
}

TEST(Clipboard, UnknownMethodsAreRefused) {
    on_thread(true, [](ws::FakeWindowSystem*) {
        Pval r = value::null();
        EXPECT_FALSE(input::call_clipboard_static("clear", nullptr, 0, r));
        EXPECT_FALSE(input::call_clipboard_static("settextlater", nullptr, 0, r));
    });
}

TEST(Clipboard, DesktopTextGoesToBothPlaces) {
    on_thread(false, [](ws::FakeWindowSystem* fake) {
        ASSERT_NE(fake, nullptr);
        call("set", {value::from_str("abc")});
        EXPECT_EQ(fake->pasteboard.at("public.utf8-plain-text"), "abc");
        EXPECT_EQ(input::in_process_text(), "abc");
        EXPECT_EQ(str_of(call("get")), "abc");
        // Another program puts text there: it wins.
        fake->pasteboard["public.utf8-plain-text"] = "from elsewhere \xe4\xb8\xad";
        EXPECT_EQ(str_of(call("get")), "from elsewhere \xe4\xb8\xad");
        // ... and an image in its place: the last text written here reads back.
        fake->pasteboard.clear();
        fake->pasteboard["public.png"] = "\x89PNG...";
        EXPECT_EQ(str_of(call("get")), "abc");
        EXPECT_TRUE(truthy(call("hasImage")));
        // The paste of the keyboard reads the same way, by the hint.
        input::set_headless_hint(false);
        EXPECT_EQ(input::paste_text(), "abc");
        fake->pasteboard["public.utf8-plain-text"] = "pb";
        EXPECT_EQ(input::paste_text(), "pb");
        input::set_headless_hint(true);
        EXPECT_EQ(input::paste_text(), "abc");
        input::set_headless_hint(false);
    });
}

TEST(Clipboard, DesktopImages) {
    on_thread(false, [](ws::FakeWindowSystem* fake) {
        EXPECT_FALSE(truthy(call("hasImage")));
        EXPECT_EQ(type_code(call("getImage")), TAVUN_T_NULL);

        // Written as PNG, read back decoded, pixels as they were.
        Pval img = image_value(4, 3, 0xFF00FF00u);
        media_image::image_of(img)->pixels[5] = 0x80112233u;
        EXPECT_TRUE(truthy(call("setImage", {img})));
        ASSERT_TRUE(fake->pasteboard.count("public.png"));
        EXPECT_EQ(fake->pasteboard.count("public.utf8-plain-text"), 0u);  // the image replaced the text
        EXPECT_FALSE(input::in_process_has_image());                       // the desktop keeps no copy
        auto decoded = image_codec::decode(fake->pasteboard.at("public.png"));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->width, 4u);
        EXPECT_EQ(decoded->pixels, media_image::image_of(img)->output_rgba().pixels);
        Pval back = call("getImage");
        ASSERT_EQ(type_code(back), TAVUN_T_GD_IMAGE);
        GdImage* b = media_image::image_of(back);
        EXPECT_EQ(b->width, 4);
        EXPECT_EQ(b->height, 3);
        EXPECT_EQ(b->pixels, media_image::image_of(img)->output_rgba().pixels);
        EXPECT_EQ(b->resolution_x, 96);
        EXPECT_TRUE(b->is_truecolor());

        // A TIFF the window system converts reads as its PNG.
        fake->pasteboard.clear();
        fake->pasteboard["public.tiff"] = "II*tiff";
        EXPECT_TRUE(truthy(call("hasImage")));
        fake->png_of_image["II*tiff"] = *image_codec::encode_png(media_image::image_of(img)->output_rgba());
        EXPECT_EQ(media_image::image_of(call("getImage"))->width, 4);

        // Bytes that do not decode: null, no exception.
        fake->pasteboard["public.png"] = "\x89PNG\r\n\x1a\n broken";
        EXPECT_EQ(type_code(call("readImage")), TAVUN_T_NULL);

        // A refusing pasteboard: RuntimeException with its text.
        fake->refuse_png = true;
        Pval r = value::null();
        Pval arg[] = {img};
        try {
            input::call_clipboard_static("setimage", arg, 1, r);
            ADD_FAILURE() << "no exception";
        } catch (const errors::Raise& e) {
            EXPECT_EQ(e.class_name(), "RuntimeException");
            EXPECT_EQ(e.message(), "Clipboard: the window system's clipboard refused the image");
        }
    });
}

}  // namespace
