// P-256: the RFC 6979 A.2.5 signatures (P-256 with SHA-256; the nonce is
// always drawn with HMAC-SHA-256, so other digests give other, equally valid
// signatures than the RFC lists for them), keys written by the openssl command
// in four forms, signatures checked in both directions against openssl dgst
// and pkeyutl, ECDH against Python's cryptography package, and the strict
// DER signature reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "p256/p256.h"
#include "crypto/digest.h"
#include "stdlib_sec/rsa.h"
#include "tools.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"

using namespace tavun;
namespace sec = tavun::stdlib_sec;
using pkey_test::hex;
using pkey_test::path;
using pkey_test::read_file;
using pkey_test::run;
using pkey_test::run_ok;
using pkey_test::unhex;

namespace {

Pval S(std::string_view s) { return value::from_str(s); }
Pval I(int64_t i) { return value::integer(i); }
std::string T(Pval v) { return std::string(value::string_bytes(v)); }
// Reads a list by index without a warning. The result of openssl_sign below is such a list, with
// the signature at 0 and the success flag at 1.
Pval at(Pval list, int64_t i) { return tavun_array_get_quiet(list, I(i)); }

// The order n of the group, with the high byte first. Usable private scalars run from 1 to n - 1.
const std::string N_HEX = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
// The private key of the RFC's example, followed by the coordinates of its public point.
const std::string RFC_D = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
const std::string RFC_X = "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6";
const std::string RFC_Y = "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";

// ECDSA with P-256 uses the leftmost 32 bytes of a digest: a SHA-384 digest of 48 bytes would lose
// its last 16. A shorter digest is returned as it is, without padding.
std::string fit(std::string h) {
    if (h.size() > 32) h.resize(32);
    return h;
}

TEST(P256, Rfc6979SignaturesAndTheirVerification) {
    // public_key returns x and y in a row, 64 bytes without the 04 byte that marks an uncompressed
    // point.
    EXPECT_EQ(hex(*p256::public_key(unhex(RFC_D))), RFC_X + RFC_Y);
    struct Case {
        const char* digest;
        const char* message;
        const char* r;
        const char* s;
    };
    const std::vector<Case> cases = {
        {"sha256", "sample", "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716",
         "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"},
        {"sha256", "test", "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367",
         "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.digest) + " " + c.message);
        const std::string h = fit(*crypto::digest(c.digest, c.message));
        const std::optional<std::string> rs = p256::sign_hash(unhex(RFC_D), h);
        ASSERT_TRUE(rs);
        // sign_hash gives r and s at a fixed width of 32 bytes each, so the cut at 32 holds for
        // small values too.
        EXPECT_EQ(hex(rs->substr(0, 32)), c.r);
        EXPECT_EQ(hex(rs->substr(32)), c.s);
        EXPECT_TRUE(p256::verify_hash(unhex(RFC_X), unhex(RFC_Y), h, unhex(c.r), unhex(c.s)));
        // A sign byte in front is the same value; a changed hash is not.
        EXPECT_TRUE(p256::verify_hash(unhex(RFC_X), unhex(RFC_Y), h, std::string(1, '\0') + unhex(c.r), unhex(c.s)));
        std::string other = h;
        other[0] ^= 1;
        EXPECT_FALSE(p256::verify_hash(unhex(RFC_X), unhex(RFC_Y), other, unhex(c.r), unhex(c.s)));
    }
}

TEST(P256, DegenerateScalarsAndSignatureHalves) {
    const std::string n = unhex(N_HEX);
    std::string n_plus_1 = n;
    // The last byte of n is 0x51, so adding 1 gives 0x52 and needs no carry.
    n_plus_1[31] = static_cast<char>(n_plus_1[31] + 1);
    EXPECT_FALSE(p256::public_key(std::string(32, '\0')));
    // n is zero modulo n and has no public point, just like the zero key above. The result is an
    // empty optional in both cases.
    EXPECT_FALSE(p256::public_key(n));
    std::string one(32, '\0');
    one[31] = 1;
    // A scalar above n is reduced and not refused: n + 1 acts as 1, whose public point is the
    // generator.
    EXPECT_EQ(p256::public_key(n_plus_1), p256::public_key(one));
    EXPECT_EQ(hex(p256::public_key(one)->substr(0, 32)), "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296");
    const std::string h = fit(*crypto::digest("sha256", "m"));
    EXPECT_FALSE(p256::sign_hash(std::string(32, '\0'), h));
    EXPECT_FALSE(p256::sign_hash(n, h));
    const std::string rs = *p256::sign_hash(unhex(RFC_D), h);
    // The nonce is derived from the key and the hash and not drawn at random, so signing again
    // gives the same bytes.
    EXPECT_EQ(rs, *p256::sign_hash(unhex(RFC_D), h));  // deterministic
    const std::string x = unhex(RFC_X), y = unhex(RFC_Y), r = rs.substr(0, 32), s = rs.substr(32);
    const std::string zero(32, '\0');
    struct Case {
        const char* name;
        std::string r, s;
    };
    // Both halves must lie between 1 and n - 1, so 0 and n are the nearest values outside. The
    // last case has a non-zero byte in front of 32 others and is therefore at least 2^256, while a
    // leading zero byte is accepted in the test above.
    for (const Case& c : std::vector<Case>{{"r = 0", zero, s}, {"s = 0", r, zero}, {"r = n", n, s}, {"s = n", r, n},
                                           {"r of 33 significant bytes", "\x01" + r, s}}) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(p256::verify_hash(x, y, h, c.r, c.s));
    }
    // A point off the curve is refused.
    std::string bad_y = y;
    // For a given x just two values of y are on the curve, y and p - y, so the neighbouring value
    // is not.
    bad_y[31] ^= 1;
    EXPECT_FALSE(p256::verify_hash(x, bad_y, h, r, s));
    // A hash at or above n is reduced once.
    const std::string big_hash(32, '\xff');
    const std::string sig = *p256::sign_hash(unhex(RFC_D), big_hash);
    EXPECT_TRUE(p256::verify_hash(x, y, big_hash, sig.substr(0, 32), sig.substr(32)));
    // The keys are random, so several are drawn. Both hex strings have 64 lower-case digits, which
    // makes the string comparison with N_HEX a numeric one.
    for (int i = 0; i < 8; ++i) {
        const std::string d = p256::generate_key();
        ASSERT_EQ(d.size(), 32u);
        EXPECT_NE(d, zero);
        EXPECT_LT(hex(d), N_HEX);
    }
}

TEST(P256, DerSignaturesAreWrittenMinimallyAndReadStrictly) {
    // The top bit of r80 is set, so DER needs a zero byte in front to keep the number positive: 33
    // bytes, length 0x21. With its header that is 35 bytes, and the 3 bytes of small (02 01 05)
    // bring the sequence to 38, or 0x26.
    const std::string r80 = std::string("\x80") + std::string(31, '\x11');
    const std::string small = std::string(31, '\0') + "\x05";
    EXPECT_EQ(hex(p256::der_signature(r80, small)), "3026022100" + hex(r80) + "020105");
    // Zero keeps one 00 byte, because a DER integer may not be empty.
    EXPECT_EQ(hex(p256::der_signature(std::string(32, '\0'), small)), "3006020100020105");
    const std::string good = p256::der_signature(r80, small);
    const auto parsed = p256::parse_der_signature(good);
    ASSERT_TRUE(parsed);
    // The halves come back as they stand in the DER, 33 bytes for r and 1 for s, so a caller must
    // not count on a width of 32.
    EXPECT_EQ(hex(parsed->first), "00" + hex(r80));
    EXPECT_EQ(hex(parsed->second), "05");
    struct Case {
        const char* name;
        std::string der;
    };
    // Departure: a reader that ignores trailing bytes or accepts BER lengths
    // and padded integers lets one signature take many encodings; only the
    // distinguished encoding is accepted.
    const std::vector<Case> refused = {
        {"trailing byte", unhex("3006020101020105") + std::string(1, '\0')},
        {"three integers", unhex("3009020101020105020107")},
        {"integer of 34 bytes", unhex("3026022200") + std::string(33, '\x01') + unhex("020105")},
        {"outer tag not SEQUENCE", unhex("3106020101020105")},
        {"long-form length", unhex("308106020101020105")},
        {"padded integer", unhex("300702020001020105")},
        {"negative integer", unhex("3006020181020105")},
        {"empty integer", unhex("30050200020105")},
        {"length past the end", unhex("3008020101020105")},
        {"not an integer", unhex("3006040101020105")},
        {"empty", ""},
    };
    // Valid input would be 30 06 02 01 01 02 01 05, that is r = 1 and s = 5. The long form writes
    // its length as 81 06, the padded integer writes 1 as 00 01, and the negative one has the
    // content byte 81, whose top bit is set.
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(p256::parse_der_signature(c.der));
    }
}

// A P-256 key in four files made by the openssl command.
struct EcKeys {
    // The PEM texts: two private forms, the bare public key and a self-signed certificate that
    // carries it.
    std::string sec1, pkcs8, spki, cert;
    // False when one of the openssl commands failed. The tests assert it first, as the texts would
    // otherwise be incomplete.
    bool ok = false;
};

const EcKeys& ec_keys() {
    // Built at the first call and then shared, so the tests work on one key. The files stay on
    // disk, and later commands name ec1.pem and ecpub.pem directly, so ec_keys() has to be called
    // before them.
    static const EcKeys k = [] {
        EcKeys e;
        // ec1.pem comes first because the other three commands read it; && stops at the first
        // failure.
        e.ok = run_ok("openssl ecparam -name prime256v1 -genkey -noout -out ec1.pem") &&
               run_ok("openssl pkey -in ec1.pem -out ec8.pem") && run_ok("openssl pkey -in ec1.pem -pubout -out ecpub.pem") &&
               run_ok("openssl req -new -x509 -key ec1.pem -subj /CN=e -days 2 -out eccert.pem");
        e.sec1 = read_file(path("ec1.pem"));
        e.pkcs8 = read_file(path("ec8.pem"));
        e.spki = read_file(path("ecpub.pem"));
        e.cert = read_file(path("eccert.pem"));
        return e;
    }();
    return k;
}

TEST(P256Pem, TheFourFormsOfOneKeyAgree) {
    REQUIRE_OPENSSL();
    ASSERT_TRUE(ec_keys().ok);
    const std::optional<p256::PemKey> sec1 = p256::parse_pem(ec_keys().sec1);
    ASSERT_TRUE(sec1);
    EXPECT_TRUE(sec1->is_private);
    // The point stored in the file must be the one that belongs to d, here computed anew.
    EXPECT_EQ(*p256::public_key(sec1->d), sec1->x + sec1->y);
    // openssl's own text of the public point: 04 x y.
    const std::string text = run("openssl ec -in ec1.pem -pubout -outform DER 2>/dev/null | tail -c 64 | od -An -tx1 | tr -d ' \\n'");
    // The DER form of a public key ends with the uncompressed point, so its last 64 bytes are x
    // and y without the 04 byte.
    EXPECT_EQ(hex(sec1->x + sec1->y), text);
    for (const std::string* other : {&ec_keys().pkcs8, &ec_keys().spki, &ec_keys().cert}) {
        const std::optional<p256::PemKey> k = p256::parse_pem(*other);
        ASSERT_TRUE(k);
        EXPECT_EQ(k->x, sec1->x);
        EXPECT_EQ(k->y, sec1->y);
        // The loop runs over pointers, so the address tells which text is at hand: of these three,
        // PKCS#8 alone holds the private key.
        EXPECT_EQ(k->is_private, other == &ec_keys().pkcs8);
        if (k->is_private) {
            EXPECT_EQ(k->d, sec1->d);
        }
    }
    // A SEC 1 key without its public point gets it computed from d.
    ASSERT_TRUE(run_ok("openssl ec -in ec1.pem -no_public -out ecnopub.pem"));
    const std::optional<p256::PemKey> nopub = p256::parse_pem(read_file(path("ecnopub.pem")));
    ASSERT_TRUE(nopub);
    EXPECT_EQ(nopub->x + nopub->y, sec1->x + sec1->y);
    // Other curves, compressed points, encrypted keys and text without a BEGIN line are refused.
    ASSERT_TRUE(run_ok("openssl ecparam -name secp384r1 -genkey -noout -out ec384.pem"));
    ASSERT_TRUE(run_ok("openssl ec -in ec1.pem -pubout -conv_form compressed -out eccomp.pem"));
    ASSERT_TRUE(run_ok("openssl pkcs8 -topk8 -in ec1.pem -passout pass:pw -out ecenc.pem"));
    for (const char* f : {"ec384.pem", "eccomp.pem", "ecenc.pem"}) {
        SCOPED_TRACE(f);
        EXPECT_FALSE(p256::parse_pem(read_file(path(f))));
    }
    // Drops everything up to the first newline. The base64 body and the END line remain, and they
    // must not be enough.
    std::string no_begin = ec_keys().spki.substr(ec_keys().spki.find('\n') + 1);
    EXPECT_FALSE(p256::parse_pem(no_begin));
}

// Departure: the key functions (openssl_pkey_get_details, _get_private,
// _get_public) report P-256 keys as well as RSA ones, since openssl_sign and
// openssl_verify take them; the details are php-cli's for an EC key.
TEST(P256Pem, KeyFunctionsTakeP256Keys) {
    REQUIRE_OPENSSL();
    ASSERT_TRUE(ec_keys().ok);
    const p256::PemKey k = *p256::parse_pem(ec_keys().sec1);
    struct Case {
        const char* name;
        std::string text;
        bool is_private;
    };
    for (const Case& c : std::vector<Case>{{"SEC 1", ec_keys().sec1, true}, {"PKCS#8", ec_keys().pkcs8, true},
                                           {"SubjectPublicKeyInfo", ec_keys().spki, false}, {"certificate", ec_keys().cert, false}}) {
        SCOPED_TRACE(c.name);
        const Pval details = sec::openssl_pkey_get_details(S(c.text));
        EXPECT_EQ(value::to_int(tavun_array_get_quiet(details, S("bits"))), 256);
        EXPECT_EQ(value::to_int(tavun_array_get_quiet(details, S("type"))), 3);
        const Pval ec = tavun_array_get_quiet(details, S("ec"));
        EXPECT_EQ(T(tavun_array_get_quiet(ec, S("curve_name"))), "prime256v1");
        // The coordinates are raw bytes and not hex, just as PemKey holds them.
        EXPECT_EQ(T(tavun_array_get_quiet(ec, S("x"))), k.x);
        EXPECT_EQ(T(tavun_array_get_quiet(ec, S("y"))), k.y);
        // The entry d is there for the two private forms and is missing for the public key and the
        // certificate.
        EXPECT_EQ(tavun_array_isset(ec, S("d")), c.is_private);
        // A text without a private part gets a boolean as its answer instead of a key.
        EXPECT_EQ(type_code(sec::openssl_pkey_get_private(S(c.text))) == TAVUN_T_BOOL, !c.is_private);
        // The given text comes back unchanged for all four forms, so a private key passed in is
        // not turned into a public one.
        EXPECT_EQ(T(sec::openssl_pkey_get_public(S(c.text))), c.text);
    }
}

TEST(P256Openssl, SignaturesVerifyInBothDirections) {
    REQUIRE_OPENSSL();
    ASSERT_TRUE(ec_keys().ok);
    const std::string data = "ecdsa payload \x01\x02";
    pkey_test::write_file(path("ecdata.bin"), data);
    // The three digests cover the ways a hash can meet a 32-byte order: SHA-256 fits, SHA-384 has
    // 48 bytes and is cut, and SHA-1 has 20 and is shorter.
    for (const char* digest : {"sha256", "sha384", "sha1"}) {
        SCOPED_TRACE(digest);
        const Pval signed_ = sec::openssl_sign(S(data), S(ec_keys().sec1), S(digest));
        ASSERT_TRUE(value::is_truthy(at(signed_, 1)));
        pkey_test::write_file(path("ecsig.ours"), T(at(signed_, 0)));
        // The signatures of the two sides are verified and not compared, since many valid
        // signatures exist for one key and message.
        EXPECT_TRUE(run_ok(std::string("openssl dgst -") + digest + " -verify ecpub.pem -signature ecsig.ours ecdata.bin"));
        ASSERT_TRUE(run_ok(std::string("openssl dgst -") + digest + " -sign ec1.pem -out ecsig.theirs ecdata.bin"));
        const std::string theirs = read_file(path("ecsig.theirs"));
        // A private key serves for verifying as well, because its public point can be had from it.
        for (const std::string* key : {&ec_keys().spki, &ec_keys().cert, &ec_keys().sec1, &ec_keys().pkcs8})
            EXPECT_EQ(value::to_int(sec::openssl_verify(S(data), S(theirs), S(*key), S(digest))), 1);
        // A signature that does not match is an ordinary answer, 0.
        EXPECT_EQ(value::to_int(sec::openssl_verify(S(data + "!"), S(theirs), S(ec_keys().spki), S(digest))), 0);
    }
    // pkeyutl signs a raw SHA-256 digest.
    pkey_test::write_file(path("ecdgst.bin"), *crypto::digest("sha256", data));
    ASSERT_TRUE(run_ok("openssl pkeyutl -sign -inkey ec1.pem -in ecdgst.bin -out ecsig.pk"));
    // The digest is chosen by the integer 7 here instead of by name. It has to select SHA-256, or
    // the signature over ecdgst.bin would not verify.
    EXPECT_EQ(value::to_int(sec::openssl_verify(S(data), S(read_file(path("ecsig.pk"))), S(ec_keys().spki), I(7))), 1);
    const Pval mine = sec::openssl_sign(S(data), S(ec_keys().pkcs8), I(7));
    pkey_test::write_file(path("ecsig.mine"), T(at(mine, 0)));
    EXPECT_TRUE(run_ok("openssl pkeyutl -verify -pubin -inkey ecpub.pem -in ecdgst.bin -sigfile ecsig.mine"));
    // The same key and data always sign alike.
    EXPECT_EQ(T(at(mine, 0)), T(at(sec::openssl_sign(S(data), S(ec_keys().pkcs8), I(7)), 0)));
    // Answers of the EC path: invalid DER is 0, an unknown digest false (as
    // php-cli answers), a public key cannot sign.
    pkey_test::Warnings w;
    EXPECT_EQ(value::to_int(sec::openssl_verify(S(data), S("not der"), S(ec_keys().spki), I(7))), 0);
    const Pval unknown = sec::openssl_verify(S(data), S(T(at(mine, 0))), S(ec_keys().spki), S("md4"));
    // The type is checked too, because false turned into an integer is 0 and would look like the
    // answer for a bad signature.
    EXPECT_TRUE(type_code(unknown) == TAVUN_T_BOOL && !value::is_truthy(unknown));
    EXPECT_EQ(type_code(at(sec::openssl_sign(S(data), S(ec_keys().spki), I(7)), 0)), TAVUN_T_NULL);
    // Exactly two warnings, in the order of the calls: the malformed DER above adds none. Moving
    // the calls, or making w after them, changes this text.
    EXPECT_EQ(w.joined(), "openssl_verify(): Unknown digest algorithm | openssl_sign(): Supplied key param cannot be coerced into a private key");
}

TEST(P256Ecdh, SharedSecretsAgreeWithPythonCryptography) {
    REQUIRE_CRYPTOGRAPHY();
    // Both sides make new keys in each round, so three rounds check three unrelated pairs.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::string d = p256::generate_key();
        // q is x and y in a row. The script puts 04 in front, as Python expects for an
        // uncompressed point, and cuts that byte from its own point with [1:], so both sides
        // exchange 64 bytes.
        const std::string q = *p256::public_key(d);
        // Python makes its own key, prints its public point and the shared x of its key and ours.
        const std::string script =
            "from cryptography.hazmat.primitives.asymmetric import ec\n"
            "from cryptography.hazmat.primitives import serialization as s\n"
            "k = ec.generate_private_key(ec.SECP256R1())\n"
            "peer = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), bytes.fromhex('04" + hex(q) + "'))\n"
            "print(k.public_key().public_bytes(s.Encoding.X962, s.PublicFormat.UncompressedPoint)[1:].hex())\n"
            "print(k.exchange(ec.ECDH(), peer).hex())\n";
        pkey_test::write_file(path("ecdh.py"), script);
        const std::string out = run("python3 ecdh.py");
        const size_t nl = out.find('\n');
        // Without a newline the script did not print its first line, and the cuts below would have
        // nothing to work on.
        ASSERT_NE(nl, std::string::npos);
        const std::string their_q = unhex(out.substr(0, nl));
        // The second line is the shared secret; trim takes off the newline that print adds.
        const std::string their_shared = pkey_test::trim(out.substr(nl + 1));
        const std::optional<std::string> ours = p256::ecdh(d, their_q.substr(0, 32), their_q.substr(32));
        ASSERT_TRUE(ours);
        // The shared secret is the bare x coordinate of the common point, with no hash applied on
        // either side.
        EXPECT_EQ(hex(*ours), their_shared);
    }
    // Invalid peers: a coordinate equal to p, a point off the curve.
    const std::string d = p256::generate_key();
    // The field prime p. Coordinates run from 0 to p - 1, so p is the smallest value out of range.
    const std::string p = unhex("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
    EXPECT_FALSE(p256::ecdh(d, p, unhex(RFC_Y)));
    std::string off = unhex(RFC_Y);
    // The changed y is still below p, so the range check lets it pass and the curve equation has
    // to refuse the point.
    off[0] ^= 0x40;
    EXPECT_FALSE(p256::ecdh(d, unhex(RFC_X), off));
}

}  // namespace
