// The X11 window system (see x11.h).
//
// libX11 is opened with dlopen and every entry point and record used here is
// declared by this file: displays, visuals, GCs and images are opaque
// pointers, windows, atoms, cursors and key symbols are XIDs (unsigned
// long), and the event record is read by the offsets of Xlib's LP64 layout
// (the one this build supports: x86-64 and AArch64 Linux).
//
// Sizes: a window's X size is its content size in points times the backing
// scale (Xft.dpi / 96), so frames are put 1:1 without scaling. Keys carry
// macOS key codes and flags: Shift, Control, Alt (Option) and Super
// (Command); Control-Q and Super-Q are the Quit item. Text comes from the
// input-method server XMODIFIERS names (XIM: each window has an input
// context whose compositions are the view's marked text and whose
// candidate window is placed at the caret); without one, keys type the
// characters of their key symbols and dead keys and the Multi key compose
// through libxkbcommon. A screen
// capture reads the root window with XGetImage. Frames are put through a
// shared-memory segment per window (MIT-SHM, libXext opened the same way)
// when the server is local, else with XPutImage.
#include "ui/window_system/x11/x11.h"

#include <cctype>
#include <clocale>
#include <dlfcn.h>
#include <langinfo.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "ui/cocoa/cocoa.h"
#include "value/utf8.h"

namespace tavun::ui::cocoa::ws {

namespace {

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
constexpr size_t OFF_WINDOW = 32;
constexpr size_t OFF_X = 64, OFF_Y = 68, OFF_ROOT_X = 72, OFF_ROOT_Y = 76, OFF_STATE = 80,
                 OFF_DETAIL = 84;  // key, button, motion
constexpr size_t OFF_CONF_WIDTH = 56, OFF_CONF_HEIGHT = 60;               // configure
constexpr size_t OFF_EXPOSE_COUNT = 56;
constexpr size_t OFF_CM_TYPE = 40, OFF_CM_FORMAT = 48, OFF_CM_DATA = 56;  // client message
constexpr size_t OFF_PROP_ATOM = 40, OFF_PROP_STATE = 56;                 // property notify
// Clipboard data above this goes out in chunks of this size.
constexpr size_t INCR_CHUNK = size_t{256} << 10;
// The most bytes a paste takes over an incremental transfer.
constexpr size_t MAX_PASTE = size_t{256} << 20;
// Selection request: owner 32, requestor 40, selection 48, target 56,
// property 64, time 72. Selection notify: requestor 32, selection 40,
// target 48, property 56, time 64.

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
};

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

const Lib* load_lib(std::string& why) {
    static const Lib* lib = [] () -> const Lib* {
        void* h = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        if (!h) return nullptr;
        Lib* t = new Lib{};
        bool ok = bind(h, "XOpenDisplay", t->OpenDisplay) && bind(h, "XCloseDisplay", t->CloseDisplay) &&
                  bind(h, "XDefaultScreen", t->DefaultScreen) && bind(h, "XRootWindow", t->RootWindow) &&
                  bind(h, "XDefaultVisual", t->DefaultVisual) && bind(h, "XDefaultDepth", t->DefaultDepth) &&
                  bind(h, "XDefaultGC", t->DefaultGC) && bind(h, "XDisplayWidth", t->DisplayWidth) &&
                  bind(h, "XDisplayHeight", t->DisplayHeight) && bind(h, "XConnectionNumber", t->ConnectionNumber) &&
                  bind(h, "XCreateSimpleWindow", t->CreateSimpleWindow) &&
                  bind(h, "XDestroyWindow", t->DestroyWindow) && bind(h, "XMapRaised", t->MapRaised) &&
                  bind(h, "XMapWindow", t->MapWindow) && bind(h, "XUnmapWindow", t->UnmapWindow) &&
                  bind(h, "XSelectInput", t->SelectInput) && bind(h, "XInternAtom", t->InternAtom) &&
                  bind(h, "XSetWMProtocols", t->SetWMProtocols) && bind(h, "XStoreName", t->StoreName) &&
                  bind(h, "XChangeProperty", t->ChangeProperty) && bind(h, "XDeleteProperty", t->DeleteProperty) &&
                  bind(h, "XResizeWindow", t->ResizeWindow) && bind(h, "XMoveWindow", t->MoveWindow) &&
                  bind(h, "XFlush", t->Flush) && bind(h, "XSync", t->Sync) && bind(h, "XPending", t->Pending) &&
                  bind(h, "XNextEvent", t->NextEvent) &&
                  bind(h, "XCheckTypedWindowEvent", t->CheckTypedWindowEvent) &&
                  bind(h, "XCreateImage", t->CreateImage) && bind(h, "XPutImage", t->PutImage) &&
                  bind(h, "XFree", t->Free) && bind(h, "XLookupString", t->LookupString) &&
                  bind(h, "XLookupKeysym", t->LookupKeysym) && bind(h, "XCreateFontCursor", t->CreateFontCursor) &&
                  bind(h, "XDefineCursor", t->DefineCursor) && bind(h, "XGetDefault", t->GetDefault) &&
                  bind(h, "XSetSelectionOwner", t->SetSelectionOwner) &&
                  bind(h, "XGetSelectionOwner", t->GetSelectionOwner) &&
                  bind(h, "XConvertSelection", t->ConvertSelection) &&
                  bind(h, "XGetWindowProperty", t->GetWindowProperty) && bind(h, "XSendEvent", t->SendEvent) &&
                  bind(h, "XTranslateCoordinates", t->TranslateCoordinates) &&
                  bind(h, "XIconifyWindow", t->IconifyWindow) && bind(h, "XSetErrorHandler", t->SetErrorHandler) &&
                  bind(h, "XGetImage", t->GetImage) && bind(h, "XUngrabPointer", t->UngrabPointer);
        if (!ok) {
            delete t;
            return nullptr;
        }
        return t;  // lives for the rest of the process, as the library does
    }();
    if (!lib) why = "libX11.so.6 could not be loaded";
    return lib;
}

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

const ShmLib* load_shm() {
    static const ShmLib* lib = [] () -> const ShmLib* {
        void* h = ::dlopen("libXext.so.6", RTLD_NOW | RTLD_LOCAL);
        if (!h) return nullptr;
        ShmLib* t = new ShmLib{};
        if (bind(h, "XShmQueryExtension", t->QueryExtension) && bind(h, "XShmCreateImage", t->CreateImage) &&
            bind(h, "XShmAttach", t->Attach) && bind(h, "XShmDetach", t->Detach) &&
            bind(h, "XShmPutImage", t->PutImage))
            return t;
        delete t;
        return nullptr;
    }();
    return lib;
}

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
const RandrLib* load_randr() {
    static const RandrLib* lib = [] () -> const RandrLib* {
        void* h = ::dlopen("libXrandr.so.2", RTLD_NOW | RTLD_LOCAL);
        if (!h) return nullptr;
        RandrLib* t = new RandrLib{};
        if (bind(h, "XRRGetMonitors", t->GetMonitors) && bind(h, "XRRFreeMonitors", t->FreeMonitors)) return t;
        delete t;
        return nullptr;
    }();
    return lib;
}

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
const XimLib* load_xim() {
    static const XimLib* lib = []() -> const XimLib* {
        void* h = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        if (!h) return nullptr;
        XimLib* t = new XimLib{};
        if (bind(h, "XSetLocaleModifiers", t->SetLocaleModifiers) && bind(h, "XSupportsLocale", t->SupportsLocale) &&
            bind(h, "XOpenIM", t->OpenIM) && bind(h, "XCloseIM", t->CloseIM) &&
            bind(h, "XGetIMValues", t->GetIMValues) && bind(h, "XSetIMValues", t->SetIMValues) &&
            bind(h, "XCreateIC", t->CreateIC) && bind(h, "XDestroyIC", t->DestroyIC) &&
            bind(h, "XSetICFocus", t->SetICFocus) && bind(h, "XUnsetICFocus", t->UnsetICFocus) &&
            bind(h, "XSetICValues", t->SetICValues) && bind(h, "XGetICValues", t->GetICValues) &&
            bind(h, "XVaCreateNestedList", t->VaCreateNestedList) && bind(h, "XFilterEvent", t->FilterEvent) &&
            bind(h, "Xutf8LookupString", t->Utf8LookupString) &&
            bind(h, "XRegisterIMInstantiateCallback", t->RegisterIMInstantiateCallback) &&
            bind(h, "XUnregisterIMInstantiateCallback", t->UnregisterIMInstantiateCallback))
            return t;
        delete t;
        return nullptr;
    }();
    return lib;
}
// Input styles: how the preedit (the composition) and the status are shown.
constexpr unsigned long XIMPreeditCallbacks = 0x0002, XIMPreeditNothing = 0x0008,
                        XIMPreeditNone = 0x0010, XIMStatusNothing = 0x0400, XIMStatusNone = 0x0800;
// Xutf8LookupString's answers.
constexpr int XBufferOverflow = -1, XLookupChars = 2, XLookupKeySym = 3, XLookupBoth = 4;
// The preedit draw record and its text (LP64 offsets).
constexpr size_t DRAW_CHG_FIRST = 4, DRAW_CHG_LENGTH = 8, DRAW_TEXT = 16;
constexpr size_t TEXT_LENGTH = 0, TEXT_IS_WCHAR = 16, TEXT_STRING = 24;

// The input-method server XMODIFIERS names ("@im=NAME"); empty when it
// names none, or Xlib's own local one (its Compose machine, which
// libxkbcommon's stands for here).
std::string im_server_name() {
    const char* mods = std::getenv("XMODIFIERS");
    if (!mods) return {};
    std::string_view m(mods);
    const size_t at = m.find("@im=");
    if (at == std::string_view::npos) return {};
    std::string_view name = m.substr(at + 4);
    name = name.substr(0, name.find('@'));
    if (name == "none" || name == "local") return {};
    return std::string(name);
}

// Runs `f` with LC_CTYPE set to a UTF-8 locale, which Xlib's input method
// takes at its opening as the encoding of what it hands over (compositions
// and committed text); the runtime itself stays in the C locale, which
// Xlib cannot carry CJK text in. The environment's locale is used when it
// is a UTF-8 one, else C.UTF-8; the process's locale is put back at once.
template <class F>
auto with_utf8_ctype(F f) {
    const char* now = std::setlocale(LC_CTYPE, nullptr);
    const std::string saved = now ? now : "C";
    const char* codeset = ::nl_langinfo(CODESET);
    bool switched = false;
    if (!(codeset && (std::strcmp(codeset, "UTF-8") == 0))) {
        std::vector<std::string> candidates;
        for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
            const char* v = std::getenv(name);
            if (v && *v) {
                std::string lower(v);
                for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                if (lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos)
                    candidates.emplace_back(v);
                break;
            }
        }
        candidates.emplace_back("C.UTF-8");
        for (const std::string& c : candidates)
            if (std::setlocale(LC_CTYPE, c.c_str())) {
                switched = true;
                break;
            }
    }
    auto result = f();
    if (switched) std::setlocale(LC_CTYPE, saved.c_str());
    return result;
}

// X protocol errors (a window gone between two requests) are not fatal
// here: Xlib's default handler would end the process. They are counted, so
// that a request whose failure matters (attaching a shared segment on a
// remote display) can be checked after a round trip.
std::atomic<uint64_t> x_errors{0};
int ignore_error(XDisplay*, void*) {
    x_errors.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// macOS virtual key codes by X key symbol.
uint16_t mac_key_code(Xid sym) {
    struct Row {
        Xid sym;
        uint16_t code;
    };
    static constexpr Row TABLE[] = {
        {0xff0d, 36},  {0xff8d, 76},  {0xff09, 48},  {0xfe20, 48},  {0x20, 49},    {0xff08, 51},  {0xff1b, 53},
        {0xffff, 117}, {0xff50, 115}, {0xff57, 119}, {0xff55, 116}, {0xff56, 121}, {0xff51, 123}, {0xff53, 124},
        {0xff54, 125}, {0xff52, 126}, {0xffbe, 122}, {0xffbf, 120}, {0xffc0, 99},  {0xffc1, 118}, {0xffc2, 96},
        {0xffc3, 97},  {0xffc4, 98},  {0xffc5, 100}, {0xffc6, 101}, {0xffc7, 109}, {0xffc8, 103}, {0xffc9, 111},
        // The ANSI layout's letters, digits and punctuation.
        {'a', 0},  {'s', 1},  {'d', 2},  {'f', 3},  {'h', 4},  {'g', 5},  {'z', 6},  {'x', 7},  {'c', 8},
        {'v', 9},  {'b', 11}, {'q', 12}, {'w', 13}, {'e', 14}, {'r', 15}, {'y', 16}, {'t', 17}, {'1', 18},
        {'2', 19}, {'3', 20}, {'4', 21}, {'6', 22}, {'5', 23}, {'=', 24}, {'9', 25}, {'7', 26}, {'-', 27},
        {'8', 28}, {'0', 29}, {']', 30}, {'o', 31}, {'u', 32}, {'[', 33}, {'i', 34}, {'p', 35}, {'l', 37},
        {'j', 38}, {'\'', 39}, {'k', 40}, {';', 41}, {'\\', 42}, {',', 43}, {'/', 44}, {'n', 45}, {'m', 46},
        {'.', 47}, {'`', 50},
    };
    for (const Row& r : TABLE)
        if (r.sym == sym) return r.code;
    return 0xFFFF;
}

// libxkbcommon's keysym table (opened at run time): the Unicode character
// of every key symbol the X keyboard maps carry, the legacy Latin-2,
// Cyrillic, Greek, Hebrew, Thai and other ranges included. Null when the
// library is missing.
using KeysymToUtf32 = uint32_t (*)(uint32_t);
KeysymToUtf32 keysym_table() {
    static const KeysymToUtf32 fn = []() -> KeysymToUtf32 {
        void* h = ::dlopen("libxkbcommon.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!h) return nullptr;
        return reinterpret_cast<KeysymToUtf32>(::dlsym(h, "xkb_keysym_to_utf32"));
    }();
    return fn;
}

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
const ComposeLib* compose_lib() {
    static const ComposeLib* lib = []() -> const ComposeLib* {
        void* h = ::dlopen("libxkbcommon.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!h) return nullptr;
        ComposeLib* t = new ComposeLib{};
        if (bind(h, "xkb_context_new", t->context_new) &&
            bind(h, "xkb_compose_table_new_from_locale", t->table_new_from_locale) &&
            bind(h, "xkb_compose_state_new", t->state_new) && bind(h, "xkb_compose_state_feed", t->feed) &&
            bind(h, "xkb_compose_state_get_status", t->status) && bind(h, "xkb_compose_state_get_utf8", t->utf8) &&
            bind(h, "xkb_compose_state_reset", t->reset) && bind(h, "xkb_compose_state_unref", t->state_unref) &&
            bind(h, "xkb_compose_table_unref", t->table_unref) && bind(h, "xkb_context_unref", t->context_unref))
            return t;
        delete t;
        return nullptr;
    }();
    return lib;
}
// The compose machine's answers.
constexpr int COMPOSE_ACCEPTED = 1;
constexpr int COMPOSE_NOTHING = 0, COMPOSE_COMPOSING = 1, COMPOSE_COMPOSED = 2, COMPOSE_CANCELLED = 3;

// The locale whose Compose table applies: the environment's, or en_US.UTF-8
// (the common one) for C and POSIX.
std::string compose_locale() {
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* v = std::getenv(name);
        if (v && *v) {
            if (std::strcmp(v, "C") == 0 || std::strcmp(v, "POSIX") == 0 || std::strncmp(v, "C.", 2) == 0) break;
            return v;
        }
    }
    return "en_US.UTF-8";
}

// What a composition shows while it waits: the dead key's spacing mark.
std::string composing_text(unsigned long sym) {
    static constexpr std::pair<unsigned long, const char*> MARKS[] = {
        {0xfe50, "`"},        {0xfe51, "\u00b4"}, {0xfe52, "^"},        {0xfe53, "~"},        {0xfe54, "\u00af"},
        {0xfe55, "\u02d8"},  {0xfe56, "\u02d9"}, {0xfe57, "\u00a8"},  {0xfe58, "\u02da"},  {0xfe59, "\u02dd"},
        {0xfe5a, "\u02c7"},  {0xfe5b, "\u00b8"}, {0xfe5c, "\u02db"},
    };
    for (const auto& [s, text] : MARKS)
        if (s == sym) return text;
    return "\u00b7";  // the Multi key, and a sequence past its first key
}

}  // namespace

std::string keysym_text(unsigned long sym) {
    uint32_t cp = 0;
    if ((sym >= 0x20 && sym <= 0x7e) || (sym >= 0xa0 && sym <= 0xff))
        cp = static_cast<uint32_t>(sym);
    else if ((sym & 0xff000000) == 0x01000000)
        cp = static_cast<uint32_t>(sym & 0xffffff);
    else if (sym == 0xff0d || sym == 0xff8d)
        cp = '\r';
    else if (sym == 0xff09)
        cp = '\t';
    else if (sym == 0xff08)
        cp = 0x7f;
    else if (sym == 0xff1b)
        cp = 0x1b;
    else if (sym <= 0xffffffff && (sym < 0xfe00 || sym > 0xffff || (sym >= 0xff80 && sym <= 0xffbd)))
        // Character symbols and the keypad's; function and dead keys type nothing.
        if (KeysymToUtf32 table = keysym_table()) cp = table(static_cast<uint32_t>(sym));
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
    std::string s;
    value::utf8::append(s, cp);
    return s;
}

namespace {

}  // namespace

std::vector<Display> displays_of(const std::vector<PixelRect>& monitors, int screen_width, int screen_height,
                                 double scale, std::optional<PixelRect> work_area) {
    std::vector<PixelRect> mons = monitors;
    mons.erase(std::remove_if(mons.begin(), mons.end(), [](const PixelRect& m) { return m.width <= 0 || m.height <= 0; }),
               mons.end());
    if (mons.empty()) mons.push_back({0, 0, screen_width, screen_height, true});
    std::vector<Display> out;
    for (size_t k = 0; k < mons.size(); ++k) {
        const PixelRect& m = mons[k];
        Display d;
        d.id = static_cast<uint32_t>(k) + 1;
        // Global points with y up from the screen's bottom edge, as the
        // view's screen coordinates are.
        d.x = m.x / scale;
        d.y = (screen_height - (m.y + m.height)) / scale;
        d.width = m.width / scale;
        d.height = m.height / scale;
        d.pixels_wide = static_cast<uint64_t>(m.width);
        if (work_area) {
            // The work area's part on this monitor (pixels, y down).
            const int x0 = std::max(m.x, work_area->x), y0 = std::max(m.y, work_area->y);
            const int x1 = std::min(m.x + m.width, work_area->x + work_area->width);
            const int y1 = std::min(m.y + m.height, work_area->y + work_area->height);
            if (x1 > x0 && y1 > y0) {
                d.work_x = x0 / scale;
                d.work_y = y0 / scale;
                d.work_width = (x1 - x0) / scale;
                d.work_height = (y1 - y0) / scale;
            }
        }
        out.push_back(d);
    }
    return out;
}

std::string apply_preedit_change(std::vector<uint32_t>& p, int first, int length, const std::vector<uint32_t>& text) {
    const size_t at = std::min(p.size(), static_cast<size_t>(std::max(0, first)));
    const size_t gone = std::min(p.size() - at, static_cast<size_t>(std::max(0, length)));
    p.erase(p.begin() + static_cast<std::ptrdiff_t>(at), p.begin() + static_cast<std::ptrdiff_t>(at + gone));
    p.insert(p.begin() + static_cast<std::ptrdiff_t>(at), text.begin(), text.end());
    std::string out;
    for (uint32_t cp : p)
        if (cp && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF)) value::utf8::append(out, cp);
    return out;
}

std::vector<std::optional<std::string>> drop_paths(std::string_view uri_list) {
    std::vector<std::optional<std::string>> out;
    size_t at = 0;
    while (at < uri_list.size()) {
        size_t end = uri_list.find('\n', at);
        if (end == std::string_view::npos) end = uri_list.size();
        std::string_view line = uri_list.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line[0] == '#') continue;
        std::optional<std::string> path;
        if (line.starts_with("file://") && line.find('\0') == std::string_view::npos) {
            std::string_view rest = line.substr(7);
            const size_t slash = rest.find('/');
            const std::string_view host = slash == std::string_view::npos ? rest : rest.substr(0, slash);
            if (slash != std::string_view::npos && (host.empty() || host == "localhost")) {
                std::string decoded;
                bool ok = true;
                for (size_t k = slash; k < rest.size() && ok; ++k) {
                    char c = rest[k];
                    if (c != '%') {
                        decoded += c;
                        continue;
                    }
                    auto hex = [](char h) -> int {
                        if (h >= '0' && h <= '9') return h - '0';
                        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
                        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
                        return -1;
                    };
                    const int hi = k + 2 < rest.size() ? hex(rest[k + 1]) : -1;
                    const int lo = k + 2 < rest.size() ? hex(rest[k + 2]) : -1;
                    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) ok = false;  // a bad escape, or NUL
                    else decoded += static_cast<char>(hi * 16 + lo), k += 2;
                }
                if (ok) path = std::move(decoded);
            }
        }
        out.push_back(std::move(path));
    }
    return out;
}

namespace {

class X11WindowSystem : public WindowSystem {
public:
    X11WindowSystem(const Lib* x, XDisplay* d) : x_(x), d_(d) {
        x_->SetErrorHandler(ignore_error);
        screen_ = x_->DefaultScreen(d_);
        root_ = x_->RootWindow(d_, screen_);
        visual_ = x_->DefaultVisual(d_, screen_);
        depth_ = x_->DefaultDepth(d_, screen_);
        gc_ = x_->DefaultGC(d_, screen_);
        scale_ = 1.0;
        if (const char* dpi = x_->GetDefault(d_, "Xft", "dpi")) {
            double v = std::strtod(dpi, nullptr);
            if (v > 0 && std::isfinite(v)) scale_ = v / 96.0;
        }
        wm_protocols_ = atom("WM_PROTOCOLS");
        wm_delete_ = atom("WM_DELETE_WINDOW");
        clipboard_ = atom("CLIPBOARD");
        targets_ = atom("TARGETS");
        utf8_ = atom("UTF8_STRING");
        net_wm_name_ = atom("_NET_WM_NAME");
        motif_hints_ = atom("_MOTIF_WM_HINTS");
        transfer_ = atom("TAVUN_SELECTION");
        // Frames go through a shared-memory segment per window when the
        // server offers MIT-SHM (TAVUN_X11_SHM=0 turns it off).
        const char* want = std::getenv("TAVUN_X11_SHM");
        if (!(want && std::strcmp(want, "0") == 0)) {
            const ShmLib* shm = load_shm();
            if (shm && shm->QueryExtension(d_)) shm_ = shm;
        }
        // A window that never shows: the clipboard's owner and requestor.
        helper_ = x_->CreateSimpleWindow(d_, root_, 0, 0, 1, 1, 0, 0, 0);
        // Property changes carry the chunks of incremental transfers.
        x_->SelectInput(d_, helper_, PropertyChangeMask);
        incr_ = atom("INCR");
        drop_property_ = atom("TAVUN_DROP");
        open_input_method();
    }
    ~X11WindowSystem() override {
        for (auto& [h, w] : windows_) drop_ic(w);
        if (im_) xim_->CloseIM(im_);
        unwatch_im();
        if (compose_) {
            if (compose_state_) compose_->state_unref(compose_state_);
            if (compose_table_) compose_->table_unref(compose_table_);
            if (compose_context_) compose_->context_unref(compose_context_);
        }
        for (auto& [h, w] : windows_) {
            release_shm(w);
            x_->DestroyWindow(d_, h);
        }
        x_->DestroyWindow(d_, helper_);
        x_->CloseDisplay(d_);
    }

    const char* name() const override { return "x11"; }
    // Whether frames go through shared memory (tests).
    bool uses_shared_memory() const { return shm_ != nullptr; }

    void install_quit_item(const std::string& title) override { quit_title_ = title; }

    void run() override {
        stopped_ = false;
        while (!stopped_) {
            display_cycle();
            if (stopped_) break;
            x_->Flush(d_);
            int timeout = -1;
            if (timer_ns_) {
                uint64_t now = monotonic_ns();
                timeout = next_fire_ns_ > now ? static_cast<int>((next_fire_ns_ - now + 999999) / 1000000) : 0;
            }
            if (x_->Pending(d_) == 0) {
                pollfd p{x_->ConnectionNumber(d_), POLLIN, 0};
                ::poll(&p, 1, timeout);
            }
            while (!stopped_ && x_->Pending(d_) > 0) {
                XEventBuf e{};
                x_->NextEvent(d_, &e);
                if (filter(e)) continue;  // the input method's
                dispatch(e);
            }
            if (im_lost_) {
                // The server went away: wait for one to come (back).
                im_lost_ = false;
                watch_for_im();
            }
            if (!stopped_ && timer_ns_ && monotonic_ns() >= next_fire_ns_) {
                uint64_t now = monotonic_ns();
                next_fire_ns_ += timer_ns_;
                if (next_fire_ns_ <= now) next_fire_ns_ = now + timer_ns_;  // late: no burst of ticks
                cocoa::tick();
            }
        }
        stopped_ = false;
        x_->Flush(d_);
    }
    void stop() override { stopped_ = true; }
    void start_timer(double interval) override {
        timer_ns_ = static_cast<uint64_t>(std::llround(interval * 1e9));
        next_fire_ns_ = monotonic_ns() + timer_ns_;
    }
    void stop_timer() override { timer_ns_ = 0; }
    uint64_t monotonic_ns() override {
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
    }

    Handle create_window(Size content, uint32_t style_mask) override {
        unsigned w = px(content.width), h = px(content.height);
        Xid win = x_->CreateSimpleWindow(d_, root_, 0, 0, w, h, 0, 0, 0xFFFFFF);
        x_->SelectInput(d_, win, WINDOW_EVENTS);
        Atom protocols[] = {wm_delete_};
        x_->SetWMProtocols(d_, win, protocols, 1);
        // Files may be dropped on it (XDND version 5).
        const long version = 5;
        x_->ChangeProperty(d_, win, atom("XdndAware"), 4 /* ATOM */, 32, PropModeReplace,
                           reinterpret_cast<const unsigned char*>(&version), 1);
        Win rec;
        rec.style = style_mask;
        rec.width = w;
        rec.height = h;
        Win& added = windows_[win] = std::move(rec);
        create_ic(win, added);
        return win;
    }
    void set_title(Handle w, const std::string& title) override {
        if (!find(w)) return;
        x_->StoreName(d_, w, title.c_str());
        x_->ChangeProperty(d_, w, net_wm_name_, utf8_, 8, PropModeReplace,
                           reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    }
    void set_content_size(Handle w, Size size) override {
        Win* rec = find(w);
        if (!rec) return;
        rec->width = px(size.width);
        rec->height = px(size.height);
        x_->ResizeWindow(d_, w, rec->width, rec->height);
        size_hints(w, *rec);
        cocoa::view_set_frame_size(w, size);
    }
    uint32_t style_mask(Handle w) override {
        Win* rec = find(w);
        return rec ? rec->style : 0;
    }
    void set_style_mask(Handle w, uint32_t mask) override {
        if (Win* rec = find(w)) {
            rec->style = mask;
            size_hints(w, *rec);
        }
    }
    void set_titlebar_transparent(Handle w, bool on) override {
        // Without a title bar of its own the window asks the window
        // manager for no decorations (the Motif hints' decorations word).
        if (!find(w)) return;
        long hints[5] = {2, 0, on ? 0 : 1, 0, 0};
        x_->ChangeProperty(d_, w, motif_hints_, motif_hints_, 32, PropModeReplace,
                           reinterpret_cast<const unsigned char*>(hints), 5);
    }
    void set_title_visible(Handle, bool) override {}
    bool set_button_hidden(Handle w, int button, bool) override { return find(w) && button >= 0 && button <= 2; }
    void set_movable_by_background(Handle, bool) override {}
    int64_t level(Handle w) override {
        Win* rec = find(w);
        return rec ? rec->level : 0;
    }
    void set_level(Handle w, int64_t level) override {
        Win* rec = find(w);
        if (!rec) return;
        rec->level = level;
        // Above the normal level the window manager keeps the window above
        // the others: the state property for a window it has not managed
        // yet, and the state request for one it has.
        const bool above = level > 0;
        const Atom state = atom("_NET_WM_STATE"), on_top = atom("_NET_WM_STATE_ABOVE");
        if (above) {
            const long value = static_cast<long>(on_top);
            x_->ChangeProperty(d_, w, state, 4 /* ATOM */, 32, PropModeReplace,
                               reinterpret_cast<const unsigned char*>(&value), 1);
        } else {
            x_->DeleteProperty(d_, w, state);
        }
        XEventBuf e{};
        e.put<int>(0, ClientMessage);
        e.put<int>(16, 1);
        e.put<Xid>(32, w);
        e.put<Atom>(40, state);
        e.put<int>(48, 32);
        e.put<long>(56, above ? 1 : 0);  // add or remove
        e.put<long>(64, static_cast<long>(on_top));
        e.put<long>(80, 1);  // asked by an application
        x_->SendEvent(d_, root_, 0, (1L << 19) | (1L << 20), &e);  // substructure notify and redirect
        x_->Flush(d_);
    }
    bool is_zoomed(Handle w) override {
        Win* rec = find(w);
        return rec && rec->zoomed;
    }
    void zoom(Handle w) override {
        Win* rec = find(w);
        if (!rec) return;
        if (!rec->zoomed) {
            rec->saved_width = rec->width;
            rec->saved_height = rec->height;
            x_->MoveWindow(d_, w, 0, 0);
            x_->ResizeWindow(d_, w, static_cast<unsigned>(x_->DisplayWidth(d_, screen_)),
                             static_cast<unsigned>(x_->DisplayHeight(d_, screen_)));
        } else {
            x_->ResizeWindow(d_, w, rec->saved_width, rec->saved_height);
        }
        rec->zoomed = !rec->zoomed;
    }
    bool is_miniaturized(Handle w) override {
        Win* rec = find(w);
        return rec && rec->miniaturized;
    }
    void miniaturize(Handle w) override {
        if (Win* rec = find(w)) {
            rec->miniaturized = true;
            x_->IconifyWindow(d_, w, screen_);
        }
    }
    void deminiaturize(Handle w) override {
        if (Win* rec = find(w)) {
            rec->miniaturized = false;
            x_->MapWindow(d_, w);
        }
    }
    void order_out(Handle w) override {
        if (find(w)) x_->UnmapWindow(d_, w);
        x_->Flush(d_);
    }
    void center(Handle w) override {
        Win* rec = find(w);
        if (!rec) return;
        int x = (x_->DisplayWidth(d_, screen_) - static_cast<int>(rec->width)) / 2;
        int y = (x_->DisplayHeight(d_, screen_) - static_cast<int>(rec->height)) / 2;
        x_->MoveWindow(d_, w, x < 0 ? 0 : x, y < 0 ? 0 : y);
    }
    void order_front(Handle w) override {
        if (find(w)) x_->MapRaised(d_, w);
    }
    void close(Handle w) override {
        Win* rec = find(w);
        if (!rec) return;
        release_shm(*rec);
        drop_ic(*rec);
        windows_.erase(w);
        dirty_.erase(w);
        x_->DestroyWindow(d_, w);
        x_->Flush(d_);
        cocoa::window_will_close(w);
    }
    double backing_scale(Handle) override { return scale_; }
    bool start_drag(Handle w) override {
        if (!find(w) || !pressed_) return false;
        if (wm_supports("_NET_WM_MOVERESIZE")) {
            // The window manager moves the window; it takes the pointer,
            // which the press's implicit grab must give up first.
            x_->UngrabPointer(d_, 0);
            XEventBuf m{};
            m.put<int>(0, ClientMessage);
            m.put<Xid>(OFF_WINDOW, w);
            m.put<Atom>(OFF_CM_TYPE, atom("_NET_WM_MOVERESIZE"));
            m.put<int>(OFF_CM_FORMAT, 32);
            const long data[5] = {press_root_x_, press_root_y_, 8 /* move */, 1 /* button */, 1 /* application */};
            for (int k = 0; k < 5; ++k) m.put<long>(OFF_CM_DATA + 8 * static_cast<size_t>(k), data[k]);
            x_->SendEvent(d_, root_, 0, SubstructureRedirectMask | SubstructureNotifyMask, &m);
            x_->Flush(d_);
            return true;
        }
        // No window manager to ask: the window follows the pointer until
        // the button is released.
        int ox = 0, oy = 0;
        Xid child = 0;
        x_->TranslateCoordinates(d_, w, root_, 0, 0, &ox, &oy, &child);
        dragging_ = w;
        drag_origin_x_ = ox;
        drag_origin_y_ = oy;
        return true;
    }
    // Whether the window manager lists the hint in _NET_SUPPORTED.
    bool wm_supports(const char* hint) {
        Atom actual = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        const Atom want = atom(hint);
        bool found = false;
        if (x_->GetWindowProperty(d_, root_, atom("_NET_SUPPORTED"), 0, 4096, 0, 4 /* ATOM */, &actual, &format,
                                  &count, &after, &data) == 0 &&
            data) {
            if (format == 32) {
                const long* items = reinterpret_cast<const long*>(data);
                for (unsigned long k = 0; k < count && !found; ++k) found = static_cast<Atom>(items[k]) == want;
            }
            x_->Free(data);
        }
        return found;
    }

    void set_needs_display(Handle view) override {
        if (find(view)) dirty_.insert(view);
    }
    void show_buffer(Handle view, const uint32_t* pixels, uint32_t width, uint32_t height, double) override {
        Win* rec = find(view);
        if (!rec || depth_ < 24) return;
        // A premultiplied pixel is its colour over black, which is what an
        // opaque window shows; the alpha byte is padding to the server.
        if (shm_ && put_shared(view, *rec, pixels, width, height)) return;
        XImagePtr* img = x_->CreateImage(d_, visual_, static_cast<unsigned>(depth_), ZPixmap, 0,
                                         const_cast<char*>(reinterpret_cast<const char*>(pixels)), width, height, 32,
                                         0);
        if (!img) return;
        x_->PutImage(d_, view, gc_, img, 0, 0, 0, 0, width, height);
        x_->Free(img);  // the record only: the pixels stay the caller's
    }
    void set_cursor(Cursor c) override {
        static constexpr unsigned SHAPES[] = {68, 152, 60, 108, 116};  // left_ptr, xterm, hand2, sb_h/v_double_arrow
        unsigned shape = SHAPES[static_cast<int>(c)];
        auto it = cursors_.find(shape);
        Xid cur = it != cursors_.end() ? it->second : (cursors_[shape] = x_->CreateFontCursor(d_, shape));
        for (auto& [h, w] : windows_) x_->DefineCursor(d_, h, cur);
    }
    std::optional<Point> view_to_screen(Handle view, Point p) override {
        if (!find(view)) return std::nullopt;
        int rx = 0, ry = 0;
        Xid child = 0;
        x_->TranslateCoordinates(d_, view, root_, static_cast<int>(p.x * scale_), static_cast<int>(p.y * scale_), &rx,
                                 &ry, &child);
        double sh = x_->DisplayHeight(d_, screen_);
        return Point{rx / scale_, (sh - ry) / scale_};
    }
    void interpret_key(Handle view, const KeyEvent& e) override {
        if (compose_state() && last_sym_ && last_sym_ <= 0xffffffff &&
            compose_->feed(compose_state_, static_cast<uint32_t>(last_sym_)) == COMPOSE_ACCEPTED) {
            switch (compose_->status(compose_state_)) {
            case COMPOSE_COMPOSING:
                composing_ += composing_text(last_sym_);
                cocoa::view_set_marked_text(view, composing_);
                return;
            case COMPOSE_COMPOSED: {
                char buf[64] = {};
                const int n = compose_->utf8(compose_state_, buf, sizeof buf);
                compose_->reset(compose_state_);
                composing_.clear();
                cocoa::view_unmark_text(view);
                if (n > 0 && static_cast<size_t>(n) < sizeof buf) cocoa::view_insert_text(view, std::string(buf, static_cast<size_t>(n)));
                return;
            }
            case COMPOSE_CANCELLED:
                // A sequence the table does not know types nothing.
                compose_->reset(compose_state_);
                composing_.clear();
                cocoa::view_unmark_text(view);
                return;
            case COMPOSE_NOTHING:  // an ordinary key
            default: break;
            }
        }
        if (e.chars.empty()) return;
        unsigned char c0 = static_cast<unsigned char>(e.chars[0]);
        if (c0 < 0x20 || c0 == 0x7f)
            cocoa::view_do_command(view, c0 == '\r' ? "insertNewline:" : "noop:");
        else
            cocoa::view_insert_text(view, e.chars);
    }

    std::optional<std::string> pasteboard_read(const std::string& type) override {
        Atom target = type_atom(type);
        if (!target) return std::nullopt;
        if (x_->GetSelectionOwner(d_, clipboard_) == helper_) {
            auto it = owned_.find(type);
            if (it == owned_.end()) return std::nullopt;
            return it->second;
        }
        x_->DeleteProperty(d_, helper_, transfer_);
        x_->ConvertSelection(d_, clipboard_, target, transfer_, helper_, 0);
        x_->Flush(d_);
        // The owner answers with a selection notify; wait at most a second.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        XEventBuf e{};
        bool got = false;
        while (std::chrono::steady_clock::now() < deadline) {
            if (x_->CheckTypedWindowEvent(d_, helper_, SelectionNotify, &e)) {
                got = true;
                break;
            }
            pollfd p{x_->ConnectionNumber(d_), POLLIN, 0};
            ::poll(&p, 1, 20);
            x_->Pending(d_);
        }
        if (!got || e.at<Atom>(56) == 0) return std::nullopt;  // refused: no property
        Atom actual = 0;
        std::optional<std::string> first = take_transfer(actual);
        if (!first || actual != incr_) return first;
        // An incremental transfer: deleting the INCR property (done by the
        // read) asks for the first chunk; each new value is the next one,
        // read and deleted, until an empty one ends it. Each chunk must come
        // within two seconds.
        std::string out;
        for (;;) {
            auto chunk_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            bool more = false;
            while (!more && std::chrono::steady_clock::now() < chunk_deadline) {
                XEventBuf p{};
                while (x_->CheckTypedWindowEvent(d_, helper_, PropertyNotify, &p))
                    if (p.at<Atom>(OFF_PROP_ATOM) == transfer_ && p.at<int>(OFF_PROP_STATE) == 0) more = true;
                if (more) break;
                pollfd pf{x_->ConnectionNumber(d_), POLLIN, 0};
                ::poll(&pf, 1, 20);
                x_->Pending(d_);
            }
            if (!more) return std::nullopt;  // the owner stopped: a partial paste is none
            Atom type = 0;
            // A new value seen before the owner wrote the chunk (the INCR
            // property's own) finds no property: wait for the next one.
            std::optional<std::string> chunk = take_transfer(type);
            if (!chunk) continue;
            if (chunk->empty()) return out;
            if (out.size() + chunk->size() > MAX_PASTE) return std::nullopt;
            out += *chunk;
        }
    }

    // Reads and deletes the transfer property of the helper window: its
    // bytes (format 32 items as 4 bytes each, as the protocol carries them)
    // and its type; none when there is no such property.
    std::optional<std::string> take_transfer(Atom& actual) {
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (x_->GetWindowProperty(d_, helper_, transfer_, 0, 1L << 24, 1, 0, &actual, &format, &count, &after,
                                  &data) != 0 ||
            !data)
            return std::nullopt;
        if (actual == 0) {  // no such property
            x_->Free(data);
            return std::nullopt;
        }
        std::string out;
        if (format == 32) {
            // Xlib hands format 32 items over as longs.
            const long* items = reinterpret_cast<const long*>(data);
            for (unsigned long k = 0; k < count; ++k) {
                const auto v = static_cast<uint32_t>(items[k]);
                out.append(reinterpret_cast<const char*>(&v), 4);
            }
        } else {
            out.assign(reinterpret_cast<const char*>(data), count * static_cast<unsigned long>(format / 8));
        }
        x_->Free(data);
        return out;
    }
    void pasteboard_clear() override {
        owned_.clear();
        x_->SetSelectionOwner(d_, clipboard_, helper_, 0);
    }
    bool pasteboard_write(const std::string& type, const std::string& bytes) override {
        if (!type_atom(type)) return false;
        owned_[type] = bytes;
        x_->SetSelectionOwner(d_, clipboard_, helper_, 0);
        x_->Flush(d_);
        return x_->GetSelectionOwner(d_, clipboard_) == helper_;
    }
    std::optional<std::string> image_to_png(const std::string&) override { return std::nullopt; }
    std::optional<std::vector<Display>> displays(size_t capacity) override {
        if (capacity == 0) return std::vector<Display>{};
        const int w = x_->DisplayWidth(d_, screen_), h = x_->DisplayHeight(d_, screen_);
        // The window manager's work area of the first desktop (x, y, width,
        // height in pixels), when it publishes one.
        std::optional<PixelRect> work;
        Atom actual = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (x_->GetWindowProperty(d_, root_, atom("_NET_WORKAREA"), 0, 4, 0, 0, &actual, &format, &count, &after,
                                  &data) == 0 &&
            data) {
            if (format == 32 && count >= 4) {
                const long* v = reinterpret_cast<const long*>(data);
                if (v[2] > 0 && v[3] > 0)
                    work = PixelRect{static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]),
                                     static_cast<int>(v[3]), false};
            }
            x_->Free(data);
        }
        std::vector<Display> list = displays_of(monitors(), w, h, scale_, work);
        if (list.size() > capacity) list.resize(capacity);
        return list;
    }
    uint32_t main_display() override {
        const std::vector<PixelRect> mons = monitors();
        for (size_t k = 0; k < mons.size(); ++k)
            if (mons[k].primary) return static_cast<uint32_t>(k) + 1;
        return 1;
    }
    // RandR's active monitors in its order (none without the extension).
    std::vector<PixelRect> monitors() {
        std::vector<PixelRect> out;
        const RandrLib* rr = load_randr();
        if (!rr) return out;
        int n = 0;
        RandrMonitor* m = rr->GetMonitors(d_, root_, 1, &n);
        if (!m) return out;
        for (int k = 0; k < n; ++k) out.push_back({m[k].x, m[k].y, m[k].width, m[k].height, m[k].primary != 0});
        rr->FreeMonitors(m);
        return out;
    }
    // The root window's pixels under a rectangle of points (origin at the
    // top left of the screen, y down), clipped to the screen; what is shown
    // there, other clients' windows included.
    Capture capture(double x, double y, double width, double height) override {
        Capture out;
        long sw = x_->DisplayWidth(d_, screen_), sh = x_->DisplayHeight(d_, screen_);
        auto pixel = [&](double v) {
            double p = std::floor(v * scale_);
            return !std::isfinite(p) ? 0L : p < -1e9 ? -1000000000L : p > 1e9 ? 1000000000L : static_cast<long>(p);
        };
        long x0 = std::max(0L, pixel(x)), y0 = std::max(0L, pixel(y));
        long x1 = std::min(sw, pixel(x) + std::max(0L, pixel(width)));
        long y1 = std::min(sh, pixel(y) + std::max(0L, pixel(height)));
        if (x1 <= x0 || y1 <= y0) {
            out.status = Capture::NoImage;
            return out;
        }
        x_->Sync(d_, 0);
        XImagePtr* img = x_->GetImage(d_, root_, static_cast<int>(x0), static_cast<int>(y0),
                                      static_cast<unsigned>(x1 - x0), static_cast<unsigned>(y1 - y0), ~0UL, ZPixmap);
        if (!img) {
            out.status = Capture::NoImage;
            return out;
        }
        const char* data = image_field<const char*>(img, IMG_DATA);
        int bpp = image_field<int>(img, IMG_BITS_PER_PIXEL);
        if (bpp == 32 && data) {
            out.width = static_cast<uint32_t>(image_field<int>(img, IMG_WIDTH));
            out.height = static_cast<uint32_t>(image_field<int>(img, IMG_HEIGHT));
            long stride = image_field<int>(img, IMG_BYTES_PER_LINE);
            bool msb = image_field<int>(img, IMG_BYTE_ORDER) == 1;
            unsigned long masks[3] = {image_field<unsigned long>(img, IMG_RED_MASK),
                                      image_field<unsigned long>(img, IMG_GREEN_MASK),
                                      image_field<unsigned long>(img, IMG_BLUE_MASK)};
            auto channel = [](uint32_t v, unsigned long mask) -> uint32_t {
                if (!mask) return 0;
                int shift = __builtin_ctzl(mask);
                unsigned long bits = mask >> shift;
                uint32_t c = static_cast<uint32_t>((v & mask) >> shift);
                return bits == 0xFF ? c : static_cast<uint32_t>(c * 255 / bits);
            };
            out.pixels.reserve(static_cast<size_t>(out.width) * out.height);
            for (uint32_t row = 0; row < out.height; ++row) {
                const unsigned char* line = reinterpret_cast<const unsigned char*>(data) + row * stride;
                for (uint32_t col = 0; col < out.width; ++col) {
                    const unsigned char* b = line + col * 4;
                    uint32_t v = msb ? (uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3])
                                     : (uint32_t{b[3]} << 24 | uint32_t{b[2]} << 16 | uint32_t{b[1]} << 8 | b[0]);
                    out.pixels.push_back(0xFF000000u | channel(v, masks[0]) << 16 | channel(v, masks[1]) << 8 |
                                         channel(v, masks[2]));
                }
            }
            out.status = Capture::Ok;
        } else {
            out.status = Capture::Unsupported;
        }
        // The record and its pixels, as Xlib's own image destructor frees them.
        if (data) x_->Free(const_cast<char*>(data));
        x_->Free(img);
        return out;
    }

private:
    struct ImClient;
    struct Win {
        uint32_t style = 0;
        int64_t level = 0;
        bool zoomed = false, miniaturized = false;
        unsigned width = 0, height = 0, saved_width = 0, saved_height = 0;
        // The window's shared segment and its image, sized for the last frame.
        ShmSegment seg{0, -1, nullptr, 0};
        XImagePtr* shm_image = nullptr;
        uint32_t shm_width = 0, shm_height = 0;
        // The window's input context, while an input method is connected.
        Xic* ic = nullptr;
        bool ic_focused = false;
        std::unique_ptr<ImClient> im_client;
    };

    // A window that is not resizable tells the window manager its size is
    // both the least and the largest (WM_NORMAL_HINTS); a resizable one
    // drops the bounds.
    void size_hints(Handle w, const Win& rec) {
        long hints[18] = {};
        if (!(rec.style & STYLE_RESIZABLE) && rec.width > 0 && rec.height > 0) {
            hints[0] = (1L << 4) | (1L << 5);  // PMinSize | PMaxSize
            hints[5] = hints[7] = static_cast<long>(rec.width);
            hints[6] = hints[8] = static_cast<long>(rec.height);
        }
        x_->ChangeProperty(d_, w, 40 /* WM_NORMAL_HINTS */, 41 /* WM_SIZE_HINTS */, 32, PropModeReplace,
                           reinterpret_cast<const unsigned char*>(hints), 18);
        x_->Flush(d_);
    }

    void release_shm(Win& w) {
        if (!w.shm_image) return;
        shm_->Detach(d_, &w.seg);
        x_->Sync(d_, 0);
        x_->Free(w.shm_image);  // the record only: the pixels are the segment
        ::shmdt(w.seg.shmaddr);
        w.shm_image = nullptr;
        w.seg = ShmSegment{0, -1, nullptr, 0};
    }

    // Puts a frame through the window's shared segment, made (or remade for
    // a new size) on demand; false when the segment cannot be had, and the
    // caller sends the pixels over the connection instead. The segment is
    // marked for removal as soon as both sides hold it, so nothing is left
    // behind if the process ends.
    bool put_shared(Handle view, Win& w, const uint32_t* pixels, uint32_t width, uint32_t height) {
        if (!w.shm_image || w.shm_width != width || w.shm_height != height) {
            release_shm(w);
            size_t bytes = static_cast<size_t>(width) * height * 4;
            if (bytes == 0) return false;
            int id = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
            if (id < 0) return false;
            void* addr = ::shmat(id, nullptr, 0);
            if (addr == reinterpret_cast<void*>(-1)) {
                ::shmctl(id, IPC_RMID, nullptr);
                return false;
            }
            // The image keeps a pointer to its segment record and every
            // put reads the segment's id through it: the record is the
            // window's own, which lives as long as the image.
            w.seg = ShmSegment{0, id, static_cast<char*>(addr), 0};
            XImagePtr* img = shm_->CreateImage(d_, visual_, static_cast<unsigned>(depth_), ZPixmap,
                                               static_cast<char*>(addr), &w.seg, width, height);
            uint64_t before = x_errors.load(std::memory_order_relaxed);
            bool attached = img && shm_->Attach(d_, &w.seg);
            x_->Sync(d_, 0);
            ::shmctl(id, IPC_RMID, nullptr);
            if (!attached || x_errors.load(std::memory_order_relaxed) != before ||
                image_field<int>(img, IMG_BYTES_PER_LINE) != static_cast<int>(width * 4)) {
                // A remote server cannot attach; from now on frames travel
                // over the connection.
                if (attached) shm_->Detach(d_, &w.seg), x_->Sync(d_, 0);
                if (img) x_->Free(img);
                ::shmdt(addr);
                w.seg = ShmSegment{0, -1, nullptr, 0};
                shm_ = nullptr;
                return false;
            }
            w.shm_image = img;
            w.shm_width = width;
            w.shm_height = height;
        }
        std::memcpy(w.seg.shmaddr, pixels, static_cast<size_t>(width) * height * 4);
        shm_->PutImage(d_, view, gc_, w.shm_image, 0, 0, 0, 0, width, height, 0);
        // The server reads the segment after the request; the next frame may
        // overwrite it only once it has.
        x_->Sync(d_, 0);
        return true;
    }

    Atom atom(const char* n) { return x_->InternAtom(d_, n, 0); }
    Win* find(Handle w) {
        auto it = windows_.find(w);
        return it == windows_.end() ? nullptr : &it->second;
    }
    unsigned px(double points) const {
        double v = std::round(points * scale_);
        return v < 1 ? 1u : v > 32767 ? 32767u : static_cast<unsigned>(v);
    }
    Atom type_atom(const std::string& type) {
        if (type == "public.utf8-plain-text") return utf8_;
        if (type == "public.png") return atom("image/png");
        if (type == "public.tiff") return atom("image/tiff");
        return 0;
    }

    void display_cycle() {
        std::set<Handle> due;
        due.swap(dirty_);
        for (Handle v : due)
            if (find(v)) cocoa::view_draw(v);
    }

    uint64_t key_flags(unsigned state) const {
        uint64_t f = 0;
        if (state & ShiftMask) f |= FLAG_SHIFT;
        if (state & ControlMask) f |= FLAG_CONTROL;
        if (state & Mod1Mask) f |= FLAG_OPTION;
        if (state & Mod4Mask) f |= FLAG_COMMAND;
        return f;
    }

    void dispatch(XEventBuf& e) {
        Handle w = e.at<Xid>(OFF_WINDOW);
        switch (e.type()) {
        case KeyPress: {
            Win* rec = find(w);
            if (!rec) return;
            Xid sym = 0;
            std::string typed;  // what the input context hands over
            if (rec->ic) {
                typed = lookup_text(rec->ic, e, sym);
                if (e.at<unsigned>(OFF_DETAIL) == 0) {
                    // No key: the input method committed text.
                    if (!typed.empty()) cocoa::view_insert_text(w, typed);
                    return;
                }
            } else {
                char buf[32];
                x_->LookupString(&e, buf, sizeof buf, &sym, nullptr);
            }
            last_sym_ = sym;  // the input method's compose machine reads it
            Xid plain = x_->LookupKeysym(&e, 0);
            unsigned state = e.at<unsigned>(OFF_STATE);
            KeyEvent k;
            k.key_code = mac_key_code(plain);
            k.flags = key_flags(state);
            k.chars = (state & ControlMask) ? keysym_text(plain) : keysym_text(sym);
            if (k.chars.empty() && !(state & ControlMask)) k.chars = typed;
            k.chars_ignoring = keysym_text(plain);
            if ((k.flags & (FLAG_CONTROL | FLAG_COMMAND)) && plain == 'q') {
                cocoa::quit_item();
                return;
            }
            cocoa::view_key_down(w, k);
            return;
        }
        case ButtonPress:
        case ButtonRelease: {
            if (!find(w)) return;
            unsigned button = e.at<unsigned>(OFF_DETAIL);
            Point p = points(e);
            bool press = e.type() == ButtonPress;
            if (button == 1) {
                pressed_ = press;
                press_root_x_ = e.at<int>(OFF_ROOT_X);
                press_root_y_ = e.at<int>(OFF_ROOT_Y);
                if (!press) dragging_ = 0;
            }
            if (button == 1 || button == 3) {
                cocoa::view_mouse(w, press ? cocoa::Phase::Press : cocoa::Phase::Release, button == 1 ? 0 : 2, p);
            } else if (press && button >= 4 && button <= 7) {
                // Wheel clicks are line steps: up and left are positive
                // deltas, as the view reads them.
                double dy = button == 4 ? 1 : button == 5 ? -1 : 0;
                double dx = button == 6 ? 1 : button == 7 ? -1 : 0;
                cocoa::view_wheel(w, p, false, dx, dy);
            }
            return;
        }
        case MotionNotify: {
            if (!find(w)) return;
            unsigned state = e.at<unsigned>(OFF_STATE);
            if ((state & Button3Mask) && !(state & Button1Mask)) return;  // right drags bring no moves
            if (dragging_ == w && (state & Button1Mask)) {
                x_->MoveWindow(d_, w, drag_origin_x_ + e.at<int>(OFF_ROOT_X) - press_root_x_,
                               drag_origin_y_ + e.at<int>(OFF_ROOT_Y) - press_root_y_);
                return;  // the view sees no moves while its window moves
            }
            cocoa::view_mouse(w, cocoa::Phase::Move, 0, points(e));
            return;
        }
        case LeaveNotify:
            if (find(w)) cocoa::view_exited(w);
            return;
        case FocusIn:
        case FocusOut:
            if (Win* rec = find(w); rec && rec->ic) {
                rec->ic_focused = e.type() == FocusIn;
                (rec->ic_focused ? xim_->SetICFocus : xim_->UnsetICFocus)(rec->ic);
            }
            return;
        case Expose:
            if (find(w) && e.at<int>(OFF_EXPOSE_COUNT) == 0) dirty_.insert(w);
            return;
        case ConfigureNotify: {
            Win* rec = find(w);
            if (!rec) return;
            unsigned width = static_cast<unsigned>(e.at<int>(OFF_CONF_WIDTH));
            unsigned height = static_cast<unsigned>(e.at<int>(OFF_CONF_HEIGHT));
            if (width == rec->width && height == rec->height) return;
            rec->width = width;
            rec->height = height;
            cocoa::view_set_frame_size(w, Size{width / scale_, height / scale_});
            return;
        }
        case ClientMessage:
            if (find(w) && e.at<Atom>(OFF_CM_TYPE) == wm_protocols_ && e.at<int>(OFF_CM_FORMAT) == 32 &&
                static_cast<Atom>(e.at<long>(OFF_CM_DATA)) == wm_delete_) {
                if (cocoa::window_should_close(w)) close(w);
            }
            if (find(w) && e.at<int>(OFF_CM_FORMAT) == 32) drop_message(w, e);
            return;
        case SelectionNotify:
            if (find(w) && e.at<Atom>(56) == drop_property_) dropped(w, e);
            return;
        case DestroyNotify:
            if (Win* rec = find(w)) {
                drop_ic(*rec);
                windows_.erase(w);
                cocoa::window_will_close(w);
            }
            return;
        case SelectionRequest: answer_selection(e); return;
        case PropertyNotify: next_chunk(e); return;
        case SelectionClear:
            if (e.at<Xid>(32) == helper_) owned_.clear();
            return;
        default: return;
        }
    }

    Point points(const XEventBuf& e) const {
        return Point{e.at<int>(OFF_X) / scale_, e.at<int>(OFF_Y) / scale_};
    }

    void answer_selection(const XEventBuf& req) {
        Xid requestor = req.at<Xid>(40);
        Atom selection = req.at<Atom>(48), target = req.at<Atom>(56), property = req.at<Atom>(64);
        unsigned long time = req.at<unsigned long>(72);
        if (property == 0) property = target;  // an obsolete requestor
        bool ok = false;
        if (selection == clipboard_) {
            if (target == targets_) {
                std::vector<long> list = {static_cast<long>(targets_)};
                for (auto& [type, bytes] : owned_) list.push_back(static_cast<long>(type_atom(type)));
                x_->ChangeProperty(d_, requestor, property, 4 /* ATOM */, 32, PropModeReplace,
                                   reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
                ok = true;
            } else {
                for (auto& [type, bytes] : owned_) {
                    bool text_target = type == "public.utf8-plain-text" && (target == 31 /* STRING */ ||
                                                                             target == atom("TEXT"));
                    if (type_atom(type) != target && !text_target) continue;
                    if (bytes.size() > INCR_CHUNK) {
                        // Too large for one request: an incremental transfer.
                        // The INCR property announces the size; each time the
                        // requestor deletes the property the next chunk goes.
                        const long size = static_cast<long>(bytes.size());
                        x_->SelectInput(d_, requestor, PropertyChangeMask);
                        x_->ChangeProperty(d_, requestor, property, incr_, 32, PropModeReplace,
                                           reinterpret_cast<const unsigned char*>(&size), 1);
                        outgoing_.push_back({requestor, property, target, bytes, 0, false});
                        if (outgoing_.size() > 16) outgoing_.erase(outgoing_.begin());  // stalled requestors
                    } else {
                        x_->ChangeProperty(d_, requestor, property, target, 8, PropModeReplace,
                                           reinterpret_cast<const unsigned char*>(bytes.data()),
                                           static_cast<int>(bytes.size()));
                    }
                    ok = true;
                    break;
                }
            }
        }
        XEventBuf n{};
        n.put<int>(0, SelectionNotify);
        n.put<Xid>(32, requestor);
        n.put<Atom>(40, selection);
        n.put<Atom>(48, target);
        n.put<Atom>(56, ok ? property : 0);
        n.put<unsigned long>(64, time);
        x_->SendEvent(d_, requestor, 0, 0, &n);
        x_->Flush(d_);
    }

    // A requestor deleted a property: the next chunk of its incremental
    // transfer, then an empty one to end it.
    void next_chunk(const XEventBuf& e) {
        const Xid w = e.at<Xid>(OFF_WINDOW);
        const Atom property = e.at<Atom>(OFF_PROP_ATOM);
        if (e.at<int>(OFF_PROP_STATE) != 1) return;  // not a deletion
        for (auto it = outgoing_.begin(); it != outgoing_.end(); ++it) {
            if (it->requestor != w || it->property != property) continue;
            if (it->ended) {
                x_->SelectInput(d_, w, 0);
                outgoing_.erase(it);
                return;
            }
            const size_t n = std::min(INCR_CHUNK, it->bytes.size() - it->sent);
            x_->ChangeProperty(d_, w, property, it->target, 8, PropModeReplace,
                               reinterpret_cast<const unsigned char*>(it->bytes.data() + it->sent),
                               static_cast<int>(n));
            it->sent += n;
            it->ended = n == 0;
            x_->Flush(d_);
            return;
        }
    }

    // The compose machine, made at first use (null without the library or
    // a Compose table).
    void* compose_state() {
        if (compose_tried_) return compose_state_;
        compose_tried_ = true;
        compose_ = compose_lib();
        if (!compose_) return nullptr;
        compose_context_ = compose_->context_new(0);
        if (compose_context_) compose_table_ = compose_->table_new_from_locale(compose_context_, compose_locale().c_str(), 0);
        if (compose_context_ && !compose_table_)
            compose_table_ = compose_->table_new_from_locale(compose_context_, "en_US.UTF-8", 0);
        compose_state_ = compose_table_ ? compose_->state_new(compose_table_, 0) : nullptr;
        return compose_state_;
    }
    void* compose_context_ = nullptr;
    void* compose_table_ = nullptr;
    const ComposeLib* compose_ = nullptr;
    void* compose_state_ = nullptr;
    bool compose_tried_ = false;
    Xid last_sym_ = 0;
    std::string composing_;

    // ---- the input method (XIM) ----
    //
    // When XMODIFIERS names an input-method server, each window has an input
    // context on it. Every event passes XFilterEvent first: the server takes
    // the keys it composes with, and the protocol's own messages. Its
    // compositions arrive through the preedit callbacks and become the
    // view's marked text; committed text arrives as a key press without a
    // key code, read with Xutf8LookupString, and is inserted. Before a key
    // goes to the server the caret is given as the spot location, where the
    // server puts its candidate window. Keys it does not take, and every key
    // when no server is there, go the keyboard's own way (key symbols and
    // libxkbcommon's compose machine). A server that starts later, or again
    // after it went away, is picked up through Xlib's instantiate callback.

    static constexpr long WINDOW_EVENTS = KeyPressMask | ButtonPressMask | ButtonReleaseMask | LeaveWindowMask |
                                          PointerMotionMask | ExposureMask | StructureNotifyMask | FocusChangeMask;

    struct ImClient {
        X11WindowSystem* self = nullptr;
        Handle window = 0;
        std::vector<uint32_t> preedit;  // the composition, code points
        XimCallback start{}, done{}, draw{}, caret{};
        XPoint spot{0, 0};
        bool spot_known = false;  // the context takes a spot location
    };

    void open_input_method() {
        const XimLib* lib = load_xim();
        if (!lib || im_server_name().empty()) return;
        xim_ = lib;
        if (!connect_im()) watch_for_im();
    }

    // Opens the input method and gives every window its context; false
    // when no server answers or it offers no style this presenter takes.
    bool connect_im() {
        Xim* im = with_utf8_ctype([&]() -> Xim* {
            if (!xim_->SupportsLocale()) return nullptr;
            xim_->SetLocaleModifiers("");  // from XMODIFIERS
            return xim_->OpenIM(d_, nullptr, nullptr, nullptr);
        });
        if (!im) return false;
        unsigned long style = 0;
        void* styles = nullptr;
        if (xim_->GetIMValues(im, "queryInputStyle", &styles, static_cast<char*>(nullptr)) == nullptr && styles) {
            // Xlib's XIMStyles: a count, then a pointer to the styles.
            unsigned short count = 0;
            const unsigned long* list = nullptr;
            std::memcpy(&count, styles, sizeof count);
            std::memcpy(&list, static_cast<const char*>(styles) + 8, sizeof list);
            // The composition drawn by the view, else by the server in a
            // window of its own, else none.
            static constexpr unsigned long PREFERRED[] = {
                XIMPreeditCallbacks | XIMStatusNothing, XIMPreeditCallbacks | XIMStatusNone,
                XIMPreeditNothing | XIMStatusNothing,   XIMPreeditNothing | XIMStatusNone,
                XIMPreeditNone | XIMStatusNone,
            };
            for (unsigned long want : PREFERRED) {
                for (unsigned short k = 0; k < count && list && !style; ++k)
                    if (list[k] == want) style = want;
                if (style) break;
            }
            x_->Free(styles);
        }
        if (!style) {
            xim_->CloseIM(im);
            return false;
        }
        im_ = im;
        im_style_ = style;
        im_destroy_ = XimCallback{reinterpret_cast<char*>(this), reinterpret_cast<void*>(&im_destroyed)};
        xim_->SetIMValues(im_, "destroyCallback", &im_destroy_, static_cast<char*>(nullptr));
        for (auto& [h, rec] : windows_) create_ic(h, rec);
        return true;
    }

    // Asks Xlib to call back when an input-method server appears.
    void watch_for_im() {
        if (watching_im_ || !xim_) return;
        watching_im_ = with_utf8_ctype([&] {
            xim_->SetLocaleModifiers("");
            return xim_->RegisterIMInstantiateCallback(d_, nullptr, nullptr, nullptr, &im_instantiated,
                                                       reinterpret_cast<char*>(this)) != 0;
        });
    }
    void unwatch_im() {
        if (!watching_im_) return;
        watching_im_ = false;
        // Xlib finds the registration by the locale and modifiers it was made under.
        with_utf8_ctype([&] {
            xim_->SetLocaleModifiers("");
            return xim_->UnregisterIMInstantiateCallback(d_, nullptr, nullptr, nullptr, &im_instantiated,
                                                         reinterpret_cast<char*>(this));
        });
    }
    static void im_instantiated(XDisplay*, char* self, char*) {
        auto* me = reinterpret_cast<X11WindowSystem*>(self);
        if (!me->im_ && me->connect_im()) me->unwatch_im();
    }
    // The server is gone; Xlib has freed the method and its contexts.
    static void im_destroyed(Xim*, char* self, char*) {
        auto* me = reinterpret_cast<X11WindowSystem*>(self);
        me->im_ = nullptr;
        for (auto& [h, rec] : me->windows_) {
            rec.ic = nullptr;
            rec.ic_focused = false;
            if (rec.im_client && !rec.im_client->preedit.empty()) cocoa::view_unmark_text(h);
            rec.im_client.reset();
        }
        me->im_lost_ = true;  // watched again from the loop, outside Xlib's call
    }

    void create_ic(Handle h, Win& rec) {
        if (!im_ || rec.ic) return;
        auto client = std::make_unique<ImClient>();
        client->self = this;
        client->window = h;
        char* data = reinterpret_cast<char*>(client.get());
        client->start = XimCallback{data, reinterpret_cast<void*>(static_cast<XimStartProc>(&preedit_start))};
        client->done = XimCallback{data, reinterpret_cast<void*>(static_cast<XimProc>(&preedit_done))};
        client->draw = XimCallback{data, reinterpret_cast<void*>(static_cast<XimProc>(&preedit_draw))};
        client->caret = XimCallback{data, reinterpret_cast<void*>(static_cast<XimProc>(&preedit_caret))};
        Xic* ic = nullptr;
        char* const end = nullptr;
        if (im_style_ & XIMPreeditCallbacks) {
            // With the spot location, so that the server's candidate window
            // comes at the caret; without it where Xlib refuses one.
            for (bool spot : {true, false}) {
                void* preedit =
                    spot ? xim_->VaCreateNestedList(0, "preeditStartCallback", &client->start, "preeditDoneCallback",
                                                    &client->done, "preeditDrawCallback", &client->draw,
                                                    "preeditCaretCallback", &client->caret, "spotLocation",
                                                    &client->spot, end)
                         : xim_->VaCreateNestedList(0, "preeditStartCallback", &client->start, "preeditDoneCallback",
                                                    &client->done, "preeditDrawCallback", &client->draw,
                                                    "preeditCaretCallback", &client->caret, end);
                if (!preedit) continue;
                ic = xim_->CreateIC(im_, "inputStyle", im_style_, "clientWindow", static_cast<Xid>(h), "focusWindow",
                                    static_cast<Xid>(h), "preeditAttributes", preedit, end);
                x_->Free(preedit);
                if (ic) {
                    client->spot_known = spot;
                    break;
                }
            }
        } else {
            ic = xim_->CreateIC(im_, "inputStyle", im_style_, "clientWindow", static_cast<Xid>(h), "focusWindow",
                                static_cast<Xid>(h), end);
        }
        if (!ic) return;  // this window types without the server
        rec.ic = ic;
        rec.im_client = std::move(client);
        // The events the server wants to see too (key releases, as a rule).
        unsigned long wanted = 0;
        xim_->GetICValues(ic, "filterEvents", &wanted, end);
        x_->SelectInput(d_, h, WINDOW_EVENTS | static_cast<long>(wanted));
    }

    void drop_ic(Win& rec) {
        if (rec.ic && im_) xim_->DestroyIC(rec.ic);
        rec.ic = nullptr;
        rec.ic_focused = false;
        rec.im_client.reset();
    }

    // Every event goes past the input method first: true when it took it.
    bool filter(XEventBuf& e) {
        if (!xim_ || (!im_ && !watching_im_)) return false;
        if (e.type() == KeyPress) {
            if (Win* rec = find(e.at<Xid>(OFF_WINDOW)); rec && rec->ic && e.at<unsigned>(OFF_DETAIL) != 0) {
                // A key reaches this window: it has the keyboard.
                if (!rec->ic_focused) {
                    xim_->SetICFocus(rec->ic);
                    rec->ic_focused = true;
                }
                place_candidates(e.at<Xid>(OFF_WINDOW), *rec);
            }
        }
        return xim_->FilterEvent(&e, 0) != 0;
    }

    // The spot location (window pixels, the caret's bottom) when the caret
    // moved since the last one.
    void place_candidates(Handle w, Win& rec) {
        ImClient* c = rec.im_client.get();
        if (!c || !c->spot_known) return;
        const Caret caret = cocoa::view_caret(w);
        auto clamp = [](double v) {
            return static_cast<short>(std::clamp(std::lround(v), -32768L, 32767L));
        };
        const XPoint p{clamp(caret.x * scale_), clamp((caret.y + caret.height) * scale_)};
        if (p.x == c->spot.x && p.y == c->spot.y) return;
        c->spot = p;
        char* const end = nullptr;
        if (void* list = xim_->VaCreateNestedList(0, "spotLocation", &c->spot, end)) {
            xim_->SetICValues(rec.ic, "preeditAttributes", list, end);
            x_->Free(list);
        }
    }

    // The text and key symbol of a key press through the input context.
    std::string lookup_text(Xic* ic, XEventBuf& e, Xid& sym) {
        char small[64];
        int status = 0;
        int n = xim_->Utf8LookupString(ic, &e, small, sizeof small, &sym, &status);
        std::string out;
        if (status == XBufferOverflow && n > 0) {
            std::vector<char> big(static_cast<size_t>(n) + 1);
            n = xim_->Utf8LookupString(ic, &e, big.data(), n, &sym, &status);
            if ((status == XLookupChars || status == XLookupBoth) && n > 0) out.assign(big.data(), static_cast<size_t>(n));
        } else if ((status == XLookupChars || status == XLookupBoth) && n > 0) {
            out.assign(small, static_cast<size_t>(n));
        }
        if (status != XLookupKeySym && status != XLookupBoth) sym = 0;
        return out;
    }

    static int preedit_start(Xic*, char* data, char*) {
        reinterpret_cast<ImClient*>(data)->preedit.clear();
        return -1;  // no length limit
    }
    static void preedit_done(Xic*, char* data, char*) {
        auto* c = reinterpret_cast<ImClient*>(data);
        if (c->preedit.empty()) return;
        c->preedit.clear();
        cocoa::view_unmark_text(c->window);
    }
    // The server changed a run of the composition: chg_length characters
    // from chg_first are replaced by the record's text (none: deleted; a
    // text without a string changes only the feedback).
    static void preedit_draw(Xic*, char* data, char* call) {
        auto* c = reinterpret_cast<ImClient*>(data);
        if (!call) return;
        int first = 0, length = 0;
        const char* text = nullptr;
        std::memcpy(&first, call + DRAW_CHG_FIRST, sizeof first);
        std::memcpy(&length, call + DRAW_CHG_LENGTH, sizeof length);
        std::memcpy(&text, call + DRAW_TEXT, sizeof text);
        std::vector<uint32_t> inserted;
        if (text) {
            unsigned short count = 0;
            int wide = 0;
            const void* str = nullptr;
            std::memcpy(&count, text + TEXT_LENGTH, sizeof count);
            std::memcpy(&wide, text + TEXT_IS_WCHAR, sizeof wide);
            std::memcpy(&str, text + TEXT_STRING, sizeof str);
            if (!str) return;  // the feedback only
            if (wide) {
                const wchar_t* w = static_cast<const wchar_t*>(str);
                for (unsigned short k = 0; k < count; ++k) inserted.push_back(static_cast<uint32_t>(w[k]));
            } else {
                // The locale's multibyte text, which is UTF-8 here.
                value::utf8::decode(std::string(static_cast<const char*>(str)), inserted);
                if (inserted.size() > count) inserted.resize(count);
            }
        }
        const std::string marked = apply_preedit_change(c->preedit, first, length, inserted);
        if (c->preedit.empty())
            cocoa::view_unmark_text(c->window);
        else
            cocoa::view_set_marked_text(c->window, marked);
    }
    static void preedit_caret(Xic*, char*, char*) {}  // the view shows no caret inside a composition

    const XimLib* xim_ = nullptr;
    Xim* im_ = nullptr;
    unsigned long im_style_ = 0;
    XimCallback im_destroy_{};
    bool watching_im_ = false, im_lost_ = false;

    // ---- drops (XDND) ----

    long cm_data(const XEventBuf& e, int k) const { return e.at<long>(OFF_CM_DATA + 8 * static_cast<size_t>(k)); }

    void send_to_source(Xid source, Atom type, long l0, long l1, long l2, long l3, long l4) {
        XEventBuf m{};
        m.put<int>(0, ClientMessage);
        m.put<Xid>(OFF_WINDOW, source);
        m.put<Atom>(OFF_CM_TYPE, type);
        m.put<int>(OFF_CM_FORMAT, 32);
        const long data[5] = {l0, l1, l2, l3, l4};
        for (int k = 0; k < 5; ++k) m.put<long>(OFF_CM_DATA + 8 * static_cast<size_t>(k), data[k]);
        x_->SendEvent(d_, source, 0, 0, &m);
        x_->Flush(d_);
    }

    // Whether the source offers a URI list: among the three types of its
    // enter message, or in its XdndTypeList when it has more.
    bool offers_uris(Xid source, const XEventBuf& e) {
        const Atom uris = atom("text/uri-list");
        if (!(cm_data(e, 1) & 1)) {
            for (int k = 2; k <= 4; ++k)
                if (static_cast<Atom>(cm_data(e, k)) == uris) return true;
            return false;
        }
        Atom actual = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        bool found = false;
        if (x_->GetWindowProperty(d_, source, atom("XdndTypeList"), 0, 1024, 0, 4 /* ATOM */, &actual, &format,
                                  &count, &after, &data) == 0 &&
            data) {
            if (format == 32) {
                const long* items = reinterpret_cast<const long*>(data);
                for (unsigned long k = 0; k < count && !found; ++k) found = static_cast<Atom>(items[k]) == uris;
            }
            x_->Free(data);
        }
        return found;
    }

    void drop_message(Xid w, const XEventBuf& e) {
        const Atom type = e.at<Atom>(OFF_CM_TYPE);
        const auto source = static_cast<Xid>(cm_data(e, 0));
        if (type == atom("XdndEnter")) {
            drag_ = Drag{source, w, offers_uris(source, e)};
        } else if (type == atom("XdndPosition")) {
            if (drag_.source != source) return;
            // Accepted (copy) when files come; no position messages are needed.
            send_to_source(source, atom("XdndStatus"), static_cast<long>(w), drag_.uris ? 1 : 0, 0, 0,
                           drag_.uris ? static_cast<long>(atom("XdndActionCopy")) : 0);
        } else if (type == atom("XdndLeave")) {
            if (drag_.source == source) drag_ = Drag{};
        } else if (type == atom("XdndDrop")) {
            if (drag_.source != source) return;
            if (!drag_.uris) {
                send_to_source(source, atom("XdndFinished"), static_cast<long>(w), 0, 0, 0, 0);
                drag_ = Drag{};
                return;
            }
            x_->DeleteProperty(d_, w, drop_property_);
            x_->ConvertSelection(d_, atom("XdndSelection"), atom("text/uri-list"), drop_property_, w,
                                 static_cast<unsigned long>(cm_data(e, 2)));
            x_->Flush(d_);
            drag_.window = w;
        }
    }

    // The source's URI list arrived: the local files go to the view; the
    // source hears whether the drop was taken.
    void dropped(Xid w, const XEventBuf&) {
        if (!drag_.source || drag_.window != w) return;
        Atom actual = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::string list;
        if (x_->GetWindowProperty(d_, w, drop_property_, 0, 1L << 22, 1, 0, &actual, &format, &count, &after,
                                  &data) == 0 &&
            data) {
            if (format == 8) list.assign(reinterpret_cast<const char*>(data), count);
            x_->Free(data);
        }
        const bool taken = cocoa::view_drop(w, drop_paths(list));
        send_to_source(drag_.source, atom("XdndFinished"), static_cast<long>(w), taken ? 1 : 0,
                       taken ? static_cast<long>(atom("XdndActionCopy")) : 0, 0, 0);
        drag_ = Drag{};
    }

    struct Drag {
        Xid source = 0;
        Xid window = 0;
        bool uris = false;
    };
    Drag drag_;

    struct Outgoing {
        Xid requestor;
        Atom property, target;
        std::string bytes;
        size_t sent;
        bool ended;  // the empty chunk went
    };
    std::vector<Outgoing> outgoing_;
    // The left button's last press (root coordinates) and a drag this
    // presenter runs itself.
    bool pressed_ = false;
    int press_root_x_ = 0, press_root_y_ = 0;
    Xid dragging_ = 0;
    int drag_origin_x_ = 0, drag_origin_y_ = 0;

    const Lib* x_;
    const ShmLib* shm_ = nullptr;
    XDisplay* d_;
    int screen_ = 0, depth_ = 24;
    Xid root_ = 0, helper_ = 0;
    XVisual* visual_ = nullptr;
    XGc* gc_ = nullptr;
    double scale_ = 1.0;
    Atom wm_protocols_ = 0, wm_delete_ = 0, clipboard_ = 0, targets_ = 0, utf8_ = 0, net_wm_name_ = 0,
         motif_hints_ = 0, transfer_ = 0, incr_ = 0, drop_property_ = 0;
    std::map<Handle, Win> windows_;
    std::set<Handle> dirty_;
    std::map<unsigned, Xid> cursors_;
    std::map<std::string, std::string> owned_;
    std::string quit_title_;
    bool stopped_ = false;
    uint64_t timer_ns_ = 0, next_fire_ns_ = 0;
};

}  // namespace

std::unique_ptr<WindowSystem> open_x11(std::string& why) {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) {
        why = "DISPLAY is not set";
        return nullptr;
    }
    const Lib* x = load_lib(why);
    if (!x) return nullptr;
    XDisplay* d = x->OpenDisplay(name);
    if (!d) {
        why = std::string("cannot open display ") + name;
        return nullptr;
    }
    return std::make_unique<X11WindowSystem>(x, d);
}

bool x11_uses_shared_memory(const WindowSystem& ws) {
    auto* x = dynamic_cast<const X11WindowSystem*>(&ws);
    return x && x->uses_shared_memory();
}

}  // namespace tavun::ui::cocoa::ws
