// stream/webrtc/address: the UDP socket address of the WebRTC stack (ICE
// candidates, STUN address attributes, SDP candidate lines).
#pragma once

#include <array>
#include <cstdint>

namespace tavun::webrtc {

// IPv4 in the first 4 bytes of `ip` when !v6.
struct Address {
    bool v6 = false;
    std::array<uint8_t, 16> ip{};
    uint16_t port = 0;
    bool operator==(const Address&) const = default;
};

}  // namespace tavun::webrtc
