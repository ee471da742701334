// The exported entry points of iconv, the HTML entity built-ins and
// filter_var (include/tavun/fn/text.def; the mb_ conversions' entries are
// the mbstring table's). Each runs through errors::boundary, so a ValueError
// becomes a PHP throw only after the C++ frames are gone.
#include "errors/errors.h"
#include "stdlib_str/encoding.h"
#include "stdlib_str/text.h"

using namespace tavun;


extern "C" {

#include "module/rows_entries.h"
#include "tavun/fn/text.def"
#include "tavun/rows_end.h"

}  // extern "C"
