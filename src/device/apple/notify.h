// device/apple/notify: user notifications, the biometric check and the
// share picker.
//
// Inside an application bundle notifications go through UserNotifications
// (one `TavunNotificationDelegate` per process answers clicks and lets
// notifications show while the application is in front); outside one, or
// once the platform has refused this process notifications (error code 1
// to an authorization request), they are shown by `osascript`. A post
// succeeds only when the centre answers it without an error within the post
// wait (10 s): an error or no answer is a failure.
//
// All operations run on the script thread; the platform's completions and
// delegate methods only fill slots, signal the device event signal and post
// device events.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "device/apple/rt.h"
#include "device/events.h"

namespace tavun::device::apple::notify {

using Status = std::optional<std::string>;  // none on success, else the error text

inline constexpr int64_t STATUS_WAIT_MS = 5000;
inline constexpr int64_t POST_WAIT_MS = 10000;
inline constexpr int64_t PROMPT_WAIT_MS = 600000;
inline constexpr long AUTHORIZATION_OPTIONS = 7;  // badge, sound, alert
inline constexpr unsigned long PRESENTATION_OPTIONS = 26;  // banner, list, sound

bool bundled();
// The notification centre (nil outside a bundle or without the framework);
// the first centre obtained gets the delegate.
rt::id center();
// "prompt", "denied" or "granted".
std::string authorization();
void request_authorization(std::function<void(bool)> answer);
Status show_notification(uint64_t id, std::string_view title, std::string_view body, std::optional<Callback> on_click);
Status osascript_notification(std::string_view title, std::string_view body);
// The script text `osascript` runs for a notification.
std::string osascript_script(std::string_view title, std::string_view body);
std::string identifier(uint64_t id);
bool fallback_active();
void call_block0(void* block);

// Delegate methods and completions (the platform calls them).
void on_notification_response(rt::id self, rt::SEL cmd, rt::id center, rt::id response, void* completion);
void on_will_present(rt::id self, rt::SEL cmd, rt::id center, rt::id notification, void* completion);
void on_share_chosen(rt::id self, rt::SEL cmd, rt::id picker, rt::id service);

// Biometrics.
rt::id la_context();
bool hello_available();
// "touchid", "faceid", "opticid", "password" or "none".
std::string biometry_kind();
// Posts callback(ok, message or null) once the platform answers.
void hello_verify(std::string_view reason, std::optional<Callback> callback);

// Sharing: kind 0 text, 1 link, 2 file path. Posts callback(chosen, title or
// null) when the user picks a service or closes the picker. A link the
// platform does not take as a URL is shared as its text.
enum class ShareKind : uint8_t { TEXT = 0, LINK = 1, FILE = 2 };
Status share(ShareKind kind, std::string_view text, std::optional<Callback> callback);

// For tests: the post wait (POST_WAIT_MS unless changed), the click entries
// held, and a reset of the fallback flag and the tables.
void set_post_wait_ms(int64_t ms);
size_t click_entries();
void reset_for_tests();

}  // namespace tavun::device::apple::notify
