// An Image widget's natural size comes from the file its source names, read
// only where the sandbox allows it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "image_codec/codec.h"
#include "sandbox/sandbox.h"
#include "ui/layout/layout.h"

namespace {

using namespace tavun;
namespace fs = std::filesystem;

// A 3x2 binary PPM.
std::string ppm_3x2() {
    std::string s = "P6\n3 2\n255\n";
    s.append(3 * 2 * 3, '\x7f');
    return s;
}

class ImageSource : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ui-image-XXXXXX";
        base_ = fs::canonical(mkdtemp(tmpl));
        fs::create_directories(base_ / "box");
        write(base_ / "box" / "in.ppm");
        write(base_ / "out.ppm");
    }
    void TearDown() override {
        unsetenv("TAVUN_SANDBOX_DIR");
        sandbox::reload_root_for_tests();
        fs::remove_all(base_);
    }
    static void write(const fs::path& p) {
        FILE* f = std::fopen(p.c_str(), "wb");
        const std::string bytes = ppm_3x2();
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    fs::path base_;
};

TEST_F(ImageSource, RefusedPathsMeasureAsImagesThatDoNotLoad) {
    const std::string in = (base_ / "box" / "in.ppm").string();
    const std::string out = (base_ / "out.ppm").string();
    // Without a workspace both load.
    EXPECT_EQ(ui::layout::image_natural_size(in), std::make_pair(3, 2));
    EXPECT_EQ(ui::layout::image_natural_size(out), std::make_pair(3, 2));

    setenv("TAVUN_SANDBOX_DIR", (base_ / "box").c_str(), 1);
    sandbox::reload_root_for_tests();
    EXPECT_EQ(ui::layout::image_natural_size(in), std::make_pair(3, 2));
    // Outside the workspace: absent, even though the file was read before
    // and may still sit in the decoded-image cache.
    EXPECT_EQ(ui::layout::image_natural_size(out), std::nullopt);
    EXPECT_EQ(ui::layout::image_natural_size((base_ / "box" / ".." / "out.ppm").string()), std::nullopt);
}

}  // namespace
