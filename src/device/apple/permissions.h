// device/apple/permissions: the capability table, the permission statuses
// and the permission request queue of the platform build.
//
// The family backends (cameras, microphone, location, Bluetooth LE,
// notifications and biometrics, speech) answer through `families()`: each
// backend fills its entries when it is built; an empty entry answers as the
// family does when its framework is missing (capability false, status
// "unsupported", never a prompt).
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "device/apple/rt.h"
#include "device/events.h"
#include "device/values.h"
#include "device/wait.h"

namespace tavun::device::apple {

// Called exactly once with the granted flag, on whatever thread answers.
using Continuation = std::function<void(bool)>;

struct Families {
    std::function<size_t()> camera_count;          // camera::list
    std::function<bool()> audio_available;         // audio::available
    std::function<bool()> geo_services_enabled;    // geo::services_enabled
    std::function<std::string()> ble_state;        // ble::state
    std::function<bool()> hello_available;         // notify::hello_available
    std::function<bool()> recognizer_available;    // sapi::recognizer_available
    std::function<std::string()> speech_status;    // sapi::authorization
    std::function<std::string()> location_status;  // geo::authorization
    std::function<std::string()> bluetooth_status; // ble::authorization
    std::function<std::string()> notifications_status;
    std::function<void(Continuation)> speech_request;  // sapi::request_authorization
    std::function<void(Continuation)> location_request;
    std::function<void(Continuation)> bluetooth_request;
    std::function<void(Continuation)> notifications_request;
};
// Filled before any device call (backends at start, tests before asking).
Families& families();

bool capability(std::string_view name);
std::string permission_status(std::string_view kind);
// "prompt", "granted" or "denied" from AVCaptureDevice; "unsupported"
// without AVFoundation or the class.
std::string media_status(const char* media_type_symbol);

// The kinds of a request: one kind, or the string forms of a list's
// elements (elements without one are skipped).
std::vector<std::string> kinds_of(const DVal& value);

// Where the answer map goes (empty: nowhere).
using Delivery = std::function<void(DVal)>;
struct RequestState {
    std::string kind;
    std::vector<std::pair<std::string, bool>> answers;
    std::deque<std::string> rest;
    Delivery deliver;
};
// One step of the queue: answers what needs no prompt at once, asks the
// first kind that does and returns; its continuation queues the next step
// on the main queue.
void ask_next(RequestState state);
// Starts a request on the calling thread; null at once, the map later.
DVal request_permissions(std::vector<std::string> kinds, std::optional<Callback> callback);
void request_permissions_to(std::vector<std::string> kinds, Delivery deliver);

// Completions the family backends use while the script thread waits.
// The body of the notification-settings completion: the settings'
// `authorizationStatus` into the slot, waking the waiting thread.
void notification_settings_done(ResultSlot<int64_t>& slot, rt::id settings);
// A yes/no answer into a borrowed slot.
void answer_into(AnswerSlot& slot, bool granted);
// A continuation that owns a share of the slot, stores the answer and then
// lets go of its share.
Continuation answer_to(SharedAnswer slot);

}  // namespace tavun::device::apple
