// Exported entry points of the hashing and random built-ins; each runs its
// C++ body inside errors::boundary, so a raised error becomes a PHP throw
// only after the body's locals are gone.
#include "crypto/hash_context.h"
#include "errors/errors.h"
#include "stdlib_sec/bcrypt.h"
#include "stdlib_sec/builtins.h"
#include "stdlib_sec/symmetric.h"
#include "tavun.h"

using namespace tavun;
namespace sec = tavun::stdlib_sec;
namespace extra = tavun::crypto;

extern "C" {

TAVUN_API Pval tavun_fn_hash(Pval algo, Pval data, Pval binary) {
    return errors::boundary([&] { return sec::hash(algo, data, binary); });
}
TAVUN_API Pval tavun_fn_hash_algos(void) {
    return errors::boundary([&] { return sec::hash_algos(); });
}
TAVUN_API Pval tavun_fn_hash_file(Pval algo, Pval filename, Pval binary) {
    return errors::boundary([&] { return sec::hash_file(algo, filename, binary); });
}
TAVUN_API Pval tavun_fn_hash_equals(Pval known_string, Pval user_string) {
    return errors::boundary([&] { return sec::hash_equals(known_string, user_string); });
}
TAVUN_API Pval tavun_fn_md5(Pval string, Pval binary) {
    return errors::boundary([&] { return sec::md5(string, binary); });
}
TAVUN_API Pval tavun_fn_md5_file(Pval filename, Pval binary) {
    return errors::boundary([&] { return sec::hash_file_as("md5", filename, binary); });
}
TAVUN_API Pval tavun_fn_sha1(Pval string, Pval binary) {
    return errors::boundary([&] { return sec::sha1(string, binary); });
}
TAVUN_API Pval tavun_fn_sha1_file(Pval filename, Pval binary) {
    return errors::boundary([&] { return sec::hash_file_as("sha1", filename, binary); });
}
TAVUN_API Pval tavun_fn_crc32(Pval string) {
    return errors::boundary([&] { return sec::crc32_of(string); });
}
TAVUN_API Pval tavun_hash(Pval algo, Pval data) {
    return errors::boundary([&] { return sec::short_hash(algo, data); });
}
TAVUN_API Pval tavun_md5(Pval string) {
    return errors::boundary([&] { return sec::md5(string, Pval{0, TAVUN_T_ABSENT}); });
}
TAVUN_API Pval tavun_sha1(Pval string) {
    return errors::boundary([&] { return sec::sha1(string, Pval{0, TAVUN_T_ABSENT}); });
}
TAVUN_API Pval tavun_fn_hash_hmac(Pval algo, Pval data, Pval key, Pval binary) {
    return errors::boundary([&] { return sec::hash_hmac(algo, data, key, binary); });
}
TAVUN_API Pval tavun_fn_hash_pbkdf2(Pval algo, Pval password, Pval salt, Pval iterations, Pval length, Pval binary) {
    return errors::boundary([&] { return sec::hash_pbkdf2(algo, password, salt, iterations, length, binary); });
}
TAVUN_API Pval tavun_fn_hash_init(Pval algo, Pval flags, Pval key) {
    return errors::boundary([&] { return extra::hash_init(algo, flags, key); });
}
TAVUN_API Pval tavun_fn_hash_update(Pval context, Pval data) {
    return errors::boundary([&] { return extra::hash_update(context, data); });
}
TAVUN_API Pval tavun_fn_hash_final(Pval context, Pval binary) {
    return errors::boundary([&] { return extra::hash_final(context, binary); });
}
TAVUN_API Pval tavun_fn_hash_copy(Pval context) {
    return errors::boundary([&] { return extra::hash_copy(context); });
}
TAVUN_API Pval tavun_fn_random_bytes(Pval length) {
    return errors::boundary([&] { return sec::random_bytes(length); });
}
TAVUN_API Pval tavun_fn_random_int(Pval min, Pval max) {
    return errors::boundary([&] { return sec::random_int(min, max); });
}
TAVUN_API Pval tavun_fn_openssl_random_pseudo_bytes(Pval length) {
    return errors::boundary([&] { return sec::openssl_random_pseudo_bytes(length); });
}
TAVUN_API Pval tavun_fn_openssl_cipher_iv_length(Pval cipher_algo) {
    return errors::boundary([&] { return sec::openssl_cipher_iv_length(cipher_algo); });
}
// The tag parameter is by reference: its incoming value is not read.
TAVUN_API Pval tavun_fn_openssl_encrypt(Pval data, Pval cipher_algo, Pval passphrase, Pval options, Pval iv,
                                        Pval /*tag*/, Pval aad, Pval tag_length) {
    return errors::boundary(
        [&] { return sec::openssl_encrypt(data, cipher_algo, passphrase, options, iv, aad, tag_length); });
}
TAVUN_API Pval tavun_fn_openssl_decrypt(Pval data, Pval cipher_algo, Pval passphrase, Pval options, Pval iv,
                                        Pval tag, Pval aad) {
    return errors::boundary([&] { return sec::openssl_decrypt(data, cipher_algo, passphrase, options, iv, tag, aad); });
}
TAVUN_API Pval tavun_fn_password_hash(Pval password, Pval algo, Pval options) {
    return errors::boundary([&] { return sec::password_hash(password, algo, options); });
}
TAVUN_API Pval tavun_fn_password_verify(Pval password, Pval hash) {
    return errors::boundary([&] { return sec::password_verify(password, hash); });
}

}  // extern "C"
