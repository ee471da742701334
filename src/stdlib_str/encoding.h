// stdlib_str encoding: the one character-set conversion layer behind
// mb_convert_encoding, mb_detect_encoding, mb_check_encoding and iconv.
//
// Text always passes through UTF-8: `decode_to_utf8` reads bytes of a
// canonical encoding strictly (any malformed input fails), and
// `encode_from_utf8` writes valid UTF-8 text into one, strictly or with "?"
// for what the target cannot hold. GBK, Shift_JIS and GB18030 use the
// character tables of device::barcode::charsets. Names are normalised by
// `canonical_encoding` (ASCII upper-cased, aliases mapped; only the pieces
// of a comma-separated list are trimmed of white space). Outputs are bounded by a small multiple of the input and nothing
// reads past its input.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavun.h"

namespace tavun::stdlib_str {

std::string canonical_encoding(std::string_view name);
bool encoding_supported(std::string_view canonical);
// Whose tables: iconv's (as glibc's converters have them) or mbstring's,
// which reads GBK's empty and user-defined codes as private-use characters
// and Windows-1252's five unassigned bytes as the C1 controls of their value.
enum class Tables { iconv, mbstring };
std::optional<std::string> decode_to_utf8(std::string_view canonical, std::string_view bytes,
                                          Tables tables = Tables::iconv);
// `text` must be valid UTF-8.
std::optional<std::string> encode_from_utf8(std::string_view canonical, std::string_view text, bool lossy,
                                            Tables tables = Tables::iconv);
// The names of an encodings argument: null gives "ASCII", "UTF-8"; an array
// its values' string forms; "" no name; anything else its string form split
// at ",", each piece trimmed (an empty piece stays, naming no encoding).
std::vector<std::string> encoding_list(Pval v);

Pval mb_convert_encoding(Pval string, Pval to, Pval from);
Pval mb_detect_encoding(Pval string, Pval encodings);
Pval mb_check_encoding(Pval value, Pval encoding);
// iconv: "//TRANSLIT" gives a character the target lacks its ASCII spelling
// (or "?"), "//IGNORE" drops it and skips invalid input bytes.
Pval iconv(Pval from, Pval to, Pval string);

}  // namespace tavun::stdlib_str
