// Destroying a widget takes the overlay entries that name it with it.
#include <gtest/gtest.h>

#include "fixture.h"
#include "ui/widgets/ops.h"

using namespace uitest;

namespace {

TEST(UiOverlays, DestroyRemovesTheEntriesNamingTheWidget) {
    WidgetId win = make(WidgetKind::Window), dialog = make(WidgetKind::Dialog), pop = make(WidgetKind::Popover);
    with_context([&](UiContext& c) {
        Overlay d;
        d.kind = Overlay::Dialog;
        d.widget = dialog;
        Overlay p;
        p.kind = Overlay::Popover;
        p.widget = pop;
        c.overlays_mut(win).push_back(d);
        c.overlays_mut(win).push_back(p);
        widgets::destroy(c, dialog);
        ASSERT_EQ(c.overlays[win].size(), 1u);  // no backdrop left for the dialog
        EXPECT_EQ(c.overlays[win][0].widget, pop);
    });
    EXPECT_FALSE(exists(dialog));
    EXPECT_TRUE(exists(pop));
}

}  // namespace
