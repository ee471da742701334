// The hash-algorithm check shared by the hashing entry points and the
// lower-case hex text of a digest.
#include <gtest/gtest.h>

#include <string>

#include "errors/errors.h"
#include "crypto/hash_context.h"

using namespace tavun;

namespace {

TEST(HashHelpers, AlgorithmCheckFoldsCaseAndNamesTheCaller) {
    EXPECT_EQ(crypto::digest_or_throw("hash_init", "SHA256"), "sha256");
    EXPECT_EQ(crypto::digest_or_throw("hash_init", "sha256"), "sha256");
    EXPECT_EQ(crypto::digest_or_throw("hash_init", "Md5"), "md5");
    // The name must match whole: the trailing space in "sha256 " is not trimmed, and an empty name
    // is refused too.
    for (const char* bad : {"sha3-256", "", "sha256 "}) {
        // Stays empty if nothing is thrown, so an accepted bad name fails the comparison below.
        std::string got;
        try {
            crypto::digest_or_throw("hash_pbkdf2", bad);
        } catch (const errors::Raise& r) {
            got = r.class_name() + ": " + r.message();
        }
        EXPECT_EQ(got, "ValueError: hash_pbkdf2(): Argument #1 ($algo) must be a valid hashing algorithm") << bad;
    }
}

TEST(HashHelpers, HexDigestIsTwoLowerCaseDigitsPerByte) {
    // The explicit length keeps the leading zero byte; built from the bare literal, the string
    // would end there and be empty.
    EXPECT_EQ(crypto::hex_encode(std::string("\x00\x0f\xff", 3)), "000fff");
    EXPECT_EQ(crypto::hex_encode(""), "");
    EXPECT_EQ(crypto::hex_encode("\xab\xcd"), "abcd");
}

}  // namespace
