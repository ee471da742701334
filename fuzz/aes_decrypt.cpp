// libFuzzer target of openssl_decrypt and the cipher-name parser: arbitrary
// ciphertexts, keys, IVs and tags in every mode, raw and Base64. A
// decryption that succeeds must encrypt back to the same input (and, in
// GCM, to a tag that starts with the given one); a parsed name must be one
// of the twelve.
//
// Input: byte 0 picks the cipher (low nibble, mod 12) and the options (bits
// 4-5); bytes 1-3 are the lengths of the passphrase, IV and tag taken from
// the rest, whose remainder is the data.
#include <cstdint>
#include <string>

#include "common.h"
#include "errors/errors.h"
#include "stdlib_sec/symmetric.h"
#include "value/array.h"
#include "value/pval.h"

using namespace tavun;
namespace sec = tavun::stdlib_sec;

namespace {

const char* const NAMES[12] = {"aes-128-ecb", "aes-192-ecb", "aes-256-ecb", "aes-128-cbc",
                               "AES-192-CBC", "aes-256-cbc", "aes-128-ctr", "aes-192-ctr",
                               "aes-256-ctr", "aes-128-gcm", "aes-192-gcm", "Aes-256-Gcm"};

std::string take(std::string_view& rest, size_t n) {
    n = n < rest.size() ? n : rest.size();
    std::string out(rest.substr(0, n));
    rest.remove_prefix(n);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input input;
    std::string_view all(reinterpret_cast<const char*>(data), size);
    if (std::optional<sec::Cipher> c = sec::parse_cipher_name(all)) {
        fuzz::check(c->key_length == 16 || c->key_length == 24 || c->key_length == 32);
        fuzz::check(sec::parse_cipher_name(NAMES[static_cast<int>(c->mode) * 3 + (c->key_length / 8 - 2)])
                        .has_value());
    }
    if (size < 4) return 0;
    const char* name = NAMES[(data[0] & 0x0F) % 12];
    const int64_t options = (data[0] >> 4) & 3;
    std::string_view rest = all.substr(4);
    const std::string pass = take(rest, data[1]);
    const std::string iv = take(rest, data[2]);
    const std::string tag = take(rest, data[3] % 20);
    const std::string text(rest);
    const bool gcm = std::string_view(name).substr(8) == "gcm" || std::string_view(name).substr(8) == "Gcm";
    try {
        const Pval plain = sec::openssl_decrypt(value::from_str(text), value::from_str(name), value::from_str(pass),
                                                value::integer(options), value::from_str(iv),
                                                gcm ? value::from_str(tag) : value::absent(), value::from_str(pass));
        if (type_code(plain) != TAVUN_T_STRING) return 0;
        const Pval again = sec::openssl_encrypt(plain, value::from_str(name), value::from_str(pass),
                                                value::integer(options | 1), value::from_str(iv),
                                                value::from_str(pass), value::absent());
        const TavunArray* pair = value::array_block(again);
        const Pval out = pair->get(value::integer(1));
        fuzz::check(type_code(out) == TAVUN_T_STRING);
        if (options & 1) fuzz::check(value::string_bytes(out) == text);
        if (gcm) {
            const Pval full = pair->get(value::integer(0));
            fuzz::check(value::string_bytes(full).substr(0, tag.size()) == tag);
        }
    } catch (const errors::Raise&) {
        fuzz::check(gcm && iv.empty());
    }
    return 0;
}
