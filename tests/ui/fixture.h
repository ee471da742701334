// Small helpers of the UI suite: widgets made in the calling thread's
// context, read back through the call frame, and a fresh thread for tests
// that need a context of their own.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "ui/mod/frame.h"
#include "ui/mod/tree.h"
#include "value/pval.h"

namespace uitest {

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

// Runs `body` on a new thread (a UI context of its own) and waits.
inline void on_fresh_thread(const std::function<void()>& body) {
    std::thread t(body);
    t.join();
}

}  // namespace uitest
