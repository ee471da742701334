// Temporary stand-in for the input action record until the entry protocol lands.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "tavun.h"
#include "ui/mod/tree.h"

namespace tavun::ui::input {

struct Action {
    struct ClipboardWrite {
        std::string text;
    };
    struct Callback {
        Pval callback;
        std::vector<Pval> args;
    };
    struct OpenUrl {
        std::string url;
    };
    struct WebViewFocus {
        WidgetId widget;
    };
    std::variant<ClipboardWrite, Callback, OpenUrl, WebViewFocus> v;
};

}  // namespace tavun::ui::input
