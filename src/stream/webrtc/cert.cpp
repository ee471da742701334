// The self-signed P-256 certificate, its fingerprint and the key finder.
#include "stream/webrtc/cert.h"

#include <cstdio>
#include <ctime>

#include "crypto/digest.h"
#include "datetime/datetime.h"
#include "p256/p256.h"
#include "stdlib_math/random.h"

namespace tavun::webrtc {

namespace cert {

// Uses the shortest length form, as DER demands: 100 is 64, 200 is 81 C8 and 300 is 82 01 2C.
// Content must stay below 65536 bytes, the most the two-byte form can hold.
std::string der(uint8_t tag, std::string_view content) {
    std::string out(1, static_cast<char>(tag));
    const size_t n = content.size();
    if (n < 128) {
        out.push_back(static_cast<char>(n));
    } else if (n < 256) {
        out += '\x81';
        out.push_back(static_cast<char>(n));
    } else {
        out += '\x82';
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n));
    }
    return out.append(content);
}

std::string utc_time(int64_t seconds) {
    const datetime::Civil c = datetime::civil_from_seconds(seconds);
    char text[32];
    // Two-digit years are read within this window, so 2050 written as 50 would mean 1950. The tag
    // below has to change together with the format.
    const bool utc = c.year >= 1950 && c.year <= 2049;
    if (utc)
        std::snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%02dZ", static_cast<int>(c.year % 100),
                      static_cast<int>(c.month), static_cast<int>(c.day), static_cast<int>(c.hour),
                      static_cast<int>(c.minute), static_cast<int>(c.second));
    else
        std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02dZ", static_cast<int>(c.year % 10000),
                      static_cast<int>(c.month), static_cast<int>(c.day), static_cast<int>(c.hour),
                      static_cast<int>(c.minute), static_cast<int>(c.second));
    return der(utc ? 0x17 : 0x18, text);
}

// Gives 95 characters without an algorithm name in front. The DTLS code compares this text
// directly, so a change of case or separator here would make every peer certificate fail its
// check.
std::string fingerprint(std::string_view d) {
    static const char* digits = "0123456789ABCDEF";
    const std::string h = crypto::digest(crypto::Algo::Sha256, d);
    std::string out;
    for (size_t i = 0; i < h.size(); ++i) {
        if (i) out += ':';
        out += digits[static_cast<uint8_t>(h[i]) >> 4];
        out += digits[static_cast<uint8_t>(h[i]) & 15];
    }
    return out;
}

std::optional<std::string> ec_public_key(std::string_view d) {
    // The search for the point starts behind the curve identifier, so an earlier match of the same
    // bytes is not taken. The length 0x42 is 66: the unused-bits byte, the 04 of an uncompressed
    // point and 64 bytes of coordinates.
    const size_t oid = d.find(std::string_view("\x2A\x86\x48\xCE\x3D\x03\x01\x07", 8));
    if (oid == std::string_view::npos) return std::nullopt;
    const size_t bits = d.find(std::string_view("\x03\x42\x00\x04", 4), oid + 8);
    if (bits == std::string_view::npos || d.size() - (bits + 4) < 64) return std::nullopt;
    return std::string(d.substr(bits + 4, 64));
}

}  // namespace cert

std::optional<Certificate> Certificate::generate(std::string& error) {
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    // A clock that cannot be read returns -1 and counts as 1970.
    return generate_at(now < 0 ? 0 : now, error);
}

std::optional<Certificate> Certificate::generate_at(int64_t now, std::string& error) {
    using cert::der;
    const std::string key = p256::generate_key();
    const auto pub = p256::public_key(key);
    if (!pub) {
        error = "cannot derive the public key";
        return std::nullopt;
    }
    uint8_t serial[8];
    stdlib_math::os_random(serial, sizeof serial);
    // Leaves a first byte from 1 to 127: FF becomes 7F and 80 becomes 01. The clear top bit keeps
    // the DER INTEGER positive, and a non-zero byte avoids a redundant leading zero.
    serial[0] = static_cast<uint8_t>((serial[0] & 0x7E) + 1);
    // Goes both inside the signed part and after it; X.509 requires the two to be identical.
    const std::string algorithm = der(0x30, der(0x06, "\x2A\x86\x48\xCE\x3D\x04\x03\x02"));
    const std::string name = der(0x30, der(0x31, der(0x30, der(0x06, "\x55\x04\x03") + der(0x0C, "tavun"))));
    const std::string validity = der(0x30, cert::utc_time(now - 86400) + cert::utc_time(now + 2592000));
    // The explicit length of 2 keeps the leading zero byte, at which a plain literal would end.
    const std::string spki =
        der(0x30, der(0x30, der(0x06, "\x2A\x86\x48\xCE\x3D\x02\x01") + der(0x06, "\x2A\x86\x48\xCE\x3D\x03\x01\x07")) +
                      der(0x03, std::string("\x00\x04", 2) + *pub));
    const std::string tbs =
        der(0x30, std::string("\xA0\x03\x02\x01\x02", 5) +
                      der(0x02, std::string(reinterpret_cast<const char*>(serial), sizeof serial)) + algorithm + name +
                      validity + name + spki);
    // The signature covers `tbs` exactly as encoded, so the same bytes must go into the
    // certificate unchanged.
    const auto rs = p256::sign_hash(key, crypto::digest(crypto::Algo::Sha256, tbs));
    if (!rs) {
        error = "cannot sign the certificate";
        return std::nullopt;
    }
    const std::string signature = p256::der_signature(rs->substr(0, 32), rs->substr(32));
    Certificate c;
    c.der = der(0x30, tbs + algorithm + der(0x03, std::string(1, '\0') + signature));
    // Taken over the finished certificate, signature included, because the peer hashes the bytes
    // it receives.
    c.fingerprint = cert::fingerprint(c.der);
    c.key = key;
    return c;
}

}  // namespace tavun::webrtc
