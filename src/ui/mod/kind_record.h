// ui/mod/kind_record: what the UI knows of each widget kind outside its
// data record, one row per kind in kind order: the class name scripts see,
// the accessibility role and whether the kind is interactive (takes
// presses and keyboard focus).
//
// A new kind is one row here (the table's size is checked against the
// kind count, and an empty name fails to compile), one record in
// ui/mod/tree.h and one row in the widget class table (ui/api/construct).
#pragma once

#include <array>
#include <string_view>

#include "ui/mod/tree.h"

namespace tavun::ui {

struct KindRecord {
    WidgetKind kind;
    std::string_view name;
    // Empty: "button" when the widget has a click callback, else "group".
    std::string_view role;
    // An interactive kind: it takes presses and keyboard focus (any kind
    // does once it has a click callback).
    bool focusable;
};

inline constexpr std::array<KindRecord, WIDGET_KIND_COUNT> KIND_RECORDS{{
    {WidgetKind::Window, "Window", "window", false},
    {WidgetKind::Column, "Column", "", false},
    {WidgetKind::Row, "Row", "", false},
    {WidgetKind::Stack, "Stack", "", false},
    {WidgetKind::Grid, "Grid", "", false},
    {WidgetKind::Wrap, "Wrap", "", false},
    {WidgetKind::Container, "Container", "", false},
    {WidgetKind::Spacer, "Spacer", "", false},
    {WidgetKind::Divider, "Divider", "separator", false},
    {WidgetKind::Text, "Text", "text", false},
    {WidgetKind::RichText, "RichText", "text", false},
    {WidgetKind::Button, "Button", "button", true},
    {WidgetKind::Link, "Link", "link", true},
    {WidgetKind::IconButton, "IconButton", "button", true},
    {WidgetKind::Icon, "Icon", "img", false},
    {WidgetKind::TextField, "TextField", "textbox", true},
    {WidgetKind::TextArea, "TextArea", "textbox", true},
    {WidgetKind::Image, "Image", "img", false},
    {WidgetKind::Video, "Video", "video", true},
    {WidgetKind::Canvas, "Canvas", "", false},
    {WidgetKind::CameraView, "CameraView", "", false},
    {WidgetKind::WebView, "WebView", "document", true},
    {WidgetKind::ScrollView, "ScrollView", "scrollarea", false},
    {WidgetKind::Checkbox, "Checkbox", "checkbox", true},
    {WidgetKind::Radio, "Radio", "radio", true},
    {WidgetKind::Switch, "Switch", "switch", true},
    {WidgetKind::Slider, "Slider", "slider", true},
    {WidgetKind::Picker, "Picker", "combobox", true},
    {WidgetKind::Spinner, "Spinner", "progressbar", false},
    {WidgetKind::Table, "Table", "table", true},
    {WidgetKind::ListView, "ListView", "list", true},
    {WidgetKind::TreeView, "TreeView", "tree", true},
    {WidgetKind::SplitView, "SplitView", "", false},
    {WidgetKind::MenuBar, "MenuBar", "menubar", false},
    {WidgetKind::Dialog, "Dialog", "dialog", false},
    {WidgetKind::Popover, "Popover", "", false},
    {WidgetKind::MarkdownView, "MarkdownView", "", false},
}};

// Every row sits at its kind's index and names its class.
constexpr bool kind_records_complete() {
    for (size_t i = 0; i < KIND_RECORDS.size(); i++)
        if (static_cast<size_t>(KIND_RECORDS[i].kind) != i || KIND_RECORDS[i].name.empty()) return false;
    return true;
}
static_assert(kind_records_complete(), "every widget kind needs its row, in kind order");

inline const KindRecord& kind_record(WidgetKind k) { return KIND_RECORDS[static_cast<size_t>(k)]; }

}  // namespace tavun::ui
