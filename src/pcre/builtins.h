// pcre/builtins: the PHP-level cores of the preg_* built-ins that
// exports.cpp wraps in errors::boundary. They raise errors::Raise.
#pragma once

#include "tavun.h"

namespace tavun::pcre::builtins {

// [matches, 1 | 0 | false]; a pattern that does not compile gives back
// `old_matches` (the variable's value before the call) as the matches.
Pval preg_match(Pval pattern, Pval subject, Pval flags, Pval offset, Pval old_matches);
// [matches, count | false]
Pval preg_match_all(Pval pattern, Pval subject, Pval flags, Pval offset, Pval old_matches);
// [count, result | null]
Pval preg_replace(Pval pattern, Pval replacement, Pval subject, Pval limit);
Pval preg_replace_callback(Pval pattern, Pval callback, Pval subject, Pval limit, Pval flags);
Pval preg_split(Pval pattern, Pval subject, Pval limit, Pval flags);
Pval preg_grep(Pval pattern, Pval input, Pval flags);

// The work of the table's rows (include/tavun/fn/pcre.def): the cores above
// under a native borrow, with the by-reference slots dropped.
Pval preg_match_value(Pval pattern, Pval subject, Pval matches, Pval flags, Pval offset);
Pval preg_match_all_value(Pval pattern, Pval subject, Pval matches, Pval flags, Pval offset);
Pval preg_replace_value(Pval pattern, Pval replacement, Pval subject, Pval limit, Pval count);
Pval preg_replace_callback_value(Pval pattern, Pval callback, Pval subject, Pval limit, Pval count, Pval flags);
Pval preg_split_value(Pval pattern, Pval subject, Pval limit, Pval flags);
Pval preg_grep_value(Pval pattern, Pval input, Pval flags);

}  // namespace tavun::pcre::builtins
