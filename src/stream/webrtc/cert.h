// stream/webrtc/cert: the self-signed certificate of a peer connection - a
// fresh P-256 key and an X.509 v3 certificate (no extensions) written in DER
// by a small encoder of its own, signed with ECDSA-SHA256 - the SHA-256
// fingerprint form of SDP, and the finding of a server certificate's P-256
// key by pattern (nothing here parses X.509 in full).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavun::webrtc {

struct Certificate {
    std::string der;
    std::string fingerprint;  // 32 upper-case hex pairs joined by ":"
    std::string key;          // P-256 private scalar, 32 bytes big-endian
    // A fresh certificate, valid from a day ago for thirty days ahead; the
    // key and serial come from the system random source (raises when it
    // cannot deliver). Nothing with the reason in `error` on failure.
    static std::optional<Certificate> generate(std::string& error);
    // The same at a given clock reading (seconds since 1970).
    static std::optional<Certificate> generate_at(int64_t now, std::string& error);
};

namespace cert {

std::string fingerprint(std::string_view der);
// X || Y of the first prime256v1 uncompressed point, or nothing.
std::optional<std::string> ec_public_key(std::string_view der);
// Tag, DER length, content.
std::string der(uint8_t tag, std::string_view content);
// The validity time element: UTCTime (YYMMDDHHMMSSZ) for the years 1950 to
// 2049, GeneralizedTime (YYYYMMDDHHMMSSZ) otherwise, as X.509 requires.
std::string utc_time(int64_t seconds);

}  // namespace cert

}  // namespace tavun::webrtc
