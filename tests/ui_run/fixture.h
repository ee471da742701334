// Helpers of the run suite: compiled entries registered as callables that
// record their calls, and a fresh UI thread per test (the context, the
// timers and the queue's heap-less share are per thread or drained whole).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "callable/callable.h"
#include "support/test_guards.h"
#include "tavun.h"
#include "ui/mod/frame.h"
#include "ui/mod/tree.h"
#include "value/pval.h"

namespace runtest {

using namespace tavun;
using namespace tavun::ui;

// What the recording entries saw, on the thread that ran them.
struct Seen {
    std::string who;
    int64_t arg = -1;  // -1: called without an argument
    uint32_t type = 0;
};
inline thread_local std::vector<Seen> t_seen;

template <int N>
Pval record0() {
    t_seen.push_back({"r" + std::to_string(N), -1, 0});
    return value::integer(N);
}
template <int N>
Pval record1(Pval a) {
    t_seen.push_back({"r" + std::to_string(N), type_code(a) == TAVUN_T_ABSENT ? -1 : value::int_of(a), type_code(a)});
    return value::integer(N);
}
inline Pval throws0() {
    t_seen.push_back({"throw", -1, 0});
    testsupport::test_throw_routine(value::from_str("thrown by a task"));
}

template <class F>
Pval entry(F* f, uint32_t arity) {
    callable::register_entry(reinterpret_cast<const void*>(f), arity, 0);
    return value::integer(static_cast<int64_t>(reinterpret_cast<uintptr_t>(f)));
}

inline void on_fresh_thread(const std::function<void()>& body) {
    testsupport::install_test_guards();
    std::thread t([&] {
        t_seen.clear();
        body();
    });
    t.join();
}

inline std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const Seen& s : t_seen) out.push_back(s.who);
    return out;
}

inline WidgetId make(WidgetKind k) { return insert_widget(make_kind(k)); }

}  // namespace runtest
