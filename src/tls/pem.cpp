// The DER element codec and the PKCS#8 wrapping of private keys.
#include "crypto/crypto.h"
#include "crypto/pem.h"
#include "tls/tls.h"
#include "value/utf8.h"

namespace tavun::tls {

namespace {

// The length is explicit because these bytes, like VERSION_ZERO's, end in a zero that a scan for
// the terminator would drop.
const std::string_view RSA_ALGORITHM("\x30\x0D\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x01\x01\x05\x00", 15);
const std::string_view EC_PUBLIC_KEY_OID("\x06\x07\x2A\x86\x48\xCE\x3D\x02\x01", 9);
const std::string_view VERSION_ZERO("\x02\x01\x00", 3);

}  // namespace

// A length below 128 takes one byte; a longer one takes a count byte with the high bit set, then
// the length, high byte first: 300 becomes 0x82 0x01 0x2C.
std::string der_encode(uint8_t tag, std::string_view content) {
    std::string out(1, static_cast<char>(tag));
    size_t n = content.size();
    if (n < 128) {
        out += static_cast<char>(n);
    } else {
        std::string len;
        for (size_t v = n; v; v >>= 8) len.insert(len.begin(), static_cast<char>(v & 0xFF));
        out += static_cast<char>(0x80 | len.size());
        out += len;
    }
    out.append(content);
    return out;
}

// Splits one level only; nested items need another call on the content. Malformed or cut input
// yields the items before it, not an error. `at` never passes the end, so the subtractions cannot
// wrap.
std::vector<DerItem> der_items(std::string_view bytes) {
    std::vector<DerItem> out;
    size_t at = 0;
    while (bytes.size() - at >= 2) {
        uint8_t tag = static_cast<uint8_t>(bytes[at]);
        uint8_t first = static_cast<uint8_t>(bytes[at + 1]);
        at += 2;
        size_t length = first;
        if (first & 0x80) {
            size_t count = first & 0x7F;
            if (count > bytes.size() - at) break;
            length = 0;
            for (size_t i = 0; i < count; i++) {
                // A length that cannot fit the input ends the list; it must
                // not wrap around into a small one.
                if (length > (bytes.size() >> 8)) {
                    // SIZE_MAX fails the check after the loop. For 1000 input bytes the bound is
                    // 3: a length of 4 would become at least 1024 with the next byte.
                    length = SIZE_MAX;
                    break;
                }
                length = (length << 8) | static_cast<uint8_t>(bytes[at + i]);
            }
            at += count;
        }
        if (length > bytes.size() - at) break;
        out.push_back(DerItem{tag, bytes.substr(at, length)});
        at += length;
    }
    return out;
}

// The first block whose label ends in the suffix decides the result: other blocks before it are
// skipped, and later keys are not tried.
std::optional<std::string> private_key_pkcs8(std::string_view pem) {
    const std::string_view suffix = "PRIVATE KEY";
    for (const crypto::PemBlock& block : crypto::pem_blocks(pem)) {
        const std::string& label = block.label;
        // The suffix has 11 characters; dropping shorter labels first keeps the size subtraction
        // from wrapping.
        if (label.size() <= 10 || label.compare(label.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
        if (label == "PRIVATE KEY") return block.der;
        if (label == "RSA PRIVATE KEY") {
            std::string body(VERSION_ZERO);
            body += RSA_ALGORITHM;
            body += der_encode(0x04, block.der);
            return der_encode(0x30, body);
        }
        if (label == "EC PRIVATE KEY") {
            std::vector<DerItem> top = der_items(block.der);
            if (top.empty()) return std::nullopt;
            for (const DerItem& item : der_items(top[0].content)) {
                // The item tagged 0xA0 carries the curve, which the wrapper's algorithm must name
                // after the OID; a key without it gives nullopt.
                if (item.tag != 0xA0) continue;
                std::string algorithm(EC_PUBLIC_KEY_OID);
                algorithm += item.content;
                std::string body(VERSION_ZERO);
                body += der_encode(0x30, algorithm);
                body += der_encode(0x04, block.der);
                return der_encode(0x30, body);
            }
            return std::nullopt;
        }
        return std::nullopt;  // an encrypted PKCS#8 block, or a kind not wrapped here
    }
    return std::nullopt;
}

}  // namespace tavun::tls
