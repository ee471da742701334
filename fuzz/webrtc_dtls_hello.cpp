// The DTLS server's ClientHello reader over arbitrary bodies: what it
// returns holds only bytes of the body (a 32-byte random, a cookie no
// longer than the body), and the same body always reads the same.
#include <cstdint>
#include <string>
#include <string_view>

#include "common.h"
#include "stream/webrtc/dtls.h"

using namespace tavun::webrtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input scope;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const auto h = dtls::parse_client_hello(in);
    if (!h) return 0;
    fuzz::check(h->random.size() == 32 && in.substr(2, 32) == h->random);
    fuzz::check(h->cookie.size() <= 255 && h->cookie.size() + 37 <= size);
    fuzz::check(in.find(h->cookie) != std::string_view::npos);
    const auto again = dtls::parse_client_hello(in);
    fuzz::check(again && again->cookie == h->cookie && again->srtp == h->srtp && again->suite == h->suite &&
                again->extended_master_secret == h->extended_master_secret);
    return 0;
}
