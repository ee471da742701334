// The compressor over arbitrary bytes: every framing decodes back to the
// input through our decoders.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "deflate/deflate.h"

using namespace tavun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    namespace d = deflate;
    auto raw = deflate::inflate(d::zlib_encode(in, d::ENCODING_RAW));
    auto z = deflate::zlib_decompress(d::zlib_encode(in, d::ENCODING_ZLIB));
    auto gz = d::gunzip(d::zlib_encode(in, d::ENCODING_GZIP));
    auto st = deflate::zlib_decompress(deflate::zlib_store(in));
    if (!raw || !z || !gz || !st) std::abort();
    if (raw.value() != in || z.value() != in || gz.value() != in || st.value() != in) std::abort();
    return 0;
}
