// CRC-32 (slicing by eight) and Adler-32 (sums deferred to 5552-byte blocks).
#include <array>
#include <cstring>

#include "deflate/deflate.h"

namespace tavun::deflate {
namespace {

using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr CrcTables make_crc_tables() {
    CrcTables t{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][n] = c;
    }
    for (uint32_t n = 0; n < 256; ++n)
        for (int k = 1; k < 8; ++k) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
    return t;
}

constexpr CrcTables CRC = make_crc_tables();

}  // namespace

uint32_t crc32(std::string_view bytes, uint32_t crc) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    size_t n = bytes.size();
    uint32_t c = ~crc;
    while (n >= 8) {
        uint32_t lo, hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + 4, 4);
        lo ^= c;
        c = CRC[7][lo & 0xFF] ^ CRC[6][(lo >> 8) & 0xFF] ^ CRC[5][(lo >> 16) & 0xFF] ^ CRC[4][lo >> 24] ^
            CRC[3][hi & 0xFF] ^ CRC[2][(hi >> 8) & 0xFF] ^ CRC[1][(hi >> 16) & 0xFF] ^ CRC[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    while (n--) c = CRC[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
    return ~c;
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
