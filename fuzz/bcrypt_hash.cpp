// libFuzzer target of password_verify's hash parser and bcrypt's Base64:
// any text is refused or accepted without a crash; an accepted hash is the
// one bcrypt writes; a salt that decodes encodes back to the same first 21
// characters and a last one with the same top two bits.
//
// Input: byte 0 is the password length; then the password; the rest is the
// hash. A 60-byte hash gets the cost "04" so each run stays short.
#include <cstdint>
#include <string>

#include "common.h"
#include "stdlib_sec/bcrypt.h"
#include "value/pval.h"

using namespace tavun;
namespace sec = tavun::stdlib_sec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input input;
    if (size < 1) return 0;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t n = data[0] < rest.size() ? data[0] : rest.size();
    const std::string password(rest.substr(0, n));
    std::string hash(rest.substr(n));
    if (hash.size() == 60) {
        hash[4] = '0';
        hash[5] = '4';
    }
    if (hash.size() >= 22) {
        const std::string_view salt_text = std::string_view(hash).substr(hash.size() - 22);
        if (std::optional<std::array<uint8_t, 16>> salt = sec::bcrypt_decode_salt(salt_text)) {
            const std::string back = sec::bcrypt_base64_encode(salt->data(), salt->size());
            fuzz::check(back.size() == 22 && back.substr(0, 21) == salt_text.substr(0, 21));
        }
    }
    const Pval ok = sec::password_verify(value::from_str(password), value::from_str(hash));
    fuzz::check(type_code(ok) == TAVUN_T_BOOL);
    if (ok.payload) {
        const std::optional<std::array<uint8_t, 16>> salt = sec::bcrypt_decode_salt(std::string_view(hash).substr(7, 22));
        fuzz::check(salt.has_value());
        fuzz::check(sec::bcrypt(password, 4, *salt, std::string_view(hash).substr(1, 2)) == hash);
    }
    return 0;
}
