// The RSA modulus of an app's signing certificate, read by a minimal DER
// walk over the X.509 structure: Certificate, TBSCertificate (every element
// must read), SubjectPublicKeyInfo at position 5 after an optional [0]
// version, its BIT STRING, the RSAPublicKey SEQUENCE and its first INTEGER.
// No signature is checked; every read is bounded by the data first.
#include "login.h"

namespace halvex::connect {

std::optional<DerElement> der_read(std::string_view data, size_t offset) {
    if (offset > data.size() || data.size() - offset < 2) return std::nullopt;
    DerElement e;
    e.tag = static_cast<uint8_t>(data[offset]);
    size_t length = static_cast<uint8_t>(data[offset + 1]);
    size_t at = offset + 2;
    if (length & 0x80) {
        const size_t count = length & 0x7F;
        if (count < 1 || count > 3 || data.size() - at < count) return std::nullopt;
        length = 0;
        for (size_t i = 0; i < count; i++) length = (length << 8) | static_cast<uint8_t>(data[at + i]);
        at += count;
    }
    if (data.size() - at < length) return std::nullopt;
    e.content = data.substr(at, length);
    e.next = at + length;
    return e;
}

std::optional<std::string> certificate_modulus(std::string_view der) {
    auto certificate = der_read(der, 0);
    if (!certificate || certificate->tag != 0x30) return std::nullopt;
    auto tbs = der_read(certificate->content, 0);
    if (!tbs || tbs->tag != 0x30) return std::nullopt;
    std::vector<DerElement> fields;
    for (size_t at = 0; at < tbs->content.size();) {
        auto e = der_read(tbs->content, at);
        if (!e) return std::nullopt;
        fields.push_back(*e);
        at = e->next;
    }
    size_t first = !fields.empty() && fields[0].tag == 0xA0 ? 1 : 0;
    if (fields.size() <= first + 5 || fields[first + 5].tag != 0x30) return std::nullopt;
    const std::string_view spki = fields[first + 5].content;
    auto algorithm = der_read(spki, 0);
    if (!algorithm) return std::nullopt;
    auto bits = der_read(spki, algorithm->next);
    if (!bits || bits->tag != 0x03 || bits->content.empty()) return std::nullopt;
    auto key = der_read(bits->content.substr(1), 0);
    if (!key || key->tag != 0x30) return std::nullopt;
    auto modulus = der_read(key->content, 0);
    if (!modulus || modulus->tag != 0x02) return std::nullopt;
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : modulus->content) {
        text.push_back(HEX[c >> 4]);
        text.push_back(HEX[c & 15]);
    }
    const size_t lead = text.find_first_not_of('0');
    return lead == std::string::npos ? std::string("0") : text.substr(lead);
}

}  // namespace halvex::connect
