// The phone suite's golden frames: the main window's pixels, compared
// exactly with tests/client_phone/golden/<name>.png. Kept apart from the
// compiled-code headers.
#pragma once

#include <cstdint>
#include <string>

namespace phone_test {

void expect_window_golden(uint64_t window, const std::string& name);

}  // namespace phone_test
