// mbstring: the multibyte string built-ins that treat text as UTF-8 and count
// by code points (mb_strlen, mb_substr, mb_strpos, mb_strrpos, mb_str_split,
// mb_strtolower, mb_strtoupper, mb_convert_case, mb_strwidth, mb_strcut,
// mb_chr, mb_ord), and the full Unicode case mappings and properties they
// use, generated at build time from the Unicode character database.
//
// There is no internal-encoding setting: an encoding argument is accepted
// and ignored. Invalid UTF-8 never fails: it reads as U+FFFD (one per
// maximal invalid subsequence); mb_strcut alone works on the raw bytes. The
// only failures are ValueErrors (errors::Raise), turned into PHP throws at
// the exported boundary. The conversions between encodings are stdlib_str's
// (stdlib_str/encoding.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tavun.h"

namespace tavun::mbstring {

// The text form of an argument: a string's bytes with invalid UTF-8
// replaced, any other value's string form.
std::string text_of(Pval v);
// The code points of valid UTF-8 text.
std::vector<uint32_t> code_points(std::string_view text);

// Full case mappings of whole texts, code point by code point (one code
// point may become several).
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);
// Title case: a code point after a cased one (case-ignorable ones passed
// over) is lowered, any other takes its title form; `full` picks the full
// mappings ("ß" to "Ss") over the simple ones.
std::string to_title(std::string_view text, bool full);
// Display width: 2 for the wide and full-width characters (East Asian
// Width W and F), 1 otherwise.
int char_width(uint32_t cp);

Pval strlen(Pval string);
Pval substr(Pval string, Pval start, Pval length);
Pval strpos(Pval haystack, Pval needle, Pval offset);
Pval strrpos(Pval haystack, Pval needle, Pval offset);
Pval str_split(Pval string, Pval length);
Pval strtolower(Pval string);
Pval strtoupper(Pval string);
Pval convert_case(Pval string, Pval mode);
Pval strwidth(Pval string);
Pval strcut(Pval string, Pval start, Pval length);
Pval chr(Pval codepoint);
Pval ord(Pval string);

// The work of the rows whose entries take PHP's trailing $encoding
// (include/tavun/fn/mbstring.def): the cores above, the encoding accepted
// and never read.
Pval strlen_value(Pval string, Pval encoding);
Pval strwidth_value(Pval string, Pval encoding);

}  // namespace tavun::mbstring
