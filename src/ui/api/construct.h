// ui/api/construct: `new` on the UI's built-in classes.
//
// The widget classes are one table (widget_classes): a row per class with
// its name, the other names scripts may write for it, the widget kind it
// makes and how the constructor arguments are read. `new` looks the short
// name (the part after the last backslash) up in it, letter case included,
// after the device classes (device::construct) have declined it. A
// constructed widget's handle is the object scripts get; every
// construction marks the UI changed.
//
// A class row is all a new widget class needs here: its construction reads
// the arguments before borrowing the UI context (a cast hook may run script
// code), makes callbacks persistent and inserts the widget under one native
// borrow.
//
// Web views: their options are read here into a creation record and put
// on the view's state (ui/webview), which queues its first load (the HTML,
// else the address). Developer tools are off unless the options ask for
// them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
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
    bool dev_tools = true;      // "devTools", else "devtools"
    bool context_menu = true;   // "contextMenu"
    bool ephemeral = false;     // "ephemeral"
    bool public_only = false;   // "publicOnly"
    std::string proxy;          // "proxy": the view's HTTP proxy address
};
// The record of `new WebView(url, options)`.
WebViewRecord web_view_record(const Pval* args, uint32_t count);

// A short list of property names kept in a constant row (at most four).
struct PropNames {
    std::array<std::string_view, 4> items{};
    uint8_t count = 0;
    constexpr PropNames() = default;
    template <class... S>
        requires(sizeof...(S) <= 4)
    constexpr PropNames(S... names) : items{std::string_view(names)...}, count(sizeof...(S)) {}
    constexpr std::span<const std::string_view> view() const { return {items.data(), count}; }
};

// What the UI description export (ui/uixml) knows of a class: whether its
// schema lists the class, the class's own properties there, and the
// property each constructor argument sets ("" for an argument that sets
// none, "$text" for the class's text property).
struct SchemaRow {
    bool listed = false;
    PropNames props;
    PropNames ctor;
};

// One widget class. `construct` answers the new widget's handle, or none
// when the arguments make no widget (Expanded around something that is no
// widget: the name then counts as unknown).
struct WidgetClass {
    std::string_view name;
    std::array<std::string_view, 3> aliases;  // empty entries unused
    // The kind made; none for the classes that wrap an existing widget.
    std::optional<WidgetKind> kind;
    std::optional<Pval> (*construct)(const Pval* args, uint32_t count);
    SchemaRow schema{};
};
// The table in its order (the schema lists its classes in this order).
std::span<const WidgetClass> widget_classes();
// The row whose name or alias is `short_name`, exactly; null when none is.
const WidgetClass* find_widget_class(std::string_view short_name);

// The construction of `class_name` (the name after its last backslash,
// matched exactly): a device class's value, the new widget's handle, or
// none for a name neither knows (and for Expanded or Flexible around
// something that is no widget). Marks the UI changed after constructing.
std::optional<Pval> construct_builtin(std::string_view class_name, const Pval* args, uint32_t count);
// The module hook over construct_builtin.
bool new_builtin_object(std::string_view class_name, const Pval* args, uint32_t count, Pval* result);

}  // namespace tavun::ui::api
