// The stdlib_sec module record: the hashing, random, public-key, symmetric
// encryption and password built-ins by name (X25519's entries live in
// src/ed25519), and the end-of-request hook that empties the hashing-context
// table.
#include "crypto/hash_context.h"
#include "module/module.h"
#include "module/order.h"
#include "tavun.h"

namespace tavun::stdlib_sec {

namespace {

using module::Builtin;
using module::Form;

// Every parameter is read by the module's own rules (integers by their
// numeric prefix, no null deprecations), so calls by name check only counts.
const Builtin BUILTINS[] = {
    {"hash", reinterpret_cast<const void*>(&tavun_fn_hash), 2, 3, Form::Values,
     "string $algo, string $data, bool $binary = false", 0, module::Result::Value, module::ALL_OWN_RULES},
    {"hash_algos", reinterpret_cast<const void*>(&tavun_fn_hash_algos), 0, 0, Form::Values, "", 0, module::Result::Value, module::ALL_OWN_RULES},
    {"hash_file", reinterpret_cast<const void*>(&tavun_fn_hash_file), 2, 3, Form::Values,
     "string $algo, string $filename, bool $binary = false", 0, module::Result::Value, module::ALL_OWN_RULES, 0x2},
    {"hash_equals", reinterpret_cast<const void*>(&tavun_fn_hash_equals), 2, 2, Form::Values,
     "string $known_string, string $user_string", 0, module::Result::Value, module::ALL_OWN_RULES},
    {"md5", reinterpret_cast<const void*>(&tavun_fn_md5), 1, 2, Form::Values, "string $string, bool $binary = false", 0, module::Result::Value, module::ALL_OWN_RULES},
    {"md5_file", reinterpret_cast<const void*>(&tavun_fn_md5_file), 1, 2, Form::Values,
     "string $filename, bool $binary = false", 0, module::Result::Value, module::ALL_OWN_RULES, 0x1},
    {"sha1", reinterpret_cast<const void*>(&tavun_fn_sha1), 1, 2, Form::Values, "string $string, bool $binary = false", 0, module::Result::Value, module::ALL_OWN_RULES},
    {"sha1_file", reinterpret_cast<const void*>(&tavun_fn_sha1_file), 1, 2, Form::Values,
     "string $filename, bool $binary = false", 0, module::Result::Value, module::ALL_OWN_RULES, 0x1},
    {"crc32", reinterpret_cast<const void*>(&tavun_fn_crc32), 1, 1, Form::Values, "string $string", 0, module::Result::Value, module::ALL_OWN_RULES},
    {"hash_hmac", reinterpret_cast<const void*>(&tavun_fn_hash_hmac), 3, 4, Form::Values,
     "string $algo, string $data, string $key, bool $binary = false", 0, module::Result::Value, module::ALL_OWN_RULES},
    {"hash_pbkdf2", reinterpret_cast<const void*>(&tavun_fn_hash_pbkdf2), 4, 6, Form::Values,
     "string $algo, string $password, string $salt, int $iterations, int $length = 0, bool $binary = false", 0, module::Result::Value, module::ALL_OWN_RULES},
    // Contexts are plain int ids, not HashContext objects.
    {"hash_init", reinterpret_cast<const void*>(&tavun_fn_hash_init), 1, 3, Form::Values,
     "string $algo, int $flags = 0, string $key = ''", 0, module::Result::Value, module::ALL_OWN_RULES},
    {"hash_update", reinterpret_cast<const void*>(&tavun_fn_hash_update), 2, 2, Form::Values,
     "int $context, string $data", 0, module::Result::Value, module::ALL_OWN_RULES},
    {"hash_final", reinterpret_cast<const void*>(&tavun_fn_hash_final), 1, 2, Form::Values,
     "int $context, bool $binary = false", 0, module::Result::Value, module::ALL_OWN_RULES},
    {"hash_copy", reinterpret_cast<const void*>(&tavun_fn_hash_copy), 1, 1, Form::Values, "int $context", 0, module::Result::Value, module::ALL_OWN_RULES},
    {"random_bytes", reinterpret_cast<const void*>(&tavun_fn_random_bytes), 1, 1, Form::Values, "int $length", 0, module::Result::Value, module::ALL_OWN_RULES},
    {"random_int", reinterpret_cast<const void*>(&tavun_fn_random_int), 2, 2, Form::Values, "int $min, int $max", 0, module::Result::Value, module::ALL_OWN_RULES},
    {"openssl_random_pseudo_bytes", reinterpret_cast<const void*>(&tavun_fn_openssl_random_pseudo_bytes), 1, 1,
     Form::Values, "int $length", 0, module::Result::Value, module::ALL_OWN_RULES},
    // Public-key cryptography. Keys are PEM strings, not key objects; the
    // by-reference output comes back as element 0 of the entry's list.
    {"openssl_pkey_get_private", module::fn(&tavun_fn_openssl_pkey_get_private), 1, 1, Form::Values,
     "$private_key", 0, module::Result::Value, module::ALL_OWN_RULES, 0x1},
    {"openssl_pkey_get_public", module::fn(&tavun_fn_openssl_pkey_get_public), 1, 1, Form::Values,
     "$public_key", 0, module::Result::Value, module::ALL_OWN_RULES, 0x1},
    {"openssl_pkey_get_details", module::fn(&tavun_fn_openssl_pkey_get_details), 1, 1, Form::Values,
     "$key", 0, module::Result::Value, module::ALL_OWN_RULES},
    {"openssl_sign", module::fn(&tavun_fn_openssl_sign), 3, 4, Form::Values,
     "string $data, &$signature, $private_key, string|int $algorithm = OPENSSL_ALGO_SHA1", 0x2, module::Result::Second,
     module::ALL_OWN_RULES},
    {"openssl_verify", module::fn(&tavun_fn_openssl_verify), 3, 4, Form::Values,
     "string $data, string $signature, $public_key, string|int $algorithm = OPENSSL_ALGO_SHA1", 0, module::Result::Value,
     module::ALL_OWN_RULES},
    {"openssl_public_encrypt", module::fn(&tavun_fn_openssl_public_encrypt), 3, 4, Form::Values,
     "string $data, &$encrypted_data, $public_key, int $padding = OPENSSL_PKCS1_PADDING", 0x2, module::Result::Second,
     module::ALL_OWN_RULES},
    {"openssl_private_decrypt", module::fn(&tavun_fn_openssl_private_decrypt), 3, 4, Form::Values,
     "string $data, &$decrypted_data, $private_key, int $padding = OPENSSL_PKCS1_PADDING", 0x2, module::Result::Second,
     module::ALL_OWN_RULES},
    {"openssl_private_encrypt", module::fn(&tavun_fn_openssl_private_encrypt), 3, 4, Form::Values,
     "string $data, &$encrypted_data, $private_key, int $padding = OPENSSL_PKCS1_PADDING", 0x2, module::Result::Second,
     module::ALL_OWN_RULES},
    {"openssl_public_decrypt", module::fn(&tavun_fn_openssl_public_decrypt), 3, 4, Form::Values,
     "string $data, &$decrypted_data, $public_key, int $padding = OPENSSL_PKCS1_PADDING", 0x2, module::Result::Second,
     module::ALL_OWN_RULES},
    {"crypto_x25519_keypair", module::fn(&tavun_crypto_x25519_keypair), 0, 1, Form::Values, "mixed $secret = null", 0,
     module::Result::Value, module::ALL_OWN_RULES},
    {"crypto_x25519_compute", module::fn(&tavun_crypto_x25519_compute), 2, 2, Form::Values,
     "string $secret, string $public_key", 0, module::Result::Value, module::ALL_OWN_RULES},
    {"openssl_cipher_iv_length", module::fn(&tavun_fn_openssl_cipher_iv_length), 1, 1, Form::Values,
     "string $cipher_algo", 0, module::Result::Value, module::ALL_OWN_RULES},
    // The entry returns [tag, result]; called by name the tag is dropped.
    {"openssl_encrypt", module::fn(&tavun_fn_openssl_encrypt), 3, 8, Form::Values,
     "string $data, string $cipher_algo, string $passphrase, int $options = 0, string $iv = '', "
     "&$tag = null, string $aad = '', int $tag_length = 16",
     0x20, module::Result::Second, module::ALL_OWN_RULES},
    {"openssl_decrypt", module::fn(&tavun_fn_openssl_decrypt), 3, 7, Form::Values,
     "string $data, string $cipher_algo, string $passphrase, int $options = 0, string $iv = '', "
     "?string $tag = null, string $aad = ''",
     0, module::Result::Value, module::ALL_OWN_RULES},
    {"password_hash", module::fn(&tavun_fn_password_hash), 2, 3, Form::Values,
     "string $password, string|int|null $algo, array $options = []", 0, module::Result::Value,
     module::ALL_OWN_RULES},
    {"password_verify", module::fn(&tavun_fn_password_verify), 2, 2, Form::Values,
     "string $password, string $hash", 0, module::Result::Value, module::ALL_OWN_RULES},
};

// Hashing contexts belong to the request that made them.
const module::RequestHook REQUEST_HOOKS[] = {
    {module::order::REQUEST_HASH_CONTEXTS, "hash contexts", &crypto::reset_hash_contexts},
};

}  // namespace

}  // namespace tavun::stdlib_sec

namespace tavun::module {
extern const Module STDLIB_SEC_MODULE;
const Module STDLIB_SEC_MODULE = {
    .name = "stdlib_sec",
    .builtins = tavun::stdlib_sec::BUILTINS,
    .request_hooks = tavun::stdlib_sec::REQUEST_HOOKS,
};
}  // namespace tavun::module
