// The UI toolkit's internals the announcement tests read, apart from the
// compiled-code helpers (whose macros the runtime's own headers also name).
#include <optional>

#include "ui/mod/frame.h"
#include "ui/mod/tree.h"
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

}  // namespace launcher_test
