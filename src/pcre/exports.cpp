// The exported entry points of the preg_* built-ins: the table's entries
// (include/tavun/fn/pcre.def) and their work functions, which hold a native
// borrow while the matcher runs. The old value of preg_match's matches slot
// is only handed back when the pattern does not compile; the other
// by-reference slots are dropped.
#include "errors/errors.h"
#include "gc/native_borrow.h"
#include "pcre/builtins.h"
#include "pcre/pcre.h"
#include "tavun.h"
#include "value/pval.h"

using namespace tavun;

namespace tavun::pcre::builtins {

Pval preg_match_value(Pval pattern, Pval subject, Pval matches, Pval flags, Pval offset) {
    return gc::with_native_borrow([&] { return preg_match(pattern, subject, flags, offset, matches); });
}

Pval preg_match_all_value(Pval pattern, Pval subject, Pval matches, Pval flags, Pval offset) {
    return gc::with_native_borrow([&] { return preg_match_all(pattern, subject, flags, offset, matches); });
}

Pval preg_replace_value(Pval pattern, Pval replacement, Pval subject, Pval limit, Pval) {
    return gc::with_native_borrow([&] { return preg_replace(pattern, replacement, subject, limit); });
}

// The callback runs script code: no native borrow is held across it.
Pval preg_replace_callback_value(Pval pattern, Pval callback, Pval subject, Pval limit, Pval, Pval flags) {
    return preg_replace_callback(pattern, callback, subject, limit, flags);
}

Pval preg_split_value(Pval pattern, Pval subject, Pval limit, Pval flags) {
    return gc::with_native_borrow([&] { return preg_split(pattern, subject, limit, flags); });
}

Pval preg_grep_value(Pval pattern, Pval input, Pval flags) {
    return gc::with_native_borrow([&] { return preg_grep(pattern, input, flags); });
}

}  // namespace tavun::pcre::builtins

extern "C" {

#include "module/rows_entries.h"
#include "tavun/fn/pcre.def"
#include "tavun/rows_end.h"

TAVUN_API Pval tavun_fn_preg_last_error(void) { return value::integer(pcre::last_error()); }

}  // extern "C"
