// Frameworks opened by name, the typed lookups and the symbol tables.
#include <atomic>
#include <memory>
#include <thread>

#include "apple_support.h"
#include "device/apple/loader.h"

namespace appletest {
namespace {

// A failed open is remembered. The second framework() call and the three lookups after it all get
// null from the same single attempt, so asking for an absent framework repeatedly costs one open.
TEST_F(Bridge, MissingFrameworkIsOpenedOnceAndLacksEverySymbol) {
    EXPECT_EQ(apple::framework("NoSuchKit"), nullptr);
    EXPECT_EQ(apple::framework("NoSuchKit"), nullptr);
    EXPECT_EQ(fake::open_count("NoSuchKit"), 1u);
    EXPECT_EQ(fake::last_open_flags(), 9);
    EXPECT_EQ(apple::sym("NoSuchKit", "Anything"), nullptr);
    EXPECT_EQ(apple::const_str("NoSuchKit", "Anything"), nullptr);
    EXPECT_EQ(apple::fcls("NoSuchKit", "NoSuchClass"), nullptr);
    EXPECT_EQ(fake::open_count("NoSuchKit"), 1u);

    // framework_fn() and require_const() carry an error text where sym() and const_str() return
    // null. The wording is the same for an absent framework and an absent symbol, so callers
    // cannot tell the two apart from it.
    auto missing_framework = apple::framework_fn("VideoToolboxMissing", "VTCompressionSessionEncodeFrame");
    ASSERT_FALSE(missing_framework);
    EXPECT_EQ(missing_framework.error(), "VideoToolboxMissing lacks VTCompressionSessionEncodeFrame");
    auto missing_symbol = apple::framework_fn("CoreVideo", "CVNoSuchFunction");
    ASSERT_FALSE(missing_symbol);
    EXPECT_EQ(missing_symbol.error(), "CoreVideo lacks CVNoSuchFunction");
    auto missing_const = apple::require_const("CoreFoundation", "kCFNoSuchConstant");
    ASSERT_FALSE(missing_const);
    EXPECT_EQ(missing_const.error(), "CoreFoundation lacks kCFNoSuchConstant");
}

TEST_F(Bridge, FrameworkOpensOnceAndBringsItsClassesAndConstants) {
    void* handle = apple::framework("AVFoundation");
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(apple::framework("AVFoundation"), handle);
    EXPECT_NE(apple::fcls("AVFoundation", "AVCaptureDevice"), nullptr);
    EXPECT_EQ(apple::string(apple::const_str("AVFoundation", "AVMediaTypeVideo")), "vide");
    EXPECT_EQ(apple::const_str("AVFoundation", "AVMediaTypeNothing"), nullptr);
    auto fn = apple::framework_fn("CoreFoundation", "CFRelease");
    ASSERT_TRUE(fn);
    // Both lookups must give the same address; framework_fn() only adds the error.
    EXPECT_EQ(*fn, apple::sym("CoreFoundation", "CFRelease"));
    // A symbol taken away is missing until it is restored.
    fake::remove_symbol("AVFoundation", "AVMediaTypeAudio");
    // The framework is already open here, so the removal acts on the symbol lookup itself. The
    // miss is not remembered either: after restore_all() the same call finds the constant, unlike
    // the once-resolved tables tested further down.
    EXPECT_EQ(apple::const_str("AVFoundation", "AVMediaTypeAudio"), nullptr);
    fake::restore_all();
    EXPECT_NE(apple::const_str("AVFoundation", "AVMediaTypeAudio"), nullptr);
}

// cf_api() checks its symbols again on each call: it succeeds first, fails once symbols are
// removed, and would succeed again after a restore. With two functions gone the error names just
// one, CFDictionaryCreate.
TEST_F(Bridge, CoreFoundationTableNamesTheFirstMissingMember) {
    auto api = apple::cf_api();
    ASSERT_TRUE(api) << api.error();
    EXPECT_NE(api->kCFBooleanTrue, nullptr);
    EXPECT_NE(api->kCFBooleanTrue, api->kCFBooleanFalse);
    EXPECT_NE(api->kCFTypeDictionaryKeyCallBacks, nullptr);
    fake::remove_symbol("CoreFoundation", "CFDictionaryCreate");
    fake::remove_symbol("CoreFoundation", "CFArrayGetCount");
    auto without = apple::cf_api();
    ASSERT_FALSE(without);
    EXPECT_EQ(without.error(), "CoreFoundation lacks CFDictionaryCreate");
    fake::restore_all();
    // The functions are back, so the error can only come from the constant: data symbols are
    // required as strictly as functions.
    fake::remove_symbol("CoreFoundation", "kCFBooleanFalse");
    EXPECT_EQ(apple::cf_api().error(), "CoreFoundation lacks kCFBooleanFalse");
}

TEST_F(Bridge, OnceResolvedTablesAreAllOrNothing) {
    // The camera-frame table misses its last member on first use: it stays
    // absent for the process, also once the symbol is back.
    fake::remove_symbol("CoreVideo", "CVPixelBufferGetHeight");
    // This has to be the first media_api() call in the process. The result is kept, so a table
    // resolved earlier would not notice the removed symbol, and after this test the table stays
    // null for whatever runs later in the same process.
    EXPECT_EQ(apple::media_api(), nullptr);
    fake::restore_all();
    EXPECT_EQ(apple::media_api(), nullptr);
    // Complete tables resolve once and keep their members in order.
    const apple::HidApi* hid = apple::hid_api();
    ASSERT_NE(hid, nullptr);
    EXPECT_EQ(hid, apple::hid_api());
    // Comparing a member with a direct lookup of its own name catches a table whose entries are
    // shifted against its list of names, which a null check would miss.
    EXPECT_EQ(hid->IOHIDDeviceClose, apple::sym("IOKit", "IOHIDDeviceClose"));
    EXPECT_EQ(hid->IOHIDDeviceScheduleWithRunLoop, apple::sym("IOKit", "IOHIDDeviceScheduleWithRunLoop"));
    const apple::ServiceApi* service = apple::service_api();
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->IOServiceGetMatchingService, apple::sym("IOKit", "IOServiceGetMatchingService"));
}

}  // namespace
}  // namespace appletest

namespace appletest {
namespace {

// The HID reader's guard stops the reader's run loop, closes the device when
// IOKit's HID table is there, and releases the report store last.
TEST_F(Bridge, HidReaderGuardStopsItsLoopAndClosesOnlyWithTheTable) {
    // Without the table there is nothing to close the device with, but the loop must still be
    // stopped and the report store still released, so both ways are run through the same checks.
    for (bool with_table : {true, false}) {
        // The reader publishes its run loop here, and the main thread spins until it is non-null,
        // because the guard needs the loop of the other thread and not its own.
        std::atomic<rt::CFRunLoopRef> loop{nullptr};
        std::thread reader([&] {
            loop = rt::CFRunLoopGetCurrent();
            rt::CFRunLoopRun();
        });
        while (!loop.load()) std::this_thread::yield();
        // The shared pointer is moved into the guard, which leaves the guard as its only owner.
        // The weak pointer then shows the release: alive inside the scope, expired after it.
        auto reports = std::make_shared<int>(0);
        std::weak_ptr<int> watch = reports;
        int device = 0;
        const apple::HidApi* api = with_table ? apple::hid_api() : nullptr;
        if (with_table) {
            ASSERT_NE(api, nullptr);
        }
        // Drops the calls recorded so far, so the list compared at the end of the round holds only
        // what the guard did.
        fake::take_calls();
        {
            apple::HidReaderGuard guard(std::move(reports), &device, loop.load(), api);
            EXPECT_FALSE(watch.expired());
        }
        // The join comes after the guard's scope, since only its destructor stops the loop. If it
        // did not, the test would hang here.
        reader.join();  // the run loop was stopped
        EXPECT_TRUE(watch.expired());
        EXPECT_EQ(fake::take_calls(),
                  with_table ? std::vector<std::string>{"IOHIDDeviceClose device 0"} : std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace appletest
