// stdlib_str text: the HTML entity built-ins (htmlspecialchars,
// html_entity_decode, the named-reference test they share) and filter_var
// with its validating and sanitising filters. Text is UTF-8 throughout;
// character-set arguments are accepted and ignored. Nothing here reports a
// diagnostic: failed validations return false (or null with the
// null-on-failure flag) and malformed references stay as they stand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavun.h"

namespace tavun::stdlib_str {

// Whether `name` (between "&" and ";") is a reference htmlspecialchars keeps
// when it does not double-encode.
bool is_named_entity(std::string_view name, int64_t flags);
// The size of the named-reference table (HTML 4.01 without the four basic
// ones).
size_t named_entity_count();

Pval htmlspecialchars(Pval string, Pval flags, Pval encoding, Pval double_encode);
Pval html_entity_decode(Pval string, Pval flags);
Pval filter_var(Pval value, Pval filter, Pval options);

}  // namespace tavun::stdlib_str

namespace tavun::stdlib_str::filter {

// options["options"][key] when it exists, as an int (null there gives 0).
std::optional<int64_t> nested_int_option(Pval options, std::string_view key);
// Every label 1 to 63 bytes of ASCII letters, digits and "-", not starting
// or ending with "-".
bool hostname_labels_valid(const std::vector<std::string_view>& labels);

}  // namespace tavun::stdlib_str::filter
