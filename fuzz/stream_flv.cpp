// Received FLV audio and video tag bodies (RTMP message payloads) to
// packets over arbitrary bytes: at most one packet per body, whose bytes
// are the body's after its FLV header, and whose times follow the message's.
#include <cstdint>

#include "common.h"
#include "stream/receive.h"

using namespace tavun;
using stream::receive::Es;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input scope;
    if (size < 5) return 0;
    const uint8_t type = data[0] & 1 ? 9 : 8;
    const uint32_t ts = uint32_t(data[1]) << 24 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 8 | data[4];
    const std::vector<uint8_t> body(data + 5, data + size);
    const auto out = stream::receive::rtmp_media(type, ts, body);
    fuzz::check(out.size() <= 1);
    for (const Es& e : out) {
        const size_t header = type == 9 ? 5 : 2;
        if (e.kind == Es::AudioConfig) fuzz::check(e.audio.bytes.size() + header == body.size());
        else fuzz::check(e.data.size() + header == body.size());
        if (e.kind == Es::Video) {
            fuzz::check(e.dts == int64_t(ts));
            fuzz::check(e.pts - e.dts >= -(1 << 23) && e.pts - e.dts < (1 << 23));
        }
        if (e.kind == Es::Audio) fuzz::check(e.pts == int64_t(ts));
    }
    return 0;
}
