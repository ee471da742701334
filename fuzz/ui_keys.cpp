// libFuzzer target of the keyboard: a small headless window (text field,
// text area, picker, table, list, tree, slider, check box, button, a menu
// bar whose shortcut texts come from the input) receives key presses with
// any name and modifier set, typed code points, compositions, host editor
// snapshots with any UTF-16 offsets, overlays and focus changes, in the
// order the input gives (texts with any bytes). Nothing may crash; every
// editor keeps its caret and anchor within its text, its text valid UTF-8
// (a field's without line feeds) and its scroll offset not negative.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common.h"
#include "ui/input/focus.h"
#include "ui/input/keyboard.h"
#include "ui/mod/frame.h"
#include "ui/mod/tree.h"
#include "ui/widgets/ops.h"
#include "value/pval.h"
#include "value/utf8.h"

namespace {

using namespace tavun;
using namespace tavun::ui;

// Input cursor that gives 0 once n reaches 0. The main loop tests n directly.
struct Reader {
    const uint8_t* p;
    size_t n;
    uint8_t byte() {
        if (n == 0) return 0;
        n--;
        return *p++;
    }
    // The widening to uint32_t keeps the shift by 24 out of signed arithmetic.
    uint32_t u32() { return byte() | uint32_t{byte()} << 8 | uint32_t{byte()} << 16 | uint32_t{byte()} << 24; }
    // Up to 23 raw bytes. It stops with the input instead of padding with zeros, so the text can
    // be shorter than the length drawn.
    std::string text() {
        size_t len = byte() % 24;
        std::string s;
        while (len-- && n) s += static_cast<char>(byte());
        return s;
    }
};

// Mixes plain names with aliases, raw characters and an upper-case letter, so name matching is
// tried on several spellings of a key.
const char* const NAMES[] = {"Enter", "Escape", "Tab", "Backspace", "Delete", "Up", "Down", "Left", "Right",
                             "Home", "End", "PageUp", "PageDown", "Space", "a", "c", "v", "x", "z", "y", "esc",
                             "ArrowDown", "\r", " ", "F5", "S"};

struct Scene {
    WidgetId window = 0, field = 0, area = 0, picker = 0, table = 0, list = 0, tree = 0, slider = 0, check = 0,
             button = 0;
    // The nine widgets that can take the focus or own a dialog in the loop; the column, the menu
    // bar and the window are not among them.
    std::vector<WidgetId> all;
};

// An integer value with the item's index as payload, used where a callback is expected.
Pval marker(int64_t n) { return Pval{static_cast<uint64_t>(n), TAVUN_T_INT}; }

// Inserts all widgets first, then links them by hand in one borrow. As add_child is not used, each
// link must be written on both sides: the parent's list or field and the child's parent.
Scene build(Reader& in) {
    Scene s;
    auto add = [&](WidgetKind k, Rect r) {
        WidgetId id = insert_widget(make_kind(k));
        with_context([&](UiContext& c) { c.find(id)->rect = r; });
        s.all.push_back(id);
        return id;
    };
    // The field can be 0 wide, while the area is at least 1 wide but can be 0 high.
    s.field = add(WidgetKind::TextField, {10, 10, static_cast<int32_t>(in.byte()), 30});
    s.area = add(WidgetKind::TextArea, {10, 50, static_cast<int32_t>(in.byte()) + 1, static_cast<int32_t>(in.byte())});
    s.picker = add(WidgetKind::Picker, {10, 200, 120, 30});
    s.table = add(WidgetKind::Table, {10, 240, 200, static_cast<int32_t>(in.byte())});
    s.list = add(WidgetKind::ListView, {10, 300, 200, 100});
    s.tree = add(WidgetKind::TreeView, {10, 400, 200, 100});
    s.slider = add(WidgetKind::Slider, {10, 500, 200, 20});
    s.check = add(WidgetKind::Checkbox, {10, 520, 100, 20});
    s.button = add(WidgetKind::Button, {10, 540, 100, 20});
    WidgetId col = insert_widget(make_kind(WidgetKind::Column));
    s.window = insert_widget(make_kind(WidgetKind::Window));
    WidgetId bar = insert_widget(make_kind(WidgetKind::MenuBar));
    with_context([&](UiContext& c) {
        c.headless = true;
        auto& column = std::get<kinds::Column>(c.find(col)->kind);
        for (WidgetId id : s.all) {
            column.children.push_back(id);
            c.find(id)->parent = col;
        }
        c.find(col)->parent = s.window;
        std::get<kinds::Window>(c.find(s.window)->kind).content = col;
        c.find(s.window)->menu = bar;
        c.find(bar)->parent = s.window;
        auto& menus = std::get<kinds::MenuBar>(c.find(bar)->kind).menus;
        menus.push_back(Menu{"File", {}});
        // Shortcut texts are raw input, so they can be empty, malformed or equal to each other.
        for (int i = 0; i < 3; i++) {
            MenuItem item;
            item.shortcut = in.text();
            item.callback = marker(i);
            item.enabled = in.byte() & 1;
            menus[0].items.push_back(item);
        }
        std::get<kinds::TextField>(c.find(s.field)->kind).password = in.byte() & 1;
        // Seven of eight byte values mean no limit; otherwise the limit is 0 to 255. An exhausted
        // input gives a limit of 0.
        std::get<kinds::TextField>(c.find(s.field)->kind).editor.max_length = in.byte() % 8 ? std::nullopt : std::optional<uint32_t>(in.byte());
        auto& picker = std::get<kinds::Picker>(c.find(s.picker)->kind);
        for (int i = in.byte() % 4; i > 0; i--) picker.options.push_back("o");
        // From -128 to 127 whatever the number of options, which is at most 3, so the selection
        // often points at no option.
        picker.selected = static_cast<int8_t>(in.byte());
        auto& table = std::get<kinds::Table>(c.find(s.table)->kind);
        for (int i = in.byte() % 6; i > 0; i--) table.rows.push_back({"a", "b"});
        std::get<kinds::ListView>(c.find(s.list)->kind).item_count = in.byte() % 12;
        // Can be zero or negative.
        std::get<kinds::ListView>(c.find(s.list)->kind).item_height = static_cast<int8_t>(in.byte());
        auto& tree = std::get<kinds::TreeView>(c.find(s.tree)->kind);
        TreeNode leaf, parent;
        parent.children = {leaf, leaf};
        // Must be set before the node is copied into the roots below.
        parent.expanded = in.byte() & 1;
        tree.roots = {parent, leaf};
        auto& slider = std::get<kinds::Slider>(c.find(s.slider)->kind);
        slider.min = static_cast<int8_t>(in.byte());
        slider.max = static_cast<int8_t>(in.byte());
        // From 0 to 31.875 in eighths: a byte of 20 gives 2.5. The ends above can be equal or
        // reversed.
        slider.step = in.byte() / 8.0;
    });
    return s;
}

// Takes the context itself and runs after each operation, once that operation's own borrow has
// ended.
void check(const Scene& s) {
    with_context([&](UiContext& c) {
        for (WidgetId id : {s.field, s.area}) {
            WidgetNode* n = c.find(id);
            const text::TextEdit& e = id == s.field ? std::get<kinds::TextField>(n->kind).editor
                                                    : std::get<kinds::TextArea>(n->kind).editor;
            const uint32_t len = e.len();
            fuzz::check(e.caret <= len && e.anchor <= len);
            fuzz::check(e.scroll >= 0);
            fuzz::check(value::utf8::is_valid(e.text));
            // Only the single-line field is barred from holding line feeds.
            if (id == s.field) fuzz::check(e.text.find('\n') == std::string::npos);
        }
        const auto& p = std::get<kinds::Picker>(c.find(s.picker)->kind);
        // The lowest value build() can store: keys may leave a negative selection as it is but
        // must not push it lower.
        fuzz::check(p.selected >= -128);
        const auto& tree = std::get<kinds::TreeView>(c.find(s.tree)->kind);
        // A selection is a path of indexes, and the tree built here is two levels deep.
        if (tree.selected) fuzz::check(tree.selected->size() <= 2);
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input scope;
    Reader in{data, size};
    Scene s = build(in);
    // Ends because each round reads at least the operation byte.
    while (in.n) {
        const uint8_t op = in.byte() % 9;
        switch (op) {
        case 0:
        case 1: {
            const uint8_t k = in.byte();
            // The first 26 byte values pick a listed name; the others take a text from the input
            // as the key's name.
            std::string name = k < sizeof NAMES / sizeof NAMES[0] ? NAMES[k] : in.text();
            input::key_down(s.window, name, in.byte());
            break;
        }
        // Covers all code points, surrogates included, and the 256 values above 0x10FFFF, the last
        // valid one.
        case 2: input::char_input(s.window, in.u32() % 0x110100); break;
        case 3: {
            std::string t = in.text();
            input::ime_composition(s.window, t);
            break;
        }
        case 4: {
            // The snapshot's text is made valid UTF-8 first; only its offsets stay arbitrary.
            std::string t = value::utf8::lossy(in.text());
            const uint64_t rev = with_context([](UiContext& c) { return c.focus_generation; });
            const WidgetId target = in.byte() & 1 ? s.field : s.area;
            // The revision is the current one or one behind, so both fresh and stale snapshots
            // arrive. Offsets run from -128 to 127, past either end of a short text.
            input::apply_editor_state(target, rev - (in.byte() & 1), t, static_cast<int8_t>(in.byte()),
                                      static_cast<int8_t>(in.byte()));
            break;
        }
        case 5: {
            const uint8_t i = in.byte();
            with_context([&](UiContext& c) {
                // The collected actions are dropped with this list, not run.
                input::Actions out;
                // The same byte picks both: 21 % 11 is 10, so the flag is false, and 21 % 9 is 3,
                // the table.
                input::set_focus(c, i % 11 != 10, s.all[i % s.all.size()], out);
            });
            break;
        }
        case 6: {
            const uint8_t kind = in.byte() % 4;
            with_context([&](UiContext& c) {
                Overlay o;
                if (kind == 0) {
                    o.kind = Overlay::Menu;
                    // Up to 3 items, any of them a separator, so a menu can be empty or have
                    // nothing to select.
                    o.items.resize(in.byte() % 4);
                    for (MenuItem& m : o.items) m.separator = in.byte() & 1;
                } else if (kind == 1) {
                    o.kind = Overlay::Dropdown;
                    o.widget = s.picker;
                } else if (kind == 2) {
                    o.kind = Overlay::Tooltip;
                } else {
                    o.kind = Overlay::Dialog;
                    o.widget = s.all[in.byte() % s.all.size()];
                }
                // Overlays of earlier rounds are not removed here, so several can be stacked.
                c.overlays_mut(s.window).push_back(o);
            });
            break;
        }
        case 7: {
            std::string shortcut = in.text();
            std::vector<MenuItem> items(1);
            items[0].shortcut = shortcut;
            // One nested item, so the search also has a submenu to go through.
            items[0].submenu.resize(1);
            items[0].submenu[0].shortcut = in.text();
            (void)input::menu_shortcut(items, in.text(), in.byte());
            break;
        }
        case 8: {
            std::string t = in.text();
            with_context([&](UiContext& c) {
                // Exactly one of the two tests below matches. The raw bytes go straight into
                // set_text, and the check after this operation still demands valid UTF-8 and, in
                // the field, no line feed.
                WidgetNode* n = c.find(in.byte() & 1 ? s.field : s.area);
                if (auto* f = std::get_if<kinds::TextField>(&n->kind)) f->editor.set_text(t);
                if (auto* a = std::get_if<kinds::TextArea>(&n->kind)) a->editor.set_text(t);
            });
            break;
        }
        }
        check(s);
    }
    // The scene goes with the input.
    with_context([&](UiContext& c) {
        // Overlays are stored per window and the focus in the context, so both are cleared besides
        // the widgets.
        c.overlays.erase(s.window);
        c.focus.reset();
        // All widgets of the scene hang below the window through its content or its menu, so this
        // one id stands for the whole tree.
        widgets::destroy(c, s.window);
    });
    return 0;
}
