// The script side: __tavun_ui_site through its exported entry, and the UI
// methods exportXml, widgetAt, getSnapshotRevision and stressText through
// the method dispatcher.
#include <gtest/gtest.h>

#include "errors/errors.h"
#include "fixtures.h"
#include "ui/api/dispatch.h"
#include "ui/uixml/record.h"
#include "value/pval.h"

namespace {

using namespace inspect;
namespace X = tavun::ui::uixml;

std::string text_of(Pval v) { return std::string(value::string_bytes(v)); }

TEST(ScriptSide, SiteEntryRecordsAndAnswersItsValue) {
    on_fresh_thread([] {
        WidgetId b = make(WidgetKind::Button);
        Pval h = handle_value(b);
        Pval r = tavun_fn___tavun_ui_site(value::integer(12), value::from_str("new:App\\Button:1"), h);
        EXPECT_EQ(r.payload, h.payload);
        EXPECT_EQ(r.tag, h.tag);
        r = tavun_fn___tavun_ui_site(value::integer(13), value::from_str("setText"), h);
        const X::Trace* t = X::trace_of(b);
        ASSERT_NE(t, nullptr);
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
        WidgetId w = 0, col = 0, ok = 0;
        in_context([&](Tree& t) {
            w = t.window("Main");
            col = t.add(WidgetKind::Column, w);
            ok = t.button(col, "OK");
        });
        Pval doc = api::call_widget_method(ok, "exportXml", nullptr, 0, handle_value(ok));
        EXPECT_EQ(text_of(doc), X::export_xml(w));  // the button's window
        Pval rev = api::call_widget_method(col, "GETSNAPSHOTREVISION", nullptr, 0, handle_value(col));
        EXPECT_EQ(text_of(rev).rfind(std::to_string(w) + ":", 0), 0u);
        Pval at = api::call_widget_method(ok, "widgetAt", nullptr, 0, handle_value(ok));
        EXPECT_EQ(text_of(at), "");  // nothing hits without a pointer layer

        Pval factor = value::floating(1.5);
        Pval r = api::call_widget_method(w, "stressText", &factor, 1, handle_value(w));
        EXPECT_EQ(r.payload, w);
        EXPECT_EQ(kind<kinds::Button>(ok).text, "OKO");
        r = api::call_widget_method(w, "stressText", nullptr, 0, handle_value(w));  // 1.5 by default
        EXPECT_EQ(kind<kinds::Button>(ok).text, "OKOOK");
        EXPECT_THROW(api::call_widget_method(ok, "stressText", nullptr, 0, handle_value(ok)), errors::Raise);
    });
}

}  // namespace
