// The desktop suite's golden frames (golden_frames.h).
#include "golden_frames.h"

#include "support/golden.h"
#include "support/real_fonts.h"
#include "ui/mod/present.h"

// The client's pages hold Chinese text: drawn with real fonts.
TAVUN_TEST_REAL_FONTS();

namespace desktop_test {

void expect_widget_golden(uint64_t widget, const std::string& name) {
    auto image = tavun::ui::present::widget_image(widget);
    ASSERT_TRUE(image.has_value());
    tavun_test::expect_golden(image->pixels, image->width, image->height,
                              std::string(TAVUN_TEST_SOURCE_DIR) + "/client_desktop/golden", name);
}

}  // namespace desktop_test
