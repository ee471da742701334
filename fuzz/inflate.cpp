// inflate, zlib_decompress and gunzip over arbitrary bytes under an output
// bound: each either fails with a text or returns at most the bound; what
// inflate returns, the compressor's stream gives back unchanged; the first
// bytes of a stream are at most as many as asked for and, where the whole
// stream decodes, its beginning.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "deflate/deflate.h"

using namespace tavun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    constexpr size_t LIMIT = 1 << 20;
    auto raw = deflate::inflate(in, LIMIT);
    if (raw && raw.value().size() > LIMIT) std::abort();
    if (!raw && raw.error().empty()) std::abort();
    auto z = deflate::zlib_decompress(in, LIMIT);
    if (z && z.value().size() > LIMIT) std::abort();
    const size_t count = size > 0 ? size_t(data[size - 1]) * 97 : 0;
    auto first = deflate::zlib_decompress_first(in, count);
    if (first && first.value().size() > count) std::abort();
    if (z && (!first || first.value() != z.value().substr(0, count))) std::abort();
    auto gz = deflate::gunzip(in, LIMIT);
    if (gz && gz.value().size() > LIMIT) std::abort();
    if (raw) {
        auto again = deflate::inflate(deflate::deflate(raw.value()));
        if (!again || again.value() != raw.value()) std::abort();
    }
    return 0;
}
