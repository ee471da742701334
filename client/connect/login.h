// login.h - what the Alipay and WeChat login connectors share: the vendor
// settings, the byte helpers of their request formats (percent-encodings,
// the certificate modulus, Java's HashMap key order, the query reader), the
// desktop login window with its redirect check, and the connectors' state
// reset for tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compiled.h"

namespace halvex::connect {

// ---- vendor settings ----

// The vendors' host names and the identities of their genuine apps. They
// come from the build (client/CMakeLists.txt); tests may change them. The
// signing identities have no built-in value: a build that does not name them
// trusts no installed app ("untrusted"), which is the safe failure.
struct VendorSettings {
    std::string alipay_auth_host;          // SDK authorisation service (authUrl)
    std::string alipay_authorize_host;     // OAuth authorize page, production
    std::string alipay_sandbox_host;       // OAuth authorize page, sandbox
    std::string alipay_universal_host;     // the Alipay app's universal links
    std::string alipay_signing_modulus;    // 256 lower-case hex digits
    int64_t alipay_min_version = 122;      // lowest accepted versionCode
    std::string wechat_connect_host;       // QR-connect page
    std::string wechat_universal_host;     // the WeChat app's universal links
    std::string wechat_signing_certificate;  // DER as lower-case hex
    std::string wechat_checksum_key;       // the message checksum's 9 letters
    int64_t wechat_sdk_version = 638068736;
};
VendorSettings& vendor_settings();

// Whether one of an installed app's `signatures` is the genuine app's:
// Alipay's by the certificate's key modulus (each signature hex DER),
// WeChat's byte for byte with the certificate's hex.
bool alipay_signature_trusted(Pval signatures);
bool wechat_signature_trusted(Pval signatures);

// ---- byte helpers ----

// Every byte but A-Z a-z 0-9 - _ . ~ as %XX (upper-case hex).
std::string uri_encode(std::string_view s);
// uri_encode, then ! $ ' ( ) * + , / : ; ? @ back as themselves.
std::string query_item_encode(std::string_view s);

// One DER element: identifier octet, content, the offset past it.
struct DerElement {
    uint8_t tag = 0;
    std::string_view content;
    size_t next = 0;
};
// Reads the element at `offset`; none when it does not fit in `data`
// (definite lengths of at most three length octets).
std::optional<DerElement> der_read(std::string_view data, size_t offset);
// The RSA modulus of a DER certificate's public key as lower-case hex
// without leading zeros ("0" for zero); none for anything else.
std::optional<std::string> certificate_modulus(std::string_view der);

// The Java String hash of UTF-8 text (its UTF-16 units), as unsigned bits.
uint32_t java_hash(std::string_view key);
// The positions of `keys` in the iteration order of a java.util.HashMap
// filled with them in this order (expected size > 0 sizes the table as
// HashMap(int) would, else 16).
std::vector<size_t> java_hashmap_order(const std::vector<std::string>& keys, int64_t expected);

// ---- script values ----

// The top-level parameters of a query string as PHP's parse_str leaves
// them: percent-decoded ("+" as a space), a bracketed name as an array
// under its base name, spaces and dots of names as "_".
Pval query_params(Pval query);
// Tavun\Std\hash_equals(known, user) for two strings; false for a non-string.
bool equal_secret(Pval known, Pval user);
// "/^[A-Za-z0-9._~:-]{8,128}$/D": the login state's form.
bool valid_state(Pval state);

// ---- the desktop login window ----

// Opens the 480 x 640 login window on `page` with one web view and calls
// `result` once with the web inner record: the redirect's outcome (and the
// window closes) or "cancelled" when the user closes it first. Throws
// InvalidArgumentException for a redirect address that is not http(s);
// "unsupported" at once without a web view engine. `alipay` takes the code
// from "auth_code" before "code".
void open_login_window(Pval page, Pval redirect, Pval state, Pval title, Pval result, bool alipay);
// The web inner record for an address the view reports, or null when it is
// not the redirect address.
Pval parse_redirect(Pval redirect, Pval seen, Pval state, bool alipay);

// The connectors' class-wide state back at program start (tests).
void reset_login_state();

namespace detail {
void register_login_callbacks();
void reset_alipay_login();
void reset_wechat_login();
}  // namespace detail

}  // namespace halvex::connect
