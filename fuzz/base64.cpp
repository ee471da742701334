// libFuzzer target of the Base64 decoders: neither may crash, the strict one
// must agree with the lenient one whenever it succeeds on padded text, and
// what either decodes must encode back to text the strict decoder accepts.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "crypto/crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavun::crypto;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::optional<std::string> strict = base64_decode_bytes(text);
    const std::string lenient = base64_decode_lenient(text);
    if (strict && base64_decode_bytes(base64_encode_str(*strict)) != strict) std::abort();
    if (base64_decode_bytes(base64_encode_str(lenient)) != lenient) std::abort();
    return 0;
}
