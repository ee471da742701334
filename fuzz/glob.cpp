// libFuzzer target of glob's pattern pieces: the brace expansion (bounded,
// iterative) and the matcher. The input is split at its first NUL into a
// pattern and a name. Neither may crash; a pattern without wildcards or
// classes matches exactly itself; "*" matches every name; every bounded
// expansion result holds no more bytes than the pattern allows.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "stdlib_io/files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavun::stdlib_io;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t nul = input.find('\0');
    const std::string_view pattern = input.substr(0, nul);
    const std::string_view name = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
    const bool matched = glob_match(pattern, name);
    if (pattern.find_first_of("*?[") == std::string_view::npos && matched != (pattern == name)) std::abort();
    if (!glob_match("*", name)) std::abort();
    (void)glob_dir_matches(pattern, name);
    if (auto all = glob_expand_braces(pattern, 256)) {
        if (all->empty() || all->size() > 256) std::abort();
        for (const std::string& p : *all)
            if (p.size() > pattern.size()) std::abort();  // braces and commas only go away
    }
    return 0;
}
