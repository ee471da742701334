// The X11 PRIMARY selection (pointer.h): the text the user selects is
// offered to other programs once a gesture or key ends, and the middle
// button pastes what is selected anywhere into the text field under it.
#include "ui/input/detail.h"
#include "ui/input/focus.h"
#include "ui/input/keyboard.h"
#include "ui/input/pointer.h"
#include "ui/mod/frame.h"
#include "ui/window_system/window_system.h"

namespace tavun::ui::input {

namespace {

text::TextEdit* editor_of(WidgetNode& n, bool& password) {
    password = false;
    if (auto* f = std::get_if<kinds::TextField>(&n.kind)) {
        password = f->password;
        return &f->editor;
    }
    if (auto* a = std::get_if<kinds::TextArea>(&n.kind)) return &a->editor;
    return nullptr;
}

// The text last offered, so that an unchanged selection is not offered
// again after every key and click (UI thread only).
thread_local std::string g_offered;

}  // namespace

void offer_primary_selection() {
    const std::optional<std::string> text = with_context([](UiContext& ctx) -> std::optional<std::string> {
        if (ctx.headless) return std::nullopt;
        std::string selected;
        if (ctx.focus)
            if (WidgetNode* n = ctx.find(*ctx.focus)) {
                bool password = false;
                // A password's characters never leave the field.
                if (text::TextEdit* ed = editor_of(*n, password); ed && !password) selected = ed->selected_text();
            }
        if (selected.empty() && ctx.selection) selected = ctx.selection->selected_text();
        // A selection gone makes the next one new, even with the same text.
        if (selected.empty()) g_offered.clear();
        if (selected.empty() || selected == g_offered) return std::nullopt;
        return selected;
    });
    if (!text) return;
    g_offered = *text;
    ws::current().primary_offer(*text);
}

uint64_t detail::primary_paste(UiContext& ctx, WidgetId window, const std::vector<WidgetId>& path, int32_t x,
                               int32_t y, Actions& out) {
    WidgetNode* field = nullptr;
    for (auto it = path.rbegin(); it != path.rend() && !field; ++it) {
        WidgetNode* n = ctx.find(*it);
        if (!n || !n->enabled || !keyboard_reaches(ctx, window, n->id)) continue;
        bool password = false;
        if (text::TextEdit* ed = editor_of(*n, password); ed && !ed->read_only) field = n;
    }
    if (!field || ctx.headless) return 0;
    const WidgetId id = field->id;
    // The selection's owner may be this process: the read never borrows
    // the context.
    const std::optional<std::string> text = ws::current().primary_read();
    set_focus(ctx, true, id, out);
    WidgetNode* n = ctx.find(id);
    bool password = false;
    text::TextEdit* ed = n ? editor_of(*n, password) : nullptr;
    if (!ed) return 0;
    ed->move_to(text_index_at(*n, x, y), false);
    if (text && !text->empty() && ed->insert(*text)) change_action(*n, out);
    keep_caret_visible(*n);
    return id;
}

}  // namespace tavun::ui::input
