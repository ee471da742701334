// The RTCP feedback reader and the H.264 packetiser over arbitrary bytes:
// feedback events stay within their packets (a NACK has at most 17
// sequence numbers per FCI entry), every RTP packet made is at most 1112
// bytes, and the payloads put back together give the NAL units sent.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common.h"
#include "stream/h264.h"
#include "stream/webrtc/rtp.h"

using namespace tavun;
using namespace tavun::webrtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input scope;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    for (const rtp::Feedback& f : rtp::feedback(in))
        if (const auto* n = std::get_if<rtp::Nack>(&f)) fuzz::check(n->sequences.size() <= 17 * (size / 4));

    static rtp::Packetizer pk(102);
    const auto packets = pk.h264(in, 1);
    size_t next = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        fuzz::check(packets[i].size() > 12 && packets[i].size() <= 12 + rtp::kMaxPayload);
        fuzz::check(((static_cast<uint8_t>(packets[i][1]) & 0x80) != 0) == (i + 1 == packets.size()));
    }
    // Unit by unit: a short unit is one packet's payload, a long one the
    // FU-A fragments that follow.
    for (std::string_view u : stream::h264::nal_units(in)) {
        if (u.empty() || stream::h264::nal_type(u) == 9) continue;
        fuzz::check(next < packets.size());
        if (u.size() <= rtp::kMaxPayload) {
            fuzz::check(std::string_view(packets[next++]).substr(12) == u);
            continue;
        }
        std::string rebuilt;
        for (;;) {
            fuzz::check(next < packets.size());
            const std::string_view payload = std::string_view(packets[next++]).substr(12);
            if (rebuilt.empty()) rebuilt += static_cast<char>((payload[0] & 0xE0) | (payload[1] & 0x1F));
            rebuilt.append(payload.substr(2));
            if (static_cast<uint8_t>(payload[1]) & 0x40) break;
        }
        fuzz::check(rebuilt == u);
    }
    fuzz::check(next == packets.size());
    return 0;
}
