// The list sources' parsers over arbitrary bytes: the concatenated-JPEG scan
// (every range inside the input), the AVI chunk scan and frame loading of
// the MJPEG AVI source (through an in-memory file), natural order (a total
// order: antisymmetric) and wildcard matching.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "media_decode/sources.h"

using namespace tavun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string in(reinterpret_cast<const char*>(data), size);
    for (auto [offset, length] : media_decode::jpeg_ranges(in))
        if (offset + length > size) std::abort();
    const size_t half = size / 2;
    const std::string a = in.substr(0, half), b = in.substr(half);
    if (media_decode::natural_cmp(a, b) != -media_decode::natural_cmp(b, a)) std::abort();
    (void)media_decode::glob_match(a, b);
    int fd = ::memfd_create("avi", 0);
    if (fd < 0) return 0;
    if (::write(fd, data, size) == ssize_t(size)) {
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        if (auto s = media_decode::open_mjpeg_avi(path))
            for (int i = 0; i < 4; i++) {
                auto f = (*s)->next_frame();
                if (f && !*f) break;
            }
        (void)media_decode::avi_audio_format(path);
    }
    ::close(fd);
    return 0;
}
