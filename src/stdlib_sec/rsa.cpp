// RSA keys, the RSA primitive, PKCS#1 v1.5 encodings and the PHP openssl
// key, signature and encryption functions.
#include "stdlib_sec/rsa.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "crypto/crypto.h"
#include "crypto/pem.h"
#include "diag/diag.h"
#include "p256/p256.h"
#include "stdlib_sec/encrypted_key.h"
#include "stdlib_io/files.h"
#include "stdlib_math/random.h"
#include "crypto/digest.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"
#include "value/utf8.h"

namespace tavun::stdlib_sec {

namespace {

// rsaEncryption, 1.2.840.113549.1.1.1.
constexpr std::string_view RSA_ENCRYPTION_OID = "\x2A\x86\x48\x86\xF7\x0D\x01\x01\x01";
constexpr uint8_t DER_OID = 0x06;

// Whether an AlgorithmIdentifier's content names rsaEncryption.
bool is_rsa_algorithm(std::string_view algorithm_identifier) {
    // Only the first element is compared. Parameters after the identifier are ignored, and an
    // algorithm with another identifier is refused even if its key has the same shape.
    size_t pos = 0;
    std::optional<DerElement> oid = der_tlv(algorithm_identifier, pos);
    return oid && oid->tag == DER_OID && oid->content == RSA_ENCRYPTION_OID;
}

// The content is read as an unsigned big-endian number, so the zero byte DER puts before a set top
// bit leaves the value as it is.
BigNum integer(const std::string& content) { return bignum_from_be(content); }

// Takes the fields of an RSAPrivateKey in order: version, n, e, d. The version is skipped, and the
// primes and CRT values that may follow are not kept, so private operations work from d alone.
std::optional<RsaKey> private_from_list(const std::vector<std::string>& list) {
    if (list.size() < 4) return std::nullopt;
    return RsaKey{integer(list[1]), integer(list[2]), integer(list[3])};
}

// Pulls the public key out of an X.509 certificate. No signature, date or name is checked here;
// the certificate only serves as a container for its key.
std::optional<RsaKey> from_certificate(const std::vector<DerElement>& outer) {
    std::optional<std::vector<DerElement>> tbs = der_elements(outer[0].content);
    if (!tbs || tbs->empty()) return std::nullopt;
    // The version field is optional and tagged [0]. With it the fields run version, serial,
    // algorithm, issuer, validity, subject, key, which puts the key at index 6; without it
    // everything moves up one, to 5.
    const size_t index = (*tbs)[0].tag == DER_CONTEXT_0 ? 6 : 5;
    if (tbs->size() <= index) return std::nullopt;
    std::optional<std::vector<DerElement>> spki = der_elements((*tbs)[index].content);
    if (!spki) return std::nullopt;
    return rsa_public_from_spki(*spki);
}

// Reads outer[1] and outer[2] unchecked, so the caller must have matched at least three elements.
// The octet string wraps a whole RSAPrivateKey, hence the extra der_tlv step before its integers
// can be listed.
std::optional<RsaKey> from_pkcs8(const std::vector<DerElement>& outer) {
    if (!is_rsa_algorithm(outer[1].content)) return std::nullopt;
    size_t pos = 0;
    std::optional<DerElement> inner = der_tlv(outer[2].content, pos);
    if (!inner) return std::nullopt;
    std::optional<std::vector<std::string>> list = der_sequence(inner->content);
    if (!list) return std::nullopt;
    return private_from_list(*list);
}

// Compares only as many leading elements as there are tags and ignores the rest, which lets PKCS#8
// attributes or CRT values follow. The list must be at least as long as the tags; callers test the
// count first.
bool tags_are(const std::vector<DerElement>& list, std::initializer_list<uint8_t> tags) {
    size_t i = 0;
    for (uint8_t t : tags)
        if (list[i++].tag != t) return false;
    return true;
}

std::optional<std::string> read_file_bytes(const std::string& path) {
    // Through the place the sandbox walked: a link swapped in after the
    // check is never followed.
    const int fd = sandbox::open_path(path, sandbox::Access::Read, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[1 << 14];
    for (;;) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        // A read interrupted by a signal has moved no data and is simply repeated. Any other error
        // gives up the whole file, so a partly read key is never returned.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0) break;
        out.append(buf, static_cast<size_t>(got));
    }
    ::close(fd);
    return out;
}

// A uniformly drawn r with 0 < r < n.
BigNum random_below(const BigNum& n) {
    const size_t bytes = n.byte_length();
    // Counts the bits used in the top byte, 1 to 8. A 1025-bit n takes 129 bytes and leaves 1025 -
    // 1024 = 1 bit, so the mask below is 1.
    const unsigned top_bits = static_cast<unsigned>(n.bit_length() - 8 * (bytes - 1));
    std::string raw(bytes, '\0');
    for (;;) {
        stdlib_math::os_random(raw.data(), raw.size());
        raw[0] = static_cast<char>(static_cast<uint8_t>(raw[0]) & ((1u << top_bits) - 1));
        BigNum r = bignum_from_be(raw);
        // A value outside the range is drawn again, not reduced mod n, because reduction would
        // favour small values. With the top byte masked, a draw has about an even chance or better
        // of falling below n.
        if (!r.is_zero() && bignum_compare(r, n) < 0) return r;
    }
}

// m^d mod n, blinded: (m * r^e)^d * r^-1. The inverse itself is computed of
// r*t for a second random t and multiplied by t afterwards, so the variable
// time inversion sees only a value independent of r. When the key's d does
// not invert e (a malformed key) the blinded result would differ from m^d;
// that is detected by the public check and m^d is computed unblinded.
BigNum private_power(const MontContext& ctx, const RsaKey& key, const BigNum& m) {
    // key.d must be set, as it is dereferenced below without a test; rsa_apply checks it, and also
    // that m is below n.
    const BigNum& n = key.n;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const BigNum r = random_below(n);
        const BigNum t = random_below(n);
        std::optional<BigNum> inv_rt = mod_inverse(mod_mul(ctx, r, t), n);
        // An r or t that shares a factor with n has no inverse, so a new pair is drawn, four
        // attempts at most.
        if (!inv_rt) continue;
        const BigNum r_inv = mod_mul(ctx, *inv_rt, t);
        // With n = 33, e = 3, d = 7, m = 2 and r = 5: r^e is 26, blinded is 2 * 26 = 19, 19^7 is
        // 13, and 13 times the inverse 20 gives 29, which equals 2^7 mod 33.
        const BigNum blinded = mod_mul(ctx, m, mod_exp_public(ctx, r, key.e));
        const BigNum s = mod_mul(ctx, mod_exp_secret(ctx, blinded, *key.d), r_inv);
        if (bignum_compare(mod_exp_public(ctx, s, key.e), m) == 0) return s;
        // New blinding values would not help a key whose e and d do not match, so the loop ends
        // here instead of trying again.
        break;
    }
    return mod_exp_secret(ctx, m, *key.d);
}

// DigestInfo prefixes of RFC 8017 section 9.2, note 1.
struct DigestPrefix {
    // Lower case and compared exactly, so names must first pass through signature_algorithm.
    std::string_view name;
    std::string_view prefix;
};
// The lengths are written out because the prefixes contain zero bytes, at which a plain C string
// would end. The table also defines which digests may be used for signatures, elliptic curve ones
// included, through is_signature_digest.
constexpr DigestPrefix PREFIXES[] = {
    {"md5", std::string_view("\x30\x20\x30\x0c\x06\x08\x2a\x86\x48\x86\xf7\x0d\x02\x05\x05\x00\x04\x10", 18)},
    {"sha1", std::string_view("\x30\x21\x30\x09\x06\x05\x2b\x0e\x03\x02\x1a\x05\x00\x04\x14", 15)},
    {"sha224", std::string_view("\x30\x2d\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x04\x05\x00\x04\x1c", 19)},
    {"sha256", std::string_view("\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20", 19)},
    {"sha384", std::string_view("\x30\x41\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x02\x05\x00\x04\x30", 19)},
    {"sha512", std::string_view("\x30\x51\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x03\x05\x00\x04\x40", 19)},
};

const DigestPrefix* prefix_of(std::string_view name) {
    for (const DigestPrefix& p : PREFIXES)
        if (p.name == name) return &p;
    return nullptr;
}

std::string key_text(Pval key) { return value::to_php_bytes(key).take(); }

std::string bytes_of(Pval v) { return value::to_php_bytes(v).take(); }

// The PHP functions hand their output back through a by-reference argument. Here the output and
// the boolean result travel together as a two-element list, and failure is [null, false].
Pval pair(Pval out, bool ok) { return value::list_from_values({out, value::boolean(ok)}); }
Pval failed() { return pair(value::null(), false); }

// The digest as the 32 bytes ECDSA over P-256 signs: a shorter one
// left-padded with zeros, a longer one cut to its first 32 bytes.
std::string fit_hash(std::string h) {
    // A SHA-512 digest loses its last 32 bytes, while a 20-byte SHA-1 digest gets 12 zero bytes in
    // front. Signing and verifying both go through this function, so they agree on the value.
    if (h.size() > 32) h.resize(32);
    if (h.size() < 32) h.insert(0, 32 - h.size(), '\0');
    return h;
}

// The key material of openssl_pkey_get_private / _public: a "file://" name
// reads the file when the sandbox allows it and it can be read; otherwise
// the argument itself stays the material, silently (a refusal included).
std::optional<std::string> key_file(std::string_view text) {
    if (text.substr(0, 7) != "file://") return std::nullopt;
    const std::string path(text.substr(7));
    // System calls end a path at the first zero byte, so such a name could be checked as one path
    // and opened as another.
    if (path.find('\0') != std::string::npos) return std::nullopt;
    // A value returned by check_access means refusal, so the empty result is the one that lets the
    // read go ahead.
    if (sandbox::check_access(path, sandbox::Access::Read)) return std::nullopt;
    return read_file_bytes(path);
}

// `passphrase`: an encrypted PKCS#8 key opened with it stands for the key,
// as its unencrypted text.
Pval pkey_get(Pval key, bool want_private, const std::optional<std::string>& passphrase = std::nullopt) {
    // Checks that the argument holds a usable key and returns PEM text, not a parsed object. The
    // other functions parse that text again on each call.
    const std::string text = key_text(key);
    std::optional<std::string> file = key_file(text);
    std::string_view material = file ? std::string_view(*file) : std::string_view(text);
    if (passphrase && is_encrypted_pkcs8(material)) {
        // The old content of `file` may be what `material` views. The call finishes reading it
        // before the assignment replaces it, and from then on `material` must not be used until it
        // is pointed at the new text below.
        file = open_encrypted_pkcs8(material, *passphrase);
        if (!file) return value::boolean(false);
        material = *file;
    }
    bool ok = false;
    if (std::optional<p256::PemKey> ec = p256::parse_pem(material)) {
        // A private key also passes when a public one is wanted, since it contains the public
        // half; the reverse fails.
        ok = !want_private || ec->is_private;
    } else if (std::optional<RsaKey> rsa = parse_rsa_key_text(material)) {
        ok = !want_private || rsa->d.has_value();
    }
    if (!ok) return value::boolean(false);
    // The caller's own value is returned unless a file or a decrypted key took its place.
    return file ? value::from_str(*file) : key;
}

}  // namespace

std::optional<RsaKey> rsa_public_from_spki(const std::vector<DerElement>& spki) {
    // The first byte of a BIT STRING counts its unused bits and is not part of the key. It is cut
    // off by substr(1) below, which is why empty content is refused here.
    if (spki.size() < 2 || spki[1].content.empty()) return std::nullopt;
    if (!is_rsa_algorithm(spki[0].content)) return std::nullopt;
    size_t pos = 0;
    std::optional<DerElement> inner = der_tlv(std::string_view(spki[1].content).substr(1), pos);
    if (!inner) return std::nullopt;
    std::optional<std::vector<std::string>> list = der_sequence(inner->content);
    if (!list || list->size() < 2) return std::nullopt;
    return RsaKey{integer((*list)[0]), integer((*list)[1]), std::nullopt};
}

std::optional<RsaKey> parse_rsa_key_text(std::string_view text) {
    // The text is read as UTF-8 (invalid sequences replaced, so they never
    // decode) and every Unicode white space character of a body line is
    // dropped, not only the ASCII ones at its ends.
    const std::string lossy = value::utf8::lossy(text);
    crypto::PemText pem = crypto::read_pem_text(lossy);
    std::optional<std::string> der = crypto::base64_decode_bytes(crypto::strip_white_space(pem.body));
    if (!der) return std::nullopt;
    const std::string_view header = pem.begin_line;
    // The body of an encrypted key is not an RSA structure until it is decrypted. pkey_get does
    // that beforehand when it has a passphrase.
    if (header.find("ENCRYPTED") != std::string::npos) return std::nullopt;
    size_t pos = 0;
    std::optional<DerElement> outer_element = der_tlv(*der, pos);
    if (!outer_element) return std::nullopt;
    std::optional<std::vector<DerElement>> outer = der_elements(outer_element->content);
    if (!outer || outer->empty()) return std::nullopt;
    const std::vector<DerElement>& list = *outer;
    const size_t count = list.size();
    // From here the kind of key is decided by the number and tags of the elements, not by the PEM
    // label. Two integers are a bare n and e; a sequence and a bit string are an algorithm with
    // its wrapped key.
    if (count == 2) {
        if (tags_are(list, {DER_INTEGER, DER_INTEGER})) return RsaKey{integer(list[0].content), integer(list[1].content), std::nullopt};
        if (tags_are(list, {DER_SEQUENCE, DER_BIT_STRING})) return rsa_public_from_spki(list);
        return std::nullopt;
    }
    if (count == 3 && tags_are(list, {DER_SEQUENCE, DER_SEQUENCE, DER_BIT_STRING})) return from_certificate(list);
    // PKCS#8 and the bare private key both start with an integer version. The second element
    // separates them: a sequence naming the algorithm here, the integer n in the next test.
    if (count >= 3 && tags_are(list, {DER_INTEGER, DER_SEQUENCE, DER_OCTET_STRING})) return from_pkcs8(list);
    if (count >= 4 && tags_are(list, {DER_INTEGER, DER_INTEGER, DER_INTEGER, DER_INTEGER}))
        return RsaKey{integer(list[1].content), integer(list[2].content), integer(list[3].content)};
    return std::nullopt;
}

std::optional<RsaKey> parse_rsa_key(Pval key) { return parse_rsa_key_text(key_text(key)); }

std::optional<std::string> rsa_apply(const RsaKey& key, std::string_view input, bool use_private) {
    // A key from a script is untrusted: the work grows with the cube of the
    // modulus length and linearly with the exponent's, so a modulus beyond
    // RSA_MAX_MODULUS_BITS or an exponent longer than the modulus (never
    // the case in a sound key) is refused before any arithmetic.
    if (key.n.bit_length() > RSA_MAX_MODULUS_BITS) return std::nullopt;
    // When d is missing, e stands in only so that the length test has a value. A private operation
    // without d is refused a few lines down, before any arithmetic.
    const BigNum& exponent = use_private ? (key.d ? *key.d : key.e) : key.e;
    if (exponent.bit_length() > key.n.bit_length()) return std::nullopt;
    const BigNum m = bignum_from_be(input);
    // A value of n or more would come back reduced: with n = 33 an input of 35 could only return
    // as 2.
    if (bignum_compare(m, key.n) >= 0) return std::nullopt;
    if (use_private && !key.d) return std::nullopt;
    std::optional<MontContext> ctx = mont_context(key.n);
    if (!ctx) return std::nullopt;
    const BigNum out = use_private ? private_power(*ctx, key, m) : mod_exp_public(*ctx, m, key.e);
    // The output has the full width of the modulus, leading zeros included. Unpadding and the
    // signature comparison both rely on that fixed length.
    return bignum_to_be(out, key.n.byte_length());
}

// Turns PHP's algorithm argument into a digest name. A string is normalised but not checked, so
// any unknown text comes back as a name, and callers must ask is_signature_digest before using it.
std::optional<std::string> signature_algorithm(Pval algorithm) {
    const int code = type_code(algorithm);
    if (code == TAVUN_T_ABSENT || code == TAVUN_T_NULL) return "sha1";
    if (code == TAVUN_T_INT) {
        switch (value::to_int(algorithm)) {
            case 1: return "sha1";
            case 2: return "md5";
            case 6: return "sha224";
            case 7: return "sha256";
            case 8: return "sha384";
            case 9: return "sha512";
            default: return std::nullopt;  // MD4, RMD160 and unknown numbers are not supported
        }
    }
    std::string s = value::to_php_bytes(algorithm).take();
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    auto erase_all = [&s](std::string_view what) {
        for (size_t at; (at = s.find(what)) != std::string::npos;) s.erase(at, what.size());
    };
    // The order matters. "RSA-SHA256" becomes "rsasha256" and then "sha256". Removing "rsa" before
    // the long suffix would turn "sha256withrsaencryption" into "sha256withencryption", which
    // matches nothing.
    erase_all("-");
    erase_all("withrsaencryption");
    erase_all("rsa");
    return s;
}

bool is_signature_digest(std::string_view name) { return prefix_of(name) != nullptr; }

// Builds the k-byte block 00 01 FF..FF 00 prefix digest. For SHA-256 and a 256-byte modulus the
// prefix and digest take 19 + 32 = 51 bytes, leaving 256 - 51 - 3 = 202 bytes of FF.
std::optional<std::string> emsa_pkcs1_v15(std::string_view name, std::string_view data, size_t k) {
    const DigestPrefix* p = prefix_of(name);
    if (!p) return std::nullopt;
    std::optional<std::string> h = crypto::digest(name, data);
    if (!h) return std::nullopt;
    const size_t t_len = p->prefix.size() + h->size();
    // The 11 bytes are the three fixed ones and a minimum of eight FF. SHA-512 needs 83 + 11 = 94,
    // so a shorter modulus cannot sign with it.
    if (k < t_len + 11) return std::nullopt;
    std::string em;
    em.reserve(k);
    em.push_back('\x00');
    em.push_back('\x01');
    em.append(k - t_len - 3, '\xFF');
    em.push_back('\x00');
    em.append(p->prefix);
    em.append(*h);
    return em;
}

// Padding 3 means none: the data must already fill the modulus exactly. Padding 1 is PKCS#1 v1.5,
// where a 256-byte modulus takes up to 245 bytes of data.
std::optional<std::string> pkcs1_pad(std::string_view data, size_t k, int block_type, int64_t padding) {
    if (padding == 3) {
        if (data.size() != k) return std::nullopt;
        return std::string(data);
    }
    if (padding != 1) return std::nullopt;
    // Testing k first keeps k - 11 from wrapping around to a huge size. Passing both tests leaves
    // at least eight filler bytes.
    if (k < 11 || data.size() > k - 11) return std::nullopt;
    const size_t ps_len = k - data.size() - 3;
    std::string block;
    block.reserve(k);
    block.push_back('\x00');
    block.push_back(static_cast<char>(block_type));
    if (block_type == 1) {
        block.append(ps_len, '\xFF');
    } else {
        std::string batch(ps_len, '\0');
        // Starting with `used` at the end makes the first pass draw the batch.
        size_t used = ps_len;
        while (block.size() < 2 + ps_len) {
            if (used == batch.size()) {
                stdlib_math::os_random(batch.data(), batch.size());
                used = 0;
            }
            const char c = batch[used++];
            // Zero bytes are skipped because pkcs1_unpad takes the first zero as the end of the
            // filler. Skipped bytes leave the block short, so another batch is drawn until it is
            // full.
            if (c != '\0') block.push_back(c);
        }
    }
    block.push_back('\x00');
    block.append(data);
    return block;
}

std::optional<std::string> pkcs1_unpad(std::string_view block, int block_type) {
    // Every byte is examined, whatever the outcome, and the verdict is
    // gathered into one flag, so the time says little about where a
    // malformed block went wrong.
    if (block.size() < 11) return std::nullopt;
    unsigned bad = static_cast<uint8_t>(block[0]);
    bad |= static_cast<uint8_t>(block[1]) ^ static_cast<unsigned>(block_type);
    size_t zero_at = 0;
    unsigned seen_zero = 0;
    for (size_t i = 2; i < block.size(); ++i) {
        const unsigned c = static_cast<uint8_t>(block[i]);
        // Yields 1 for a zero byte and 0 otherwise without branching. For c = 5, 0u - c is
        // 0xFFFFFFFB, whose top bit is set, so the result is 1 ^ 1 = 0; for c = 0 no bit is set
        // and the result is 1.
        const unsigned is_zero = ((c | (0u - c)) >> 31 & 1) ^ 1;
        const unsigned first = is_zero & (seen_zero ^ 1);
        // The mask is all ones only at the first zero byte, so that index is stored once and zeros
        // inside the message change nothing.
        zero_at |= (0 - static_cast<size_t>(first)) & i;
        // Before the separator, type 1 needs 0xFF bytes.
        if (block_type == 1) bad |= (seen_zero ^ 1) & (is_zero ^ 1) & ((c ^ 0xFF) != 0);
        seen_zero |= is_zero;
    }
    bad |= seen_zero ^ 1;
    // The filler starts at index 2, so a separator at 10 or later means at least eight filler
    // bytes.
    bad |= zero_at < 10;
    if (bad) return std::nullopt;
    // If the separator is the last byte the message is empty, which counts as success and differs
    // from the nullopt of a malformed block.
    return std::string(block.substr(zero_at + 1));
}

Pval openssl_pkey_get_private(Pval key) { return pkey_get(key, true); }

Pval openssl_pkey_get_private_passphrase(Pval key, Pval passphrase) {
    // A nullish passphrase means none was given, so no decryption is tried.
    if (value::is_nullish(passphrase)) return pkey_get(key, true);
    return pkey_get(key, true, value::to_string_lossy(passphrase));
}

Pval openssl_pkey_get_public(Pval key) { return pkey_get(key, false); }

Pval openssl_pkey_get_details(Pval key) {
    const std::string text = key_text(key);
    // The elliptic curve parser goes first, and RSA is tried only when it finds nothing. Signing
    // and verifying choose in the same order.
    if (std::optional<p256::PemKey> ec = p256::parse_pem(text)) {
        TavunArray a = TavunArray::with_capacity(3);
        TavunArray detail = TavunArray::with_capacity(4);
        detail.set(value::from_str("curve_name"), value::from_str("prime256v1"));
        detail.set(value::from_str("curve_oid"), value::from_str("1.2.840.10045.3.1.7"));
        detail.set(value::from_str("x"), value::from_str(ec->x));
        detail.set(value::from_str("y"), value::from_str(ec->y));
        if (ec->is_private) detail.set(value::from_str("d"), value::from_str(ec->d));
        a.set(value::from_str("bits"), value::integer(256));
        a.set(value::from_str("ec"), value::from_array(detail));
        a.set(value::from_str("type"), value::integer(3));
        return value::from_array(a);
    }
    std::optional<RsaKey> rsa = parse_rsa_key_text(text);
    if (!rsa) return value::boolean(false);
    TavunArray a = TavunArray::with_capacity(3);
    TavunArray detail = TavunArray::with_capacity(2);
    // Only n and e are reported, even if the key has d, whereas the curve branch above includes d
    // for a private key.
    detail.set(value::from_str("n"), value::from_str(bignum_to_be(rsa->n, rsa->n.byte_length())));
    detail.set(value::from_str("e"), value::from_str(bignum_to_be(rsa->e, rsa->e.byte_length())));
    a.set(value::from_str("bits"), value::integer(static_cast<int64_t>(rsa->n.bit_length())));
    a.set(value::from_str("rsa"), value::from_array(detail));
    a.set(value::from_str("type"), value::integer(0));
    return value::from_array(a);
}

Pval openssl_sign(Pval data, Pval key, Pval algorithm) {
    const std::string text = key_text(key);
    const std::string message = bytes_of(data);
    const std::optional<p256::PemKey> ec = p256::parse_pem(text);
    std::optional<RsaKey> rsa;
    if (!ec) rsa = parse_rsa_key_text(text);
    // Past this test there is either a private curve key or an RSA key with d, so the code below
    // can dereference whichever applies.
    if ((ec && !ec->is_private) || (!ec && (!rsa || !rsa->d))) {
        diag::warning("openssl_sign(): Supplied key param cannot be coerced into a private key");
        return failed();
    }
    const std::optional<std::string> name = signature_algorithm(algorithm);
    if (!name || !is_signature_digest(*name)) {
        diag::warning("openssl_sign(): Unknown digest algorithm");
        return failed();
    }
    if (ec) {
        std::optional<std::string> rs = p256::sign_hash(ec->d, fit_hash(crypto::digest(*name, message).value()));
        if (!rs) return failed();
        // sign_hash returns r and s joined, 32 bytes each. They are split here and encoded as the
        // DER pair that openssl_verify parses.
        return pair(value::from_str(p256::der_signature(std::string_view(*rs).substr(0, 32), std::string_view(*rs).substr(32))), true);
    }
    std::optional<std::string> em = emsa_pkcs1_v15(*name, message, rsa->n.byte_length());
    if (!em) return failed();
    std::optional<std::string> s = rsa_apply(*rsa, *em, true);
    if (!s) return failed();
    return pair(value::from_str(*s), true);
}

// Answers 1 for a match and 0 for a mismatch, -1 when the RSA check cannot be carried out, and
// false with a warning for an unusable key or digest.
Pval openssl_verify(Pval data, Pval signature, Pval key, Pval algorithm) {
    const std::string text = key_text(key);
    const std::optional<p256::PemKey> ec = p256::parse_pem(text);
    std::optional<RsaKey> rsa;
    if (!ec) {
        rsa = parse_rsa_key_text(text);
        if (!rsa) {
            diag::warning("openssl_verify(): Supplied key param cannot be coerced into a public key");
            return value::boolean(false);
        }
    }
    const std::optional<std::string> name = signature_algorithm(algorithm);
    if (!name || !is_signature_digest(*name)) {
        // php-cli answers false here, not the -1 of a failed check.
        diag::warning("openssl_verify(): Unknown digest algorithm");
        return value::boolean(false);
    }
    const std::string message = bytes_of(data);
    const std::string sig = bytes_of(signature);
    if (ec) {
        const std::string h = fit_hash(crypto::digest(*name, message).value());
        std::optional<std::pair<std::string, std::string>> rs = p256::parse_der_signature(sig);
        if (!rs) return value::integer(0);
        return value::integer(p256::verify_hash(ec->x, ec->y, h, rs->first, rs->second) ? 1 : 0);
    }
    const size_t k = rsa->n.byte_length();
    if (sig.size() != k) return value::integer(0);
    std::optional<std::string> m = rsa_apply(*rsa, sig, false);
    // The expected block is built anew and compared whole, instead of parsing the one recovered
    // from the signature. Any deviation in filler, prefix or digest therefore fails, and no
    // lenient parsing is involved.
    std::optional<std::string> em = emsa_pkcs1_v15(*name, message, k);
    if (!m || !em) return value::integer(-1);
    return value::integer(crypto::constant_time_equals(*em, *m) ? 1 : 0);
}

// Does the work of all four RSA encryption functions. `use_private` picks the exponent, `encrypt`
// the direction, and `function` is the name shown in warnings.
Pval rsa_crypt(Pval data, Pval key, Pval padding_arg, bool use_private, bool encrypt, std::string_view function) {
    std::optional<RsaKey> rsa = parse_rsa_key(key);
    if (!rsa || (use_private && !rsa->d)) {
        diag::warning(std::string(function) + "(): key parameter is not a valid " + (use_private ? "private" : "public") + " key");
        return failed();
    }
    // Only a missing argument selects the default of 1; a given value is converted to an integer
    // and must be 1 or 3.
    const int64_t padding = type_code(padding_arg) == TAVUN_T_ABSENT ? 1 : value::to_int(padding_arg);
    if (padding != 1 && padding != 3) {
        diag::warning(std::string(function) + "(): Unknown padding type");
        return failed();
    }
    const std::string input = bytes_of(data);
    const size_t k = rsa->n.byte_length();
    if (encrypt) {
        std::optional<std::string> block = pkcs1_pad(input, k, use_private ? 1 : 2, padding);
        if (!block) return failed();
        std::optional<std::string> out = rsa_apply(*rsa, *block, use_private);
        if (!out) return failed();
        return pair(value::from_str(*out), true);
    }
    // Ciphertext is as long as the modulus, 256 bytes for a 2048-bit key, so any other length
    // fails before the arithmetic.
    if (input.size() != k) return failed();
    std::optional<std::string> block = rsa_apply(*rsa, input, use_private);
    if (!block) return failed();
    if (padding == 3) return pair(value::from_str(*block), true);
    // The private key undoes the random (type 2) padding of public-key
    // encryption, the public key the 0xFF (type 1) padding of private-key
    // encryption.
    std::optional<std::string> plain = pkcs1_unpad(*block, use_private ? 2 : 1);
    if (!plain) return failed();
    return pair(value::from_str(*plain), true);
}

// This overload and the wrappers below keep PHP's argument order. The unnamed second parameter
// holds the place of the by-reference output and is not read.
Pval openssl_sign(Pval data, Pval, Pval key, Pval algorithm) { return openssl_sign(data, key, algorithm); }
Pval openssl_public_encrypt(Pval data, Pval, Pval key, Pval padding) {
    return rsa_crypt(data, key, padding, false, true, "openssl_public_encrypt");
}
Pval openssl_private_decrypt(Pval data, Pval, Pval key, Pval padding) {
    return rsa_crypt(data, key, padding, true, false, "openssl_private_decrypt");
}
Pval openssl_private_encrypt(Pval data, Pval, Pval key, Pval padding) {
    return rsa_crypt(data, key, padding, true, true, "openssl_private_encrypt");
}
Pval openssl_public_decrypt(Pval data, Pval, Pval key, Pval padding) {
    return rsa_crypt(data, key, padding, false, false, "openssl_public_decrypt");
}

}  // namespace tavun::stdlib_sec
