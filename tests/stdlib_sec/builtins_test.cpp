// The PHP-facing hashing and random built-ins through their C++ bodies
// (which raise errors::Raise): contexts against one-shot hashing for every
// split, the request reset of the context table, the short hash entry, the
// error texts, the random source's failure and the uniformity of random_int.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "oracle.h"
#include "crypto/hash_context.h"
#include "stdlib_math/random.h"
#include "stdlib_sec/builtins.h"
#include "value/convert.h"
#include "value/pval.h"

using namespace tavun;
namespace sec = tavun::stdlib_sec;
namespace extra = tavun::crypto;

namespace {

// Marks an optional argument that the caller left out. It carries its own tag, apart from null, so
// the empty-key test below has to pass both.
const Pval ABSENT{0, TAVUN_T_ABSENT};
// A literal reaches the string_view by its length up to the first NUL. Input with embedded NUL
// bytes must come as a std::string or a view with an explicit size, or the tail is lost.
Pval S(std::string_view s) { return value::from_str(s); }
Pval I(int64_t i) { return value::integer(i); }
std::string T(Pval v) { return std::string(value::string_bytes(v)); }

// The class and message a body raises, or "" when it returns.
template <class F>
std::string raised(F&& f) {
    // Only errors::Raise is caught. Any other exception leaves the helper and fails the test
    // through gtest, so a wrong exception type can't pass for an expected error text. The value
    // that f returns is dropped.
    try {
        f();
    } catch (const errors::Raise& r) {
        return r.class_name() + ": " + r.message();
    }
    // The empty string can't be mistaken for an error, because a caught Raise gives at least ": ".
    // An expected error therefore fails plainly when the call returns.
    return "";
}

TEST(HashContexts, AnySplitEqualsTheOneShotDigestForEveryAlgorithm) {
    const std::string msg = sec_test::random_inputs({700}, 3)[0];
    // The pieces are cut one after another from the message, so each row must add up to 700. The
    // cuts lie around the 64-byte and 128-byte blocks: {63, 1, 636} completes a 64-byte block with
    // a single byte, {111, 17, 572} ends its second piece at 128, and the leading 0 checks that an
    // empty update changes nothing.
    const std::vector<std::vector<size_t>> splits = {
        {700}, {1, 699}, {63, 1, 636}, {64, 64, 572}, {65, 635}, {0, 127, 1, 128, 444}, {111, 17, 572}};
    for (std::string_view name : crypto::algorithm_names()) {
        const std::string whole = T(sec::hash(S(name), S(msg), ABSENT));
        for (const auto& pieces : splits) {
            // Every split needs a new context, because hash_final spends the one it is given.
            Pval ctx = extra::hash_init(S(name), ABSENT, ABSENT);
            size_t at = 0;
            for (size_t n : pieces) {
                extra::hash_update(ctx, S(msg.substr(at, n)));
                at += n;
            }
            EXPECT_EQ(T(extra::hash_final(ctx, ABSENT)), whole) << name << " in " << pieces.size() << " pieces";
        }
    }
}

TEST(HashContexts, HmacContextsEqualHashHmacForEveryAlgorithm) {
    const std::string msg = sec_test::random_inputs({300}, 4)[0];
    for (std::string_view name : crypto::algorithm_names()) {
        // crypto::hmac returns raw bytes while hash_final without its second argument returns hex,
        // hence the conversion here.
        const std::string expected = sec_test::hex(*crypto::hmac(name, "k3y", msg));
        // The second argument is a set of option bits; bit 0 asks for HMAC and makes the key
        // compulsory.
        Pval ctx = extra::hash_init(S(name), I(1), S("k3y"));
        // The cut after 65 bytes puts one full 64-byte block and one left-over byte into the first
        // update, so the context must carry that byte over into the second one.
        extra::hash_update(ctx, S(msg.substr(0, 65)));
        extra::hash_update(ctx, S(msg.substr(65)));
        EXPECT_EQ(T(extra::hash_final(ctx, ABSENT)), expected) << name;
        // rfind with position 0 is a starts-with test. It keeps the checksum names away from
        // hash_hmac, which refuses crc32b as the error table below shows, whereas contexts take
        // these names with HMAC as well.
        if (name.rfind("crc", 0) != 0 && name.rfind("fnv", 0) != 0 && name.rfind("adler", 0) != 0) {
            EXPECT_EQ(T(sec::hash_hmac(S(name), S(msg), S("k3y"), ABSENT)), expected) << name;
        }
    }
}

TEST(HashContexts, CopyForksTheStateAndIdsCountOnPerThread) {
    Pval a = extra::hash_init(S("sha256"), ABSENT, ABSENT);
    extra::hash_update(a, S("abc"));
    Pval b = extra::hash_copy(a);
    // A copy takes the next id from the same counter as hash_init. The +1 holds only while no
    // other context is made between the two calls.
    EXPECT_EQ(value::int_of(b), value::int_of(a) + 1);
    // Both contexts go on after the copy with different tails. If they shared any state, the "def"
    // and "xyz" bytes would mix and at least one of the two digests would be wrong.
    extra::hash_update(a, S("def"));
    extra::hash_update(b, S("xyz"));
    EXPECT_EQ(T(extra::hash_final(a, ABSENT)), crypto::sha256_hex("abcdef"));
    EXPECT_EQ(T(extra::hash_final(b, ABSENT)), crypto::sha256_hex("abcxyz"));
    // The numeric string of an id designates it too; a spent id is gone.
    Pval c = extra::hash_init(S("md5"), ABSENT, ABSENT);
    // The second argument 1 asks for raw bytes, so the result is compared with crypto::digest and
    // not with a hex helper. This call also spends c, which the next check relies on.
    EXPECT_EQ(T(extra::hash_final(S(std::to_string(value::int_of(c))), I(1))), crypto::digest(crypto::Algo::Md5, ""));
    EXPECT_EQ(raised([&] { extra::hash_final(c, ABSENT); }),
              "TypeError: hash_final(): Argument #1 ($context) must be a valid Hash Context resource");
    // The number only has to be an id that no context holds. Ids count up by one, so a test run
    // doesn't come near it.
    EXPECT_EQ(raised([&] { extra::hash_update(I(987654321), S("x")); }),
              "TypeError: hash_update(): Argument #1 ($context) must be a valid Hash Context resource");
    EXPECT_EQ(raised([&] { extra::hash_copy(I(987654321)); }),
              "TypeError: hash_copy(): Argument #1 ($context) must be a valid Hash Context resource");
}

TEST(HashContexts, TheRequestResetEndsEveryContextHmacKeysIncluded) {
    // Other tests in the same process may have left contexts open. Without this reset the exact
    // count of 2 below would depend on which tests ran before.
    extra::reset_hash_contexts();
    Pval plain = extra::hash_init(S("sha1"), ABSENT, ABSENT);
    Pval keyed = extra::hash_init(S("sha256"), I(1), S("the key of an earlier request"));
    extra::hash_update(keyed, S("data"));
    EXPECT_EQ(extra::hash_context_count(), 2u);
    extra::reset_hash_contexts();
    EXPECT_EQ(extra::hash_context_count(), 0u);
    // Both kinds of context are tried, so a reset that dropped only the plain ones, and kept a
    // keyed state alive, would show here.
    for (Pval id : {plain, keyed})
        EXPECT_EQ(raised([&] { extra::hash_final(id, ABSENT); }),
                  "TypeError: hash_final(): Argument #1 ($context) must be a valid Hash Context resource");
    // Ids are not reused after the reset, so a kept id names nothing later.
    Pval next = extra::hash_init(S("sha1"), ABSENT, ABSENT);
    // The reset empties the table but must leave the id counter alone. If it started again, an id
    // kept from before could name a context made later.
    EXPECT_GT(value::int_of(next), value::int_of(keyed));
    extra::reset_hash_contexts();
}

TEST(HashContexts, InitErrorsAndAcceptedKeys) {
    EXPECT_EQ(raised([&] { extra::hash_init(S("sha3-256"), ABSENT, ABSENT); }),
              "ValueError: hash_init(): Argument #1 ($algo) must be a valid hashing algorithm");
    // A missing key, null and "" all end in the same error, so the check is made on the key's
    // string form.
    for (Pval key : {ABSENT, value::null(), S("")})
        EXPECT_EQ(raised([&] { extra::hash_init(S("md5"), I(1), key); }),
                  "ValueError: hash_init(): Argument #3 ($key) cannot be empty when HMAC is requested");
    // A failed call leaves the table as it was.
    const size_t before = extra::hash_context_count();
    (void)raised([&] { extra::hash_init(S("md5"), I(1), S("")); });
    // The refused call must not leave a half-made entry behind. Comparing with the count taken
    // before it, and not with zero, lets the test run whatever is already open.
    EXPECT_EQ(extra::hash_context_count(), before);
    // Three things are accepted at once: the name in upper case, option bits with more than bit 0
    // set (3 & 1 is 1, so HMAC is on), and the key "0", which PHP counts as false but which isn't
    // empty. A truthiness test on the key would refuse it.
    Pval ok = extra::hash_init(S("MD5"), I(3), S("0"));
    EXPECT_EQ(T(extra::hash_final(ok, ABSENT)), sec_test::hex(*crypto::hmac("md5", "0", "")));
    extra::reset_hash_contexts();
}

TEST(ShortEntries, TavunHashUsesTheDispatcherForEveryName) {
    // Every name gives its own digest (no fallback to SHA-256), exactly as hash() does.
    for (std::string_view name : crypto::algorithm_names())
        EXPECT_EQ(T(sec::short_hash(S(name), S("abc"))), T(sec::hash(S(name), S("abc"), ABSENT))) << name;
    // The built-in folds the name's case before dispatch; crypto::digest itself takes lower-case
    // names only.
    EXPECT_EQ(T(sec::short_hash(S("SHA1"), S("abc"))), crypto::sha1_hex("abc"));
    // Four checksum bytes give 8 hex digits. A fallback to SHA-256 would give 64.
    EXPECT_EQ(T(sec::short_hash(S("crc32b"), S("abc"))).size(), 8u);
    // The message names hash(), although the call went through the short entry.
    EXPECT_EQ(raised([&] { sec::short_hash(S("sha3-256"), S("abc")); }),
              "ValueError: hash(): Argument #1 ($algo) must be a valid hashing algorithm");
    // These bytes are not valid UTF-8. They must reach the digest unchanged, with no conversion or
    // replacement on the way.
    const std::string odd = "\xff\xfe\x80";
    EXPECT_EQ(T(sec::md5(S(odd), ABSENT)), crypto::md5_hex(odd));
    EXPECT_EQ(T(sec::sha1(S(odd), ABSENT)), crypto::sha1_hex(odd));
}

TEST(ErrorTexts, OfTheOneShotAndKeyedFunctions) {
    struct Case {
        std::string expected;
        std::function<void()> call;
    };
    // Some rows also fix the order and form of the checks. An unknown algorithm is reported before
    // the iteration count of 0, the name is quoted in lower case although "CRC32B" was passed, and
    // null and NAN iterations both count as less than 1. The upper length limit is 2^30, so 2^40
    // and INT64_MAX must end in the error text and not in an attempt to allocate.
    const std::vector<Case> cases = {
        {"ValueError: hash(): Argument #1 ($algo) must be a valid hashing algorithm",
         [] { sec::hash(S("sha-256"), S(""), ABSENT); }},
        {"ValueError: hash_file(): Argument #1 ($algo) must be a valid hashing algorithm",
         [] { sec::hash_file(S("nope"), S("/dev/null"), ABSENT); }},
        {"TypeError: hash_equals(): Argument #1 ($known_string) must be of type string, int given",
         [] { sec::hash_equals(I(1), S("a")); }},
        {"TypeError: hash_equals(): Argument #2 ($user_string) must be of type string, null given",
         [] { sec::hash_equals(S("a"), value::null()); }},
        {"ValueError: hash_hmac(): Argument #1 ($algo) must be a valid cryptographic hashing algorithm, \"crc32b\" given",
         [] { sec::hash_hmac(S("CRC32B"), S("d"), S("k"), ABSENT); }},
        {"ValueError: hash_hmac(): Argument #1 ($algo) must be a valid cryptographic hashing algorithm, \"sha3-256\" given",
         [] { sec::hash_hmac(S("sha3-256"), S("d"), S("k"), ABSENT); }},
        {"ValueError: hash_pbkdf2(): Argument #1 ($algo) must be a valid hashing algorithm",
         [] { sec::hash_pbkdf2(S("nope"), S("p"), S("s"), I(0), ABSENT, ABSENT); }},
        {"ValueError: hash_pbkdf2(): Argument #4 ($iterations) must be greater than 0",
         [] { sec::hash_pbkdf2(S("md5"), S("p"), S("s"), value::null(), ABSENT, ABSENT); }},
        {"ValueError: hash_pbkdf2(): Argument #4 ($iterations) must be greater than 0",
         [] { sec::hash_pbkdf2(S("md5"), S("p"), S("s"), value::floating(NAN), ABSENT, ABSENT); }},
        {"ValueError: hash_pbkdf2(): Argument #5 ($length) must be greater than or equal to 0",
         [] { sec::hash_pbkdf2(S("md5"), S("p"), S("s"), I(1), I(-1), ABSENT); }},
        {"ValueError: hash_pbkdf2(): Argument #5 ($length) must be less than or equal to 1073741824",
         [] { sec::hash_pbkdf2(S("md5"), S("p"), S("s"), I(1), I(int64_t{1} << 40), ABSENT); }},
        {"ValueError: random_bytes(): Argument #1 ($length) must be greater than 0",
         [] { sec::random_bytes(value::null()); }},
        {"ValueError: random_bytes(): Argument #1 ($length) must be less than or equal to 1073741824",
         [] { sec::random_bytes(I(INT64_MAX)); }},
        {"ValueError: random_int(): Argument #1 ($min) must be less than or equal to argument #2 ($max)",
         [] { sec::random_int(I(5), I(4)); }},
    };
    // A call that returns normally yields "" from raised, which matches no row, so a dropped check
    // fails here too.
    for (const Case& c : cases) EXPECT_EQ(raised(c.call), c.expected);
}

TEST(Random, LengthsAndTheEmptyForms) {
    EXPECT_EQ(T(sec::random_bytes(I(1))).size(), 1u);
    // The length goes through PHP's integer conversion: the string "8" becomes 8, and 8.9 is cut
    // to 8, not rounded to 9.
    EXPECT_EQ(T(sec::random_bytes(S("8"))).size(), 8u);
    EXPECT_EQ(T(sec::random_bytes(value::floating(8.9))).size(), 8u);
    EXPECT_EQ(T(sec::openssl_random_pseudo_bytes(I(32))).size(), 32u);
    // The two functions differ here: a length below 1 gives an empty string from this one, whereas
    // random_bytes raises.
    EXPECT_EQ(T(sec::openssl_random_pseudo_bytes(I(-1))).size(), 0u);
    EXPECT_EQ(value::int_of(sec::random_int(I(7), I(7))), 7);
    // The whole int range: every draw is accepted and lies in range by construction.
    for (int i = 0; i < 100; ++i) (void)sec::random_int(I(INT64_MIN), I(INT64_MAX));
    for (int i = 0; i < 1000; ++i) {
        // The range ends at the largest integer, so adding the drawn offset (0, 1 or 2) to the
        // minimum must not wrap. A wrapped sum would be negative and fail the check below. No
        // upper check is made, since no int64_t exceeds INT64_MAX.
        const int64_t v = value::int_of(sec::random_int(I(INT64_MAX - 2), I(INT64_MAX)));
        EXPECT_GE(v, INT64_MAX - 2);
    }
}

// Follows the getrandom convention: -1 for failure with the reason in errno. ENOSYS is lasting,
// unlike the EINTR of the next stub, so the caller has to give up and raise.
long failing_source(void*, size_t, unsigned) {
    errno = ENOSYS;
    return -1;
}
long interrupted_then_short(void* buf, size_t n, unsigned) {
    // The counter outlives each request, so calls alternate between EINTR and one byte. Starting
    // from 0, filling 5 bytes takes 10 calls.
    static int calls = 0;
    if (calls++ % 2 == 0) {
        errno = EINTR;
        return -1;
    }
    // Only the first byte of the given buffer is written, whatever n says, so n must be at least
    // 1. The caller has to move its pointer on by the returned count, or the later bytes would
    // stay unset.
    static_cast<uint8_t*>(buf)[0] = 0xAB;
    (void)n;
    return 1;  // one byte per call
}

TEST(Random, AFailingSourceRaisesAndNeverFallsBack) {
    // The stub stays installed until it is replaced. The checks use EXPECT and not ASSERT so that
    // a failure still reaches the line that puts the default source back; the tests after this one
    // draw from it.
    tavun::stdlib_math::set_random_source(&failing_source);
    EXPECT_EQ(raised([] { sec::random_bytes(I(16)); }), "Exception: Could not gather sufficient random data");
    EXPECT_EQ(raised([] { sec::random_int(I(1), I(6)); }), "Exception: Could not gather sufficient random data");
    EXPECT_EQ(raised([] { sec::openssl_random_pseudo_bytes(I(4)); }),
              "Exception: Could not gather sufficient random data");
    // Interrupted and short reads are retried until the buffer is full.
    tavun::stdlib_math::set_random_source(&interrupted_then_short);
    EXPECT_EQ(T(sec::random_bytes(I(5))), std::string(5, '\xab'));
    tavun::stdlib_math::set_random_source(nullptr);
    // An empty result means that the call returned, which shows that nullptr brought a working
    // source back.
    EXPECT_EQ(raised([] { sec::random_bytes(I(16)); }), "");
}

// Pearson's statistic of counts against equal expected counts.
double chi_square(const std::vector<int64_t>& counts) {
    // The counts must not be empty or all zero, since both the size and the expected count are
    // divisors. Example: {8, 12} has an expected count of 10 and gives 4/10 + 4/10 = 0.8.
    int64_t n = 0;
    for (int64_t c : counts) n += c;
    const double expected = double(n) / double(counts.size());
    double chi = 0;
    for (int64_t c : counts) chi += (double(c) - expected) * (double(c) - expected) / expected;
    return chi;
}

// Seven buckets: the statistic has 6 degrees of freedom, and 38.26 is its
// 1 - 1e-6 quantile, so a fair source fails once in a million runs.
constexpr int BUCKETS = 7, DRAWS = 70000;
// Depends on BUCKETS: another bucket count changes the degrees of freedom, and this limit has to
// be worked out again. The expected count per bucket is 70000 / 7 = 10000.
constexpr double CHI_SQUARE_LIMIT = 38.26;

TEST(Random, RandomIntBucketsPassAChiSquareTest) {
    std::vector<int64_t> counts(BUCKETS);
    for (int i = 0; i < DRAWS; ++i) {
        const int64_t v = value::int_of(sec::random_int(I(-3), I(3)));
        // The range checks are ASSERTs because v is about to index the vector: -3 goes to bucket 0
        // and 3 to bucket 6, and anything else would write outside it.
        ASSERT_GE(v, -3);
        ASSERT_LE(v, 3);
        ++counts[v + 3];
    }
    EXPECT_LT(chi_square(counts), CHI_SQUARE_LIMIT);
    for (int64_t c : counts) EXPECT_GT(c, 0);
}

// The same statistic and limit reject biased generators of the same number
// of draws, and pass a fair one. Each sample comes from a fixed-seed
// splitmix64 stream, so the outcome never changes.
TEST(Random, TheChiSquareTestRejectsABiasedGenerator) {
    // All generators draw from this one stream in turn. Adding or reordering entries changes the
    // samples of those that follow, though each run repeats exactly.
    uint64_t state = 0x5eed;
    auto next = [&state] {
        uint64_t z = (state += 0x9e3779b97f4a7c15u);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
        return z ^ (z >> 31);
    };
    struct Generator {
        const char* name;
        int (*draw)(uint64_t);
        bool fair;
    };
    // Even without noise, the unfair entries lie far above the limit of 38.26. The nibble gives 0
    // and 1 an expected 13125 draws and the rest 8750, a statistic of about 2734; the folded one
    // gives about 6560, and the one without a last value about 11670.
    const Generator generators[] = {
        // 2^64 is not a multiple of 7, but by so little the bias cannot show.
        {"64 bits modulo 7", [](uint64_t r) { return int(r % 7); }, true},
        {"a nibble modulo 7 (0 and 1 drawn 3 times in 16)", [](uint64_t r) { return int((r & 15) % 7); }, false},
        {"one of eight, the eighth folded onto the last", [](uint64_t r) { return std::min(int(r & 7), 6); }, false},
        {"the last value never drawn", [](uint64_t r) { return int(r % 6); }, false},
    };
    for (const Generator& g : generators) {
        std::vector<int64_t> counts(BUCKETS);
        for (int i = 0; i < DRAWS; ++i) ++counts[g.draw(next())];
        // Comparing the verdict with the flag checks both directions: a biased sample that passes
        // fails the test, and so does a fair one that is rejected.
        EXPECT_EQ(chi_square(counts) < CHI_SQUARE_LIMIT, g.fair) << g.name << ": " << chi_square(counts);
    }
}

// "abc" against "abcd" shows that a common prefix isn't enough, and that unequal lengths give
// false without raising. Arguments that aren't strings raise instead, as the error table covers.
TEST(HashEquals, ComparesWholeStrings) {
    EXPECT_TRUE(value::is_truthy(sec::hash_equals(S("abc"), S("abc"))));
    EXPECT_FALSE(value::is_truthy(sec::hash_equals(S("abc"), S("abd"))));
    EXPECT_FALSE(value::is_truthy(sec::hash_equals(S("abc"), S("abcd"))));
    EXPECT_TRUE(value::is_truthy(sec::hash_equals(S(""), S(""))));
}

}  // namespace
