// The clipboard for scripts and the keyboard (clipboard.h).
#include "ui/input/clipboard.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "errors/errors.h"
#include "image_codec/codec.h"
#include "media_image/image_value.h"
#include "module/module.h"
#include "ui/cocoa/cocoa.h"
#include "ui/mod/frame.h"
#include "ui/window_system/window_system.h"
#include "value/convert.h"
#include "value/pval.h"
#include "value/utf8.h"
#include "support/script_local.h"

namespace tavun::ui::input {

namespace {

// The script thread's.
const support::ScriptLocal<bool> g_headless_hint;

// Text and image have separate locks, so work on one does not wait for the other. The image is
// const behind a shared pointer: setting one swaps the pointer and leaves the pixels alone, so a
// reader may keep using the image it took after the lock is released.
struct InProcess {
    std::mutex text_lock;
    std::string text;
    std::mutex image_lock;
    std::shared_ptr<const media_image::GdImage> image;
};

// Initialising a function-local static is thread-safe, so two threads that both call first get the
// same store. It is never deleted, so code running during static destruction can still use it.
InProcess& store() {
    static InProcess* s = new InProcess;  // lives for the whole process
    return *s;
}

void set_text(const std::string& text) {
    InProcess& s = store();
    std::lock_guard g(s.text_lock);
    s.text = text;
}

std::shared_ptr<const media_image::GdImage> image() {
    InProcess& s = store();
    std::lock_guard g(s.image_lock);
    return s.image;
}

bool headless() {
    return with_context([](UiContext& c) { return c.headless; });
}

// Follows one level of reference, so that a variable passed by reference is judged by the value in
// its cell. A reference with a zero payload comes back unchanged.
Pval deref(Pval v) {
    if (type_code(v) == TAVUN_T_REFERENCE && v.payload) return reinterpret_cast<RefCell*>(v.payload)->value;
    return v;
}

// The pasteboard's text as the backend reads it (bad UTF-8 replaced), or
// none when it holds no text.
std::optional<std::string> pasteboard_text() {
    std::optional<std::string> t = ws::current().pasteboard_read("public.utf8-plain-text");
    if (!t) return std::nullopt;
    return value::utf8::lossy(*t);
}

bool pasteboard_has_image() {
    ws::WindowSystem& w = ws::current();
    return w.pasteboard_read("public.png").has_value() || w.pasteboard_read("public.tiff").has_value();
}

}  // namespace

bool headless_hint() { return *g_headless_hint; }
void set_headless_hint(bool on) { *g_headless_hint = on; }

std::string in_process_text() {
    InProcess& s = store();
    std::lock_guard g(s.text_lock);
    return s.text;
}

bool in_process_has_image() { return image() != nullptr; }

void reset_in_process_clipboard() {
    InProcess& s = store();
    {
        std::lock_guard g(s.text_lock);
        s.text.clear();
    }
    // Declared outside the locked block so that, if this was the last holder, the pixels are freed
    // after the lock is released.
    std::shared_ptr<const media_image::GdImage> old;
    {
        std::lock_guard g(s.image_lock);
        old.swap(s.image);
    }
}

std::string paste_text() {
    // Only a pasteboard without text falls through to the in-process copy: an empty text on it is
    // still a text and is returned.
    if (!*g_headless_hint)
        if (std::optional<std::string> t = pasteboard_text()) return *t;
    return in_process_text();
}

std::string clipboard_get() {
    if (!headless())
        if (std::optional<std::string> t = pasteboard_text()) return *t;
    return in_process_text();
}

void clipboard_set(const std::string& text) {
    set_text(text);
    if (!headless()) cocoa::clipboard_set(text);
}

bool clipboard_has_image() {
    // Unlike text, an image has no fallback: on a desktop the in-process image is not consulted,
    // and clipboard_set_image does not fill it there.
    if (!headless()) return pasteboard_has_image();
    return in_process_has_image();
}

ImageResult clipboard_get_image() {
    if (headless()) {
        // This extra reference keeps the image alive while it is copied below, even if another
        // thread resets the clipboard meanwhile. The script gets its own copy, so drawing on it
        // leaves the clipboard's image as it was.
        std::shared_ptr<const media_image::GdImage> held = image();
        if (!held) return {};
        return {media_image::new_image_value(media_image::GdImage(*held)), std::nullopt};
    }
    std::optional<std::string> png = cocoa::clipboard_get_png();
    if (!png) return {};
    image_codec::Result<image_codec::RgbaImage> decoded = image_codec::decode(*png);
    if (!decoded) return {};
    // The decoded size (at least 1 by 1) in opaque black, with the decoded
    // pixels over it when their count matches.
    image_codec::Result<media_image::GdImage> made = media_image::GdImage::from_rgba(decoded.take());
    if (!made) return {};
    return {media_image::new_image_value(made.take()), std::nullopt};
}

StoreResult clipboard_set_image(Pval value) {
    // A value that is no image gives stored false without an error, so the script method answers
    // false instead of raising.
    const media_image::GdImage* img = media_image::image_of(value);
    if (!img) return {};
    if (headless()) {
        // Copied before the lock is taken, which keeps the lock short and cuts the clipboard off
        // from later changes to the script's image.
        auto copy = std::make_shared<const media_image::GdImage>(*img);
        std::shared_ptr<const media_image::GdImage> old;
        {
            InProcess& s = store();
            std::lock_guard g(s.image_lock);
            old = std::exchange(s.image, std::move(copy));
        }
        return {true, std::nullopt};  // the old image goes with its last holder, outside the lock
    }
    image_codec::Result<std::string> png = image_codec::encode_png(img->output_rgba());
    if (!png) return {false, std::string(png.error())};
    if (std::optional<std::string> err = cocoa::clipboard_set_png(*png)) return {false, err};
    return {true, std::nullopt};
}

namespace {
Pval arg_at(const Pval* args, uint32_t count, uint32_t i) { return i < count ? deref(args[i]) : value::absent(); }

Pval get_text(const Pval*, uint32_t) { return value::from_string(clipboard_get()); }
Pval set_text(const Pval* args, uint32_t count) {
    Pval v = arg_at(args, count, 0);
    // A missing argument arrives as absent, so a call without arguments, like one with null,
    // writes the empty text.
    clipboard_set(value::is_nullish(v) ? std::string() : value::string_arg(v));
    return value::boolean(true);
}
Pval has_image(const Pval*, uint32_t) { return value::boolean(clipboard_has_image()); }
Pval get_image(const Pval*, uint32_t) {
    ImageResult r = clipboard_get_image();
    if (r.error) errors::throw_error("RuntimeException", *r.error);
    return r.image;
}
Pval set_image(const Pval* args, uint32_t count) {
    StoreResult r = clipboard_set_image(arg_at(args, count, 0));
    if (r.error) errors::throw_error("RuntimeException", *r.error);
    return value::boolean(r.stored);
}

using ClipboardRun = Pval (*)(const Pval* args, uint32_t count);
const module::StaticMethod<ClipboardRun> CLIPBOARD_ROWS[] = {
    {"get", get_text},       {"read", get_text},       {"gettext", get_text}, {"set", set_text},
    {"write", set_text},     {"settext", set_text},    {"hasimage", has_image}, {"getimage", get_image},
    {"readimage", get_image}, {"setimage", set_image}, {"writeimage", set_image},
};
constexpr module::StaticMethods<ClipboardRun> CLIPBOARD_METHODS{CLIPBOARD_ROWS};
}  // namespace

bool call_clipboard_static(std::string_view method, const Pval* args, uint32_t count, Pval& result) {
    const auto* row = CLIPBOARD_METHODS.find(method);
    if (!row) return false;
    // Assigned after the method returns, so result keeps its old value when the name is unknown or
    // the method raises.
    result = row->run(args, count);
    return true;
}

// Reads the same table as the lookup, so the names listed and the names accepted cannot drift
// apart.
const char* clipboard_static_method_at(size_t index) { return CLIPBOARD_METHODS.name_at(index); }

}  // namespace tavun::ui::input
