// A window on the fake window system with the pointer entries connected,
// and widgets placed by hand at the rectangles a layout pass would give
// them, so each test states its geometry.
#pragma once

#include "fixture.h"
#include "ui/cocoa/cocoa.h"
#include "ui/input/pointer.h"
#include "ui/widgets/ops.h"
#include "ui/window_system/fake/fake.h"

namespace inputtest {

namespace cocoa = tavun::ui::cocoa;

struct Scene {
    ws::FakeWindowSystem* fake = nullptr;
    WidgetId window = 0, root = 0;
    ws::Handle handle = 0;

    explicit Scene(int32_t w = 400, int32_t h = 300) {
        auto f = std::make_unique<ws::FakeWindowSystem>();
        fake = f.get();
        ws::install(std::move(f));
        input::connect_backend();
        KindData k = make_kind(WidgetKind::Window);
        auto& win = std::get<kinds::Window>(k);
        win.width = win.current_width = w;
        win.height = win.current_height = h;
        window = insert_widget(std::move(k));
        root = make(WidgetKind::Column);
        widgets::add_child(window, root);
        place(window, 0, 0, w, h);
        place(root, 0, 0, w, h);
    }
    ~Scene() {
        cocoa::toolkit() = cocoa::Toolkit{};
        ws::install(nullptr);
    }
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    // Runs `body` inside the UI loop on the fake window system (the window
    // open, its view known), then quits the loop.
    void play(const std::function<void()>& body) {
        fake->at(1, [&] {
            for (const cocoa::CWin& r : cocoa::windows())
                if (r.id == window) handle = r.view;
            ASSERT_NE(handle, 0u);
            body();
            cocoa::quit();
        });
        cocoa::run(window);
    }

    // A widget of kind k under `parent` (the root when 0) at (x, y, w, h).
    WidgetId add(WidgetKind k, Rect r, WidgetId parent = 0) {
        WidgetId id = make(k);
        EXPECT_TRUE(widgets::add_child(parent ? parent : root, id));
        place(id, r.x, r.y, r.width, r.height);
        return id;
    }
    void set(WidgetId id, Slot s, Pval cb) {
        edit(id, [&](WidgetNode& n) { n.slot(s) = cb; });
    }
    void press(int32_t x, int32_t y, uint8_t b = 0) { fake->press(handle, x, y, b); }
    void release(int32_t x, int32_t y, uint8_t b = 0) { fake->release(handle, x, y, b); }
    void click(int32_t x, int32_t y, uint8_t b = 0) { fake->click(handle, x, y, b); }
    void move(int32_t x, int32_t y) { fake->move(handle, x, y); }
    // The UI clock moves on as a tick moves it, then the tooltip timer runs.
    void advance(uint64_t ms) {
        with_context([&](UiContext& c) {
            c.clock += ms;
            input::update_tooltip(c);
        });
    }
    std::vector<Overlay> overlays() {
        return with_context([&](UiContext& c) { return c.overlays_mut(window); });
    }
    void push_overlay(Overlay o) {
        with_context([&](UiContext& c) { c.overlays_mut(window).push_back(std::move(o)); });
    }
    template <class F>
    auto ctx(F&& f) {
        return with_context([&](UiContext& c) { return f(c); });
    }
};

// A fresh thread with a scene of w by h; the body runs inside its loop.
inline void on_scene(const std::function<void(Scene&)>& body, int32_t w = 400, int32_t h = 300) {
    on_fresh_thread([&] {
        Scene s(w, h);
        s.play([&] { body(s); });
    });
}

}  // namespace inputtest
