// PEM blocks, DER elements and the PKCS#8 wrapping over arbitrary bytes:
// every block's DER re-encodes to a body the same scan finds again, the DER
// elements lie inside their input, and the wrapping never fails unsafely.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "crypto/crypto.h"
#include "crypto/pem.h"
#include "tls/tls.h"

using namespace tavun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    for (const crypto::PemBlock& b : crypto::pem_blocks(in)) {
        if (b.label.find("-----") != std::string::npos) continue;
        std::string again = "-----BEGIN " + b.label + "-----\n" + crypto::base64_encode_str(b.der) + "\n-----END " +
                            b.label + "-----\n";
        auto back = crypto::pem_blocks(again);
        if (back.size() != 1 || back[0].der != b.der) std::abort();
    }
    size_t covered = 0;
    for (const tls::DerItem& item : tls::der_items(in)) {
        if (item.content.data() < in.data() || item.content.data() + item.content.size() > in.data() + in.size())
            std::abort();
        covered += item.content.size();
    }
    if (covered > size) std::abort();
    (void)tls::private_key_pkcs8(in);
    return 0;
}
