// Linked into a test program, selects the fake frameworks as the bridge's
// loader before main, so every framework the program opens is a fake one.
#include "device/apple/frameworks.h"

namespace {
[[maybe_unused]] const bool SELECTED = (tavun::device::apple::fake::select(), true);
}  // namespace
