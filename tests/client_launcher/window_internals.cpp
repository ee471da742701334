// The UI toolkit's internals the announcement tests read, apart from the
// compiled-code helpers (whose macros the runtime's own headers also name).
#include <optional>

#include "ui/mod/frame.h"
#include "ui/mod/tree.h"
#include "ui/webview/webview.h"
#include "tavun.h"

namespace launcher_test {

// The open windows, oldest first, and the close handler of one (null when
// it has none).
std::vector<uint64_t> open_windows() {
    std::vector<uint64_t> ids;
    tavun::ui::with_context([&](tavun::ui::UiContext& c) { ids.assign(c.windows.begin(), c.windows.end()); });
    return ids;
}
Pval close_handler(uint64_t id) {
    Pval handler{0, TAVUN_T_NULL};
    tavun::ui::with_context([&](tavun::ui::UiContext& c) {
        const auto* n = c.find(id);
        if (!n || !std::holds_alternative<tavun::ui::kinds::Window>(n->kind)) return;
        const std::optional<Pval>& h = std::get<tavun::ui::kinds::Window>(n->kind).on_close;
        if (h) handler = *h;
    });
    return handler;
}

// What the window system does on a frame for every open window: lays it
// out and paints it, places its web views (making their hosts), and lets
// the web engine deliver what is due.
void present_web_views() {
    for (uint64_t id : open_windows()) {
        ui_canvas_render(Pval{id, TAVUN_T_INT | (uint64_t{TAVUN_AUX_WIDGET_HANDLE} << 32)});
        tavun::ui::webview::sync_native(id, 0);
    }
    tavun::ui::webview::poll_native_titles();
}
void end_web_views() { tavun::ui::webview::end_native(); }

}  // namespace launcher_test
