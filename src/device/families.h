// device/families: fills the hub's handler table with the families built on
// this platform (Bluetooth LE, location, sensors, multicast, service
// queries, printing, sound, recording, speech, camera, file dialogs, input,
// pseudo-terminals, notifications, biometrics, sharing, haptics). The hub
// runs it once before it routes its first call; a family handler a test sets afterwards replaces the built one.
#pragma once

#include "device/hub.h"

namespace tavun::device {

void install_families();

}  // namespace tavun::device
