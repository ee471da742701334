// device/apple/backends: enters the platform backends into the capability
// and permission table (device/apple/permissions.h `families()`): cameras,
// the microphone, location, Bluetooth LE, notifications and biometrics, and
// speech. The platform build calls it once at start; tests call it before
// asking, against the fake frameworks.
#pragma once

namespace tavun::device::apple {

void install_backends();
// Whether the hub's families use these backends where the hub has a seam
// for them (printing, speech, notifications,
// biometrics and sharing, location fixes, serial, HID and USB devices,
// the microphone and M4A, cameras, tray icons, file dialogs, capabilities
// and permissions), and whether the media decoders open the platform's
// frameworks through the bridge's loader: the platform build selects them at start; this
// build's tests select them against the fakes and deselect them after.
void select_platform(bool present);

}  // namespace tavun::device::apple
