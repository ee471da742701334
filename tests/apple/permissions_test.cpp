// Capabilities, permission statuses and the permission request queue
// against fake AVFoundation and scripted family backends.
#include <atomic>
#include <mutex>
#include <thread>

#include "apple_support.h"
#include "device/apple/permissions.h"
#include "device/device_support.h"

namespace appletest {
namespace {

using tavun::device::DVal;

// Checks capability lookup, permission statuses and permission requests by scripting two sources:
// the hooks in the shared Families object and the fake's "av." keys. A request goes in as a list
// of kinds and comes back as one map of kind to bool, either before the call returns or later
// through the main run loop, which the fixture's request() pumps. map_text flattens that map in
// its own order, so one string comparison covers keys, values and order. The last tests follow the
// map to a script callback through the event queue, and check the slots that completions fill from
// other threads.
std::string map_text(const DVal& map) {
    std::string s;
    for (auto& [k, v] : *map.as<tavun::device::DMap>()) s += k + "=" + (*v.as<bool>() ? "true" : "false") + " ";
    return s;
}

class Permissions : public Bridge {
protected:
    void SetUp() override {
        Bridge::SetUp();
        // Families is reached by reference and outlives a test, so each test starts from default
        // hooks and sets just the ones it needs.
        apple::families() = apple::Families{};
    }
    void TearDown() override {
        // Hooks set by a test may capture its locals by reference, and those are gone by now. They
        // are dropped before the bridge is torn down, so no later call can reach them.
        apple::families() = apple::Families{};
        Bridge::TearDown();
    }
    // Requests the kinds and waits for the map on the main run loop.
    std::string request(std::vector<std::string> kinds) {
        // Stays empty until delivery, so the wait below works whether the map arrives inside the
        // call or from a later run loop turn.
        std::optional<DVal> got;
        apple::request_permissions_to(std::move(kinds), [&](DVal map) {
            delivered_on_main = apple::is_main_thread();
            got = std::move(map);
        });
        EXPECT_TRUE(run_main_until([&] { return got.has_value(); }));
        // An empty map gives an empty string, so "none" marks a missing delivery without being
        // mistaken for one.
        return got ? map_text(*got) : "none";
    }
    bool delivered_on_main = false;
};

TEST_F(Permissions, CapabilitiesFollowTheTableAndTheFamilies) {
    for (const char* name : {"usb", "hid", "tray", "share", "print", "speech", "serial", "openurl", "barcode",
                             "clipboard", "filedialog", "notification"})
        EXPECT_TRUE(apple::capability(name)) << name;
    // With default hooks these are all refused. "Print" fails where "print" passed above, so names
    // are matched by case.
    for (const char* name : {"camera", "videorecording", "microphone", "location", "bluetooth", "biometric",
                             "speechrecognition", "compass", "vibration", "Print", "gyroscope"})
        EXPECT_FALSE(apple::capability(name)) << name;
    apple::Families& f = apple::families();
    // One camera is enough to turn on both "camera" and "videorecording".
    f.camera_count = [] { return size_t{1}; };
    f.audio_available = [] { return true; };
    // A radio that is switched off still counts as a capability; the state "unsupported" further
    // down is what takes it away.
    f.ble_state = [] { return std::string("off"); };
    EXPECT_TRUE(apple::capability("camera"));
    EXPECT_TRUE(apple::capability("videorecording"));
    EXPECT_FALSE(apple::capability("Camera"));
    EXPECT_TRUE(apple::capability("microphone"));
    EXPECT_TRUE(apple::capability("bluetooth"));
    f.ble_state = [] { return std::string("unsupported"); };
    EXPECT_FALSE(apple::capability("bluetooth"));
}

TEST_F(Permissions, StatusesComeFromAVFoundationAndTheFamilies) {
    // The keys end in AVFoundation's media type codes, "vide" and "soun". The values are its
    // authorization statuses: 0 not determined, 1 restricted, 2 denied, 3 authorized.
    fake::set("av.status.vide", 3);
    fake::set("av.status.soun", 2);
    EXPECT_EQ(apple::permission_status("camera"), "granted");
    EXPECT_EQ(apple::permission_status("microphone"), "denied");
    fake::set("av.status.soun", 1);  // restricted
    EXPECT_EQ(apple::permission_status("microphone"), "denied");
    fake::set("av.status.vide", 0);
    EXPECT_EQ(apple::permission_status("camera"), "prompt");
    // Photos and biometric are granted with no hook set, while location without its hook reads the
    // same as an unknown kind.
    EXPECT_EQ(apple::permission_status("photos"), "granted");
    EXPECT_EQ(apple::permission_status("biometric"), "granted");
    EXPECT_EQ(apple::permission_status("location"), "unsupported");
    EXPECT_EQ(apple::permission_status("fingerprint"), "unsupported");
    apple::families().location_status = [] { return std::string("denied"); };
    EXPECT_EQ(apple::permission_status("location"), "denied");
    // Without the capture-device class, camera and microphone are unsupported.
    fake::remove_symbol("AVFoundation", "AVCaptureDevice");
    // The scripted status for video is still 0, which gave "prompt" above, so the missing class
    // takes precedence over any status.
    EXPECT_EQ(apple::permission_status("camera"), "unsupported");
    EXPECT_EQ(apple::permission_status("microphone"), "unsupported");
}

TEST_F(Permissions, KindsAreTheStringFormsOfTheList) {
    using tavun::device::DList;
    EXPECT_EQ(apple::kinds_of(DVal("camera")), (std::vector<std::string>{"camera"}));
    // Null, the bool and the nested list are dropped, and the numbers become text, so six entries
    // yield three kinds.
    EXPECT_EQ(apple::kinds_of(DVal(DList{DVal("a"), DVal(), DVal(true), DVal(7), DVal(DList{}), DVal(1.5)})),
              (std::vector<std::string>{"a", "7", "1.5"}));
}

TEST_F(Permissions, KindsWithoutPromptArePostedBeforeReturning) {
    std::optional<DVal> got;
    // No kind here needs a prompt, so the callback has run by the next line without the run loop
    // being pumped. The unknown kind stays in the map as false.
    apple::request_permissions_to({"photos", "biometric", "fingerprint"}, [&](DVal map) { got = std::move(map); });
    ASSERT_TRUE(got);
    EXPECT_EQ(map_text(*got), "photos=true biometric=true fingerprint=false ");
    // Cleared so that the next assertion cannot pass on the first map. An empty list must still
    // deliver, with an empty map.
    got.reset();
    apple::request_permissions_to({}, [&](DVal map) { got = std::move(map); });
    ASSERT_TRUE(got);
    EXPECT_EQ(map_text(*got), "");
}

TEST_F(Permissions, PromptsRunOneAfterAnotherWithLaterStepsOnTheMainQueue) {
    // Status 0 makes both media types prompt; the grant keys then answer yes for video and no for
    // sound.
    fake::set("av.status.vide", 0);
    fake::set("av.grant.vide", 1);
    fake::set("av.status.soun", 0);
    fake::set("av.grant.soun", 0);
    std::mutex lock;
    std::vector<std::string> steps;
    std::string location = "prompt";
    apple::Families& f = apple::families();
    // The status hook and the answering thread both touch location, so each takes the lock.
    f.location_status = [&] {
        std::lock_guard<std::mutex> g(lock);
        steps.push_back(std::string("location status on ") + (apple::is_main_thread() ? "main" : "other"));
        return location;
    };
    std::thread answering;
    f.location_request = [&](apple::Continuation cont) {
        steps.push_back("location prompt");
        // The family answers on a thread of its own.
        answering = std::thread([&, cont] {
            {
                // The lock is released before cont runs, so a status read set off by the
                // continuation could not block on it.
                std::lock_guard<std::mutex> g(lock);
                location = "granted";
            }
            cont(true);
        });
    };
    std::string map = request({"camera", "photos", "location", "microphone", "fingerprint"});
    // A std::thread that is still joinable when destroyed ends the process.
    answering.join();
    EXPECT_EQ(map, "camera=true photos=true location=true microphone=false fingerprint=false ");
    EXPECT_TRUE(delivered_on_main);
    // Location status is read just once, so its true in the map comes from the answer given to the
    // continuation, not from a second read.
    EXPECT_EQ(steps, (std::vector<std::string>{"location status on main", "location prompt"}));
    // The sound status is read after the video request, which shows that each kind is examined in
    // its turn rather than all up front.
    EXPECT_EQ(fake::calls(), (std::vector<std::string>{
                                 "AVCaptureDevice authorizationStatusForMediaType: vide",
                                 "AVCaptureDevice requestAccessForMediaType: vide",
                                 "AVCaptureDevice authorizationStatusForMediaType: soun",
                                 "AVCaptureDevice requestAccessForMediaType: soun",
                             }));
}

TEST_F(Permissions, DeniedKindsAreNotAskedAgain) {
    fake::set("av.status.vide", 2);
    int prompts = 0;
    apple::Families& f = apple::families();
    f.location_status = [] { return std::string("prompt"); };
    // Answers before returning, so the queue must also cope with a continuation that runs inside
    // the request hook.
    f.location_request = [&](apple::Continuation cont) {
        ++prompts;
        cont(false);
    };
    EXPECT_EQ(request({"camera", "location"}), "camera=false location=false ");
    EXPECT_EQ(prompts, 1);
    for (const std::string& c : fake::calls()) EXPECT_EQ(c.find("requestAccess"), std::string::npos) << c;
}

TEST_F(Permissions, WithoutDeliveryEveryPromptIsStillAsked) {
    fake::set("av.status.vide", 0);
    apple::request_permissions_to({"camera"}, nullptr);
    // With no callback to wait for, the call log is the only sign that the prompt was made.
    EXPECT_TRUE(run_main_until([] {
        for (const std::string& c : fake::calls())
            if (c == "AVCaptureDevice requestAccessForMediaType: vide") return true;
        return false;
    }));
    // Let the continuation's step run; it posts nothing.
    rt::CFRunLoopRunInMode(rt::kCFRunLoopDefaultMode, 0.05, rt::NO);
}

// The script's callback gets the map through the device event queue, after
// a prompt answered on the platform's thread.
class PermissionsToScript : public Permissions {
protected:
    static void SetUpTestSuite() { devtest::register_callbacks(); }
    devtest::ThreadHeap heap{false};
};

TEST_F(PermissionsToScript, TheMapReachesTheCallbackAsAnEvent) {
    fake::set("av.status.vide", 0);
    devtest::t_calls.clear();
    DVal returned = apple::request_permissions({"photos", "camera"}, devtest::capture("dev_record1"));
    EXPECT_EQ(returned.kind(), DVal::NUL);
    // Photos is already decided, but the map is held back until every kind has its answer, so no
    // event is queued yet.
    EXPECT_EQ(tavun::device::drain(), 0u);  // the camera prompt is still open
    size_t delivered = 0;
    // Pumping the run loop lets the prompt finish and queue its event; drain then runs it on this
    // thread and returns the count. Two kinds still make one event.
    EXPECT_TRUE(run_main_until([&] { return (delivered += tavun::device::drain()) > 0; }));
    EXPECT_EQ(delivered, 1u);
    EXPECT_EQ(devtest::t_calls.size(), 1u);
}

}  // namespace
}  // namespace appletest

namespace appletest {
namespace {

// Has the shape of an Objective-C method, receiver and selector first, to stand in for the getter
// of a settings object.
long settings_status(apple::id, apple::SEL) { return 2; }

TEST_F(Permissions, CompletionsFillTheSlotsFromOtherThreads) {
    apple::Class settings_class = apple::make_class(
        "TavunTestNotificationSettings", "NSObject", {apple::method("authorizationStatus", settings_status, "q@:")}, {});
    apple::id settings = apple::alloc_init(settings_class);
    tavun::device::ResultSlot<int64_t> result;
    // Joining first means the slot is filled before it is read on this thread.
    std::thread([&] { apple::notification_settings_done(result, settings); }).join();
    auto got = tavun::device::take_result(result);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::get<int64_t>(*got), 2);
    apple::release(settings);

    tavun::device::SharedAnswer slot = tavun::device::answer_slot();
    apple::Continuation cont = apple::answer_to(slot);
    EXPECT_EQ(slot.use_count(), 2);
    // The thread runs a copy while the original cont is still alive, yet the count drops to 1.
    // Copies therefore share one hold on the slot, and the first call releases it.
    std::thread([cont] { cont(true); }).join();
    EXPECT_EQ(slot.use_count(), 1);  // the continuation let go of its share
    EXPECT_EQ(tavun::device::take_answer(*slot), 1);
    // Taking the answer leaves the slot usable again. A refusal reads as 0, a grant as 1.
    apple::answer_into(*slot, false);
    EXPECT_EQ(tavun::device::take_answer(*slot), 0);
}

}  // namespace
}  // namespace appletest
