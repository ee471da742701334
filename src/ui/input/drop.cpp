// Files dropped on a window: items normalised to existing local paths and
// handed to the window's files-drop callback once, as one list.
#include <sys/stat.h>

#include "stdlib_str/url.h"
#include "ui/input/detail.h"
#include "ui/input/pointer.h"
#include "ui/text/trim.h"
#include "value/utf8.h"

namespace tavun::ui::input {

std::optional<std::string> normalize_drop_path(std::string_view item) {
    std::string_view s = text::trim_white_space(item);
    if (s.empty()) return std::nullopt;
    if (s.substr(0, 7) == "file://") {
        s.remove_prefix(7);
        if (s.substr(0, 10) == "localhost/") s.remove_prefix(9);
    }
    // Percent escapes only: a plus sign is a plus sign in a file name.
    std::string decoded = value::utf8::lossy(stdlib_str::url_decode(s, false));
    std::string path(text::trim_white_space(decoded));
    for (char& c : path)
        if (c == '\\') c = '/';
    if (path.empty()) return std::nullopt;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return std::nullopt;
    return path;
}

void window_drop(WidgetId window, std::vector<std::string> items) {
    std::optional<Pval> callback = with_context([&](UiContext& ctx) -> std::optional<Pval> {
        WidgetNode* w = ctx.find(window);
        if (!w || w->kind_of() != WidgetKind::Window) return std::nullopt;
        if (w->slot(Slot::FilesDrop)) return w->slot(Slot::FilesDrop);
        return w->slot(Slot::Drop);
    });
    if (!detail::callback_set(callback)) return;
    std::vector<std::string> paths;
    for (const std::string& item : items)
        if (std::optional<std::string> p = normalize_drop_path(item)) paths.push_back(std::move(*p));
    Actions actions;
    actions.push_back(Action::call(*callback, {Arg{std::move(paths)}}));
    run_actions(std::move(actions));
}

}  // namespace tavun::ui::input
