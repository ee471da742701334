// libFuzzer target of the address parsers: no crash, results of 4 or 16
// bytes, and the text of parsed bytes parses back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/dns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavun::net;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<std::string> b = address_bytes(text);
    if (b) {
        if (b->size() != 4 && b->size() != 16) std::abort();
        std::optional<std::string> t = address_text(*b);
        if (!t || address_bytes(*t) != b) std::abort();
    }
    if (size == 4 || size == 16) {
        std::optional<std::string> t = address_text(text);
        if (!t || address_bytes(*t) != std::optional<std::string>(std::string(text))) std::abort();
    }
    return 0;
}
