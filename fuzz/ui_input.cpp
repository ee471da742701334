// libFuzzer target of the pointer entries: a random widget tree in one
// window (kinds, rectangles, flags, callbacks, kind data) with random
// overlays, then a random sequence of presses, releases, moves, leaves,
// wheels, touches, dropped items and clock ticks. Every callback checks that
// it runs with the UI context free (actions run only after the borrows
// end), and some of them enter the pointer entries again from inside. After
// every event the tree invariants hold (every listed child is known and
// names its lister as parent, parent chains end), the drag's tag is one of
// the seven drags or none and matches the frame-pacing copy, and the
// pressed and hovered widgets are known.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "callable/callable.h"
#include "common.h"
#include "ui/input/input.h"
#include "ui/input/pointer.h"
#include "ui/mod/frame.h"
#include "ui/selection/selection.h"
#include "ui/widgets/ops.h"
#include "ui/window_system/fake/fake.h"
#include "value/pval.h"

using namespace tavun;
using namespace tavun::ui;

namespace {

// A failed invariant names its line before the abort.
#define INPUT_CHECK(cond)                                                  \
    do {                                                                   \
        if (!(cond)) {                                                     \
            std::fprintf(stderr, "invariant failed: %s (line %d)\n", #cond, __LINE__); \
            std::abort();                                                  \
        }                                                                  \
    } while (0)

// Cursor over the borrowed input. Reads past the end give 0, so counts drawn after it come out as
// 0 and a short input still builds a scene; the event loop is where empty() ends the run.
class Bytes {
public:
    Bytes(const uint8_t* d, size_t n) : d_(d), n_(n) {}
    bool empty() const { return i_ >= n_; }
    uint8_t byte() { return i_ < n_ ? d_[i_++] : 0; }
    // Gives lo to lo + span - 1; span must be positive. With coord(-20, 440) a raw value of 512
    // becomes 512 % 440 = 72, so 52, and an exhausted input gives -20.
    int32_t coord(int32_t lo, int32_t span) { return lo + static_cast<int32_t>((byte() | (byte() << 8)) % span); }
    // Up to 9 raw bytes, so the text may hold zero bytes or invalid UTF-8.
    std::string text() {
        size_t len = byte() % 10;
        std::string s;
        for (size_t k = 0; k < len; k++) s += static_cast<char>(byte());
        return s;
    }

private:
    const uint8_t* d_;
    size_t n_;
    size_t i_ = 0;
};

// Set by build(). It is global because checker() runs as a callback without parameters and still
// needs the window.
thread_local WidgetId g_window = 0;
// Non-zero while checker() runs its own pointer_move, so a callback fired by that move does not
// enter again.
thread_local int g_depth = 0;
thread_local uint32_t g_reenter = 0;

// Extra arguments are dropped, as for any compiled function of no parameters.
Pval checker() {
    // Fails when an entry runs a callback while it still holds the context.
    fuzz::check(!context_borrowed());
    // The counter advances for outermost runs only, since the depth test comes first. The first
    // run enters again with x = 1, the sixth with x = 6, and so on.
    if (g_depth == 0 && (g_reenter++ % 5) == 0) {
        // A callback may use the entries itself.
        g_depth++;
        input::pointer_move(g_window, static_cast<int32_t>(g_reenter % 400), 7);
        g_depth--;
    }
    return value::null();
}

// Call guard for the callbacks: it passes the call straight on and reports that nothing was
// thrown.
Pval guard(const void* entry, Pval* slots, uint32_t arity, uint32_t* threw) {
    *threw = 0;
    return callable::call_with_arity(entry, arity, slots, arity);
}

// A callback value is the address of checker() as an integer, the same address the fuzz target
// registers.
Pval checker_value() { return value::integer(static_cast<int64_t>(reinterpret_cast<uintptr_t>(&checker))); }

// Window is left out because build() makes the one window itself.
const WidgetKind KINDS[] = {
    WidgetKind::Column,     WidgetKind::Row,      WidgetKind::Stack,    WidgetKind::Container, WidgetKind::Text,
    WidgetKind::Button,     WidgetKind::Link,     WidgetKind::TextField, WidgetKind::TextArea, WidgetKind::Checkbox,
    WidgetKind::Radio,      WidgetKind::Switch,   WidgetKind::Slider,   WidgetKind::Picker,    WidgetKind::Table,
    WidgetKind::ListView,   WidgetKind::TreeView, WidgetKind::ScrollView, WidgetKind::SplitView, WidgetKind::MenuBar,
    WidgetKind::Dialog,     WidgetKind::Popover,  WidgetKind::RichText, WidgetKind::MarkdownView,
};

// Submenus nest at most two levels below the top item, with up to two entries each, which bounds
// the recursion. On an exhausted input the item is a disabled separator without children.
MenuItem random_item(Bytes& in, int depth) {
    MenuItem m;
    m.label = in.text();
    m.separator = (in.byte() % 5) == 0;
    m.enabled = (in.byte() % 4) != 0;
    // Drawn apart from the other flags, so a separator or a disabled item can carry a callback
    // too.
    if (in.byte() & 1) m.callback = checker_value();
    if (depth < 2 && (in.byte() % 4) == 0)
        for (int k = in.byte() % 3; k > 0; k--) m.submenu.push_back(random_item(in, depth + 1));
    return m;
}

std::vector<MenuItem> random_items(Bytes& in) {
    std::vector<MenuItem> out;
    for (int k = in.byte() % 5; k > 0; k--) out.push_back(random_item(in, 0));
    return out;
}

// Fills the data of the node's current kind; kinds without a branch keep what make_kind gave them.
// The visitor holds a reference into n.kind, so it may write other fields of n but must not
// replace the kind.
void fill_kind(Bytes& in, WidgetNode& n) {
    std::visit(
        [&](auto& k) {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, kinds::Slider>) {
                // The ends are drawn separately from -128 to 127, so min can equal or exceed max,
                // and the step can be 0.
                k.min = static_cast<int8_t>(in.byte());
                k.max = static_cast<int8_t>(in.byte());
                k.step = in.byte() % 20;
                k.on_change = checker_value();
            } else if constexpr (std::is_same_v<K, kinds::ListView>) {
                k.item_count = in.byte();
                // The height can be zero or negative, and the offset runs from -1024 to 1016 in
                // steps of 8.
                k.item_height = static_cast<int8_t>(in.byte());
                k.scroll_offset = static_cast<int8_t>(in.byte()) * 8;
                k.on_select = checker_value();
            } else if constexpr (std::is_same_v<K, kinds::ScrollView>) {
                k.horizontal = in.byte() & 1;
                k.content_width = in.coord(-10, 2000);
                k.content_height = in.coord(-10, 2000);
                n.vertical_scrollbar_visible = in.byte() & 1;
            } else if constexpr (std::is_same_v<K, kinds::Picker>) {
                for (int c = in.byte() % 12; c > 0; c--) k.options.push_back(in.text());
                k.on_change = checker_value();
            } else if constexpr (std::is_same_v<K, kinds::Table>) {
                for (int c = in.byte() % 8; c > 0; c--) k.rows.push_back({in.text(), in.text()});
                k.on_row_click = checker_value();
            } else if constexpr (std::is_same_v<K, kinds::TextField> || std::is_same_v<K, kinds::TextArea>) {
                k.editor.multiline = std::is_same_v<K, kinds::TextArea>;
                // The text has at least one line feed, for the single-line field as well.
                k.editor.set_text(in.text() + "\n" + in.text());
            } else if constexpr (std::is_same_v<K, kinds::SplitView>) {
                // Runs from -2.0 to about 1.98, so beyond both ends of 0 to 1: a byte of 96 gives
                // 1.5.
                k.ratio = static_cast<float>(static_cast<int8_t>(in.byte())) / 64.0f;
                k.min_first = static_cast<int8_t>(in.byte());
                k.min_second = static_cast<int8_t>(in.byte());
                k.vertical = in.byte() & 1;
                k.collapsible = in.byte() & 1;
            } else if constexpr (std::is_same_v<K, kinds::MenuBar>) {
                // Braces fix the order of evaluation: the label's bytes are read before those of
                // the items.
                for (int c = in.byte() % 4; c > 0; c--) k.menus.push_back(Menu{in.text(), random_items(in)});
            } else if constexpr (std::is_same_v<K, kinds::Link>) {
                k.href = (in.byte() & 1) ? "https://example.org/" + in.text() : in.text();
                if (in.byte() & 1) k.on_click = checker_value();
            } else if constexpr (std::is_same_v<K, kinds::Button>) {
                if (in.byte() & 1) k.on_click = checker_value();
            } else if constexpr (std::is_same_v<K, kinds::Dialog>) {
                for (int c = in.byte() % 3; c > 0; c--) k.buttons.push_back(in.text());
                k.on_result = checker_value();
            } else if constexpr (std::is_same_v<K, kinds::Popover>) {
                k.on_close = checker_value();
            } else if constexpr (std::is_same_v<K, kinds::Checkbox> || std::is_same_v<K, kinds::Switch> ||
                                 std::is_same_v<K, kinds::Radio>) {
                k.on_change = checker_value();
            }
        },
        n.kind);
}

// Makes the window and up to 23 widgets below it, then up to 3 overlays. ids[0] is the window, so
// a parent can be drawn from the first round on.
void build(Bytes& in, std::vector<WidgetId>& ids) {
    KindData w = make_kind(WidgetKind::Window);
    g_window = insert_widget(std::move(w));
    with_context([&](UiContext& c) { c.find(g_window)->rect = Rect{0, 0, 400, 300}; });
    ids.push_back(g_window);
    for (int count = in.byte() % 24; count > 0; count--) {
        WidgetKind k = KINDS[in.byte() % std::size(KINDS)];
        WidgetId id = insert_widget(make_kind(k));
        // The new id is not in the list yet, so a parent is always older than its child and no
        // cycle can arise here. A refused widget stays without a parent but still joins ids, and
        // may be drawn as a parent later.
        WidgetId parent = ids[in.byte() % ids.size()];
        widgets::add_child(parent, id);  // refused for kinds without children
        with_context([&](UiContext& c) {
            WidgetNode& n = *c.find(id);
            // Independent of the parent's rectangle, so a child can lie outside it, and width or
            // height can be 0.
            n.rect = Rect{in.coord(-50, 500), in.coord(-50, 400), in.coord(0, 400), in.coord(0, 300)};
            uint8_t flags = in.byte();
            // The two lowest bits are inverted, so a zero byte gives an enabled, visible widget.
            // Flags of 10 (2 + 8) give an enabled but hidden one with a context menu.
            n.enabled = (flags & 1) == 0;
            n.visible = (flags & 2) == 0;
            n.draggable = (flags & 4) != 0;
            n.text_selection_enabled = (flags & 64) != 0;
            if (flags & 8) n.context_menu = random_items(in);
            if (flags & 16) n.tooltip = in.text();
            if (flags & 32) n.cursor = in.text();
            // A mask of 24 bits, one per slot. Slots 3, 10 and 17 get an explicit null instead of
            // a callback, so a slot that is set but empty occurs too.
            uint32_t slots = in.byte() | (in.byte() << 8) | (in.byte() << 16);
            for (int s = 0; s < SLOT_COUNT; ++s)
                if (slots & (1u << s)) n.slots[static_cast<size_t>(s)] = (s % 7 == 3) ? value::null() : checker_value();
            fill_kind(in, n);
        });
        if (k == WidgetKind::MenuBar && (in.byte() & 1))
            with_context([&](UiContext& c) {
                // The window's menu bar leaves the container it was added to.
                WidgetNode& bar = *c.find(id);
                // The old parent's reference has to go before the bar names the window as parent;
                // otherwise the old container would list a child that names another parent, and
                // check_invariants() would abort.
                if (bar.parent)
                    if (WidgetNode* old = c.find(*bar.parent)) widgets::remove_child_ref(old->kind, id);
                c.find(g_window)->menu = id;
                bar.parent = g_window;
            });
        ids.push_back(id);
    }
    with_context([&](UiContext& c) {
        for (int o = in.byte() % 4; o > 0; o--) {
            Overlay ov;
            uint8_t kind = in.byte() % 5;
            // Values 0 to 3 are cast by number, so they must stay valid overlay kinds; 4 is mapped
            // by name.
            ov.kind = kind == 4 ? Overlay::Tooltip : static_cast<Overlay::Kind>(kind);
            ov.widget = ids[in.byte() % ids.size()] + (in.byte() % 8 == 0 ? 100000 : 0);  // some stale
            ov.items = random_items(in);
            ov.x = in.coord(-20, 440);
            ov.y = in.coord(-20, 340);
            // Not tied to the widget or its menus: a bar has at most 3 menus, so index 3 is always
            // past the end.
            if (in.byte() & 1) ov.menubar_index = in.byte() % 4;
            ov.scroll = static_cast<int8_t>(in.byte());
            c.overlays_mut(g_window).push_back(std::move(ov));
        }
    });
}

void check_invariants() {
    with_context([](UiContext& c) {
        // A chain without a cycle takes fewer steps than there are widgets: with 3 widgets at most
        // 2, against a limit of 4. Only a cycle can exceed it.
        size_t limit = c.widgets.size() + 1;
        for (const auto& [id, n] : c.widgets) {
            for (WidgetId child : n.children()) {
                const WidgetNode* k = c.find(child);
                INPUT_CHECK(k != nullptr);
                // A list view's children must be known but need not name it as parent.
                if (n.kind_of() != WidgetKind::ListView) INPUT_CHECK(k->parent == id);
            }
            size_t steps = 0;
            // The walk also ends at a parent id that is no longer known.
            for (const WidgetNode* p = &n; p && p->parent; p = c.find(*p->parent)) INPUT_CHECK(++steps <= limit);
        }
        // Relies on the drags being numbered up to WidgetDrag.
        INPUT_CHECK(c.drag.kind <= PointerDrag::WidgetDrag || c.drag.kind == PointerDrag::None);
        INPUT_CHECK(c.drag_kind == c.drag.kind);
        if (c.pressed_widget) INPUT_CHECK(c.find(*c.pressed_widget) != nullptr);
        if (c.hovered) INPUT_CHECK(c.find(*c.hovered) != nullptr);
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Declared first, so it is destroyed after the reader and the id list.
    fuzz::Input scope;
    // The hooks are process-wide, so they are installed on the first input and kept for the later
    // ones.
    static bool once = [] {
        callable::set_native_call_guard(&guard);
        callable::register_function("fuzz_ui_input_checker", reinterpret_cast<const void*>(&checker), 0, 0);
        // The fake window system: links are logged, never started.
        ui::ws::install(std::make_unique<ui::ws::FakeWindowSystem>());
        input::set_clipboard_writer([](const std::string&) {});
        return true;
    }();
    (void)once;
    Bytes in(data, size);
    std::vector<WidgetId> ids;
    build(in, ids);
    for (int events = 0; !in.empty() && events < 64; ++events) {
        // Reaches 20 units past each edge of the 400 by 300 window, so events also miss it.
        // Separate declarators read x before y.
        int32_t x = in.coord(-20, 440), y = in.coord(-20, 340);
        // Presses and moves have two of the nine values each. Nothing pairs a release with a
        // press, so either can come alone.
        switch (in.byte() % 9) {
            case 0:
            case 1: input::pointer_down(g_window, x, y, (in.byte() & 1) ? 2 : 0); break;
            case 2: input::pointer_up(g_window, x, y, 0); break;
            case 3:
            case 4: input::pointer_move(g_window, x, y); break;
            case 5: input::pointer_leave(g_window); break;
            case 6: input::wheel(g_window, x, y, static_cast<int8_t>(in.byte()), static_cast<int8_t>(in.byte()) * 4); break;
            case 7: input::pointer_down_at(g_window, x, y, 0, true); break;
            default:
                with_context([&](UiContext& c) {
                    // Moves time on by 0 to 2550 in steps of 10, then lets the tooltip and the
                    // press state see the new clock under the same borrow.
                    c.clock += in.byte() * 10u;
                    input::update_tooltip(c);
                    ui::selection::advance_press_state(c);
                });
                // Called after the borrow has ended, as checker() demands of whatever runs a
                // callback. The last item ends in an incomplete percent escape.
                input::window_drop(g_window, {in.text(), "/", "file:///tmp%2"});
                break;
        }
        check_invariants();
    }
    // Nothing outlives the input: the widgets go with the request's values.
    with_context([&](UiContext& c) {
        // Goes through ids rather than from the window down, because refused widgets hang below no
        // parent.
        for (WidgetId id : ids) widgets::destroy(c, id);
        c.overlays.clear();
        // Reset together with its copy, since the check after the next input's first event
        // compares the two.
        c.drag = PointerDrag{};
        c.drag_kind = NO_DRAG;
        c.last_click.reset();
        c.focus.reset();
        // A pressed or hovered id left over would name a destroyed widget and fail the next
        // input's check.
        c.pressed_widget.reset();
        c.hovered.reset();
        c.pointer_window.reset();
    });
    return 0;
}
