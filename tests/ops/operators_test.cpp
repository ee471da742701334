// Operators: the edge cases of each family with exact results, errors and
// warnings, the departures from PHP with their own results, string offsets,
// increment and decrement, and the exported entry points.
#include <cmath>

#include "oracle.h"
#include "callframes/callframes.h"
#include "errors/errors.h"
#include "objects/object.h"
#include "support/test_guards.h"

using namespace tavun;
using namespace opstest;

namespace {

// Pairs a deferred operator call with the exact text it must produce, so one table can mix
// results, exceptions and warnings. The call sits in a closure because run has to be the one to
// invoke it: rows that raise expect text starting with "EXC", and rows that warn expect " | W:
// ..." after the result. Strings and string keys appear as hex bytes, so "string(6161)" is "aa"
// and the key s61 is "a". Operations whose effect on shared blocks, buffers or several operands
// matters are asserted directly in the tests instead of through a table.
struct Case {
    const char* what;
    std::function<Pval()> f;
    const char* expected;
};

// Uses EXPECT rather than ASSERT, so a failing row is reported under its label and the remaining
// rows still run.
void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(run(c.f), c.expected) << c.what;
}

}  // namespace

TEST(Arithmetic, OverflowDivisionAndModulo) {
    // Integer results that leave the 64-bit range become floats: 2^32 * 2^31 is 2^63, one past
    // INT64_MAX. Modulo converts both sides to int first, so 0.5, INF and NAN all become 0 and
    // raise, while 1e19 wraps modulo 2^64 to -8446744073709551616, whose remainder by 1000 is
    // -616. In an array union the left side wins on a shared key, so [1] + [2, 3] takes only key 1
    // from the right. Negation reports its type errors as a multiplication by an int.
    check({
        {"INT_MAX + 1", [] { return ops::add(I(INT64_MAX), I(1)); }, "float(9.223372036854776E+18)"},
        {"INT_MIN - 1", [] { return ops::sub(I(INT64_MIN), I(1)); }, "float(-9.223372036854776E+18)"},
        {"2^32 * 2^31", [] { return ops::mul(I(int64_t{1} << 32), I(int64_t{1} << 31)); }, "float(9.223372036854776E+18)"},
        {"7 / 2", [] { return ops::div(I(7), I(2)); }, "float(3.5)"},
        {"6 / 3", [] { return ops::div(I(6), I(3)); }, "int(2)"},
        {"INT_MIN / -1", [] { return ops::div(I(INT64_MIN), I(-1)); }, "float(9.223372036854776E+18)"},
        {"1 / 0.0", [] { return ops::div(I(1), F(0.0)); }, "EXC DivisionByZeroError: Division by zero"},
        {"1 / -0.0", [] { return ops::div(I(1), F(-0.0)); }, "EXC DivisionByZeroError: Division by zero"},
        {"1 / null", [] { return ops::div(I(1), value::null()); }, "EXC DivisionByZeroError: Division by zero"},
        {"7 % -1", [] { return ops::mod(I(7), I(-1)); }, "int(0)"},
        {"INT_MIN % -1", [] { return ops::mod(I(INT64_MIN), I(-1)); }, "int(0)"},
        {"-7 % 3", [] { return ops::mod(I(-7), I(3)); }, "int(-1)"},
        {"7.9 % 2", [] { return ops::mod(F(7.9), I(2)); }, "int(1)"},
        {"7 % 0", [] { return ops::mod(I(7), I(0)); }, "EXC DivisionByZeroError: Modulo by zero"},
        {"7 % 0.5", [] { return ops::mod(I(7), F(0.5)); }, "EXC DivisionByZeroError: Modulo by zero"},
        {"7 % INF", [] { return ops::mod(I(7), F(INFINITY)); }, "EXC DivisionByZeroError: Modulo by zero"},
        {"7 % NAN", [] { return ops::mod(I(7), F(NAN)); }, "EXC DivisionByZeroError: Modulo by zero"},
        {"1e19 % 7 wraps", [] { return ops::mod(F(1e19), I(1000)); }, "int(-616)"},
        {"'5 apples' + 1", [] { return ops::add(S("5 apples"), I(1)); }, "int(6) | W: A non-numeric value encountered"},
        {"'5 apples' + '2x'", [] { return ops::add(S("5 apples"), S("2x")); },
         "int(7) | W: A non-numeric value encountered | W: A non-numeric value encountered"},
        {"'apples' + 1", [] { return ops::add(S("apples"), I(1)); }, "EXC TypeError: Unsupported operand types: string + int"},
        {"[] + 1", [] { return ops::add(list({}), I(1)); }, "EXC TypeError: Unsupported operand types: array + int"},
        {"stream + 1", [] { return ops::add(Pval{4, TAVUN_T_STREAM}, I(1)); },
         "EXC TypeError: Unsupported operand types: object + int"},
        {"null + 1", [] { return ops::add(value::null(), I(1)); }, "int(1)"},
        {"absent + 1", [] { return ops::add(value::absent(), I(1)); }, "int(1)"},
        {"true + true", [] { return ops::add(value::boolean(true), value::boolean(true)); }, "int(2)"},
        {"'1e3' + 0", [] { return ops::add(S("1e3"), I(0)); }, "float(1000)"},
        {"'9223372036854775808' + 0", [] { return ops::add(S("9223372036854775808"), I(0)); }, "float(9.223372036854776E+18)"},
        {"[1] + [2, 3]", [] { return ops::add(list({I(1)}), list({I(2), I(3)})); }, "array{i0=>int(1),i1=>int(3)}"},
        {"['a'=>1] + ['a'=>2,'b'=>3]",
         [] { return ops::add(assoc({{"a", I(1)}}), assoc({{"a", I(2)}, {"b", I(3)}})); },
         "array{s61=>int(1),s62=>int(3)}"},
        {"null block + [1]", [] { return ops::add(Pval{0, TAVUN_T_ARRAY}, list({I(1)})); }, "array{i0=>int(1)}"},
        {"-INT_MIN", [] { return ops::neg(I(INT64_MIN)); }, "float(9.223372036854776E+18)"},
        {"-0.0", [] { return ops::neg(F(0.0)); }, "float(-0)"},
        {"-(-0.0)", [] { return ops::neg(F(-0.0)); }, "float(0)"},
        {"-'5'", [] { return ops::neg(S("5")); }, "int(-5)"},
        {"-[]", [] { return ops::neg(list({})); }, "EXC TypeError: Unsupported operand types: array * int"},
        {"-'x'", [] { return ops::neg(S("x")); }, "EXC TypeError: Unsupported operand types: string * int"},
    });
}

// The nested array and the string key are both needed here: the first shows what the union shares
// with its operands, the second shows that a string key does not move the next free index.
TEST(Arithmetic, UnionLeavesOperandsAndKeepsAppending) {
    Pval a = list({I(1), list({I(9)})});
    Pval b = assoc({{"k", I(2)}});
    Pval u = ops::add(a, b);
    EXPECT_EQ(show(a), "array{i0=>int(1),i1=>array{i0=>int(9)}}");
    EXPECT_EQ(show(u), "array{i0=>int(1),i1=>array{i0=>int(9)},s6b=>int(2)}");
    // The nested array is held twice now and must separate on a write.
    EXPECT_EQ(value::array_block(value::array_block(u)->entries[1].value)->shared, 1);
    // The count holds the additional holders, so 0 means u is the sole owner of its block. That is
    // what allows the push below to write into the block directly without touching a or b.
    EXPECT_EQ(value::array_block(u)->shared, 0);
    value::array_block(u)->push(I(5));
    // The highest int key in u is 1, so the pushed value gets key 2 even though it is the fourth
    // entry, at position 3; "k" takes a position but no index.
    EXPECT_EQ(value::int_of(value::array_block(u)->entries[3].key), 2);
}

TEST(Bitwise, ShiftsAndDepartures) {
    // Counts of 64 and more need their own answer, because a C++ shift by the full width is
    // undefined: left gives 0, right gives the sign fill, -1 for -8 and 0 for 8. For the
    // conversions, '12' & '10' is 1100 & 1010 = 1000, which is 8; 'abc' and [] count as 0, [1] as
    // 1, '5 apples' as 5, and 1.5 is cut to 1 before ~ makes it -2.
    check({
        {"1 << 64", [] { return ops::shl(I(1), I(64)); }, "int(0)"},
        {"1 << 63", [] { return ops::shl(I(1), I(63)); }, "int(-9223372036854775808)"},
        {"-8 >> 70", [] { return ops::shr(I(-8), I(70)); }, "int(-1)"},
        {"8 >> 70", [] { return ops::shr(I(8), I(70)); }, "int(0)"},
        {"-8 >> 1", [] { return ops::shr(I(-8), I(1)); }, "int(-4)"},
        {"1 << -1", [] { return ops::shl(I(1), I(-1)); }, "EXC ArithmeticError: Bit shift by negative number"},
        {"1 >> -1", [] { return ops::shr(I(1), I(-1)); }, "EXC ArithmeticError: Bit shift by negative number"},
        // Departures from PHP: every operand goes through the int
        // conversion; no string-wise form, no TypeError, no warnings.
        {"'12' & '10'", [] { return ops::bit_and(S("12"), S("10")); }, "int(8)"},
        {"'abc' | 1", [] { return ops::bit_or(S("abc"), I(1)); }, "int(1)"},
        {"'5 apples' ^ 1", [] { return ops::bit_xor(S("5 apples"), I(1)); }, "int(4)"},
        {"[1] & 3", [] { return ops::bit_and(list({I(1)}), I(3)); }, "int(1)"},
        {"~[]", [] { return ops::bit_not(list({})); }, "int(-1)"},
        {"~null", [] { return ops::bit_not(value::null()); }, "int(-1)"},
        {"~1.5", [] { return ops::bit_not(F(1.5)); }, "int(-2)"},
        {"[] << 1", [] { return ops::shl(list({}), I(1)); }, "int(0)"},
        {"1 << '2x'", [] { return ops::shl(I(1), S("2x")); }, "int(4)"},
    });
}

// Numeric strings beyond 64 bits: two integers that overflow on the same
// side with equal float values, or two equal infinities, compare as strings;
// an overflowing integer is beyond every integer that fits. Each pair gives
// ==, a <=> b and b <=> a, the same in php-cli.
TEST(Comparison, LargeNumericStringsAsPhp) {
    // The order matters for the first two pairs, which are checked by index further down. None of
    // the strings holds a quote or a backslash, so they can be pasted into single-quoted PHP
    // literals unescaped.
    const std::vector<std::pair<const char*, const char*>> pairs = {
        {"9223372036854775807", "9223372036854775808"},
        {"9223372036854775808", "9223372036854775809"},
        {"9223372036854775808", "9223372036854775808 "},
        {" 9223372036854775808", "9223372036854775808"},
        {"09223372036854775808", "9223372036854775808"},
        {"9223372036854775808", "9.2233720368547758E18"},  // one float-form string: numeric
        {"9223372036854775807", "9223372036854775807.0"},
        {"-9223372036854775809", "-9223372036854775810"},  // strings, not numbers
        {"-9223372036854775809", "9223372036854775808"},
        {"-9223372036854775808", "-9223372036854775809"},
        {"18446744073709551616", "18446744073709551617"},
        {"1e400", "2e400"},
        {"-1e400", "1e400"},
        {"9223372036854775808", "1e400"},
        {"100000000000000000000", "1e20"},
        {"12", "12.0"},
    };
    // Collects one PHP statement line per pair, so that a single PHP run answers the whole table,
    // in the same order as ours.
    std::string php;
    std::vector<std::string> ours;
    for (const auto& [a, b] : pairs) {
        const Pval x = S(a), y = S(b);
        // Folds the uncomparable result into 1, the number <=> answers in that case, so that the
        // text can match what PHP echoes.
        const auto three = [](ops::Cmp c) { return c == ops::Cmp::UNCOMPARABLE ? 1 : static_cast<int>(c); };
        ours.push_back(std::string(ops::php_loose_eq(x, y) ? "true" : "false") + " " +
                       std::to_string(three(ops::php_compare(x, y))) + " " +
                       std::to_string(three(ops::php_compare(y, x))));
        // The echoed line has the same shape as the entry pushed to ours: the word true or false,
        // then the two <=> numbers, separated by single spaces.
        php += "$a = '" + std::string(a) + "'; $b = '" + std::string(b) +
               "'; echo var_export($a == $b, true), ' ', $a <=> $b, ' ', $b <=> $a, \"\\n\";\n";
    }
    // The distinct large ids are never equal.
    EXPECT_EQ(ours[0], "false -1 1");
    // Both values round to the same double, 2^63, so a float comparison would call them equal;
    // comparing them as strings finds 8 < 9 in the last digit.
    EXPECT_EQ(ours[1], "false -1 1");
    // Without a PHP oracle only the two fixed expectations above are checked, and the other pairs
    // are computed but not compared.
    if (php_oracle()) {
        std::vector<std::string> expected = tavun_test::lines(tavun_test::php_run(php));
        // This has to be an ASSERT: the loop below indexes expected by pair number and would read
        // past its end if PHP had printed fewer lines.
        ASSERT_EQ(expected.size(), pairs.size());
        for (size_t i = 0; i < pairs.size(); i++)
            EXPECT_EQ(ours[i], expected[i]) << pairs[i].first << " vs " << pairs[i].second;
    }
}

TEST(Comparison, Php8Rules) {
    // Turns the enum into its number so that the expectations can be written as -1, 0 and 1; U
    // below is the fourth outcome.
    auto cmp = [](Pval a, Pval b) { return static_cast<int>(ops::php_compare(a, b)); };
    const int U = static_cast<int>(ops::Cmp::UNCOMPARABLE);
    // "a" is not numeric, so 0 is compared as the text "0" instead of "a" being read as 0.
    EXPECT_FALSE(ops::php_loose_eq(I(0), S("a")));
    EXPECT_TRUE(ops::php_loose_eq(S("1e3"), S("1000")));
    EXPECT_TRUE(ops::php_loose_eq(S(" 1"), S("1 ")));
    EXPECT_FALSE(ops::php_loose_eq(S("abc"), S("ABC")));
    EXPECT_EQ(cmp(S("abc"), S("abcd")), -1);
    // The first differing byte decides before length does: "b" beats "abcd", while "abc" loses to
    // "abcd" only because it is a prefix.
    EXPECT_EQ(cmp(S("b"), S("abcd")), 1);
    EXPECT_EQ(cmp(S("\xff"), S("a")), 1);  // bytes compare unsigned
    EXPECT_TRUE(ops::php_loose_eq(value::null(), value::boolean(false)));
    EXPECT_TRUE(ops::php_loose_eq(list({}), value::boolean(false)));
    EXPECT_TRUE(ops::php_loose_eq(value::absent(), value::null()));
    // Against a string, null acts as the empty string: equal to "" and below any text that has
    // bytes.
    EXPECT_EQ(cmp(value::null(), S("")), 0);
    EXPECT_EQ(cmp(value::null(), S("a")), -1);
    EXPECT_EQ(cmp(S("a"), value::null()), 1);
    // The element counts, 2 and 1, already differ, and loosely equal arrays need the same number
    // of entries.
    EXPECT_FALSE(ops::php_loose_eq(list({I(1), I(2)}), assoc({{"2", I(1)}})));
    EXPECT_EQ(ops::spaceship(list({I(1), I(2)}), list({I(1), I(3)})), -1);
    // With unequal counts the shorter array is the smaller one; only with equal counts, as in the
    // line above, do the elements decide.
    EXPECT_EQ(cmp(list({I(1)}), list({I(1), I(2)})), -1);
    // An array ranks above an int whatever the two hold; if [] were converted to 0 it would come
    // out below 5.
    EXPECT_EQ(cmp(list({}), I(5)), 1);
    EXPECT_EQ(cmp(I(5), list({})), -1);
    // Arrays with different keys cannot be compared.
    Pval ka = assoc({{"a", I(1)}}), kb = assoc({{"b", I(1)}});
    EXPECT_EQ(cmp(ka, kb), U);
    // All four relations are false for an uncomparable pair, so none of them may be written as the
    // negation of another: !lt(ka, kb) is true here while gte(ka, kb) is false.
    EXPECT_FALSE(ops::lt(ka, kb));
    EXPECT_FALSE(ops::gt(ka, kb));
    EXPECT_FALSE(ops::lte(ka, kb));
    EXPECT_FALSE(ops::gte(ka, kb));
    EXPECT_FALSE(ops::php_loose_eq(ka, kb));
    EXPECT_EQ(ops::spaceship(ka, kb), 1);
    // Numbers against text: numeric text numerically, other text by the
    // number's string form.
    EXPECT_EQ(cmp(I(10), S("9")), 1);
    // "9a" is not numeric, so 10 becomes "10" and '1' sorts before '9'. The line above has numeric
    // text and gets the opposite answer, since 10 > 9.
    EXPECT_EQ(cmp(I(10), S("9a")), -1);
    EXPECT_EQ(cmp(S("9a"), I(10)), 1);
    // The number's form is the 14-digit text "1.0E+15", a prefix of the
    // other side (the round-trip text 1000000000000000 would be greater).
    EXPECT_EQ(cmp(F(1e15), S("1.0E+15x")), -1);
    // Resources compare by their payload words.
    EXPECT_EQ(cmp(Pval{3, TAVUN_T_STREAM}, Pval{4, TAVUN_T_STREAM}), -1);
    // The payload words compare as unsigned: -1 is the largest 64-bit word, so 3 is below it. A
    // signed comparison would give 1.
    EXPECT_EQ(cmp(Pval{3, TAVUN_T_STREAM}, I(-1)), -1);
}

// Every relation involving NaN is false; <=> keeps answering 1.
TEST(Comparison, NanIsNeverOrdered) {
    const Pval nan = F(NAN);
    // The string "NAN" is here because NAN must not match its own text form through the rule that
    // compares a number with non-numeric text as strings.
    const Pval others[] = {F(NAN), F(0.0), I(0), I(1), F(INFINITY), S("1"), S("abc"), S(""), S("NAN"),
                           list({F(NAN)})};
    for (const Pval& o : others) {
        // Tries both operand orders, since the two sides can take different branches by type.
        for (auto [x, y] : {std::pair{nan, o}, std::pair{o, nan}}) {
            // An array against a scalar is ordered by type alone, so the NaN is never looked at
            // and the relations need not be false. NaN inside arrays is checked after the loop,
            // array against array.
            if (type_code(x) == TAVUN_T_ARRAY || type_code(y) == TAVUN_T_ARRAY) continue;
            EXPECT_FALSE(ops::lt(x, y)) << show(x) << " < " << show(y);
            EXPECT_FALSE(ops::lte(x, y)) << show(x) << " <= " << show(y);
            EXPECT_FALSE(ops::gt(x, y)) << show(x) << " > " << show(y);
            EXPECT_FALSE(ops::gte(x, y)) << show(x) << " >= " << show(y);
            EXPECT_FALSE(ops::php_loose_eq(x, y)) << show(x) << " == " << show(y);
            // The answer is 1 in both orders, so with NaN swapping the operands does not flip the
            // sign. Sorting code cannot rely on <=> being antisymmetric here.
            EXPECT_EQ(ops::spaceship(x, y), 1) << show(x) << " <=> " << show(y);
        }
    }
    // Inside arrays too (two blocks that each hold NAN included).
    Pval an = list({F(NAN)}), a0 = list({I(0)}), an2 = list({F(NAN)});
    for (auto [x, y] : {std::pair{an, a0}, std::pair{a0, an}, std::pair{an, an2}}) {
        EXPECT_FALSE(ops::lt(x, y));
        EXPECT_FALSE(ops::gt(x, y));
        EXPECT_FALSE(ops::gte(x, y));
        EXPECT_FALSE(ops::lte(x, y));
        EXPECT_EQ(ops::spaceship(x, y), 1);
    }
    // One array block compared with itself is equal without reading its
    // entries, as in PHP ($a = [NAN]; $a <=> $a is 0, $a == $a and $a === $a
    // are true; php -r checks).
    EXPECT_EQ(ops::spaceship(an, an), 0);
    EXPECT_TRUE(ops::php_loose_eq(an, an));
    EXPECT_TRUE(ops::php_identical(an, an));
    // an2 is a separate block with the same content, so the entries do get compared, and NAN is
    // not identical to NAN.
    EXPECT_FALSE(ops::php_identical(an, an2));
    // The shortcut for a value compared with itself belongs to array blocks only; a scalar NaN is
    // not identical even to the same Pval.
    EXPECT_FALSE(ops::php_identical(nan, nan));
    // The exported forms agree.
    EXPECT_EQ(tavun_gte(nan, I(0)).payload, 0u);
    EXPECT_EQ(tavun_gt(I(0), nan).payload, 0u);
    EXPECT_EQ(value::int_of(tavun_spaceship(I(0), nan)), 1);
}

TEST(Comparison, Identity) {
    EXPECT_TRUE(ops::php_identical(value::absent(), value::null()));
    EXPECT_TRUE(ops::php_identical(value::null(), value::absent()));
    // Floats are identical by numeric value, not by bit pattern; the two zeros differ in their
    // sign bit.
    EXPECT_TRUE(ops::php_identical(F(0.0), F(-0.0)));
    EXPECT_FALSE(ops::php_identical(I(1), F(1.0)));
    EXPECT_FALSE(ops::php_identical(I(1), value::boolean(true)));
    // Ten bytes are past the 7-byte inline limit, so the two strings live in blocks and have to be
    // compared by content rather than by payload.
    EXPECT_TRUE(ops::php_identical(S("abcdefghij"), S("abcdefghij")));
    // Aux words do not take part: a widget-handle int is identical to the int.
    EXPECT_TRUE(ops::php_identical(Pval{5, make_tag(TAVUN_T_INT, TAVUN_AUX_WIDGET_HANDLE)}, I(5)));
    // An array with a zero payload has no block and counts as empty, so identity must handle it
    // before reading entries.
    EXPECT_TRUE(ops::php_identical(Pval{0, TAVUN_T_ARRAY}, list({})));
    // Same pairs in a different order: === requires the order to match, == looks only at keys and
    // values.
    Pval ab = assoc({{"a", I(1)}, {"b", I(2)}}), ba = assoc({{"b", I(2)}, {"a", I(1)}});
    EXPECT_FALSE(ops::php_identical(ab, ba));
    EXPECT_TRUE(ops::php_loose_eq(ab, ba));
    EXPECT_FALSE(ops::php_identical(list({I(1)}), list({S("1")})));
    EXPECT_FALSE(ops::php_identical(list({I(1)}), assoc({{"x", I(1)}})));
}

// Array elements made references by `&` (a foreach by reference leaves them
// so) compare by the values they hold, as in php-cli:
//   $x = 1; $a = [&$x]; $a == [1], $a === [1] are true, [1] < $a is false,
//   $a <=> [2] is -1.
TEST(Comparison, ReferencesCompareByTheirValues) {
    // The cell is what `&` leaves in an array slot: the entry's own type is a reference, and the
    // int 1 sits one step behind it.
    Pval cell = value::reference(value::ref_new(I(1)));
    Pval a = list({cell});
    EXPECT_TRUE(ops::php_loose_eq(a, list({I(1)})));
    EXPECT_TRUE(ops::php_identical(a, list({I(1)})));
    // Following the reference does not loosen the type check: the held int 1 is still not the
    // string "1".
    EXPECT_FALSE(ops::php_identical(a, list({S("1")})));
    EXPECT_FALSE(ops::lt(list({I(1)}), a));
    EXPECT_EQ(ops::spaceship(a, list({I(2)})), -1);
    // Two cells holding equal values are equal, whatever their addresses.
    Pval other = list({value::reference(value::ref_new(I(1)))});
    EXPECT_TRUE(ops::php_identical(a, other));
}

TEST(Concat, AppendsInPlaceAndConvertsOperands) {
    Pval s = S("abcdefgh");
    Pval t = ops::concat(s, S("i"));   // one piece -> buffer of exactly 9
    Pval u = ops::concat(t, S("j"));   // refused in place (full) -> buffer of 20
    Pval w = ops::concat(u, I(42));    // in place
    EXPECT_EQ(value::string_bytes(w), "abcdefghij42");
    // Sharing the buffer is the point of appending in place: the 10 bytes of u plus "42" make 12,
    // which fits in the 20, so nothing is copied.
    EXPECT_EQ(value::append_buffer_of(w), value::append_buffer_of(u));
    // u still ends after its own 10 bytes, although w has written further into the same buffer. An
    // append must never change what an earlier holder of that buffer reads.
    EXPECT_EQ(value::string_bytes(u), "abcdefghij");
    check({
        {"null . 'x'", [] { return ops::concat(value::null(), S("x")); }, "string(78)"},
        {"1.5 . 1e15", [] { return ops::concat(F(1.5), F(1e15)); }, "string(312e35312e30452b3135)"},  // 1.51.0E+15
        {"[] . true", [] { return ops::concat(list({}), value::boolean(true)); }, "string(417272617931)"},
        {"'a' . stream", [] { return ops::concat(S("a"), Pval{3, TAVUN_T_STREAM}); },
         "string(615076616c28747970653d323629)"},
    });
    // Bytes of the right operand are kept as they are.
    EXPECT_EQ(bytes_of(ops::concat(S("a"), S("\xff"))), "a\xff");
    EXPECT_EQ(bytes_of(tavun_concat(I(1), S("\xff"))), "1\xff");
}

TEST(IncDec, NumbersStringsAndOthers) {
    auto inc = [](Pval v) { return ops::incdec(v, 1); };
    auto dec = [](Pval v) { return ops::incdec(v, -1); };
    // Text that is not numeric increments from its last byte, carrying leftwards within letters
    // and digits and keeping each one's kind: 'Zz' becomes "AAa", 'a9' becomes "b0", 'zz99'
    // becomes "aaa00". A byte of another kind stops the carry, so 'a-' stays as it is and '-z'
    // becomes "-a" with the carry dropped. Numeric text turns into a number first. Up and down are
    // not mirror images: ''++ is the string "1" but ''-- is int -1, and null++ is 1 while null--
    // stays null.
    check({
        {"'z'++", [&] { return inc(S("z")); }, "string(6161)"},
        {"'Zz'++", [&] { return inc(S("Zz")); }, "string(414161)"},
        {"'a9'++", [&] { return inc(S("a9")); }, "string(6230)"},
        {"'Az'++", [&] { return inc(S("Az")); }, "string(4261)"},
        {"'zz99'++", [&] { return inc(S("zz99")); }, "string(6161613030)"},
        {"'a-'++", [&] { return inc(S("a-")); }, "string(612d)"},
        {"'-z'++", [&] { return inc(S("-z")); }, "string(2d61)"},
        {"'9'++", [&] { return inc(S("9")); }, "int(10)"},
        {"' 9 '++", [&] { return inc(S(" 9 ")); }, "int(10)"},
        {"'1.5'++", [&] { return inc(S("1.5")); }, "float(2.5)"},
        {"'1e2'++", [&] { return inc(S("1e2")); }, "float(101)"},
        {"'9223372036854775807'++", [&] { return inc(S("9223372036854775807")); }, "float(9.223372036854776E+18)"},
        {"''++", [&] { return inc(S("")); }, "string(31)"},
        {"''--", [&] { return dec(S("")); }, "int(-1)"},
        {"'abc'--", [&] { return dec(S("abc")); }, "string(616263)"},
        {"'5'--", [&] { return dec(S("5")); }, "int(4)"},
        {"null++", [&] { return inc(value::null()); }, "int(1)"},
        {"absent++", [&] { return inc(value::absent()); }, "int(1)"},
        {"null--", [&] { return dec(value::null()); }, "NULL"},
        {"INT_MAX++", [&] { return inc(I(INT64_MAX)); }, "float(9.223372036854776E+18)"},
        {"INT_MIN--", [&] { return dec(I(INT64_MIN)); }, "float(-9.223372036854776E+18)"},
        {"1.5--", [&] { return dec(F(1.5)); }, "float(0.5)"},
        {"true++", [&] { return inc(value::boolean(true)); }, "bool(true)"},
        {"false--", [&] { return dec(value::boolean(false)); }, "bool(false)"},
        {"[1]++", [&] { return inc(list({I(1)})); }, "array{i0=>int(1)}"},
    });
    // The exported form with its int fast path.
    EXPECT_EQ(value::int_of(tavun_incdec(I(41), 1)), 42);
    // The int fast path has to notice overflow and give way to the float result instead of
    // wrapping.
    EXPECT_EQ(type_code(tavun_incdec(I(INT64_MAX), 1)), TAVUN_T_FLOAT);
    EXPECT_EQ(bytes_of(tavun_incdec(S("Az"), 1)), "Ba");
}

TEST(StringOffset, IndicesErrorsAndWarnings) {
    const Pval s = S("abc");
    // Maps the returned struct to a value that run can print: the index if valid, false if not.
    // The flag decides how a bad offset is reported: 1 warns or throws, 0 stays silent for the
    // same offsets, and 2 accepts "1x" without the warning.
    auto at = [&](Pval o, int flag) {
        return run([&] {
            ops::StringOffset r = ops::string_offset(s, o, flag);
            return r.valid ? I(static_cast<int64_t>(r.index)) : value::boolean(false);
        });
    };
    // Negative offsets count from the end: -1 + 3 is 2. With -4 the sum is still below 0, and the
    // warning names the offset as given, not the sum.
    EXPECT_EQ(at(I(-1), 1), "int(2)");
    EXPECT_EQ(at(I(0), 1), "int(0)");
    EXPECT_EQ(at(I(3), 1), "bool(false) | W: Uninitialized string offset 3");
    EXPECT_EQ(at(I(-4), 1), "bool(false) | W: Uninitialized string offset -4");
    EXPECT_EQ(at(I(3), 0), "bool(false)");
    EXPECT_EQ(at(value::boolean(true), 1), "int(1)");
    EXPECT_EQ(at(F(1.9), 1), "int(1)");
    EXPECT_EQ(at(F(NAN), 1), "int(0)");
    // The float saturates at INT64_MAX here, whereas modulo wraps an out-of-range float; the two
    // conversions are not interchangeable.
    EXPECT_EQ(at(F(1e30), 1), "bool(false) | W: Uninitialized string offset 9223372036854775807");
    EXPECT_EQ(at(S(" 1"), 1), "int(1)");
    EXPECT_EQ(at(S("+1 "), 1), "int(1)");
    // Leading digits are enough for a usable index, with a warning; text with no integer at its
    // start, or one too large for 64 bits, throws under flag 1 instead.
    EXPECT_EQ(at(S("1x"), 1), "int(1) | W: Illegal string offset \"1x\"");
    EXPECT_EQ(at(S("1x"), 2), "int(1)");
    EXPECT_EQ(at(S("x"), 1), "EXC TypeError: Cannot access offset of type string on string");
    EXPECT_EQ(at(S("-"), 1), "EXC TypeError: Cannot access offset of type string on string");
    EXPECT_EQ(at(S("99999999999999999999"), 1), "EXC TypeError: Cannot access offset of type string on string");
    EXPECT_EQ(at(S("x"), 0), "bool(false)");
    // Null and arrays are invalid offsets without any message, even under flag 1, so a caller
    // learns of them only through valid.
    EXPECT_EQ(at(value::null(), 1), "bool(false)");
    EXPECT_EQ(at(list({}), 1), "bool(false)");
    // Not a string: length 0.
    ops::StringOffset r = ops::string_offset(I(123), I(0), 0);
    EXPECT_FALSE(r.valid);
    TavunStringOffset e = tavun_string_offset(s, I(-3), 1);
    EXPECT_TRUE(e.valid);
    EXPECT_EQ(e.index, 0u);
}

// The exported entry points: fast paths and slow paths give the same answers.
TEST(Exports, FastAndSlowPathsAgree) {
    EXPECT_EQ(value::int_of(tavun_add(I(2), I(3))), 5);
    EXPECT_EQ(type_code(tavun_add(I(INT64_MAX), I(1))), TAVUN_T_FLOAT);
    EXPECT_EQ(value::float_of(tavun_add(F(0.5), I(1))), 1.5);
    EXPECT_EQ(value::int_of(tavun_sub(I(2), I(3))), -1);
    EXPECT_EQ(type_code(tavun_mul(I(INT64_MAX), I(2))), TAVUN_T_FLOAT);
    EXPECT_EQ(value::int_of(tavun_div(I(6), I(3))), 2);
    EXPECT_EQ(value::int_of(tavun_mod(I(7), I(3))), 1);
    EXPECT_EQ(value::int_of(tavun_neg(I(3))), -3);
    // The string operand cannot take an int-only path, so this covers the conversion: 6 & 3 is 110
    // & 011 = 010.
    EXPECT_EQ(value::int_of(tavun_bit_and(I(6), S("3"))), 2);
    EXPECT_EQ(value::int_of(tavun_bit_or(I(6), I(1))), 7);
    EXPECT_EQ(value::int_of(tavun_bit_xor(I(6), I(3))), 5);
    EXPECT_EQ(value::int_of(tavun_bit_not(I(0))), -1);
    EXPECT_EQ(value::int_of(tavun_shl(I(1), I(3))), 8);
    EXPECT_EQ(value::int_of(tavun_shr(I(8), I(3))), 1);
    EXPECT_EQ(tavun_eq(I(1), S("1")).payload, 1u);
    EXPECT_EQ(tavun_neq(I(1), I(1)).payload, 0u);
    EXPECT_EQ(tavun_identical(I(1), S("1")).payload, 0u);
    EXPECT_EQ(tavun_not_identical(I(1), S("1")).payload, 1u);
    EXPECT_EQ(tavun_lt(I(1), I(2)).payload, 1u);
    EXPECT_EQ(tavun_lte(S("b"), S("a")).payload, 0u);
    EXPECT_EQ(tavun_gt(I(-1), I(INT64_MIN)).payload, 1u);
    EXPECT_EQ(tavun_gte(I(1), F(1.0)).payload, 1u);
    EXPECT_EQ(value::int_of(tavun_spaceship(I(1), I(2))), -1);
    EXPECT_EQ(value::int_of(tavun_spaceship(S("b"), S("a"))), 1);
    EXPECT_EQ(tavun_not(S("0")).payload, 1u);
    // The payload alone cannot tell true from the int 1, so the type is checked as well.
    EXPECT_EQ(type_code(tavun_not(I(0))), TAVUN_T_BOOL);
    EXPECT_EQ(bytes_of(tavun_concat(S("ab"), S("cd"))), "abcd");
}

// An int before or after a string ($i . "key", "key" . $i) is answered
// before the boundary: the bytes are the int's decimal form and the
// string's, inline up to 7 bytes and a block from 8, for every sign and
// length.
TEST(Exports, IntAndStringConcatenateAsTheirDecimalForm) {
    // 1234 with "key" makes 7 bytes and 12345 with "key" makes 8, one on each side of the inline
    // limit. The rows around 9, 99 and 100 sit where the digit count changes, and INT64_MIN has a
    // magnitude that does not fit in int64_t, so it cannot simply be negated before printing.
    const struct {
        int64_t i;
        const char* s;
    } cases[] = {{0, "key"},   {1234, "key"}, {12345, "key"},  {-1, ""},         {7, ""},
                 {9, "k"},     {10, "k"},     {99, "k"},       {100, "k"},       {-99, "k"},
                 {-100, "k"},  {1000000, "k"}, {-123, "k"},    {INT64_MIN, ""},  {INT64_MAX, "x"},
                 {INT64_MIN + 1, "x"}, {42, "a string longer than sixteen bytes"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.i) + " " + c.s);
        const std::string digits = std::to_string(c.i);
        EXPECT_EQ(bytes_of(tavun_concat(I(c.i), S(c.s))), digits + c.s);
        EXPECT_EQ(bytes_of(tavun_concat(S(c.s), I(c.i))), c.s + digits);
        // The length is checked separately from the bytes; strlen is enough for the expected side
        // because no case contains a NUL.
        EXPECT_EQ(value::string_length(tavun_concat(I(c.i), S(c.s))), digits.size() + std::strlen(c.s));
    }
}

// Int % and / are answered (or raised) before the boundary: each gives what
// the operator core gives, the exception included (class, message, file and
// line of the raise).
TEST(Exports, IntModAndDivAgreeWithTheCore) {
    // The throw routine is global state, so the current one is kept here and put back at the end
    // of the test.
    const errors::ThrowRoutine before = errors::throw_routine();
    testsupport::install_test_throw_routine();
    // Reduces either way of failing to the same text. The exported form ends in the installed
    // routine, which throws a TestThrown holding the exception object, with its message read from
    // slot 0 and its line from slot 3. The core throws errors::Raise, which carries no line in
    // this text, so the current line is added. For 7 % 0 both give "EXC DivisionByZeroError:
    // Modulo by zero @42".
    auto outcome = [](auto&& f) -> std::string {
        try {
            Pval v = f();
            if (type_code(v) == TAVUN_T_INT) return "int " + std::to_string(value::int_of(v));
            if (type_code(v) == TAVUN_T_FLOAT) return "float " + value::to_string_lossy(v);
            return "type " + std::to_string(type_code(v));
        } catch (const testsupport::TestThrown& t) {
            return "EXC " + objects::class_name_of(t.value) + ": " + value::to_string_lossy(errors::exception_slot(t.value, 0)) +
                   " @" + std::to_string(value::to_int(errors::exception_slot(t.value, 3)));
        } catch (const errors::Raise& r) {
            return "EXC " + std::string(r.class_name()) + ": " + std::string(r.message()) + " @" +
                   std::to_string(callframes::current_line());
        }
    };
    // All 64 ordered pairs are tried. They include zero divisors and INT64_MIN with -1, where the
    // native C++ operators are undefined: the modulo must be 0 and the quotient a float.
    const int64_t values[] = {7, -7, 0, 1, -1, 3, INT64_MIN, INT64_MAX};
    // A known line has to be set before the calls, since both kinds of exception report it.
    tavun_update_current_line(42);
    for (int64_t x : values)
        for (int64_t y : values) {
            SCOPED_TRACE(std::to_string(x) + " op " + std::to_string(y));
            EXPECT_EQ(outcome([&] { return tavun_mod(I(x), I(y)); }), outcome([&] { return ops::mod(I(x), I(y)); }));
            EXPECT_EQ(outcome([&] { return tavun_div(I(x), I(y)); }), outcome([&] { return ops::div(I(x), I(y)); }));
        }
    // Reached even after mismatches, because the checks above are EXPECTs. Left installed, the
    // test routine would also receive the raises of later tests, and the exit status test below
    // needs the default ending.
    errors::set_throw_routine(before);
}

// A raise inside an export ends in the program's throw routine; without a
// bound program that is the uncaught report and exit status 255.
TEST(Exports, RaiseCrossesTheBoundary) {
    // EXPECT_EXIT runs the call in a child process, so the exit does not end the test program, and
    // matches the pattern against what the child wrote to stderr.
    EXPECT_EXIT(tavun_div(I(1), I(0)), testing::ExitedWithCode(255), "Uncaught .*Division by zero");
    EXPECT_EXIT(tavun_add(S("x"), I(1)), testing::ExitedWithCode(255),
                "Uncaught .*Unsupported operand types: string \\+ int");
}
