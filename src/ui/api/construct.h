// ui/api/construct: `new` on the UI's built-in classes whose construction
// takes more than inserting a widget: web views, progress spinners,
// Spacer, Expanded and Flexible, ListView rows, MenuBar menus and
// Popover. A constructed widget's handle is the object scripts get.
//
// Web views: their options are read here into a creation record and put
// on the view's state (ui/webview), which queues its first load (the HTML,
// else the address). Developer tools are off unless the options ask for
// them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavun.h"
#include "ui/mod/tree.h"

namespace tavun::ui::api {

struct WebViewRecord {
    std::optional<std::string> url;
    std::optional<std::string> html;
    std::optional<std::string> user_agent;
    double zoom = 1.0;          // 0.25 to 5
    bool dev_tools = false;     // "devTools", else "devtools"
    bool context_menu = true;   // "contextMenu"
};
// The record of `new WebView(url, options)`.
WebViewRecord web_view_record(const Pval* args, uint32_t count);

// The construction step of `class_name` (the name after its last
// backslash, matched exactly): the new value, or none for a class made
// elsewhere (and for Expanded or Flexible around something that is no
// widget). Marks the UI changed after constructing.
std::optional<Pval> construct_builtin(std::string_view class_name, const Pval* args, uint32_t count);
// The module hook over construct_builtin.
bool new_builtin_object(std::string_view class_name, const Pval* args, uint32_t count, Pval* result);

}  // namespace tavun::ui::api
