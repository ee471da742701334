// The DER form of P-256 ECDSA signatures and the reading of P-256 keys from
// PEM text.
#include <vector>

#include "crypto/crypto.h"
#include "crypto/pem.h"
#include "p256/p256.h"

namespace tavun::p256 {

namespace {

// Writes and reads the nested tag-length-value items of DER, for signatures and for keys.
// short_item is the strict reader behind parse_der_signature; der_items walks one level of a key
// and stops quietly at the first malformed item, so its callers check how many items came back.
// parse_pem chooses a layout by the label and ends in parse_spki or parse_ec_private_key. Items
// are views into the decoded bytes, which must outlive them, while a PemKey owns its strings.
constexpr std::string_view EC_PUBLIC_KEY_OID = "\x2A\x86\x48\xCE\x3D\x02\x01";
// A string_view made from a literal ends at the first zero byte, so this form suits only
// identifiers without one. Tag and length are not included.
constexpr std::string_view PRIME256V1_OID = "\x2A\x86\x48\xCE\x3D\x03\x01\x07";

struct Item {
    uint8_t tag;
    std::string_view content;
};

// Consecutive DER items of `bytes`, up to the first that does not fit.
std::vector<Item> der_items(std::string_view bytes) {
    std::vector<Item> out;
    size_t pos = 0;
    // pos never passes the end, so the subtraction cannot wrap. The checks below compare with the
    // bytes that remain for the same reason.
    while (bytes.size() - pos >= 2) {
        const uint8_t tag = static_cast<uint8_t>(bytes[pos]);
        const uint8_t l = static_cast<uint8_t>(bytes[pos + 1]);
        size_t header = 2, length = l;
        if (l >= 0x80) {
            const size_t k = l & 0x7F;
            if (k > 4) break;
            header = 2 + k;
            if (header > bytes.size() - pos) break;
            length = 0;
            // Long form: the length bytes 82 01 0A give k = 2, header 4 and length 266.
            for (size_t i = 0; i < k; ++i) length = (length << 8) | static_cast<uint8_t>(bytes[pos + 2 + i]);
        }
        if (header > bytes.size() - pos || length > bytes.size() - pos - header) break;
        out.push_back(Item{tag, bytes.substr(pos + header, length)});
        pos += header + length;
    }
    return out;
}

// DER integers are signed, so leading zeros are stripped and one is put back when the top bit is
// set: 00 00 7F becomes 7F, while 00 80 stays as it is. Empty input is written as zero. The single
// length byte requires a body below 128 bytes.
std::string der_integer(std::string_view v) {
    size_t start = 0;
    while (start + 1 < v.size() && v[start] == '\0') ++start;
    std::string body(v.substr(start));
    if (body.empty()) body.assign(1, '\0');
    if (static_cast<uint8_t>(body[0]) >= 0x80) body.insert(0, 1, '\0');
    std::string out;
    out.push_back('\x02');
    out.push_back(static_cast<char>(body.size()));
    return out + body;
}

// x || y from a 66-byte bit string content 00 04 x y.
std::optional<std::pair<std::string, std::string>> uncompressed_point(std::string_view bits) {
    // The first byte of a bit string counts its unused bits, here none; 66 is 1 + 1 + 32 + 32.
    if (bits.size() != 66 || bits[0] != '\x00' || bits[1] != '\x04') return std::nullopt;
    return std::pair<std::string, std::string>{std::string(bits.substr(2, 32)), std::string(bits.substr(34, 32))};
}

bool is_p256_algorithm(std::string_view content) {
    const std::vector<Item> ids = der_items(content);
    return ids.size() >= 2 && ids[0].content == EC_PUBLIC_KEY_OID && ids[1].content == PRIME256V1_OID;
}

std::optional<PemKey> parse_spki(std::string_view content) {
    const std::vector<Item> items = der_items(content);
    if (items.size() < 2 || !is_p256_algorithm(items[0].content)) return std::nullopt;
    std::optional<std::pair<std::string, std::string>> q = uncompressed_point(items[1].content);
    if (!q) return std::nullopt;
    PemKey key;
    key.x = std::move(q->first);
    key.y = std::move(q->second);
    return key;
}

// Reads the first item of each kind by tag: 0x04 the secret, 0xA0 the curve, 0xA1 the public
// point. require_curve is false when the caller has already matched the curve in an enclosing
// structure.
std::optional<PemKey> parse_ec_private_key(std::string_view der, bool require_curve) {
    const std::vector<Item> top = der_items(der);
    if (top.empty()) return std::nullopt;
    const std::vector<Item> items = der_items(top[0].content);
    const Item* secret = nullptr;
    const Item* params = nullptr;
    const Item* pub = nullptr;
    for (const Item& it : items) {
        if (it.tag == 0x04 && !secret) secret = &it;
        if (it.tag == 0xA0 && !params) params = &it;
        if (it.tag == 0xA1 && !pub) pub = &it;
    }
    if (!secret) return std::nullopt;
    if (require_curve) {
        if (!params) return std::nullopt;
        const std::vector<Item> inner = der_items(params->content);
        if (inner.empty() || inner[0].content != PRIME256V1_OID) return std::nullopt;
    }
    PemKey key;
    key.is_private = true;
    std::string_view d = secret->content;
    if (d.size() > 32) d = d.substr(d.size() - 32);
    // A shorter secret is padded on the left, which keeps its value: 31 bytes get one zero in
    // front.
    key.d.assign(32 - d.size(), '\0');
    key.d.append(d);
    std::optional<std::pair<std::string, std::string>> q;
    if (pub) {
        const std::vector<Item> inner = der_items(pub->content);
        if (!inner.empty()) q = uncompressed_point(inner[0].content);
    }
    if (!q) {
        // Without a readable public point it is computed from d, which fails for d = 0.
        std::optional<std::string> computed = public_key(key.d);
        if (!computed) return std::nullopt;
        q = std::pair<std::string, std::string>{computed->substr(0, 32), computed->substr(32)};
    }
    key.x = std::move(q->first);
    key.y = std::move(q->second);
    return key;
}

// A DER length of `at`: the short form only (every length here is below 128).
bool short_item(std::string_view der, size_t at, uint8_t tag, std::string_view& content, size_t& next) {
    // at must not exceed der.size(), or the subtraction wraps. content and next are written only
    // on success.
    if (der.size() - at < 2 || static_cast<uint8_t>(der[at]) != tag) return false;
    const uint8_t len = static_cast<uint8_t>(der[at + 1]);
    if (len >= 0x80 || len > der.size() - at - 2) return false;
    content = der.substr(at + 2, len);
    next = at + 2 + len;
    return true;
}

// A minimal non-negative INTEGER content of 1 to 33 bytes.
bool minimal_unsigned(std::string_view v) {
    if (v.empty() || v.size() > 33) return false;
    const uint8_t b0 = static_cast<uint8_t>(v[0]);
    if (b0 & 0x80) return false;
    // A leading zero is allowed only where the next byte has its top bit set: 00 80 passes, 00 7F
    // does not. A single 00 passes here, and verify_hash refuses the zero value.
    if (v.size() > 1 && b0 == 0 && (static_cast<uint8_t>(v[1]) & 0x80) == 0) return false;
    return true;
}

}  // namespace

std::string der_signature(std::string_view r, std::string_view s) {
    const std::string body = der_integer(r) + der_integer(s);
    std::string out;
    out.push_back('\x30');
    // Two 32-byte values give at most 2 * (2 + 33) = 70 bytes, so one length byte is enough.
    out.push_back(static_cast<char>(body.size()));
    return out + body;
}

std::optional<std::pair<std::string, std::string>> parse_der_signature(std::string_view der) {
    std::string_view seq, r, s;
    size_t end = 0, at = 0;
    if (!short_item(der, 0, 0x30, seq, end) || end != der.size()) return std::nullopt;
    // at is passed by value as the position and by reference as the next one, so the second call
    // can reuse it. Its end must meet the end of the sequence, which rules out extra items.
    if (!short_item(seq, 0, 0x02, r, at) || !short_item(seq, at, 0x02, s, at) || at != seq.size()) return std::nullopt;
    if (!minimal_unsigned(r) || !minimal_unsigned(s)) return std::nullopt;
    return std::pair<std::string, std::string>{std::string(r), std::string(s)};
}

std::optional<PemKey> parse_pem(std::string_view text) {
    const crypto::PemText pem = crypto::read_pem_text(text);
    if (!pem.has_begin) return std::nullopt;
    const std::string_view label = pem.begin_line;
    std::optional<std::string> der = crypto::base64_decode_bytes(pem.body);
    if (!der) return std::nullopt;
    auto has = [label](std::string_view what) { return label.find(what) != std::string_view::npos; };
    // Tested before the plain "PRIVATE KEY" label, which is contained in this one.
    if (has("EC PRIVATE KEY")) return parse_ec_private_key(*der, true);
    const std::vector<Item> top = der_items(*der);
    if (has("CERTIFICATE")) {
        if (top.empty()) return std::nullopt;
        const std::vector<Item> cert = der_items(top[0].content);
        if (cert.empty()) return std::nullopt;
        const std::vector<Item> tbs = der_items(cert[0].content);
        if (tbs.empty()) return std::nullopt;
        // The key follows serial number, signature algorithm, issuer, validity and subject, so it
        // has index 5; an explicit version item, tag 0xA0, moves it to 6.
        const size_t index = tbs[0].tag == 0xA0 ? 6 : 5;
        if (tbs.size() <= index) return std::nullopt;
        return parse_spki(tbs[index].content);
    }
    if (has("PUBLIC KEY")) {
        if (top.empty()) return std::nullopt;
        return parse_spki(top[0].content);
    }
    if (has("PRIVATE KEY") && !has("ENCRYPTED")) {
        if (top.empty()) return std::nullopt;
        const std::vector<Item> items = der_items(top[0].content);
        // The items are version, algorithm and an octet string that wraps the same structure an
        // "EC PRIVATE KEY" block holds. The curve is matched here, so the inner one need not name
        // it.
        if (items.size() < 3 || !is_p256_algorithm(items[1].content)) return std::nullopt;
        return parse_ec_private_key(items[2].content, false);
    }
    return std::nullopt;
}

}  // namespace tavun::p256
