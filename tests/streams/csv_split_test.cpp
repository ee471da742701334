// The one CSV record parser under both callers' rules: fgetcsv's (line end
// removed first, blanks skipped before the enclosure, an escape byte) and
// str_getcsv's (a final line end outside quotes ends the record, no escape
// byte). Every expected list is what php-cli 8.2 gives for the same record
// through fgetcsv or str_getcsv.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stdlib_io/csv.h"

namespace {

using tavun::stdlib_io::csv_split;
using tavun::stdlib_io::CsvRules;

struct Case {
    const char* name;
    std::string record;
    char separator, enclosure, escape;
    CsvRules rules;
    std::vector<std::string> fields;
};

TEST(CsvSplit, EachCallersRules) {
    const Case cases[] = {
        {"an unclosed quote keeps the line end", "a,\"b\n", ',', '"', 0, CsvRules::String, {"a", "b\n"}},
        {"a final CR LF outside quotes ends the record", "a,b\r\n", ',', '"', 0, CsvRules::String, {"a", "b"}},
        {"a final CR after a closed quote", "a,\"b\"\"c\",d\r", ',', '"', 0, CsvRules::String, {"a", "b\"c", "d"}},
        {"text after a closing quote stays, string rules", "  \"a\"b\"c\" ,d,", ',', '"', 0, CsvRules::String,
         {"ab\"c\" ", "d", ""}},
        {"text after a closing quote stays, stream rules", "  \"a\"b\"c\" ,d,", ',', '"', '\\', CsvRules::Stream,
         {"ab\"c\" ", "d", ""}},
        {"a blank enclosure after blanks opens nothing", " \t\"x\"", ',', '\t', '\\', CsvRules::Stream,
         {" \t\"x\""}},
        {"the escape byte keeps itself and hides the quote", "\"a\\\"b\",c", ',', '"', '\\', CsvRules::Stream,
         {"a\\\"b", "c"}},
        {"an escape byte equal to the enclosure is none", "\"a\"\"b\",c", ',', '"', '"', CsvRules::Stream,
         {"a\"b", "c"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(csv_split(c.record, c.separator, c.enclosure, c.escape, c.rules), c.fields) << c.name;
}

}  // namespace
