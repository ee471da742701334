// The XBM size lookup over arbitrary text, and the WBMP integer writer over
// the first four bytes: a size is 0 unless some line holds "#define" and the
// key, and a written integer reads back as itself (0 below 1).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "media_image/image_value.h"

using namespace tavun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    for (std::string_view key : {"_width", "_height", ""}) {
        int32_t v = media_image::xbm_define(in, key);
        if (v != 0 && in.find("#define") == std::string_view::npos) std::abort();
    }
    if (size >= 4) {
        int32_t v;
        std::memcpy(&v, data, 4);
        std::string out;
        media_image::write_wbmp_int(v, out);
        if (out.empty() || out.size() > 5) std::abort();
        uint64_t back = 0;
        for (size_t i = 0; i < out.size(); i++) {
            unsigned char c = static_cast<unsigned char>(out[i]);
            if (((c & 0x80) != 0) != (i + 1 < out.size())) std::abort();
            back = back << 7 | (c & 0x7F);
        }
        if (back != (v < 1 ? 0u : static_cast<uint64_t>(v))) std::abort();
    }
    return 0;
}
