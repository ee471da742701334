// Capabilities, permission statuses and the permission request queue.
#include "device/apple/permissions.h"

#include <memory>

#include "device/apple/bridge.h"
#include "device/apple/loader.h"

namespace tavun::device::apple {

// Answers capability and permission questions by name through one table of functions, and works
// through requests for several permissions one prompt at a time. The table is made on first use,
// never freed and has no lock, so it must be filled before other code reads it. A request enters
// through request_permissions or request_permissions_to, which pass a RequestState to ask_next.
// That settles the kinds needing no prompt and moves the state into a continuation for the first
// that does; the answer queues the next step on the main queue, which must therefore be drained
// for the request to finish. The last step delivers the map.
Families& families() {
    static auto* f = new Families;  // for the process
    return *f;
}

bool capability(std::string_view name) {
    static constexpr std::string_view PRESENT[] = {
        "usb",    "hid",     "tray",    "share",     "print",      "speech",
        "serial", "openurl", "barcode", "clipboard", "filedialog", "notification",
    };
    for (std::string_view p : PRESENT)
        if (name == p) return true;
    // Each entry is tested before its call, because calling an empty std::function throws.
    Families& f = families();
    if (name == "camera" || name == "videorecording") return f.camera_count && f.camera_count() > 0;
    if (name == "microphone") return f.audio_available && f.audio_available();
    if (name == "location") return f.geo_services_enabled && f.geo_services_enabled();
    // Any state but "unsupported" counts, so true says nothing about permission.
    if (name == "bluetooth") return f.ble_state && f.ble_state() != "unsupported";
    if (name == "biometric") return f.hello_available && f.hello_available();
    if (name == "speechrecognition") return f.recognizer_available && f.recognizer_available();
    return false;
}

std::string media_status(const char* media_type_symbol) {
    Class device = fcls("AVFoundation", "AVCaptureDevice");
    if (!device) return "unsupported";
    long status = send<long>(device, "authorizationStatusForMediaType:", const_str("AVFoundation", media_type_symbol));
    // 0 is "not determined" and 3 "authorized"; 1 (restricted) and 2 (denied) both become
    // "denied", since no prompt can change them.
    if (status == 0) return "prompt";
    return status == 3 ? "granted" : "denied";
}

namespace {
std::string status_of(const std::function<std::string()>& family) { return family ? family() : "unsupported"; }
}  // namespace

std::string permission_status(std::string_view kind) {
    Families& f = families();
    if (kind == "camera") return media_status("AVMediaTypeVideo");
    if (kind == "microphone") return media_status("AVMediaTypeAudio");
    if (kind == "speech") return status_of(f.speech_status);
    if (kind == "location") return status_of(f.location_status);
    if (kind == "bluetooth") return status_of(f.bluetooth_status);
    if (kind == "notifications") return status_of(f.notifications_status);
    // These kinds have no prompt here, so ask_next answers them true at once.
    if (kind == "photos" || kind == "biometric") return "granted";
    return "unsupported";
}

std::vector<std::string> kinds_of(const DVal& value) {
    std::vector<std::string> kinds;
    if (value.kind() != DVal::LIST) {
        if (auto s = value.str()) kinds.push_back(std::move(*s));
        return kinds;
    }
    for (const DVal& item : value.list())
        if (auto s = item.str()) kinds.push_back(std::move(*s));
    return kinds;
}

namespace {

// The continuation of a prompt: the next step, with the answer added, from
// the main queue.
Continuation continue_after(RequestState state) {
    // Copies of the returned function share this one state, so copying the continuation does not
    // copy the lists.
    auto held = std::make_shared<RequestState>(std::move(state));
    return [held](bool granted) {
        RequestState next;
        next.answers = held->answers;
        next.answers.emplace_back(held->kind, granted);
        next.rest = held->rest;
        next.deliver = held->deliver;
        // The answer may come on a thread of the platform's choosing; going through the main queue
        // keeps ask_next and the delivery off that thread.
        on_queue(main_queue(), [next = std::move(next)]() mutable { ask_next(std::move(next)); });
    };
}

// Needs the AVCaptureDevice class: a message to nil does nothing, so cont would never run.
// ask_next ensures this by coming here only after media_status said "prompt".
void ask_media(const char* symbol, Continuation cont) {
    id type = const_str("AVFoundation", symbol);
    void* block = make_block<void(BOOL)>([cont = std::move(cont)](BOOL granted) { cont(granted != rt::NO); });
    Class device = fcls("AVFoundation", "AVCaptureDevice");
    send<void>(device, "requestAccessForMediaType:completionHandler:", type, block);
    rt::Block_release(block);
}

}  // namespace

// For photos, camera, speech with the camera undecided, photos is answered true in the loop, then
// the camera prompt goes out with speech still in rest. The answer to that prompt resumes with
// speech.
void ask_next(RequestState state) {
    for (;;) {
        if (state.rest.empty()) {
            DMap map;
            for (auto& [kind, granted] : state.answers) map.emplace_back(kind, DVal(granted));
            if (state.deliver) state.deliver(DVal::map(std::move(map)));
            state.deliver = nullptr;  // releases the callback
            return;
        }
        std::string kind = std::move(state.rest.front());
        state.rest.pop_front();
        std::string status = permission_status(kind);
        // "denied" and "unsupported" are both recorded as false.
        if (status != "prompt") {
            state.answers.emplace_back(std::move(kind), status == "granted");
            continue;
        }
        // Copied, not moved, because the choice of family below still reads kind. After the next
        // statement state is moved from and must not be read.
        state.kind = kind;
        Continuation cont = continue_after(std::move(state));
        Families& f = families();
        // Null for camera and microphone, which ask AVFoundation. For the other four it points to
        // a table entry that may itself be empty, hence the double test below.
        const std::function<void(Continuation)>* family = kind == "speech"          ? &f.speech_request
                                                          : kind == "location"      ? &f.location_request
                                                          : kind == "bluetooth"     ? &f.bluetooth_request
                                                          : kind == "notifications" ? &f.notifications_request
                                                                                    : nullptr;
        if (kind == "camera")
            ask_media("AVMediaTypeVideo", std::move(cont));
        else if (kind == "microphone")
            ask_media("AVMediaTypeAudio", std::move(cont));
        else if (family && *family)
            (*family)(std::move(cont));
        else
            cont(family == nullptr);  // a family that cannot ask has not granted
        return;
    }
}

void request_permissions_to(std::vector<std::string> kinds, Delivery deliver) {
    RequestState state;
    state.rest.assign(std::make_move_iterator(kinds.begin()), std::make_move_iterator(kinds.end()));
    state.deliver = std::move(deliver);
    ask_next(std::move(state));
}

DVal request_permissions(std::vector<std::string> kinds, std::optional<Callback> callback) {
    Delivery deliver;
    // Without a callback the prompts still appear; only the map is dropped.
    if (callback) deliver = [callback = std::move(*callback)](DVal map) { post_callback(callback, DList{std::move(map)}); };
    request_permissions_to(std::move(kinds), std::move(deliver));
    return DVal();
}

void notification_settings_done(ResultSlot<int64_t>& slot, rt::id settings) {
    put_result<int64_t>(slot, static_cast<int64_t>(send<long>(settings, "authorizationStatus")));
}

void answer_into(AnswerSlot& slot, bool granted) { set_answer(slot, granted); }

Continuation answer_to(SharedAnswer slot) {
    // The slot sits behind a shared pointer so that all copies of the continuation empty the same
    // holder: a second call finds it null and does nothing.
    return [held = std::make_shared<SharedAnswer>(std::move(slot))](bool granted) {
        // Moving the share out releases it when this call ends, even if the caller keeps the
        // continuation longer.
        SharedAnswer mine = std::move(*held);
        if (mine) set_answer(*mine, granted);
    };
}

}  // namespace tavun::device::apple
