// Test support: the fake codec frameworks of the platform bridge, selected
// as its loader for the test and reset before and after it, with the
// framework constants made up front and an autorelease pool around the
// test, so leaks can be counted. The suite's other tests run on the
// system's codecs.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>

#include "device/apple/frameworks.h"
#include "device/apple/loader.h"

namespace stream_test {

class FakeFrameworks : public ::testing::Test {
protected:
    void SetUp() override {
        tavun::device::apple::fake::select();
        tavun::device::apple::fake::restore_all();
        // The frameworks' constants are made once, at their first open.
        for (const char* fw : {"CoreFoundation", "CoreVideo", "CoreMedia", "VideoToolbox", "AudioToolbox"})
            tavun::device::apple::framework(fw);
        pool_ = tavun::device::apple::rt::objc_autoreleasePoolPush();
        live_ = tavun::device::apple::fake::live_objects();
    }
    void TearDown() override {
        tavun::device::apple::rt::objc_autoreleasePoolPop(pool_);
        tavun::device::apple::fake::restore_all();
        tavun::device::apple::fake::deselect();
    }
    long leaked() const {
        return static_cast<long>(tavun::device::apple::fake::live_objects()) - static_cast<long>(live_);
    }

private:
    void* pool_ = nullptr;
    size_t live_ = 0;
};

}  // namespace stream_test
