// Base64 and hex codecs of the crypto module.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "crypto/crypto.h"

using namespace tavun;

namespace {

TEST(Base64, EncoderPadsOnlyPartialGroups) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
                          {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
                          {std::string("\x00\xff\xfe", 3), "AP/+"}};
    for (const Case& c : cases) EXPECT_EQ(crypto::base64_encode_str(c.in), c.out) << c.in;
}

TEST(Base64, StrictDecoder) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    };
    const Case cases[] = {
        {"Zm9vYmFy", "foobar"},
        {"Zm9v\nYmFy\r\n", "foobar"},      // PEM line breaks
        {" \t\n\f\r", ""},                 // white space only: empty success
        {"", ""},
        {"Zg", std::nullopt},              // two characters without padding
        {"Zm8", std::nullopt},             // three
        {"Zg=\x01", "f"},                  // third "=" ends the group; the fourth is not examined
        {"Zg==Zm8=", "ffo"},               // a padded group followed by more groups
        {"Zm9-", std::nullopt},            // "-" is not in the alphabet
        {"Zm9_", std::nullopt},
        {"=m9v", std::nullopt},            // padding where the first characters must stand
        {"Z===", std::nullopt},
        {"Zm9v\x0b", std::nullopt},        // vertical tab is not white space here
        {"Zm9\xc3", std::nullopt},         // bytes above 0x7f
        {"Zh==", "f"},                     // unused low bits are not checked
    };
    for (const Case& c : cases) EXPECT_EQ(crypto::base64_decode_bytes(c.in), c.out) << c.in;
}

TEST(Base64, LenientDecoder) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"Zm9vYmFy", "foobar"}, {"Zm8=", "fo"},        {"Zm8", "fo"},   // with or without padding
        {"Zg==Zm8=", "f"},                                              // the first "=" ends the input
        {"Z", ""},              {"Zg", "f"},           {"Zm-9_v", "foo"},  // "-" and "_" are skipped
        {"Zm9v\xff YmFy", "foobar"},
    };
    for (const Case& c : cases) EXPECT_EQ(crypto::base64_decode_lenient(c.in), c.out) << c.in;
}

TEST(Base64, RoundTripsEveryLength) {
    std::string s;
    for (int n = 0; n < 70; ++n) {
        EXPECT_EQ(crypto::base64_decode_bytes(crypto::base64_encode_str(s)), s) << n;
        EXPECT_EQ(crypto::base64_decode_lenient(crypto::base64_encode_str(s)), s) << n;
        s += static_cast<char>(n * 37 + 11);
    }
}

TEST(Hex, LowerCaseTwoDigitsPerByte) {
    EXPECT_EQ(crypto::hex_encode(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
    EXPECT_EQ(crypto::hex_encode(""), "");
    EXPECT_EQ(crypto::md5_hex("").size(), 32u);
    EXPECT_EQ(crypto::sha1_hex("").size(), 40u);
    EXPECT_EQ(crypto::sha256_hex("").size(), 64u);
}

}  // namespace
