// stream/srt_crypto: SRT key material, key wrap and payload encryption (see
// srt_crypto.h).
#include "stream/srt_crypto.h"

#include <cstring>

#include "crypto/digest.h"
#include "errors/errors.h"
#include "stdlib_math/random.h"

namespace tavun::stream::srt_crypto {

using support::fail;

namespace {

// Both directions of the key wrap depend on this value: wrap_key starts from it, and unwrap_key
// must arrive back at it for the key to be accepted.
constexpr uint8_t KW_IV[8] = {0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6};

std::string_view view(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

// Wipes a secret held on the stack or in a string before it goes.
void wipe(void* p, size_t n) {
    // Writes through a volatile pointer have to be carried out, whereas a plain memset on memory
    // about to die may be optimised away.
    volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
    while (n--) *v++ = 0;
}

}  // namespace

Error check_params(size_t passphrase_bytes, uint32_t pbkeylen) {
    if (passphrase_bytes < 10 || passphrase_bytes > 79)
        return std::string("SRT: the passphrase must have 10 to 79 characters");
    if (pbkeylen != 16 && pbkeylen != 24 && pbkeylen != 32) return std::string("SRT: pbkeylen must be 16, 24 or 32");
    return std::nullopt;
}

std::string derive_kek_bytes(std::string_view passphrase, std::string_view salt8, size_t klen) {
    return crypto::pbkdf2(crypto::Algo::Sha1, passphrase, salt8, 2048, klen);
}

stdlib_sec::AesKey derive_kek(std::string_view passphrase, std::string_view salt8, size_t klen) {
    std::string k = derive_kek_bytes(passphrase, salt8, klen);
    stdlib_sec::AesKey key(k);
    wipe(k.data(), k.size());
    return key;
}

std::string wrap_key(const stdlib_sec::AesKey& kek, std::string_view key) {
    // Counts whole 8-byte blocks, so trailing bytes beyond a multiple of 8 are left out. A 16-byte
    // key gives n = 2 and a 24-byte result.
    const size_t n = key.size() / 8;
    std::string r(key.substr(0, n * 8));
    uint8_t a[8];
    std::memcpy(a, KW_IV, 8);
    for (uint64_t j = 0; j < 6; j++) {
        for (size_t i = 1; i <= n; i++) {
            uint8_t b[16];
            std::memcpy(b, a, 8);
            std::memcpy(b + 8, r.data() + 8 * (i - 1), 8);
            kek.encrypt_block(b);
            // The step number runs from 1 to 6n without a gap: with n = 2, the first step is 1 and
            // the last (j = 5, i = 2) is 12. It is mixed in most significant byte first.
            const uint64_t t = n * j + i;
            for (int k = 0; k < 8; k++) a[k] = uint8_t(b[k] ^ uint8_t(t >> (8 * (7 - k))));
            std::memcpy(r.data() + 8 * (i - 1), b + 8, 8);
            wipe(b, sizeof b);
        }
    }
    return std::string(reinterpret_cast<const char*>(a), 8) + r;
}

std::optional<std::string> unwrap_key(const stdlib_sec::AesKey& kek, std::string_view wrapped) {
    if (wrapped.size() < 24 || wrapped.size() % 8 != 0) return std::nullopt;
    // One block of the input is the integrity block, not key: 24 bytes give n = 2.
    const size_t n = wrapped.size() / 8 - 1;
    uint8_t a[8];
    std::memcpy(a, wrapped.data(), 8);
    std::string r(wrapped.substr(8));
    // Undoes the wrap steps last to first, so t falls from 6n to 1. Testing j before decrementing
    // it lets the unsigned counter finish after 0.
    for (uint64_t j = 6; j-- > 0;) {
        for (size_t i = n; i >= 1; i--) {
            const uint64_t t = n * j + i;
            uint8_t b[16];
            // The step number comes off before the block is decrypted, because wrap_key applied it
            // after encrypting.
            for (int k = 0; k < 8; k++) b[k] = uint8_t(a[k] ^ uint8_t(t >> (8 * (7 - k))));
            std::memcpy(b + 8, r.data() + 8 * (i - 1), 8);
            kek.decrypt_block(b);
            std::memcpy(a, b, 8);
            std::memcpy(r.data() + 8 * (i - 1), b + 8, 8);
            wipe(b, sizeof b);
        }
    }
    // A wrong KEK or altered input shows up only here, after all rounds have run; what was
    // recovered by then is wiped, not returned.
    if (std::memcmp(a, KW_IV, 8) != 0) {
        wipe(r.data(), r.size());
        return std::nullopt;
    }
    return r;
}

bool random_bytes(void* out, size_t length) {
    // The system source raises when it cannot deliver; here that is a
    // failed connection, never a zeroed key.
    try {
        stdlib_math::os_random(out, length);
        return true;
    } catch (const errors::Raise&) {
        wipe(out, length);
        return false;
    }
}

// Expects a klen that check_params would pass: the stream key buffer holds 32 bytes and the length
// is not checked again here.
support::TextResult<SrtCrypto> SrtCrypto::generate(std::string_view passphrase, uint32_t klen) {
    uint8_t salt[16] = {};
    uint8_t sek[32] = {};
    if (!random_bytes(salt, sizeof salt) || !random_bytes(sek, klen))
        return fail("SRT: the system random source cannot be read");
    SrtCrypto c(derive_kek(passphrase, view(salt + 8, 8), klen), klen);
    std::memcpy(c.salt_, salt, 16);
    const std::string wrapped = wrap_key(c.kek_, view(sek, klen));
    // Same layout as accept_km reads: the low bits of byte 3 mark an even key only, and the last
    // byte is the key length in 4-byte units, 4 for 16 bytes. With salt and wrapped key, a 16-byte
    // key makes a 56-byte message.
    c.km_ = {0x12, 0x20, 0x29, 0x01, 0, 0, 0, 0, 2, 0, 2, 0, 0, 0, 4, uint8_t(klen / 4)};
    c.km_.insert(c.km_.end(), salt, salt + 16);
    c.km_.insert(c.km_.end(), wrapped.begin(), wrapped.end());
    c.even_.emplace(view(sek, klen));
    wipe(sek, sizeof sek);
    return c;
}

std::optional<Bytes> SrtCrypto::crypt(uint8_t kk, const uint8_t index[4], const uint8_t* payload, size_t len) const {
    const std::optional<stdlib_sec::AesKey>* key = kk == 1 ? &even_ : kk == 2 ? &odd_ : nullptr;
    if (!key || !key->has_value()) return std::nullopt;
    stdlib_sec::Block counter{};
    std::memcpy(counter.data(), salt_, 14);
    // The packet index is XORed over salt bytes 10 to 13, giving each index its own key stream.
    // The last two counter bytes start at zero, leaving room to count blocks within the payload.
    for (int i = 0; i < 4; i++) counter[size_t(10 + i)] ^= index[i];
    Bytes out(len);
    if (len) stdlib_sec::aes_ctr_xor_into(**key, counter, payload, out.data(), len, false);
    return out;
}

Error SrtCrypto::accept_km(std::string_view passphrase, const uint8_t* km, size_t len) {
    // The length test comes first because the checks below read up to byte 15.
    if (len < 16 || km[0] != 0x12 || km[1] != 0x20 || km[2] != 0x29) return std::string("SRT: malformed key material");
    if (km[8] != 2) return "SRT: unsupported cipher " + std::to_string(km[8]) + " (AES-CTR only)";
    if (km[14] != 4 || (km[15] != 4 && km[15] != 6 && km[15] != 8)) return std::string("SRT: malformed key material");
    const uint32_t klen = uint32_t(km[15]) * 4;
    const uint8_t kk = km[3] & 3;
    const size_t keys = kk == 3 ? 2 : 1;
    // 40 is the 16-byte header, the 16-byte salt and the 8-byte integrity block. Two 16-byte keys
    // therefore need 72 bytes.
    if (len < 40 + keys * klen) return std::string("SRT: malformed key material");
    const uint8_t* salt = km + 16;
    std::optional<stdlib_sec::AesKey> fresh;
    // The slow derivation is repeated only for a new salt or key length. Otherwise the stored KEK
    // is used and the passphrase argument is not consulted.
    if (klen != klen_ || std::memcmp(salt, salt_, 16) != 0) fresh.emplace(derive_kek(passphrase, view(salt + 8, 8), klen));
    auto keys_bytes = unwrap_key(fresh ? *fresh : kek_, view(km + 32, 8 + keys * klen));
    if (!keys_bytes) return std::string("SRT: wrong passphrase (the key material does not unwrap)");
    std::string& k = *keys_bytes;
    // Only the keys the message carries change: a rotation announces the
    // next key while packets under the current one are still arriving.
    if (kk & 1) even_.emplace(std::string_view(k).substr(0, klen));
    if (kk & 2) {
        // When both keys are present the even one comes first, so with 32-byte keys the odd one
        // starts at offset 32.
        const size_t at = (kk & 1) ? klen : 0;
        if (k.size() >= at + klen)
            odd_.emplace(std::string_view(k).substr(at, klen));
        else
            odd_.reset();
    }
    wipe(k.data(), k.size());
    // The new KEK, salt and length are stored together, and only after the unwrap succeeded, so a
    // rejected message leaves the old set usable.
    if (fresh) {
        kek_ = *fresh;
        std::memcpy(salt_, salt, 16);
        klen_ = klen;
    }
    km_.assign(km, km + len);
    return std::nullopt;
}

}  // namespace tavun::stream::srt_crypto
