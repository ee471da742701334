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
#include "ui/input/input.h"
#include "value/array.h"
#include "value/convert.h"
#include "ui/mod/frame.h"
#include "ui/mod/tree.h"
#include "value/pval.h"

namespace keytest {

using namespace tavun;
using namespace tavun::ui;
namespace input = tavun::ui::input;

// One line per action: `callback {value} ({args})`, `clipboard "{text}"`,
// `url "{url}"`, `focus {id}`; ints in decimal, strings quoted, bools as
// words, lists of texts in brackets.
inline std::string value_text(Pval v) {
    switch (type_code(v)) {
    case TAVUN_T_ABSENT: return "absent";
    case TAVUN_T_NULL: return "null";
    case TAVUN_T_BOOL: return v.payload ? "true" : "false";
    case TAVUN_T_INT: return std::to_string(value::to_int(v));
    case TAVUN_T_STRING: return "\"" + std::string(value::string_bytes(v)) + "\"";
    default: return value::to_string_lossy(v);
    }
}
inline std::string describe(const input::Action& a) {
    switch (a.kind) {
    case input::Action::ClipboardWrite: return "clipboard \"" + a.text + "\"";
    case input::Action::OpenUrl: return "url \"" + a.text + "\"";
    case input::Action::WebViewFocus: return "focus " + std::to_string(a.widget);
    case input::Action::Callback: break;
    }
    std::string s = "callback " + value_text(a.callback) + " (";
    for (size_t i = 0; i < a.args.size(); i++) {
        if (i) s += ", ";
        if (auto* p = std::get_if<Pval>(&a.args[i])) s += value_text(*p);
        else if (auto* t = std::get_if<std::string>(&a.args[i])) s += "\"" + *t + "\"";
        else {
            s += "[";
            const auto& list = std::get<std::vector<std::string>>(a.args[i]);
            for (size_t k = 0; k < list.size(); k++) s += (k ? ", \"" : "\"") + list[k] + "\"";
            s += "]";
        }
    }
    return s + ")";
}
inline std::vector<std::string> describe(const input::Actions& list) {
    std::vector<std::string> out;
    for (const input::Action& a : list) out.push_back(describe(a));
    return out;
}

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
        return KeyResult{r, describe(out)};
    });
}

inline void on_fresh_thread(const std::function<void()>& body) {
    std::thread t(body);
    t.join();
}

}  // namespace keytest
