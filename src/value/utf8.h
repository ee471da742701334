// value/utf8: UTF-8 validation, repair, encoding and white space
// (`value::utf8`), and the code-point reader `value::next_utf8_char`. A basic
// service of the value layer: the conversions, call frames, the class table,
// the function registry, JSON and serialization all call it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavun::value {

// Decodes one code point at `cur` (1 to 4 bytes by the lead byte, the
// continuation bytes taken as they are, no validation) and advances `cur`.
// False at the end.
bool next_utf8_char(const char*& cur, const char* end, uint32_t& cp);

}  // namespace tavun::value

namespace tavun::value::utf8 {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid(std::string_view bytes);

// The bytes with every invalid sequence (its maximal valid prefix, or one
// byte) replaced by U+FFFD.
std::string lossy(std::string_view bytes);

// Appends the UTF-8 form of `cp` (below 0x110000).
void append(std::string& out, uint32_t cp);

// Unicode White_Space.
bool is_white_space(uint32_t cp);

}  // namespace tavun::value::utf8
