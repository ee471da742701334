// libFuzzer target of the sandbox's path judgement over texts: the physical
// form of a path and the component comparison. Neither may crash; the
// physical form of an absolute path is absolute and free of "." and ".."
// components and of repeated separators; a path is always within itself.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sandbox/sandbox.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavun::sandbox;
    std::string path(reinterpret_cast<const char*>(data), size);
    if (path.find('\0') != std::string::npos) return 0;  // refused before any resolution
    const std::string p = normalize_path(path);
    if (!path.empty() && path[0] == '/' && !p.empty()) {
        if (p[0] != '/') std::abort();
        if (p.find("//") != std::string::npos || p.find("/./") != std::string::npos ||
            p.find("/../") != std::string::npos)
            std::abort();
        if (!path_within(p, p)) std::abort();
    }
    (void)read_allowed_outside(p);
    (void)check_access(path, Access::Write);
    return 0;
}
