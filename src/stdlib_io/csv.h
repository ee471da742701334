// stdlib_io/csv: the CSV record rules of fgetcsv, apart from streams so that
// they can be tested and fuzzed on their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavun::stdlib_io {

// Whether a record ends inside a quoted field, so the next physical line
// belongs to it. With an escape byte (not 0, not the enclosure) the escape
// byte inside quotes hides the byte after it; otherwise an odd number of
// enclosure bytes leaves the record open. An enclosure of 0 never opens one.
bool csv_record_open(std::string_view record, char enclosure, char escape);

// The fields of a record (its final line feed and carriage return removed);
// nothing for a record that is only a line ending (fgetcsv's [null]).
// Malformed quoting is accepted: an unclosed quote runs to the end.
std::optional<std::vector<std::string>> csv_fields(std::string_view record, char separator, char enclosure,
                                                   char escape);

}  // namespace tavun::stdlib_io
