// stdlib_io/csv: the one CSV record parser (fgetcsv and str_getcsv split
// through it) and the record rules of fgetcsv, apart from streams so that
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

// Which caller's rules a record is split by. Both accept malformed quoting
// (an unclosed quote runs to the end; text after a closing quote is kept as
// it stands) and read a doubled enclosure inside quotes as one.
//   Stream (fgetcsv): the caller has removed the line ending; leading blanks
//     (space, tab) are skipped before an opening enclosure is looked for, so
//     a blank enclosure opens a field only where it is also the separator,
//     and an enclosure of 0 never opens one.
//   String (str_getcsv): a final line ending outside quotes ends the record
//     (a separator or an opening enclosure there still counts as one), and
//     any enclosure byte opens a field whose text so far is blanks.
enum class CsvRules { Stream, String };

// The fields of one record. With an escape byte (not 0, not the enclosure)
// the escape byte inside quotes keeps itself and hides the byte after it.
std::vector<std::string> csv_split(std::string_view record, char separator, char enclosure, char escape,
                                   CsvRules rules);

// The fields of a record (its final line feed and carriage return removed);
// nothing for a record that is only a line ending (fgetcsv's [null]).
// Malformed quoting is accepted: an unclosed quote runs to the end.
std::optional<std::vector<std::string>> csv_fields(std::string_view record, char separator, char enclosure,
                                                   char escape);

}  // namespace tavun::stdlib_io
