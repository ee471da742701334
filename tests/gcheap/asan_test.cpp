// support/asan.h against the build's own setting: a build configured with
// AddressSanitizer (TAVUN_SANITIZE naming address) must see the sanitizer,
// whichever compiler built it, and its poisoning must reach the sanitizer.
#include <gtest/gtest.h>

#include "support/asan.h"

#if defined(TAVUN_ASAN)
#include <sanitizer/asan_interface.h>
#endif

TEST(AsanPoisoning, SeenWhenTheBuildHasTheSanitizer) {
#if defined(TAVUN_TEST_BUILT_WITH_ASAN) && !defined(TAVUN_ASAN)
    FAIL() << "built with AddressSanitizer, but support/asan.h did not detect it";
#elif !defined(TAVUN_ASAN)
    GTEST_SKIP() << "not an AddressSanitizer build";
#else
    alignas(64) static char buf[128];
    TAVUN_POISON(buf + 64, 32);
    EXPECT_TRUE(__asan_address_is_poisoned(buf + 70));
    EXPECT_FALSE(__asan_address_is_poisoned(buf + 8));
    TAVUN_UNPOISON(buf + 64, 32);
    EXPECT_FALSE(__asan_address_is_poisoned(buf + 70));
#endif
}
