// openssl_encrypt, openssl_decrypt and openssl_cipher_iv_length on the
// runtime's AES: PKCS#7 padding for ECB and CBC, the IV warnings of PHP, and
// GCM with any IV length and tags of 4 to 16 bytes.
#include "stdlib_sec/symmetric.h"

#include <cstring>
#include <string>

#include "crypto/crypto.h"
#include "diag/diag.h"
#include "errors/errors.h"
#include "stdlib_sec/aes.h"
#include "crypto/digest.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"

namespace tavun::stdlib_sec {

namespace {

// Turns script values into key, IV and message bytes, runs AES over them and hands the outcome
// back as a script value. The cipher name is parsed first, because the resulting Cipher fixes the
// key length and selects the branch that encryption and decryption then take. ECB and CBC are
// chained here block by block, while CTR and GCM go through the shared routines of aes.h. No state
// outlives a call. Failures come back as false, some of them with a warning, but an empty GCM IV
// raises a ValueError.
constexpr int64_t OPT_RAW = 1;
// The options argument is read as bits, so 3 asks for raw data and no padding together.
constexpr int64_t OPT_NO_PADDING = 2;

bool absent(Pval v) { return type_code(v) == TAVUN_T_ABSENT; }
bool absent_or_null(Pval v) { return type_code(v) == TAVUN_T_ABSENT || type_code(v) == TAVUN_T_NULL; }

int64_t options_of(Pval v) { return absent_or_null(v) ? 0 : value::to_int(v); }
// Only an omitted argument becomes the empty string here. Null still goes through string_arg,
// whereas options_of treats null like an omitted value.
std::string bytes_of(Pval v) { return absent(v) ? std::string() : value::string_arg(v); }

// The passphrase cut to the key length or filled up with zero bytes.
std::string key_bytes(Pval passphrase, size_t length) {
    std::string k = bytes_of(passphrase);
    // With aes-128, a 20-byte passphrase loses its last 4 bytes and a 10-byte one gains 6 zero
    // bytes.
    k.resize(length, '\0');
    return k;
}

// A CBC or CTR IV of exactly 16 bytes; encryption says when it had to cut or
// fill, decryption adjusts silently.
Block block_iv(const std::string& iv, const char* fn_for_warnings) {
    // A null function name silences both warnings, which is how decryption calls this. On
    // encryption an empty IV also counts as too short and is reported as 0 bytes.
    if (fn_for_warnings && iv.size() > 16)
        diag::warning(std::string(fn_for_warnings) + "(): IV passed is " + std::to_string(iv.size()) +
                      " bytes long which is longer than the 16 expected by selected cipher, truncating");
    else if (fn_for_warnings && iv.size() < 16)
        diag::warning(std::string(fn_for_warnings) + "(): IV passed is only " + std::to_string(iv.size()) +
                      " bytes long, cipher expects an IV of precisely 16 bytes, padding with \\0");
    // The block starts zeroed, so whatever the copy below does not reach is already the zero fill.
    // The copy is capped at 16 to stay inside the block.
    Block b{};
    std::memcpy(b.data(), iv.data(), iv.size() < 16 ? iv.size() : 16);
    return b;
}

// Never returns, so the GCM branches can go straight on to gcm_init knowing the IV is not empty.
[[noreturn]] void empty_gcm_iv(const char* fn) {
    errors::throw_error("ValueError",
                        std::string(fn) + "(): Argument #5 ($iv) cannot be empty when cipher mode is GCM");
}

// The GCM tag length argument: 16 when omitted, otherwise clamped to 4..16;
// values that are no number (null, an array, a resource) give the minimum.
size_t tag_length_of(Pval v) {
    // Must come before the null test: an omitted length means 16, an explicit null means 4.
    if (absent(v)) return 16;
    const uint8_t t = type_code(v);
    if (t == TAVUN_T_NULL || t == TAVUN_T_ARRAY || (t >= TAVUN_T_FIBER && t != TAVUN_T_OBJECT)) return MIN_GCM_TAG;
    const int64_t n = value::to_int(v);
    // Compared as signed values before the cast to size_t. A length of -1 therefore gives 4
    // instead of turning into a huge unsigned number.
    if (n < static_cast<int64_t>(MIN_GCM_TAG)) return MIN_GCM_TAG;
    return n > 16 ? 16 : static_cast<size_t>(n);
}

Pval encrypt_result(Pval tag, Pval result) { return value::list_from_values({tag, result}); }

void xor_block(uint8_t* dst, const uint8_t* src) {
    for (int i = 0; i < 16; ++i) dst[i] ^= src[i];
}

}  // namespace

// Splits the name at its two hyphens and checks each piece. "AES-256-CBC" is lowered, the hyphens
// are found at 3 and 7, the middle piece reads as 256, and the result is a 32-byte key with CBC.
std::optional<Cipher> parse_cipher_name(std::string_view name) {
    std::string lower(name);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const size_t first = lower.find('-');
    if (first == std::string::npos) return std::nullopt;
    const size_t second = lower.find('-', first + 1);
    // Exactly two hyphens are required, so "aes-128" and "aes-128-cbc-x" both name nothing.
    if (second == std::string::npos || lower.find('-', second + 1) != std::string::npos) return std::nullopt;
    if (lower.compare(0, first, "aes") != 0) return std::nullopt;
    std::string_view bits(lower.data() + first + 1, second - first - 1);
    // The bit count is read as a number, not matched as text: one leading plus sign and leading
    // zeros are accepted, so "+128" and "0128" both mean 128.
    if (!bits.empty() && bits[0] == '+') bits.remove_prefix(1);
    if (bits.empty()) return std::nullopt;
    uint32_t n = 0;
    for (char c : bits) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<uint32_t>(c - '0');
        if (n > 1000) return std::nullopt;  // far above 256 already; no wrap-around
    }
    if (n != 128 && n != 192 && n != 256) return std::nullopt;
    const std::string_view mode(lower.data() + second + 1, lower.size() - second - 1);
    Cipher c{n / 8, CipherMode::Ecb};
    if (mode == "ecb")
        c.mode = CipherMode::Ecb;
    else if (mode == "cbc")
        c.mode = CipherMode::Cbc;
    else if (mode == "ctr")
        c.mode = CipherMode::Ctr;
    else if (mode == "gcm")
        c.mode = CipherMode::Gcm;
    else
        return std::nullopt;
    return c;
}

Pval openssl_cipher_iv_length(Pval cipher) {
    const std::optional<Cipher> c = parse_cipher_name(value::to_string_lossy(cipher));
    if (!c) {
        diag::warning("openssl_cipher_iv_length(): Unknown cipher algorithm");
        return value::boolean(false);
    }
    switch (c->mode) {
        case CipherMode::Ecb: return value::integer(0);
        // 12 is the customary GCM length, not a limit: the encryption and decryption below take
        // any IV that is not empty.
        case CipherMode::Gcm: return value::integer(12);
        default: return value::integer(16);
    }
}

// Every return path goes through encrypt_result, so the caller gets two entries even on failure.
// The tag entry stays null except for GCM.
Pval openssl_encrypt(Pval data, Pval cipher, Pval passphrase, Pval options, Pval iv_arg, Pval aad_arg,
                     Pval tag_length_arg) {
    const std::optional<Cipher> c = parse_cipher_name(value::to_string_lossy(cipher));
    if (!c) {
        diag::warning("openssl_encrypt(): Unknown cipher algorithm");
        return encrypt_result(value::null(), value::boolean(false));
    }
    const int64_t opts = options_of(options);
    const AesKey key(key_bytes(passphrase, c->key_length));
    const std::string plain = bytes_of(data);
    const std::string iv = bytes_of(iv_arg);
    std::string out;
    Pval tag = value::null();
    switch (c->mode) {
        case CipherMode::Gcm: {
            if (iv.empty()) empty_gcm_iv("openssl_encrypt");
            const GcmInit init = gcm_init(key, iv);
            // GCM ciphertext is as long as the plaintext. The buffer needs its full size
            // beforehand because the routine writes through a bare pointer.
            out.assign(plain.size(), '\0');
            const Block full = gcm_encrypt_into(key, init, bytes_of(aad_arg),
                                                reinterpret_cast<const uint8_t*>(plain.data()),
                                                reinterpret_cast<uint8_t*>(out.data()), plain.size());
            // A shorter tag is the start of the full 16-byte one: a length of 12 keeps the first
            // 12 bytes.
            tag = value::from_str(std::string_view(reinterpret_cast<const char*>(full.data()),
                                                   tag_length_of(tag_length_arg)));
            break;
        }
        case CipherMode::Ctr: {
            Block counter = block_iv(iv, "openssl_encrypt");
            out = aes_ctr_xor(key, counter, plain, false);
            break;
        }
        case CipherMode::Ecb:
        case CipherMode::Cbc: {
            Block chain{};
            if (c->mode == CipherMode::Cbc) chain = block_iv(iv, "openssl_encrypt");
            out = plain;
            if (opts & OPT_NO_PADDING) {
                if (out.size() % 16 != 0) {
                    diag::warning("openssl_encrypt(): data not multiple of block length");
                    return encrypt_result(value::null(), value::boolean(false));
                }
            } else {
                // The pad is 1 to 16 bytes, never 0: 20 bytes of data get 12 bytes of value 12,
                // and 32 bytes get a whole extra block of 16s. Decryption can therefore always
                // read a pad length from the last byte.
                const size_t pad = 16 - out.size() % 16;
                out.append(pad, static_cast<char>(pad));
            }
            auto* p = reinterpret_cast<uint8_t*>(out.data());
            for (size_t pos = 0; pos < out.size(); pos += 16) {
                // CBC mixes in the previous ciphertext block before encrypting. The copy into
                // chain has to follow encrypt_block, since the next round needs the ciphertext.
                if (c->mode == CipherMode::Cbc) xor_block(p + pos, chain.data());
                key.encrypt_block(p + pos);
                std::memcpy(chain.data(), p + pos, 16);
            }
            break;
        }
    }
    // Only the ciphertext is affected by the raw option; the tag is returned as plain bytes either
    // way.
    Pval result = (opts & OPT_RAW) ? value::from_string(std::move(out))
                                    : value::from_string(crypto::base64_encode_str(out));
    return encrypt_result(tag, result);
}

// Drops the unnamed sixth argument and forwards the rest. The two overloads differ only in their
// argument count, so this call with seven reaches the one above.
Pval openssl_encrypt(Pval data, Pval cipher, Pval passphrase, Pval options, Pval iv, Pval, Pval aad,
                     Pval tag_length) {
    return openssl_encrypt(data, cipher, passphrase, options, iv, aad, tag_length);
}

Pval openssl_decrypt(Pval data, Pval cipher, Pval passphrase, Pval options, Pval iv_arg, Pval tag_arg,
                     Pval aad_arg) {
    const std::optional<Cipher> c = parse_cipher_name(value::to_string_lossy(cipher));
    if (!c) {
        diag::warning("openssl_decrypt(): Unknown cipher algorithm");
        return value::boolean(false);
    }
    const int64_t opts = options_of(options);
    std::string input;
    if (opts & OPT_RAW) {
        input = bytes_of(data);
    } else {
        std::optional<std::string> decoded =
            crypto::base64_decode_bytes(absent(data) ? std::string() : value::to_string_lossy(data));
        if (!decoded) {
            diag::warning("openssl_decrypt(): Failed to base64 decode the input");
            return value::boolean(false);
        }
        input = std::move(*decoded);
    }
    const AesKey key(key_bytes(passphrase, c->key_length));
    const std::string iv = bytes_of(iv_arg);
    switch (c->mode) {
        case CipherMode::Ctr: {
            Block counter = block_iv(iv, nullptr);
            return value::from_string(aes_ctr_xor(key, counter, input, false));
        }
        case CipherMode::Gcm: {
            if (iv.empty()) empty_gcm_iv("openssl_decrypt");
            if (absent_or_null(tag_arg)) return value::boolean(false);
            const std::string tag = value::string_arg(tag_arg);
            if (tag.empty() || tag.size() > 16) return value::boolean(false);
            // A tag of a few bits would let a forgery through one time in
            // 2^(8n): refuse what encryption never produces.
            if (tag.size() < MIN_GCM_TAG) {
                diag::warning("openssl_decrypt(): Setting tag for AEAD cipher decryption failed");
                return value::boolean(false);
            }
            const GcmInit init = gcm_init(key, iv);
            // The tag is computed over the ciphertext and compared before anything is decrypted,
            // so a mismatch yields false and no plaintext.
            const Block full = gcm_tag(key, init, bytes_of(aad_arg), input);
            // The comparison covers as many bytes as the caller supplied, matching the shortened
            // tags encryption can return.
            const std::string_view expected(reinterpret_cast<const char*>(full.data()), tag.size());
            if (!crypto::constant_time_equals(expected, tag)) return value::boolean(false);
            // GCM reserves the initial counter block for masking the tag, so the data starts at
            // the next counter value.
            Block counter = inc32(init.j0);
            return value::from_string(aes_ctr_xor(key, counter, input, true));
        }
        case CipherMode::Ecb:
        case CipherMode::Cbc: {
            // Rejecting empty input also keeps the read of the last byte below in bounds.
            if (input.empty() || input.size() % 16 != 0) return value::boolean(false);
            Block chain{};
            if (c->mode == CipherMode::Cbc) chain = block_iv(iv, nullptr);
            auto* p = reinterpret_cast<uint8_t*>(input.data());
            for (size_t pos = 0; pos < input.size(); pos += 16) {
                // Decryption overwrites the block in place, so its ciphertext is saved first to
                // serve as the chain value for the next block.
                Block saved;
                std::memcpy(saved.data(), p + pos, 16);
                key.decrypt_block(p + pos);
                if (c->mode == CipherMode::Cbc) xor_block(p + pos, chain.data());
                chain = saved;
            }
            if (!(opts & OPT_NO_PADDING)) {
                // Checked over the whole last block with masks, so the time
                // does not tell how much of the padding was right.
                const uint8_t n = p[input.size() - 1];
                // With n = 3, only the last three bytes can set bad; for the other thirteen in_pad
                // is 0. Values of 0 and above 16 are caught by the two terms here.
                unsigned bad = static_cast<unsigned>(n == 0) | static_cast<unsigned>(n > 16);
                for (unsigned i = 1; i <= 16; ++i) {
                    const unsigned in_pad = static_cast<unsigned>(i <= n);
                    bad |= in_pad & static_cast<unsigned>(p[input.size() - i] != n);
                }
                if (bad) return value::boolean(false);
                // n is between 1 and 16 at this point, so the subtraction cannot wrap. A single
                // block made up entirely of padding leaves an empty string.
                input.resize(input.size() - n);
            }
            return value::from_string(std::move(input));
        }
    }
    return value::boolean(false);
}

}  // namespace tavun::stdlib_sec
