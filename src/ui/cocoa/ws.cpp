// Choosing the thread's window system (see ws.h).
#include "ui/cocoa/ws.h"

#include <cstdio>
#include <cstdlib>

#include "ui/cocoa/fake.h"
#include "ui/cocoa/x11.h"

namespace tavun::ui::cocoa::ws {

namespace {
// Per thread: a window system chosen or installed on one thread is not seen by another.
thread_local std::unique_ptr<WindowSystem> CURRENT;

std::unique_ptr<WindowSystem> choose() {
    if (std::getenv("UI_HEADLESS") || std::getenv("TAVUN_UI_HEADLESS")) return std::make_unique<FakeWindowSystem>();
    std::string why;
    if (std::unique_ptr<WindowSystem> x = open_x11(why)) return x;
    std::fprintf(stderr, "[Tavun Native UI] no window server (%s); running headless\n", why.c_str());
    return std::make_unique<FakeWindowSystem>();
}
}  // namespace

WindowSystem& current() {
    // Chosen on first use, unless install came earlier; after installing null, the next call
    // chooses again.
    if (!CURRENT) CURRENT = choose();
    return *CURRENT;
}

// The previous window system is destroyed here, so references from current() end.
void install(std::unique_ptr<WindowSystem> ws) { CURRENT = std::move(ws); }

}  // namespace tavun::ui::cocoa::ws
