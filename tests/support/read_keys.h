// Keys read from text (decoded JSON objects, unserialized arrays): the table
// of keys that must stay apart or meet, and the checks that every key of a
// decoded array is found by new strings of its bytes.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "value/array.h"

namespace testsupport {

// Numeric forms, bytes, long keys and a repeated key (written twice by the
// tests, first with the value 10: the last value wins).
struct TextKey {
    std::string bytes;
    int64_t value;
};
inline std::vector<TextKey> read_keys() {
    return {{"01", 1},           {"-0", 2},           {"1", 3},     {" 1", 4},
            {"key12345678", 5},  {"key1234567", 6},   {"KEY12345678", 7},
            {std::string(64, 'w') + "x", 8},          {std::string(64, 'w') + "y", 9},
            {"dup-key-long", 11}, {"\xc3\xa9t\xc3\xa9", 12}};
}
inline constexpr const char* REPEATED_KEY = "dup-key-long";

// The array read from read_keys(): every key found under its value by a new
// string and by one made by appending, a near key absent, "1" read as 1.
inline void expect_read_keys(const tavun::TavunArray& a) {
    using namespace tavun;
    EXPECT_EQ(a.count(), read_keys().size());
    for (const TextKey& k : read_keys()) {
        for (Pval key : {value::from_str(k.bytes), value::concat_values(value::from_str(k.bytes.substr(0, 1)),
                                                                          std::string_view(k.bytes).substr(1))}) {
            Pval got = a.get(key);
            EXPECT_EQ(type_code(got), TAVUN_T_INT) << k.bytes;
            EXPECT_EQ(value::int_of(got), k.value) << k.bytes;
        }
    }
    EXPECT_EQ(type_code(a.get(value::from_str("key123456789"))), TAVUN_T_NULL);
    EXPECT_EQ(type_code(a.get(value::integer(1))), TAVUN_T_INT);  // "1" was read as the int key 1
}

// An array of n keys "field-<i>" under i: each found by a new string.
inline void expect_fields(const tavun::TavunArray& b, int n) {
    using namespace tavun;
    ASSERT_EQ(b.count(), static_cast<uint64_t>(n));
    int found = 0;
    for (int i = 0; i < n; i++) {
        Pval got = b.get(value::from_str("field-" + std::to_string(i)));
        found += type_code(got) == TAVUN_T_INT && value::int_of(got) == i;
    }
    EXPECT_EQ(found, n);
}

}  // namespace testsupport
