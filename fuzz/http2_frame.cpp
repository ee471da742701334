// The HTTP/2 frame parser over arbitrary bytes, frame after frame, each fed
// to a connection: a parsed frame serialises back to the octets it came
// from (the reserved bit aside), and replies serialise to whole frames.
#include <cstdint>
#include <string>
#include <string_view>

#include "common.h"
#include "http2/http2.h"

using namespace tavun::http2;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input scope;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    Http2Connection conn;
    while (auto p = parse_frame(in)) {
        fuzz::check(p->consumed >= 9 && p->consumed <= in.size());
        std::string wire = serialize_frame(p->frame);
        std::string expect(in.substr(0, p->consumed));
        expect[5] = static_cast<char>(expect[5] & 0x7F);
        fuzz::check(wire == expect);
        auto r = conn.process_frame(p->frame);
        if (auto* reply = std::get_if<Frame>(&r)) {
            auto again = parse_frame(serialize_frame(*reply));
            fuzz::check(again && again->frame.payload == reply->payload);
        }
        in.remove_prefix(p->consumed);
    }
    fuzz::check(in.size() < 9 || in.size() < 9 + ((size_t{static_cast<unsigned char>(in[0])} << 16) |
                                                  (size_t{static_cast<unsigned char>(in[1])} << 8) |
                                                  static_cast<unsigned char>(in[2])));
    return 0;
}
