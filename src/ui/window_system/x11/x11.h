// ui/window_system/x11: the window system on an X11 desktop. libX11 (and
// libXext for shared-memory images, when present) is opened at run time;
// nothing is linked at build time and every prototype is this module's own.
// Keys are mapped to the macOS key codes and modifier flags the backend's
// logic reads (Control as the primary shortcut modifier, Super as Command);
// WM_DELETE_WINDOW asks the close handler; CLIPBOARD carries UTF8_STRING
// text and image/png; a window names itself with _NET_WM_NAME and WM_NAME (Latin-1
// or compound text), WM_CLASS from the executable's name, _NET_WM_PID and
// WM_CLIENT_MACHINE; the backing scale is Xft.dpi / 96. Key symbols become
// text through the full keysym table (`keysym_text`); an input-method server
// XMODIFIERS names is reached through Xlib's XIM client.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/window_system/window_system.h"

namespace tavun::ui::ws {

// The presenter on $DISPLAY, or null with the reason in `why` (no
// library, no display).
std::unique_ptr<WindowSystem> open_x11(std::string& why);

// The text a key symbol types (empty for none): Latin-1 and the Unicode
// range by their code points, Return, Tab, BackSpace and Escape as their
// control characters, every other character symbol through libxkbcommon's
// table when the library is there (the keypad's too; function and dead
// keys type nothing).
std::string keysym_text(unsigned long sym);

// A monitor's rectangle in screen pixels (y down), as RandR lists it.
struct PixelRect {
    int x = 0, y = 0, width = 0, height = 0;
    bool primary = false;
};
// The displays of RandR's monitors (the whole screen when it lists none):
// ids from 1 in RandR's order, bounds in points with y up from the screen's
// bottom edge, and the work area's part on each (points, y down as
// _NET_WORKAREA gives it; none where it does not reach).
std::vector<Display> displays_of(const std::vector<PixelRect>& monitors, int screen_width, int screen_height,
                                 double scale, std::optional<PixelRect> work_area);

// A ZPixmap image's pixels as opaque 0xFFRRGGBB words, rows from the top:
// pixels of 1 to 4 whole bytes in the given byte order (MSBFirst when
// `msb_first`), each channel the bits of its mask scaled to eight (rounded),
// or, without masks, the pixel value looked up in the layout's colormap.
// None for pixels of part of a byte, without all three masks and without a
// colormap, or a row shorter than its pixels.
struct ZPixmapLayout {
    int width = 0, height = 0;
    long bytes_per_line = 0;
    int bits_per_pixel = 0;
    bool msb_first = false;
    unsigned long red_mask = 0, green_mask = 0, blue_mask = 0;
    // For a visual without colour masks (grey and colormapped classes): the
    // colormap's colours (0xFFRRGGBB) by pixel value; a value past its end
    // reads as black.
    std::vector<uint32_t> colormap;
};
std::optional<std::vector<uint32_t>> zpixmap_pixels(const unsigned char* data, const ZPixmapLayout& layout);

// The local paths of a dropped text/uri-list (lines ending in CRLF or LF,
// comments skipped): a file: URI on no host or "localhost" gives its path,
// percent-decoded; anything else (another host, another scheme, a bad
// escape or an escaped NUL) gives none in its place.
std::vector<std::optional<std::string>> drop_paths(std::string_view uri_list);

// An input-method server's change to a composition (code points): the
// `length` characters from `first` are replaced by `text` (none: deleted).
// The bounds are the server's: a negative one counts as 0, and a run past
// the end is cut at the end. Returns the composition as UTF-8, without the
// values that are no Unicode scalar values.
std::string apply_preedit_change(std::vector<uint32_t>& composition, int first, int length,
                                 const std::vector<uint32_t>& text);

// The backing scale the desktop's resources give (the RESOURCE_MANAGER
// text, "name:\tvalue" lines): Xft.dpi / 96, clamped to 0.5 .. 4 as the UI
// scale is; none when no Xft.dpi line holds a positive number (the last
// such line counts).
std::optional<double> xft_dpi_scale(std::string_view resources);

// Whether an X11 presenter puts its frames through shared memory (false for
// any other window system).
bool x11_uses_shared_memory(const WindowSystem& ws);

}  // namespace tavun::ui::ws
