// device/json: the device layer's compact JSON text of a DVal tree and back,
// and base64 of byte strings.
//
// Independent of the PHP json functions: output has no white space, strings
// are pure ASCII (non-ASCII and control characters as \u escapes of their
// UTF-16 units), floats are shortest round-trip decimals without exponent,
// handles their object id and images null. The reader keeps map entries in
// order with duplicates, ignores text after the first value, and bounds
// nesting (MAX_DEPTH) so no input exhausts the stack. Base64 decoding skips
// every byte outside the standard alphabet and never fails.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "device/values.h"

namespace tavun::device::json {

// Lists and maps nested deeper fail with "JSON nested too deeply".
inline constexpr unsigned MAX_DEPTH = 512;

std::string encode(const DVal& v);
std::variant<DVal, std::string> decode(std::string_view text);
std::string b64(std::string_view bytes);
std::string unb64(std::string_view text);

}  // namespace tavun::device::json
