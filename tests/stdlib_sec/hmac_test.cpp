// HMAC (RFC 2104) and PBKDF2 (RFC 8018): RFC 4231, RFC 2202 and RFC 6070
// vectors, the key-length edges, and Python's hmac and hashlib on random
// inputs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "oracle.h"
#include "crypto/digest.h"

using namespace tavun;
using sec_test::hex;

namespace {

// Keys and data are std::string because many of them are runs of raw bytes built from a count and
// a value. The name goes straight to crypto::hmac, so it must be in lower case.
struct MacCase {
    std::string key, data;
    const char* algo;
    const char* expected;  // may be a prefix (RFC 4231 case 5 truncates to 128 bits)
};

// 131 bytes exceed both the 64-byte and the 128-byte block, so the key is hashed first under every
// SHA-2 algorithm that uses it.
const std::string K131(131, '\xaa');
// 80 bytes exceed the 64-byte block of MD5 and SHA-1, the only two it is used with. With a
// 128-byte block it would not be hashed.
const std::string K80(80, '\xaa');
const std::string LONG_KEY_DATA = "Test Using Larger Than Block-Size Key - Hash Key First";
const std::string LONG_BOTH =
    "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
    "hashed before being used by the HMAC algorithm.";

// Must stay below the key and data constants, which it copies during initialisation in the order
// of definition.
const std::vector<MacCase> MAC_CASES = {
    // RFC 4231, cases 1, 2, 3, 5, 6, 7.
    {std::string(20, '\x0b'), "Hi There", "sha224", "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22"},
    {std::string(20, '\x0b'), "Hi There", "sha256", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {std::string(20, '\x0b'), "Hi There", "sha384",
     "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
    {std::string(20, '\x0b'), "Hi There", "sha512",
     "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb"
     "61f1702e696c203a126854"},
    {"Jefe", "what do ya want for nothing?", "sha224", "a30e01098bc6dbbf45690f3a7e9e6d0f8bbea2a39e6148008fd05e44"},
    {"Jefe", "what do ya want for nothing?", "sha256",
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {"Jefe", "what do ya want for nothing?", "sha384",
     "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
    {"Jefe", "what do ya want for nothing?", "sha512",
     "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d"
     "4a6b4b636e070a38bce737"},
    {std::string(20, '\xaa'), std::string(50, '\xdd'), "sha256",
     "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
    {std::string(20, '\x0c'), "Test With Truncation", "sha256", "a3b6167473100ee06e0c796c2955552b"},
    {K131, LONG_KEY_DATA, "sha224", "95e9a0db962095adaebe9b2d6f0dbce2d499f112f2d2b7273fa6870e"},
    {K131, LONG_KEY_DATA, "sha256", "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    {K131, LONG_KEY_DATA, "sha384",
     "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952"},
    {K131, LONG_KEY_DATA, "sha512",
     "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f6"
     "3f0aec8b915a985d786598"},
    {K131, LONG_BOTH, "sha256", "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    {K131, LONG_BOTH, "sha512",
     "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4de15134676fb6d"
     "e0446065c97440fa8c6a58"},
    // RFC 2202, MD5 and SHA-1.
    {std::string(16, '\x0b'), "Hi There", "md5", "9294727a3638bb1c13f48ef8158bfc9d"},
    {"Jefe", "what do ya want for nothing?", "md5", "750c783e6ab0b503eaa86e310a5db738"},
    {std::string(16, '\xaa'), std::string(50, '\xdd'), "md5", "56be34521d144c88dbb8c733f0e8b3f6"},
    {K80, LONG_KEY_DATA, "md5", "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
    {K80, "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data", "md5",
     "6f630fad67cda0ee1fb1f562db3aa53e"},
    {std::string(20, '\x0b'), "Hi There", "sha1", "b617318655057264e28bc0b6fb378c8ef146be00"},
    {"Jefe", "what do ya want for nothing?", "sha1", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
    {std::string(20, '\xaa'), std::string(50, '\xdd'), "sha1", "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
    {K80, LONG_KEY_DATA, "sha1", "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    {K80, "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data", "sha1",
     "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
};

TEST(Hmac, RfcVectors) {
    sec_test::on_both_paths([](bool accel) {
        for (const MacCase& c : MAC_CASES) {
            std::optional<std::string> mac = crypto::hmac(c.algo, c.key, c.data);
            // A failed ASSERT returns from this lambda alone, not from the test. It stands before
            // the dereference, so an unknown name gives a message and not a read of an empty
            // optional.
            ASSERT_TRUE(mac) << c.algo;
            const std::string h = hex(*mac);
            // The computed MAC is cut to the length of the expected text. For the truncated case
            // that is 32 hex digits, or 128 bits; for the others it is the whole MAC.
            EXPECT_EQ(h.substr(0, std::strlen(c.expected)), c.expected)
                << c.algo << " key " << c.key.size() << " data " << c.data.size() << " accel " << accel;
        }
    });
}

TEST(Hmac, KeyOfExactlyTheBlockSizeIsUsedAsItIs) {
    // A key longer than the block is replaced by its digest, so a 65-byte key
    // and its SHA-256 give the same MAC; a 64-byte key is not hashed.
    for (const char* algo : {"sha256", "sha512"}) {
        // SHA-512 works on 128-byte blocks and SHA-256 on 64-byte ones, so the lengths tried are
        // 129 and 128, or 65 and 64.
        const size_t b = std::string(algo) == "sha512" ? 128 : 64;
        const std::string over(b + 1, 'k'), exact(b, 'k');
        EXPECT_EQ(crypto::hmac(algo, over, "m"), crypto::hmac(algo, *crypto::digest(algo, over), "m"));
        // Catches an off-by-one in the length test. If a key of exactly the block size were hashed
        // as well, it would give the same MAC as its digest does, and the two sides would be
        // equal.
        EXPECT_NE(crypto::hmac(algo, exact, "m"), crypto::hmac(algo, *crypto::digest(algo, exact), "m"));
    }
    // An unknown name gives an empty optional, not an exception. Upper case counts as unknown
    // here, because the name isn't folded at this level.
    EXPECT_EQ(crypto::hmac("sha3-256", "k", "m"), std::nullopt);
    EXPECT_EQ(crypto::hmac("SHA256", "k", "m"), std::nullopt);
}

TEST(Hmac, AgreesWithPythonOnRandomKeysAndData) {
    if (!sec_test::python_available()) GTEST_SKIP();
    // Each input is key length (one byte) then key then data.
    std::vector<std::string> inputs;
    const std::vector<std::string> raw = sec_test::random_inputs({0, 1, 63, 64, 65, 127, 128, 129, 200, 1000}, 5);
    for (size_t i = 0; i < raw.size(); ++i) {
        // With 10 strings, i * 3 + 1 modulo 10 reaches each index once, so each string serves once
        // as key and once as data, in different pairs. For i = 3 the index is 0, which gives the
        // empty key. The cut to 200 keeps the key length within the single byte that stores it; it
        // shortens only the 1000-byte string.
        const std::string key = raw[(i * 3 + 1) % raw.size()].substr(0, 200);
        inputs.push_back(std::string(1, static_cast<char>(key.size())) + key + raw[i]);
    }
    for (const char* algo : {"md5", "sha1", "sha224", "sha256", "sha384", "sha512"}) {
        // In Python d[0] is an integer from 0 to 255, so the slices split off the key and the data
        // just as the substr calls below do.
        const std::vector<std::string> expected = sec_test::python_each(
            inputs, std::string("__import__('hmac').new(d[1:1+d[0]], d[1+d[0]:], '") + algo + "').hexdigest()");
        ASSERT_EQ(expected.size(), inputs.size());
        for (size_t i = 0; i < inputs.size(); ++i) {
            // The cast matters for the keys of 128, 129 and 200 bytes. As a signed char their
            // length would be negative and turn into a huge size_t.
            const size_t kl = static_cast<uint8_t>(inputs[i][0]);
            // For the input with no data, 1 + kl equals the string's size. substr allows that
            // position and returns an empty string; one more would throw.
            EXPECT_EQ(hex(*crypto::hmac(algo, inputs[i].substr(1, kl), inputs[i].substr(1 + kl))), expected[i])
                << algo << " case " << i;
        }
    }
}

// The length is in bytes, so the expected hex text has twice as many digits.
struct KdfCase {
    const char* algo;
    std::string password, salt;
    int64_t iterations;
    size_t length;
    const char* expected;
};

TEST(Pbkdf2, Rfc6070AndRfc7914Vectors) {
    // The lengths cover a single block, a cut block and several full ones. 25 bytes of SHA-1 take
    // two blocks of 20, with only 5 bytes of the second used, and 64 bytes of SHA-256 take two
    // whole blocks. The NUL case gives the sizes 9 and 5 explicitly, or both strings would end at
    // the NUL.
    const KdfCase cases[] = {
        {"sha1", "password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
        {"sha1", "password", "salt", 2, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
        {"sha1", "password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
        {"sha1", "passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        {"sha1", std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16, "56fa6aa75548099dcc37d7f03425e0c3"},
        // RFC 7914 section 11: PBKDF2-HMAC-SHA256, several blocks.
        {"sha256", "passwd", "salt", 1, 64,
         "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef317c71b845b1"
         "e30bd509112041d3a19783"},
    };
    // algo_of is dereferenced directly, so every name in the table must be one that the dispatcher
    // knows.
    for (const KdfCase& c : cases)
        EXPECT_EQ(hex(crypto::pbkdf2(*crypto::algo_of(c.algo), c.password, c.salt, c.iterations, c.length)),
                  c.expected)
            << c.algo << " " << c.iterations;
}

TEST(Pbkdf2, AgreesWithPythonAcrossBlockCounts) {
    if (!sec_test::python_available()) GTEST_SKIP();
    // The 1-byte input has a 1-byte salt and an empty password. The 70-byte one leaves a 66-byte
    // password, longer than the 64-byte block of MD5 and SHA-256, so it is hashed before use as
    // the HMAC key.
    const std::vector<std::string> inputs = sec_test::random_inputs({1, 8, 30, 70}, 11);
    for (const char* algo : {"md5", "sha256", "sha512"})
        for (size_t len : {1u, 33u, 100u}) {
            // The first 4 bytes are the salt, the rest the password; 3 iterations.
            const std::vector<std::string> expected = sec_test::python_each(
                inputs, std::string("hashlib.pbkdf2_hmac('") + algo + "', d[4:], d[:4], 3, " + std::to_string(len) +
                            ").hex()");
            ASSERT_EQ(expected.size(), inputs.size());
            for (size_t i = 0; i < inputs.size(); ++i) {
                const std::string& d = inputs[i];
                // Python's slices quietly stop at the end of the data, but substr throws when its
                // start lies past the end. The size test gives the 1-byte input the same empty
                // password as d[4:].
                const std::string salt = d.substr(0, 4), pw = d.size() > 4 ? d.substr(4) : "";
                EXPECT_EQ(hex(crypto::pbkdf2(*crypto::algo_of(algo), pw, salt, 3, len)), expected[i])
                    << algo << " " << len;
            }
        }
}

// This fixes the results only and doesn't measure time. A difference is placed in the last byte
// and then in the first, so a comparison that skipped either end would fail.
TEST(ConstantTime, EqualityByLengthAndEveryByte) {
    EXPECT_TRUE(crypto::constant_time_equals("", ""));
    EXPECT_TRUE(crypto::constant_time_equals("abc", "abc"));
    EXPECT_FALSE(crypto::constant_time_equals("abc", "abd"));
    EXPECT_FALSE(crypto::constant_time_equals("abc", "xbc"));
    EXPECT_FALSE(crypto::constant_time_equals("abc", "ab"));
    // The extra byte is zero. A loop that only gathers byte differences and reads a missing byte
    // as 0 would find none here, so the lengths have to be compared as well.
    EXPECT_FALSE(crypto::constant_time_equals(std::string("a\0", 2), "a"));
}

}  // namespace
