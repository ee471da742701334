// The ECDSA DER signature reader, the Ed25519 verifier and the hex decoder
// over arbitrary bytes: an accepted DER signature is the distinguished
// encoding, so writing its values back gives the input exactly; hex text of
// any bytes decodes to them.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common.h"
#include "ed25519/ed25519.h"
#include "p256/p256.h"

using namespace tavun;

namespace {

// The value as 32 bytes, or empty when it needs more.
std::string as32(std::string_view v) {
    while (!v.empty() && v[0] == '\0') v.remove_prefix(1);
    if (v.size() > 32) return {};
    return std::string(32 - v.size(), '\0') + std::string(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input scope;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    if (auto rs = p256::parse_der_signature(in)) {
        const std::string r = as32(rs->first), s = as32(rs->second);
        if (!r.empty() && !s.empty() && p256::der_signature(r, s) != in) std::abort();
    }
    if (size >= 96) {
        // key, signature, message
        (void)ed25519::verify(in.substr(0, 32), in.substr(96), in.substr(32, 64));
    }
    if (ed25519::unhex(ed25519::hex(in)) != std::string(in)) std::abort();
    (void)ed25519::unhex(in);
    return 0;
}
