// sscanf with reference arguments: the return value, the new values of the
// references (a failed conversion keeps the value passed in) and the count
// check; and read limits of huge widths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "errors/errors.h"
#include "format/format.h"
#include "format/scan.h"
#include "tavun.h"
#include "value/array.h"
#include "value/pval.h"

using namespace tavun;

namespace {

// Strings are shown in quotes, so a reference that kept its string can't pass for an integer: the
// string 1 shows as "1", the integer as 1. Value types other than the three handled show as ?,
// which matches no expected text.
std::string show(Pval v) {
    switch (tavun::type_code(v)) {
        case TAVUN_T_NULL: return "null";
        case TAVUN_T_INT: return std::to_string(value::int_of(v));
        case TAVUN_T_STRING: return "\"" + std::string(value::string_bytes(v)) + "\"";
        default: return "?";
    }
}

// The result list of tavun_fn_sscanf shown as "return; ref1, ref2 ...".
std::string scan_refs(const char* input, const char* format, std::vector<Pval> refs) {
    // Input, format and references travel in one flat array, so the references must follow the
    // first two values in order.
    std::vector<Pval> args = {value::from_str(input), value::from_str(format)};
    args.insert(args.end(), refs.begin(), refs.end());
    Pval out = tavun_fn_sscanf(args.data(), static_cast<uint32_t>(args.size()));
    const TavunArray* a = value::array_block(out);
    // Entry 0 of the result is the return value and the later entries are the references, so the
    // loop starts at 1. For input "1 2" with "%d %d" the list 2, 1, 2 becomes "2; 1, 2".
    std::string s = show(a->entries[0].value) + ";";
    for (uint64_t i = 1; i < a->count(); ++i) s += (i > 1 ? ", " : " ") + show(a->entries[i].value);
    return s;
}

TEST(SscanfReferences, ReturnValueAndNewValues) {
    Pval keep = value::from_str("kept");
    struct Case {
        const char* input;
        const char* format;
        std::vector<Pval> refs;
        // Empty input returns -1, while input that is there but doesn't match returns 0. In "1 x"
        // the second %d fails at the x, and the %n behind it is not reached, so both references
        // keep "kept". In "ab 12" the %n stores 2, the characters read so far, and counts towards
        // the return value.
        const char* expected;
    } cases[] = {
        {"1 2", "%d %d", {keep, keep}, "2; 1, 2"},
        {"", "%d", {keep}, "-1; \"kept\""},
        {"1 x", "%d %d %n", {keep, keep, keep}, "1; 1, \"kept\", \"kept\""},
        {"abc", "%d", {keep}, "0; \"kept\""},
        {"ab 12", "%s%n", {keep, keep}, "2; \"ab\", 2"},
    };
    for (const Case& c : cases) EXPECT_EQ(scan_refs(c.input, c.format, c.refs), c.expected) << c.input << " / " << c.format;
}

TEST(SscanfReferences, CountMismatchRaises) {
    // %*d reads a number without assigning it, so the format needs two references: 1 is too few
    // and 3 is too many. Both give the same message.
    for (int refs : {1, 3}) {
        std::vector<Pval> args = {value::from_str("1 2"), value::from_str("%d %*d %d")};
        for (int i = 0; i < refs; ++i) args.push_back(value::null());
        try {
            format::sscanf_list(args.data(), static_cast<uint32_t>(args.size()));
            ADD_FAILURE() << refs << " references were accepted";
        } catch (const errors::Raise& e) {
            EXPECT_EQ(e.class_name(), "ValueError");
            EXPECT_EQ(e.message(), "Variable is not assigned by any conversion specifiers");
        }
    }
}

TEST(SscanfWidths, HugeWidthsSaturateAtTheEnd) {
    // A width near 2^64 must not wrap the read limit below the position.
    for (const char* f : {"%18446744073709551615s", "%18446744073709551614c", "%9223372036854775808d"}) {
        format::ScanResult r = format::scan("12 xy", f);
        ASSERT_EQ(r.results.size(), 1u) << f;
        ASSERT_TRUE(r.results[0].has_value()) << f;
    }
    // The first %c moves the position to 1, where adding the width 2^64 - 1 would wrap to 0, below
    // the position. The second %c must still read the b that is left.
    format::ScanResult r = format::scan("ab", "%c%18446744073709551615c");
    ASSERT_EQ(r.results.size(), 2u);
    EXPECT_EQ(r.results[0]->s, "a");
    EXPECT_EQ(r.results[1]->s, "b");
}

}  // namespace
