// Encrypted PKCS#8 private keys (RFC 8018's PBES2) opened with a passphrase.
#include "stdlib_sec/encrypted_key.h"

#include <algorithm>
#include <cstring>

#include "crypto/crypto.h"
#include "crypto/digest.h"
#include "crypto/pem.h"
#include "stdlib_sec/aes.h"
#include "stdlib_sec/der.h"

namespace tavun::stdlib_sec {

namespace {

constexpr uint8_t DER_OID = 0x06;

// The object identifiers' DER contents.
constexpr std::string_view OID_PBES2 = "\x2A\x86\x48\x86\xF7\x0D\x01\x05\x0D";
// A view built from a literal this way stops at the first zero byte, so an identifier that
// contains one would need its length given explicitly.
constexpr std::string_view OID_PBKDF2 = "\x2A\x86\x48\x86\xF7\x0D\x01\x05\x0C";
constexpr std::string_view OID_HMAC_PREFIX = "\x2A\x86\x48\x86\xF7\x0D\x02";  // then 7 .. 11
constexpr std::string_view OID_AES_PREFIX = "\x60\x86\x48\x01\x65\x03\x04\x01";  // then 2, 22, 42: CBC

// Accepts bytes only when a single element with this tag fills them completely; anything trailing
// makes it fail.
std::optional<DerElement> only(std::string_view bytes, uint8_t tag) {
    size_t pos = 0;
    std::optional<DerElement> e = der_tlv(bytes, pos);
    if (!e || e->tag != tag || pos != bytes.size()) return std::nullopt;
    return e;
}

// A non-negative INTEGER's value, none when it is longer than 8 bytes.
std::optional<uint64_t> small_integer(const DerElement& e) {
    // DER integers are two's complement, so a set top bit in the first byte means a negative
    // number.
    if (e.tag != DER_INTEGER || e.content.empty() || (static_cast<uint8_t>(e.content[0]) & 0x80)) return std::nullopt;
    std::string_view c = e.content;
    while (c.size() > 1 && c[0] == '\0') c.remove_prefix(1);
    // Measured after the leading zeros are gone. A positive number whose top bit is set carries an
    // extra zero byte, as 00 80 does for 128, so a full 64-bit value takes 9 bytes.
    if (c.size() > 8) return std::nullopt;
    uint64_t v = 0;
    for (char b : c) v = v << 8 | static_cast<uint8_t>(b);
    return v;
}

std::optional<crypto::Algo> prf_of(std::string_view oid) {
    // The length test comes first, so that back() below is exactly the one byte that follows the
    // prefix.
    if (oid.size() != OID_HMAC_PREFIX.size() + 1 || oid.substr(0, OID_HMAC_PREFIX.size()) != OID_HMAC_PREFIX)
        return std::nullopt;
    switch (static_cast<uint8_t>(oid.back())) {
        case 7: return crypto::Algo::Sha1;
        case 8: return crypto::Algo::Sha224;
        case 9: return crypto::Algo::Sha256;
        case 10: return crypto::Algo::Sha384;
        case 11: return crypto::Algo::Sha512;
        default: return std::nullopt;
    }
}

size_t aes_cbc_key_length(std::string_view oid) {
    // Zero stands for an unsupported cipher, and read_pbes2 refuses the key on it.
    if (oid.size() != OID_AES_PREFIX.size() + 1 || oid.substr(0, OID_AES_PREFIX.size()) != OID_AES_PREFIX) return 0;
    switch (static_cast<uint8_t>(oid.back())) {
        case 2: return 16;
        case 22: return 24;
        case 42: return 32;
        default: return 0;
    }
}

struct Pbes2 {
    std::string salt;
    uint64_t iterations = 0;
    // Stays in force when the key names no PRF, as RFC 8018 makes HMAC-SHA-1 the default.
    crypto::Algo prf = crypto::Algo::Sha1;
    size_t key_length = 0;
    std::string iv;
    std::string encrypted;
};

// EncryptedPrivateKeyInfo with PBES2, PBKDF2 and an AES-CBC scheme.
std::optional<Pbes2> read_pbes2(std::string_view der) {
    std::optional<DerElement> outer = only(der, DER_SEQUENCE);
    if (!outer) return std::nullopt;
    std::optional<std::vector<DerElement>> info = der_elements(outer->content);
    // The first element describes the encryption, the second holds the encrypted key. Each level
    // below is opened the same way: read the elements, then check count and tags before indexing.
    if (!info || info->size() != 2 || (*info)[0].tag != DER_SEQUENCE || (*info)[1].tag != DER_OCTET_STRING)
        return std::nullopt;
    std::optional<std::vector<DerElement>> alg = der_elements((*info)[0].content);
    if (!alg || alg->size() != 2 || (*alg)[0].tag != DER_OID || (*alg)[0].content != OID_PBES2 ||
        (*alg)[1].tag != DER_SEQUENCE)
        return std::nullopt;
    std::optional<std::vector<DerElement>> params = der_elements((*alg)[1].content);
    // The first element is the key derivation with its parameters, the second the cipher with its
    // IV.
    if (!params || params->size() != 2 || (*params)[0].tag != DER_SEQUENCE || (*params)[1].tag != DER_SEQUENCE)
        return std::nullopt;
    std::optional<std::vector<DerElement>> kdf = der_elements((*params)[0].content);
    if (!kdf || kdf->size() != 2 || (*kdf)[0].tag != DER_OID || (*kdf)[0].content != OID_PBKDF2 ||
        (*kdf)[1].tag != DER_SEQUENCE)
        return std::nullopt;
    std::optional<std::vector<DerElement>> kdf_params = der_elements((*kdf)[1].content);
    if (!kdf_params || kdf_params->size() < 2 || (*kdf_params)[0].tag != DER_OCTET_STRING) return std::nullopt;
    Pbes2 out;
    out.salt = (*kdf_params)[0].content;
    std::optional<uint64_t> iterations = small_integer((*kdf_params)[1]);
    // PBKDF2 needs at least one iteration, so a zero count is refused with the unreadable ones.
    if (!iterations || *iterations == 0) return std::nullopt;
    out.iterations = *iterations;
    std::optional<uint64_t> key_length;
    // After salt and iteration count come the optional fields. An INTEGER is taken as the key
    // length only directly after the count; a SEQUENCE names the PRF; any other element refuses
    // the key.
    for (size_t i = 2; i < kdf_params->size(); i++) {
        const DerElement& e = (*kdf_params)[i];
        if (e.tag == DER_INTEGER && i == 2) {
            key_length = small_integer(e);
            if (!key_length) return std::nullopt;
        } else if (e.tag == DER_SEQUENCE) {
            std::optional<std::vector<DerElement>> prf = der_elements(e.content);
            if (!prf || prf->empty() || (*prf)[0].tag != DER_OID) return std::nullopt;
            std::optional<crypto::Algo> a = prf_of((*prf)[0].content);
            if (!a) return std::nullopt;
            out.prf = *a;
        } else {
            return std::nullopt;
        }
    }
    std::optional<std::vector<DerElement>> scheme = der_elements((*params)[1].content);
    if (!scheme || scheme->size() != 2 || (*scheme)[0].tag != DER_OID || (*scheme)[1].tag != DER_OCTET_STRING)
        return std::nullopt;
    out.key_length = aes_cbc_key_length((*scheme)[0].content);
    // A stated key length must agree with the cipher's: 32 beside a cipher that takes 16 is
    // refused. When none is stated, the cipher alone decides.
    if (out.key_length == 0 || (key_length && *key_length != out.key_length)) return std::nullopt;
    out.iv = (*scheme)[1].content;
    // cbc_open copies 16 bytes from the IV without looking at its size, so the length has to be
    // settled here.
    if (out.iv.size() != 16) return std::nullopt;
    out.encrypted = (*info)[1].content;
    // Whole blocks and at least one of them: cbc_open steps through the data 16 bytes at a time
    // and then reads the last output byte.
    if (out.encrypted.empty() || out.encrypted.size() % 16 != 0) return std::nullopt;
    return out;
}

// AES-CBC decryption with the PKCS#7 padding removed; none when the padding
// is not sound (a wrong passphrase, mostly).
std::optional<std::string> cbc_open(const AesKey& key, std::string_view iv, std::string_view data) {
    std::string out(data.size(), '\0');
    uint8_t prev[16];
    std::memcpy(prev, iv.data(), 16);
    for (size_t at = 0; at < data.size(); at += 16) {
        uint8_t block[16];
        std::memcpy(block, data.data() + at, 16);
        key.decrypt_block(block);
        for (int i = 0; i < 16; i++) out[at + i] = static_cast<char>(block[i] ^ prev[i]);
        // The next block is chained to this block's ciphertext. It is taken from data, because
        // block was decrypted in place and no longer holds it.
        std::memcpy(prev, data.data() + at, 16);
    }
    const uint8_t pad = static_cast<uint8_t>(out.back());
    // The last byte gives the padding length, and that many bytes must all hold the same value. A
    // 20-byte text is padded to 32 with twelve bytes of 12. Padding is never empty, so a text of
    // exactly 16 bytes gains a whole block of 16s.
    if (pad == 0 || pad > 16) return std::nullopt;
    for (size_t i = out.size() - pad; i < out.size(); i++)
        if (static_cast<uint8_t>(out[i]) != pad) return std::nullopt;
    out.resize(out.size() - pad);
    return out;
}

std::string pem_armour(std::string_view label, std::string_view der) {
    const std::string body = crypto::base64_encode_str(der);
    std::string out = "-----BEGIN " + std::string(label) + "-----\n";
    // Lines of 64 characters. substr shortens the last one by itself when fewer remain.
    for (size_t at = 0; at < body.size(); at += 64) out += body.substr(at, 64) + "\n";
    return out + "-----END " + std::string(label) + "-----\n";
}

}  // namespace

bool is_encrypted_pkcs8(std::string_view text) {
    const crypto::PemText pem = crypto::read_pem_text(text);
    return pem.has_begin && pem.begin_line.find("BEGIN ENCRYPTED PRIVATE KEY") != std::string_view::npos;
}

std::optional<std::string> open_encrypted_pkcs8(std::string_view text, std::string_view passphrase) {
    if (!is_encrypted_pkcs8(text)) return std::nullopt;
    crypto::PemText pem = crypto::read_pem_text(text);
    // Removes vertical tabs from the body so that none reaches the base64 decoder.
    std::erase(pem.body, '\v');
    std::optional<std::string> der = crypto::base64_decode_bytes(pem.body);
    if (!der) return std::nullopt;
    std::optional<Pbes2> p = read_pbes2(*der);
    // The iteration count comes from the key text itself. Without this limit, a text could make
    // the derivation below run for as long as it likes.
    if (!p || p->iterations > MAX_PBKDF2_ITERATIONS) return std::nullopt;
    // The derived length is the one the cipher identifier asked for, so the AES key has 16, 24 or
    // 32 bytes.
    const std::string key = crypto::pbkdf2(p->prf, passphrase, p->salt, static_cast<int64_t>(p->iterations), p->key_length);
    std::optional<std::string> plain = cbc_open(AesKey(key), p->iv, p->encrypted);
    // A wrong passphrase still yields sound-looking padding about once in 256 tries, when the last
    // byte happens to be 1. Requiring one SEQUENCE that fills the plaintext exactly catches nearly
    // all of those.
    if (!plain || !only(*plain, DER_SEQUENCE)) return std::nullopt;
    // Wrapped again as PEM under the label of an unencrypted PKCS#8 key, so the result can be read
    // like a key that never had a passphrase.
    return pem_armour("PRIVATE KEY", *plain);
}

}  // namespace tavun::stdlib_sec
