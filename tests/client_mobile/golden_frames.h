// The account centre's golden frames: a widget's pixels as its window shows
// them, compared exactly with tests/client_mobile/golden/<name>.png. Kept in
// a file of its own (golden_frames.cpp), apart from the compiled-code
// headers.
#pragma once

#include <cstdint>
#include <string>

namespace account_test {

void expect_widget_golden(uint64_t widget, const std::string& name);

}  // namespace account_test
