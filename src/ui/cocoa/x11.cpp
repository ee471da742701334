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
// (Command); Control-Q and Super-Q are the Quit item. The input method is
// the keyboard's own text (no compositions come from X here). A screen
// capture reads the root window with XGetImage. Frames are put through a
// shared-memory segment per window (MIT-SHM, libXext opened the same way)
// when the server is local, else with XPutImage.
#include "ui/cocoa/x11.h"

#include <dlfcn.h>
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
    // Xlib writes a whole event record here whatever the event's type, so the buffer must not be
    // smaller than its XEvent union, which is padded to 24 longs (192 bytes on LP64).
    long pad[24];
    int type() const { return at<int>(0); }
    template <class T>
    T at(size_t offset) const {
        // Copying the bytes avoids alignment and aliasing trouble. T must have the exact width of
        // the field at that offset: reading a long at OFF_X would merge x and y, which are two
        // 4-byte ints at 64 and 68.
        T v;
        std::memcpy(&v, reinterpret_cast<const char*>(pad) + offset, sizeof v);
        return v;
    }
    template <class T>
    void put(size_t offset, T v) {
        // Used to build the selection notify in answer_selection; fields not put there stay zero,
        // because the record is value-initialised.
        std::memcpy(reinterpret_cast<char*>(pad) + offset, &v, sizeof v);
    }
};
static_assert(sizeof(long) == 8, "the event offsets below are those of LP64");

// Event types and masks.
constexpr int KeyPress = 2, ButtonPress = 4, ButtonRelease = 5, MotionNotify = 6, LeaveNotify = 8, Expose = 12,
              DestroyNotify = 17, ConfigureNotify = 22, SelectionClear = 29, SelectionRequest = 30,
              SelectionNotify = 31, ClientMessage = 33;
// These are the events create_window asks for. Selection events and client messages have no mask
// bit: the server delivers them to the window concerned whatever it selected.
constexpr long KeyPressMask = 1L << 0, ButtonPressMask = 1L << 2, ButtonReleaseMask = 1L << 3,
               LeaveWindowMask = 1L << 5, PointerMotionMask = 1L << 6, ExposureMask = 1L << 15,
               StructureNotifyMask = 1L << 17;
// Bits of an event's state word. The button bits tell which buttons were held just before the
// event, which is how motion events are told apart from drags.
constexpr unsigned ShiftMask = 1, ControlMask = 4, Mod1Mask = 8, Mod4Mask = 64, Button1Mask = 1 << 8,
                   Button3Mask = 1 << 10;
constexpr int ZPixmap = 2, PropModeReplace = 0;

// Offsets in the event record (LP64).
constexpr size_t OFF_WINDOW = 32;
// Key, button and motion records share one layout up to the state word, so points() and the state
// reads work for all of them. The detail at 84 is the button number in a button event.
constexpr size_t OFF_X = 64, OFF_Y = 68, OFF_STATE = 80, OFF_DETAIL = 84;  // key, button, motion
constexpr size_t OFF_CONF_WIDTH = 56, OFF_CONF_HEIGHT = 60;               // configure
constexpr size_t OFF_EXPOSE_COUNT = 56;
constexpr size_t OFF_CM_TYPE = 40, OFF_CM_FORMAT = 48, OFF_CM_DATA = 56;  // client message
// Selection request: owner 32, requestor 40, selection 48, target 56,
// property 64, time 72. Selection notify: requestor 32, selection 40,
// target 48, property 56, time 64.

struct Lib {
    // Each slot holds the Xlib function of the same name with an X in front. The compiler cannot
    // check these signatures against the library, so a wrong parameter type shows up only as a
    // broken call at run time.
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
    // Blocks while the queue is empty, so run() calls it only after Pending has reported an event.
    int (*NextEvent)(XDisplay*, XEventBuf*);
    // Does not block, and takes just the matching event out of the queue. pasteboard_read relies
    // on this to leave other events for run().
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
    // Returns 0 on success. The data it hands out belongs to the caller and must go back through
    // Free.
    int (*GetWindowProperty)(XDisplay*, Xid, Atom, long, long, int, Atom, Atom*, int*, unsigned long*,
                             unsigned long*, unsigned char**);
    int (*SendEvent)(XDisplay*, Xid, int, long, XEventBuf*);
    int (*TranslateCoordinates)(XDisplay*, Xid, Xid, int, int, int*, int*, Xid*);
    int (*IconifyWindow)(XDisplay*, Xid, int);
    // The handler is one per process, not one per display. The previous handler comes back as the
    // result, declared here as a plain pointer and not used.
    void* (*SetErrorHandler)(int (*)(XDisplay*, void*));
    XImagePtr* (*GetImage)(XDisplay*, Xid, int, int, unsigned, unsigned, unsigned long, int);
};

// The fields of Xlib's image record read by a capture (LP64 offsets).
constexpr size_t IMG_WIDTH = 0, IMG_HEIGHT = 4, IMG_DATA = 16, IMG_BYTE_ORDER = 24, IMG_BYTES_PER_LINE = 44,
                 IMG_BITS_PER_PIXEL = 48, IMG_RED_MASK = 56, IMG_GREEN_MASK = 64, IMG_BLUE_MASK = 72;
template <class T>
T image_field(const XImagePtr* img, size_t offset) {
    // The same byte copy as in the event record: T must match the width of the field, int for
    // sizes and unsigned long for the channel masks.
    T v;
    std::memcpy(&v, static_cast<const char*>(img) + offset, sizeof v);
    return v;
}

template <class F>
bool bind(void* h, const char* name, F& slot) {
    // The slot is written even when the symbol is missing, in which case it becomes null. The
    // result tells the loader to discard the whole table, so a table that is handed out has no
    // null slot.
    void* p = ::dlsym(h, name);
    slot = reinterpret_cast<F>(p);
    return p != nullptr;
}

const Lib* load_lib(std::string& why) {
    // The lambda runs once per process and its result is kept, failure included: a later call does
    // not try to load the library again. Initialisation of a function-local static is also
    // thread-safe, so threads opening displays share one table.
    static const Lib* lib = [] () -> const Lib* {
        void* h = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        if (!h) return nullptr;
        Lib* t = new Lib{};
        // The chain stops at the first missing symbol. A new function needs both a slot in Lib and
        // a bind here, or its slot stays null from the value-initialisation above.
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
                  bind(h, "XGetImage", t->GetImage);
        if (!ok) {
            delete t;
            return nullptr;
        }
        return t;  // lives for the rest of the process, as the library does
    }();
    // Set on each failing call, not just the first, so the caller gets a reason each time. A
    // missing symbol gives the same message as a missing library.
    if (!lib) why = "libX11.so.6 could not be loaded";
    return lib;
}

// The MIT-SHM entry points of libXext, when the library is there.
struct ShmSegment {  // Xlib's XShmSegmentInfo
    // The layout must match Xlib's record field for field, because the library itself writes
    // shmseg when the segment is attached and reads the other fields.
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
    // The last argument asks for a completion event. put_shared passes 0 and waits with a round
    // trip instead.
    int (*PutImage)(XDisplay*, Xid, XGc*, XImagePtr*, int, int, int, int, unsigned, unsigned, int);
};

const ShmLib* load_shm() {
    // Loaded once, like libX11, but a null result is no error here: the constructor leaves shm_
    // null and frames go through PutImage.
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

// X protocol errors (a window gone between two requests) are not fatal
// here: Xlib's default handler would end the process. They are counted, so
// that a request whose failure matters (attaching a shared segment on a
// remote display) can be checked after a round trip.
std::atomic<uint64_t> x_errors{0};
int ignore_error(XDisplay*, void*) {
    // Relaxed order is enough, since the count guards no other data. put_shared compares its value
    // before and after a Sync.
    x_errors.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// macOS virtual key codes by X key symbol.
uint16_t mac_key_code(Xid sym) {
    // Symbols are the unshifted ones, so letters appear in lower case only; dispatch looks the
    // symbol up at index 0 for that reason. An upper-case 'A' would not be found.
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
    // 0 cannot mean "no key", because it is the code of 'a'. 0xFFFF has no row in the key name
    // table either, so key_name then goes by the character.
    return 0xFFFF;
}

// The character a key symbol types: Latin-1 symbols are their code
// points, 0x01000000 + U is U; none otherwise.
std::string keysym_text(Xid sym) {
    // Zero stands for "types nothing" and survives for symbols no branch takes, such as arrows and
    // function keys. For example 0xe9 gives U+00E9, 0x010020ac gives U+20AC, and 0xff51 (Left)
    // gives an empty string.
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
    // The Unicode form leaves 24 bits for the code point, more than Unicode uses, so 0x01ffffff
    // passes the branch above and is refused here.
    if (cp == 0 || cp > 0x10FFFF) return {};
    std::string s;
    value::utf8::append(s, cp);
    return s;
}

class X11WindowSystem : public WindowSystem {
public:
    // Takes over the display connection, which the destructor closes. The table x is shared by the
    // process and is not freed.
    X11WindowSystem(const Lib* x, XDisplay* d) : x_(x), d_(d) {
        // Installed before the first request, so that an error from any of the requests below is
        // counted and does not end the process.
        x_->SetErrorHandler(ignore_error);
        screen_ = x_->DefaultScreen(d_);
        root_ = x_->RootWindow(d_, screen_);
        visual_ = x_->DefaultVisual(d_, screen_);
        depth_ = x_->DefaultDepth(d_, screen_);
        gc_ = x_->DefaultGC(d_, screen_);
        // Stays 1.0 when the resource is absent or does not parse, since strtod then gives 0. With
        // Xft.dpi at 144 the scale is 1.5, and a window 800 points wide becomes 1200 pixels wide.
        scale_ = 1.0;
        if (const char* dpi = x_->GetDefault(d_, "Xft", "dpi")) {
            double v = std::strtod(dpi, nullptr);
            if (v > 0 && std::isfinite(v)) scale_ = v / 96.0;
        }
        // Atoms are created when the server does not know them yet, so none of these is 0 unless
        // the request fails.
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
        // Just the exact value "0" turns shared memory off; an unset or other value leaves it on.
        if (!(want && std::strcmp(want, "0") == 0)) {
            const ShmLib* shm = load_shm();
            // The server may offer the extension and still be unable to attach a segment of this
            // machine. That shows only on the first frame, in put_shared.
            if (shm && shm->QueryExtension(d_)) shm_ = shm;
        }
        // A window that never shows: the clipboard's owner and requestor.
        helper_ = x_->CreateSimpleWindow(d_, root_, 0, 0, 1, 1, 0, 0, 0);
        // No events are selected, yet the helper still receives selection requests, clears and
        // notifies, which the server sends regardless of the mask.
        x_->SelectInput(d_, helper_, 0);
    }
    ~X11WindowSystem() override {
        // Shared segments must be given up while the connection is still open, because detaching
        // is a request to the server. No window_will_close is sent from here.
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

    // Each pass draws what is due, waits, handles the events that arrived and then fires the timer
    // at most once. Drawing comes first, so windows marked by events or by the tick are painted
    // before the loop sleeps again.
    void run() override {
        stopped_ = false;
        while (!stopped_) {
            display_cycle();
            // Drawing runs toolkit code that may call stop(); without this check the loop could
            // block in poll first.
            if (stopped_) break;
            x_->Flush(d_);
            // Without a timer the wait has no limit and ends when the server sends something.
            int timeout = -1;
            if (timer_ns_) {
                uint64_t now = monotonic_ns();
                // Rounded up to whole milliseconds: with 0.5 ms left, rounding down would give 0
                // and the loop would spin until the tick is due. 2.5 ms left waits 3 ms.
                timeout = next_fire_ns_ > now ? static_cast<int>((next_fire_ns_ - now + 999999) / 1000000) : 0;
            }
            // Events already read into Xlib's queue do not make the socket readable, so polling
            // without this check could sleep on top of waiting events.
            if (x_->Pending(d_) == 0) {
                pollfd p{x_->ConnectionNumber(d_), POLLIN, 0};
                ::poll(&p, 1, timeout);
            }
            // The stop flag is tested between events, so a handler that calls stop() leaves the
            // remaining events queued.
            while (!stopped_ && x_->Pending(d_) > 0) {
                XEventBuf e{};
                x_->NextEvent(d_, &e);
                dispatch(e);
            }
            if (!stopped_ && timer_ns_ && monotonic_ns() >= next_fire_ns_) {
                uint64_t now = monotonic_ns();
                // Advancing from the planned time, not from now, keeps the average rate. With a 16
                // ms timer due at 100 and handled at 105 the next is due at 116; handled at 150,
                // it moves to 166.
                next_fire_ns_ += timer_ns_;
                if (next_fire_ns_ <= now) next_fire_ns_ = now + timer_ns_;  // late: no burst of ticks
                cocoa::tick();
            }
        }
        stopped_ = false;
        x_->Flush(d_);
    }
    // Sets a flag that run() tests between its steps; it does not interrupt a handler in progress.
    void stop() override { stopped_ = true; }
    void start_timer(double interval) override {
        // Seconds to nanoseconds: 0.016 becomes 16000000. A result of 0 counts as no timer,
        // because run() tests this value.
        timer_ns_ = static_cast<uint64_t>(std::llround(interval * 1e9));
        next_fire_ns_ = monotonic_ns() + timer_ns_;
    }
    void stop_timer() override { timer_ns_ = 0; }
    // A steady clock, so changes of the system time neither delay the timer nor make it fire
    // early.
    uint64_t monotonic_ns() override {
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
    }

    Handle create_window(Size content, uint32_t style_mask) override {
        unsigned w = px(content.width), h = px(content.height);
        // The window is created unmapped and shows only with order_front. Its X id serves as the
        // handle, so events can be matched to windows_ without a translation. The server fills it
        // with white until a frame arrives.
        Xid win = x_->CreateSimpleWindow(d_, root_, 0, 0, w, h, 0, 0, 0xFFFFFF);
        x_->SelectInput(d_, win,
                        KeyPressMask | ButtonPressMask | ButtonReleaseMask | LeaveWindowMask | PointerMotionMask |
                            ExposureMask | StructureNotifyMask);
        // With this protocol set, the window manager's close button sends a client message, which
        // dispatch turns into window_should_close. Without it the manager may cut the connection
        // instead.
        Atom protocols[] = {wm_delete_};
        x_->SetWMProtocols(d_, win, protocols, 1);
        Win rec;
        rec.style = style_mask;
        rec.width = w;
        rec.height = h;
        windows_[win] = rec;
        return win;
    }
    void set_title(Handle w, const std::string& title) override {
        if (!find(w)) return;
        // Set twice: StoreName for window managers that read the older property, and _NET_WM_NAME
        // with its type stated as UTF-8 for titles beyond Latin-1.
        x_->StoreName(d_, w, title.c_str());
        x_->ChangeProperty(d_, w, net_wm_name_, utf8_, 8, PropModeReplace,
                           reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    }
    void set_content_size(Handle w, Size size) override {
        Win* rec = find(w);
        if (!rec) return;
        // Recorded before the server confirms, so the configure event that follows finds the same
        // size and returns without telling the view again. The view is told once, directly below.
        rec->width = px(size.width);
        rec->height = px(size.height);
        x_->ResizeWindow(d_, w, rec->width, rec->height);
        cocoa::view_set_frame_size(w, size);
    }
    uint32_t style_mask(Handle w) override {
        Win* rec = find(w);
        return rec ? rec->style : 0;
    }
    void set_style_mask(Handle w, uint32_t mask) override {
        // Kept for style_mask to read back; nothing is sent to the server.
        if (Win* rec = find(w)) rec->style = mask;
    }
    void set_titlebar_transparent(Handle w, bool on) override {
        // Without a title bar of its own the window asks the window
        // manager for no decorations (the Motif hints' decorations word).
        if (!find(w)) return;
        // The 2 in the first word marks just the decorations word as valid. Xlib takes format-32
        // data as an array of longs, 8 bytes each here, so an array of 32-bit integers would be
        // misread.
        long hints[5] = {2, 0, on ? 0 : 1, 0, 0};
        x_->ChangeProperty(d_, w, motif_hints_, motif_hints_, 32, PropModeReplace,
                           reinterpret_cast<const unsigned char*>(hints), 5);
    }
    void set_title_visible(Handle, bool) override {}
    // Changes nothing on screen; the result just says whether the window exists and the button
    // index is in 0 .. 2.
    bool set_button_hidden(Handle w, int button, bool) override { return find(w) && button >= 0 && button <= 2; }
    void set_movable_by_background(Handle, bool) override {}
    int64_t level(Handle w) override {
        Win* rec = find(w);
        return rec ? rec->level : 0;
    }
    void set_level(Handle w, int64_t level) override {
        // Stored for level() alone; the stacking order on the server does not change.
        if (Win* rec = find(w)) rec->level = level;
    }
    bool is_zoomed(Handle w) override {
        Win* rec = find(w);
        return rec && rec->zoomed;
    }
    void zoom(Handle w) override {
        Win* rec = find(w);
        if (!rec) return;
        if (!rec->zoomed) {
            // The size is saved before the resize, and the record keeps the old size until the
            // configure event arrives. That difference is what makes dispatch report the new size
            // to the view.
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
            // Asks the window manager to iconify; the window keeps its record and its handle.
            x_->IconifyWindow(d_, w, screen_);
        }
    }
    void deminiaturize(Handle w) override {
        if (Win* rec = find(w)) {
            rec->miniaturized = false;
            // Mapping an iconified window is how a client asks for its normal state again.
            x_->MapWindow(d_, w);
        }
    }
    void order_out(Handle w) override {
        // Hides the window but keeps its record, so order_front can show it again.
        if (find(w)) x_->UnmapWindow(d_, w);
        // Flushed so that the window disappears even if the caller does not return to the event
        // loop soon.
        x_->Flush(d_);
    }
    void center(Handle w) override {
        Win* rec = find(w);
        if (!rec) return;
        // On a screen 1920 pixels wide a window of 1200 lands at x = 360. A window larger than the
        // screen would get a negative position, which is raised to 0 so that its top left corner
        // stays visible.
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
        // The order matters: the segment is released while its record still exists, since erasing
        // the entry destroys the record. The toolkit is told last, when find() no longer knows the
        // handle, so the later destroy notify does not report the closing again.
        release_shm(*rec);
        windows_.erase(w);
        dirty_.erase(w);
        x_->DestroyWindow(d_, w);
        x_->Flush(d_);
        cocoa::window_will_close(w);
    }
    double backing_scale(Handle) override { return scale_; }
    // False tells the caller that no window drag was started.
    bool start_drag(Handle) override { return false; }

    void set_needs_display(Handle view) override {
        // Only marks the window; run() paints it on its next pass. Repeated calls before then lead
        // to one draw, because dirty_ is a set, and an unknown handle is ignored.
        if (find(view)) dirty_.insert(view);
    }
    void show_buffer(Handle view, const uint32_t* pixels, uint32_t width, uint32_t height, double) override {
        Win* rec = find(view);
        // The frame has 32 bits a pixel, which does not fit visuals of depth 16 or less, so
        // nothing is drawn on those.
        if (!rec || depth_ < 24) return;
        // A premultiplied pixel is its colour over black, which is what an
        // opaque window shows; the alpha byte is padding to the server.
        if (shm_ && put_shared(view, *rec, pixels, width, height)) return;
        // The image record just points at the caller's pixels, with no copy; the const cast is
        // harmless because PutImage reads them. The 32 is the row padding in bits, and the final 0
        // lets Xlib work out packed rows from the width.
        XImagePtr* img = x_->CreateImage(d_, visual_, static_cast<unsigned>(depth_), ZPixmap, 0,
                                         const_cast<char*>(reinterpret_cast<const char*>(pixels)), width, height, 32,
                                         0);
        if (!img) return;
        // Xlib sends the pixels or copies them into its output buffer before returning, so the
        // caller may reuse its buffer at once.
        x_->PutImage(d_, view, gc_, img, 0, 0, 0, 0, width, height);
        x_->Free(img);  // the record only: the pixels stay the caller's
    }
    void set_cursor(Cursor c) override {
        static constexpr unsigned SHAPES[] = {68, 152, 60, 108, 116};  // left_ptr, xterm, hand2, sb_h/v_double_arrow
        // The array is indexed by the enumerator's value, so its order must follow that of Cursor,
        // and a new enumerator needs an entry here.
        unsigned shape = SHAPES[static_cast<int>(c)];
        auto it = cursors_.find(shape);
        // Each shape is created once and kept for the life of the connection, so switching back
        // and forth between cursors does not use up server resources.
        Xid cur = it != cursors_.end() ? it->second : (cursors_[shape] = x_->CreateFontCursor(d_, shape));
        for (auto& [h, w] : windows_) x_->DefineCursor(d_, h, cur);
    }
    std::optional<Point> view_to_screen(Handle view, Point p) override {
        if (!find(view)) return std::nullopt;
        int rx = 0, ry = 0;
        Xid child = 0;
        // A round trip to the server, which knows where the window manager has placed the window.
        // Points become pixels on the way in and points again on the way out.
        x_->TranslateCoordinates(d_, view, root_, static_cast<int>(p.x * scale_), static_cast<int>(p.y * scale_), &rx,
                                 &ry, &child);
        double sh = x_->DisplayHeight(d_, screen_);
        // The y axis is flipped, as macOS measures from the bottom of the screen. With a height of
        // 1080, a scale of 1.5 and ry at 300, the result is (1080 - 300) / 1.5 = 520.
        return Point{rx / scale_, (sh - ry) / scale_};
    }
    void interpret_key(Handle view, const KeyEvent& e) override {
        // Arrows and function keys type nothing and end here.
        if (e.chars.empty()) return;
        // Taken as unsigned because the first byte of a multi-byte character would be negative in
        // a signed char and pass for a control character.
        unsigned char c0 = static_cast<unsigned char>(e.chars[0]);
        // Control characters become commands, never text: return inserts a newline, while tab,
        // backspace and escape arrive as "noop:".
        if (c0 < 0x20 || c0 == 0x7f)
            cocoa::view_do_command(view, c0 == '\r' ? "insertNewline:" : "noop:");
        else
            cocoa::view_insert_text(view, e.chars);
    }

    std::optional<std::string> pasteboard_read(const std::string& type) override {
        Atom target = type_atom(type);
        if (!target) return std::nullopt;
        // Its own contents are returned directly. A conversion would send the request to this same
        // connection, and it is answered only by dispatch, which does not run during the wait
        // below, so the read would time out.
        if (x_->GetSelectionOwner(d_, clipboard_) == helper_) {
            auto it = owned_.find(type);
            if (it == owned_.end()) return std::nullopt;
            return it->second;
        }
        // Removes what an earlier transfer may have left, so old bytes cannot be taken for this
        // answer.
        x_->DeleteProperty(d_, helper_, transfer_);
        // The owner is asked to write the data into the transfer_ property of the helper window
        // and then to send a notify. The final 0 is the current time.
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
            // Reads what has arrived into Xlib's queue without removing anything; other events
            // stay there for run().
            x_->Pending(d_);
        }
        // Offset 56 of the notify is the property. The owner sets it to 0 when it cannot deliver
        // the target, as answer_selection does.
        if (!got || e.at<Atom>(56) == 0) return std::nullopt;  // refused: no property
        Atom actual = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        // The length is counted in 4-byte units, so up to 64 MiB are read. The 1 deletes the
        // property once it has been read in full, and the type 0 accepts whatever type the owner
        // used.
        if (x_->GetWindowProperty(d_, helper_, transfer_, 0, 1L << 24, 1, 0, &actual, &format, &count, &after,
                                  &data) != 0 ||
            !data)
            return std::nullopt;
        std::string out(reinterpret_cast<const char*>(data), count * static_cast<unsigned long>(format / 8));
        x_->Free(data);
        return out;
    }
    void pasteboard_clear() override {
        // The helper also takes the selection, so another client's old contents no longer count:
        // until something is written, reads here find nothing and requests from others are
        // refused.
        owned_.clear();
        x_->SetSelectionOwner(d_, clipboard_, helper_, 0);
    }
    bool pasteboard_write(const std::string& type, const std::string& bytes) override {
        // Unknown types are refused before anything changes, so owned_ holds just types with an
        // atom, which answer_selection needs for its list.
        if (!type_atom(type)) return false;
        // Adds to what is there or replaces the same type; several types can be offered at once.
        // Dropping older contents is the job of pasteboard_clear.
        owned_[type] = bytes;
        x_->SetSelectionOwner(d_, clipboard_, helper_, 0);
        x_->Flush(d_);
        // A round trip that confirms the claim, as taking a selection reports no failure by
        // itself.
        return x_->GetSelectionOwner(d_, clipboard_) == helper_;
    }
    std::optional<std::string> image_to_png(const std::string&) override { return std::nullopt; }
    std::optional<std::vector<Display>> displays(size_t capacity) override {
        // A capacity of 0 is not a failure: it gives an empty list, not an empty optional.
        if (capacity == 0) return std::vector<Display>{};
        double w = x_->DisplayWidth(d_, screen_), h = x_->DisplayHeight(d_, screen_);
        Display d;
        // X numbers screens from 0, so the id is one higher and the first screen gets 1.
        // main_display uses the same formula, and the two must agree.
        d.id = static_cast<uint32_t>(screen_) + 1;
        // Size in points: 2880 pixels at a scale of 1.5 are 1920 points. pixels_wide keeps the
        // unscaled width.
        d.width = w / scale_;
        d.height = h / scale_;
        d.pixels_wide = static_cast<uint64_t>(w);
        return std::vector<Display>{d};
    }
    uint32_t main_display() override { return static_cast<uint32_t>(screen_) + 1; }
    // The root window's pixels under a rectangle of points (origin at the
    // top left of the screen, y down), clipped to the screen; what is shown
    // there, other clients' windows included.
    Capture capture(double x, double y, double width, double height) override {
        Capture out;
        long sw = x_->DisplayWidth(d_, screen_), sh = x_->DisplayHeight(d_, screen_);
        auto pixel = [&](double v) {
            // Non-finite results become 0 and large ones are limited to a billion either way, so
            // the cast and the sums below stay within a long.
            double p = std::floor(v * scale_);
            return !std::isfinite(p) ? 0L : p < -1e9 ? -1000000000L : p > 1e9 ? 1000000000L : static_cast<long>(p);
        };
        long x0 = std::max(0L, pixel(x)), y0 = std::max(0L, pixel(y));
        // The end is computed from the unclipped start, so a part left of the screen is cut off
        // and not shifted in. At scale 1, x = -10 with width 30 gives columns 0 to 20, not 0 to
        // 30.
        long x1 = std::min(sw, pixel(x) + std::max(0L, pixel(width)));
        long y1 = std::min(sh, pixel(y) + std::max(0L, pixel(height)));
        // Also covers zero or negative sizes and rectangles wholly off screen; asking the server
        // for an empty image would be an error.
        if (x1 <= x0 || y1 <= y0) {
            out.status = Capture::NoImage;
            return out;
        }
        x_->Sync(d_, 0);
        XImagePtr* img = x_->GetImage(d_, root_, static_cast<int>(x0), static_cast<int>(y0),
                                      static_cast<unsigned>(x1 - x0), static_cast<unsigned>(y1 - y0), ~0UL, ZPixmap);
        // Null when the server refuses the request; the error itself has gone to ignore_error.
        if (!img) {
            out.status = Capture::NoImage;
            return out;
        }
        const char* data = image_field<const char*>(img, IMG_DATA);
        int bpp = image_field<int>(img, IMG_BITS_PER_PIXEL);
        // The loop below reads four bytes a pixel, so other layouts are reported as unsupported.
        if (bpp == 32 && data) {
            out.width = static_cast<uint32_t>(image_field<int>(img, IMG_WIDTH));
            out.height = static_cast<uint32_t>(image_field<int>(img, IMG_HEIGHT));
            // Rows may be padded, so the next row is found by this length and not by width times
            // 4.
            long stride = image_field<int>(img, IMG_BYTES_PER_LINE);
            // The byte order is the server's and may differ from this machine's, so pixels are put
            // together byte by byte.
            bool msb = image_field<int>(img, IMG_BYTE_ORDER) == 1;
            unsigned long masks[3] = {image_field<unsigned long>(img, IMG_RED_MASK),
                                      image_field<unsigned long>(img, IMG_GREEN_MASK),
                                      image_field<unsigned long>(img, IMG_BLUE_MASK)};
            auto channel = [](uint32_t v, unsigned long mask) -> uint32_t {
                if (!mask) return 0;
                // The lowest set bit gives the channel's position. A zero mask is handled before
                // this, since counting its trailing zeros is undefined.
                int shift = __builtin_ctzl(mask);
                unsigned long bits = mask >> shift;
                uint32_t c = static_cast<uint32_t>((v & mask) >> shift);
                // Channels that are not 8 bits wide are scaled to 0 .. 255. In a 10-bit channel
                // 1023 gives 255, and 512 gives 512 * 255 / 1023 = 127.
                return bits == 0xFF ? c : static_cast<uint32_t>(c * 255 / bits);
            };
            out.pixels.reserve(static_cast<size_t>(out.width) * out.height);
            for (uint32_t row = 0; row < out.height; ++row) {
                const unsigned char* line = reinterpret_cast<const unsigned char*>(data) + row * stride;
                for (uint32_t col = 0; col < out.width; ++col) {
                    const unsigned char* b = line + col * 4;
                    uint32_t v = msb ? (uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3])
                                     : (uint32_t{b[3]} << 24 | uint32_t{b[2]} << 16 | uint32_t{b[1]} << 8 | b[0]);
                    // The result is opaque: alpha is set to 0xFF, whatever the server keeps in its
                    // unused byte.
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
    struct Win {
        uint32_t style = 0;
        int64_t level = 0;
        bool zoomed = false, miniaturized = false;
        // The size is in pixels, as last requested or reported; dispatch compares configure events
        // with it to drop those that change nothing.
        unsigned width = 0, height = 0, saved_width = 0, saved_height = 0;
        // The window's shared segment and its image, sized for the last frame.
        ShmSegment seg{0, -1, nullptr, 0};
        XImagePtr* shm_image = nullptr;
        uint32_t shm_width = 0, shm_height = 0;
    };

    void release_shm(Win& w) {
        // Nothing to do for a window that has had no shared frame, so the function can be called
        // freely, also twice.
        if (!w.shm_image) return;
        shm_->Detach(d_, &w.seg);
        // The server must have handled the detach, and any put before it, before the memory is
        // unmapped below.
        x_->Sync(d_, 0);
        x_->Free(w.shm_image);  // the record only: the pixels are the segment
        ::shmdt(w.seg.shmaddr);
        // Cleared so that the next frame builds a new segment and a second release does nothing.
        w.shm_image = nullptr;
        w.seg = ShmSegment{0, -1, nullptr, 0};
    }

    // Puts a frame through the window's shared segment, made (or remade for
    // a new size) on demand; false when the segment cannot be had, and the
    // caller sends the pixels over the connection instead. The segment is
    // marked for removal as soon as both sides hold it, so nothing is left
    // behind if the process ends.
    bool put_shared(Handle view, Win& w, const uint32_t* pixels, uint32_t width, uint32_t height) {
        // Frames of an unchanged size reuse the segment; a resize releases the old one and makes
        // another.
        if (!w.shm_image || w.shm_width != width || w.shm_height != height) {
            release_shm(w);
            size_t bytes = static_cast<size_t>(width) * height * 4;
            if (bytes == 0) return false;
            // A private segment, readable and writable by this user only.
            int id = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
            if (id < 0) return false;
            void* addr = ::shmat(id, nullptr, 0);
            // shmat reports failure as -1, not as null.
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
            // Attaching returns at once and the server's refusal comes later as an error event.
            // The count is taken before, and the Sync below brings any such error in before the
            // comparison.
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
            // Stored only after the attach has been confirmed, so a non-null shm_image means a
            // segment that both sides hold.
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
    // The pointer stays good until its entry is erased, as map nodes do not move. Toolkit
    // callbacks may close the window, so it should not be used after one.
    Win* find(Handle w) {
        auto it = windows_.find(w);
        return it == windows_.end() ? nullptr : &it->second;
    }
    unsigned px(double points) const {
        double v = std::round(points * scale_);
        // X refuses windows of size 0, and coordinates in the protocol are 16-bit signed, hence
        // the range 1 .. 32767. A width of 0 points therefore becomes 1 pixel.
        return v < 1 ? 1u : v > 32767 ? 32767u : static_cast<unsigned>(v);
    }
    Atom type_atom(const std::string& type) {
        // Translates macOS type names to X targets; 0 means there is no counterpart, and the
        // callers refuse the type.
        if (type == "public.utf8-plain-text") return utf8_;
        if (type == "public.png") return atom("image/png");
        if (type == "public.tiff") return atom("image/tiff");
        return 0;
    }

    void display_cycle() {
        std::set<Handle> due;
        // The set is swapped out before drawing, so a view that marks itself again during its draw
        // goes into the fresh set and does not disturb the iteration.
        due.swap(dirty_);
        for (Handle v : due)
            if (find(v)) cocoa::view_draw(v);
    }

    // Flags are rebuilt from the state word, so an event with Shift and Alt held gives FLAG_SHIFT
    // | FLAG_OPTION. Lock keys have no flag here.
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
            // Events for windows that are already closed can still be in the queue, so the handle
            // is checked before it is used.
            if (!find(w)) return;
            char buf[32];
            Xid sym = 0;
            // Called for the symbol with Shift and the layout applied. The characters in buf are
            // ignored because they are not UTF-8; keysym_text makes the text instead.
            int n = x_->LookupString(&e, buf, sizeof buf, &sym, nullptr);
            (void)n;
            // Index 0 is the key without modifiers: Shift with the A key gives 'A' in sym and 'a'
            // here, which is what the key code table expects.
            Xid plain = x_->LookupKeysym(&e, 0);
            unsigned state = e.at<unsigned>(OFF_STATE);
            KeyEvent k;
            k.key_code = mac_key_code(plain);
            k.flags = key_flags(state);
            // With Control held the plain symbol supplies the text, so Control-A carries "a" and
            // not a control character.
            k.chars = (state & ControlMask) ? keysym_text(plain) : keysym_text(sym);
            k.chars_ignoring = keysym_text(plain);
            // Tested on the unshifted symbol, so the quit shortcut also works with Shift or caps
            // lock. It is handled before the view, which does not see the key.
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
            if (button == 1 || button == 3) {
                // X numbers the left button 1 and the right 3, while the view takes 0 and 2. The
                // middle button is not passed on.
                cocoa::view_mouse(w, press ? cocoa::Phase::Press : cocoa::Phase::Release, button == 1 ? 0 : 2, p);
            } else if (press && button >= 4 && button <= 7) {
                // Wheel clicks are line steps: up and left are positive
                // deltas, as the view reads them.
                double dy = button == 4 ? 1 : button == 5 ? -1 : 0;
                // A wheel click is a press and a release, and just the press counts, or each step
                // would scroll twice. Button 4 gives dy = 1, which wheel_delta would turn into
                // -48.
                double dx = button == 6 ? 1 : button == 7 ? -1 : 0;
                cocoa::view_wheel(w, p, false, dx, dy);
            }
            return;
        }
        case MotionNotify: {
            if (!find(w)) return;
            unsigned state = e.at<unsigned>(OFF_STATE);
            // With the left button held as well, the move is still reported.
            if ((state & Button3Mask) && !(state & Button1Mask)) return;  // right drags bring no moves
            cocoa::view_mouse(w, cocoa::Phase::Move, 0, points(e));
            return;
        }
        case LeaveNotify:
            if (find(w)) cocoa::view_exited(w);
            return;
        case Expose:
            // One exposure can arrive as several rectangles, with the count telling how many
            // follow. The whole window is redrawn, so waiting for the last one is enough.
            if (find(w) && e.at<int>(OFF_EXPOSE_COUNT) == 0) dirty_.insert(w);
            return;
        case ConfigureNotify: {
            Win* rec = find(w);
            if (!rec) return;
            unsigned width = static_cast<unsigned>(e.at<int>(OFF_CONF_WIDTH));
            unsigned height = static_cast<unsigned>(e.at<int>(OFF_CONF_HEIGHT));
            // Configure events also come for plain moves, which need no new layout.
            if (width == rec->width && height == rec->height) return;
            rec->width = width;
            rec->height = height;
            // The record is updated before this call, so code run by the view already finds the
            // new size. Pixels go back to points here: 1200 at a scale of 1.5 is 800.
            cocoa::view_set_frame_size(w, Size{width / scale_, height / scale_});
            return;
        }
        case ClientMessage:
            if (find(w) && e.at<Atom>(OFF_CM_TYPE) == wm_protocols_ && e.at<int>(OFF_CM_FORMAT) == 32 &&
                static_cast<Atom>(e.at<long>(OFF_CM_DATA)) == wm_delete_) {
                // The toolkit may refuse, and then the window simply stays open.
                if (cocoa::window_should_close(w)) close(w);
            }
            return;
        case DestroyNotify:
            // Reached when the window was destroyed by something other than close(), which erases
            // the record first. So the toolkit hears of each closing once.
            if (find(w)) {
                windows_.erase(w);
                cocoa::window_will_close(w);
            }
            return;
        case SelectionRequest: answer_selection(e); return;
        case SelectionClear:
            // Another client has taken the clipboard, so the stored contents are no longer
            // current.
            if (e.at<Xid>(32) == helper_) owned_.clear();
            return;
        default: return;
        }
    }

    Point points(const XEventBuf& e) const {
        // Event positions are pixels from the window's top left corner; no flip is made here,
        // unlike in view_to_screen.
        return Point{e.at<int>(OFF_X) / scale_, e.at<int>(OFF_Y) / scale_};
    }

    void answer_selection(const XEventBuf& req) {
        Xid requestor = req.at<Xid>(40);
        Atom selection = req.at<Atom>(48), target = req.at<Atom>(56), property = req.at<Atom>(64);
        unsigned long time = req.at<unsigned long>(72);
        // Older clients may leave the property out; by convention the target's name is then used
        // for it.
        if (property == 0) property = target;  // an obsolete requestor
        bool ok = false;
        if (selection == clipboard_) {
            if (target == targets_) {
                // The list of what can be delivered, itself included. The atoms are stored as
                // longs because Xlib expects that for format 32.
                std::vector<long> list = {static_cast<long>(targets_)};
                for (auto& [type, bytes] : owned_) list.push_back(static_cast<long>(type_atom(type)));
                x_->ChangeProperty(d_, requestor, property, 4 /* ATOM */, 32, PropModeReplace,
                                   reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
                ok = true;
            } else {
                for (auto& [type, bytes] : owned_) {
                    bool text_target = type == "public.utf8-plain-text" && (target == 31 /* STRING */ ||
                                                                             target == atom("TEXT"));
                    // Plain text is also delivered under the older names STRING and TEXT; the
                    // other types must match exactly.
                    if (type_atom(type) != target && !text_target) continue;
                    x_->ChangeProperty(d_, requestor, property, target, 8, PropModeReplace,
                                       reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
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
        // A property of 0 tells the requestor that nothing was delivered. The notify goes out in
        // either case, since the requestor would otherwise wait for an answer.
        n.put<Atom>(56, ok ? property : 0);
        n.put<unsigned long>(64, time);
        // Sent after the property is written: the requestor reads the property as soon as the
        // notify arrives.
        x_->SendEvent(d_, requestor, 0, 0, &n);
        x_->Flush(d_);
    }

    const Lib* x_;
    // Null means frames travel over the connection. It is set in the constructor when the
    // extension is there.
    const ShmLib* shm_ = nullptr;
    XDisplay* d_;
    int screen_ = 0, depth_ = 24;
    Xid root_ = 0, helper_ = 0;
    XVisual* visual_ = nullptr;
    XGc* gc_ = nullptr;
    double scale_ = 1.0;
    Atom wm_protocols_ = 0, wm_delete_ = 0, clipboard_ = 0, targets_ = 0, utf8_ = 0, net_wm_name_ = 0,
         motif_hints_ = 0, transfer_ = 0;
    std::map<Handle, Win> windows_;
    std::set<Handle> dirty_;
    std::map<unsigned, Xid> cursors_;
    // Clipboard contents by macOS type name, valid while the helper owns the selection. X keeps no
    // copy, so the bytes stay here to be served on request.
    std::map<std::string, std::string> owned_;
    std::string quit_title_;
    bool stopped_ = false;
    uint64_t timer_ns_ = 0, next_fire_ns_ = 0;
};

}  // namespace

// Returns null with why filled in on failure, which lets the caller go on without a display.
std::unique_ptr<WindowSystem> open_x11(std::string& why) {
    const char* name = std::getenv("DISPLAY");
    // An empty value counts as unset, and the library is not even loaded then.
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
    // The cast gives null for another kind of window system, and the answer is then false. True
    // can turn to false after the first frame, when attaching the segment fails.
    auto* x = dynamic_cast<const X11WindowSystem*>(&ws);
    return x && x->uses_shared_memory();
}

}  // namespace tavun::ui::cocoa::ws
