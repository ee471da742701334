// The platform backends in the capability and permission table (see
// backends.h).
#include "device/apple/backends.h"

#include "codec/codec.h"
#include "device/apple/audio.h"
#include "device/audio.h"
#include "device/ble.h"
#include "device/camera.h"
#include "device/files.h"
#include "device/apple/ble.h"
#include "device/apple/camera.h"
#include "device/apple/files.h"
#include "device/apple/geo.h"
#include "device/apple/loader.h"
#include "device/apple/notify.h"
#include "device/apple/permissions.h"
#include "device/apple/print.h"
#include "device/apple/sapi.h"
#include "device/location.h"
#include "device/apple/serial.h"
#include "device/apple/tray.h"
#include "device/misc.h"
#include "device/platform.h"
#include "device/print.h"
#include "device/speech.h"
#include "device/tray.h"

namespace tavun::device::apple {
namespace {

std::variant<int64_t, std::string> print_job(const device::print::Pages& pages, const device::print::Job& job) {
    print::Options o;
    o.title = job.title;
    o.printer = job.printer;
    o.file = job.file;
    o.copies = job.copies;
    o.dialog = job.dialog;
    return print::print(pages, o);
}

std::vector<std::pair<std::string, bool>> printer_list() {
    std::vector<std::pair<std::string, bool>> out;
    for (print::Printer& p : print::printers()) out.emplace_back(std::move(p.name), p.is_default);
    return out;
}

constexpr device::print::PlatformPrint PRINTING{print_job, printer_list};

std::optional<std::string> speak(const std::string& text, const device::speech::Say& o, std::optional<Callback> done) {
    sapi::SayOptions s;
    s.lang = o.lang;
    s.voice = o.voice;
    s.file = o.file;
    s.rate = o.rate;
    s.pitch = o.pitch;
    s.volume = o.volume;
    return sapi::say(text, s, std::move(done));
}
DList voice_list() {
    DList out;
    for (sapi::Voice& v : sapi::voices())
        out.push_back(DVal::map({{"id", DVal(v.identifier)}, {"name", DVal(v.name)}, {"lang", DVal(v.language)}}));
    return out;
}
std::optional<std::string> listen(Callback on_result, const std::string& locale, std::optional<std::string> file,
                                  bool continuous, std::optional<Callback> on_end) {
    return sapi::listen(std::move(on_result), locale, std::move(file), continuous, std::move(on_end));
}

std::optional<std::string> show(uint64_t id, const std::string& title, const std::string& body,
                                std::optional<Callback> on_click) {
    return notify::show_notification(id, title, body, std::move(on_click));
}
// Notifications are always possible: through the centre or through osascript.
bool notifications_available() { return true; }
void verify(const std::string& reason, std::optional<Callback> callback) { notify::hello_verify(reason, std::move(callback)); }
std::optional<std::string> share_item(int kind, const std::string& item, std::optional<Callback> callback) {
    return notify::share(static_cast<notify::ShareKind>(kind), item, std::move(callback));
}

constexpr device::misc::PlatformMisc SERVICES{show, notifications_available, notify::biometry_kind, verify, share_item};

std::variant<device::serial::PlatformHid, std::string> open_hid(const std::string& path) {
    auto opened = serial::open_hid(path);
    if (auto* err = std::get_if<std::string>(&opened)) return *err;
    serial::HidOpened& h = std::get<serial::HidOpened>(opened);
    return device::serial::PlatformHid{std::move(h.io), h.input_report_size, h.output_report_size};
}

constexpr device::serial::PlatformSerial DEVICES{serial::list_ports, serial::hid_devices, serial::usb_devices,
                                                 serial::open_port, open_hid};

std::variant<std::shared_ptr<void>, std::string> capture(std::shared_ptr<device::audio::Shared> shared, uint32_t rate,
                                                         uint16_t channels) {
    std::weak_ptr<device::audio::Shared> weak = shared;
    auto started = audio::Capture::start(rate, channels, [weak, rate, channels](const int16_t* s, size_t n) {
        if (auto held = weak.lock()) device::audio::push_samples(*held, rate, channels, std::vector<int16_t>(s, s + n));
    });
    if (auto* err = std::get_if<std::string>(&started)) return *err;
    return std::shared_ptr<void>(std::move(std::get<0>(started)));
}

constexpr device::audio::PlatformAudio MICROPHONE{audio::available, capture, audio::write_m4a};

void ask(std::vector<std::string> kinds, std::optional<Callback> callback) {
    (void)request_permissions(std::move(kinds), std::move(callback));
}
bool has_capability(std::string_view name) { return capability(name); }
std::string status_of(std::string_view kind) { return permission_status(kind); }

constexpr device::platform::PlatformAnswers ANSWERS{has_capability, status_of, ask};

std::vector<device::camera::PlatformCameraInfo> cameras() {
    std::vector<device::camera::PlatformCameraInfo> out;
    for (camera::Listing& l : camera::list()) out.push_back({l.unique_id, l.name, l.position});
    return out;
}
std::variant<std::shared_ptr<void>, std::string> start_camera(uint64_t camera_id, const std::string& id, bool sized,
                                                              uint32_t width, uint32_t height) {
    auto started = camera::Running::start(camera_id, id, {sized, width, height});
    if (auto* err = std::get_if<std::string>(&started)) return *err;
    return std::shared_ptr<void>(std::move(std::get<0>(started)));
}

constexpr device::camera::PlatformCamera CAMERAS{cameras, start_camera};

// The status items behind TrayIcon.
constexpr device::tray::Backend TRAYS{tray::imp::add,  tray::imp::icon,   tray::imp::icon_pixels, tray::imp::menu,
                                      tray::imp::tooltip, tray::imp::on_click, tray::imp::remove,   tray::imp::notify};

// The central manager behind the Bluetooth class and BleDevice; its
// advertisements already go to device::ble::on_advertisement.
constexpr device::ble::PlatformBle CENTRAL{ble::start_scan, ble::stop_scan,         ble::state,
                                           ble::connect,    ble::disconnect,        ble::set_on_disconnect,
                                           ble::discover,   ble::read,              ble::write,
                                           ble::subscribe,  ble::unsubscribe};

constexpr device::speech::PlatformSpeech SPEECH{speak, sapi::stop, sapi::is_speaking, voice_list, listen,
                                                sapi::stop_listening};

// The open and save panels behind FileDialog.
std::variant<DVal, std::string> show_panel(const ui::file_dialog::Request& r) {
    DialogRequest d;
    switch (r.mode) {
    case ui::file_dialog::Mode::Open: d.mode = DialogMode::Open; break;
    case ui::file_dialog::Mode::OpenMultiple: d.mode = DialogMode::OpenMultiple; break;
    case ui::file_dialog::Mode::Save: d.mode = DialogMode::Save; break;
    case ui::file_dialog::Mode::Folder: d.mode = DialogMode::Folder; break;
    }
    d.title = r.title;
    if (!r.directory.empty()) d.directory = r.directory;
    if (!r.default_name.empty()) d.file_name = r.default_name;
    for (const ui::file_dialog::Filter& f : r.filters) d.filters.emplace_back(f.name, f.extensions);
    return file_dialog(d);
}

constexpr device::files::PlatformDialogs PANELS{show_panel};

}  // namespace

void install_backends() {
    Families& f = families();
    f.camera_count = [] { return camera::list().size(); };
    f.audio_available = [] { return audio::available(); };
    f.geo_services_enabled = [] { return geo::services_enabled(); };
    f.ble_state = [] { return ble::state(); };
    f.hello_available = [] { return notify::hello_available(); };
    f.recognizer_available = [] { return sapi::recognizer_available(); };
    f.speech_status = [] { return sapi::authorization(); };
    f.location_status = [] { return geo::authorization(); };
    f.bluetooth_status = [] { return ble::authorization(); };
    f.notifications_status = [] { return notify::authorization(); };
    f.speech_request = [](Continuation done) { sapi::request_authorization(std::move(done)); };
    f.location_request = [](Continuation done) { geo::request_authorization(std::move(done)); };
    f.bluetooth_request = [](Continuation done) { ble::request_authorization(std::move(done)); };
    f.notifications_request = [](Continuation done) { notify::request_authorization(std::move(done)); };
}

void select_platform(bool present) {
    if (present) install_backends();
    device::print::set_platform(present ? &PRINTING : nullptr);
    device::speech::set_platform(present ? &SPEECH : nullptr);
    device::misc::set_platform(present ? &SERVICES : nullptr);
    device::location::set_platform_fix(present ? &geo::current : nullptr);
    device::serial::set_platform(present ? &DEVICES : nullptr);
    device::audio::set_platform(present ? &MICROPHONE : nullptr);
    device::platform::set_answers(present ? &ANSWERS : nullptr);
    device::camera::set_platform(present ? &CAMERAS : nullptr);
    device::tray::set_backend(present ? &TRAYS : nullptr);
    device::ble::set_platform(present ? &CENTRAL : nullptr);
    device::files::set_platform(present ? &PANELS : nullptr);
    codec::set_framework_opener(present ? &framework : nullptr);
}

}  // namespace tavun::device::apple
