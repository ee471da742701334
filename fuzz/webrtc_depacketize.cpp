// The receiving side over arbitrary bytes: the input is split into packets
// (a length byte each) that go through the jitter buffer in the order given,
// under indexes taken from the bytes, and on into the H.264 depacketiser.
// Every handed-out packet is well formed: a configuration before the first
// access unit, access units of length-prefixed NAL units that fill them
// exactly, dts strictly increasing.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common.h"
#include "stream/webrtc/recv.h"

using namespace tavun;
using namespace tavun::webrtc;
using stream::receive::Es;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input scope;
    recv::JitterBuffer jb{std::chrono::milliseconds(250)};
    recv::Depacketizer d;
    std::vector<Es> out;
    recv::Instant now{};
    size_t at = 0;
    while (at + 2 <= size) {
        const size_t len = data[at];
        const uint8_t step = data[at + 1];
        at += 2;
        const size_t take = std::min(len, size - at);
        const std::string packet(reinterpret_cast<const char*>(data + at), take);
        at += take;
        fuzz::check(!recv::read_rtp(packet) || recv::read_rtp(packet)->payload.size() <= packet.size());
        // The sequence number of a readable packet, shifted by the step's
        // low bits, is its index; time moves by the step's high bits.
        uint64_t index = step & 0x0F;
        if (packet.size() >= 4) index += uint8_t(packet[2]) << 8 | uint8_t(packet[3]);
        jb.insert(index, packet);
        now += std::chrono::milliseconds((step >> 4) * 20);
        for (uint64_t m : jb.missing(now)) fuzz::check(m >= jb.next());
        for (const recv::Entry& e : jb.pop(now)) d.feed(e, 0, out);
        fuzz::check(jb.waiting() <= recv::JitterBuffer::kMaxWaiting + 1);
    }
    bool config = false;
    int64_t last_dts = INT64_MIN;
    for (const Es& e : out) {
        if (e.kind == Es::VideoConfig) {
            config = true;
            continue;
        }
        fuzz::check(e.kind == Es::Video && config && e.dts > last_dts && !e.data.empty());
        last_dts = e.dts;
        size_t p = 0;
        while (p < e.data.size()) {
            fuzz::check(p + 4 <= e.data.size());
            const size_t n = size_t(e.data[p]) << 24 | size_t(e.data[p + 1]) << 16 | size_t(e.data[p + 2]) << 8 | e.data[p + 3];
            fuzz::check(n > 0 && n <= e.data.size() - p - 4);
            const uint8_t type = e.data[p + 4] & 0x1F;
            fuzz::check(type != 7 && type != 8 && type != 9);
            p += 4 + n;
        }
    }
    return 0;
}
