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
Pval strwidth_value(Pval string, Pval) { return strwidth(string); }

}  // namespace tavun::mbstring

extern "C" {

#include "module/rows_entries.h"
#include "tavun/fn/mbstring.def"
#include "tavun/rows_end.h"

}  // extern "C"
