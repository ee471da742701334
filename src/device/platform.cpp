#include "device/platform.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "device/audio.h"
#include "device/ble.h"
#include "device/camera.h"
#include "device/location.h"
#include "device/misc.h"
#include "device/print.h"
#include "device/speech.h"
#include "device/recognizer.h"
#include "device/v4l2.h"
#include "gc/fibers/fibers.h"

namespace tavun::device::platform {

namespace {

struct MainQueue {
    std::mutex lock;
    std::deque<std::function<void()>> work;
};
MainQueue& main_queue() {
    static auto* q = new MainQueue;
    return *q;
}

// A fiber is never the main thread, not even while its context runs on the
// main thread's processor thread.
bool on_main_thread() {
    return static_cast<pid_t>(syscall(SYS_gettid)) == getpid() && !gc::fibers::t_runs_fiber;
}

std::atomic<const PlatformAnswers*> g_answers{nullptr};

}  // namespace

void set_answers(const PlatformAnswers* answers) { g_answers.store(answers); }

bool capability(std::string_view name) {
    if (const PlatformAnswers* a = g_answers.load()) return a->capability(name);
    static constexpr std::string_view PRESENT[] = {
        "usb", "hid", "tray", "share", "serial", "openurl", "barcode", "clipboard", "filedialog",
    };
    for (std::string_view p : PRESENT)
        if (name == p) return true;
    // The families' own probes, which their isAvailable answers too.
    if (name == "print") return print::present();
    if (name == "speech") return speech::present();
    if (name == "notification") return misc::notifications_present();
    if (name == "camera" || name == "videorecording") return camera::present();
    if (name == "microphone") return audio::input_present();
    if (name == "location") return location::service_present();
    if (name == "bluetooth") return ble::current_state() != "unsupported";
    if (name == "speechrecognition") return recognizer::available(recognizer::system_locale());
    // No biometric reader, compass, motion sensors or vibration here.
    return false;
}

std::string permission_status(std::string_view kind) {
    if (const PlatformAnswers* a = g_answers.load()) return a->permission_status(kind);
    if (kind == "photos" || kind == "biometric") return "granted";
    // Nothing here asks the user: a device the process can use is granted,
    // one it is refused is denied, and without the device or its service
    // the question has no answer.
    auto there = [](bool present) { return std::string(present ? "granted" : "unsupported"); };
    if (kind == "camera") return camera::present() ? "granted" : v4l2::refused() ? "denied" : "unsupported";
    if (kind == "microphone") return there(audio::input_present());
    if (kind == "speech") return there(recognizer::available(recognizer::system_locale()));
    if (kind == "location") return there(location::service_present());
    if (kind == "notifications") return there(misc::notifications_present());
    if (kind == "bluetooth") {
        const std::string state = ble::current_state();
        if (state == "unauthorized") return "denied";
        return there(state != "unsupported");
    }
    return "unsupported";
}

void ask(std::vector<std::string> kinds, std::optional<Callback> callback) {
    if (const PlatformAnswers* a = g_answers.load()) {
        a->ask(std::move(kinds), std::move(callback));
        return;
    }
    DMap answers;
    for (std::string& kind : kinds) {
        bool granted = permission_status(kind) == "granted";
        answers.emplace_back(std::move(kind), DVal(granted));
    }
    post_opt(callback, DList{DVal::map(std::move(answers))});
}

void post_main(std::function<void()> work) {
    {
        MainQueue& q = main_queue();
        std::lock_guard<std::mutex> g(q.lock);
        q.work.push_back(std::move(work));
    }
    wake();
}

size_t main_pending() {
    MainQueue& q = main_queue();
    std::lock_guard<std::mutex> g(q.lock);
    return q.work.size();
}

}  // namespace tavun::device::platform

namespace tavun::device {

void pump() {
    if (!platform::on_main_thread()) return;
    std::deque<std::function<void()>> now;
    {
        platform::MainQueue& q = platform::main_queue();
        std::lock_guard<std::mutex> g(q.lock);
        now.swap(q.work);
    }
    // Work queued by this work waits for the next pump.
    for (auto& w : now) w();
}

}  // namespace tavun::device
