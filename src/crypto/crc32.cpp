// CRC-32 of ISO 3309 / zlib (reflected, polynomial 0xEDB88320): the byte
// table, slicing by eight, and the choice of the carry-less-multiply path.
#include <array>
#include <cstring>

#include "crypto/digest.h"

namespace tavun::crypto {

namespace {

constexpr std::array<std::array<uint32_t, 256>, 8> make_tables() {
    std::array<std::array<uint32_t, 256>, 8> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[0][i] = c;
    }
    // Table k advances one more byte through zeros.
    for (int k = 1; k < 8; ++k)
        for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}

// 8 KiB of constant data, computed by the compiler.
constexpr std::array<std::array<uint32_t, 256>, 8> CRC32_TABLES = make_tables();

}  // namespace

uint32_t crc32_bytewise(uint32_t reg, const uint8_t* p, size_t n) {
    const auto& t0 = CRC32_TABLES[0];
    for (size_t i = 0; i < n; ++i) reg = (reg >> 8) ^ t0[(reg ^ p[i]) & 0xFF];
    return reg;
}

uint32_t crc32_update_portable(uint32_t reg, const uint8_t* p, size_t n) {
    const auto& t = CRC32_TABLES;
    while (n >= 8) {
        uint32_t lo, hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + 4, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        lo = __builtin_bswap32(lo);
        hi = __builtin_bswap32(hi);
#endif
        lo ^= reg;
        reg = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
              t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    return crc32_bytewise(reg, p, n);
}

uint32_t crc32_update(uint32_t reg, const uint8_t* data, size_t n) {
    if (n >= 64 && crypto::use_pclmul()) return crc32_update_pclmul(reg, data, n);
    return crc32_update_portable(reg, data, n);
}

uint32_t crc32(std::string_view data) {
    return ~crc32_update(0xFFFFFFFFu, reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

}  // namespace tavun::crypto
