// The RSA and P-256 key readers over arbitrary text, and over arbitrary DER
// wrapped in a PEM block under each label the readers tell apart (random
// bytes are rarely valid Base64); a first byte with its high bit set wraps
// the DER as an encrypted PKCS#8 key, opened with the passphrase "secret".
// Every key read has the sizes its readers promise; an opened key is an
// unencrypted PKCS#8 PEM text of one DER sequence.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common.h"
#include "crypto/crypto.h"
#include "crypto/pem.h"
#include "p256/p256.h"
#include "stdlib_sec/encrypted_key.h"
#include "stdlib_sec/rsa.h"

using namespace tavun;

namespace {

void check(std::string_view text) {
    if (std::optional<p256::PemKey> k = p256::parse_pem(text)) {
        if (k->x.size() != 32 || k->y.size() != 32) std::abort();
        if (k->is_private != (k->d.size() == 32)) std::abort();
    }
    if (std::optional<stdlib_sec::RsaKey> k = stdlib_sec::parse_rsa_key_text(text)) {
        if (!k->n.limbs.empty() && k->n.limbs.back() == 0) std::abort();
        const std::string n = stdlib_sec::bignum_to_be(k->n, k->n.byte_length());
        if (stdlib_sec::bignum_compare(stdlib_sec::bignum_from_be(n), k->n) != 0) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input scope;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    check(in);
    if (size == 0) return 0;
    if (data[0] & 0x80) {
        const std::string pem = "-----BEGIN ENCRYPTED PRIVATE KEY-----\n" + crypto::base64_encode_str(in.substr(1)) +
                                "\n-----END ENCRYPTED PRIVATE KEY-----\n";
        if (std::optional<std::string> opened = stdlib_sec::open_encrypted_pkcs8(pem, "secret")) {
            const std::vector<crypto::PemBlock> blocks = crypto::pem_blocks(*opened);
            if (blocks.size() != 1 || blocks[0].label != "PRIVATE KEY" || blocks[0].der.empty() || blocks[0].der[0] != 0x30)
                std::abort();
            check(*opened);
        }
        return 0;
    }
    static const char* LABELS[] = {"PUBLIC KEY", "RSA PUBLIC KEY", "PRIVATE KEY", "RSA PRIVATE KEY", "EC PRIVATE KEY", "CERTIFICATE"};
    const char* label = LABELS[data[0] % 6];
    const std::string pem = std::string("-----BEGIN ") + label + "-----\n" + crypto::base64_encode_str(in.substr(1)) +
                            "\n-----END " + label + "-----\n";
    check(pem);
    return 0;
}
