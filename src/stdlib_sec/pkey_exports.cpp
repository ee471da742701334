// Exported entry points of the openssl key, signature and RSA encryption
// built-ins; each body runs inside errors::boundary.
#include "errors/errors.h"
#include "stdlib_sec/rsa.h"
#include "tavun.h"

using namespace tavun;
namespace sec = tavun::stdlib_sec;

extern "C" {

// Exposes the openssl key, signature and RSA encryption built-ins under C names, converting
// nothing itself: arguments go as they came to the functions of rsa.cpp, and their Pval comes back
// unchanged. Key lookup, details, signing and verifying have one worker each, while the four
// encryption calls share sec::rsa_crypt. No state is kept between calls.
TAVUN_API Pval tavun_fn_openssl_pkey_get_private(Pval key) {
    return errors::boundary([&] { return sec::openssl_pkey_get_private(key); });
}
TAVUN_API Pval tavun_fn_openssl_pkey_get_public(Pval key) {
    return errors::boundary([&] { return sec::openssl_pkey_get_public(key); });
}
TAVUN_API Pval tavun_fn_openssl_pkey_get_details(Pval key) {
    return errors::boundary([&] { return sec::openssl_pkey_get_details(key); });
}
// The unnamed second argument is dropped. The signature is not written through it but travels back
// in the returned [signature, success] list.
TAVUN_API Pval tavun_fn_openssl_sign(Pval data, Pval, Pval private_key, Pval algorithm) {
    return errors::boundary([&] { return sec::openssl_sign(data, private_key, algorithm); });
}
TAVUN_API Pval tavun_fn_openssl_verify(Pval data, Pval signature, Pval public_key, Pval algorithm) {
    return errors::boundary([&] { return sec::openssl_verify(data, signature, public_key, algorithm); });
}
// Of the two flags the first picks the private exponent and the second picks padding before the
// operation over unpadding after it. Here false, true means the public key encrypts; the name is
// used in warnings.
TAVUN_API Pval tavun_fn_openssl_public_encrypt(Pval data, Pval, Pval public_key, Pval padding) {
    return errors::boundary([&] { return sec::rsa_crypt(data, public_key, padding, false, true, "openssl_public_encrypt"); });
}
TAVUN_API Pval tavun_fn_openssl_private_decrypt(Pval data, Pval, Pval private_key, Pval padding) {
    return errors::boundary([&] { return sec::rsa_crypt(data, private_key, padding, true, false, "openssl_private_decrypt"); });
}
TAVUN_API Pval tavun_fn_openssl_private_encrypt(Pval data, Pval, Pval private_key, Pval padding) {
    return errors::boundary([&] { return sec::rsa_crypt(data, private_key, padding, true, true, "openssl_private_encrypt"); });
}
TAVUN_API Pval tavun_fn_openssl_public_decrypt(Pval data, Pval, Pval public_key, Pval padding) {
    return errors::boundary([&] { return sec::rsa_crypt(data, public_key, padding, false, false, "openssl_public_decrypt"); });
}

}  // extern "C"
