// device/misc: the Notification/Notifications, Biometric, Share and
// Haptics/Vibration classes, one routine dispatching on class and method.
//
// In virtual-device mode each class logs what it would have done and answers
// from the simulated values ("notification.click", "biometric.available",
// "biometric"), delivering callbacks through virtual timers. Outside it a
// notification goes to org.freedesktop.Notifications on the session bus
// (DBUS_SESSION_BUS_ADDRESS); without a session bus or that service the show
// fails with `NO_NOTIFICATIONS`; a notification shown with a callback
// offers the service's default action, and its click posts the callback
// with the notification's number (its close releases the callback). This
// platform has no biometric sensor, share sheet or haptic engine of its own: the biometry kind is "none", a verify
// posts (false, `NO_BIOMETRICS`), a share fails with `NO_SHARING`, and
// haptics answer false. A platform's own services, when set
// (`set_platform`), take the notifications, biometrics and shares instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "device/events.h"
#include "device/hub.h"

namespace tavun::device::misc {

inline constexpr std::string_view NO_NOTIFICATIONS = "Notifications are unavailable: no notification service on the session bus";
inline constexpr std::string_view NO_BIOMETRICS = "Biometric authentication is unavailable";
inline constexpr std::string_view NO_SHARING = "Sharing is unavailable on this platform";

// The platform's services (the Apple bridge's when its platform is present).
struct PlatformMisc {
    // None when shown, else the error; a click posts on_click(id).
    std::optional<std::string> (*notify)(uint64_t id, const std::string& title, const std::string& body,
                                         std::optional<Callback> on_click);
    bool (*notifications_available)();
    std::string (*biometry_kind)();  // "none" when there is nothing to verify with
    // Posts callback(ok, message or null).
    void (*verify)(const std::string& reason, std::optional<Callback> callback);
    // kind 0 text, 1 link, 2 file; posts callback(chosen, service or null).
    std::optional<std::string> (*share)(int kind, const std::string& item, std::optional<Callback> callback);
};
// Null goes back to this platform's own answers. The pointer must outlive its use.
void set_platform(const PlatformMisc* platform);
// Whether notifications can be shown: the platform's answer, else whether
// a notification service owns its name on the session bus.
bool notifications_present();

Answer call_static(std::string_view cls, std::string_view method, Args args);
// The static methods call_static takes on the class, lower case: the one
// at `index`, null past the last.
const char* static_method_at(std::string_view cls, size_t index);

// Shows a notification on the session bus service (outside virtual mode):
// its click posts `on_click` with `id`. None, or the failure text.
std::optional<std::string> show(int64_t id, const std::string& title, const std::string& body,
                                std::optional<Callback> on_click);

}  // namespace tavun::device::misc
