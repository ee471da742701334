// libFuzzer target of the URL codecs: decoding what either encoder wrote
// gives the bytes back (encode, decode), the encoders write only bytes that
// need no escaping, and the decoders accept every input.
#include <cstdint>
#include <string>

#include "common.h"
#include "stdlib_str/url.h"

using namespace tavun;

namespace {

bool plain(unsigned char c, bool raw) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    if (c == '-' || c == '.' || c == '_' || c == '%') return true;
    return raw ? c == '~' : c == '+';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input input;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (bool raw : {false, true}) {
        const std::string encoded = stdlib_str::url_encode(bytes, raw);
        for (unsigned char c : encoded) fuzz::check(plain(c, raw));
        fuzz::check(stdlib_str::url_decode(encoded, !raw) == bytes);
        // Decoding twice over arbitrary text never grows it.
        const std::string decoded = stdlib_str::url_decode(bytes, !raw);
        fuzz::check(decoded.size() <= bytes.size());
        fuzz::check(stdlib_str::url_decode(decoded, !raw).size() <= decoded.size());
    }
    return 0;
}
