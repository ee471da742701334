// Key names, the key dispatch and menu shortcuts (keyboard.h).
#include <algorithm>

#include "support/ascii.h"
#include "ui/input/focus.h"
#include "ui/input/keyboard.h"
#include "ui/layout/layout.h"
#include "ui/text/trim.h"
#include "ui/widgets/overlays.h"
#include "value/pval.h"

namespace tavun::ui::input {

// Turns key names into one canonical spelling and finds the single consumer of a key press. The
// dispatcher compares names exactly, so a key has to be normalized before it gets there. Open
// overlays come first, and an open dialog or sheet then keeps every remaining key from the page;
// otherwise menu shortcuts, the focused widget and the window's callback follow in turn. Each
// stage returns true to stop the search, including where it swallows a key without doing anything.
// State such as highlights and overlay lists changes at once, while callbacks are only appended to
// the action list.
std::string normalize_key(std::string_view n) {
    struct Alias {
        std::string_view from, to;
    };
    // The match is case-sensitive, and a name that is not listed, canonical ones included, falls
    // through to the end unchanged.
    static constexpr Alias ALIASES[] = {
        {"up", "Up"},         {"ArrowUp", "Up"},        {"down", "Down"},       {"ArrowDown", "Down"},
        {"left", "Left"},     {"ArrowLeft", "Left"},    {"right", "Right"},     {"ArrowRight", "Right"},
        {"home", "Home"},     {"end", "End"},           {"tab", "Tab"},         {"Esc", "Escape"},
        {"esc", "Escape"},    {"escape", "Escape"},     {"Del", "Delete"},      {"delete", "Delete"},
        {"BackSpace", "Backspace"}, {"backspace", "Backspace"}, {"enter", "Enter"}, {"Return", "Enter"},
        {"\n", "Enter"},      {"\r", "Enter"},          {"space", "Space"},     {"Spacebar", "Space"},
        {" ", "Space"},       {"pageup", "PageUp"},     {"pagedown", "PageDown"},
    };
    for (const Alias& a : ALIASES)
        if (n == a.from) return std::string(a.to);
    // Only a single ASCII letter is raised, so "c" and "C" both arrive as "C"; a letter such as
    // "é" is two bytes in UTF-8 and stays as it is.
    if (n.size() == 1) {
        const char c = n[0];
        if (c >= 'a' && c <= 'z') return std::string(1, static_cast<char>(c - 'a' + 'A'));
    }
    return std::string(n);
}

std::optional<Pval> menu_shortcut(const std::vector<MenuItem>& items, std::string_view key, uint32_t modifiers) {
    for (const MenuItem& item : items) {
        if (item.enabled && !item.shortcut.empty()) {
            uint32_t need = 0;
            std::string_view want;
            std::string_view rest = item.shortcut;
            // Splits the shortcut at each plus sign: "Cmd+Shift+S" gives need = 2 | 1 = 3 and want
            // = "S". On the last part plus is npos, so substr takes all that is left.
            while (true) {
                const size_t plus = rest.find('+');
                const std::string_view part = text::trim_white_space(rest.substr(0, plus));
                if (support::ascii_iequals(part, "cmd") || support::ascii_iequals(part, "ctrl") ||
                    support::ascii_iequals(part, "control"))
                    need |= MOD_PRIMARY;
                else if (support::ascii_iequals(part, "shift"))
                    need |= MOD_SHIFT;
                else if (support::ascii_iequals(part, "alt") || support::ascii_iequals(part, "option"))
                    need |= MOD_OPTION;
                else
                    want = part;  // the last key part wins; an empty part counts
                if (plus == std::string_view::npos) break;
                rest = rest.substr(plus + 1);
            }
            // Only the three known modifier bits are compared, but they must match exactly. An
            // item without a callback returns an absent value and not nullopt, so the search stops
            // and the key counts as consumed although nothing will run.
            if ((modifiers & 7) == need && support::ascii_iequals(want, key)) return item.callback.value_or(value::absent());
        }
        if (std::optional<Pval> found = menu_shortcut(item.submenu, key, modifiers)) return found;
    }
    return std::nullopt;
}

namespace {

bool selectable(const MenuItem& m) { return !m.separator && m.enabled; }

// The window's overlays: the key is theirs when it is one they take.
bool overlay_key(UiContext& ctx, WidgetId window, const std::string& key, Actions& out) {
    auto it = ctx.overlays.find(window);
    if (it == ctx.overlays.end()) return false;
    std::vector<Overlay>& list = it->second;
    // Searches from the back for the last entry that is not a tooltip; a value equal to the list's
    // size means there is none, and tooltips alone never take a key.
    size_t at = list.size();
    for (size_t i = list.size(); i-- > 0;)
        if (list[i].kind != Overlay::Tooltip) {
            at = i;
            break;
        }
    if (at == list.size()) return false;
    Overlay& target = list[at];

    if (key == "Escape") {
        // Moved out before the erase, because target refers into the vector. Escape removes just
        // this one entry, so a menu below it stays open, and a menu or dropdown closes without a
        // callback.
        Overlay removed = std::move(target);
        list.erase(list.begin() + static_cast<ptrdiff_t>(at));
        if (removed.kind == Overlay::Dialog && removed.widget) {
            if (WidgetNode* n = ctx.find(*removed.widget))
                if (auto* d = std::get_if<kinds::Dialog>(&n->kind)) {
                    // Copied first, so that nothing is read through d once close_dialog has
                    // changed the tree. The index -1 with an empty text tells the script that no
                    // button was chosen.
                    const std::optional<Pval> cb = d->on_result;
                    widgets::close_dialog(ctx, *removed.widget);
                    queue_call(out, cb, {int_arg(-1), text_arg("")});
                }
        } else if (removed.kind == Overlay::Popover && removed.widget) {
            // Closing looks for the popover's entry: put it back first.
            const WidgetId popover = *removed.widget;
            list.insert(list.begin() + static_cast<ptrdiff_t>(at), std::move(removed));
            if (std::optional<Pval> cb = widgets::close_popover(ctx, popover)) queue_call(out, cb);
        }
        return true;
    }
    if (target.kind == Overlay::Dialog && key == "Enter") {
        // Returning false does not hand the key to the page: dispatch_key still finds the dialog
        // in the list and keeps the key there.
        if (!target.widget) return false;
        WidgetNode* n = ctx.find(*target.widget);
        auto* d = n ? std::get_if<kinds::Dialog>(&n->kind) : nullptr;
        if (!d) return false;
        // With the buttons "Cancel" and "OK", Enter reports 1 and "OK"; a dialog without buttons
        // reports 0 and an empty text.
        const std::vector<std::string> buttons = d->buttons;
        // Enter presses the last button, wherever the keyboard is (the
        // dialog's default answer); the buttons take no keyboard focus.
        const size_t pressed = buttons.empty() ? 0 : buttons.size() - 1;
        const std::optional<Pval> cb = d->on_result;
        // The id, like the callback and the buttons, is copied before the erase, which leaves
        // target referring to a removed or shifted entry.
        const WidgetId dialog = *target.widget;
        list.erase(list.begin() + static_cast<ptrdiff_t>(at));
        widgets::close_dialog(ctx, dialog);
        if (buttons.empty()) queue_call(out, cb, {int_arg(0), text_arg("")});
        else queue_call(out, cb, {int_arg(static_cast<int64_t>(pressed)), text_arg(buttons[pressed])});
        return true;
    }
    if (target.kind == Overlay::Menu && (key == "Up" || key == "Down" || key == "Enter")) {
        if (key == "Enter") {
            // With no item highlighted, or an index past the items, Enter is swallowed and the
            // menu stays open.
            if (!target.hovered || *target.hovered >= target.items.size()) return true;
            // Copied before the removal below, which shifts the entries target refers to. Choosing
            // an item closes every open menu of the window, unlike Escape.
            const std::optional<Pval> cb = target.items[*target.hovered].callback;
            list.erase(std::remove_if(list.begin(), list.end(), [](const Overlay& o) { return o.kind == Overlay::Menu; }),
                       list.end());
            queue_call(out, cb);
            return true;
        }
        // The arrows walk over this list of selectable indices, so separators and disabled items
        // are stepped over.
        std::vector<size_t> ok;
        for (size_t i = 0; i < target.items.size(); i++)
            if (selectable(target.items[i])) ok.push_back(i);
        if (ok.empty()) return true;
        auto pos = target.hovered ? std::find(ok.begin(), ok.end(), *target.hovered) : ok.end();
        // No highlight, or one on an item that cannot be selected, starts at the end the arrow
        // comes from: Up at the last item, Down at the first.
        if (pos == ok.end()) {
            target.hovered = key == "Up" ? ok.back() : ok.front();
        } else {
            const size_t k = static_cast<size_t>(pos - ok.begin()), n = ok.size();
            // Wraps at both ends: with ok = {0, 2, 3} and item 0 highlighted, Up gives (0 + 3 - 1)
            // % 3 = 2, which is item 3. Adding n first keeps the unsigned subtraction from going
            // below zero.
            target.hovered = key == "Up" ? ok[(k + n - 1) % n] : ok[(k + 1) % n];
        }
        return true;
    }
    if (target.kind == Overlay::Dropdown && (key == "Up" || key == "Down" || key == "Enter" || key == "Space")) {
        // Finds an entry in any case, since target is itself a dropdown. The new highlight and
        // scroll are written to this entry.
        auto first = std::find_if(list.begin(), list.end(), [](const Overlay& o) { return o.kind == Overlay::Dropdown; });
        const OptId picker = target.widget;
        WidgetNode* pn = picker ? ctx.find(*picker) : nullptr;
        auto* p = pn ? std::get_if<kinds::Picker>(&pn->kind) : nullptr;
        if (key == "Enter" || key == "Space") {
            // Without a highlighted option the list just closes. With one, the change callback is
            // queued even when that option was already selected.
            if (target.hovered && p) {
                const size_t h = *target.hovered;
                p->selected = static_cast<int32_t>(std::min<size_t>(h, INT32_MAX));
                if (p->on_change) queue_call(out, p->on_change, {int_arg(static_cast<int64_t>(h))});
            }
            list.erase(
                std::remove_if(list.begin(), list.end(), [](const Overlay& o) { return o.kind == Overlay::Dropdown; }),
                list.end());
            return true;
        }
        const size_t n = p ? p->options.size() : 0;
        // A missing picker counts as having no options, so p is not null below this line.
        if (n == 0) return true;
        const size_t current = target.hovered ? *target.hovered : static_cast<size_t>(std::max(p->selected, 0));
        // With 5 options, Down from 4 gives 0 and Up from 0 gives 4. The extra current % n brings
        // a stale index past the end back into range before the step up.
        const size_t next = key == "Down" ? (current + 1) % n : (current % n + n - 1) % n;
        first->hovered = next;
        const layout::DropdownBox box = layout::dropdown_box(ctx, window, *picker);
        const int64_t item = box.item_height, visible = std::max<int64_t>(int64_t{box.rect.height} - 8, 0);
        const int64_t top = static_cast<int64_t>(next) * item;
        // Scrolls only when the option lies outside the visible part. With items 24 high, 120
        // visible and scroll 0, option 6 spans 144 to 168, so the scroll becomes 168 - 120 = 48,
        // limited to the end of the list.
        if (top < first->scroll) first->scroll = static_cast<int32_t>(top);
        else if (top + item > first->scroll + visible)
            first->scroll = static_cast<int32_t>(std::clamp<int64_t>(
                top + item - visible, 0, std::max<int64_t>(static_cast<int64_t>(box.count) * item - visible, 0)));
        return true;
    }
    return false;
}

}  // namespace

bool dispatch_key(UiContext& ctx, WidgetId window, const std::string& key, uint32_t modifiers, bool image_paste,
                  Actions& out) {
    // A false result means only that no overlay took the key; an open dialog is dealt with further
    // down.
    if (overlay_key(ctx, window, key, out)) return true;

    if (key == "Tab") {
        // Tab is consumed whatever the traversal finds, so no text widget or key callback gets it
        // from here.
        focus_traverse(ctx, window, modifiers & MOD_SHIFT, out);
        return true;
    }

    // While a dialog is open the keyboard is its own: a key goes to the
    // focused widget of its content, else nowhere; never to the page behind
    // it, the window's key callback or the menu shortcuts.
    const auto listed = ctx.overlays.find(window);
    // A dialog anywhere in the list counts, not just the topmost entry, so a menu over a dialog
    // does not open the way to the page.
    if (listed != ctx.overlays.end() && std::any_of(listed->second.begin(), listed->second.end(),
                                                    [](const Overlay& o) { return o.kind == Overlay::Dialog; })) {
        if (!ctx.focus || !keyboard_reaches(ctx, window, *ctx.focus)) return true;
        const WidgetId f = *ctx.focus;
        WidgetNode* n = ctx.find(f);
        if (!n) return true;
        const WidgetKind k = n->kind_of();
        // The result of text_key is not used: inside a dialog a text widget's own key callback is
        // not tried, while other kinds get theirs when control_key declines.
        if (k == WidgetKind::TextField || k == WidgetKind::TextArea) text_key(ctx, f, key, modifiers, out);
        else if (!control_key(ctx, window, f, key, out))
            if (const auto& cb = n->slot(Slot::Key)) queue_call(out, cb, {text_arg(key), int_arg(modifiers)});
        return true;
    }

    // An open sheet keeps the keyboard the same way: a key goes to the
    // focused widget inside it, else nowhere.
    if (const OptId sheet = modal_sheet(ctx, window)) {
        // The sheet itself counts as inside, so it can hold the focus and still get keys.
        if (!ctx.focus || !ctx.is_ancestor_or_self(*sheet, *ctx.focus)) return true;
        const WidgetId f = *ctx.focus;
        WidgetNode* n = ctx.find(f);
        if (!n) return true;
        const WidgetKind k = n->kind_of();
        if (k == WidgetKind::TextField || k == WidgetKind::TextArea) text_key(ctx, f, key, modifiers, out);
        else if (!control_key(ctx, window, f, key, out))
            if (const auto& cb = n->slot(Slot::Key)) queue_call(out, cb, {text_arg(key), int_arg(modifiers)});
        return true;
    }

    // Plain and Shift-only keys skip the menu search. A matching shortcut wins over the focused
    // widget, so a menu item with "Cmd+C" is served before the text editing keys.
    if (modifiers & (MOD_PRIMARY | MOD_OPTION))
        if (const WidgetNode* w = ctx.find(window); w && w->menu)
            if (const WidgetNode* bar = ctx.find(*w->menu))
                if (auto* mb = std::get_if<kinds::MenuBar>(&bar->kind))
                    for (const Menu& m : mb->menus)
                        if (std::optional<Pval> cb = menu_shortcut(m.items, key, modifiers)) {
                            queue_call(out, cb);
                            return true;
                        }

    // A focused widget that something drawn above it covers wholly takes
    // no key: the user cannot see what the key would do there.
    if (ctx.focus && !covered(ctx, *ctx.focus)) {
        const WidgetId f = *ctx.focus;
        if (WidgetNode* n = ctx.find(f)) {
            // Must come before text_key, which would otherwise get the same Command+V as an
            // editing key.
            if (image_paste && n->slot(Slot::PasteImage)) {
                queue_call(out, n->slot(Slot::PasteImage));
                return true;
            }
            const WidgetKind k = n->kind_of();
            const bool consumed = k == WidgetKind::TextField || k == WidgetKind::TextArea
                                      ? text_key(ctx, f, key, modifiers, out)
                                      : control_key(ctx, window, f, key, out);
            if (consumed) return true;
            // Looked up again because the key handlers work on the tree, and n may no longer be
            // valid after them.
            if (WidgetNode* again = ctx.find(f))
                if (const auto& cb = again->slot(Slot::Key)) {
                    queue_call(out, cb, {text_arg(key), int_arg(modifiers)});
                    return true;
                }
        }
    }

    // Reached when the focused widget declined the key, is covered or does not exist. A window
    // with a key callback consumes whatever arrives here, Escape included, so the focus is then
    // not cleared below.
    if (const WidgetNode* w = ctx.find(window))
        if (const auto& cb = w->slots[static_cast<size_t>(Slot::Key)]) {
            queue_call(out, cb, {text_arg(key), int_arg(modifiers)});
            return true;
        }

    if (key == "Escape" && ctx.focus) {
        set_focus(ctx, false, 0, out);
        return true;
    }
    return false;
}

}  // namespace tavun::ui::input
