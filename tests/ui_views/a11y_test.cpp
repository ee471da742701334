// The accessibility tree of a fixture window: roles, labels, values, flags
// and key order of every node, flattening of presentation widgets, hidden
// subtrees, the menu bar first, and window coordinates after layout.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fixture.h"
#include "ui/a11y/a11y.h"
#include "ui/api/dispatch.h"
#include "ui/mod/frame.h"
#include "ui/mod/style.h"
#include "ui/widgets/ops.h"
#include "value/convert.h"
#include "value/pval.h"

namespace {

using namespace tavun;
using namespace tavun::ui;
using viewstest::at;
using viewstest::make;
using viewstest::under;

// Only strings are quoted, so the string "7" and the integer 7 give different text and a value of
// the wrong type fails the comparison. A type without a case here, null included, prints as ? and
// its type code.
std::string scalar(Pval v) {
    switch (type_code(v)) {
        case TAVUN_T_STRING: return "\"" + std::string(value::string_bytes(v)) + "\"";
        case TAVUN_T_BOOL: return value::is_truthy(v) ? "true" : "false";
        case TAVUN_T_INT: return std::to_string(value::to_int(v));
        case TAVUN_T_FLOAT: return value::format_php_float(value::to_float(v));
        default: return "?" + std::to_string(type_code(v));
    }
}

// One line per node: its keys in array order (geometry left out, see the
// geometry test), children indented below it.
void render(Pval node, int depth, std::string& out) {
    out += std::string(depth * 2, ' ');
    // Children are held back until this node's line is finished. The word itself is printed where
    // the key stood, so its place in the key order is still checked, and a leaf must have the key
    // too.
    Pval children = value::null();
    bool first = true;
    for (auto [k, v] : array_pairs(node)) {
        std::string key(value::string_bytes(k));
        if (key == "children") {
            children = v;
            out += first ? "children" : " children";
            first = false;
            continue;
        }
        // Positions and sizes come from layout, so they are left out before anything is printed
        // and the expected text holds no pixel numbers.
        if (key == "x" || key == "y" || key == "width" || key == "height") continue;
        out += (first ? "" : " ") + key + "=" + scalar(v);
        first = false;
    }
    out += "\n";
    // The recursion comes after the line break, so each child starts on its own line, two spaces
    // deeper than its parent.
    for (Pval c : array_values(children)) render(c, depth + 1, out);
}

std::string render(Pval node) {
    std::string out;
    // A null tree has no keys to walk, so it is caught first. The result has no line break, which
    // no rendered node can match.
    if (type_code(node) == TAVUN_T_NULL) return "null";
    render(node, 0, out);
    return out;
}

// The order of the under() calls is the order of the expected lines, so a widget added here needs
// its line at the same place in the text below.
TEST(Accessibility, FixtureTree) {
    WidgetId win = make(WidgetKind::Window, [](WidgetNode& n) { std::get<kinds::Window>(n.kind).title = "Main"; });
    WidgetId bar = make(WidgetKind::MenuBar);
    // The bar is attached through the window's menu field and its own parent field, both set by
    // hand. It must still come out as the window's first child, ahead of the column.
    with_context([&](UiContext& c) {
        c.find(win)->menu = bar;
        c.find(bar)->parent = win;
    });
    WidgetId col = under(win, WidgetKind::Column);
    under(col, WidgetKind::Text, [](WidgetNode& n) { std::get<kinds::Text>(n.kind).text = "Hello"; });
    // The name is expected as the id key, between focusable and children. Nodes without a name
    // have no id key at all.
    WidgetId ok = under(col, WidgetKind::Button, [](WidgetNode& n) {
        std::get<kinds::Button>(n.kind).text = "OK";
        n.name = "ok-button";
    });
    // This row gets no line of its own: its checkbox is expected at four spaces, as if it were a
    // direct child of the column.
    WidgetId row = under(col, WidgetKind::Row, [](WidgetNode& n) { n.role = "presentation"; });
    under(row, WidgetKind::Checkbox, [](WidgetNode& n) {
        auto& k = std::get<kinds::Checkbox>(n.kind);
        k.text = "Agree";
        k.checked = true;
    });
    // A flattened row inside a flattened row. The switch must rise through both levels and land
    // beside the checkbox.
    WidgetId none_row = under(row, WidgetKind::Row, [](WidgetNode& n) { n.role = "none"; });
    under(none_row, WidgetKind::Switch, [](WidgetNode& n) { std::get<kinds::Switch>(n.kind).text = "Wifi"; });
    // Hiding the column must also drop the visible text inside it, so "secret" appears nowhere in
    // the expected tree.
    WidgetId hidden = under(col, WidgetKind::Column, [](WidgetNode& n) { n.visible = false; });
    under(hidden, WidgetKind::Text, [](WidgetNode& n) { std::get<kinds::Text>(n.kind).text = "secret"; });
    // A click handler alone turns a container into a focusable button. Nothing supplies a label,
    // so it stays empty.
    under(col, WidgetKind::Container, [](WidgetNode& n) { n.slot(Slot::Click) = value::integer(1); });
    // Disabled, the clickable container keeps its button role but loses focusable as well as
    // enabled.
    under(col, WidgetKind::Container, [](WidgetNode& n) {
        n.slot(Slot::Click) = value::integer(1);
        n.enabled = false;
    });
    // Without a click handler the container remains a group, and the tooltip serves as its label.
    under(col, WidgetKind::Container, [](WidgetNode& n) { n.tooltip = "a box"; });
    under(col, WidgetKind::TextField, [](WidgetNode& n) {
        auto& k = std::get<kinds::TextField>(n.kind);
        // The text is eight bytes long, with two for the second character and three for the last.
        // Five bullets are expected, so the mask must count characters and not bytes.
        k.editor.text = "p\xC3\xA4ss\xE2\x82\xAC";  // five characters
        // With no aria_label set, the placeholder becomes the label.
        k.editor.placeholder = "Password";
        k.password = true;
    });
    WidgetId field = under(col, WidgetKind::TextField, [](WidgetNode& n) {
        std::get<kinds::TextField>(n.kind).editor.text = "typed";
        n.aria_label = "Name";
    });
    // The label is the last part of the path. The byte FF is not valid UTF-8 and must come out as
    // the replacement character, EF BF BD.
    under(col, WidgetKind::Image, [](WidgetNode& n) { std::get<kinds::Image>(n.kind).source = "/pics/cat\xFF.png"; });
    // A path that ends in a slash has no file name, so the label is empty.
    under(col, WidgetKind::Image, [](WidgetNode& n) { std::get<kinds::Image>(n.kind).source = "/pics/"; });
    under(col, WidgetKind::IconButton, [](WidgetNode& n) { std::get<kinds::IconButton>(n.kind).icon = "gear"; });
    // An explicit label wins over the icon name, which is the fallback in the case before.
    under(col, WidgetKind::IconButton, [](WidgetNode& n) {
        auto& k = std::get<kinds::IconButton>(n.kind);
        k.icon = "gear";
        k.label = "Settings";
    });
    under(col, WidgetKind::Icon, [](WidgetNode& n) { std::get<kinds::Icon>(n.kind).icon = "star"; });
    under(col, WidgetKind::Spinner);
    under(col, WidgetKind::Picker, [](WidgetNode& n) { std::get<kinds::Picker>(n.kind).selected = 2; });
    under(col, WidgetKind::Slider, [](WidgetNode& n) { std::get<kinds::Slider>(n.kind).value = 12.5; });
    // A radio's value is the one it stands for, 7, and its state appears only in checked. For the
    // checkbox above, both keys carry the state.
    under(col, WidgetKind::Radio, [](WidgetNode& n) {
        auto& k = std::get<kinds::Radio>(n.kind);
        k.text = "One";
        k.value = value::integer(7);
    });
    // A role spelled with a capital is taken as written and does not flatten.
    WidgetId capital = under(col, WidgetKind::Row, [](WidgetNode& n) { n.role = "Presentation"; });
    // The divider is expected one level deeper than its neighbours, which shows that the
    // capitalised row kept its own node.
    under(capital, WidgetKind::Divider);
    // Focus is one id in the context, so only the field labelled "Name" may report focused=true.
    with_context([&](UiContext& c) { c.focus = field; });

    const std::string expected =
        "role=\"window\" label=\"Main\" focused=false enabled=true focusable=false children\n"
        "  role=\"menubar\" label=\"\" focused=false enabled=true focusable=false children\n"
        "  role=\"group\" label=\"\" focused=false enabled=true focusable=false children\n"
        "    role=\"text\" label=\"Hello\" focused=false enabled=true focusable=false children\n"
        "    role=\"button\" label=\"OK\" focused=false enabled=true focusable=true id=\"ok-button\" children\n"
        "    role=\"checkbox\" label=\"Agree\" value=true focused=false enabled=true focusable=true checked=true "
        "children\n"
        "    role=\"switch\" label=\"Wifi\" value=false focused=false enabled=true focusable=true checked=false "
        "children\n"
        "    role=\"button\" label=\"\" focused=false enabled=true focusable=true children\n"
        "    role=\"button\" label=\"\" focused=false enabled=false focusable=false children\n"
        "    role=\"group\" label=\"a box\" focused=false enabled=true focusable=false children\n"
        "    role=\"textbox\" label=\"Password\" value=\"\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\" "
        "focused=false enabled=true focusable=true children\n"
        "    role=\"textbox\" label=\"Name\" value=\"typed\" focused=true enabled=true focusable=true children\n"
        "    role=\"img\" label=\"cat\xEF\xBF\xBD.png\" focused=false enabled=true focusable=false children\n"
        "    role=\"img\" label=\"\" focused=false enabled=true focusable=false children\n"
        "    role=\"button\" label=\"gear\" focused=false enabled=true focusable=true children\n"
        "    role=\"button\" label=\"Settings\" focused=false enabled=true focusable=true children\n"
        "    role=\"img\" label=\"star\" focused=false enabled=true focusable=false children\n"
        "    role=\"progressbar\" label=\"\" focused=false enabled=true focusable=false children\n"
        "    role=\"combobox\" label=\"\" value=2 focused=false enabled=true focusable=true children\n"
        "    role=\"slider\" label=\"\" value=12.5 focused=false enabled=true focusable=true children\n"
        "    role=\"radio\" label=\"One\" value=7 focused=false enabled=true focusable=true checked=false children\n"
        "    role=\"Presentation\" label=\"\" focused=false enabled=true focusable=false children\n"
        "      role=\"separator\" label=\"\" focused=false enabled=true focusable=false children\n";
    EXPECT_EQ(render(a11y::tree(win)), expected);
    // The object method reaches the same tree from any widget: its own node.
    Pval via_method = api::call_method(ok, "getAccessibilityTree", nullptr, 0, handle_value(ok));
    // The button is the root here, so its line has no indent.
    EXPECT_EQ(render(via_method),
              "role=\"button\" label=\"OK\" focused=false enabled=true focusable=true id=\"ok-button\" children\n");
    // The second method name, given in lower case, must lead to the same tree.
    EXPECT_EQ(render(api::call_method(ok, "getsemantics", nullptr, 0, handle_value(ok))), render(via_method));
    // A hidden widget gives null even when it is asked for directly, as does an id that belongs to
    // no widget.
    EXPECT_EQ(render(a11y::tree(hidden)), "null");
    EXPECT_EQ(render(a11y::tree(999999999)), "null");
}

TEST(Accessibility, GeometryIsTheLaidOutWindowRectangle) {
    WidgetId win = make(WidgetKind::Window, [](WidgetNode& n) {
        auto& w = std::get<kinds::Window>(n.kind);
        w.width = 320;
        w.height = 200;
    });
    // The padding runs from top to left: 10 is the top and 30 the left, as the text position below
    // shows.
    WidgetId col = under(win, WidgetKind::Column, [](WidgetNode& n) { n.style.padding = {10, 0, 0, 30}; });
    WidgetId text = under(col, WidgetKind::Text, [](WidgetNode& n) { std::get<kinds::Text>(n.kind).text = "Hi"; });
    Pval tree = a11y::tree(win);
    // Read after the tree call, because that call does the layout that sets this rectangle.
    Rect r = with_context([&](UiContext& c) { return c.find(text)->rect; });
    // Laid out by the call itself: the padding puts the text at (30, 10).
    EXPECT_EQ(r.x, 30);
    EXPECT_EQ(r.y, 10);
    // Each level has a single child, so index 0 leads from the window to the column and then to
    // the text.
    Pval col_node = array_values(tavun_array_get_quiet(tree, value::from_str("children")))[0];
    Pval text_node = array_values(tavun_array_get_quiet(col_node, value::from_str("children")))[0];
    auto get = [&](Pval n, const char* k) { return value::to_int(tavun_array_get_quiet(n, value::from_str(k))); };
    EXPECT_EQ(get(tree, "width"), 320);
    EXPECT_EQ(get(tree, "height"), 200);
    // Compared with the widget's own rectangle, since the text's size depends on the font.
    EXPECT_EQ(get(text_node, "x"), r.x);
    EXPECT_EQ(get(text_node, "y"), r.y);
    EXPECT_EQ(get(text_node, "width"), r.width);
    EXPECT_EQ(get(text_node, "height"), r.height);
    // Rules out an empty layout, in which the widths would agree as 0 and 0.
    EXPECT_GT(r.width, 0);
}

}  // namespace
