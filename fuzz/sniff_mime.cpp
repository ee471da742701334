// The finfo content sniffer over arbitrary bytes and flags (the first two
// bytes): it never fails, a MIME-type answer is one of the sniffer's own
// types, and the charset form only adds "; charset=..." to it.
#include <cstdint>
#include <string>
#include <string_view>

#include "common.h"
#include "storage/codecs.h"

using namespace tavun;

namespace {
constexpr std::string_view TYPES[] = {
    "application/x-empty", "application/octet-stream", "image/gif", "image/png", "image/jpeg", "image/x-ms-bmp",
    "image/webp", "image/vnd.microsoft.icon", "application/pdf", "application/zip", "application/gzip",
    "application/x-rar", "application/x-7z-compressed", "audio/mpeg", "video/mp4", "audio/x-wav", "video/x-msvideo",
    "audio/ogg", "text/xml", "image/svg+xml", "text/html", "text/x-php", "application/json", "text/plain",
};
bool known(std::string_view t) {
    for (std::string_view k : TYPES)
        if (t == k) return true;
    return false;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    fuzz::Input scope;
    const int64_t flags = data[0] | (int64_t{data[1]} << 8);
    std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
    (void)storage::sniff_mime(flags, bytes);
    const std::string type = storage::sniff_mime(0x10, bytes);
    fuzz::check(known(type));
    const std::string with_charset = storage::sniff_mime(0x410, bytes);
    fuzz::check(with_charset.rfind(type + "; charset=", 0) == 0);
    return 0;
}
