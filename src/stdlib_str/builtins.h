// stdlib_str/builtins: the PHP-level cores behind the module's exported entry
// points. Each takes its arguments as values (absent for an omitted one) and
// may raise errors::Raise; exports.cpp converts at the boundary.
#pragma once

#include "tavun.h"

namespace tavun::stdlib_str {

// search, comparison and extraction
Pval strlen(Pval s);
Pval strpos(Pval haystack, Pval needle, Pval offset);
Pval stripos(Pval haystack, Pval needle, Pval offset);
Pval strrpos(Pval haystack, Pval needle, Pval offset);
Pval strripos(Pval haystack, Pval needle, Pval offset);
Pval str_contains(Pval haystack, Pval needle);
Pval str_starts_with(Pval haystack, Pval needle);
Pval str_ends_with(Pval haystack, Pval needle);
Pval substr(Pval string, Pval offset, Pval length);
Pval strstr(Pval haystack, Pval needle, Pval before);
Pval strcmp(Pval a, Pval b);
Pval strcasecmp(Pval a, Pval b);
Pval strncmp(Pval a, Pval b, Pval length);
Pval strncasecmp(Pval a, Pval b, Pval length);
Pval strspn(Pval subject, Pval mask, Pval offset, Pval length);
Pval strcspn(Pval subject, Pval mask, Pval offset, Pval length);
Pval ord(Pval s);
Pval chr(Pval code);
Pval substr_count(Pval haystack, Pval needle, Pval offset, Pval length);

// splitting, joining and case
Pval explode(Pval separator, Pval string, Pval limit);
Pval implode(Pval first, Pval second);
Pval str_split(Pval string, Pval length);
Pval str_getcsv(Pval string, Pval separator, Pval enclosure);
Pval strtok(Pval first, Pval second);
Pval strtolower(Pval s);
Pval strtoupper(Pval s);
Pval ucwords(Pval s, Pval delimiters);
Pval str_repeat(Pval s, Pval times);
Pval strip_tags(Pval s, Pval allowed);
Pval stripslashes(Pval s);

// strtr and replacement
Pval strtr(Pval string, Pval from, Pval to);
Pval str_ireplace(Pval search, Pval replace, Pval subject, int64_t& counter);

// Base64 and hexadecimal
Pval base64_encode(Pval s);
Pval base64_decode(Pval s, Pval strict);
Pval bin2hex(Pval s);
Pval hex2bin(Pval s);

// The work of the table's rows (include/tavun/fn/str.def) that is more than
// one call above: the array builders under a native borrow, the trim family,
// and str_replace / str_ireplace as [count, result] (the count variable's
// old value is never read).
Pval explode_value(Pval separator, Pval string, Pval limit);
Pval str_split_value(Pval string, Pval length);
Pval str_getcsv_value(Pval string, Pval separator, Pval enclosure);
Pval trim_value(Pval string, Pval characters);
Pval ltrim_value(Pval string, Pval characters);
Pval rtrim_value(Pval string, Pval characters);
Pval chop_value(Pval string, Pval characters);
Pval str_replace_list(Pval search, Pval replace, Pval subject);
Pval str_ireplace_list(Pval search, Pval replace, Pval subject);

}  // namespace tavun::stdlib_str
