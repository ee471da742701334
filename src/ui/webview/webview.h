// ui/webview: the state of every WebView widget of the UI thread, kept as
// plain data: its address, HTML text, title, error, zoom and settings, its
// callbacks, and the commands (navigate, load HTML, back, evaluate ...)
// queued for the engine that shows it. No engine is built into this
// runtime yet: available() answers false, queued commands wait, and the
// widget paints as its placeholder. Callbacks are made persistent when
// stored and are roots of the thread (publish_roots).
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gc/roots.h"
#include "tavun.h"
#include "ui/mod/tree.h"

namespace tavun::ui::webview {

enum class Op : uint8_t { Navigate, LoadHtml, Back, Forward, Reload, Stop, DevTools, Evaluate, Snapshot, Focus };
struct Command {
    Op op;
    std::string text;  // address, HTML, script or snapshot path
    std::optional<Pval> callback;
};

enum class Cb : uint8_t { Load, Error, Navigate, TitleChange, Message };
inline constexpr int CB_COUNT = 5;

struct View {
    std::string url;
    std::string html;
    std::string title;
    std::optional<std::string> error;
    bool loading = false;
    bool initial_load = true;
    std::optional<double> zoom;
    bool devtools = false;
    bool context_menu = true;
    std::string user_agent;
    std::vector<std::string> init_scripts;
    std::vector<std::pair<std::string, std::string>> folders;  // (host, directory)
    std::vector<std::pair<std::string, Pval>> bound;
    std::vector<Pval> posted;
    std::deque<Command> commands;
    std::optional<Pval> callbacks[CB_COUNT];
};

// Whether an engine shows web views in this build.
bool available();
// The view of a WebView widget, made on first use; null for other ids.
View* view(UiContext& ctx, WidgetId id);
const View* find(WidgetId id);
void submit(UiContext& ctx, WidgetId id, Command c);
void remove(WidgetId id);
// The first load of every view of the window that still carries its
// initial-load mark (see the run entry).
void queue_initial_loads(WidgetId window);
void publish_roots(tavun::gc::PublishedRoots& roots);

}  // namespace tavun::ui::webview
