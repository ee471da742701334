// ui/mod/tree: the widget tree of one UI thread.
//
// Every widget a script creates is one `WidgetNode` in the `UiContext` of
// the thread that created it. Scripts never hold a node: they hold a widget
// handle, an int value whose payload is the widget id and whose aux word is
// the handle mark (2). Ids come from one process-wide counter that starts at
// 1 and only grows, so an id names at most one widget ever, on any thread.
//
// Ownership: the context owns its nodes; a node owns its texts, lists and
// kind data. Script values a node keeps (callbacks, a Radio's value, list
// builders, tree-node values, drag payloads) are made persistent before they
// are stored (they outlive the request that made them) and are kept alive by
// the collector through the node's retained record (ui/gc/retained.h): each
// collection's root publication copies a node's references into its record,
// and the record's proxy traces them while some handle of the widget is
// reachable.
//
// Tree invariants, kept by adopt and the child operations of ui/widgets:
// a widget listed by a parent's `children()` has that parent as `parent`;
// a widget has at most one parent; no widget is its own ancestor (adding an
// ancestor as a child is refused), so every walk of the tree ends. Walks up
// the parent chain still stop after PARENT_WALK_LIMIT steps.
//
// Threads: only the thread that owns the context touches it, through the
// call frame of ui/mod/frame.h (one exclusive borrow at a time).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "canvas/framebuffer.h"
#include "tavun.h"
#include "ui/canvas_widget/op.h"
#include "ui/selection/record.h"
#include "ui/text/text_edit.h"

namespace tavun::ui {

namespace gc::retained {
struct WidgetGc;
}

using WidgetId = uint64_t;
using OptId = std::optional<WidgetId>;

inline constexpr uint64_t HANDLE_TAG = (uint64_t{TAVUN_AUX_WIDGET_HANDLE} << 32) | TAVUN_T_INT;
inline constexpr uint32_t PARENT_WALK_LIMIT = 10000;

inline Pval handle_value(WidgetId id) { return Pval{id, HANDLE_TAG}; }
inline bool is_handle_value(Pval v) { return v.tag == HANDLE_TAG; }

// The 37 kinds; the number indexes the class-name table (kind_name).
enum class WidgetKind : uint8_t {
    Window, Column, Row, Stack, Grid, Wrap, Container, Spacer, Divider, Text, RichText, Button, Link,
    IconButton, Icon, TextField, TextArea, Image, Video, Canvas, CameraView, WebView, ScrollView, Checkbox,
    Radio, Switch, Slider, Picker, Spinner, Table, ListView, TreeView, SplitView, MenuBar, Dialog, Popover,
    MarkdownView,
};
inline constexpr int WIDGET_KIND_COUNT = 37;
// The class name scripts see ("Window" ... "MarkdownView").
std::string_view kind_name(WidgetKind k);

// ---- shared records of the kinds ---------------------------------------------

struct MenuItem {
    std::string label;
    std::string shortcut;
    std::vector<MenuItem> submenu;
    std::optional<Pval> callback;
    std::optional<std::string> icon;
    std::optional<bool> checked;  // none: not checkable
    bool separator = false;
    bool enabled = true;
};

struct Menu {
    std::string title;
    std::vector<MenuItem> items;
};

struct RichSpan {
    std::string text;
    bool bold = false;
    bool italic = false;
    bool underline = false;
    std::optional<uint32_t> color;
    std::optional<int32_t> size;
    std::optional<std::string> link;
    std::optional<Pval> on_click;
};

struct TreeNode {
    std::string label;
    std::optional<std::string> icon;
    Pval value = Pval{0, TAVUN_T_NULL};
    bool expanded = false;
    std::vector<TreeNode> children;
};


enum class Fit : uint8_t { Contain = 0, Cover = 1, Fill = 2, None = 3 };

// ---- kind data, one record per kind, in kind order ------------------------------

// A Window's option flags. The defaults (a shadow, resizable) are the
// absence of a flag.
inline constexpr uint32_t WINDOW_FRAMELESS = 1, WINDOW_NO_SHADOW = 2, WINDOW_FIXED_SIZE = 4, WINDOW_ON_TOP = 8;

namespace kinds {
struct Window {
    std::string title;
    int32_t width = 400, height = 300;                  // requested content size (points)
    int32_t current_width = 400, current_height = 300;  // the native window's content size
    OptId content;                                      // the menu bar is the node's `menu`
    uint32_t options = 0;                               // WINDOW_* flags; 0 is a new window's
    std::optional<Pval> on_close;
};
struct Column {
    std::vector<WidgetId> children;
    int32_t spacing = 0;
};
struct Row {
    std::vector<WidgetId> children;
    int32_t spacing = 0;
};
struct Stack {
    std::vector<WidgetId> children;
};
struct Grid {
    std::vector<WidgetId> children;
    int32_t spacing = 0;                                   // the gap
    std::vector<std::pair<int32_t, uint64_t>> breakpoints;  // (minimum width, columns), widest first
    uint64_t columns = 1;
};
struct Wrap {
    std::vector<WidgetId> children;
    int32_t spacing = 0;
    int32_t run_spacing = 0;
};
struct Container {
    OptId child;
};
struct Spacer {};
struct Divider {
    bool vertical = false;
};
struct Text {
    std::string text;
    int32_t font_size = 0;  // used when above 0, else 14; kept in step with the style
    bool bold = false;      // kept in step with the style
};
struct RichText {
    std::vector<RichSpan> spans;
};
struct Button {
    std::string text;
    std::string variant;
    std::optional<std::string> icon;
    Pval on_click = Pval{0, TAVUN_T_NULL};
};
struct Link {
    std::string text;
    std::string href;
    Pval on_click = Pval{0, TAVUN_T_NULL};
};
struct IconButton {
    std::string icon;
    std::string label;
    Pval on_click = Pval{0, TAVUN_T_NULL};
};
struct Icon {
    std::string icon;
    int32_t size = 0;
};
struct TextField {
    text::TextEdit editor;  // text, caret, placeholder, read-only flag
    bool password = false;
    std::optional<Pval> on_change;
    std::optional<Pval> on_submit;
};
struct TextArea {
    text::TextEdit editor;
    int32_t rows = 0;
    std::optional<Pval> on_change;
    std::optional<Pval> on_enter;
};
struct Image {
    std::string source;
    int32_t width = 0, height = 0;  // 0 or less: unset
    std::string placeholder;
    Fit fit = Fit::Contain;
};
struct Video {
    Fit fit = Fit::Contain;
    bool controls = false;
};
struct Canvas {
    int32_t width = 0, height = 0;
    std::vector<CanvasOp> ops;
};
struct CameraView {
    int64_t camera = 0;
    Fit fit = Fit::Contain;
    bool mirror = false;
};
struct WebView {};
struct ScrollView {
    OptId content;
    int32_t scroll_x = 0, scroll_y = 0;
    int32_t content_width = 0, content_height = 0;
    bool horizontal = false;
    int32_t reported_content_height = -1;  // the content height the end-of-scroll callback last saw
};
struct Checkbox {
    std::string text;
    bool checked = false;
    std::optional<Pval> on_change;
};
struct Radio {
    std::string text;
    bool checked = false;
    std::string group;
    Pval value = Pval{0, TAVUN_T_NULL};
    std::optional<Pval> on_change;
};
struct Switch {
    std::string text;
    bool checked = false;
    std::optional<Pval> on_change;
};
struct Slider {
    double min = 0.0, max = 100.0, value = 0.0, step = 0.0;
    std::optional<Pval> on_change;
};
struct Picker {
    std::vector<std::string> options;
    int32_t selected = -1;
    std::optional<Pval> on_change;
};
struct Spinner {
    std::optional<double> progress;  // none: indeterminate, animated
    bool circular = false;
};
struct Table {
    std::vector<std::string> headers;
    std::vector<std::vector<std::string>> rows;
    bool bordered = true, striped = false, hover_highlight = false, sortable = false;
    std::optional<size_t> sort_column;
    uint8_t sort_direction = 0;  // 0 none, 1 ascending, 2 descending
    std::optional<size_t> selected_row;
    std::optional<size_t> hovered_row;
    int32_t scroll_y = 0;
    std::string empty_message;
    std::optional<Pval> on_row_click;
};
struct ListView {
    uint64_t item_count = 0;
    int32_t item_height = 40;
    int32_t scroll_offset = 0;
    std::map<uint64_t, WidgetId> item_widgets;  // realised rows by item index
    std::optional<uint64_t> selected;
    Pval item_builder = Pval{0, TAVUN_T_NULL};
    std::optional<Pval> on_select;
};
struct TreeView {
    std::vector<TreeNode> roots;
    std::optional<std::vector<size_t>> selected;  // path of child indexes
    int32_t scroll_y = 0;
    std::optional<Pval> on_select;
};
struct SplitView {
    OptId first, second;
    float ratio = 0.5f;
    int32_t min_first = 0, min_second = 0;
    bool vertical = false;
    bool collapsible = false, collapsed = false;
    float saved_ratio = 0.5f;
};
struct MenuBar {
    std::vector<Menu> menus;
};
struct Dialog {
    std::string title;
    std::string message;
    std::vector<std::string> buttons;
    OptId content;
    bool open = false;
    std::optional<Pval> on_result;
};
struct Popover {
    OptId content;
    OptId anchor;
    std::string placement;
    bool open = false;
    std::optional<Pval> on_close;
};
struct MarkdownView {
    std::string source;
    std::map<uint64_t, bool> checklist_state;
    std::optional<Pval> on_checklist_toggle;
};
}  // namespace kinds

using KindData = std::variant<kinds::Window, kinds::Column, kinds::Row, kinds::Stack, kinds::Grid, kinds::Wrap,
                              kinds::Container, kinds::Spacer, kinds::Divider, kinds::Text, kinds::RichText,
                              kinds::Button, kinds::Link, kinds::IconButton, kinds::Icon, kinds::TextField,
                              kinds::TextArea, kinds::Image, kinds::Video, kinds::Canvas, kinds::CameraView,
                              kinds::WebView, kinds::ScrollView, kinds::Checkbox, kinds::Radio, kinds::Switch,
                              kinds::Slider, kinds::Picker, kinds::Spinner, kinds::Table, kinds::ListView,
                              kinds::TreeView, kinds::SplitView, kinds::MenuBar, kinds::Dialog, kinds::Popover,
                              kinds::MarkdownView>;
static_assert(std::variant_size_v<KindData> == WIDGET_KIND_COUNT);

// A fresh kind record of kind `k`.
KindData make_kind(WidgetKind k);

// ---- style ---------------------------------------------------------------------

inline constexpr uint8_t ALIGN_UNSET = 255;

struct WidgetStyle {
    std::optional<int32_t> width, height, min_width, min_height, max_width, max_height;
    // Colour slots: 0 background, 1 color (text), 2 border_color, 3 hover_color.
    std::array<std::optional<uint32_t>, 4> colors{};
    // Per slot: 0 when the colour was given literally, else token index + 1.
    std::array<uint8_t, 4> color_tokens{};
    std::optional<int32_t> font_size;
    std::optional<float> opacity;
    std::array<int32_t, 4> padding{};  // top, right, bottom, left
    std::array<int32_t, 4> margin{};
    int32_t radius = 0, border_width = 0, elevation = 0;
    bool bold = false, italic = false, underline = false;
    bool no_stretch = false, no_border = false, align_self_content = false, frameless = false;
    uint8_t justify = ALIGN_UNSET, align_items = ALIGN_UNSET, text_align = ALIGN_UNSET, align_self = ALIGN_UNSET;

    bool has_tokens() const { return color_tokens != std::array<uint8_t, 4>{}; }
    // Slot := the colour the value gives (none clears it); the token byte
    // records a string "@token". Slots are 0 to 3 (fatal otherwise).
    void set_color(int slot, Pval value);
    // Every slot with a token takes the current theme's colour of it.
    void resolve_tokens();
};

// ---- the node --------------------------------------------------------------------

// The common callback slots, in this order.
enum class Slot : uint8_t {
    Hover, Focus, Blur, Key, PasteImage, Submit, DoubleClick, Click, MouseDown, MouseMove, MouseUp, Scroll,
    Remove, Drop, ReachEnd, DragOver, DropItem, FilesDrop,
};
inline constexpr int SLOT_COUNT = 18;

struct Insets {
    std::optional<int32_t> left, top, right, bottom;
};

struct Rect {
    int32_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

struct WidgetNode {
    WidgetId id = 0;
    OptId parent;
    KindData kind;
    // The common slots; a present slot may hold null (set, calls nothing).
    std::array<std::optional<Pval>, SLOT_COUNT> slots{};
    std::optional<Pval> drag_payload;
    uint32_t reach_end_threshold = 48;
    int32_t reach_end_marker = 0;
    OptId menu;  // a menu attached to the widget; a window's menu bar
    std::vector<MenuItem> context_menu;
    std::optional<std::string> tooltip, aria_label, role, name, cursor;
    std::optional<float> flex;
    std::optional<Insets> position;
    std::shared_ptr<gc::retained::WidgetGc> gc;
    WidgetStyle style;
    Rect rect;
    int32_t offset_x = 0, offset_y = 0;
    bool pinned_horizontal_scrollbar = false;
    bool vertical_scrollbar_visible = false;
    bool text_selection_enabled = false;
    bool visible = true;
    bool enabled = true;
    bool draggable = false;
    bool draggable_item = false;

    WidgetKind kind_of() const { return static_cast<WidgetKind>(kind.index()); }
    std::optional<Pval>& slot(Slot s) { return slots[static_cast<size_t>(s)]; }
    // The child ids in the kind's order (a Window: content, then menu bar;
    // a ListView: its realised rows by item index; a SplitView: first, then
    // second pane).
    std::vector<WidgetId> children() const;
};

// ---- overlays and toasts -------------------------------------------------------------

struct Overlay {
    enum Kind : uint8_t { Menu = 0, Dropdown = 1, Dialog = 2, Popover = 3, Tooltip = 6 };
    Kind kind = Menu;
    OptId widget;  // the menu's owner, the Picker, the Dialog, the Popover
    std::vector<MenuItem> items;
    std::optional<size_t> hovered;
    std::optional<size_t> menubar_index;
    int32_t x = 0, y = 0;
    int32_t scroll = 0;
    std::string text;  // a tooltip's text
};

struct ToastEntry {
    std::string text;
    std::string kind;
    uint64_t expires = 0;  // UI clock, ms
};

struct LayoutRequest {
    std::pair<uint64_t, uint64_t> revision;
    int32_t x, y, width, height;
};

struct TooltipState {
    OptId window;
    bool visible = false;
    int32_t x = 0, y = 0;
};

// What the pointer press is doing, as frame pacing needs to know.
struct PointerPress {
    enum Kind : uint8_t { None, LongPressPending, DraggingSelection, Other };
    Kind kind = None;
    uint64_t deadline = 0;  // long press, UI clock ms
};

// The pointer drag in progress; the kind numbers are the drag's tag
// (NO_DRAG: none). The fields each kind uses are named by it.
struct PointerDrag {
    enum Kind : uint8_t {
        SliderThumb = 0,
        ScrollThumb = 1,
        Pan = 2,
        SplitDivider = 3,
        TextSelect = 4,
        VideoSeek = 5,
        WidgetDrag = 6,
        None = 255,
    };
    Kind kind = None;
    WidgetId widget = 0;            // the dragged widget (a widget drag: its source)
    uint8_t axis = 0;               // scroll thumb: 0 vertical, 1 horizontal
    bool active = false;            // pan: moved past its threshold
    int32_t press_x = 0, press_y = 0;  // press point (scroll thumb: the axis coordinate in press_x)
    int32_t start_x = 0, start_y = 0;  // offsets at the press (scroll thumb: start_y)
    Pval payload = Pval{0, TAVUN_T_NULL};  // widget drag: the source's payload (kept by the source)
};

// The previous press that did not complete a double click.
struct LastClick {
    WidgetId widget = 0;
    uint64_t time = 0;  // UI clock, ms
    int32_t x = 0, y = 0;
};

inline constexpr uint8_t NO_BUTTON = 255;
inline constexpr uint8_t NO_DRAG = 255;

// ---- the context -------------------------------------------------------------------

class UiContext {
public:
    UiContext();

    OptId current_window;          // the main window; dialogs and popovers attach to it
    std::vector<WidgetId> windows;  // open windows, in registration order
    std::unordered_map<WidgetId, WidgetNode> widgets;
    std::unordered_map<WidgetId, LayoutRequest> layout_cache;
    std::unordered_map<WidgetId, std::vector<Overlay>> overlays;
    std::unordered_map<WidgetId, std::vector<ToastEntry>> toasts;
    uint64_t next_handle = 1;
    uint64_t layout_runs = 0;
    uint64_t theme_generation = 0;
    uint64_t font_generation = 0;  // font::fonts_generation() the frames were drawn at
    uint64_t frames_rendered = 0;  // render_window calls: damage tracking is counted by tests
    bool headless = false;
    float scale = 1.0f;
    // Revisions the presenting entry point recorded for each window's last
    // frame: (paint revision, damage counter) and (layout revision, window
    // layout counter).
    std::unordered_map<WidgetId, std::pair<uint64_t, uint64_t>> rendered_revision;
    std::unordered_map<WidgetId, std::pair<uint64_t, uint64_t>> rendered_layout_revision;
    // Each window's last frame (device pixels), kept between frames so that
    // a frame with only damage repaints just the damaged area.
    std::unordered_map<WidgetId, canvas::Framebuffer> framebuffers;
    // The device area of each window's frame that its renders changed since
    // the desktop view last took it (ui/render/window.h: take_changed).
    std::unordered_map<WidgetId, canvas::Clip> changed_areas;
    // Input state.
    OptId focus;
    uint64_t focus_generation = 0;
    bool focus_visible = false;
    OptId hovered;
    uint64_t hover_start = 0;
    OptId pointer_window;
    int32_t pointer_x = 0, pointer_y = 0;
    PointerPress press;
    uint8_t pressed_button = NO_BUTTON;
    OptId pressed_widget;
    // The MenuBar menu (bar, title index) that the current press closed: the
    // click completing that press closes it, so it must not open it again.
    std::optional<std::pair<WidgetId, size_t>> menu_closed_by_press;
    OptId captured_widget;  // the one further single-widget reference the drain clears
    uint8_t drag_kind = NO_DRAG;  // drag.kind, kept in step for frame pacing
    PointerDrag drag;
    std::optional<LastClick> last_click;
    TooltipState tooltip;
    std::optional<TextSelection> selection;  // the window text selection (ui/selection)
    uint64_t clock = 0;  // UI clock, ms, advanced only by ticks
    std::unordered_set<WidgetId> hidden;
    std::unordered_map<std::string, WidgetId> keyed_widgets;  // widget-valued map, published as roots
    std::unordered_map<std::string, Pval> state;              // ui_get_state / ui_set_state
    std::vector<std::pair<std::string, std::string>> page_meta;

    WidgetNode* find(WidgetId id);
    const WidgetNode* find(WidgetId id) const;

    // A fresh id from the process-wide counter ("UI handles exhausted" when
    // it is spent).
    WidgetId alloc_handle();
    // Creates the node (with its retained record and proxy when the thread
    // has a collector heap), raises the layout and data revisions.
    WidgetId insert(KindData kind);
    // Sets the child's parent, first removing it from another known parent's
    // child slots. Does not list the child under the new parent.
    void adopt(WidgetId parent, WidgetId child);
    // True when `maybe_ancestor` is `id` or lies on its parent chain.
    bool is_ancestor_or_self(WidgetId maybe_ancestor, WidgetId id) const;
    OptId window_of(WidgetId id) const;
    std::pair<int32_t, int32_t> window_size(WidgetId id) const;
    void compute_layout(WidgetId id, int32_t x, int32_t y, int32_t width, int32_t height);
    std::vector<Overlay>& overlays_mut(WidgetId window);
    bool needs_ticks() const;
};

// Depth-first, pre-order from `start`: the widget itself (its `name` equal
// byte for byte), its children in order, then its menu.
OptId find_by_name(const UiContext& ctx, WidgetId start, std::string_view name);
// The text-edit state of an enabled, visible, editable TextField or
// TextArea, else null.
text::TextEdit* editable_text_of(UiContext& ctx, WidgetId id);
// Places the tooltip near the pointer, inside the tooltip's window (or a
// 400 by 300 one), and marks it visible.
void tooltip_position(TooltipState& tip, const UiContext& ctx, int32_t x, int32_t y);

// Whether no widget of the subtree at `id` is named by the context's input
// and overlay state: the focus, the hovered widget, a press, a capture, a
// drag, the last click, the owner of an open overlay, the anchor of an open
// popover, the text selection. False for an unknown widget. A subtree at
// rest looks and behaves as a freshly made copy of it would.
bool at_rest(const UiContext& ctx, WidgetId id);
// The whole-process id counter's next value (for tests).
uint64_t peek_next_widget_id();

}  // namespace tavun::ui
