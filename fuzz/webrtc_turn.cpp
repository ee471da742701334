// The TURN URL reader and the receiver's RTCP writers over arbitrary bytes:
// a URL is refused with a text that names it or gives a host and a port the
// resolver can take (the text after the last colon a port of at most 65535,
// written with any count of digits); a NACK built from any missing list
// reads back, through the sending side's feedback reader, as the same
// sequence numbers.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common.h"
#include "stream/webrtc/net.h"
#include "stream/webrtc/recv.h"
#include "stream/webrtc/rtp.h"

using namespace tavun::webrtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input scope;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const net::TurnTarget t = net::turn_target(in);
    if (t.error.empty()) {
        fuzz::check(in.substr(0, 5) == "turn:");
        const size_t colon = t.host_port.rfind(':');
        fuzz::check(colon != std::string::npos);
        std::string port = t.host_port.substr(colon + 1);
        if (!port.empty() && port[0] == '+') port.erase(0, 1);
        // Any count of digits ("000080" is port 80) whose value fits 16 bits.
        fuzz::check(!port.empty());
        for (char c : port) fuzz::check(c >= '0' && c <= '9');
        const size_t first = port.find_first_not_of('0');
        const std::string value = first == std::string::npos ? "0" : port.substr(first);
        fuzz::check(value.size() <= 5 && std::stoul(value) <= 65535);
    } else {
        fuzz::check(t.error.compare(0, size, in) == 0 && t.host_port.empty());
    }

    // Missing indexes: ascending, as the jitter buffer lists them.
    std::vector<uint64_t> missing;
    uint64_t index = 1000;
    for (size_t i = 0; i < size && missing.size() < 256; ++i) {
        index += 1 + (data[i] & 0x1F);
        missing.push_back(index);
    }
    if (missing.empty()) return 0;
    const std::string nack = recv::nack_packet(1, 2, missing);
    const auto fb = rtp::feedback(nack);
    fuzz::check(fb.size() == 1);
    const auto* n = std::get_if<rtp::Nack>(&fb[0]);
    fuzz::check(n && n->media_ssrc == 2 && n->sequences.size() == missing.size());
    for (size_t i = 0; i < missing.size(); ++i) fuzz::check(n->sequences[i] == uint16_t(missing[i]));
    return 0;
}
