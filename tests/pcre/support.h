// Helpers of the regex tests: calls of the preg_* entries and php-cli
// scripts that print the same var_dump text for the same calls.
#pragma once

#include <string>
#include <vector>

#include "diag/diag.h"
#include "dump/dump.h"
#include "oracle.h"
#include "support/rooted.h"
#include "tavun.h"
#include "value/array.h"
#include "value/pval.h"

namespace pcre_test {

using namespace tavun;

inline Pval s(std::string_view b) { return value::from_str(b); }
inline Pval i(int64_t v) { return value::integer(v); }

// var_dump of [matches, result, preg_last_error(), warning or null] for one
// preg_match / preg_match_all call; the result and the dumped list are held
// rooted, so a collection may run after each call.
inline std::string ours(bool all, const std::string& pattern, const std::string& subject, int64_t flags,
                        int64_t offset) {
    diag::clear_last_error();
    testsupport::Rooted r = all ? tavun_fn_preg_match_all(s(pattern), s(subject), value::null(), i(flags), i(offset))
                 : tavun_fn_preg_match(s(pattern), s(subject), value::null(), i(flags), i(offset));
    const TavunArray& pr = *value::array_block(r);
    std::optional<diag::Diag> w = diag::last_error();
    Pval warn = w ? s(w->message) : value::null();
    testsupport::Rooted shown = value::list_from_values({pr.entries[0].value, pr.entries[1].value, tavun_fn_preg_last_error(), warn});
    std::string out;
    dump::var_dump_into(out, shown);
    return out;
}

// The php-cli script line that prints the same for one call, then "--".
inline std::string php_line(bool all, const std::string& pattern, const std::string& subject, int64_t flags,
                            int64_t offset) {
    using tavun_test::php_quote;
    return std::string("error_clear_last(); $m = null; $r = @") + (all ? "preg_match_all(" : "preg_match(") +
           php_quote(pattern) + ", " + php_quote(subject) + ", $m, " + std::to_string(flags) + ", " +
           std::to_string(offset) +
           "); $w = error_get_last(); var_dump([$m, $r, preg_last_error(), $w ? $w['message'] : null]); "
           "echo \"--\\n\";\n";
}

}  // namespace pcre_test
