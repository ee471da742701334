// A widget tree built by hand in a context of the test's own, with the
// rectangles set directly (no layout), for painting tests and golden frames.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "canvas/framebuffer.h"
#include "font/font.h"
#include "image_codec/codec.h"
#include "support/golden.h"
#include "ui/mod/tree.h"
#include "ui/render/paint.h"
#include "ui/render/painter.h"
#include "ui/theme/theme.h"

namespace scene {

using namespace tavun;
using namespace tavun::ui;

// Builds a widget tree node by node inside a UiContext of its own and paints it straight into a
// framebuffer at a chosen scale. add creates a node and links it into its parent, canvas_of
// supplies a cleared frame, paint_at draws the tree from a given root, and expect_golden compares
// the pixels with a stored picture. A parent has to be added before its children, because they
// name it by the id it was given.
struct Scene {
    UiContext ctx;

    WidgetNode& add(KindData kind, Rect r, OptId parent = std::nullopt) {
        WidgetId id = ctx.alloc_handle();
        WidgetNode n;
        n.id = id;
        n.kind = std::move(kind);
        n.rect = r;
        n.parent = parent;
        WidgetNode& out = ctx.widgets.emplace(id, std::move(n)).first->second;
        if (parent) {
            WidgetNode& p = ctx.widgets.at(*parent);
            // The child's parent field is already set; this adds the link downwards. Kinds with a
            // children list append in the order of the add calls. Single-child kinds overwrite, so
            // a second add replaces the link while the first node stays in ctx.widgets.
            std::visit(
                [&](auto& k) {
                    using K = std::decay_t<decltype(k)>;
                    if constexpr (requires { k.children; }) k.children.push_back(id);
                    else if constexpr (std::is_same_v<K, kinds::Container>) k.child = id;
                    else if constexpr (std::is_same_v<K, kinds::ScrollView>) k.content = id;
                    else if constexpr (std::is_same_v<K, kinds::Window>) k.content = id;
                },
                p.kind);
        }
        return out;
    }
    WidgetNode& get(WidgetId id) { return ctx.widgets.at(id); }
};

inline canvas::Framebuffer canvas_of(int32_t w, int32_t h, uint32_t fill = 0xFFFFFFFFu) {
    canvas::Framebuffer fb = canvas::Framebuffer::create(w, h).value();
    fb.clear(fill);
    return fb;
}

inline void paint_at(Scene& s, canvas::Framebuffer& fb, float scale, WidgetId root,
                     const theme::Theme& t = theme::light()) {
    render::Painter p(fb, scale);
    render::paint(s.ctx, p, root, t);
}

// Compares a frame exactly with golden/<name>.png (a mismatch writes
// golden/<name>.new.png beside it).
inline void expect_golden(const canvas::Framebuffer& fb, const std::string& name) {
    tavun_test::expect_golden(fb.pixels, fb.width, fb.height, std::string(TAVUN_TEST_SOURCE_DIR) + "/ui_render/golden",
                              name);
}

}  // namespace scene
