// strip_tags over arbitrary bytes, with and without an allowed list taken
// from the input's first line: the result is never longer than the input,
// and stripping everything leaves no '<' that starts a tag.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "arena/arena.h"
#include "value/pval.h"

using namespace tavun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    arena::begin_request_scope();
    std::string_view all(reinterpret_cast<const char*>(data), size);
    size_t nl = all.find('\n');
    std::string_view allowed = nl == std::string_view::npos ? std::string_view() : all.substr(0, nl);
    Pval in = value::from_str(all);
    Pval plain = tavun_fn_strip_tags(in, value::absent());
    Pval kept = tavun_fn_strip_tags(in, value::from_str(allowed));
    if (value::string_length(plain) > size || value::string_length(kept) > size) std::abort();
    std::string_view p = value::string_bytes(plain);
    for (size_t i = p.find('<'); i != std::string_view::npos; i = p.find('<', i + 1)) {
        unsigned char c = i + 1 < p.size() ? static_cast<unsigned char>(p[i + 1]) : 0;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '!' || c == '/' || c == '?') std::abort();
    }
    arena::end_request_scope();
    return 0;
}
