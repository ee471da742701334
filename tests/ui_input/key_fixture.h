// Helpers of the keyboard tests: widgets made in the calling thread's
// context with a laid-out rectangle, the focus set directly, and one key
// dispatched with the actions it queued written out as lines.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ui/input/focus.h"
#include "ui/input/keyboard.h"
#include "ui/input/queue.h"
#include "ui/mod/frame.h"
#include "ui/mod/tree.h"
#include "value/pval.h"

namespace keytest {

using namespace tavun;
using namespace tavun::ui;
namespace input = tavun::ui::input;

// Marker callbacks: plain ints the action lines show as "callback N (...)".
inline Pval cb(int64_t n) { return value::integer(n); }

inline WidgetId make(KindData k, Rect r = {0, 0, 200, 30}) {
    WidgetId id = insert_widget(std::move(k));
    with_context([&](UiContext& c) { c.find(id)->rect = r; });
    return id;
}
inline WidgetId make(WidgetKind k, Rect r = {0, 0, 200, 30}) { return make(make_kind(k), r); }

template <class F>
auto in_ctx(F&& f) {
    return with_context(std::forward<F>(f));
}

template <class K>
K& kind_in(UiContext& c, WidgetId id) {
    return std::get<K>(c.find(id)->kind);
}

// A window whose content is `content`.
inline WidgetId window_with(WidgetId content) {
    KindData k = make_kind(WidgetKind::Window);
    std::get<kinds::Window>(k).content = content;
    WidgetId w = make(std::move(k), {0, 0, 400, 300});
    in_ctx([&](UiContext& c) { c.find(content)->parent = w; });
    return w;
}

inline WidgetId column_of(std::vector<WidgetId> kids) {
    KindData k = make_kind(WidgetKind::Column);
    std::get<kinds::Column>(k).children = kids;
    WidgetId col = make(std::move(k), {0, 0, 400, 300});
    in_ctx([&](UiContext& c) {
        for (WidgetId id : kids) c.find(id)->parent = col;
    });
    return col;
}

inline void focus(WidgetId id) {
    in_ctx([&](UiContext& c) { c.focus = id; });
}

// Dispatches one canonical key; (consumed, action lines).
struct KeyResult {
    bool consumed = false;
    std::vector<std::string> actions;
};
inline KeyResult press(WidgetId window, const std::string& key, uint32_t mods = 0, bool image_paste = false) {
    return in_ctx([&](UiContext& c) {
        input::Actions out;
        bool r = input::dispatch_key(c, window, key, mods, image_paste, out);
        return KeyResult{r, input::describe(out)};
    });
}

inline void on_fresh_thread(const std::function<void()>& body) {
    std::thread t(body);
    t.join();
}

}  // namespace keytest
