// device/phone: the virtual phone host behind Device::native.
//
// On a desktop Device::native always fails ("Native operation {name}
// requires Android or iOS"). In virtual-device mode a test may make the
// thread's script run "on a phone": the simulated value "phone.platform"
// ("android" or "ios") becomes Device::platform, and Device::native is then
// answered by this host from the thread's simulated values:
//   "phone.android.package"  map package name => package information (a
//                            name without an entry is not installed: null)
//   "phone.android.self"     the host's own package information
//   "phone.android.query"    map content URI => rows (lists of typed cells)
//   "phone.ios.self"         the host's own information
//   "phone.ios.canopen"      map URL => whether an app handles it
//   "phone.android.start", "phone.android.broadcast"
//                            the status the completion gets ("ok" when unset)
//   "phone.android.result"   the [status, error, result] an activity started
//                            for a result answers (["canceled"] when unset)
//   "phone.ios.open"         map "universal" / "scheme" => whether an open of
//                            that kind succeeds (true when unset)
// Every native call is written to the device log as "native NAME JSON", the
// JSON text (device/json) of its argument array, in call order. Completions
// and the incoming intents and URLs a test injects (Device::simulate with
// "phone.intent", an intent array, or "phone.url", a URL or [URL, kind])
// reach the script through the device event queue, so the UI tick delivers
// them in the order the real host would. "{platform}.keyboard.listen"
// registers the soft keyboard's listener; a test shows or hides the
// keyboard with Device::simulate("phone.keyboard", visible), which the
// listener receives as its one argument. The pasteboard is kept per thread.
// Device::simulate("phone.reset") forgets the listeners, the pasteboard and
// every simulated value of the thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "device/hub.h"
#include "device/values.h"

namespace tavun::device::phone {

// The virtual phone's platform ("android" or "ios") when virtual-device mode
// is on and the thread simulates one; none otherwise.
std::optional<std::string> platform();
// Answers one Device::native call (name, payload, callback) on the virtual
// phone; the caller checked the name's form.
Answer native(const std::string& name, Args args);
// Delivers an injected incoming intent ("phone.intent"), URL ("phone.url")
// or keyboard visibility ("phone.keyboard") to the listener the script registered; true when the key is one of them.
bool inject(std::string_view key, const DVal& value);
// Forgets the thread's listeners and pasteboard (tests, between cases).
void reset();

}  // namespace tavun::device::phone
