// Ed25519 and X25519: the RFC 8032 section 7.1 and RFC 7748 section 5.2
// vectors, Python's cryptography package on random keys, the refusal of
// non-canonical signatures, keys read as written, the hex helpers and the exported
// X25519 entry points.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ed25519/ed25519.h"
#include "tavun.h"
#include "tools.h"
#include "value/array.h"
#include "value/pval.h"

using namespace tavun;
using pkey_test::hex;
using pkey_test::path;
using pkey_test::run;
using pkey_test::unhex;

namespace {

Pval S(std::string_view s) { return value::from_str(s); }
// Copies the bytes into a std::string of its own, so that comparisons cover the content, zero
// bytes included.
std::string T(Pval v) { return std::string(value::string_bytes(v)); }
Pval key_of(Pval a, std::string_view k) { return tavun_array_get_quiet(a, S(k)); }

// One signature vector with its fields in hex. The messages used below are empty, one byte (72)
// and two bytes (af82) long.
struct SignCase {
    const char* seed;
    const char* public_key;
    const char* message;
    const char* signature;
};

const std::vector<SignCase> RFC8032 = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, Rfc8032Vectors) {
    for (const SignCase& c : RFC8032) {
        SCOPED_TRACE(c.public_key);
        const ed25519::Keypair kp = ed25519::keypair_from_seed(unhex(c.seed));
        EXPECT_EQ(hex(kp.public_key), c.public_key);
        // The secret key is 64 bytes long, the seed followed by the public key, and sign takes it
        // in this form.
        EXPECT_EQ(kp.secret_key, unhex(c.seed) + unhex(c.public_key));
        const std::string sig = ed25519::sign(kp.secret_key, unhex(c.message));
        EXPECT_EQ(hex(sig), c.signature);
        EXPECT_TRUE(ed25519::verify(kp.public_key, unhex(c.message), sig));
    }
}

TEST(Ed25519, ChangedOrNonCanonicalInputsDoNotVerify) {
    // The third vector has a two-byte message. The first one, with its empty message, would leave
    // no byte for m_bit to change.
    const SignCase& c = RFC8032[2];
    const std::string pk = unhex(c.public_key), msg = unhex(c.message), sig = unhex(c.signature);
    // L is the order of the base point, written like S with the low byte first: 0xed is the lowest
    // byte and 0x10 the highest.
    static const std::string L = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    // S + L is the same scalar modulo L: a second encoding RFC 8032 forbids.
    std::string s_plus_l = sig;
    int carry = 0;
    // Adds L to S, the second half of the signature, from the low byte up. Here the first byte is
    // 0x18 + 0xed = 0x105, which stores 0x05 and carries 1; the next is 0xff + 0xd3 + 1 = 0x1d3.
    // The top byte ends near 0x0a + 0x10, so no carry is lost after byte 31.
    for (int i = 0; i < 32; ++i) {
        // The casts matter where char is signed: 0xed would otherwise be added as -19.
        const int v = static_cast<uint8_t>(sig[32 + i]) + static_cast<uint8_t>(L[i]) + carry;
        s_plus_l[32 + i] = static_cast<char>(v & 0xff);
        carry = v >> 8;
    }
    // S = L is zero modulo L but not below L, so it sits exactly on the first value the range rule
    // excludes.
    std::string r_bit = sig, m_bit = msg, s_is_l = sig.substr(0, 32) + L;
    r_bit[3] ^= 0x10;
    m_bit[0] ^= 0x01;
    // A y with no x on the curve (y = 2).
    std::string y2(32, '\0');
    y2[0] = 2;
    struct Case {
        const char* name;
        std::string pk, msg, sig;
    };
    const std::vector<Case> cases = {
        {"S + L", pk, msg, s_plus_l},      {"S = L", pk, msg, s_is_l},        {"one bit of R", pk, msg, r_bit},
        {"one bit of the message", pk, m_bit, sig}, {"key without x", y2, msg, sig},
        {"short signature", pk, msg, sig.substr(1)},
    };
    // Each case changes the key, the message or the signature and keeps the other two from a
    // vector that verifies, so a refusal is owed to that change.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_FALSE(ed25519::verify(k.pk, k.msg, k.sig));
    }
}

// A key is decoded as written: a y at or above p is read modulo p and x = 0
// may carry the sign bit. The neutral point under its three names (y = 1,
// y = p + 1, and y = 1 with the sign bit) verifies the signature R = B,
// S = 1 of any message, since [1]B = R + [k]A for A the neutral point.
TEST(Ed25519, KeysAreTakenAsWrittenWithoutACanonicalCheck) {
    const std::string sig = unhex("5866666666666666666666666666666666666666666666666666666666666666") +
                            unhex("0100000000000000000000000000000000000000000000000000000000000000");
    std::string y1(32, '\0'), x0_sign(32, '\0');
    // Coordinates are stored with the low byte first, so y = 1 sets byte 0. The sign of x is the
    // top bit of byte 31, hence 0x80 there. With p = 2^255 - 19, p + 1 ends in 0xee at the low end
    // and has 0x7f on top.
    y1[0] = 1;
    x0_sign[0] = 1;
    x0_sign[31] = static_cast<char>(0x80);
    const std::string y_p_plus_1 = unhex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
    for (const std::string& key : {y1, y_p_plus_1, x0_sign}) {
        SCOPED_TRACE(hex(key));
        EXPECT_TRUE(ed25519::verify(key, "any message", sig));
    }
}

TEST(Ed25519, SignaturesAgreeWithPythonCryptography) {
    REQUIRE_CRYPTOGRAPHY();
    // The fixed seed gives the same keys and messages on every run, so a mismatch can be
    // reproduced.
    std::mt19937 gen(25519);
    std::string script = "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey as K\n"
                         "from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey as X, X25519PublicKey as XP\n";
    std::vector<std::string> expected;
    // Each round adds two expected values and two print lines in the same order, a signature and
    // then a shared secret. The five lengths thus give ten lines to compare, and the order of the
    // pushes must follow the order of the prints.
    for (size_t n : {0, 1, 63, 64, 200}) {
        std::string seed(32, '\0'), msg(n, '\0');
        for (char& ch : seed) ch = static_cast<char>(gen());
        for (char& ch : msg) ch = static_cast<char>(gen());
        const ed25519::Keypair kp = ed25519::keypair_from_seed(seed);
        expected.push_back(hex(ed25519::sign(kp.secret_key, msg)));
        script += "print(K.from_private_bytes(bytes.fromhex('" + hex(seed) + "')).sign(bytes.fromhex('" + hex(msg) + "')).hex())\n";
        std::string peer(32, '\0');
        for (char& ch : peer) ch = static_cast<char>(gen());
        // The seed serves a second time as the X25519 private key. Python receives just the public
        // key of the peer, so the exchange is computed from the same two inputs on both sides.
        const std::string peer_pub = ed25519::x25519_base(peer);
        expected.push_back(hex(ed25519::x25519(seed, peer_pub)));
        script += "print(X.from_private_bytes(bytes.fromhex('" + hex(seed) + "')).exchange(XP.from_public_bytes(bytes.fromhex('" +
                  hex(peer_pub) + "'))).hex())\n";
    }
    pkey_test::write_file(path("ed.py"), script);
    std::string out = run("python3 ed.py");
    std::vector<std::string> got;
    // Splits the output into lines. For "ab\ncd\n" the starts are 0 and 3, and the next start, 6,
    // equals the size, so the final newline adds no empty entry. Without a final newline, e is
    // npos and substr stops at the end of the text.
    for (size_t s = 0; s < out.size();) {
        const size_t e = out.find('\n', s);
        got.push_back(out.substr(s, e - s));
        s = e == std::string::npos ? out.size() : e + 1;
    }
    EXPECT_EQ(got, expected);
}

TEST(X25519, Rfc7748Vectors) {
    struct Case {
        const char* scalar;
        const char* u;
        const char* out;
    };
    const std::vector<Case> cases = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scalar);
        EXPECT_EQ(hex(ed25519::x25519(unhex(c.scalar), unhex(c.u))), c.out);
        // The top bit of u is ignored.
        std::string u = unhex(c.u);
        // Flips the bit, so both directions are covered: the first u ends in 0x4c and gains the
        // bit, the second ends in 0x93 and loses it.
        u[31] = static_cast<char>(u[31] ^ 0x80);
        EXPECT_EQ(hex(ed25519::x25519(unhex(c.scalar), u)), c.out);
    }
    // Iterated: k = x25519(k, u), u = old k, from k = u = 9.
    std::string k(32, '\0'), u(32, '\0');
    // 9 is the u coordinate of the base point, with the low byte first.
    k[0] = u[0] = 9;
    for (int i = 1; i <= 1000; ++i) {
        // The result goes into next first, because u must take the old k before k is replaced.
        // Each output feeds the next call, so one wrong result anywhere spoils the value after
        // 1000 rounds.
        const std::string next = ed25519::x25519(k, u);
        u = k;
        k = next;
        if (i == 1) {
            EXPECT_EQ(hex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
        }
    }
    EXPECT_EQ(hex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
    // For u = 0 the function returns 32 zero bytes and reports no error; a caller that has to
    // refuse such a peer must test for it.
    EXPECT_EQ(ed25519::x25519(unhex(cases[0].scalar), std::string(32, '\0')), std::string(32, '\0'));
}

TEST(Ed25519, ShortInputsReadZeroPadded) {
    // Missing bytes count as zeros at the end: "abc" takes 29 of them and "\x09" takes 31 to reach
    // 32 bytes.
    EXPECT_EQ(ed25519::x25519("abc", "\x09"), ed25519::x25519("abc" + std::string(29, '\0'), "\x09" + std::string(31, '\0')));
    const ed25519::Keypair short_seed = ed25519::keypair_from_seed("seed");
    EXPECT_EQ(short_seed.public_key, ed25519::keypair_from_seed("seed" + std::string(28, '\0')).public_key);
    // A secret key is filled up to 64 bytes: 10 are given and 54 zeros follow.
    EXPECT_EQ(ed25519::sign(short_seed.secret_key.substr(0, 10), "m"), ed25519::sign(short_seed.secret_key.substr(0, 10) + std::string(54, '\0'), "m"));
    EXPECT_TRUE(ed25519::verify(short_seed.public_key, "m", ed25519::sign(short_seed.secret_key, "m")));
}

TEST(X25519, ExportedKeypairAndCompute) {
    const Pval from16 = tavun_crypto_x25519_keypair(S("0123456789abcdef"));
    // The private key comes back already clamped. The 16 given bytes are followed by 15 zeros and
    // a last byte of 0x40, since clamping sets bit 254 and clears bit 255; the mask 0xF8 clears
    // the three lowest bits of byte 0.
    std::string want = std::string("0123456789abcdef") + std::string(15, '\0') + "\x40";
    want[0] = static_cast<char>(want[0] & 0xF8);
    EXPECT_EQ(hex(T(key_of(from16, "private"))), hex(want));
    const Pval from_empty = tavun_crypto_x25519_keypair(S(""));
    EXPECT_EQ(hex(T(key_of(from_empty, "private"))), hex(std::string(31, '\0') + "\x40"));
    // An absent argument and a null one both lead to a fresh key, so the two results must differ.
    const Pval a = tavun_crypto_x25519_keypair(Pval{0, TAVUN_T_ABSENT});
    const Pval b = tavun_crypto_x25519_keypair(value::null());
    EXPECT_NE(T(key_of(a, "private")), T(key_of(b, "private")));
    std::string nine(32, '\0');
    nine[0] = 9;
    // Multiplying the base point 9 by the private key must give the public key of the same pair.
    EXPECT_EQ(T(key_of(a, "public")), T(tavun_crypto_x25519_compute(key_of(a, "private"), S(nine))));
    // Both sides reach the same secret, each from its own private key and the other's public key.
    EXPECT_EQ(T(tavun_crypto_x25519_compute(key_of(a, "private"), key_of(b, "public"))),
              T(tavun_crypto_x25519_compute(key_of(b, "private"), key_of(a, "public"))));
    // The exported function wants exactly 32 bytes and answers null for 31, unlike
    // ed25519::x25519, which fills up with zeros.
    EXPECT_EQ(type_code(tavun_crypto_x25519_compute(S(std::string(31, 'a')), key_of(a, "public"))), TAVUN_T_NULL);
    EXPECT_EQ(type_code(tavun_crypto_x25519_compute(key_of(a, "private"), S(std::string(31, 'a')))), TAVUN_T_NULL);
}

TEST(Hex, EncodeAndTheLenientDecoder) {
    // The explicit length keeps the leading zero byte, at which a plain literal would end.
    EXPECT_EQ(ed25519::hex(std::string("\x00\xab", 2)), "00ab");
    EXPECT_EQ(ed25519::hex(""), "");
    // An empty optional means refused. An empty text is not refused: it decodes to an empty
    // string.
    struct Case {
        std::string text;
        std::optional<std::string> bytes;
    };
    // White space is cut from the ends first and an odd count of bytes is refused. A plus sign may
    // stand as the first character of a pair, so "+a" is 0x0a, but not as the second, so "a+"
    // fails. The literal with U+3000 is split in two because "\x8001" would be read as a single
    // escape.
    const std::vector<Case> cases = {
        {" 0aFF ", std::string("\x0a\xff", 2)}, {"abc", std::nullopt},        {"+a", std::string("\x0a", 1)},
        {"0g", std::nullopt},                   {"0\xc3\xa9", std::nullopt}, {"", std::string()},
        {"\xe3\x80\x80" "01\xc2\xa0", std::string("\x01", 1)},  // U+3000 and U+00A0 at the ends
        {"a+", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ed25519::unhex(c.text), c.bytes);
    }
}

}  // namespace
