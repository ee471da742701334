// The script side: __tavun_ui_site through its exported entry, and the UI
// methods exportXml, widgetAt, getSnapshotRevision and stressText through
// the method dispatcher.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "errors/errors.h"
#include "ops/object_link.h"
#include "fixtures.h"
#include "ui/api/dispatch.h"
#include "ui/mod/style.h"
#include "ui/uixml/record.h"
#include "value/convert.h"
#include "value/pval.h"

namespace {

using namespace inspect;
namespace X = tavun::ui::uixml;

// Copies the value's bytes into a std::string of its own, so comparisons go by content.
std::string text_of(Pval v) { return std::string(value::string_bytes(v)); }

TEST(ScriptSide, SiteEntryRecordsAndAnswersItsValue) {
    on_fresh_thread([] {
        WidgetId b = make(WidgetKind::Button);
        Pval h = handle_value(b);
        // The first argument is the source line, the second the site text and the third the value.
        // The function hands the third back, so a traced expression keeps its result; payload and
        // tag are compared separately because a handle needs both.
        Pval r = tavun_fn___tavun_ui_site(value::integer(12), value::from_str("new:App\\Button:1"), h);
        EXPECT_EQ(r.payload, h.payload);
        EXPECT_EQ(r.tag, h.tag);
        r = tavun_fn___tavun_ui_site(value::integer(13), value::from_str("setText"), h);
        // The pointer is fetched once and read again after the next site call, so the trace has to
        // stay in place while setters are added to it.
        const X::Trace* t = X::trace_of(b);
        ASSERT_NE(t, nullptr);
        // "new:App\\Button:1" loses the namespace, and the class name alone is kept.
        EXPECT_EQ(t->ctor->cls, "Button");
        EXPECT_EQ(t->ctor->line, 12u);
        EXPECT_EQ(t->setters.back(), (std::pair<std::string, uint32_t>{"settext", 13}));
        // A negative site keeps its low 32 bits.
        tavun_fn___tavun_ui_site(value::integer(-1), value::from_str("x"), h);
        EXPECT_EQ(t->setters.back().second, 0xFFFFFFFFu);
    });
}

TEST(ScriptSide, MethodsThroughTheDispatcher) {
    on_fresh_thread([] {
        // The ids live outside the callback because the Tree is gone once in_context returns, and
        // the dispatcher calls come after that.
        WidgetId w = 0, col = 0, ok = 0;
        in_context([&](Tree& t) {
            w = t.window("Main");
            col = t.add(WidgetKind::Column, w);
            ok = t.button(col, "OK");
        });
        Pval doc = api::call_widget_method(ok, "exportXml", nullptr, 0, handle_value(ok));
        EXPECT_EQ(text_of(doc), X::export_xml(w));  // the button's window
        // An empty path answers the text too; a path gets the document
        // written there, answering whether it was.
        Pval empty = value::from_str("");
        EXPECT_EQ(text_of(api::call_widget_method(ok, "exportXml", &empty, 1, handle_value(ok))), X::export_xml(w));
        const std::string file = testing::TempDir() + "ui_inspect_export.xml";
        Pval path = value::from_str(file);
        // With a path the answer is a bool instead of the text. The type is asserted first, since
        // a returned document could also pass a bare truth test.
        Pval wrote = api::call_widget_method(ok, "exportXml", &path, 1, handle_value(ok));
        ASSERT_EQ(type_code(wrote), TAVUN_T_BOOL);
        EXPECT_TRUE(value::is_truthy(wrote));
        std::ifstream in(file, std::ios::binary);
        std::stringstream got;
        got << in.rdbuf();
        EXPECT_EQ(got.str(), X::export_xml(w));
        std::remove(file.c_str());
        // The directory does not exist, so the file cannot be created; the method reports this as
        // false and does not raise.
        Pval bad = value::from_str("/nonexistent-dir/x/tree.xml");
        Pval refused = api::call_widget_method(ok, "exportXml", &bad, 1, handle_value(ok));
        ASSERT_EQ(type_code(refused), TAVUN_T_BOOL);
        EXPECT_FALSE(value::is_truthy(refused));
        // Method names match in any case. Although called on the column, the revision starts with
        // the id of its window; rfind(prefix, 0) == 0 is a starts-with test.
        Pval rev = api::call_widget_method(col, "GETSNAPSHOTREVISION", nullptr, 0, handle_value(col));
        EXPECT_EQ(text_of(rev).rfind(std::to_string(w) + ":", 0), 0u);
        Pval at = api::call_widget_method(ok, "widgetAt", nullptr, 0, handle_value(ok));
        EXPECT_EQ(text_of(at), "Window0.Column0.Button0");  // the button fills the top left corner

        Pval factor = value::floating(1.5);
        Pval r = api::call_widget_method(w, "stressText", &factor, 1, handle_value(w));
        EXPECT_EQ(r.payload, w);
        // 2 characters times 1.5 makes 3, filled by repeating the text from its start: "OK" gives
        // "OKO".
        EXPECT_EQ(kind<kinds::Button>(ok).text, "OKO");
        r = api::call_widget_method(w, "stressText", nullptr, 0, handle_value(w));  // 1.5 by default
        // The second call works on the text already lengthened: 3 times 1.5 is 4.5, rounded up to
        // 5, so "OKO" gains "OK".
        EXPECT_EQ(kind<kinds::Button>(ok).text, "OKOOK");
        // The window accepted this method, but on a button the dispatcher raises.
        EXPECT_THROW(api::call_widget_method(ok, "stressText", nullptr, 0, handle_value(ok)), errors::Raise);
    });
}

}  // namespace

namespace {

// UI objects for the site function: object i's first slot holds g_slots[i].
std::vector<Pval> g_slots;
// An object's payload is its index into g_slots; an index past the end means an object without
// slots.
uint32_t slot_count(Pval o) { return o.payload < g_slots.size() ? 1 : 0; }
// Points into the vector, so the result holds only until g_slots is assigned again.
const Pval* slots(Pval o) { return &g_slots[o.payload]; }

// getTestMetrics: the collector's counters and peak, 0 without a heap.
TEST(ScriptSide, TestMetricsNameTheCollectorsCounters) {
    on_fresh_thread([] {
        WidgetId w = make(WidgetKind::Window);
        Pval m = tavun::ui::api::call_widget_method(w, "getTestMetrics", nullptr, 0, handle_value(w));
        ASSERT_EQ(type_code(m), TAVUN_T_ARRAY);
        std::vector<std::string> keys;
        for (const auto& [k, v] : tavun::ui::array_pairs(m)) {
            keys.push_back(text_of(k));
            EXPECT_EQ(type_code(v), TAVUN_T_INT);
            EXPECT_GE(value::int_of(v), 0);
        }
        // Compares the order of the keys as well as their names.
        EXPECT_EQ(keys, (std::vector<std::string>{"gc_collections", "gc_probes", "gc_deferred", "managed_peak_bytes"}));
    });
}

TEST(ScriptSide, SiteOfAUiObjectNamesItsElement) {
    on_fresh_thread([] {
        WidgetId w = make(WidgetKind::Column);
        // Starts from the current model and replaces the two slot functions, leaving its other
        // members as they were; the previous model is put back at the end.
        ops::ObjectModel model = ops::object_model();
        model.slot_count = slot_count;
        model.slots = slots;
        ops::ObjectModel previous = ops::set_object_model(model);
        // Two levels deep: object 0 holds object 1, whose slot holds the widget id, so the search
        // has to follow nested objects.
        g_slots = {Pval{1, TAVUN_T_OBJECT}, value::integer(static_cast<int64_t>(w))};
        // The unmarked id alone is not traced; inside an object it is.
        X::ui_site(value::integer(1), value::from_str("new:App\\LoginForm:2"), value::integer(static_cast<int64_t>(w)));
        EXPECT_EQ(X::trace_of(w), nullptr);
        Pval obj{0, TAVUN_T_OBJECT};
        Pval r = X::ui_site(value::integer(4), value::from_str("new:App\\LoginForm:2"), obj);
        EXPECT_EQ(r.payload, obj.payload);
        EXPECT_EQ(r.tag, obj.tag);
        ASSERT_NE(X::trace_of(w), nullptr);
        EXPECT_EQ(X::trace_of(w)->element, "LoginForm");
        EXPECT_EQ(X::trace_of(w)->ctor->line, 4u);
        EXPECT_EQ(X::trace_of(w)->ctor->args, 2u);
        ops::set_object_model(previous);
    });
}

}  // namespace
