// ui/input/queue: how the keyboard, focus and activation handlers append
// input actions. A handler never calls script code or the pasteboard
// itself: it appends what must happen, and the entry runs the list after it
// let go of the UI context.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tavun.h"
#include "ui/input/pending_action.h"
#include "ui/mod/tree.h"

namespace tavun::ui::input {

using Actions = std::vector<Action>;

// A callback action; a slot that was never set still yields one (with an
// absent value), which the runner skips.
void queue_callback(Actions& out, const std::optional<Pval>& callback, std::vector<Pval> args = {});
void queue_clipboard(Actions& out, std::string text);
void queue_url(Actions& out, std::string url);
void queue_webview_focus(Actions& out, WidgetId widget);

// One line per action, for tests and traces: `callback {value} ({args})`,
// `clipboard "{text}"`, `url "{url}"`, `focus {id}`. Values: ints in
// decimal, strings quoted, bools true/false, null, arrays [a, b].
std::string describe(const Action& a);
std::vector<std::string> describe(const Actions& list);

}  // namespace tavun::ui::input
