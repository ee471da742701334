// The device families built on this platform, entered into the hub's handler
// table once, before the first call is routed.
#include "device/families.h"

#include "device/audio.h"
#include "device/ble.h"
#include "device/camera.h"
#include "device/files.h"
#include "device/input.h"
#include "device/location.h"
#include "device/misc.h"
#include "device/multicast.h"
#include "device/print.h"
#include "device/pty.h"
#include "device/serial.h"
#include "device/shortcut.h"
#include "device/sound.h"
#include "device/speech.h"
#include "device/tray.h"

namespace tavun::device {

// Registers with the hub, family by family, the function that runs a static call and the one that
// names the family's static methods by index. Families whose objects scripts can create also
// register a constructor. The two functions of a family belong together: a handler paired with
// another family's method list would advertise names it does not take. Nothing is called through
// these pointers here, so no device is opened by the registration itself.
void install_families() {
    set_family_handler(Family::BLE, ble::call_static);
    set_family_methods(Family::BLE, ble::static_method_at);
    set_family_handler(Family::LOCATION, location::call_static);
    set_family_methods(Family::LOCATION, location::static_method_at);
    set_family_handler(Family::SENSORS, sensors::call_static);
    set_family_methods(Family::SENSORS, sensors::static_method_at);
    set_family_handler(Family::MULTICAST, multicast::call_static);
    set_family_methods(Family::MULTICAST, multicast::static_method_at);
    set_family_handler(Family::SERVICE, service::call_static);
    set_family_methods(Family::SERVICE, service::static_method_at);
    set_family_handler(Family::PRINT, print::call_static);
    set_family_methods(Family::PRINT, print::static_method_at);
    set_family_handler(Family::SOUND, sound::call_static);
    set_family_methods(Family::SOUND, sound::static_method_at);
    // Only some families have this third entry; those without it, such as FILES, are entered with
    // static calls alone.
    set_constructor(Family::SOUND, sound::construct);
    set_family_handler(Family::AUDIO, audio::call_static);
    set_family_methods(Family::AUDIO, audio::static_method_at);
    set_constructor(Family::AUDIO, audio::construct);
    set_family_handler(Family::SPEECH, speech::call_static);
    set_family_methods(Family::SPEECH, speech::static_method_at);
    set_family_handler(Family::CAMERA, camera::call_static);
    set_family_methods(Family::CAMERA, camera::static_method_at);
    set_constructor(Family::CAMERA, camera::construct);
    // Both functions read one row table, so a method added there is callable and listed without a
    // change here. Index 0 gives "open", 9 gives "opendirectory" and 10 gives null. Both ignore
    // the class name, so FileDialog and FilePicker take the same methods.
    set_family_handler(Family::FILES, files::call_static);
    set_family_methods(Family::FILES, files::static_method_at);
    set_family_handler(Family::INPUT, input::call_static);
    set_family_methods(Family::INPUT, input::static_method_at);
    set_family_handler(Family::PTY, pty::call_static);
    set_family_methods(Family::PTY, pty::static_method_at);
    set_family_handler(Family::MISC, misc::call_static);
    set_family_methods(Family::MISC, misc::static_method_at);
    set_family_handler(Family::SERIAL, serial::call_static);
    set_family_methods(Family::SERIAL, serial::static_method_at);
    set_constructor(Family::SERIAL, serial::new_port);
    // HID and USB live in the serial namespace beside the ports, under their own function names;
    // serial::call_static here would route HID calls to the port methods.
    set_family_handler(Family::HID, serial::hid_static);
    set_family_methods(Family::HID, serial::hid_method_at);
    set_constructor(Family::HID, serial::new_hid);
    // Unlike SERIAL and HID, USB gets no constructor.
    set_family_handler(Family::USB, serial::usb_static);
    set_family_methods(Family::USB, serial::usb_method_at);
    set_family_handler(Family::SHORTCUT, global_shortcut::call_static);
    set_family_methods(Family::SHORTCUT, global_shortcut::static_method_at);
    set_family_handler(Family::TRAY, tray::call_static);
    set_family_methods(Family::TRAY, tray::static_method_at);
    set_constructor(Family::TRAY, tray::new_tray);
}

}  // namespace tavun::device
