// DTLS records and handshake reassembly over arbitrary datagrams: every
// record parsed is one the datagram holds, sealing and parsing a payload
// gives it back at both epochs, and the reassembly keeps its bounds.
#include <cstdint>
#include <string>
#include <string_view>

#include "common.h"
#include "stream/webrtc/dtls_record.h"

using namespace tavun::webrtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input scope;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const std::string key(16, 'k'), salt = "salt";
    static dtls::RecordLayer reader = [&] {
        dtls::RecordLayer r;
        r.set_read(key, salt);
        return r;
    }();
    static dtls::Reassembly state;
    for (const dtls::Record& r : dtls::parse_records(in, reader)) {
        fuzz::check(r.payload.size() <= size);
        if (r.type == dtls::kHandshake) {
            for (const dtls::Message& m : dtls::reassemble(state, r.payload))
                fuzz::check(m.body.size() <= dtls::kMaxMessageLength);
        }
    }
    fuzz::check(state.pending.size() <= dtls::kMaxPendingAhead);
    (void)dtls::reassemble(state, in);

    const std::string_view payload = in.substr(0, 2000);
    dtls::RecordLayer w;
    const std::string clear = w.seal(dtls::kHandshake, payload);
    w.set_write(key, salt);
    w.set_write_epoch(1);
    const std::string sealed = w.seal(dtls::kHandshake, payload);
    const auto back = dtls::parse_records(clear + sealed, reader);
    fuzz::check(back.size() == 2 && back[0].payload == payload && back[1].payload == payload && back[1].epoch == 1);
    return 0;
}
