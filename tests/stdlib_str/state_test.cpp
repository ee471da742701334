// Per-request state of the byte-string module and the size checks of results
// computed from arguments.
#include <cstdint>

#include "arena/arena.h"
#include "fiber/carried.h"
#include "stdlib_str/builtins.h"
#include "stdlib_str/str.h"
#include "support/php_oracle.h"

using namespace oracle;
using namespace tavun;

namespace {

TEST(Strtok, PositionEndsWithTheRequestScope) {
    arena::begin_request_scope();
    EXPECT_EQ(str(tavun_fn_strtok(S("a b c"), S(" "))), "a");
    EXPECT_EQ(str(tavun_fn_strtok(S(" "), value::absent())), "b");
    arena::end_request_scope();
    // The next request starts with no string: a one-argument call gives false.
    Pval after = tavun_fn_strtok(S(" "), value::absent());
    EXPECT_EQ(type_code(after), TAVUN_T_BOOL);
    EXPECT_EQ(value::int_of(after), 0);
}

TEST(Strtok, EndRequestDropsTheString) {
    EXPECT_EQ(str(tavun_fn_strtok(S("x,y"), S(","))), "x");
    stdlib_str::end_request();
    EXPECT_EQ(type_code(tavun_fn_strtok(S(","), value::absent())), TAVUN_T_BOOL);
}

TEST(Strtok, StateTravelsWithTheFiberHandOff) {
    EXPECT_EQ(str(tavun_fn_strtok(S("p q r"), S(" "))), "p");
    fiber::Carried box;
    fiber::take_into(box);  // control leaves: this thread's record moves out
    EXPECT_EQ(type_code(tavun_fn_strtok(S(" "), value::absent())), TAVUN_T_BOOL);
    fiber::put_from(box);   // and comes back with it
    EXPECT_EQ(str(tavun_fn_strtok(S(" "), value::absent())), "q");
    stdlib_str::end_request();
}

TEST(Sizes, CheckedArithmeticRefusesOverflow) {
    EXPECT_EQ(stdlib_str::size_product(3, 5), 15u);
    EXPECT_EQ(stdlib_str::size_sum(stdlib_str::MAX_STRING - 1, 1), stdlib_str::MAX_STRING);
    EXPECT_DEATH(stdlib_str::size_product(uint64_t{1} << 32, uint64_t{1} << 32), "string too large");
    EXPECT_DEATH(stdlib_str::size_sum(stdlib_str::MAX_STRING, 1), "string too large");
    EXPECT_DEATH(stdlib_str::size_sum(UINT64_MAX, 2), "string too large");
}

TEST(Sizes, RepeatBeyondTheLargestStringIsRefusedBeforeAllocating) {
    // 10 * (2^62) wraps to a small size in 64 bits; it must not be built.
    EXPECT_DEATH(tavun_str_repeat(S("0123456789"), I(int64_t{1} << 62)), "string too large");
    EXPECT_DEATH(tavun_str_repeat(S("ab"), I(INT64_MAX)), "string too large");
    EXPECT_EQ(str(tavun_str_repeat(S("ab"), I(4))), "abababab");
}

}  // namespace
