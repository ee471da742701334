// The phone suite's golden frames (golden_frames.h).
#include "golden_frames.h"

#include "support/golden.h"
#include "support/real_fonts.h"
#include "ui/mod/present.h"

// The client's pages hold Chinese text: drawn with real fonts.
TAVUN_TEST_REAL_FONTS();

namespace phone_test {

void expect_window_golden(uint64_t window, const std::string& name) {
    auto image = tavun::ui::present::widget_image(window);
    ASSERT_TRUE(image.has_value());
    tavun_test::expect_golden(image->pixels, image->width, image->height,
                              std::string(TAVUN_TEST_SOURCE_DIR) + "/client_phone/golden", name);
}

}  // namespace phone_test
