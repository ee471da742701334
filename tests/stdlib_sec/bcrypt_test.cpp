// bcrypt and password_hash / password_verify: Blowfish's published initial
// state, the OpenBSD and crypt_blowfish vectors under every variant letter,
// the 72-byte key limit, the parse failures of password_verify, the
// argument errors of password_hash, and php-cli verifying hashes made here
// (and this side verifying php-cli's).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oracle.h"
#include "stdlib_sec/bcrypt.h"
#include "support/php_cli.h"
#include "tavun.h"
#include "value/convert.h"
#include "value/pval.h"

using namespace tavun;

namespace {

Pval str(std::string_view s) { return value::from_str(s); }
const Pval ABSENT{0, TAVUN_T_ABSENT};

bool verify(std::string_view password, std::string_view hash) {
    const Pval r = tavun_fn_password_verify(str(password), str(hash));
    return type_code(r) == TAVUN_T_BOOL && r.payload != 0;
}

TEST(Bcrypt, InitialTablesArePisFractionWords) {
    const stdlib_sec::BlowfishState& st = stdlib_sec::blowfish_initial_state();
    // Blowfish's published P-array and the ends of its S-boxes.
    const uint32_t p[18] = {0x243f6a88, 0x85a308d3, 0x13198a2e, 0x03707344, 0xa4093822, 0x299f31d0,
                            0x082efa98, 0xec4e6c89, 0x452821e6, 0x38d01377, 0xbe5466cf, 0x34e90c6c,
                            0xc0ac29b7, 0xc97c50dd, 0x3f84d5b5, 0xb5470917, 0x9216d5d9, 0x8979fb1b};
    for (int i = 0; i < 18; ++i) EXPECT_EQ(st.p[i], p[i]) << i;
    struct Word {
        int box, index;
        uint32_t value;
    };
    const std::vector<Word> words = {
        {0, 0, 0xd1310ba6}, {0, 1, 0x98dfb5ac}, {0, 255, 0x6e85076a}, {1, 0, 0x4b7a70e9}, {1, 255, 0xdb83adf7},
        {2, 0, 0xe93d5a68}, {2, 255, 0x406000e0}, {3, 0, 0x3a39ce37}, {3, 254, 0x578fdfe3}, {3, 255, 0x3ac372e6},
    };
    for (const Word& w : words) EXPECT_EQ(st.s[w.box][w.index], w.value) << w.box << " " << w.index;
}

struct Vector {
    std::string password;
    const char* hash;
};

// OpenBSD's regress vectors and crypt_blowfish's wrapper tests.
const std::vector<Vector> VECTORS = {
    {"U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"},
    {"U*U*", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK"},
    {"U*U*U", "$2a$05$XXXXXXXXXXXXXXXXXXXXXOAcXxm9kjPGEMsLznoKqmqw7tc8WCx4a"},
    {"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789chars after 72 are ignored",
     "$2a$05$abcdefghijklmnopqrstuu5s2v8.iXieOjg/.AySBTTZIIVFJeBui"},
    {"", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.7uG0VCzI2bS7j6ymqJi9CdcdxiRTWNy"},
    {"", "$2a$06$DCq7YPn5Rq63x1Lad4cll.TV4S6ytwfsfvkgY8jIucDrjc8deX1s."},
    {"a", "$2a$06$m0CrhHm10qJ3lXRY.5zDGO3rS2KdeeWLuGmsfGlMfOxih58VYVfxe"},
    {"abc", "$2a$06$If6bvum7DFjUnE9p2uDeDu0YHzrHM6tf.iqN8.yx.jNN1ILEf7h0i"},
    {"abcdefghijklmnopqrstuvwxyz", "$2a$06$.rCVZVOThsIa97pEDOxvGuRRgzG64bvtJ0938xuqzv18d3ZpQhstC"},
    {"~!@#$%^&*()      ~!@#$%^&*()PNBFRD", "$2a$06$fPIsBO8qRqkjj273rfaOI.HtSV9jLDpTbZn782DC6/t7qT67P6FfO"},
};

TEST(Bcrypt, PublishedVectorsUnderEveryVariant) {
    for (const Vector& v : VECTORS) {
        for (const char* variant : {"2a", "2b", "2x", "2y"}) {
            std::string h = v.hash;
            h.replace(1, 2, variant);
            EXPECT_TRUE(verify(v.password, h)) << h;
            EXPECT_FALSE(verify("!" + v.password, h)) << h;
        }
        // The core writes exactly the published string.
        const std::string h = v.hash;
        const auto salt = stdlib_sec::bcrypt_decode_salt(std::string_view(h).substr(7, 22));
        ASSERT_TRUE(salt.has_value());
        EXPECT_EQ(stdlib_sec::bcrypt(v.password, std::stoi(h.substr(4, 2)), *salt, "2a"), h);
    }
}

TEST(Bcrypt, KeyIsCutAt72BytesWithItsZeroByte) {
    std::array<uint8_t, 16> salt{};
    for (size_t i = 0; i < 16; ++i) salt[i] = static_cast<uint8_t>(i * 13);
    const std::string p72(72, 'k');
    EXPECT_EQ(stdlib_sec::bcrypt(p72, 4, salt, "2y"), stdlib_sec::bcrypt(p72 + "x", 4, salt, "2y"));
    const std::string p71(71, 'k');
    EXPECT_EQ(stdlib_sec::bcrypt(p71, 4, salt, "2y"), stdlib_sec::bcrypt(p71 + std::string(1, '\0'), 4, salt, "2y"));
    EXPECT_NE(stdlib_sec::bcrypt(p71, 4, salt, "2y"), stdlib_sec::bcrypt(p72, 4, salt, "2y"));
    // Zero bytes inside the password count.
    EXPECT_NE(stdlib_sec::bcrypt(std::string("a\0b", 3), 4, salt, "2y"), stdlib_sec::bcrypt("a", 4, salt, "2y"));
}

TEST(Bcrypt, VerifyRefusesMalformedHashes) {
    const std::string good = VECTORS[0].hash;
    auto with = [&](size_t at, char c) {
        std::string h = good;
        h[at] = c;
        return h;
    };
    const std::vector<std::string> bad = {
        good.substr(0, 59),
        good + ".",
        "",
        with(0, '*'),
        with(3, '*'),
        with(6, '*'),
        with(2, 'c'),
        with(1, '1'),
        with(4, '3'),  // cost 35
        "$2a$03" + good.substr(6),
        "$2a$x5" + good.substr(6),
        with(10, '*'),  // outside the alphabet
        with(28, '!'),
        // The 22nd salt character: same top two bits (C is 0b000100, D is
        // 0b000101), same salt, but the recomputed string carries C.
        with(28, 'D'),
    };
    for (const std::string& h : bad) EXPECT_FALSE(verify(VECTORS[0].password, h)) << h;
    EXPECT_TRUE(verify(VECTORS[0].password, good));
}

// php-cli verifies hashes made here, and this side verifies php-cli's.
TEST(Bcrypt, PhpCliAgreesBothWays) {
    TAVUN_REQUIRE_PHP();
    // No zero bytes: php-cli refuses them in password_hash and cuts the
    // password at the first one in password_verify, where this side keeps
    // every byte (see the departures of the conformance cases).
    const std::vector<std::string> passwords = {"", "secret", "\xff\xfe high bytes", std::string(71, 'q'),
                                                std::string(80, 'p')};
    std::string script;
    std::vector<std::string> ours;
    for (const std::string& pw : passwords) {
        const Pval options = tavun_fn_json_decode(str("{\"cost\":5}"), value::boolean(true), ABSENT, ABSENT);
        const Pval h = tavun_fn_password_hash(str(pw), str("2y"), options);
        ASSERT_EQ(type_code(h), TAVUN_T_STRING);
        ours.push_back(value::to_string_lossy(h));
        script += "echo var_export(password_verify(" + tavun_test::php_quote(pw) + ", '" + ours.back() +
                  "'), true), ' ', password_hash(" + tavun_test::php_quote(pw) + ", PASSWORD_BCRYPT, ['cost' => 4]), \"\\n\";\n";
    }
    const std::vector<std::string> out = tavun_test::lines(tavun_test::php_run(script));
    ASSERT_EQ(out.size(), passwords.size()) << script;
    for (size_t i = 0; i < passwords.size(); ++i) {
        EXPECT_EQ(out[i].substr(0, 5), "true ") << ours[i];
        const std::string theirs = out[i].substr(5);
        EXPECT_EQ(theirs.size(), 60u);
        EXPECT_TRUE(verify(passwords[i], theirs)) << theirs;
        EXPECT_FALSE(verify("x" + passwords[i], theirs)) << theirs;
        EXPECT_EQ(ours[i].substr(0, 7), "$2y$05$");
    }
}

}  // namespace
