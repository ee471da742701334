// Shared fixture of the bridge tests: an autorelease pool around each test
// and the fake frameworks restored (symbols back, log and script empty).
// What the bridge keeps for the process (the opened frameworks, the
// once-resolved tables, the speech synthesizer) starts afresh in each test,
// as it would in a process of its own.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/apple/bridge.h"
#include "device/apple/frameworks.h"
#include "device/apple/loader.h"
#include "device/apple/sapi.h"

namespace appletest {

namespace apple = tavun::device::apple;
namespace fake = tavun::device::apple::fake;
namespace rt = tavun::device::apple::rt;

class Bridge : public ::testing::Test {
protected:
    void SetUp() override {
        fake::restore_all();
        pool_ = rt::objc_autoreleasePoolPush();
        apple::reset_loader_for_tests();
        apple::sapi::reset_for_tests();
        live_ = fake::live_objects();
    }
    void TearDown() override {
        rt::objc_autoreleasePoolPop(pool_);
        fake::restore_all();
    }
    // Fake objects made since the test began and not yet freed.
    long leaked() const { return static_cast<long>(fake::live_objects()) - static_cast<long>(live_); }
    // Runs the main thread's run loop until `done` holds (at most 5 s).
    template <class F>
    static bool run_main_until(F done) {
        for (int i = 0; i < 500 && !done(); ++i) rt::CFRunLoopRunInMode(rt::kCFRunLoopDefaultMode, 0.01, rt::NO);
        return done();
    }

private:
    void* pool_ = nullptr;
    size_t live_ = 0;
};

}  // namespace appletest
