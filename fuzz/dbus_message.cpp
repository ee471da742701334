// The D-Bus message decoder over arbitrary bytes: it ends in a message or an
// error text, never in a crash or an endless loop, reads values in
// proportion to the bytes, and a decoded message encodes to bytes that
// decode again to the same body.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "device/dbus.h"
#include "support/work_count.h"

using namespace tavun::device::dbus;

namespace {

std::string body_bytes(const Message& m) {
    std::string out;
    for (const Value& v : m.body) write_value(out, v);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    namespace work = tavun::support::work;
    const uint64_t values = work::read(work::DBUS_VALUES);
    auto m = Message::decode(in);
    // An element takes a byte at least (a struct element eight, with up to
    // a signature's 255 codes of values in it), a dict entry eight.
    if (work::read(work::DBUS_VALUES) - values > 32 * size + 1024) std::abort();
    if (auto* msg = std::get_if<Message>(&m)) {
        auto again = Message::decode(msg->encode());
        if (!std::holds_alternative<Message>(again)) std::abort();
        if (body_bytes(std::get<Message>(again)) != body_bytes(*msg)) std::abort();
    }
    // The same bytes as a body of the first signature-like prefix.
    if (size > 1) {
        size_t n = data[0] % 16;
        if (n + 1 <= size) {
            Reader r(in.substr(1 + n), 0);
            (void)r.read_all(in.substr(1, n));
        }
    }
    (void)Message::frame_length(in);
    return 0;
}
