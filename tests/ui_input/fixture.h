// The input suite's bench: recording callbacks (compiled entries that write
// what they were called with into one log), widgets built by hand with
// their rectangles set as a layout pass would set them, and each test body
// on a fresh thread with a UI context of its own.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "callable/callable.h"
#include "support/test_guards.h"
#include "ui/input/input.h"
#include "ui/mod/frame.h"
#include "ui/mod/style.h"
#include "ui/mod/tree.h"
#include "value/array.h"
#include "value/pval.h"

namespace inputtest {

using namespace tavun;
using namespace tavun::ui;
using tavun::type_code;

// What the recorders saw, one line per call: "name(arg, arg)" with ints as
// digits, floats with a trailing "f", booleans as words and strings quoted.
inline thread_local std::vector<std::string> g_log;

inline std::string show(Pval v) {
    switch (type_code(v)) {
        case TAVUN_T_NULL:
            return "null";
        case TAVUN_T_BOOL:
            return v.payload ? "true" : "false";
        case TAVUN_T_INT:
            return std::to_string(value::int_of(v));
        case TAVUN_T_FLOAT: {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%gf", value::float_of(v));
            return buf;
        }
        case TAVUN_T_STRING:
            return "\"" + std::string(value::string_bytes(v)) + "\"";
        case TAVUN_T_ARRAY: {
            std::string s = "[";
            bool first = true;
            for (Pval item : ui::array_values(v)) {
                if (!first) s += ", ";
                first = false;
                s += show(item);
            }
            return s + "]";
        }
        default:
            return "?";
    }
}

// Recorder number Id taking N arguments.
template <int Id, class... P>
Pval record(P... args) {
    std::string line = "cb" + std::to_string(Id) + "(";
    bool first = true;
    ((line += (first ? "" : ", ") + show(args), first = false), ...);
    g_log.push_back(line + ")");
    return value::null();
}

template <int Id, size_t N, class... P>
const void* recorder_entry() {
    if constexpr (sizeof...(P) == N)
        return reinterpret_cast<const void*>(&record<Id, P...>);
    else
        return recorder_entry<Id, N, P..., Pval>();
}

// A callback value: recorder Id taking `arity` arguments, registered once.
// Above two arguments it is the recorder's name, a callable that gets every
// argument; a compiled function pointer would get only the first two.
template <int Id>
Pval recorder(size_t arity) {
    testsupport::install_test_guards();
    const void* f = nullptr;
    switch (arity) {
        case 0: f = recorder_entry<Id, 0>(); break;
        case 1: f = recorder_entry<Id, 1>(); break;
        case 2: f = recorder_entry<Id, 2>(); break;
        case 3: f = recorder_entry<Id, 3>(); break;
        default: f = recorder_entry<Id, 4>(); break;
    }
    std::string name = "input_test_cb" + std::to_string(Id) + "_" + std::to_string(arity);
    callable::register_function(name, f, static_cast<uint32_t>(arity), 0);
    if (arity > 2) return value::from_str(name);
    return value::integer(static_cast<int64_t>(reinterpret_cast<uintptr_t>(f)));
}

inline std::vector<std::string> take_log() {
    std::vector<std::string> out;
    out.swap(g_log);
    return out;
}

// Runs `body` on a new thread (a UI context of its own) and waits.
inline void on_fresh_thread(const std::function<void()>& body) {
    std::thread t([&] {
        g_log.clear();
        body();
    });
    t.join();
}

inline WidgetId make(WidgetKind k) { return insert_widget(make_kind(k)); }

template <class F>
auto edit(WidgetId id, F&& f) {
    return with_context([&](UiContext& c) { return f(*c.find(id)); });
}

template <class K>
K& kind_of(WidgetNode& n) {
    return std::get<K>(n.kind);
}

inline void place(WidgetId id, int32_t x, int32_t y, int32_t w, int32_t h) {
    edit(id, [&](WidgetNode& n) { n.rect = Rect{x, y, w, h}; });
}

}  // namespace inputtest
