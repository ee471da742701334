// secure_storage keyring: the sealing key's place in the desktop keyring,
// the Secret Service (org.freedesktop.secrets) on the session bus, reached
// through the project's own D-Bus client (device/dbus) with a fresh
// connection per use, so no library state outlives a bus.
//
// The key is one item of the default collection whose attributes are
// "xdg:schema" = ITEM_SCHEMA and "folder" = the key directory it stands for;
// its secret is the Base64 of the key's 32 bytes (content type
// "text/plain"). The session is the Secret Service's encrypted one
// ("dh-ietf1024-sha256-aes128-cbc-pkcs7"): the secret crosses the bus only
// under a key agreed for that session, and is never logged or written to a
// file; a keyring that offers no such session counts as failing (the key
// file serves then). A locked item or collection is unlocked through the
// keyring's own prompt, waited for up to PROMPT_WAIT_MS.
#pragma once

#include <optional>
#include <string>

namespace tavun::secure_storage::keyring {

inline constexpr const char* ITEM_SCHEMA = "org.tavun.SecureStorageKey";
inline constexpr int PROMPT_WAIT_MS = 120000;

struct Lookup {
    enum Status { Found, Missing, Unavailable, Failed } status = Unavailable;
    std::string secret;  // Found: the item's secret
    std::string error;   // Unavailable, Failed: why
};

// The secret of the folder's item. Unavailable when there is no session bus
// or no keyring owns org.freedesktop.secrets on it; Failed when the keyring
// answered with an error (a dismissed prompt, a locked collection).
Lookup lookup(const std::string& folder);

// Stores (or replaces) the folder's item; the error, or none.
std::optional<std::string> store(const std::string& folder, const std::string& secret);

}  // namespace tavun::secure_storage::keyring
