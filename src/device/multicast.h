// device/multicast: the Multicast class: UDP datagrams to and from IPv4
// multicast groups, one "tavun-multicast" listener thread per real listen,
// and the simulated listeners of virtual-device mode.
//
// A listener's group is a dotted-quad IPv4 address; it binds to the any
// address and the port (no address reuse) and joins the group, which refuses
// an address that is no multicast group. A send resolves its group text and
// sends to the first address. TAVUN_MULTICAST_INTERFACE names the IPv4
// address of the interface to send and join on (127.0.0.1 keeps the traffic
// on the host); without it the system chooses.
#pragma once

#include <string_view>

#include "device/hub.h"

namespace tavun::device::multicast {

Answer call_static(std::string_view cls, std::string_view method, Args args);
// The static methods call_static takes on the class, lower case: the one
// at `index`, null past the last.
const char* static_method_at(std::string_view cls, size_t index);
// Real listeners running now (tests).
size_t running_listeners();

}  // namespace tavun::device::multicast
