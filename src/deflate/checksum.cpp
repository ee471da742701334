// CRC-32 (through crypto) and Adler-32 (sums deferred to 5552-byte blocks).
#include <array>
#include <cstring>

#include "crypto/digest.h"
#include "deflate/deflate.h"

namespace tavun::deflate {

// The one CRC-32 of the runtime lives in crypto (table and carry-less
// multiply forms chosen by the processor); gzip, PNG and ZIP reach it here.
uint32_t crc32(std::string_view bytes, uint32_t crc) {
    return ~crypto::crc32_update(~crc, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

uint32_t adler32(std::string_view bytes, uint32_t adler) {
    constexpr uint32_t MOD = 65521;
    // The most bytes before Adler-32's second sum could pass 2^32 (zlib's NMAX).
    constexpr size_t BLOCK = 5552;
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    size_t n = bytes.size();
    uint32_t s1 = adler & 0xFFFF, s2 = adler >> 16;
    while (n > 0) {
        size_t k = n < BLOCK ? n : BLOCK;
        n -= k;
        while (k >= 8) {
            s1 += p[0]; s2 += s1; s1 += p[1]; s2 += s1;
            s1 += p[2]; s2 += s1; s1 += p[3]; s2 += s1;
            s1 += p[4]; s2 += s1; s1 += p[5]; s2 += s1;
            s1 += p[6]; s2 += s1; s1 += p[7]; s2 += s1;
            p += 8;
            k -= 8;
        }
        while (k--) {
            s1 += *p++;
            s2 += s1;
        }
        s1 %= MOD;
        s2 %= MOD;
    }
    return (s2 << 16) | s1;
}

}  // namespace tavun::deflate
