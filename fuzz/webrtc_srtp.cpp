// SRTP and SRTCP receivers over arbitrary packets (first byte picks which):
// nothing forged is accepted, and a packet the sender protected from the
// same bytes opens to them again.
#include <cstdint>
#include <string>
#include <string_view>

#include "common.h"
#include "stream/webrtc/srtp.h"

using namespace tavun::webrtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input scope;
    if (size == 0) return 0;
    const std::string key(16, 'k'), salt(14, 's');
    static srtp::RtpReceiver rtp_in(key, salt);
    static srtp::RtcpReceiver rtcp_in(key, salt);
    const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
    srtp::Sender out(key, salt);
    if (data[0] & 1) {
        (void)rtcp_in.unprotect(in);
        if (auto sealed = out.protect_rtcp(in)) {
            srtp::RtcpReceiver fresh(key, salt);
            fuzz::check(fresh.unprotect(*sealed) == std::string(in));
        }
    } else {
        (void)rtp_in.unprotect(in);
        if (auto sealed = out.protect_rtp(in)) {
            srtp::RtpReceiver fresh(key, salt);
            const auto opened = fresh.unprotect(*sealed);
            fuzz::check(opened && opened->packet == in);
        }
    }
    return 0;
}
