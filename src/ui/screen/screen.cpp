#include "ui/screen/screen.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "device/virtual.h"
#include "image_codec/codec.h"
#include "ui/cocoa/cocoa.h"

namespace tavun::ui::screen {

namespace {

std::mutex virtual_lock;
std::vector<DisplayInfo> virtual_list;  // guarded by virtual_lock
std::atomic<uint64_t> next_virtual_id{FIRST_VIRTUAL_ID};
std::atomic<bool> privacy{false};

std::vector<DisplayInfo> virtual_copy() {
    std::lock_guard<std::mutex> g(virtual_lock);
    return virtual_list;
}

Result<image_codec::RgbaImage> platform_capture(int32_t x, int32_t y, int32_t w, int32_t h) {
    if (w <= 0 || h <= 0) return support::fail("Screen::captureRect: empty rectangle");
    cocoa::CaptureResult c = cocoa::screen_capture(x, y, static_cast<uint32_t>(w), static_cast<uint32_t>(h));
    if (!c.error.empty()) return support::fail(c.error);
    image_codec::RgbaImage img;
    img.width = c.image.width;
    img.height = c.image.height;
    img.pixels = std::move(c.image.pixels);
    if (img.pixels.size() != size_t{img.width} * img.height) img.pixels.resize(size_t{img.width} * img.height);
    for (uint32_t& p : img.pixels) p |= 0xFF000000u;
    return img;
}

Result<DisplayInfo> choose(std::optional<uint64_t> id) {
    auto list = displays();
    if (!list) return list.take_error();
    if (id) {
        for (const DisplayInfo& d : *list)
            if (d.id == *id) return d;
        return support::fail("Screen::capture: no display " + std::to_string(*id));
    }
    for (const DisplayInfo& d : *list)
        if (d.primary) return d;
    if (list->empty()) return support::fail("Screen::capture: no display");
    return list->front();
}

// The test pattern of a virtual display at its size.
Result<image_codec::RgbaImage> pattern(const DisplayInfo& d) {
    auto img = image_codec::RgbaImage::create(d.width, d.height, VIRTUAL_PATTERN, "Screen::capture");
    if (!img) return support::fail(img.error());
    return img.take();
}

int32_t to_i32(uint32_t v) { return v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v); }

}  // namespace

Result<std::vector<DisplayInfo>> displays() {
    cocoa::DisplaysResult r = cocoa::screen_displays();
    if (!r.error.empty()) return support::fail(r.error);
    std::vector<DisplayInfo> out;
    for (cocoa::DisplayRecord& d : r.displays)
        out.push_back(DisplayInfo{std::move(d.name), d.index, d.scale, d.x, d.y, d.width, d.height, d.primary});
    for (DisplayInfo& v : virtual_copy()) out.push_back(std::move(v));
    return out;
}

Result<image_codec::RgbaImage> capture_rect(int32_t x, int32_t y, int32_t w, int32_t h) {
    return platform_capture(x, y, w, h);
}

Result<SharedImage> capture_rect_fast(int32_t x, int32_t y, int32_t w, int32_t h) {
    auto img = platform_capture(x, y, w, h);
    if (!img) return img.take_error();
    return SharedImage(std::make_shared<const image_codec::RgbaImage>(img.take()));
}

Result<image_codec::RgbaImage> capture_display(std::optional<uint64_t> id) {
    auto d = choose(id);
    if (!d) return d.take_error();
    if (d->id >= FIRST_VIRTUAL_ID) return pattern(*d);
    return platform_capture(d->x, d->y, to_i32(d->width), to_i32(d->height));
}

// Every display, a virtual one included, is read from the screen as its
// rectangle: a virtual display's lies right of the real screens, and what
// the platform gives for it is its picture (anything on the screen can be
// read with capture_rect as well).
Result<SharedImage> capture_display_fast(std::optional<uint64_t> id) {
    auto d = choose(id);
    if (!d) return d.take_error();
    return capture_rect_fast(d->x, d->y, to_i32(d->width), to_i32(d->height));
}

uint64_t create_virtual(uint32_t width, uint32_t height, uint32_t refresh) {
    const uint64_t id = next_virtual_id.fetch_add(1);
    {
        std::lock_guard<std::mutex> g(virtual_lock);
        int64_t x = 1920;
        if (!virtual_list.empty()) {
            x = INT64_MIN;
            for (const DisplayInfo& d : virtual_list) x = std::max<int64_t>(x, int64_t{d.x} + d.width);
        }
        const int32_t xi = x > INT32_MAX ? INT32_MAX : static_cast<int32_t>(x);
        virtual_list.push_back(DisplayInfo{"Virtual Display " + std::to_string(id), id, 1.0, xi, 0, width, height, false});
    }
    if (device::is_virtual())
        device::push_log("screen: create_virtual " + std::to_string(width) + "x" + std::to_string(height) + "@" +
                         std::to_string(refresh) + "fps -> id " + std::to_string(id));
    return id;
}

bool destroy_virtual(uint64_t id) {
    size_t removed = 0;
    {
        std::lock_guard<std::mutex> g(virtual_lock);
        removed = std::erase_if(virtual_list, [&](const DisplayInfo& d) { return d.id == id; });
    }
    if (removed == 0) return false;
    if (device::is_virtual()) device::push_log("screen: destroy_virtual id " + std::to_string(id));
    return true;
}

bool set_privacy(bool on) {
    if (!device::is_virtual()) return false;
    privacy.store(on);
    device::push_log(std::string("screen: set_privacy ") + (on ? "true" : "false"));
    return true;
}

bool is_privacy_enabled() { return privacy.load(); }

Result<std::optional<image_codec::RgbaImage>> clipboard_image() {
    std::optional<std::string> png = cocoa::clipboard_get_png();
    if (!png) return std::optional<image_codec::RgbaImage>{};
    auto img = image_codec::decode(*png);
    if (!img) return std::optional<image_codec::RgbaImage>{};
    return std::optional<image_codec::RgbaImage>(img.take());
}

bool has_clipboard_image() {
    auto r = clipboard_image();
    return r && r->has_value();
}

std::optional<std::string> set_clipboard_image(const image_codec::RgbaImage& image) {
    auto png = image_codec::encode_png(image);
    if (!png) return std::string(png.error());
    return cocoa::clipboard_set_png(*png);
}

void reset_virtual_for_tests() {
    std::lock_guard<std::mutex> g(virtual_lock);
    virtual_list.clear();
}

}  // namespace tavun::ui::screen
