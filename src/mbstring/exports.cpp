// The exported entry points of the multibyte text built-ins and of the
// conversions between encodings (include/tavun/fn/mbstring.def), and their
// work: the cores with PHP's trailing $encoding (mb_detect_encoding's
// $strict) accepted and never read. Each entry runs through errors::boundary,
// so a ValueError becomes a PHP throw only after the C++ frames are gone.
#include "errors/errors.h"
#include "mbstring/mbstring.h"
#include "stdlib_str/encoding.h"

using namespace tavun;

namespace tavun::mbstring {

Pval strlen_value(Pval string, Pval) { return strlen(string); }
Pval substr_value(Pval string, Pval start, Pval length, Pval) { return substr(string, start, length); }
Pval strpos_value(Pval haystack, Pval needle, Pval offset, Pval) { return strpos(haystack, needle, offset); }
Pval strrpos_value(Pval haystack, Pval needle, Pval offset, Pval) { return strrpos(haystack, needle, offset); }
Pval str_split_value(Pval string, Pval length, Pval) { return str_split(string, length); }
Pval strtolower_value(Pval string, Pval) { return strtolower(string); }
Pval strtoupper_value(Pval string, Pval) { return strtoupper(string); }
Pval convert_case_value(Pval string, Pval mode, Pval) { return convert_case(string, mode); }
Pval strwidth_value(Pval string, Pval) { return strwidth(string); }
Pval strcut_value(Pval string, Pval start, Pval length, Pval) { return strcut(string, start, length); }
Pval chr_value(Pval codepoint, Pval) { return chr(codepoint); }
Pval ord_value(Pval string, Pval) { return ord(string); }
Pval detect_encoding_value(Pval string, Pval encodings, Pval) {
    return stdlib_str::mb_detect_encoding(string, encodings);
}

}  // namespace tavun::mbstring

extern "C" {

#include "module/rows_entries.h"
#include "tavun/fn/mbstring.def"
#include "tavun/rows_end.h"

}  // extern "C"
