// The fake frameworks of the device backends (status bar, menus, images,
// windows, the share picker and print operations of AppKit; PDFKit;
// UserNotifications; LocalAuthentication; the main bundle; CoreBluetooth;
// the capture classes of AVFoundation; AudioToolbox and CoreAudio;
// CoreLocation; the speech classes; IOKit's registry), and the hooks
// through which tests play the user and the platform: clicks, menu
// choices, notification clicks, share choices and delivered events.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "device/apple/frameworks.h"

namespace tavun::device::apple::fake {

void install_appkit_devices(Symbols& s);
void install_foundation_devices(Symbols& s);
void install_pdfkit(Symbols& s);
void install_user_notifications(Symbols& s);
void install_local_authentication(Symbols& s);
void install_avfoundation_capture(Symbols& s);
void install_coremedia_frames(Symbols& s);
void install_corevideo_frames(Symbols& s);
void install_audio_toolbox(Symbols& s);
void install_core_audio(Symbols& s);
void install_core_bluetooth(Symbols& s);
void install_foundation_uuid(Symbols& s);
void install_speech_synthesis(Symbols& s);
void install_speech(Symbols& s);
void install_avfaudio(Symbols& s);
void install_core_location(Symbols& s);
void install_iokit_registry(Symbols& s);

// Runs `work` later on the fakes' own completion queue (the platform's
// threads that answer completion handlers).
void later(void (*work)(void*), void* context);
// Waits until the completion queue has run what it holds now.
void settle_later();
// Calls a block of the given arguments (a copy is made and released).
template <class... A>
void call_block(void* block, A... args) {
    auto* b = static_cast<rt::BlockLayout*>(block);
    reinterpret_cast<void (*)(void*, A...)>(b->invoke)(block, args...);
}

// ---- AppKit ----
// Plays a click on a status bar button: the current event is of `type`
// (0 none) with `clicks` clicks while the button's action runs.
void click(rt::id button, unsigned long type, long clicks);
struct MenuEntry {
    std::string title;
    long tag = 0;
    bool separator = false, enabled = true;
    long state = 0;
    rt::id submenu = nullptr;
    rt::id item = nullptr;
};
std::vector<MenuEntry> menu_entries(rt::id menu);
// Chooses a menu item: its action goes to its target.
void choose(rt::id item);
std::string button_title(rt::id button);
// Picks a service of the latest share picker (none: the picker is closed).
void share_choose(std::optional<std::string> service_title);

// ---- UserNotifications ----
// Clicks the notification of that identifier: the centre's delegate gets
// the response; true when the delegate called the completion handler.
bool notification_click(const std::string& identifier);
// The presentation options the delegate answers for a notification.
unsigned long notification_will_present();
// An error object of that code and text (+0).
rt::id coded_error(long code, const std::string& text);

// ---- AVFoundation capture ----
// Video devices come from the list "av.devices", each "uid|name|position".
// A frame as a capture session delivers it.
struct Frame {
    size_t width = 0, height = 0, row_bytes = 0;
    uint32_t format = 0x42475241;  // 'BGRA'
    std::vector<uint8_t> bytes;    // row_bytes x height
    bool null_base = false;
    bool no_image = false;  // a sample buffer without an image buffer
};
// Hands the frame to the delegate of every live video output, each on its
// own queue; the number of outputs reached. `wait_delivered` waits until
// those queues have run what was handed to them.
size_t deliver_frame(const Frame& frame);
void wait_delivered();
size_t live_outputs();

// ---- AudioToolbox ----
// A started input queue's thread fills the buffers enqueued to it, one every
// "aq.period_ms" (default 1), each full with the sample value "aq.sample",
// until it has filled "aq.feed" buffers; `wait_fed` waits for that.
bool wait_fed();
void reset_fed();
// Input queues made and not yet disposed.
size_t input_queues();

// ---- CoreBluetooth ----
// Script: "cb.auth" (CBManager's authorization, default 3), "cb.state" (the
// manager's state, default 5), "cb.state.silent" (no state is reported),
// "cb.connect.error", "cb.services.error", "cb.read.error",
// "cb.write.error", "cb.notify.error" (error texts, empty for none), the
// list "cb.retrievable" (identifiers the system knows without a scan).
struct GattCharacteristic {
    std::string uuid;
    unsigned long properties = 0;
    std::string value;
};
struct GattService {
    std::string uuid;
    std::vector<GattCharacteristic> characteristics;
};
// A peripheral the fake radio knows (kept for the process).
rt::id ble_peripheral(const std::string& identifier, const std::string& name, std::vector<GattService> services);
// An advertisement of the peripheral, delivered on the manager's queue.
void ble_advertise(rt::id peripheral, std::optional<std::string> local_name, std::vector<std::string> service_uuids,
                   std::string manufacturer_data, long rssi);
// A value update of the characteristic (a notification, or an error).
void ble_value(rt::id peripheral, const std::string& characteristic_uuid, const std::string& value,
               std::optional<std::string> error);
void ble_disconnected(rt::id peripheral);
// The manager reports its state ("cb.state") again.
void ble_state_changed();
// Waits until the manager's queue has run what it holds now (twice, so
// what those tasks queued has run too).
void ble_settle();

// ---- speech ----
// Voices from the list "av.voices", each "identifier|name|language". The
// synthesizer keeps what it was asked to speak until `speech_end` reports
// the oldest utterance finished (or cancelled).
bool speech_end(bool cancelled);
// Script: "sf.status" (authorization), "sf.grant" (the status a request
// answers and leaves), "sf.unsupported" (a locale without a recognizer),
// "sf.unavailable", "sf.ondevice", "ae.fail" (the audio engine's start error).
// The latest recognition task's result handler gets a result or an error.
void recognition_result(const std::string& text, bool final);
void recognition_error(const std::string& text);
// The microphone tap hands the request a buffer; false without a tap.
bool tap_buffer();

// ---- CoreLocation ----
// Script: "cl.status" (the authorization status), "cl.off" (Location
// Services switched off), "cl.grant" (the status a when-in-use request
// leads to, reported to the delegate), the list "cl.events" (what
// starting updates reports, in order, on the main queue: "fix" followed by
// locations "lat,lon,hacc,vacc,alt,speed,course,seconds" joined by ";",
// or "error CODE TEXT").

// ---- IOKit ----
// A registry entry of a class with text and number properties and an
// optional parent (0 none); its handle. `iokit_clear` empties the registry.
struct Property {
    std::string key;
    std::optional<std::string> text;
    std::optional<int64_t> number;
};
uint32_t iokit_entry(const std::string& class_name, std::vector<Property> properties, uint32_t parent = 0,
                     uint64_t entry_id = 0);
void iokit_clear();
// Objects handed out and not released (iterators and entries).
long iokit_unreleased();
// Script: "hid.create.fail", "hid.open.status", "hid.set.status",
// "hid.get.status", "hid.feature" (the bytes a feature read answers).
// An input report of the latest opened HID device, delivered on its reader
// thread's run loop; false before the device is scheduled.
bool hid_input(const std::string& report);
// Waits until the reader's run loop has run what was handed to it.
bool hid_settle();

}  // namespace tavun::device::apple::fake
