// Helpers of the structured-widget suite: widgets made in the calling
// thread's context, method calls through the dispatch, script values, and
// compiled callbacks registered as C++ functions.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "support/test_guards.h"
#include "ui/api/dispatch.h"
#include "ui/mod/frame.h"
#include "ui/mod/tree.h"
#include "value/convert.h"
#include "value/pval.h"

namespace structtest {

using namespace tavun;
using namespace tavun::ui;
using tavun::type_code;

inline WidgetId make(WidgetKind k) { return insert_widget(make_kind(k)); }

inline WidgetNode node(WidgetId id) {
    return with_context([&](UiContext& c) {
        const WidgetNode* n = c.find(id);
        EXPECT_NE(n, nullptr) << "widget " << id;
        return n ? *n : WidgetNode{};
    });
}
inline bool exists(WidgetId id) {
    return with_context([&](UiContext& c) { return c.find(id) != nullptr; });
}
template <class K>
K kind(WidgetId id) {
    return std::get<K>(node(id).kind);
}
template <class F>
void edit(WidgetId id, F&& f) {
    with_context([&](UiContext& c) { f(*c.find(id)); });
}

inline Pval s(std::string_view t) { return value::from_str(t); }
inline Pval i(int64_t v) { return value::integer(v); }
inline Pval f(double v) { return value::floating(v); }
inline Pval b(bool v) { return value::boolean(v); }
inline Pval list(std::initializer_list<Pval> values) {
    Pval a = tavun_new_array();
    for (Pval v : values) a = tavun_array_push_cow(a, v);
    return a;
}
inline Pval map(std::initializer_list<std::pair<const char*, Pval>> pairs) {
    Pval a = tavun_new_array();
    for (const auto& [k, v] : pairs) a = tavun_array_set(a, value::from_str(k), v);
    return a;
}
inline std::string str(Pval v) {
    return type_code(v) == TAVUN_T_STRING ? std::string(value::string_bytes(v)) : "(not a string)";
}

inline Pval call(WidgetId id, std::string_view name, std::initializer_list<Pval> args = {}) {
    std::vector<Pval> v(args);
    return api::call_method(id, name, v.data(), static_cast<uint32_t>(v.size()), handle_value(id));
}

// A compiled entry as a callback value (the int of its address).
template <class F>
Pval entry(F* fn) {
    return value::integer(static_cast<int64_t>(reinterpret_cast<uintptr_t>(fn)));
}

// Runs `body` on a new thread (a UI context of its own) and waits.
inline void on_fresh_thread(const std::function<void()>& body) {
    std::thread t(body);
    t.join();
}

}  // namespace structtest
