// ui/screen: the platform-neutral layer over displays, screen capture and
// clipboard images. The platform work (the active display list, capture of
// a screen rectangle, the pasteboard's PNG blobs) is the desktop backend's
// (ui/cocoa/cocoa.h); this module adds the virtual displays of the device
// simulation, the privacy switch and the rules that pick a display.
//
// State, shared by every thread: the virtual display list behind one mutex
// (held only while the list is copied or changed, never during a capture),
// the next virtual display id (an atomic from 100, never reused) and the
// privacy flag (an atomic). Capture calls may run on any thread; the
// shared-image forms hand a frame to another thread without a copy.
//
// Capturing a virtual display gives its test pattern (every pixel
// 0xFF112233) at its size; the shared-image form reads its rectangle, right
// of the real screens, from the screen like any display's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "image_codec/image.h"
#include "support/result.h"

namespace tavun::ui::screen {

struct DisplayInfo {
    std::string name;
    uint64_t id = 0;  // real displays: index in the platform list; virtual: 100 and above
    double scale = 1.0;
    int32_t x = 0, y = 0;
    uint32_t width = 0, height = 0;
    bool primary = false;
};

using SharedImage = std::shared_ptr<const image_codec::RgbaImage>;
template <class T>
using Result = support::TextResult<T>;

inline constexpr uint64_t FIRST_VIRTUAL_ID = 100;
inline constexpr uint32_t VIRTUAL_PATTERN = 0xFF112233u;

// The platform's active displays in its order, then copies of the virtual
// displays in creation order; or the platform's error text.
Result<std::vector<DisplayInfo>> displays();

// A screen rectangle in points; "Screen::captureRect: empty rectangle" for a
// zero width or height, without asking the platform.
Result<image_codec::RgbaImage> capture_rect(int32_t x, int32_t y, int32_t w, int32_t h);
Result<SharedImage> capture_rect_fast(int32_t x, int32_t y, int32_t w, int32_t h);

// The display with that id, else the primary one, else the first.
Result<image_codec::RgbaImage> capture_display(std::optional<uint64_t> id);
Result<SharedImage> capture_display_fast(std::optional<uint64_t> id);

// A new virtual display right of the rightmost one (the first at x = 1920);
// its id.
uint64_t create_virtual(uint32_t width, uint32_t height, uint32_t refresh);
// True when a virtual display with that id existed and is gone.
bool destroy_virtual(uint64_t id);
// Only while devices are simulated (device::is_virtual): stores the flag
// and answers true; otherwise false and nothing changes.
bool set_privacy(bool on);
bool is_privacy_enabled();

// The clipboard's image: nothing when it holds none or bytes that do not
// decode; the pasteboard's error text when reading fails.
Result<std::optional<image_codec::RgbaImage>> clipboard_image();
bool has_clipboard_image();
// Puts the image on the clipboard as PNG; nothing, or the error text.
std::optional<std::string> set_clipboard_image(const image_codec::RgbaImage& image);

// Forgets every virtual display (tests; ids keep counting).
void reset_virtual_for_tests();

}  // namespace tavun::ui::screen
