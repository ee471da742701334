// Widgets of the views suite made in the calling thread's context and set
// up by a function on the node, and pixel reads of frame buffers.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "canvas/framebuffer.h"
#include "ui/mod/frame.h"
#include "ui/mod/tree.h"
#include "ui/widgets/ops.h"

namespace viewstest {

using tavun::ui::WidgetId;
using tavun::ui::WidgetKind;
using tavun::ui::WidgetNode;

inline WidgetId make(WidgetKind k, const std::function<void(WidgetNode&)>& set = {}) {
    WidgetId id = tavun::ui::insert_widget(tavun::ui::make_kind(k));
    if (set) tavun::ui::with_context([&](tavun::ui::UiContext& c) { set(*c.find(id)); });
    return id;
}

// A new widget of kind k placed under `parent`.
inline WidgetId under(WidgetId parent, WidgetKind k, const std::function<void(WidgetNode&)>& set = {}) {
    WidgetId id = make(k, set);
    EXPECT_TRUE(tavun::ui::widgets::add_child(parent, id));
    return id;
}

inline uint32_t at(const tavun::canvas::Framebuffer& fb, int x, int y) {
    return fb.pixels[size_t(y) * size_t(fb.width) + size_t(x)];
}

// How many rows of the region [x0, x1) x [y0, y1) hold a pixel other than
// `bg`: the inked height of text drawn there.
inline int inked_rows(const tavun::canvas::Framebuffer& fb, int x0, int y0, int x1, int y1, uint32_t bg) {
    int n = 0;
    for (int y = y0; y < y1; y++)
        for (int x = x0; x < x1; x++)
            if (at(fb, x, y) != bg) {
                n++;
                break;
            }
    return n;
}

}  // namespace viewstest
