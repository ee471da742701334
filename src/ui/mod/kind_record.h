// ui/mod/kind_record: what the UI knows of each widget kind outside its
// data record, one row per kind in kind order: the class name scripts see,
// the accessibility role, whether the kind is interactive (takes presses
// and keyboard focus), whether its own module paints it and how it shares a
// stretching row.
//
// A new kind is one row here (the table's size is checked against the
// kind count, and an empty name fails to compile), one record in
// ui/mod/tree.h and one row in the widget class table (ui/api/construct).
#pragma once

#include <array>
#include <string_view>

#include "ui/mod/tree.h"

namespace tavun::ui {

// How a kind's widget shares a stretching row's width when it sets no flex
// of its own (ui/layout): it takes an equal share, keeps its measured width,
// or (a Spinner) does by its shape (a bar stretches, a ring does not).
enum class RowFlex : uint8_t { FILL, NONE, BY_SHAPE };

struct KindRecord {
    WidgetKind kind;
    std::string_view name;
    // Empty: "button" when the widget has a click callback, else "group".
    std::string_view role;
    // An interactive kind: it takes presses and keyboard focus (any kind
    // does once it has a click callback).
    bool focusable;
    // Painted by its own module's painter (ui/render/delegated.h), whose ink
    // may reach past the widget's rectangle by the painter's margin.
    bool delegated;
    RowFlex row_flex;

    // Every column is given: a new column cannot be left out of a row.
    constexpr KindRecord(WidgetKind k, std::string_view n, std::string_view r, bool f, bool d, RowFlex flex)
        : kind(k), name(n), role(r), focusable(f), delegated(d), row_flex(flex) {}
};

inline constexpr std::array<KindRecord, WIDGET_KIND_COUNT> KIND_RECORDS{{
    {WidgetKind::Window, "Window", "window", false, false, RowFlex::FILL},
    {WidgetKind::Column, "Column", "", false, false, RowFlex::FILL},
    {WidgetKind::Row, "Row", "", false, false, RowFlex::FILL},
    {WidgetKind::Stack, "Stack", "", false, false, RowFlex::FILL},
    {WidgetKind::Grid, "Grid", "", false, false, RowFlex::FILL},
    {WidgetKind::Wrap, "Wrap", "", false, false, RowFlex::FILL},
    {WidgetKind::Container, "Container", "", false, false, RowFlex::FILL},
    {WidgetKind::Spacer, "Spacer", "", false, false, RowFlex::FILL},
    {WidgetKind::Divider, "Divider", "separator", false, false, RowFlex::NONE},
    {WidgetKind::Text, "Text", "text", false, false, RowFlex::FILL},
    {WidgetKind::RichText, "RichText", "text", false, false, RowFlex::FILL},
    {WidgetKind::Button, "Button", "button", true, true, RowFlex::FILL},
    {WidgetKind::Link, "Link", "link", true, false, RowFlex::NONE},
    {WidgetKind::IconButton, "IconButton", "button", true, true, RowFlex::NONE},
    {WidgetKind::Icon, "Icon", "img", false, false, RowFlex::NONE},
    {WidgetKind::TextField, "TextField", "textbox", true, true, RowFlex::FILL},
    {WidgetKind::TextArea, "TextArea", "textbox", true, true, RowFlex::FILL},
    {WidgetKind::Image, "Image", "img", false, false, RowFlex::FILL},
    {WidgetKind::Video, "Video", "video", true, false, RowFlex::FILL},
    {WidgetKind::Canvas, "Canvas", "", false, true, RowFlex::NONE},
    {WidgetKind::CameraView, "CameraView", "", false, false, RowFlex::FILL},
    {WidgetKind::WebView, "WebView", "document", true, false, RowFlex::FILL},
    {WidgetKind::ScrollView, "ScrollView", "scrollarea", false, false, RowFlex::FILL},
    {WidgetKind::Checkbox, "Checkbox", "checkbox", true, true, RowFlex::FILL},
    {WidgetKind::Radio, "Radio", "radio", true, true, RowFlex::NONE},
    {WidgetKind::Switch, "Switch", "switch", true, true, RowFlex::NONE},
    {WidgetKind::Slider, "Slider", "slider", true, true, RowFlex::FILL},
    {WidgetKind::Picker, "Picker", "combobox", true, true, RowFlex::FILL},
    {WidgetKind::Spinner, "Spinner", "progressbar", false, true, RowFlex::BY_SHAPE},
    {WidgetKind::Table, "Table", "table", true, true, RowFlex::FILL},
    {WidgetKind::ListView, "ListView", "list", true, true, RowFlex::FILL},
    {WidgetKind::TreeView, "TreeView", "tree", true, true, RowFlex::FILL},
    {WidgetKind::SplitView, "SplitView", "", false, false, RowFlex::FILL},
    {WidgetKind::MenuBar, "MenuBar", "menubar", false, true, RowFlex::FILL},
    {WidgetKind::Dialog, "Dialog", "dialog", false, false, RowFlex::FILL},
    {WidgetKind::Popover, "Popover", "", false, false, RowFlex::FILL},
    {WidgetKind::MarkdownView, "MarkdownView", "", false, true, RowFlex::FILL},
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
