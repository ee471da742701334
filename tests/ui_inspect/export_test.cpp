// The tree export: golden documents of fixture trees, each also read by
// xmllint (well-formed, and its attribute values decoded back), and the
// rules of element names, paths, property selection and provenance.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "font/font.h"
#include "ui/mod/frame.h"
#include "ui/mod/present.h"
#include "ui/text/text.h"
#include "ui/theme/theme.h"
#include "ui/uixml/record.h"

namespace {

using namespace inspect;
namespace X = tavun::ui::uixml;

// The window id and the document travel together out of the thread that built the tree, so a test
// can check the text after that thread's work is done.
struct Exported {
    WidgetId window = 0;
    std::string doc;
};

// The callable builds a tree on the fresh thread and must return the id of its window, because
// that id is what gets exported. Fonts and recording are set before the build, and the export runs
// after in_context has returned but still on the same thread. Both lambdas write into out by
// reference.
template <class F>
Exported export_of(F&& build) {
    Exported out;
    on_fresh_thread([&] {
        font::use_fonts("none");
        // The traced golden test still gets its sites after this call, since it hands them in
        // itself through record_site.
        X::set_recording_for_test(false);
        in_context([&](Tree& t) { out.window = build(t); });
        out.doc = X::export_xml(out.window);
    });
    return out;
}

// Matching on local-name() finds an attribute whether or not it carries the qv prefix. XPath's
// string() gives "" for a missing node, so an absent attribute and an empty one look alike here;
// tests that must prove absence use count() instead. The path is placed between double quotes and
// so must not contain one.
std::string attr_of(const std::string& doc, const std::string& path, const std::string& attr) {
    return xpath(doc, "string(//*[@*[local-name()=\"path\"]=\"" + path + "\"]/@*[local-name()=\"" + attr + "\"])");
}

// The colours the export gives a Button are those it is painted with: its
// fill beside the label, and the label's colour, for each variant.
TEST(ExportColours, ButtonsAreExportedInThePaintedColours) {
    // The position in this array ties the three parts of the test together: entry 3, "danger", is
    // Button3 in the document and painted[3] in the samples.
    const char* variants[] = {"", "primary", "outline", "danger", "success"};
    std::vector<WidgetId> buttons;
    std::vector<uint32_t> painted;
    Exported e = export_of([&](Tree& t) {
        WidgetId w = t.window("Main");
        WidgetId col = t.add(WidgetKind::Column, w);
        for (const char* v : variants) {
            WidgetId b = t.button(col, "Go");
            t.kind<kinds::Button>(b).variant = v;
            buttons.push_back(b);
        }
        return w;
    });
    // export_of hands back just an id and a text, so the same buttons are built again here, where
    // their images can be taken on the thread that holds them. Results are paired by position, so
    // both builds must add the buttons in the same order.
    on_fresh_thread([&] {
        font::use_fonts("none");
        X::set_recording_for_test(false);
        WidgetId w = 0;
        in_context([&](Tree& t) {
            w = t.window("Main");
            WidgetId col = t.add(WidgetKind::Column, w);
            for (const char* v : variants) t.kind<kinds::Button>(t.button(col, "Go")).variant = v;
        });
        std::vector<WidgetId> ids = tavun::ui::with_context([&](UiContext& c) {
            return c.find(w)->children();
        });
        // ids[0] is the column, the window's one child, so kids are the five buttons in the order
        // they were added.
        std::vector<WidgetId> kids = tavun::ui::with_context([&](UiContext& c) { return c.find(ids[0])->children(); });
        for (WidgetId b : kids) {
            std::optional<tavun::ui::present::WidgetImage> img = tavun::ui::present::widget_image(b);
            ASSERT_TRUE(img);
            // The sample is the seventh pixel of the middle row, left of the label, so it shows
            // the fill. In an image 60 wide and 40 high that is index 20 * 60 + 6 = 1206. The mask
            // drops the top byte, leaving the six hex digits that are compared.
            painted.push_back(img->pixels[size_t(img->height / 2) * size_t(img->width) + 6] & 0xFFFFFFu);
        }
    });
    // The ASSERT_TRUE in the lambda above leaves just that lambda, so painted may be short when an
    // image is missing. This check ends the test before painted[i] could read past the end.
    ASSERT_EQ(painted.size(), std::size(variants));
    for (size_t i = 0; i < std::size(variants); i++) {
        // "#", six digits and the terminating zero fill the eight bytes exactly; the mask on the
        // sample keeps the number to six digits.
        char want[8];
        std::snprintf(want, sizeof want, "#%06X", painted[i]);
        std::string path = "Window0.Column0.Button" + std::to_string(i);
        EXPECT_EQ(attr_of(e.doc, path, "bg"), want) << "variant \"" << variants[i] << "\"";
    }
}

TEST(ExportGolden, PlainTreeWithStylesAndScale) {
    Exported e = export_of([](Tree& t) {
        t.c.scale = 1.5f;
        WidgetId w = t.window("Main");
        WidgetId col = t.add(WidgetKind::Column, w);
        t[col].style.padding = {4, 12, 4, 12};
        t[col].style.set_color(0, value::from_str("@primary"));
        t.button(col, "OK");
        // The literal is split before "end" because a hex escape takes in all hex digits that
        // follow, and "e" is one: unsplit, the form feed would become another character.
        WidgetId text = t.text(col, std::string("Name\nline \x01\x0C" "end").c_str());
        t[text].style.opacity = 0.9f;
        WidgetId cancel = t.button(col, "Cancel");
        t[cancel].style.set_color(0, value::from_str("#80FF0000"));
        t[cancel].style.set_color(1, value::from_str("#FF0000"));
        t.c.focus = cancel;
        WidgetId field = t.add(WidgetKind::TextField, col);
        t.kind<kinds::TextField>(field).editor.text = "hunter2";
        // This flag also changes the element's name: the widget is a TextField, yet its path below
        // is PasswordField0.
        t.kind<kinds::TextField>(field).password = true;
        t.kind<kinds::TextField>(field).editor.placeholder = "Password";
        WidgetId hidden = t.add(WidgetKind::Row, col);
        t[hidden].visible = false;
        // The button's own visible flag is left alone. Its hidden attribute and its zero box,
        // checked below, come from the Row around it.
        t.button(hidden, "Inside");
        return w;
    });
    expect_golden("plain.qxml", e.doc);
    ASSERT_TRUE(oracle::have("xmllint"));
    EXPECT_EQ(xmllint_check(e.doc, "plain.qxml"), 0);
    EXPECT_EQ(xpath(e.doc, "string(/*/@*[local-name()=\"scale\"])"), "1.5");
    EXPECT_EQ(attr_of(e.doc, "Window0.Column0.Button1", "background"), "#80FF0000");
    EXPECT_EQ(attr_of(e.doc, "Window0.Column0.Button1", "color"), "#FF0000");
    EXPECT_EQ(attr_of(e.doc, "Window0.Column0.Button1", "focused"), "1");
    // A theme colour is exported as the token that was set, not as the colour it resolves to.
    EXPECT_EQ(attr_of(e.doc, "Window0.Column0", "background"), "@primary");
    // The four sides 4, 12, 4, 12 shorten to two numbers because opposite sides are equal.
    EXPECT_EQ(attr_of(e.doc, "Window0.Column0", "padding"), "4 12");
    // 0.9f has no exact binary form, and the export shows the stored float widened to double. The
    // scale of 1.5 is exact and so prints short.
    EXPECT_EQ(attr_of(e.doc, "Window0.Column0.Text0", "opacity"), "0.8999999761581421");
    // The line feed comes back; the form feed and U+0001 were left out.
    EXPECT_EQ(attr_of(e.doc, "Window0.Column0.Text0", "text"), "Name\nline end");
    // A password field tells its length, never its text.
    EXPECT_EQ(attr_of(e.doc, "Window0.Column0.PasswordField0", "text"), "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2"
                                                                       "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2");
    EXPECT_EQ(attr_of(e.doc, "Window0.Column0.PasswordField0", "value"), attr_of(e.doc, "Window0.Column0.PasswordField0", "text"));
    // The whole document is searched, so a leak through an attribute not named above would be
    // caught too.
    EXPECT_EQ(e.doc.find("hunter2"), std::string::npos);
    EXPECT_EQ(attr_of(e.doc, "Window0.Column0.Row0.Button0", "hidden"), "1");
    EXPECT_EQ(attr_of(e.doc, "Window0.Column0.Row0.Button0", "box"), "0 0 0 0");
    // Every start tag is one line.
    size_t lines = static_cast<size_t>(std::count(e.doc.begin(), e.doc.end(), '\n'));
    // The twelve are the declaration, the opening lines of Window, Column and Row, five
    // single-line elements (three Buttons, the Text and the PasswordField), and three closing
    // tags. The line feed inside the Text must be escaped, or it would make a thirteenth.
    EXPECT_EQ(lines, 12u);
}

TEST(ExportGolden, TracedTreeWithLoopsComponentsAndSites) {
    Exported e = export_of([](Tree& t) {
        WidgetId w = t.window("Traced", 300, 200);
        WidgetId root = t.add(WidgetKind::Column, w);
        WidgetId form = t.add(WidgetKind::Column, root);
        // The recorded class gives the element its name: the widget is a Column, but it is
        // exported as LoginForm, without the namespace part.
        X::record_site(form, 5, "new:App\\LoginForm:0", true);
        // With no site of its own inside a component, this Column is left out and its buttons move
        // up to LoginForm, as their paths below show. The outer Column has no site either but
        // stays, being outside the component.
        WidgetId inner = t.add(WidgetKind::Column, form);  // not constructed by the script
        for (int i = 0; i < 3; i++) {
            WidgetId b = t.button(inner, i == 1 ? "Two" : "Same");
            X::record_site(b, 7, "new:Button:1", false);
            if (i == 2) X::record_site(b, 8, "setBackground", false);
        }
        WidgetId s = t.add(WidgetKind::Slider, form);
        X::record_site(s, 9, "new:Slider:2", false);
        X::record_site(form, 10, "add", false);
        X::record_site(form, 11, "add", false);
        t.add(WidgetKind::Row, root);
        return w;
    });
    expect_golden("traced.qxml", e.doc);
    ASSERT_TRUE(oracle::have("xmllint"));
    EXPECT_EQ(xmllint_check(e.doc, "traced.qxml"), 0);
    EXPECT_EQ(attr_of(e.doc, "Window0.Column0.LoginForm0.Button0", "loop"), "1/3");
    EXPECT_EQ(attr_of(e.doc, "Window0.Column0.LoginForm0.Button1", "loop"), "2/3");
    EXPECT_EQ(attr_of(e.doc, "Window0.Column0.LoginForm0.Button2", "loop"), "3/3");
    EXPECT_EQ(attr_of(e.doc, "Window0.Column0.LoginForm0.Button2", "site-background"), "8");
    EXPECT_EQ(attr_of(e.doc, "Window0.Column0.LoginForm0.Button0", "site-label"), "7:arg0");
    EXPECT_EQ(attr_of(e.doc, "Window0.Column0.LoginForm0.Slider0", "loop"), "");
    // The form's two add calls match its two children: the Slider is the
    // second.
    EXPECT_EQ(attr_of(e.doc, "Window0.Column0.LoginForm0.Slider0", "add"), "11");
    EXPECT_EQ(attr_of(e.doc, "Window0.Column0.LoginForm0.Button0", "add"), "");
    // A traced Slider made with two arguments writes min and max only.
    EXPECT_EQ(xpath(e.doc, "string(//Slider/@min)"), "0");
    EXPECT_EQ(xpath(e.doc, "string(//Slider/@max)"), "100");
    EXPECT_EQ(xpath(e.doc, "count(//Slider/@value)"), "0");
    EXPECT_EQ(xpath(e.doc, "count(//LoginForm/Column)"), "0");
}

TEST(Export, EmptyWindowIsTwoLinesAndUnknownWindowOnlyTheDeclaration) {
    Exported e = export_of([](Tree& t) {
        t.c.scale = 2.0f;
        return t.window("");
    });
    // Comparing the full text also fixes the order of the attributes. The empty title leaves no
    // attribute behind, and the scale 2.0 is written without a fraction.
    EXPECT_EQ(e.doc,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<Window xmlns:qv=\"urn:tavun:designer\" qv:platform=\"macos\" qv:theme=\"light\" qv:scale=\"2\" "
              "width=\"400\" height=\"300\" qv:path=\"Window0\" qv:box=\"0 0 400 300\" qv:need=\"400 300\"/>\n");
    on_fresh_thread([] { EXPECT_EQ(X::export_xml(123456789), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"); });
}

TEST(Export, DialogOverlayIsTheRootsLastChild) {
    Exported e = export_of([](Tree& t) {
        WidgetId w = t.window("Main");
        WidgetId col = t.add(WidgetKind::Column, w);
        t.button(col, "A");
        // The dialog is added without a parent. It is tied to the window through the overlay's
        // widget field, and the export still numbers it as a child of Window0.
        WidgetId d = t.add(WidgetKind::Dialog);
        t.kind<kinds::Dialog>(d).title = "Sure?";
        t.button(d, "Yes");
        Overlay o;
        o.kind = Overlay::Dialog;
        o.widget = d;
        t.c.overlays_mut(w).push_back(o);
        return w;
    });
    EXPECT_EQ(xmllint_check(e.doc, "dialog.qxml"), 0);
    EXPECT_EQ(xpath(e.doc, "name(/Window/*[last()])"), "Dialog");
    EXPECT_EQ(attr_of(e.doc, "Window0.Dialog0", "label"), "Sure?");
    EXPECT_EQ(attr_of(e.doc, "Window0.Dialog0.Button0", "label"), "Yes");
}

TEST(Export, HandlersNamesAndDisabledWidgets) {
    Exported e = export_of([](Tree& t) {
        WidgetId w = t.window("Main");
        WidgetId col = t.add(WidgetKind::Column, w);
        WidgetId both = t.button(col, "Both");
        t.kind<kinds::Button>(both).on_click = value::from_str("kindHandler");
        // With a handler in both places, a single on-click is written and the one in the common
        // slot wins.
        t[both].slot(Slot::Click) = value::from_str("commonHandler");
        WidgetId off = t.button(col, "Off");
        t[off].enabled = false;
        WidgetId box = t.add(WidgetKind::Container, col);
        t[box].slot(Slot::Click) = Pval{0, TAVUN_T_NULL};
        WidgetId inner = t.add(WidgetKind::Column, box);
        t.text(inner, "Hello");
        // A blank text adds neither a word nor a second space to the Container's name, which is
        // joined from the texts below it: "Hello World".
        t.text(inner, "   ");
        t.text(inner, "World");
        WidgetId n = t.button(col, "Num");
        t.kind<kinds::Button>(n).on_click = value::integer(7);
        WidgetId m = t.button(col, "Method");
        Pval pair = tavun_array_push(tavun_array_push(tavun_new_array(), value::from_str("Store")),
                                     value::from_str("save"));
        t.kind<kinds::Button>(m).on_click = pair;
        WidgetId none = t.button(col, "Empty");
        t.kind<kinds::Button>(none).on_click = tavun_new_array();
        return w;
    });
    EXPECT_EQ(xmllint_check(e.doc, "handlers.qxml"), 0);
    // XPath positions count from 1 while the paths count from 0, so Button[1] here is Button0, and
    // Button[5] below is Button4.
    EXPECT_EQ(xpath(e.doc, "count(//Button[1]/@*[local-name()=\"on-click\"])"), "1");
    EXPECT_EQ(attr_of(e.doc, "Window0.Column0.Button0", "on-click"), "function:commonHandler");
    EXPECT_EQ(attr_of(e.doc, "Window0.Column0.Button1", "disabled"), "1");
    EXPECT_EQ(xpath(e.doc, "count(//Button[2]/@*[local-name()=\"name\"])"), "0");
    EXPECT_EQ(attr_of(e.doc, "Window0.Column0.Container0", "name"), "Hello World");
    EXPECT_EQ(attr_of(e.doc, "Window0.Column0.Button2", "on-click"), "callable");
    EXPECT_EQ(attr_of(e.doc, "Window0.Column0.Button3", "on-click"), "method:Store::save");
    EXPECT_EQ(xpath(e.doc, "count(//Button[5]/@*[local-name()=\"on-click\"])"), "0");  // an empty array
}

TEST(Export, TableColumnsEscapeControlCharactersAsJson) {
    Exported e = export_of([](Tree& t) {
        WidgetId w = t.window("Main");
        WidgetId table = t.add(WidgetKind::Table, w);
        auto& k = t.kind<kinds::Table>(table);
        k.headers = {"Na\tme", "B"};
        // Row 550 lies past the limit but well inside the table. Were it measured, the long cell
        // would replace "B" as the text of the second column.
        for (int i = 0; i < 600; i++) k.rows.push_back({"x", i == 550 ? "a much longer cell than the header" : "y"});
        return w;
    });
    std::string table = attr_of(e.doc, "Window0.Table0", "table");
    EXPECT_NE(table.find("\"text\":\"Na\\u0009me\",\"header\":true"), std::string::npos) << table;
    // Row 550 is past the first 500: the header stays the widest text.
    EXPECT_NE(table.find("\"text\":\"B\",\"header\":true"), std::string::npos) << table;
    // The tab must be escaped by the JSON layer. This looks at the raw document, because xpath
    // returns attribute values already decoded.
    EXPECT_EQ(e.doc.find("&#9;"), std::string::npos);
}

}  // namespace

namespace {

// The ink box of wrapped and aligned Text against the glyph source's own
// measures.
TEST(Export, TextInkBoxOfWrappedAndAlignedText) {
    on_fresh_thread([] {
        font::use_fonts("none");
        WidgetId w = 0, wrapped = 0, centred = 0, ended = 0;
        in_context([&](Tree& t) {
            w = t.window("W", 60, 400);
            WidgetId col = t.add(WidgetKind::Column, w);
            wrapped = t.text(col, "aaaa bbbb cccc");
            centred = t.text(col, "ab");
            t[centred].style.text_align = Align::CENTER;
            ended = t.text(col, "ab");
            t[ended].style.text_align = Align::END;
        });
        std::string doc = X::export_xml(w);
        // A Text has two attributes called text, its string and its ink box, so attr_of could
        // match either; the namespace test picks the box. Its numbers are x, y, width and height,
        // and they stay zero if the attribute is missing.
        auto box = [&](const std::string& path) {
            std::string s = xpath(doc, "string(//*[@*[local-name()=\"path\"]=\"" + path +
                                           "\"]/@*[local-name()=\"text\" and namespace-uri()!=\"\"])");
            std::istringstream in(s);
            std::array<int32_t, 4> v{};
            in >> v[0] >> v[1] >> v[2] >> v[3];
            return v;
        };
        std::vector<std::string> lines = text::wrap_lines_weighted("aaaa bbbb cccc", 14, 60, false);
        // The height expected below counts on exactly three lines, one for each word at a width of
        // 60.
        ASSERT_EQ(lines.size(), 3u);
        int32_t th = font::measure_text_weighted("aaaa bbbb cccc", 14, false).second;
        // Lines are 20 apart, but the last one adds its ink height instead of a full step: with th
        // at 17 the box is 60 + 17 - 20 = 57 high.
        EXPECT_EQ(box("Window0.Column0.Text0")[3], 3 * 20 + th - 20);
        int32_t ab = font::measure_text_weighted("ab", 14, false).first;
        auto c = box("Window0.Column0.Text1");
        // The column spans the window's 60, so the space left over is halved, rounding down: a
        // text 15 wide starts at 22. Aligned to the end, it would start at 45.
        EXPECT_EQ(c[0], (60 - ab) / 2);
        EXPECT_EQ(c[2], ab);
        auto e = box("Window0.Column0.Text2");
        EXPECT_EQ(e[0], 60 - ab);
        EXPECT_EQ(e[2], ab);
        EXPECT_EQ(e[3], font::measure_text_weighted("ab", 14, false).second);
    });
}

}  // namespace
