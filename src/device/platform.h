// device/platform: the platform side of the hub on a machine without the
// Apple frameworks: the capability table, the permission statuses and the
// permission asker, and the main-thread completion queue that `pump` runs.
//
// Without the Apple frameworks the answers are this machine's: the
// capabilities that need no hardware probe are present; cameras (and video
// recording) when the camera list has an entry, the microphone when the
// default capture device opens, location when GeoClue runs, Bluetooth
// unless BlueZ's state is "unsupported", speech recognition when the
// user's locale has a model; biometrics and the motion sensors are absent.
// Nothing asks the user, so a permission kind is "granted" when its device
// or service is there, "denied" for Bluetooth that is "unauthorized" and a
// camera whose device node the process may not open, "unsupported"
// otherwise; "photos" and "biometric" are "granted". No kind is ever
// "prompt", so the asker answers every request before it returns. Headless
// runs use virtual-device mode instead (device/virtual.h).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/events.h"

namespace tavun::device::platform {

// Whether the machine offers the capability (name already lower case).
bool capability(std::string_view name);
// The status word of a permission kind.
std::string permission_status(std::string_view kind);
// Asks the kinds one after the other and posts the map kind => granted to
// the callback (nothing without one); returns at once.
void ask(std::vector<std::string> kinds, std::optional<Callback> callback);

// The platform's own answers (the Apple bridge's capability table,
// statuses and permission queue when its platform is present); null goes
// back to the answers above.
struct PlatformAnswers {
    bool (*capability)(std::string_view name);
    std::string (*permission_status)(std::string_view kind);
    void (*ask)(std::vector<std::string> kinds, std::optional<Callback> callback);
};
// The pointer must outlive its use.
void set_answers(const PlatformAnswers* answers);

// The main-thread completion queue: work the platform binds to the main
// thread (its completion handlers), queued from any thread.
void post_main(std::function<void()> work);
size_t main_pending();

}  // namespace tavun::device::platform

namespace tavun::device {

// Runs, on the process's main thread, the completions queued so far, once,
// without waiting (on any other thread it does nothing).
void pump();

}  // namespace tavun::device
