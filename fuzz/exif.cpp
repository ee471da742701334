// The EXIF reader over arbitrary bytes, with and without thumbnails: every
// read ends, stays inside the buffer and keeps its limits.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "exif/exif.h"

using namespace tavun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly `size` bytes, so a read one past the end is caught.
    std::string in(reinterpret_cast<const char*>(data), size);
    for (bool thumb : {false, true}) {
        exif::Options o;
        o.read_thumbnail = thumb;
        exif::Parsed p = exif::parse(in, "fuzz.jpg", 0, o);
        if (!p.ok && !p.sections[exif::SECTION_FILE].empty()) std::abort();
        for (const auto& e : p.sections[exif::SECTION_THUMBNAIL])
            if (e.name == "THUMBNAIL" && e.value.bytes.size() > size) std::abort();
    }
    return 0;
}
