// The DER element reader.
#include "stdlib_sec/der.h"

namespace tavun::stdlib_sec {

std::optional<DerElement> der_tlv(std::string_view bytes, size_t& pos) {
    // Testing pos > size first keeps the unsigned subtraction from wrapping.
    if (pos > bytes.size() || bytes.size() - pos < 2) return std::nullopt;
    size_t at = pos;
    DerElement e;
    e.tag = static_cast<uint8_t>(bytes[at++]);
    const uint8_t first = static_cast<uint8_t>(bytes[at++]);
    uint64_t length = 0;
    if (first < 0x80) {
        length = first;
    } else if (first > 0x80) {
        // The low seven bits count the length bytes that follow: 82 01 0A means two bytes, giving
        // 0x010A = 266. Up to 8 fit the 64-bit length without losing bits.
        const size_t count = first & 0x7F;
        if (count > 8 || bytes.size() - at < count) return std::nullopt;
        for (size_t i = 0; i < count; ++i) length = (length << 8) | static_cast<uint8_t>(bytes[at++]);
    }
    // Compared with the bytes left, because at + length could overflow for a huge length.
    if (length > bytes.size() - at) return std::nullopt;
    e.content.assign(bytes.substr(at, static_cast<size_t>(length)));
    // Moved only on success, so a failed read leaves the caller's position unchanged.
    pos = at + static_cast<size_t>(length);
    return e;
}

std::optional<std::vector<DerElement>> der_elements(std::string_view bytes) {
    std::vector<DerElement> out;
    size_t pos = 0;
    // Ends because every element read takes at least its two header bytes.
    while (pos < bytes.size()) {
        std::optional<DerElement> e = der_tlv(bytes, pos);
        if (!e) return std::nullopt;
        out.push_back(std::move(*e));
    }
    return out;
}

std::optional<std::vector<std::string>> der_sequence(std::string_view bytes) {
    std::optional<std::vector<DerElement>> elements = der_elements(bytes);
    if (!elements) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(elements->size());
    for (DerElement& e : *elements) out.push_back(std::move(e.content));
    return out;
}

}  // namespace tavun::stdlib_sec
