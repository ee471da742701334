// ui/window_system/x11/presenter: the X11 presenter's class, which the
// files of this folder define one concern each: the connection and its
// event loop (connection.cpp), windows and the window manager's hints
// (window_manager.cpp), presenting frames (present.cpp), the displays and
// screen capture (displays.cpp), the clipboard's selections
// (selections.cpp), drops (drop.cpp), keys (keysyms.cpp) and the input
// methods (input_method.cpp).
//
// Sizes: a window's X size is its content size in points times the backing
// scale (Xft.dpi / 96), so frames are put 1:1 without scaling. Keys carry
// macOS key codes and flags: Shift, Control, Alt (Option) and Super
// (Command); Control-Q and Super-Q are the Quit item. Text comes from the
// input-method server XMODIFIERS names (XIM: each window has an input
// context whose compositions are the view's marked text and whose
// candidate window is placed at the caret); without one, keys type the
// characters of their key symbols and dead keys and the Multi key compose
// through libxkbcommon. A screen capture reads the root window with
// XGetImage. Of each frame only the area that changed since the last is
// put (the whole frame after a new size or an exposure), through a
// shared-memory segment per window (MIT-SHM, libXext opened the same way)
// when the server is local, else with XPutImage.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ui/window_system/window_system.h"
#include "ui/window_system/x11/x11.h"
#include "ui/window_system/x11/xlib.h"

namespace tavun::ui::ws::x11 {

// macOS virtual key codes by X key symbol; 0xFFFF for a key not in the
// table.
uint16_t mac_key_code(Xid sym);

class X11WindowSystem : public WindowSystem {
public:
    X11WindowSystem(const Lib* x, XDisplay* d);
    ~X11WindowSystem() override;

    const char* name() const override { return "x11"; }
    // Whether frames go through shared memory (tests).
    bool uses_shared_memory() const { return shm_ != nullptr; }

    void install_quit_item(const std::string& title) override { quit_title_ = title; }

    void run() override;
    void stop() override { stopped_ = true; }
    void start_timer(double interval) override;
    void stop_timer() override { timer_ns_ = 0; }
    uint64_t monotonic_ns() override;

    Handle create_window(Size content, uint32_t style_mask) override;
    void set_title(Handle w, const std::string& title) override;
    void set_content_size(Handle w, Size size) override;
    uint32_t style_mask(Handle w) override;
    void set_style_mask(Handle w, uint32_t mask) override;
    void set_titlebar_transparent(Handle w, bool on) override;
    void set_title_visible(Handle, bool) override {}
    bool set_button_hidden(Handle w, int button, bool) override { return find(w) && button >= 0 && button <= 2; }
    void set_movable_by_background(Handle, bool) override {}
    int64_t level(Handle w) override;
    void set_level(Handle w, int64_t level) override;
    bool is_zoomed(Handle w) override;
    void zoom(Handle w) override;
    bool is_miniaturized(Handle w) override;
    void miniaturize(Handle w) override;
    void deminiaturize(Handle w) override;
    void order_out(Handle w) override;
    void center(Handle w) override;
    void order_front(Handle w) override;
    void close(Handle w) override;
    double backing_scale(Handle) override { return scale_; }
    bool start_drag(Handle w) override;
    // Whether the window manager lists the hint in _NET_SUPPORTED.
    bool wm_supports(const char* hint);

    void set_needs_display(Handle view) override;
    void show_buffer(Handle view, const uint32_t* pixels, uint32_t width, uint32_t height, double) override;
    // Puts only the changed area while the window shows a buffer of the same
    // size and was not exposed since (an area partly outside the buffer is
    // cut at its edges); the whole buffer otherwise.
    void show_buffer_changed(Handle view, const uint32_t* pixels, uint32_t width, uint32_t height, double,
                             std::optional<PixelArea> changed) override;
    void set_cursor(Cursor c) override;
    std::optional<Point> view_to_screen(Handle view, Point p) override;
    void interpret_key(Handle view, const KeyEvent& e) override;

    std::optional<std::string> pasteboard_read(const std::string& type) override;

    // Reads and deletes the transfer property of the helper window: its
    // bytes (format 32 items as 4 bytes each, as the protocol carries them)
    // and its type; none when there is no such property.
    std::optional<std::string> take_transfer(Atom& actual);
    void pasteboard_clear() override;
    bool pasteboard_write(const std::string& type, const std::string& bytes) override;
    std::optional<std::string> image_to_png(const std::string&) override { return std::nullopt; }
    std::optional<std::vector<Display>> displays(size_t capacity) override;
    uint32_t main_display() override;
    // RandR's active monitors in its order (none without the extension).
    std::vector<PixelRect> monitors();
    // The root window's pixels under a rectangle of points (origin at the
    // top left of the screen, y down), clipped to the screen; what is shown
    // there, other clients' windows included.
    Capture capture(double x, double y, double width, double height) override;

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
        // The size of the buffer last put, and whether the window must be
        // put whole next (none put yet, or the server exposed it since).
        uint32_t shown_width = 0, shown_height = 0;
        bool put_whole = true;
        // The window's input context, while an input method is connected.
        Xic* ic = nullptr;
        bool ic_focused = false;
        std::unique_ptr<ImClient> im_client;
    };

    // A window that is not resizable tells the window manager its size is
    // both the least and the largest (WM_NORMAL_HINTS); a resizable one
    // drops the bounds.
    void size_hints(Handle w, const Win& rec);

    void release_shm(Win& w);

    // Puts the area of a frame to the window: through shared memory when it
    // can, else over the connection.
    void put(Handle view, Win& w, const uint32_t* pixels, uint32_t width, uint32_t height, PixelArea area);

    // Puts the area of a frame through the window's shared segment, made (or
    // remade for a new size) on demand, into which only the area is copied
    // (the whole frame into a new segment); false when the segment cannot be
    // had, and the caller sends the pixels over the connection instead. The
    // segment is marked for removal as soon as both sides hold it, so
    // nothing is left behind if the process ends.
    bool put_shared(Handle view, Win& w, const uint32_t* pixels, uint32_t width, uint32_t height, PixelArea area);

    Atom atom(const char* n) { return x_->InternAtom(d_, n, 0); }
    Win* find(Handle w) {
        auto it = windows_.find(w);
        return it == windows_.end() ? nullptr : &it->second;
    }
    unsigned px(double points) const {
        double v = std::round(points * scale_);
        return v < 1 ? 1u : v > 32767 ? 32767u : static_cast<unsigned>(v);
    }
    Atom type_atom(const std::string& type);

    void display_cycle();

    uint64_t key_flags(unsigned state) const {
        uint64_t f = 0;
        if (state & ShiftMask) f |= FLAG_SHIFT;
        if (state & ControlMask) f |= FLAG_CONTROL;
        if (state & Mod1Mask) f |= FLAG_OPTION;
        if (state & Mod4Mask) f |= FLAG_COMMAND;
        return f;
    }

    void dispatch(XEventBuf& e);

    Point points(const XEventBuf& e) const {
        return Point{e.at<int>(OFF_X) / scale_, e.at<int>(OFF_Y) / scale_};
    }

    void answer_selection(const XEventBuf& req);

    // A requestor deleted a property: the next chunk of its incremental
    // transfer, then an empty one to end it.
    void next_chunk(const XEventBuf& e);

    // The desktop's backing scale now: Xft.dpi of the root window's
    // RESOURCE_MANAGER (which xrdb and the settings daemons rewrite when
    // the user changes it), else of Xlib's resources at the start, else 1.
    double desktop_scale(bool at_start);
    // A changed scale: every window keeps its size in points (its X size
    // follows) and its view learns the new backing scale.
    void rescale(double scale);

    // The compose machine, made at first use (null without the library or
    // a Compose table).
    void* compose_state();
    void* compose_context_ = nullptr;
    void* compose_table_ = nullptr;
    const ComposeLib* compose_ = nullptr;
    void* compose_state_ = nullptr;
    bool compose_tried_ = false;
    Xid last_sym_ = 0;
    std::string composing_;

    // ---- the input method (XIM): input_method.cpp ----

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

    void open_input_method();

    // Opens the input method and gives every window its context; false
    // when no server answers or it offers no style this presenter takes.
    bool connect_im();

    // Asks Xlib to call back when an input-method server appears.
    void watch_for_im();
    void unwatch_im();
    static void im_instantiated(XDisplay*, char* self, char*);
    // The server is gone; Xlib has freed the method and its contexts.
    static void im_destroyed(Xim*, char* self, char*);

    void create_ic(Handle h, Win& rec);

    void drop_ic(Win& rec);

    // Every event but a key press goes past the input method first: true
    // when it took it. A key press of a window with an input context goes
    // to the toolkit's key entry first; the key path hands it on
    // (hand_to_server).
    bool filter(XEventBuf& e);

    // Hands a key press to the server: true when it took it (to compose
    // with, or to switch itself on or off), and the press is remembered in
    // handed_, since a press the server does not use comes back as the
    // same press.
    bool hand_to_server(Win& rec, XEventBuf& e);
    struct HandedKey {
        Xid window = 0;
        unsigned keycode = 0, state = 0;
        unsigned long time = 0;
        bool seen = false;  // the toolkit's key entry had it before
        bool is(const XEventBuf& e) const {
            return e.at<Xid>(OFF_WINDOW) == window && e.at<unsigned>(OFF_DETAIL) == keycode &&
                   e.at<unsigned>(OFF_STATE) == state && e.at<unsigned long>(OFF_TIME) == time;
        }
    };
    std::optional<HandedKey> handed_;
    // The key press being dispatched, until the key path hands it on.
    XEventBuf* key_event_ = nullptr;

    // The spot location (window pixels, the caret's bottom) when the caret
    // moved since the last one.
    void place_candidates(Handle w, Win& rec);

    // The text and key symbol of a key press through the input context.
    std::string lookup_text(Xic* ic, XEventBuf& e, Xid& sym);

    static int preedit_start(Xic*, char* data, char*);
    static void preedit_done(Xic*, char* data, char*);
    // The server changed a run of the composition: chg_length characters
    // from chg_first are replaced by the record's text (none: deleted; a
    // text without a string changes only the feedback).
    static void preedit_draw(Xic*, char* data, char* call);
    static void preedit_caret(Xic*, char*, char*) {}  // the view shows no caret inside a composition

    const XimLib* xim_ = nullptr;
    Xim* im_ = nullptr;
    unsigned long im_style_ = 0;
    XimCallback im_destroy_{};
    bool watching_im_ = false, im_lost_ = false;

    // ---- drops (XDND) ----

    long cm_data(const XEventBuf& e, int k) const { return e.at<long>(OFF_CM_DATA + 8 * static_cast<size_t>(k)); }

    void send_to_source(Xid source, Atom type, long l0, long l1, long l2, long l3, long l4);

    // Whether the source offers a URI list: among the three types of its
    // enter message, or in its XdndTypeList when it has more.
    bool offers_uris(Xid source, const XEventBuf& e);

    void drop_message(Xid w, const XEventBuf& e);

    // The source's URI list arrived: the local files go to the view; the
    // source hears whether the drop was taken.
    void dropped(Xid w, const XEventBuf&);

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
         motif_hints_ = 0, transfer_ = 0, incr_ = 0, drop_property_ = 0, resource_manager_ = 0;
    std::map<Handle, Win> windows_;
    std::set<Handle> dirty_;
    std::map<unsigned, Xid> cursors_;
    std::map<std::string, std::string> owned_;
    std::string quit_title_;
    bool stopped_ = false;
    uint64_t timer_ns_ = 0, next_fire_ns_ = 0;
};

}  // namespace tavun::ui::ws::x11
