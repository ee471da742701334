// The Alipay connectors' signing-certificate walk over arbitrary octets:
// every DER element read lies inside the input, and a modulus is lower-case
// hexadecimal without a leading zero (or "0"), whatever the input.
#include <cstdint>
#include <string_view>

#include "common.h"
#include "login.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    for (size_t at = 0; at <= size && at < 64; at++) {
        const auto e = halvex::connect::der_read(in, at);
        if (!e) continue;
        fuzz::check(e->next <= size && e->next >= at + 2);
        fuzz::check(e->content.data() >= in.data() && e->content.data() + e->content.size() == in.data() + e->next);
    }
    const auto m = halvex::connect::certificate_modulus(in);
    if (m) {
        fuzz::check(!m->empty());
        fuzz::check(m->find_first_not_of("0123456789abcdef") == std::string::npos);
        fuzz::check(*m == "0" || (*m)[0] != '0');
        fuzz::check(m->size() <= 2 * size);
    }
    return 0;
}
