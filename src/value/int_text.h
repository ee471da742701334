// value/int_text: the decimal form of an int, as PHP writes it ("-12",
// "9223372036854775807"), two digits per step from a table. It is the text
// of every int made a string in a loop ("key" . $i, serialize's and
// json_encode's numbers), where std::to_chars spent twice the instructions
// on counting the digits first.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace tavun::value {

// The bytes are written at the end of `buffer`; the view points into it.
inline std::string_view int_text(int64_t i, char (&buffer)[24]) {
    static constexpr char PAIRS[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    uint64_t u = i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
    char* const end = buffer + sizeof buffer;
    char* p = end;
    while (u >= 100) {
        const uint64_t r = u % 100;
        u /= 100;
        p -= 2;
        std::memcpy(p, PAIRS + 2 * r, 2);
    }
    if (u >= 10) {
        p -= 2;
        std::memcpy(p, PAIRS + 2 * u, 2);
    } else {
        *--p = static_cast<char>('0' + u);
    }
    if (i < 0) *--p = '-';
    return std::string_view(p, static_cast<size_t>(end - p));
}

}  // namespace tavun::value
