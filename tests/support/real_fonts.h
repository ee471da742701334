// Test support: real text in the client's pictures. The runtime's built-in
// glyphs (TAVUN_FONTS=none, what tests/support/test_main.cpp sets for every
// test program) cover ASCII but few of the client's Chinese characters, so
// a client frame drawn with them shows boxes where the text should be. The
// client suites draw with these fonts, named by path (packages of
// scripts/requirements.txt) so that the frames do not follow fontconfig's
// choice on the machine: DejaVu Sans is the UI font (cell height, baseline),
// WenQuanYi Zen Hei the one for the CJK characters. The toolkit's own
// widget goldens (tests/ui_render, tests/ui_views) stay on the built-in
// glyphs.
//
// A suite opts in with one line in one of its files:
//     TAVUN_TEST_REAL_FONTS();
// which sets TAVUN_FONTS before main (test_main keeps a value already set)
// and, before the first test, checks that every file exists: a missing one
// fails the whole program under CI=1 (setup.sh installs the packages; no
// test runs), naming the package; elsewhere the message is printed and the
// tests run (the goldens then differ). The font source itself leaves a
// missing file of the list out without a word and draws other widths.
// A program started by a test (client_program) passes REAL_FONTS in its
// environment and calls expect_real_fonts() first.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace tavun_test {

struct RealFont {
    const char* path;
    const char* package;  // the Debian package of scripts/requirements.txt
};

inline constexpr RealFont REAL_FONT_FILES[] = {
    {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "fonts-dejavu-core"},
    {"/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc", "fonts-wqy-zenhei"},
};

// The TAVUN_FONTS value: the files above, in order, separated by ':'.
inline constexpr const char REAL_FONTS[] =
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf:/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc";

// The files of REAL_FONT_FILES that are not there, one line each with its
// package; empty when all are.
inline std::string missing_real_fonts() {
    std::string missing;
    for (const RealFont& f : REAL_FONT_FILES) {
        struct stat st {};
        if (::stat(f.path, &st) != 0 || !S_ISREG(st.st_mode))
            missing += std::string(f.path) + " is missing (package " + f.package + ")\n";
    }
    return missing;
}

// Fails under CI (where setup.sh installs the fonts), skips elsewhere, when
// a file of the list is missing. A macro: FAIL and GTEST_SKIP return from
// the caller.
#define EXPECT_REAL_FONTS()                                                                          \
    do {                                                                                             \
        const std::string tavun_missing_fonts = ::tavun_test::missing_real_fonts();                  \
        if (!tavun_missing_fonts.empty()) {                                                          \
            if (std::getenv("CI")) FAIL() << "the test fonts are not installed:\n" << tavun_missing_fonts; \
            GTEST_SKIP() << "the test fonts are not installed:\n" << tavun_missing_fonts;            \
        }                                                                                            \
    } while (0)

// The environment of a suite drawn with real fonts: TAVUN_FONTS is set when
// it is made (before main), the files are checked before the first test.
class RealFontsEnvironment : public testing::Environment {
public:
    RealFontsEnvironment() { setenv("TAVUN_FONTS", REAL_FONTS, 1); }
    void SetUp() override { EXPECT_REAL_FONTS(); }
};

}  // namespace tavun_test

// Registers RealFontsEnvironment for the program; once per suite, at
// namespace scope.
#define TAVUN_TEST_REAL_FONTS()                                                                           \
    [[maybe_unused]] static ::testing::Environment* const tavun_test_real_fonts_environment =           \
        ::testing::AddGlobalTestEnvironment(new ::tavun_test::RealFontsEnvironment)
