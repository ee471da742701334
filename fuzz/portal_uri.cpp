// The desktop portal's answered URIs read as local paths, over arbitrary
// text: a path or none, never a crash; a path is absolute, holds no NUL and
// is never longer than the URI it came from.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "device/portal_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::optional<std::string> path = tavun::device::files::portal::path_of_uri(in);
    if (path) {
        if (path->empty() || (*path)[0] != '/') std::abort();
        if (path->find('\0') != std::string::npos) std::abort();
        if (path->size() > size) std::abort();
    }
    return 0;
}
