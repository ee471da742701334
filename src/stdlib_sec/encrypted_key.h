// stdlib_sec/encrypted_key: a PEM "ENCRYPTED PRIVATE KEY" (PKCS#8's
// EncryptedPrivateKeyInfo under RFC 8018's PBES2: PBKDF2 with HMAC-SHA-1,
// -224, -256, -384 or -512, then AES-128, -192 or -256 in CBC mode, as
// OpenSSL writes them) opened with its passphrase, for
// openssl_pkey_get_private.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavun::stdlib_sec {

// The key's file names its own PBKDF2 work: a count above this is refused
// instead of spent (OpenSSL writes 2048).
inline constexpr uint64_t MAX_PBKDF2_ITERATIONS = 2'000'000;

// Whether the text's first PEM armour line is an encrypted PKCS#8 key's.
bool is_encrypted_pkcs8(std::string_view text);

// The key opened: the unencrypted PKCS#8 key as PEM text ("-----BEGIN
// PRIVATE KEY-----"). None for a text that is no such key, a scheme other
// than the ones above, an iteration count above the bound, or a passphrase
// that does not open it.
std::optional<std::string> open_encrypted_pkcs8(std::string_view text, std::string_view passphrase);

}  // namespace tavun::stdlib_sec
