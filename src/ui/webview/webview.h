// ui/webview: the state of every WebView widget of the UI thread: its
// address, HTML text, title, error, zoom and settings, its callbacks and
// bound functions, and the operations (navigate, load HTML, back, evaluate
// ...) for the web host (ui/webview/host) that shows it.
//
// A view is live when its UI has a display and the thread's engine can
// show pages; otherwise it is emulated: it keeps a navigation history of
// its own and drops what it cannot emulate, and the widget paints its
// placeholder with the error. A live view queues its operations until the
// placement after a draw (sync_native) has made its host; attach_host then
// equips the host with the bridge and replays the queue in order, with
// only the newest page request kept. Results that come back later (script
// values, captures, page events) reach the script only while the view's
// epoch is the one they were started under: shutdown gives every view a new
// epoch, so nothing of a closed host's incarnation arrives. Callbacks are
// made persistent when stored and are roots of the thread (publish_roots).
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gc/roots.h"
#include "image_codec/image.h"
#include "tavun.h"
#include "ui/mod/tree.h"
#include "ui/render/painter.h"
#include "ui/theme/theme.h"
#include "ui/webview/host.h"

namespace tavun::ui::webview {

enum class Op : uint8_t {
    Navigate,
    LoadHtml,
    Back,
    Forward,
    Reload,
    Stop,
    DevTools,
    Evaluate,
    Snapshot,
    Focus,
    PostMessage,
    SetZoom,
    AddInitScript,
    MapFolder,
    ClearFolder,
};
struct Command {
    Op op;
    std::string text;  // address, HTML, script, JSON, snapshot path or folder host
    std::optional<Pval> callback;
    std::string extra{};  // the folder of MapFolder; the base address of LoadHtml
    double number = 0;    // the factor of SetZoom
    bool isolated = false;  // MapFolder: served through the scheme, cross-origin isolated
};

// A folder the script mapped to a host name of the view.
struct DirectoryMapping {
    std::string host;  // as the script gave it
    std::string dir;   // as the script gave it
    bool isolated = false;
    bool operator==(const DirectoryMapping&) const = default;
};

enum class Cb : uint8_t { Load, Error, Navigate, TitleChange, Message };
inline constexpr int CB_COUNT = 5;

// The identity of one incarnation of a view; work in flight holds it weakly.
using Epoch = std::shared_ptr<const int>;
using WeakEpoch = std::weak_ptr<const int>;

// A rectangle by its edges (left and top inside, right and bottom outside).
struct Edges {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const Edges&) const = default;
};

// The error of a live view whose engine cannot show pages.
inline constexpr const char* UNAVAILABLE = "the web engine could not be loaded";

struct View {
    std::string url;
    std::string html;
    std::string html_base;  // the base address the HTML is shown with
    std::string title;
    std::optional<std::string> error;
    bool loading = false;
    bool initial_load = true;
    std::optional<double> zoom;
    bool devtools = true;
    bool context_menu = true;
    bool ephemeral = false;
    bool public_only = false;
    std::string proxy;  // the HTTP proxy of the view's requests, empty for none
    std::string user_agent;
    std::vector<std::string> init_scripts;
    std::vector<DirectoryMapping> folders;
    std::vector<std::pair<std::string, Pval>> bound;
    std::deque<Command> commands;  // waiting for the host
    std::optional<Pval> callbacks[CB_COUNT];

    bool headless = false;
    std::vector<std::string> history;  // emulated history
    size_t history_index = 0;
    Epoch epoch = std::make_shared<const int>(0);
    std::shared_ptr<Host> host;
    bool create_requested = false;
    // Origins whose main-frame pages may use the bridge: those of the
    // addresses the script navigated to, "null" for HTML it set, and those
    // the view reached from an allowed one by following its own navigation.
    std::set<std::string> origins;
    // The main-frame navigation under way started from an allowed page.
    bool following = false;
    // Placement, as the last painted frame recorded it: the window, the
    // rectangle in layout units and in device pixels, and the painter's
    // clip (device pixels) the widget was painted under.
    WidgetId window = 0;
    bool painted = false;
    Rect rect{};
    Rect pixel_rect{};
    Edges clip{};
    // The visible and view rectangles last sent to the host.
    std::optional<std::pair<Rect, Rect>> placed;
    bool shown = false;
    bool covered = false;
    // The page's picture taken when an overlay came over the view, painted
    // in its place while the native view hides.
    std::optional<image_codec::RgbaImage> snapshot;
    bool snapshot_pending = false;
};

// Whether an engine shows web views here.
bool available();
// How the thread's engine is opened when a view first needs one and none
// is installed (the desktop presenter's engine); asked once.
void set_engine_opener(Engine* (*open)());
// The view of a WebView widget, made on first use; null for other ids.
View* view(UiContext& ctx, WidgetId id);
const View* find(WidgetId id);
View* find_mut(WidgetId id);
// Queues or emulates an operation while the context is borrowed (the
// constructor's first load): never calls the host or a script.
void submit(UiContext& ctx, WidgetId id, Command c);
// The entry of every script operation: applied at once to a live view's
// host, else queued or emulated. Borrows the context itself.
void submit_op(WidgetId id, Command c);
// Applies a setting's operation when the view has a host already (a host
// made later takes the setting from the state).
void submit_if_hosted(WidgetId id, Command c);
// The page function of a bound name.
std::string bind_script(const std::string& name);
// Whether the view can go back (or forward): its host's history, else the
// emulated one.
bool can_go(WidgetId id, bool back);
void remove(WidgetId id);
// The JSON text of a value (json_encode's defaults); "null" when it has none.
std::string encode_value(Pval v);
// Records an error: the view is failed from then on; its error callback
// hears the text.
void set_error(WidgetId id, const std::string& text);
// The first load of every view of the window that still carries its
// initial-load mark (see the run entry).
void queue_initial_loads(WidgetId window);
void publish_roots(tavun::gc::PublishedRoots& roots);

// Whether a weak epoch still names the view under the id.
bool current_epoch(WidgetId id, const WeakEpoch& e);
// Equips a created host (or records the creation's error) and replays the
// queue; a host for a view whose epoch changed meanwhile is closed.
void attach_host(WidgetId id, const WeakEpoch& e, std::variant<std::shared_ptr<Host>, std::string> made);
// A page message through the bridge (see bridge.h for the wire format).
void on_host_message(WidgetId id, const WeakEpoch& e, const std::string& body, const MessageSource& from);

// Painting. The window renderer starts each frame of a window with
// begin_frame (in a whole frame, every view of the window counts as
// unpainted until the frame paints it) and notes the rectangle (layout units) of every overlay
// it draws above the widget tree. paint draws a WebView widget and records
// where it is: a white backing under a shown host, the page's snapshot
// while an overlay hides the host, else the placeholder with its icon and,
// when the widget is tall enough, its status line.
void begin_frame(WidgetId window, bool whole = true);
void note_overlay(WidgetId window, Rect r);
void paint(const UiContext& ctx, render::Painter& p, const WidgetNode& n, const theme::Theme& t);
// The text the placeholder's status line shows.
std::string status_text(const View& v);
// The web view's label for the accessibility tree: its title, else its url.
std::string state_label(WidgetId id);
// The snapshot asked for when an overlay came over the view: PNG bytes or
// a failure (the view is then covered by a white picture).
void store_snapshot(WidgetId id, const WeakEpoch& e, const Completion& r);

// The desktop loop's calls (the UI record's hooks): after a window's draw
// (creates, places, shows, hides or snapshots the hosts of the views the
// window's frames painted), each tick's pump of the engine, and the loop's
// end (every view detached, every host closed).
void sync_native(WidgetId window, uint64_t view);
void poll_native_titles();
// Whether the engine's main context wants the tick's pump (views live or
// closing).
bool needs_pumping();
void end_native();

}  // namespace tavun::ui::webview
