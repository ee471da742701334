/*
 * Takes the answer from the thread's context when there is one, else from the environment.
 */
#include "ui/mod/headless.h"

#include <optional>
#include <string>

#include "support/env.h"
#include "ui/mod/frame.h"
#include "value/utf8.h"

namespace tavun::ui {

bool headless_requested() {
    for (const char* name : {"UI_HEADLESS", "TAVUN_UI_HEADLESS"}) {
        std::optional<std::string> v = support::env_get(name);
        // A value that is not valid UTF-8 counts as unset, so the second name is still tried.
        if (v && value::utf8::is_valid(*v)) return true;
    }
    return false;
}

bool thread_headless() {
    if (const UiContext* c = detail::unborrowed_context()) return c->headless;
    return headless_requested();
}

}  // namespace tavun::ui
