// The byte search behind strpos, str_contains, str_replace and explode,
// against std::string_view::find on inputs that exercise its paths: the
// rare-byte scan, many failed candidates (the switch to memmem), NUL and
// high bytes, matches at both ends.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "stdlib_str/str.h"

namespace {

namespace ss = tavun::stdlib_str;
using tavun::stdlib_str::NPOS;

// Translates the "not found" value, so the tests do not depend on NPOS and npos being the same
// number.
size_t reference(std::string_view hay, std::string_view needle, size_t from) {
    size_t r = hay.find(needle, from);
    return r == std::string_view::npos ? NPOS : r;
}

TEST(Find, AgreesWithStringFindOnCraftedInputs) {
    // With the needle "aab" nearly every position begins like a match, yet the one hit in many_a +
    // "b" is at 4998.
    std::string many_a(5000, 'a');
    struct Case {
        std::string hay, needle;
    } cases[] = {
        {many_a + "b", "aab"},  {many_a, "aab"},           {many_a + "ab" + many_a, "aba"},
        {"xneedle!", "needle!"}, {"needle!x", "needle!"},  {std::string("a\0b\0c", 5), std::string("\0c", 2)},
        {"\xff\xfe\xff", "\xfe\xff"}, {"abc", "abcd"},     {"", "a"},
        {"zzzz", "zz"},          {"the end", "end"},       {std::string(300, 'e') + " e", " e"},
    };
    // Steps through about seven starting points, or every offset when the text is shorter than 7
    // bytes. The added 1 keeps the step above zero, so the empty text ends after one round.
    for (const Case& c : cases)
        for (size_t from = 0; from <= c.hay.size(); from += 1 + c.hay.size() / 7)
            EXPECT_EQ(ss::find(c.hay, c.needle, from), reference(c.hay, c.needle, from)) << c.needle << " from " << from;
}

TEST(Find, AgreesWithStringFindOnRandomInputs) {
    std::mt19937 rng(7);
    for (int round = 0; round < 3000; round++) {
        int alphabet = 2 + round % 4;  // small alphabets make many candidates
        std::string hay(rng() % 400, 'a'), needle(1 + rng() % 6, 'a');
        for (char& c : hay) c = static_cast<char>('a' + rng() % alphabet);
        for (char& c : needle) c = static_cast<char>('a' + rng() % alphabet);
        // The start may equal the length, where a search has nothing left to look at.
        size_t from = hay.empty() ? 0 : rng() % (hay.size() + 1);
        ASSERT_EQ(ss::find(hay, needle, from), reference(hay, needle, from)) << hay << " / " << needle << " @" << from;
    }
}

TEST(FindAll, NonOverlappingMatchesAgreeWithRepeatedFind) {
    std::mt19937 rng(11);
    for (int round = 0; round < 3000; round++) {
        // An alphabet of one letter makes texts of nothing but 'a', where matches overlap the
        // most.
        int alphabet = 1 + round % 3;
        std::string hay(rng() % 200, 'a'), needle(1 + rng() % 4, 'a');
        for (char& c : hay) c = static_cast<char>('a' + rng() % alphabet);
        for (char& c : needle) c = static_cast<char>('a' + rng() % alphabet);
        std::vector<size_t> want, got;
        // Going on behind the whole match skips overlaps: "aa" in "aaaa" gives 0 and 2, not 1. The
        // needle has at least one byte, so p always advances.
        for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) want.push_back(p);
        ss::find_all(hay, needle, got);
        ASSERT_EQ(got, want) << hay << " / " << needle;
    }
}

}  // namespace
