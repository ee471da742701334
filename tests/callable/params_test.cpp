// Parameter lists of the built-in rows: the reader, and every registered
// row read whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "callable/params.h"
#include "module/module.h"

using namespace tavun;
using callable::Param;
using callable::ParamReader;

namespace {

// "type|name|default|marks" per parameter, marks: r by reference, v variadic,
// n nullable; a default of "-" means none.
std::vector<std::string> read_all(std::string_view list) {
    ParamReader reader(list);
    std::vector<std::string> out;
    Param p;
    while (reader.next(p)) {
        std::string marks;
        if (p.by_ref) marks += 'r';
        if (p.variadic) marks += 'v';
        if (p.nullable()) marks += 'n';
        out.push_back(std::string(p.type) + "|" + std::string(p.name) + "|" +
                      (p.has_default ? std::string(p.default_value) : "-") + "|" + marks);
    }
    return out;
}

TEST(ParamLists, ReadsTypesNamesDefaultsAndMarks) {
    struct Case {
        const char* list;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"", {}},
        {"string $string", {"string|string|-|"}},
        // A default with spaces: the type is the text before the name.
        {"string $string, string $separators = \" \\t\\r\\n\\f\\v\"",
         {"string|string|-|", "string|separators|\" \\t\\r\\n\\f\\v\"|"}},
        // Commas inside quotes and brackets split nothing.
        {"string $separator = \",\", string $enclosure = \"\\\"\", string $escape = \"\\\\\", int $n = 1",
         {"string|separator|\",\"|", "string|enclosure|\"\\\"\"|", "string|escape|\"\\\\\"|", "int|n|1|"}},
        {"array $options = [1, 2], int $flags = A|B", {"array|options|[1, 2]|", "int|flags|A|B|"}},
        {"string $key = ''", {"string|key|''|"}},
        // Untyped parameters admit anything and do not end the list.
        {"$finfo, string $string, $context = null", {"|finfo|-|n", "string|string|-|", "|context|null|n"}},
        {"string $command, &$output = null, &$result_code = null",
         {"string|command|-|", "|output|null|rn", "|result_code|null|rn"}},
        {"array &$array, int $flags = SORT_REGULAR", {"array|array|-|r", "int|flags|SORT_REGULAR|"}},
        {"mixed $value, mixed ...$values", {"mixed|value|-|n", "mixed|values|-|vn"}},
        {"array &...$arrays", {"array|arrays|-|rv"}},
        // Nullable and union types; a typed parameter defaulting to null is
        // nullable.
        {"?int $length = null, array|string|null $x, int|float $num, string $s = null",
         {"?int|length|null|n", "array|string|null|x|-|n", "int|float|num|-|", "string|s|null|n"}},
        {"int $min = UNKNOWN", {"int|min|UNKNOWN|"}},
    };
    for (const Case& c : cases) EXPECT_EQ(read_all(c.list), c.want) << c.list;
}

TEST(ParamLists, StopsAtAMalformedParameter) {
    struct Case {
        const char* list;
        size_t read;  // parameters read before the reader stops
    };
    const Case cases[] = {
        {"string", 0},              // no name
        {"string $a, int", 1},      // the second has no name
        {"string $a = \"open", 0},  // an unclosed quote
        {"array $a = [1, 2", 0},    // an unclosed bracket
        {"string $a =", 0},         // an empty default
        {"string int $a", 0},       // two words before the name
        {"string $a b, int $c", 0}, // a word after the name
    };
    for (const Case& c : cases) EXPECT_EQ(read_all(c.list).size(), c.read) << c.list;
}

TEST(ParamLists, VariadicLastStandsForEveryLaterPosition) {
    Param p;
    ASSERT_TRUE(callable::param_at("mixed $value, mixed ...$values", 5, p));
    EXPECT_EQ(p.name, "values");
    EXPECT_TRUE(p.variadic);
    EXPECT_FALSE(callable::param_at("string $a, int $b = 0", 2, p));
    ASSERT_TRUE(callable::param_at("string $a, int $b = 0", 1, p));
    EXPECT_EQ(p.type, "int");
}

// Every registered row reads whole, with as many parameters as its most
// arguments (a variadic last one for an unbounded row), so a call by name
// checks each position against its own parameter.
TEST(ParamLists, EveryRegisteredRowReadsWhole) {
    for (const module::Module* m : module::all()) {
        for (const module::Builtin& b : m->builtins) {
            const std::string_view list = b.params ? b.params : "";
            ParamReader reader(list);
            Param p;
            size_t n = 0;
            bool variadic = false;
            while (reader.next(p)) {
                n++;
                EXPECT_FALSE(variadic) << b.name << ": a parameter after the variadic one";
                variadic = p.variadic;
            }
            // The reader stops early at a malformed parameter: count the
            // parameters the list's top-level commas give.
            size_t commas = 0;
            int depth = 0;
            char quote = 0;
            for (size_t i = 0; i < list.size(); i++) {
                char c = list[i];
                if (quote) {
                    if (c == '\\') i++;
                    else if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') quote = c;
                else if (c == '[' || c == '(') depth++;
                else if (c == ']' || c == ')') depth--;
                else if (c == ',' && depth == 0) commas++;
            }
            const size_t listed = list.empty() ? 0 : commas + 1;
            EXPECT_EQ(n, listed) << b.name << ": \"" << list << "\" does not read whole";
            if (b.max_args == module::UNBOUNDED) {
                EXPECT_TRUE(variadic) << b.name << ": unbounded without a variadic last parameter";
            } else if (variadic) {
                EXPECT_LE(n, b.max_args) << b.name << ": \"" << list << "\"";
            } else if (b.max_args != 0 || !list.empty()) {
                EXPECT_EQ(n, b.max_args) << b.name << ": \"" << list << "\"";
            }
        }
    }
}

}  // namespace
