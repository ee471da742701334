// ui/window_system/x11/xlib: the X libraries as the X11 presenter reaches
// them. libX11 is opened with dlopen and every entry point and record used
// here is declared by this file: displays, visuals, GCs and images are
// opaque pointers, windows, atoms, cursors and key symbols are XIDs
// (unsigned long), and the event record is read by the offsets of Xlib's
// LP64 layout (the one this build supports: x86-64 and AArch64 Linux).
// libXext (MIT-SHM), libXrandr, Xlib's input-method client and
// libxkbcommon (the keysym table and the compose machine) are bound the
// same way, each apart, so that the presenter works without them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <dlfcn.h>
#include <string>

namespace tavun::ui::ws::x11 {

using XDisplay = void;
using XVisual = void;
using XGc = void;
using XImagePtr = void;
using Xid = unsigned long;
using Atom = unsigned long;

// The event record: a union of 24 longs.
struct XEventBuf {
    long pad[24];
    int type() const { return at<int>(0); }
    template <class T>
    T at(size_t offset) const {
        T v;
        std::memcpy(&v, reinterpret_cast<const char*>(pad) + offset, sizeof v);
        return v;
    }
    template <class T>
    void put(size_t offset, T v) {
        std::memcpy(reinterpret_cast<char*>(pad) + offset, &v, sizeof v);
    }
};
static_assert(sizeof(long) == 8, "the event offsets below are those of LP64");

// Xlib's XColor: a colormap entry's pixel and its 16-bit channels.
struct XColorRec {
    unsigned long pixel;
    unsigned short red, green, blue;
    char flags, pad;
};
static_assert(sizeof(XColorRec) == 16, "Xlib's XColor on LP64");

// Event types and masks.
constexpr int KeyPress = 2, ButtonPress = 4, ButtonRelease = 5, MotionNotify = 6, LeaveNotify = 8, Expose = 12,
              DestroyNotify = 17, ConfigureNotify = 22, SelectionClear = 29, SelectionRequest = 30,
              PropertyNotify = 28, SelectionNotify = 31, ClientMessage = 33;
constexpr int FocusIn = 9, FocusOut = 10;
constexpr long FocusChangeMask = 1L << 21;
constexpr long KeyPressMask = 1L << 0, ButtonPressMask = 1L << 2, ButtonReleaseMask = 1L << 3,
               LeaveWindowMask = 1L << 5, PointerMotionMask = 1L << 6, ExposureMask = 1L << 15,
               StructureNotifyMask = 1L << 17, SubstructureNotifyMask = 1L << 19,
               SubstructureRedirectMask = 1L << 20, PropertyChangeMask = 1L << 22;
constexpr unsigned ShiftMask = 1, ControlMask = 4, Mod1Mask = 8, Mod4Mask = 64, Button1Mask = 1 << 8,
                   Button3Mask = 1 << 10;
constexpr int ZPixmap = 2, PropModeReplace = 0;

// Offsets in the event record (LP64).
constexpr size_t OFF_WINDOW = 32, OFF_TIME = 56;  // time: key, button, motion
constexpr size_t OFF_X = 64, OFF_Y = 68, OFF_ROOT_X = 72, OFF_ROOT_Y = 76, OFF_STATE = 80,
                 OFF_DETAIL = 84;  // key, button, motion
constexpr size_t OFF_CONF_WIDTH = 56, OFF_CONF_HEIGHT = 60;               // configure
constexpr size_t OFF_EXPOSE_COUNT = 56;
constexpr size_t OFF_CM_TYPE = 40, OFF_CM_FORMAT = 48, OFF_CM_DATA = 56;  // client message
constexpr size_t OFF_PROP_ATOM = 40, OFF_PROP_STATE = 56;                 // property notify

struct Lib {
    XDisplay* (*OpenDisplay)(const char*);
    int (*CloseDisplay)(XDisplay*);
    int (*DefaultScreen)(XDisplay*);
    Xid (*RootWindow)(XDisplay*, int);
    XVisual* (*DefaultVisual)(XDisplay*, int);
    int (*DefaultDepth)(XDisplay*, int);
    XGc* (*DefaultGC)(XDisplay*, int);
    int (*DisplayWidth)(XDisplay*, int);
    int (*DisplayHeight)(XDisplay*, int);
    int (*ConnectionNumber)(XDisplay*);
    Xid (*CreateSimpleWindow)(XDisplay*, Xid, int, int, unsigned, unsigned, unsigned, unsigned long, unsigned long);
    int (*DestroyWindow)(XDisplay*, Xid);
    int (*MapRaised)(XDisplay*, Xid);
    int (*MapWindow)(XDisplay*, Xid);
    int (*UnmapWindow)(XDisplay*, Xid);
    int (*SelectInput)(XDisplay*, Xid, long);
    Atom (*InternAtom)(XDisplay*, const char*, int);
    int (*SetWMProtocols)(XDisplay*, Xid, Atom*, int);
    int (*StoreName)(XDisplay*, Xid, const char*);
    int (*ChangeProperty)(XDisplay*, Xid, Atom, Atom, int, int, const unsigned char*, int);
    int (*DeleteProperty)(XDisplay*, Xid, Atom);
    int (*ResizeWindow)(XDisplay*, Xid, unsigned, unsigned);
    int (*MoveWindow)(XDisplay*, Xid, int, int);
    int (*Flush)(XDisplay*);
    int (*Sync)(XDisplay*, int);
    int (*Pending)(XDisplay*);
    int (*NextEvent)(XDisplay*, XEventBuf*);
    int (*CheckTypedWindowEvent)(XDisplay*, Xid, int, XEventBuf*);
    XImagePtr* (*CreateImage)(XDisplay*, XVisual*, unsigned, int, int, char*, unsigned, unsigned, int, int);
    int (*PutImage)(XDisplay*, Xid, XGc*, XImagePtr*, int, int, int, int, unsigned, unsigned);
    int (*Free)(void*);
    int (*LookupString)(XEventBuf*, char*, int, Xid*, void*);
    Xid (*LookupKeysym)(XEventBuf*, int);
    Xid (*CreateFontCursor)(XDisplay*, unsigned);
    int (*DefineCursor)(XDisplay*, Xid, Xid);
    char* (*GetDefault)(XDisplay*, const char*, const char*);
    int (*SetSelectionOwner)(XDisplay*, Atom, Xid, unsigned long);
    Xid (*GetSelectionOwner)(XDisplay*, Atom);
    int (*ConvertSelection)(XDisplay*, Atom, Atom, Atom, Xid, unsigned long);
    int (*GetWindowProperty)(XDisplay*, Xid, Atom, long, long, int, Atom, Atom*, int*, unsigned long*,
                             unsigned long*, unsigned char**);
    int (*SendEvent)(XDisplay*, Xid, int, long, XEventBuf*);
    int (*TranslateCoordinates)(XDisplay*, Xid, Xid, int, int, int*, int*, Xid*);
    int (*IconifyWindow)(XDisplay*, Xid, int);
    void* (*SetErrorHandler)(int (*)(XDisplay*, void*));
    int (*UngrabPointer)(XDisplay*, unsigned long);
    XImagePtr* (*GetImage)(XDisplay*, Xid, int, int, unsigned, unsigned, unsigned long, int);
    Xid (*DefaultColormap)(XDisplay*, int);
    int (*QueryColors)(XDisplay*, Xid, XColorRec*, int);
};

// The fields of Xlib's visual record read by a capture (LP64 offsets):
// its class (StaticGray 0 .. PseudoColor 3 look their pixels up in the
// colormap, TrueColor 4 and DirectColor 5 carry colour masks) and its
// number of colormap entries.
constexpr size_t VISUAL_CLASS = 16, VISUAL_MAP_ENTRIES = 52;
constexpr int TRUE_COLOR = 4;

// The fields of Xlib's image record read by a capture (LP64 offsets).
constexpr size_t IMG_WIDTH = 0, IMG_HEIGHT = 4, IMG_DATA = 16, IMG_BYTE_ORDER = 24, IMG_BYTES_PER_LINE = 44,
                 IMG_BITS_PER_PIXEL = 48, IMG_RED_MASK = 56, IMG_GREEN_MASK = 64, IMG_BLUE_MASK = 72;
template <class T>
T image_field(const XImagePtr* img, size_t offset) {
    T v;
    std::memcpy(&v, static_cast<const char*>(img) + offset, sizeof v);
    return v;
}

template <class F>
bool bind(void* h, const char* name, F& slot) {
    void* p = ::dlsym(h, name);
    slot = reinterpret_cast<F>(p);
    return p != nullptr;
}

// libX11's entry points, bound at first use; null, with the reason in
// `why`, when the library is missing.
const Lib* load_lib(std::string& why);

// The MIT-SHM entry points of libXext, when the library is there.
struct ShmSegment {  // Xlib's XShmSegmentInfo
    unsigned long shmseg;
    int shmid;
    char* shmaddr;
    int read_only;
};
struct ShmLib {
    int (*QueryExtension)(XDisplay*);
    XImagePtr* (*CreateImage)(XDisplay*, XVisual*, unsigned, int, char*, ShmSegment*, unsigned, unsigned);
    int (*Attach)(XDisplay*, ShmSegment*);
    int (*Detach)(XDisplay*, ShmSegment*);
    int (*PutImage)(XDisplay*, Xid, XGc*, XImagePtr*, int, int, int, int, unsigned, unsigned, int);
};
const ShmLib* load_shm();

// RandR's monitor list (libXrandr, opened the same way), when the library
// and the server's extension are there.
struct RandrMonitor {  // Xlib's XRRMonitorInfo (LP64)
    unsigned long name;
    int primary, automatic, noutput;
    int x, y, width, height, mwidth, mheight;
    unsigned long* outputs;
};
struct RandrLib {
    RandrMonitor* (*GetMonitors)(XDisplay*, Xid, int, int*);
    void (*FreeMonitors)(RandrMonitor*);
};
const RandrLib* load_randr();

// Xlib's input-method client (in libX11 itself, bound apart so that the
// presenter works without it). The IM and IC values are passed as
// NULL-terminated name and value lists, as Xlib's variadic calls take them.
using Xim = void;
using Xic = void;
using XimProc = void (*)(Xic*, char* client_data, char* call_data);
using XimStartProc = int (*)(Xic*, char* client_data, char* call_data);
using XidProc = void (*)(XDisplay*, char* client_data, char* call_data);
struct XimCallback {  // Xlib's XIMCallback
    char* client_data;
    void* callback;
};
struct XPoint {
    short x, y;
};
struct XimLib {
    char* (*SetLocaleModifiers)(const char*);
    int (*SupportsLocale)();
    Xim* (*OpenIM)(XDisplay*, void*, char*, char*);
    int (*CloseIM)(Xim*);
    char* (*GetIMValues)(Xim*, ...);
    char* (*SetIMValues)(Xim*, ...);
    Xic* (*CreateIC)(Xim*, ...);
    void (*DestroyIC)(Xic*);
    void (*SetICFocus)(Xic*);
    void (*UnsetICFocus)(Xic*);
    char* (*SetICValues)(Xic*, ...);
    char* (*GetICValues)(Xic*, ...);
    void* (*VaCreateNestedList)(int, ...);
    int (*FilterEvent)(XEventBuf*, Xid);
    int (*Utf8LookupString)(Xic*, XEventBuf*, char*, int, Xid*, int*);
    int (*RegisterIMInstantiateCallback)(XDisplay*, void*, char*, char*, XidProc, char*);
    int (*UnregisterIMInstantiateCallback)(XDisplay*, void*, char*, char*, XidProc, char*);
};
const XimLib* load_xim();
// Input styles: how the preedit (the composition) and the status are shown.
constexpr unsigned long XIMPreeditCallbacks = 0x0002, XIMPreeditNothing = 0x0008,
                        XIMPreeditNone = 0x0010, XIMStatusNothing = 0x0400, XIMStatusNone = 0x0800;
// Xutf8LookupString's answers.
constexpr int XBufferOverflow = -1, XLookupChars = 2, XLookupKeySym = 3, XLookupBoth = 4;
// The preedit draw record and its text (LP64 offsets).
constexpr size_t DRAW_CHG_FIRST = 4, DRAW_CHG_LENGTH = 8, DRAW_TEXT = 16;
constexpr size_t TEXT_LENGTH = 0, TEXT_IS_WCHAR = 16, TEXT_STRING = 24;

// X protocol errors (a window gone between two requests) are not fatal
// here: Xlib's default handler would end the process. They are counted, so
// that a request whose failure matters (attaching a shared segment on a
// remote display) can be checked after a round trip.
extern std::atomic<uint64_t> x_errors;
int ignore_error(XDisplay*, void*);

// libxkbcommon's keysym table (opened at run time): the Unicode character
// of every key symbol the X keyboard maps carry, the legacy Latin-2,
// Cyrillic, Greek, Hebrew, Thai and other ranges included. Null when the
// library is missing.
using KeysymToUtf32 = uint32_t (*)(uint32_t);
KeysymToUtf32 keysym_table();

// libxkbcommon's compose machine over the system's Compose tables: dead
// keys and the Multi key start a sequence, whose result is typed as one
// text. Null when the library is missing.
struct ComposeLib {
    void* (*context_new)(int);
    void* (*table_new_from_locale)(void*, const char*, int);
    void* (*state_new)(void*, int);
    int (*feed)(void*, uint32_t);
    int (*status)(void*);
    int (*utf8)(void*, char*, size_t);
    void (*reset)(void*);
    void (*state_unref)(void*);
    void (*table_unref)(void*);
    void (*context_unref)(void*);
};
const ComposeLib* compose_lib();
// The compose machine's answers.
constexpr int COMPOSE_ACCEPTED = 1;
constexpr int COMPOSE_NOTHING = 0, COMPOSE_COMPOSING = 1, COMPOSE_COMPOSED = 2, COMPOSE_CANCELLED = 3;

}  // namespace tavun::ui::ws::x11
