/*
 * Gives the trim family and str_replace C linkage over shared cores. The trim entries differ only
 * in the side flags they forward. The str_replace entries run inside errors::boundary and a native
 * borrow, each with its own count from zero.
 */
#include "builtins/strings.h"
#include "errors/errors.h"
#include "json/borrow.h"
#include "value/array.h"
#include "value/pval.h"

using namespace tavun;

extern "C" {

TAVUN_API Pval tavun_trim(Pval s, Pval characters) { return builtins::trim_chars(s, characters, true, true); }
TAVUN_API Pval tavun_ltrim(Pval s, Pval characters) { return builtins::trim_chars(s, characters, true, false); }
TAVUN_API Pval tavun_rtrim(Pval s, Pval characters) { return builtins::trim_chars(s, characters, false, true); }
TAVUN_API Pval tavun_fn_chop(Pval s, Pval characters) { return builtins::trim_chars(s, characters, false, true); }

// The module's row for this entry selects Result::Second, so the replaced value has to stay at
// index 1, behind the count.
TAVUN_API Pval tavun_fn_str_replace(Pval search, Pval replace, Pval subject) {
    return errors::boundary([&]() -> Pval {
        return builtins::with_native_borrow([&] {
            int64_t count = 0;
            // Runs before the list is built: the braces evaluate left to right, so a call placed
            // inside them would come after count had been read as 0.
            Pval result = builtins::str_replace(search, replace, subject, count);
            return value::list_from_values({value::integer(count), result});
        });
    });
}

TAVUN_API Pval tavun_str_replace(Pval search, Pval replace, Pval subject) {
    return errors::boundary([&]() -> Pval {
        return builtins::with_native_borrow([&] {
            int64_t count = 0;
            return builtins::str_replace(search, replace, subject, count);
        });
    });
}

}  // extern "C"
