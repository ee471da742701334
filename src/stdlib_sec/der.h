// stdlib_sec/der: a small reader of DER elements (tag, length, content) and
// the PEM text-to-bytes step shared by the RSA key reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavun::stdlib_sec {

inline constexpr uint8_t DER_INTEGER = 0x02;
inline constexpr uint8_t DER_BIT_STRING = 0x03;
inline constexpr uint8_t DER_OCTET_STRING = 0x04;
inline constexpr uint8_t DER_SEQUENCE = 0x30;
inline constexpr uint8_t DER_CONTEXT_0 = 0xA0;

struct DerElement {
    uint8_t tag = 0;
    std::string content;
};

// One element at `pos`; pos moves past it. None when fewer than two bytes
// remain, a long-form length is cut short, or the content would pass the end
// of the input. The byte at pos is the whole tag; a length byte 0x80 reads as
// empty content.
std::optional<DerElement> der_tlv(std::string_view bytes, size_t& pos);
// Every element of `bytes`, one after another, with their tags; none when
// one of them cannot be read. Empty input gives the empty list.
std::optional<std::vector<DerElement>> der_elements(std::string_view bytes);
// The same without the tags.
std::optional<std::vector<std::string>> der_sequence(std::string_view bytes);

}  // namespace tavun::stdlib_sec
