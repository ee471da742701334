// The STUN parser over arbitrary datagrams: an accepted message indexes only
// attributes that lie inside it, every reader stays within it, and a message
// rebuilt from its attributes parses to the same attribute list.
#include <cstdint>
#include <string>
#include <string_view>

#include "common.h"
#include "stream/webrtc/stun.h"

using namespace tavun::webrtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input scope;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const auto m = stun::Message::parse(in);
    if (!m) return 0;
    fuzz::check(m->bytes().size() <= in.size() && m->bytes().data() == in.data());
    stun::Builder b(m->message_type(), m->transaction_id());
    for (const stun::Attribute& a : m->attributes()) {
        fuzz::check(a.offset + 4u + a.length <= m->bytes().size());
        b = std::move(b).attr(a.type, m->bytes().substr(a.offset + 4, a.length));
    }
    (void)m->error_code();
    (void)m->xor_mapped();
    (void)m->xor_addr(stun::kXorRelayedAddress);
    (void)m->check_integrity("key");
    const std::string rebuilt = std::move(b).finish_plain();
    // Padding the last attribute may push a maximal message past the 16-bit length.
    if (rebuilt.size() - 20 > 0xFFFF) return 0;
    const auto again = stun::Message::parse(rebuilt);
    fuzz::check(again && again->attributes().size() == m->attributes().size());
    for (size_t i = 0; i < m->attributes().size(); ++i)
        fuzz::check(again->attributes()[i].type == m->attributes()[i].type &&
                    again->attributes()[i].length == m->attributes()[i].length);
    return 0;
}
