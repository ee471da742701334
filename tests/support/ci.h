// Test support: whether the tests run in CI (CI set to anything but "" or
// "0"), where an oracle or platform layer that is missing fails its test
// rather than skipping it.
#pragma once

#include <cstdlib>
#include <string>

namespace tavun_test {

inline bool in_ci() {
    const char* c = std::getenv("CI");
    return c && *c && std::string(c) != "0";
}

}  // namespace tavun_test
