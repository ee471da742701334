// The device families built on this platform, entered into the hub's handler
// table once, before the first call is routed.
#include "device/families.h"

#include "device/audio.h"
#include "device/ble.h"
#include "device/camera.h"
#include "device/location.h"
#include "device/multicast.h"
#include "device/print.h"
#include "device/sound.h"
#include "device/speech.h"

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
}

}  // namespace tavun::device
