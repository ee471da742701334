/*
 * Computes the proofs a client sends in place of a password, from the password, the server's nonce
 * and, for RSA, a PEM key. The two scrambles need only the hashes and xor_bytes. The RSA path runs
 * from encrypt_password to rsa_oaep_encrypt, which parses the key with read_public_key, pads the
 * message using random_bytes and mgf1_sha1, and raises the padded block to the key's exponent with
 * the Big functions. Those functions compare and count by the top limb, so results are trimmed of
 * zero limbs before they are handed on.
 */
#include "db/mysql_auth.h"

#include <sys/random.h>

#include <cerrno>

#include "crypto/crypto.h"
#include "crypto/digest.h"
#include "value/utf8.h"

namespace tavun::db::mysql_auth {

std::string sha1(std::string_view bytes) { return crypto::hex_to_bytes(crypto::sha1_hex(bytes)); }
std::string sha256(std::string_view bytes) { return crypto::hex_to_bytes(crypto::sha256_hex(bytes)); }

namespace {

// A nonce shorter than 20 bytes is used whole; a longer one, such as 20 bytes and a trailing NUL,
// loses its tail.
std::string_view first20(std::string_view nonce) { return nonce.substr(0, 20); }

// The result has the length of `a`; bytes of `a` past the end of `b` stay as they are. The callers
// here pass equal lengths.
std::string xor_bytes(std::string a, std::string_view b) {
    for (size_t i = 0; i < a.size() && i < b.size(); i++) a[i] = static_cast<char>(a[i] ^ b[i]);
    return a;
}

void trim_zero_limbs(Big& a) {
    while (!a.empty() && a.back() == 0) a.pop_back();
}

// Comparing limb counts first is right only while neither number has zero limbs at the top: {0, 1}
// is 2^32 and beats {0xFFFFFFFF}.
int big_cmp(const Big& a, const Big& b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    for (size_t i = a.size(); i-- > 0;)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

}  // namespace

std::string native_password(std::string_view password, std::string_view nonce) {
    if (password.empty()) return {};
    std::string h1 = sha1(password);
    std::string h2 = sha1(h1);
    std::string salted(first20(nonce));
    salted += h2;
    // A server that holds only h2 can compute the same mask, recover h1 from the proof and check
    // that its SHA-1 is h2.
    return xor_bytes(h1, sha1(salted));
}

std::string caching_sha2(std::string_view password, std::string_view nonce) {
    if (password.empty()) return {};
    std::string h1 = sha256(password);
    std::string h2 = sha256(h1);
    // The digest comes before the nonce here, the reverse of native_password; the other order
    // gives a different proof.
    h2 += first20(nonce);
    return xor_bytes(h1, sha256(h2));
}

std::optional<std::string> encrypt_password(std::string_view password, std::string_view nonce, std::string_view pem) {
    // The nonce's length is the divisor of the index below, so it must not be zero.
    if (nonce.empty()) return std::nullopt;
    std::string_view s = first20(nonce);
    std::string m(password);
    // The NUL is part of the message and is masked with it, so even an empty password encrypts one
    // byte.
    m.push_back('\0');
    for (size_t i = 0; i < m.size(); i++) m[i] = static_cast<char>(m[i] ^ s[i % s.size()]);
    return rsa_oaep_encrypt(pem, m);
}

std::optional<std::string> random_bytes(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked for, so the loop continues from where it
    // stopped; an interrupted call is simply repeated.
    while (got < n) {
        ssize_t r = getrandom(out.data() + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        got += static_cast<size_t>(r);
    }
    return out;
}

std::string mgf1_sha1(std::string_view seed, size_t length) {
    std::string out;
    std::string block(seed);
    block.append(4, '\0');
    // Each round hashes the seed with a four-byte big-endian counter. 107 bytes take six rounds of
    // 20, and the 120 bytes are cut to 107.
    for (uint32_t counter = 0; out.size() < length; counter++) {
        for (int i = 0; i < 4; i++) block[seed.size() + i] = static_cast<char>(counter >> (24 - 8 * i));
        out += sha1(block);
    }
    out.resize(length);
    return out;
}

Big big_from_be(std::string_view bytes) {
    Big a;
    size_t end = bytes.size();
    // Limbs are taken from the end, so only the last one made can be short: 01 02 03 04 05 gives
    // {0x02030405, 0x01}. Leading zero bytes disappear in the trim.
    while (end > 0) {
        size_t start = end >= 4 ? end - 4 : 0;
        uint32_t limb = 0;
        for (size_t i = start; i < end; i++) limb = limb << 8 | static_cast<uint8_t>(bytes[i]);
        a.push_back(limb);
        end = start;
    }
    trim_zero_limbs(a);
    return a;
}

// The output has a fixed width, padded with zeros on the left: {0x0102} in four bytes is 00 00 01
// 02. Bytes that do not fit are dropped from the top.
std::string big_to_be(const Big& a, size_t length) {
    std::string out(length, '\0');
    for (size_t byte = 0; byte < length && byte < a.size() * 4; byte++)
        out[length - 1 - byte] = static_cast<char>(a[byte / 4] >> (8 * (byte % 4)));
    return out;
}

size_t big_bits(const Big& a) {
    if (a.empty()) return 0;
    size_t bits = (a.size() - 1) * 32;
    for (uint32_t top = a.back(); top; top >>= 1) bits++;
    return bits;
}

Big big_mul(const Big& a, const Big& b) {
    if (a.empty() || b.empty()) return {};
    Big r(a.size() + b.size(), 0);
    for (size_t i = 0; i < a.size(); i++) {
        uint64_t carry = 0;
        for (size_t j = 0; j < b.size(); j++) {
            // This cannot overflow: (2^32-1)^2 plus two values of at most 2^32-1 is exactly
            // 2^64-1.
            uint64_t t = static_cast<uint64_t>(a[i]) * b[j] + r[i + j] + carry;
            r[i + j] = static_cast<uint32_t>(t);
            carry = t >> 32;
        }
        // Earlier rows ended one limb lower, so this limb is still zero and the carry is stored,
        // not added.
        r[i + b.size()] = static_cast<uint32_t>(carry);
    }
    trim_zero_limbs(r);
    return r;
}

// Shifts the dividend in from the top one bit at a time, subtracting n
// whenever the partial remainder reaches it.
Big big_mod(const Big& a, const Big& n) {
    if (n.empty()) return {};
    if (big_cmp(a, n) < 0) return a;
    // The remainder is below n before a shift and below 2n after it, which may need one bit more
    // than n's limbs hold. One subtraction is therefore enough for each bit.
    const size_t width = n.size() + 1;
    Big r(width, 0);
    // For 17 mod 5 the bits 10001 take r through 1, 2, 4, 8-5=3 and 7-5=2.
    for (size_t bit = big_bits(a); bit-- > 0;) {
        uint32_t in = a[bit / 32] >> (bit % 32) & 1;
        // Going from the top down, r[i - 1] still has its old value when its high bit moves up.
        for (size_t i = width; i-- > 1;) r[i] = r[i] << 1 | r[i - 1] >> 31;
        r[0] = r[0] << 1 | in;
        // r >= n ?
        bool ge = r[width - 1] != 0;
        if (!ge) {
            ge = true;
            for (size_t i = n.size(); i-- > 0;)
                if (r[i] != n[i]) {
                    ge = r[i] > n[i];
                    break;
                }
        }
        if (ge) {
            int64_t borrow = 0;
            for (size_t i = 0; i < width; i++) {
                int64_t t = static_cast<int64_t>(r[i]) - (i < n.size() ? n[i] : 0) - borrow;
                borrow = t < 0;
                r[i] = static_cast<uint32_t>(t + (borrow ? (int64_t{1} << 32) : 0));
            }
        }
    }
    trim_zero_limbs(r);
    return r;
}

// Squares once for each exponent bit from the top and multiplies by the base where the bit is set:
// exponent 5 (101) gives b, b^2, then b^4 times b. Reducing after each product keeps the factors
// below n.
Big big_mod_pow(const Big& base, const Big& exponent, const Big& n) {
    Big result = big_mod(Big{1}, n);
    Big b = big_mod(base, n);
    for (size_t bit = big_bits(exponent); bit-- > 0;) {
        result = big_mod(big_mul(result, result), n);
        if (exponent[bit / 32] >> (bit % 32) & 1) result = big_mod(big_mul(result, b), n);
    }
    return result;
}

// `pos` moves only on success. Lengths of 0x80 and above count the length bytes that follow: 82 01
// 0A means 266.
std::optional<Tlv> der_tlv(std::string_view bytes, size_t& pos) {
    if (pos + 2 > bytes.size()) return std::nullopt;
    uint8_t tag = static_cast<uint8_t>(bytes[pos]);
    size_t p = pos + 1;
    uint8_t first = static_cast<uint8_t>(bytes[p++]);
    size_t length = first;
    if (first & 0x80) {
        size_t count = first & 0x7F;
        if (count > sizeof(size_t) || p + count > bytes.size()) return std::nullopt;
        length = 0;
        for (size_t i = 0; i < count; i++) length = length << 8 | static_cast<uint8_t>(bytes[p++]);
    }
    // Compared by subtraction, since p + length could wrap for a huge length.
    if (length > bytes.size() - p) return std::nullopt;
    pos = p + length;
    return Tlv{tag, bytes.substr(p, length)};
}

std::optional<RsaKey> read_public_key(std::string_view pem) {
    std::string text = value::utf8::lossy(pem);
    std::string b64;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        if (line.size() >= 5 && line.starts_with("-----")) continue;
        size_t a = line.find_first_not_of(" \t\r\n\f\v");
        if (a == std::string_view::npos) continue;
        size_t b = line.find_last_not_of(" \t\r\n\f\v");
        b64 += line.substr(a, b - a + 1);
    }
    auto der = crypto::base64_decode_bytes(b64);
    if (!der) return std::nullopt;
    std::string_view all(*der);
    size_t pos = 0;
    auto outer = der_tlv(all, pos);
    if (!outer) return std::nullopt;
    std::string_view key = outer->content;
    size_t q = 0;
    auto first = der_tlv(key, q);
    if (!first) return std::nullopt;
    // A SEQUENCE here is the algorithm identifier of a SubjectPublicKeyInfo, with the key inside
    // the bit string after it. In PKCS #1 the modulus comes first instead.
    if (first->tag == 0x30) {
        auto bits = der_tlv(key, q);
        if (!bits || bits->content.empty()) return std::nullopt;
        // A bit string's content starts with its count of unused bits; the key begins one byte
        // later.
        std::string_view inner = bits->content.substr(1);
        size_t r = 0;
        auto seq = der_tlv(inner, r);
        if (!seq) return std::nullopt;
        key = seq->content;
    }
    size_t k = 0;
    auto n = der_tlv(key, k);
    if (!n) return std::nullopt;
    auto e = der_tlv(key, k);
    if (!e) return std::nullopt;
    return RsaKey{big_from_be(n->content), big_from_be(e->content)};
}

std::optional<std::string> rsa_oaep_encrypt(std::string_view pem, std::string_view message) {
    auto key = read_public_key(pem);
    if (!key) return std::nullopt;
    const size_t k = (big_bits(key->n) + 7) / 8;
    // The padding costs two 20-byte hashes and two bytes, so a 2048-bit key (k = 256) takes at
    // most 214 bytes. k is tested first because the subtraction is unsigned.
    if (k < 42 || message.size() > k - 42) return std::nullopt;
    std::string db = sha1("");
    // The zeros fill db to k - 21 bytes, and the 01 after them marks where the message starts.
    db.append(k - message.size() - 42, '\0');
    db.push_back('\x01');
    db += message;
    auto seed = random_bytes(20);
    if (!seed) return std::nullopt;
    std::string masked_db = xor_bytes(db, mgf1_sha1(*seed, k - 21));
    // The seed is masked from the already masked db; decryption undoes the two steps in reverse,
    // so their order is fixed.
    std::string masked_seed = xor_bytes(*seed, mgf1_sha1(masked_db, 20));
    // The leading zero byte keeps the block numerically below the modulus.
    std::string em(1, '\0');
    em += masked_seed;
    em += masked_db;
    return big_to_be(big_mod_pow(big_from_be(em), key->e, key->n), k);
}

}  // namespace tavun::db::mysql_auth
