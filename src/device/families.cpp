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

void install_families() {
    set_family_handler(Family::BLE, ble::call_static);
    set_family_handler(Family::LOCATION, location::call_static);
    set_family_handler(Family::SENSORS, sensors::call_static);
    set_family_handler(Family::MULTICAST, multicast::call_static);
    set_family_handler(Family::SERVICE, service::call_static);
    set_family_handler(Family::PRINT, print::call_static);
    set_family_handler(Family::SOUND, sound::call_static);
    set_constructor(Family::SOUND, sound::construct);
    set_family_handler(Family::AUDIO, audio::call_static);
    set_constructor(Family::AUDIO, audio::construct);
    set_family_handler(Family::SPEECH, speech::call_static);
    set_family_handler(Family::CAMERA, camera::call_static);
    set_constructor(Family::CAMERA, camera::construct);
    set_family_handler(Family::FILES, files::call_static);
    set_family_handler(Family::INPUT, input::call_static);
    set_family_handler(Family::PTY, pty::call_static);
    set_family_handler(Family::MISC, misc::call_static);
    set_family_handler(Family::SERIAL, serial::call_static);
    set_constructor(Family::SERIAL, serial::new_port);
    set_family_handler(Family::HID, serial::hid_static);
    set_constructor(Family::HID, serial::new_hid);
    set_family_handler(Family::USB, serial::usb_static);
    set_family_handler(Family::SHORTCUT, global_shortcut::call_static);
    set_family_handler(Family::TRAY, tray::call_static);
    set_constructor(Family::TRAY, tray::new_tray);
}

}  // namespace tavun::device
