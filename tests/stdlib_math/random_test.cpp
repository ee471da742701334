// Ranges and bucket uniformity of mt_rand and rand, the full 64-bit range,
// the system source and the seed stream.
#include <gtest/gtest.h>

#include <array>
#include <set>
#include <thread>

#include "stdlib_math/random.h"
#include "tavun.h"
#include "value/pval.h"

using namespace tavun;

namespace {

Pval I(int64_t v) { return value::integer(v); }
int64_t as_int(Pval v) { return value::int_of(v); }

// Pearson's statistic of `draw` over `buckets` equally likely buckets.
template <class Draw>
double chi_square(int buckets, int draws, Draw draw) {
    std::vector<int> seen(static_cast<size_t>(buckets), 0);
    for (int i = 0; i < draws; ++i) {
        int64_t b = draw();
        EXPECT_GE(b, 0);
        EXPECT_LT(b, buckets);
        if (b >= 0 && b < buckets) ++seen[static_cast<size_t>(b)];
    }
    double expected = static_cast<double>(draws) / buckets, chi = 0;
    for (int s : seen) chi += (s - expected) * (s - expected) / expected;
    return chi;
}

// The 0.999999 quantile of chi-square with 9 and with 99 degrees of freedom:
// a uniform generator fails once in a million runs.
constexpr double CHI9 = 46.0, CHI99 = 180.0;

TEST(MtRand, BucketsAreUniform) {
    stdlib_math::mt_seed(12345, stdlib_math::MtMode::MT19937);
    EXPECT_LT(chi_square(10, 200000, [] { return as_int(tavun_fn_mt_rand(I(0), I(9))); }), CHI9);
    EXPECT_LT(chi_square(100, 500000, [] { return as_int(tavun_fn_mt_rand(I(-50), I(49))) + 50; }), CHI99);
    // A range above 32 bits: the top bits of the combined draws.
    EXPECT_LT(chi_square(10, 200000, [] {
                  return static_cast<int64_t>(static_cast<uint64_t>(as_int(tavun_fn_mt_rand(I(INT64_MIN), I(INT64_MAX)))) /
                                              1844674407370955162ull);
              }),
              CHI9);
}

TEST(MtRand, RangesAndSeeding) {
    stdlib_math::mt_reset();
    for (int i = 0; i < 1000; ++i) {
        int64_t v = as_int(tavun_fn_mt_rand(value::absent(), value::absent()));
        ASSERT_GE(v, 0);
        ASSERT_LE(v, 2147483647);
        v = as_int(tavun_fn_mt_rand(I(1), value::absent()));
        ASSERT_GE(v, 1);
        ASSERT_LE(v, 2147483647);
        v = as_int(tavun_fn_mt_rand(I(-3), I(3)));
        ASSERT_GE(v, -3);
        ASSERT_LE(v, 3);
    }
    EXPECT_EQ(as_int(tavun_fn_mt_rand(I(5), I(5))), 5);
    // The same seed repeats its sequence; after a reset the generator seeds
    // itself afresh.
    stdlib_math::mt_seed(99, stdlib_math::MtMode::MT19937);
    uint32_t a = stdlib_math::mt_next();
    stdlib_math::mt_seed(99, stdlib_math::MtMode::MT19937);
    EXPECT_EQ(stdlib_math::mt_next(), a);
}

TEST(Rand, BucketsAreUniformAndRangesHold) {
    EXPECT_LT(chi_square(10, 200000, [] { return as_int(tavun_rand(I(0), I(9))); }), CHI9);
    EXPECT_LT(chi_square(100, 500000, [] { return as_int(tavun_rand(I(100), I(199))) - 100; }), CHI99);
    for (int i = 0; i < 1000; ++i) {
        int64_t v = as_int(tavun_rand(value::absent(), value::absent()));
        ASSERT_GE(v, 0);
        ASSERT_LE(v, 2147483647);
        // String bounds are ignored in favour of the defaults.
        v = as_int(tavun_rand(value::from_str("1"), value::from_str("6")));
        ASSERT_GE(v, 0);
        ASSERT_LE(v, 2147483647);
    }
    EXPECT_EQ(as_int(tavun_rand(I(10), I(1))), 10);
    EXPECT_EQ(as_int(tavun_rand(I(5), I(5))), 5);
}

TEST(Rand, FullRangeReturnsTheStateInsteadOfDividingByZero) {
    std::set<int64_t> seen;
    for (int i = 0; i < 64; ++i) {
        int64_t v = as_int(tavun_rand(I(INT64_MIN), I(INT64_MAX)));
        EXPECT_EQ(static_cast<uint64_t>(v), stdlib_math::rand_state_for_tests());
        seen.insert(v);
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST(RandomSource, SystemBytesAndSeedsDiffer) {
    std::array<unsigned char, 4096> a{}, b{};
    stdlib_math::os_random(a.data(), a.size());
    stdlib_math::os_random(b.data(), b.size());
    EXPECT_NE(a, b);
    int ones = 0;
    for (unsigned char c : a) ones += __builtin_popcount(c);
    EXPECT_NEAR(ones, 4096 * 4, 600);
    EXPECT_NE(stdlib_math::random_u64(), stdlib_math::random_u64());

    // Seeds from two threads at once never repeat.
    std::vector<uint64_t> x(1000), y(1000);
    std::thread t1([&] { for (auto& v : x) v = stdlib_math::fresh_seed(); });
    std::thread t2([&] { for (auto& v : y) v = stdlib_math::fresh_seed(); });
    t1.join();
    t2.join();
    std::set<uint64_t> all(x.begin(), x.end());
    all.insert(y.begin(), y.end());
    EXPECT_EQ(all.size(), 2000u);
}

}  // namespace
