// strip_tags over arbitrary bytes, with and without an allowed list taken
// from the input's first line: the result is never longer than the input
// and is a subsequence of it.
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
    // Stripping only removes bytes: the result is a subsequence of the input.
    for (Pval out : {plain, kept}) {
        std::string_view o = value::string_bytes(out);
        size_t k = 0;
        for (char c : all)
            if (k < o.size() && o[k] == c) k++;
        if (k != o.size()) std::abort();
    }
    arena::end_request_scope();
    return 0;
}
