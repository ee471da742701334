// The CSV record parser, and fgetcsv and fscanf: one logical line read from
// a stream, then split.
#include <string>
#include <vector>

#include "errors/errors.h"
#include "format/format.h"
#include "gc/native_borrow.h"
#include "stdlib_io/csv.h"
#include "stdlib_io/stream.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"

namespace tavun::stdlib_io {

namespace {

// A CSV character argument: absent or null gives the default, otherwise the
// first byte of its text (0 for an empty text).
char csv_char(Pval v, char fallback) {
    if (value::is_nullish(v)) return fallback;
    std::string t = value::string_arg(v);
    // As the escape, 0 turns escaping off in csv_record_open and csv_split; as the enclosure, it
    // keeps each record to one line.
    return t.empty() ? '\0' : t[0];
}

}  // namespace

bool csv_record_open(std::string_view record, char enclosure, char escape) {
    // Without this, a zero byte in the data would count as an enclosure.
    if (enclosure == '\0') return false;
    bool inside = false;
    if (escape != '\0' && escape != enclosure) {
        for (size_t i = 0; i < record.size(); i++) {
            // With a backslash as escape, the text "a\"b has its second quote hidden, so the
            // record is still open. An escape outside quotes hides nothing.
            if (inside && record[i] == escape) {
                i++;
                continue;
            }
            if (record[i] == enclosure) inside = !inside;
        }
        return inside;
    }
    // A doubled enclosure adds two and leaves the parity alone: "a""b" has four and is closed,
    // "a""b has three and is open.
    size_t count = 0;
    for (char c : record)
        if (c == enclosure) count++;
    return count % 2 == 1;
}

std::vector<std::string> csv_split(std::string_view s, char separator, char enclosure, char escape,
                                   CsvRules rules) {
    // This is the same condition as in csv_record_open. If the two differed, lines would be joined
    // by one rule and split by another.
    const bool escaping = escape != '\0' && escape != enclosure;
    const bool string_rules = rules == CsvRules::String;
    // Under the stream rules the leading blanks are skipped first, so a
    // blank enclosure is never seen where it could open a field.
    const bool encloses = string_rules || (enclosure != '\0' && ((enclosure != ' ' && enclosure != '\t') ||
                                                                  enclosure == separator));
    const size_t n = s.size();
    std::vector<std::string> fields;
    std::string field;
    // quoted says the scan is inside quotes now, was_quoted that this field has already had its
    // quoted part, and blanks_only that nothing but spaces and tabs was seen outside quotes. All
    // three start afresh after a separator.
    bool quoted = false, was_quoted = false, blanks_only = true;
    for (size_t i = 0; i < n; i++) {
        char c = s[i];
        if (quoted) {
            // An escape that is the very last byte has nothing to hide and is handled as any other
            // byte by the branches below.
            if (escaping && c == escape && i + 1 < n) {
                field += c;
                field += s[++i];
            } else if (c == enclosure) {
                if (i + 1 < n && s[i + 1] == enclosure) {
                    field += enclosure;
                    i++;
                } else {
                    quoted = false;
                }
            } else {
                field += c;
            }
            continue;
        }
        // This comes before the separator test, so a byte that is both opens a field where it can.
        // was_quoted allows one quoted part per field: in "a" "b" the third quote is plain text,
        // giving a "b", where reopening would clear the a already collected.
        if (c == enclosure && encloses && blanks_only && !was_quoted) {
            field.clear();  // the blanks before the enclosure
            quoted = was_quoted = true;
            continue;
        }
        if (c == separator) {
            fields.push_back(std::move(field));
            // A moved-from string has unspecified contents, so it is emptied before reuse.
            field.clear();
            quoted = was_quoted = false;
            blanks_only = true;
            continue;
        }
        if (string_rules) {
            bool last = i + 1 == n;
            // Only an ending at the very end stops the scan; a line feed in the middle of the text
            // stays in its field.
            if (((c == '\n' || c == '\r') && last) || (c == '\r' && i + 2 == n && s[i + 1] == '\n')) break;
        }
        // Blanks are still added to the field, so unquoted text keeps its leading spaces; they are
        // dropped only when an enclosure follows.
        if (c != ' ' && c != '\t') blanks_only = false;
        field += c;
    }
    // Reached for empty input and an unclosed quote too, so there is always at least one field.
    fields.push_back(std::move(field));  // a separator at the very end leaves a final empty field
    return fields;
}

std::optional<std::vector<std::string>> csv_fields(std::string_view record, char separator, char enclosure,
                                                   char escape) {
    if (record == "\n" || record == "\r\n") return std::nullopt;
    // The line feed goes first so that the carriage return of "\r\n" becomes the last byte. At
    // most one of each is removed.
    if (!record.empty() && record.back() == '\n') record.remove_suffix(1);
    if (!record.empty() && record.back() == '\r') record.remove_suffix(1);
    return csv_split(record, separator, enclosure, escape, CsvRules::Stream);
}

Pval fn_fgetcsv(Pval stream, Pval /*length*/, Pval separator_arg, Pval enclosure_arg, Pval escape_arg) {
    if (type_code(stream) != TAVUN_T_STREAM)
        errors::throw_error("TypeError", "fgetcsv(): supplied resource is not a valid stream resource");
    // A value can have the stream type and still name no slot, so the lookup is checked
    // separately.
    std::shared_ptr<StreamSlot> slot = find_stream(stream.payload);
    if (!slot) errors::throw_error("TypeError", "fgetcsv(): supplied resource is not a valid stream resource");
    const char separator = csv_char(separator_arg, ',');
    const char enclosure = csv_char(enclosure_arg, '"');
    const char escape = csv_char(escape_arg, '\\');
    std::string record;
    {
        // One record's lines are read under one hold of the stream.
        StreamGuard s(std::move(slot));
        // Lines are read without a limit; the length argument is not used.
        auto line = stream_read_line(*s, SIZE_MAX, "fgetcsv");
        if (!line) return value::boolean(false);
        record = std::move(*line);
        // The whole record is judged again after each line. If a,"b ends the first line and c" the
        // second, the first leaves the quote open and the second closes it, giving the fields a
        // and b, line feed, c.
        while (csv_record_open(record, enclosure, escape)) {
            auto more = stream_read_line(*s, SIZE_MAX, "fgetcsv");
            // Running out of lines inside quotes is no failure: what was read is split as it
            // stands.
            if (!more) break;
            record += *more;
        }
    }
    auto fields = csv_fields(record, separator, enclosure, escape);
    // A blank line gives [null], which a script can tell from the false returned when there is no
    // line.
    if (!fields) return value::list_from_values({value::null()});
    std::vector<Pval> values;
    values.reserve(fields->size());
    for (std::string& f : *fields) values.push_back(value::from_string(std::move(f)));
    return value::list_from_values(std::move(values));
}

Pval fn_fscanf(const Pval* args, uint32_t count) {
    if (count < 2) errors::throw_error("ArgumentCountError", "fscanf() expects at least 2 arguments, " +
                                                                 std::to_string(count) + " given");
    Pval line = fn_fgets(args[0], value::absent());
    // A boolean from fn_fgets means no line was read. The result is then false followed by the
    // arguments after the format, unchanged: four arguments give three elements.
    if (type_code(line) == TAVUN_T_BOOL) {
        std::vector<Pval> out{value::boolean(false)};
        for (uint32_t i = 2; i < count; i++) out.push_back(args[i]);
        return value::list_from_values(std::move(out));
    }
    std::vector<Pval> scan(args, args + count);
    // The line takes the stream's place in a copy, so the caller's argument array is left as it
    // was.
    scan[0] = line;
    return gc::with_native_borrow([&] { return format::sscanf_list(scan.data(), count); });
}

}  // namespace tavun::stdlib_io
