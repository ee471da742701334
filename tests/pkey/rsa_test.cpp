// RSA keys, signatures and encryption against the openssl command: one key
// in every form the reader takes, signatures checked in both directions,
// the -1 / 0 / false answers of openssl_verify, the PKCS#1 size limits, and
// the big-number arithmetic against Python.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stdlib_sec/bignum.h"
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

namespace {

// Stands for an argument the caller left out. It has its own type code, so it differs from a null:
// as an algorithm it selects SHA-1 below, and as a padding it selects PKCS#1.
const Pval ABSENT{0, TAVUN_T_ABSENT};
Pval S(std::string_view s) { return value::from_str(s); }
Pval I(int64_t i) { return value::integer(i); }
std::string T(Pval v) { return std::string(value::string_bytes(v)); }
Pval at(Pval list, int64_t i) { return tavun_array_get_quiet(list, I(i)); }
Pval key_of(Pval a, std::string_view k) { return tavun_array_get_quiet(a, S(k)); }
// Checks the type before the value, so that null, 0 or an empty string does not pass for false.
// The verify tests depend on this, because there 0 and false are different answers.
bool is_false(Pval v) { return type_code(v) == TAVUN_T_BOOL && !value::is_truthy(v); }

// One 2048-bit key in every form, written by the openssl command.
struct KeySet {
    // PEM texts, except modulus_hex. All but small_key are forms of the one 2048-bit key;
    // small_key is a separate 512-bit key for the cases where a digest no longer fits.
    std::string pkcs8, pkcs1, spki, rsa_public, cert_v3, cert_v1, small_key, modulus_hex;
    bool ok = false;
};

// Runs the openssl commands on the first call and hands out the same set afterwards, so the slow
// key generation happens once per process. The files stay in use: later tests pass k.pem and
// pub.pem to openssl by name, so they need this call to have run first.
const KeySet& keys() {
    static const KeySet ks = [] {
        KeySet k;
        // The order matters, since the chain stops at the first failure and the later commands
        // read k.pem, and the last certificate also needs r.csr. The commands use bare file names
        // while the reads below go through path(), so both must mean the same directory.
        k.ok = run_ok("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out k.pem") &&
               run_ok("openssl rsa -in k.pem -traditional -out k1.pem") && run_ok("openssl rsa -in k.pem -pubout -out pub.pem") &&
               run_ok("openssl rsa -in k.pem -RSAPublicKey_out -out rpub.pem") &&
               run_ok("openssl req -new -x509 -key k.pem -subj /CN=t -days 2 -out c3.pem") &&
               run_ok("openssl req -new -key k.pem -subj /CN=t -out r.csr") &&
               run_ok("openssl x509 -req -in r.csr -signkey k.pem -days 2 -out c1.pem") &&
               run_ok("openssl genrsa -out k512.pem 512");
        k.pkcs8 = read_file(path("k.pem"));
        k.pkcs1 = read_file(path("k1.pem"));
        k.spki = read_file(path("pub.pem"));
        k.rsa_public = read_file(path("rpub.pem"));
        k.cert_v3 = read_file(path("c3.pem"));
        k.cert_v1 = read_file(path("c1.pem"));
        k.small_key = read_file(path("k512.pem"));
        // openssl prints "Modulus=" and upper-case hex digits, and the part after the equals sign
        // is kept. This is why the tests pass their own hex through upper() before comparing.
        const std::string m = pkey_test::trim(run("openssl rsa -in k.pem -noout -modulus"));
        k.modulus_hex = m.substr(m.find('=') + 1);
        return k;
    }();
    return ks;
}

// A macro and not a function because ASSERT_TRUE returns from the function it stands in, which has
// to be the test body itself. The check for openssl comes first, before keys() tries to run it.
#define REQUIRE_KEYS()                                   \
    REQUIRE_OPENSSL();                                   \
    ASSERT_TRUE(keys().ok) << "openssl key generation failed"

// Reads each form twice, through parse_rsa_key_text and through the openssl_pkey functions, and
// holds both to the modulus and exponent that openssl reports.
TEST(RsaKeys, EveryFormOfOneKeyGivesTheSameModulusAndExponent) {
    REQUIRE_KEYS();
    struct Form {
        const char* name;
        std::string text;
        bool is_private;
    };
    const std::vector<Form> forms = {{"PKCS#8", keys().pkcs8, true},       {"PKCS#1 private", keys().pkcs1, true},
                                     {"SubjectPublicKeyInfo", keys().spki, false}, {"PKCS#1 public", keys().rsa_public, false},
                                     {"certificate v3", keys().cert_v3, false}, {"certificate v1", keys().cert_v1, false}};
    for (const Form& f : forms) {
        SCOPED_TRACE(f.name);
        std::optional<sec::RsaKey> k = sec::parse_rsa_key_text(f.text);
        ASSERT_TRUE(k);
        // byte_length() asks for the shortest encoding, so the zero byte that DER puts before a
        // number with its top bit set must not show up here.
        EXPECT_EQ(pkey_test::upper(hex(sec::bignum_to_be(k->n, k->n.byte_length()))), keys().modulus_hex);
        // 0x010001 is 65537, the public exponent openssl uses when none is given.
        EXPECT_EQ(hex(sec::bignum_to_be(k->e, k->e.byte_length())), "010001");
        EXPECT_EQ(k->d.has_value(), f.is_private);
        const Pval details = sec::openssl_pkey_get_details(S(f.text));
        EXPECT_EQ(value::to_int(key_of(details, "bits")), 2048);
        // 0 is the value of PHP's OPENSSL_KEYTYPE_RSA.
        EXPECT_EQ(value::to_int(key_of(details, "type")), 0);
        const Pval rsa = key_of(details, "rsa");
        // 2048 bits are 256 bytes; a DER sign byte left in front would make it 257.
        EXPECT_EQ(T(key_of(rsa, "n")).size(), 256u);
        EXPECT_EQ(hex(T(key_of(rsa, "e"))), "010001");
        // get_private only for private forms; get_public returns the text as it is.
        EXPECT_EQ(is_false(sec::openssl_pkey_get_private(S(f.text))), !f.is_private);
        EXPECT_EQ(T(sec::openssl_pkey_get_public(S(f.text))), f.text);
    }
}

// Derives every variant from the one public key text, so a variant that reads must give the known
// modulus, and one that is refused differs from a readable text only by the change its name tells.
TEST(RsaKeys, PemTextVariantsReadTheSameAndEncryptedOrBrokenTextIsRefused) {
    REQUIRE_KEYS();
    const std::string& pem = keys().spki;
    std::string body;  // the Base64 alone
    // Walks the text line by line and keeps what does not start with five dashes. Each line, the
    // last one included, has to end in a newline, as openssl writes it, because the step to the
    // next line starts from the newline found.
    for (size_t s = 0; s < pem.size();) {
        size_t e = pem.find('\n', s);
        std::string line = pem.substr(s, e - s);
        if (line.rfind("-----", 0) != 0) body += line;
        s = e + 1;
    }
    std::string crlf;
    for (char c : pem) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    std::string encrypted = pem;
    // Only the BEGIN line changes, as find stops at the first match; 10 is the length of "PUBLIC
    // KEY".
    encrypted.replace(pem.find("PUBLIC KEY"), 10, "ENCRYPTED PUBLIC KEY");
    std::string broken = pem;
    // The fifth character of the first body line becomes one that is outside the Base64 alphabet,
    // while the length of the text stays the same.
    broken[pem.find('\n') + 5] = '*';
    // White space of any script inside the body lines: no-break space,
    // ideographic space, line separator, vertical tab; an invalid byte is
    // no white space and spoils the body.
    const size_t first_body = pem.find('\n') + 1;
    std::string unicode_spaces = pem;
    // The insertions go from the highest offset to the lowest. Each one shifts only the text
    // behind it, so the offsets 10 and 4 still count characters of the untouched line.
    unicode_spaces.insert(first_body + 20, "\xE3\x80\x80\v");
    unicode_spaces.insert(first_body + 10, "\xE2\x80\xA8");
    unicode_spaces.insert(first_body + 4, "\xC2\xA0");
    std::string invalid_byte = pem;
    // 0xC2 opens a two-byte UTF-8 sequence, but the next byte is a Base64 character and no
    // continuation byte, so the pair is not valid UTF-8.
    invalid_byte.insert(first_body + 4, "\xC2");
    struct Case {
        const char* name;
        std::string text;
        bool reads;
    };
    const std::vector<Case> cases = {
        {"bare Base64", body, true},           {"CRLF lines", crlf, true},
        {"comment line above", "AAAA\n" + pem, false},  // folded into the body: four more bytes before the key
        {"blank lines and spaces", "\n  \n" + pem + "\n\t\n", true},
        {"ENCRYPTED in the header", encrypted, false}, {"not Base64", broken, false},
        {"Unicode white space inside lines", unicode_spaces, true}, {"an invalid UTF-8 byte", invalid_byte, false},
        {"empty", "", false},                   {"truncated DER", "-----BEGIN PUBLIC KEY-----\nMIIBIjAN\n-----END PUBLIC KEY-----\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<sec::RsaKey> k = sec::parse_rsa_key_text(c.text);
        // An assertion and not an expectation, so that a wrong answer ends the test here; past it,
        // k holds a key exactly in the cases that are meant to read.
        ASSERT_EQ(k.has_value(), c.reads);
        if (k) {
            EXPECT_EQ(pkey_test::upper(hex(sec::bignum_to_be(k->n, k->n.byte_length()))), keys().modulus_hex);
        }
    }
}

// Encrypted PKCS#8 keys written by the openssl command in each PBES2 form it
// offers with AES: openssl_pkey_get_private opens each with its passphrase
// to the text "openssl pkcs8" decrypts it to, and gives false for a wrong
// passphrase, none, or a cipher outside AES-CBC.
TEST(RsaKeys, EncryptedKeysOpenWithTheirPassphrase) {
    REQUIRE_KEYS();
    // The shared set holds RSA keys only, so the EC key is made here. It shows that opening an
    // encrypted key does not depend on the key inside being RSA.
    ASSERT_TRUE(run_ok("openssl ecparam -name prime256v1 -genkey -noout -out eck.pem"));
    struct Case {
        const char* name;
        const char* key;
        const char* options;
        bool opens;
    };
    const Case cases[] = {
        {"aes-256-cbc, HMAC-SHA-256", "k.pem", "-v2 aes-256-cbc", true},
        {"aes-128-cbc, HMAC-SHA-1", "k.pem", "-v2 aes-128-cbc -v2prf hmacWithSHA1", true},
        {"aes-192-cbc, HMAC-SHA-512, 5000 rounds", "k.pem", "-v2 aes-192-cbc -v2prf hmacWithSHA512 -iter 5000", true},
        {"aes-256-cbc, HMAC-SHA-384", "k.pem", "-v2 aes-256-cbc -v2prf hmacWithSHA384", true},
        {"an EC key, aes-256-cbc", "eck.pem", "-v2 aes-256-cbc", true},
        {"des3", "k.pem", "-v2 des3", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own pair of files, so the output of an earlier case cannot be taken
        // for that of a later one.
        const std::string enc = "enc" + std::to_string(n) + ".pem", plain = "plain" + std::to_string(n) + ".pem";
        n++;
        ASSERT_TRUE(run_ok("openssl pkcs8 -topk8 -in " + std::string(c.key) + " " + c.options +
                           " -passout pass:secret -out " + enc));
        // openssl's own decryption is the expected text. The comparison below is byte for byte, so
        // our PEM output must match it in label, line length and final newline as well as in the
        // key.
        ASSERT_TRUE(run_ok("openssl pkcs8 -in " + enc + " -passin pass:secret -out " + plain));
        const std::string text = read_file(path(enc));
        const Pval opened = sec::openssl_pkey_get_private_passphrase(S(text), S("secret"));
        if (c.opens) {
            ASSERT_EQ(type_code(opened), TAVUN_T_STRING);
            EXPECT_EQ(T(opened), read_file(path(plain)));
        } else {
            EXPECT_TRUE(is_false(opened));
        }
        // These three hold for every case, the one with the unsupported cipher included: a wrong
        // passphrase, a null one, and the function that takes none all give false.
        EXPECT_TRUE(is_false(sec::openssl_pkey_get_private_passphrase(S(text), S("wrong"))));
        EXPECT_TRUE(is_false(sec::openssl_pkey_get_private_passphrase(S(text), value::null())));
        EXPECT_TRUE(is_false(sec::openssl_pkey_get_private(S(text))));
    }
    // A key that is not encrypted ignores the passphrase.
    EXPECT_EQ(T(sec::openssl_pkey_get_private_passphrase(S(keys().pkcs8), S("secret"))), keys().pkcs8);
}

// Departure: a key is read as RSA only under the rsaEncryption identifier,
// where a reader could take the RSA fields whatever the identifier says (a
// key under another identifier is not meant for PKCS#1 v1.5 signing and
// encryption). The public and the PKCS#8 private key of the openssl command,
// with their identifier 1.2.840.113549.1.1.1 changed to another of the same
// length, are read by openssl, the oracle, and by our reader alike.
TEST(RsaKeys, OnlyTheRsaEncryptionIdentifierReadsAsRsa) {
    REQUIRE_KEYS();
    ASSERT_TRUE(run_ok("openssl rsa -in k.pem -pubout -outform DER -out pub.der") &&
                run_ok("openssl pkcs8 -topk8 -nocrypt -in k.pem -outform DER -out k8.der"));
    // Tag 06, length 09, then the nine bytes of the identifier. The last byte is its final number,
    // so changing that byte alone leaves every DER length around it correct and the file well
    // formed.
    const std::string RSA_ENCRYPTION = pkey_test::unhex("06092a864886f70d010101");
    struct Case {
        const char* name;
        char last;  // the identifier's last byte
        bool reads;
    };
    const std::vector<Case> cases = {
        {"rsaEncryption", '\x01', true},
        {"sha1WithRSAEncryption, a signature algorithm", '\x05', false},
        {"RSAES-OAEP", '\x07', false},
        {"RSASSA-PSS with rsaEncryption's NULL parameters", '\x0a', false},
    };
    struct Form {
        const char* der;
        const char* label;
        const char* openssl_read;
    };
    for (const Form& f : {Form{"pub.der", "PUBLIC KEY", "openssl pkey -pubin -inform DER -noout -in "},
                          Form{"k8.der", "PRIVATE KEY", "openssl pkey -inform DER -noout -in "}}) {
        const std::string der = read_file(path(f.der));
        // Within this loop the name hides the at() helper defined above; here it is the offset of
        // the identifier in the DER bytes.
        const size_t at = der.find(RSA_ENCRYPTION);
        ASSERT_NE(at, std::string::npos) << f.der;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(f.label) + ", " + c.name);
            // Starts again from the untouched bytes for each case, so changes do not add up.
            std::string changed = der;
            changed[at + RSA_ENCRYPTION.size() - 1] = c.last;
            pkey_test::write_file(path("x.der"), changed);
            // The exit status of openssl is held to the same column as our reader, so the table
            // itself is checked: the test fails if openssl and the expected answer ever part.
            EXPECT_EQ(run_ok(f.openssl_read + std::string("x.der")), c.reads) << "openssl";
            ASSERT_TRUE(run_ok("openssl base64 -in x.der -out x.b64"));
            const std::string pem = "-----BEGIN " + std::string(f.label) + "-----\n" + read_file(path("x.b64")) +
                                    "-----END " + f.label + "-----\n";
            EXPECT_EQ(sec::parse_rsa_key_text(pem).has_value(), c.reads) << "ours";
        }
    }
}

TEST(RsaKeys, FileNamesAreReadByTheTwoGetFunctionsOnly) {
    REQUIRE_KEYS();
    const Pval got = sec::openssl_pkey_get_private(S("file://" + path("k.pem")));
    EXPECT_EQ(T(got), keys().pkcs8);
    EXPECT_TRUE(is_false(sec::openssl_pkey_get_private(S("file://" + path("missing.pem")))));
    EXPECT_TRUE(is_false(sec::openssl_pkey_get_private(S("file://" + path("pub.pem")))));
    EXPECT_TRUE(is_false(sec::openssl_pkey_get_details(S("file://" + path("k.pem")))));
}

// The limit is on the number and not on its length: the modulus itself is refused in both
// directions, while n - 1 and a 301-byte input of small value pass.
TEST(RsaPrimitive, InputAtOrAboveTheModulusIsRefusedAndPrivateUndoesPublic) {
    REQUIRE_KEYS();
    const sec::RsaKey k = *sec::parse_rsa_key_text(keys().pkcs8);
    const std::string n = sec::bignum_to_be(k.n, 256);
    EXPECT_FALSE(sec::rsa_apply(k, n, false));
    EXPECT_FALSE(sec::rsa_apply(k, n, true));
    std::string below = n;
    // n - 1 is the largest input allowed. An RSA modulus is odd, so its last byte is at least 1
    // and the subtraction needs no borrow.
    below[255] = static_cast<char>(below[255] - 1);
    // The last input is 300 zero bytes and an "x", longer than the 256-byte modulus but with the
    // value 0x78.
    for (const std::string& m : {std::string("\x01", 1), std::string("hello"), below, std::string(300, '\0') + "x"}) {
        std::optional<std::string> c = sec::rsa_apply(k, m, false);
        ASSERT_TRUE(c);
        // The result is filled up to the full modulus length even when the number is small, as for
        // 1, whose power is 1 again.
        EXPECT_EQ(c->size(), 256u);
        std::optional<std::string> back = sec::rsa_apply(k, *c, true);
        ASSERT_TRUE(back);
        // Both sides go through a number and back to 256 bytes, because the inputs differ in
        // length and their leading zeros carry no meaning.
        EXPECT_EQ(sec::bignum_to_be(sec::bignum_from_be(*back), 256), sec::bignum_to_be(sec::bignum_from_be(m), 256));
    }
    // A key read from a public form has no d, so the private operation has nothing to work with
    // and is refused.
    const sec::RsaKey pub = *sec::parse_rsa_key_text(keys().spki);
    EXPECT_FALSE(sec::rsa_apply(pub, "x", true));
    // Keys whose arithmetic would run unbounded are refused at once.
    sec::RsaKey long_exponent = k;
    // 257 bytes, one more than the modulus has: 256 * 8 + 2 = 2050 bits against 2048.
    long_exponent.e = sec::bignum_from_be(std::string(257, '\x03'));
    EXPECT_FALSE(sec::rsa_apply(long_exponent, "x", false));
    sec::RsaKey long_d = k;
    // An exponent of one mebibyte, about eight million bits, each of which would cost at least a
    // squaring.
    long_d.d = sec::bignum_from_be(std::string(1 << 20, '\x05'));
    EXPECT_FALSE(sec::rsa_apply(long_d, "x", true));
    sec::RsaKey huge = k;
    // One byte above the size limit. The last byte keeps the number odd, since mont_context
    // refuses an even modulus on other grounds and the case would then not show the size check.
    huge.n = sec::bignum_from_be(std::string(sec::RSA_MAX_MODULUS_BITS / 8, '\xff') + "\x01");
    huge.e = sec::bignum_from_be("\x03");
    EXPECT_FALSE(sec::rsa_apply(huge, "x", false));
}

// Compares the private operation with mod_exp_public, which computes the same power directly from
// d. Blinding by r^e turns m^d into m^d * r^(e*d), and dividing by r gives m^d only if e and d
// belong together, so the second half replaces d to show that the result does not rest on that.
TEST(RsaPrimitive, BlindedPrivatePowerEqualsThePlainOneEvenForAnInconsistentKey) {
    REQUIRE_KEYS();
    sec::RsaKey k = *sec::parse_rsa_key_text(keys().pkcs8);
    // Taking the value without a test is allowed because the modulus of an RSA key is odd, and so
    // has a Montgomery context.
    const sec::MontContext ctx = *sec::mont_context(k.n);
    const sec::BigNum m = sec::bignum_from_be("some message bytes");
    EXPECT_EQ(sec::bignum_to_be(sec::bignum_from_be(*sec::rsa_apply(k, "some message bytes", true)), 256),
              sec::bignum_to_be(sec::mod_exp_public(ctx, m, *k.d), 256));
    // A d that does not belong to e: the result is still m^d.
    k.d = sec::bignum_from_be("\x12\x34\x56\x78\x9a");
    EXPECT_EQ(sec::bignum_to_be(sec::bignum_from_be(*sec::rsa_apply(k, "some message bytes", true)), 256),
              sec::bignum_to_be(sec::mod_exp_public(ctx, m, *k.d), 256));
}

// Signs and verifies each digest both ways: openssl checks our signature, and openssl_verify
// checks the one openssl made.
TEST(RsaSignatures, SignaturesMatchOpensslDgstInBothDirections) {
    REQUIRE_KEYS();
    const std::string data = "The quick brown fox\n\x00\xff";
    pkey_test::write_file(path("data.bin"), data);
    struct Case {
        const char* digest;  // openssl dgst option
        Pval algorithm;
    };
    // The numbers are PHP's OPENSSL_ALGO constants, and an absent algorithm means SHA-1. SHA-256
    // appears in several spellings because names are taken in either letter case, with the RSA-
    // prefix or with the WithRSAEncryption ending; the SHA-512 row adds a hyphen inside the name.
    const std::vector<Case> cases = {{"md5", I(2)},       {"sha1", ABSENT},       {"sha1", I(1)},
                                     {"sha224", I(6)},    {"sha256", I(7)},       {"sha256", S("sha256")},
                                     {"sha256", S("SHA256")}, {"sha256", S("RSA-SHA256")}, {"sha256", S("sha256WithRSAEncryption")},
                                     {"sha384", I(8)},    {"sha512", S("sha-512")}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.digest);
        // The answer is a list of two: the signature at index 0 and the success flag at index 1.
        // The key goes in as PKCS#1 here while openssl signs with the PKCS#8 file, so equal
        // signatures also show that both forms hold the same key.
        const Pval signed_ = sec::openssl_sign(S(data), S(keys().pkcs1), c.algorithm);
        ASSERT_TRUE(value::is_truthy(at(signed_, 1)));
        const std::string ours = T(at(signed_, 0));
        pkey_test::write_file(path("sig.ours"), ours);
        EXPECT_TRUE(run_ok(std::string("openssl dgst -") + c.digest + " -verify pub.pem -signature sig.ours data.bin"));
        ASSERT_TRUE(run_ok(std::string("openssl dgst -") + c.digest + " -sign k.pem -out sig.theirs data.bin"));
        const std::string theirs = read_file(path("sig.theirs"));
        EXPECT_EQ(hex(ours), hex(theirs));  // PKCS#1 v1.5 signatures are deterministic
        // The private key is among them because it holds n and e too, and verifying needs no more.
        for (const std::string* key : {&keys().spki, &keys().cert_v3, &keys().rsa_public, &keys().pkcs8})
            EXPECT_EQ(value::to_int(sec::openssl_verify(S(data), S(theirs), S(*key), c.algorithm)), 1);
        // A signature that is well formed but belongs to other data gives 0, not -1 or false.
        EXPECT_EQ(value::to_int(sec::openssl_verify(S(data + "."), S(theirs), S(keys().spki), c.algorithm)), 0);
    }
}

// Tells apart the four answers: 1 for a match, 0 for a signature that does not fit, -1 when the
// check cannot be carried out, and false with a warning for an unusable key or algorithm.
TEST(RsaSignatures, VerifyAnswersOneZeroMinusOneOrFalse) {
    REQUIRE_KEYS();
    const std::string data = "payload";
    const std::string sig = T(at(sec::openssl_sign(S(data), S(keys().pkcs8), I(7)), 0));
    std::string flipped = sig;
    // Byte 100 lies far below the top of the number, so the changed value stays below n unless the
    // first 100 bytes equal those of n. That keeps this case at 0 and apart from the -1 for a
    // value not below n.
    flipped[100] ^= 1;
    struct Case {
        const char* name;
        std::string signature, key;
        Pval algorithm;
        int64_t expected;  // 2 stands for false
        const char* warning;
    };
    const std::string& pub = keys().spki;
    // A wrong length gives 0 even where the value is above n, as with the extra byte; only a
    // signature of the right length reaches the comparison with n and its -1. In the 512-bit case
    // the signature has the right 64 bytes, but SHA-512 needs 19 + 64 = 83 bytes of T and 11 of
    // framing, 94 in all.
    const std::vector<Case> cases = {
        {"valid", sig, pub, I(7), 1, ""},
        {"one bit changed", flipped, pub, I(7), 0, ""},
        {"one byte short", sig.substr(1), pub, I(7), 0, ""},
        {"one byte long", sig + "x", pub, I(7), 0, ""},
        {"value not below n", std::string(256, '\xff'), pub, I(7), -1, ""},
        {"signed with another digest", sig, pub, I(8), 0, ""},
        // An unknown digest answers false with its warning, as php-cli does
        // (not the -1 of a check that could not run).
        {"unknown digest name", sig, pub, S("sha3-256"), 2, "openssl_verify(): Unknown digest algorithm"},
        {"checksum is no signature digest", sig, pub, S("crc32b"), 2, "openssl_verify(): Unknown digest algorithm"},
        {"unknown algorithm number", sig, pub, I(99), 2, "openssl_verify(): Unknown digest algorithm"},
        {"MD4 number", sig, pub, I(3), 2, "openssl_verify(): Unknown digest algorithm"},
        {"digits stay a name", sig, pub, S("7"), 2, "openssl_verify(): Unknown digest algorithm"},
        {"sha512 on a 512-bit key", std::string(64, '\x01'), keys().small_key, I(9), -1, ""},
        {"no key", sig, "garbage", I(7), 2, "openssl_verify(): Supplied key param cannot be coerced into a public key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set up before the call and anew for each case. The joined text is compared even where it
        // should be empty, so an unexpected warning fails the case as well.
        pkey_test::Warnings w;
        const Pval r = sec::openssl_verify(S(data), S(c.signature), S(c.key), c.algorithm);
        if (c.expected == 2)
            EXPECT_TRUE(is_false(r));
        else
            EXPECT_EQ(value::to_int(r), c.expected);
        EXPECT_EQ(w.joined(), c.warning);
    }
}

// Every refusal gives the same pair, null and false. A bad key or digest also warns, but a key too
// short for the digest fails silently.
TEST(RsaSignatures, SignRefusesPublicKeysUnknownDigestsAndTooShortKeys) {
    REQUIRE_KEYS();
    struct Case {
        const char* name;
        std::string key;
        Pval algorithm;
        const char* warning;
    };
    const std::vector<Case> cases = {
        {"public key", keys().spki, I(7), "openssl_sign(): Supplied key param cannot be coerced into a private key"},
        {"certificate", keys().cert_v3, I(7), "openssl_sign(): Supplied key param cannot be coerced into a private key"},
        {"unknown number", keys().pkcs8, I(10), "openssl_sign(): Unknown digest algorithm"},
        {"unknown name", keys().pkcs8, S("whirlpool"), "openssl_sign(): Unknown digest algorithm"},
        {"sha512 on a 512-bit key", keys().small_key, I(9), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pkey_test::Warnings w;
        const Pval r = sec::openssl_sign(S("data"), S(c.key), c.algorithm);
        EXPECT_EQ(type_code(at(r, 0)), TAVUN_T_NULL);
        EXPECT_TRUE(is_false(at(r, 1)));
        EXPECT_EQ(w.joined(), c.warning);
    }
    // The 512-bit key still signs with SHA-256 (T of 51 bytes, k of 64).
    EXPECT_TRUE(value::is_truthy(at(sec::openssl_sign(S("data"), S(keys().small_key), I(7)), 1)));
}

// Encrypts with each side and decrypts with the other. The lengths cover the empty message, a
// short one and the longest that fits: 256 - 11 = 245 bytes.
TEST(RsaEncryption, PublicEncryptionRoundTripsWithOpensslPkeyutl) {
    REQUIRE_KEYS();
    for (const std::string& msg : {std::string(), std::string("secret"), std::string(245, 'z')}) {
        SCOPED_TRACE(msg.size());
        // After the padding come two flags, use_private and encrypt, and then the function name,
        // which opens the text of any warning. One function thus serves all four openssl calls.
        const Pval enc = sec::rsa_crypt(S(msg), S(keys().spki), ABSENT, false, true, "openssl_public_encrypt");
        ASSERT_TRUE(value::is_truthy(at(enc, 1)));
        pkey_test::write_file(path("ct.ours"), T(at(enc, 0)));
        EXPECT_TRUE(run_ok("openssl pkeyutl -decrypt -inkey k.pem -in ct.ours -out pt.theirs"));
        EXPECT_EQ(read_file(path("pt.theirs")), msg);
        pkey_test::write_file(path("pt.in"), msg);
        ASSERT_TRUE(run_ok("openssl pkeyutl -encrypt -pubin -inkey pub.pem -in pt.in -out ct.theirs"));
        const Pval dec = sec::rsa_crypt(S(read_file(path("ct.theirs"))), S(keys().pkcs1), ABSENT, true, false, "openssl_private_decrypt");
        ASSERT_TRUE(value::is_truthy(at(dec, 1)));
        EXPECT_EQ(T(at(dec, 0)), msg);
    }
    // Random padding: the same message encrypts differently each time.
    const Pval a = sec::rsa_crypt(S("same"), S(keys().spki), ABSENT, false, true, "openssl_public_encrypt");
    const Pval b = sec::rsa_crypt(S("same"), S(keys().spki), ABSENT, false, true, "openssl_public_encrypt");
    EXPECT_NE(T(at(a, 0)), T(at(b, 0)));
}

// Private encryption builds a type-1 block as a signature does, so openssl takes it back with
// verifyrecover and not with decrypt.
TEST(RsaEncryption, PrivateEncryptionIsRecoveredByOpensslAndByThePublicKey) {
    REQUIRE_KEYS();
    const Pval enc = sec::rsa_crypt(S("signed-ish"), S(keys().pkcs8), ABSENT, true, true, "openssl_private_encrypt");
    ASSERT_TRUE(value::is_truthy(at(enc, 1)));
    pkey_test::write_file(path("pe.ours"), T(at(enc, 0)));
    EXPECT_TRUE(run_ok("openssl pkeyutl -verifyrecover -pubin -inkey pub.pem -pkeyopt rsa_padding_mode:pkcs1 -in pe.ours -out pe.back"));
    EXPECT_EQ(read_file(path("pe.back")), "signed-ish");
    const Pval dec = sec::rsa_crypt(at(enc, 0), S(keys().spki), ABSENT, false, false, "openssl_public_decrypt");
    EXPECT_EQ(T(at(dec, 0)), "signed-ish");
    // Departure: the block types belong to their direction, so the private
    // key does not accept a type-1 block, nor the public key a type-2 one (a
    // decryption taking either type would accept a signature-direction block
    // as a ciphertext and the reverse; openssl pkeyutl refuses them too).
    EXPECT_TRUE(is_false(at(sec::rsa_crypt(at(enc, 0), S(keys().pkcs8), ABSENT, true, false, "openssl_private_decrypt"), 1)));
    const Pval penc = sec::rsa_crypt(S("x"), S(keys().spki), ABSENT, false, true, "openssl_public_encrypt");
    EXPECT_TRUE(is_false(at(sec::rsa_crypt(at(penc, 0), S(keys().spki), ABSENT, false, false, "openssl_public_decrypt"), 1)));
}

TEST(RsaEncryption, SizeLimitsPaddingModesAndKeyWarnings) {
    REQUIRE_KEYS();
    const std::string& pub = keys().spki;
    const std::string& priv = keys().pkcs8;
    const std::string n = hex(T(key_of(key_of(sec::openssl_pkey_get_details(S(pub)), "rsa"), "n")));
    std::string below_n = pkey_test::unhex(n);
    // Lowers the first byte, which is at least 0x80 in a 2048-bit modulus. The value drops below
    // n, the length stays at 256 bytes and the first byte is still not zero.
    below_n[0] = static_cast<char>(below_n[0] - 1);
    struct Case {
        const char* name;
        std::string data, key;
        Pval padding;
        bool use_private, encrypt, ok;
        const char* warning;
    };
    // Padding 1 is PKCS#1 and 3 is none, which needs exactly 256 bytes with a value below n.
    // PKCS#1 needs 11 bytes, so 245 pass and 246 do not, with either key. Wrong sizes fail
    // silently; only an unusable key or padding type warns.
    const std::vector<Case> cases = {
        {"k - 11 bytes", std::string(245, 'a'), pub, ABSENT, false, true, true, ""},
        {"k - 10 bytes", std::string(246, 'a'), pub, ABSENT, false, true, false, ""},
        {"private k - 11", std::string(245, 'a'), priv, I(1), true, true, true, ""},
        {"private k - 10", std::string(246, 'a'), priv, I(1), true, true, false, ""},
        {"no padding, k bytes below n", below_n, pub, I(3), false, true, true, ""},
        {"no padding, k - 1 bytes", below_n.substr(1), pub, I(3), false, true, false, ""},
        {"no padding, value of n", pkey_test::unhex(n), pub, I(3), false, true, false, ""},
        {"OAEP is not offered", "x", pub, I(4), false, true, false, "openssl_public_encrypt(): Unknown padding type"},
        {"SSLv23 is not offered", "x", pub, I(2), false, true, false, "openssl_public_encrypt(): Unknown padding type"},
        {"decrypt of wrong length", "x", priv, ABSENT, true, false, false, ""},
        {"public key for private decrypt", std::string(256, 'a'), pub, ABSENT, true, false, false,
         "openssl_private_decrypt(): key parameter is not a valid private key"},
        {"garbage key", "x", "garbage", ABSENT, false, true, false, "openssl_public_encrypt(): key parameter is not a valid public key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pkey_test::Warnings w;
        // The name has to follow the two flags, because the expected warnings start with it.
        const char* fn = c.encrypt ? (c.use_private ? "openssl_private_encrypt" : "openssl_public_encrypt")
                                   : (c.use_private ? "openssl_private_decrypt" : "openssl_public_decrypt");
        const Pval r = sec::rsa_crypt(S(c.data), S(c.key), c.padding, c.use_private, c.encrypt, fn);
        EXPECT_EQ(value::is_truthy(at(r, 1)), c.ok);
        if (c.ok) {
            // Every case that succeeds is an encryption, so its result has the full length of the
            // modulus.
            EXPECT_EQ(T(at(r, 0)).size(), 256u);
        } else {
            EXPECT_EQ(type_code(at(r, 0)), TAVUN_T_NULL);
        }
        EXPECT_EQ(w.joined(), c.warning);
    }
}

TEST(RsaPadding, DecryptedBlocksNeedTheirTypeAndEightPaddingBytes) {
    // Builds 00, type, ps padding bytes, 00, data. The zero bytes are given with a length of 1,
    // because a string made from the bare literal would end at the zero and be empty.
    auto block = [](int type, size_t ps, const std::string& data, char fill) {
        std::string b = std::string("\x00", 1) + static_cast<char>(type) + std::string(ps, fill) + std::string("\x00", 1) + data;
        return b;
    };
    struct Case {
        const char* name;
        std::string block;
        int type;
        std::optional<std::string> expected;
    };
    // The two blocks of the wrong type are otherwise well formed: each has nine 0xff bytes, which
    // suit type 1 and type 2 alike, so only the type byte can be the ground for refusing them.
    const std::vector<Case> cases = {
        {"type 2, eight padding bytes", block(2, 8, "msg", '\x5a'), 2, "msg"},
        {"type 2, seven padding bytes", block(2, 7, "msg", '\x5a'), 2, std::nullopt},
        {"type 2, empty data", block(2, 20, "", '\x33'), 2, ""},
        {"type 1 all 0xff", block(1, 9, "abc", '\xff'), 1, "abc"},
        {"type 1 with another padding byte", block(1, 9, "abc", '\xfe'), 1, std::nullopt},
        // Departure: a block of the other direction's type is refused (see
        // PrivateEncryptionIsRecoveredByOpensslAndByThePublicKey).
        {"type 1 given where type 2 is expected", block(1, 9, "abc", '\xff'), 2, std::nullopt},
        {"type 2 given where type 1 is expected", block(2, 9, "abc", '\xff'), 1, std::nullopt},
        {"leading byte not zero", "\x01" + block(2, 9, "abc", '\x01').substr(1), 2, std::nullopt},
        {"no separator", std::string("\x00\x02", 2) + std::string(30, '\x07'), 2, std::nullopt},
        {"too short", std::string("\x00\x02\x01\x00", 4), 2, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Compares optionals, so an empty message and a refused block stay different results.
        EXPECT_EQ(sec::pkcs1_unpad(c.block, c.type), c.expected);
    }
}

// Checks an inverse, a^65537 and a^3 for each a against Python's integers, with the cube going
// through mod_exp_secret and the other power through mod_exp_public.
TEST(BigNum, InverseAndMontgomeryProductsAgreeWithPython) {
    PKEY_REQUIRE(pkey_test::tool_ok("python3 -c 1 >/dev/null 2>&1"), "python3");
    const std::string n_hex =
        "c7f1a3b2d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6071829"
        "3a4b5c6d7e8f91";
    // The last value is the first 60 hex digits of n, 30 bytes, and so well below n. The short
    // ones are written with an even number of digits because unhex reads whole bytes.
    const std::vector<std::string> as = {"02", "03", "ffff", "0123456789abcdef0123456789abcdef", n_hex.substr(0, 60)};
    const sec::BigNum n = sec::bignum_from_be(pkey_test::unhex(n_hex));
    const sec::MontContext ctx = *sec::mont_context(n);
    for (const std::string& a_hex : as) {
        SCOPED_TRACE(a_hex);
        const sec::BigNum a = sec::bignum_from_be(pkey_test::unhex(a_hex));
        const std::string py = pkey_test::trim(run("python3 -c \"n=0x" + n_hex + ";a=0x" + a_hex +
                                                   ";print('%x %x %x' % (pow(a,-1,n), pow(a,65537,n), a*a*a % n))\""));
        std::optional<sec::BigNum> inv = sec::mod_inverse(a, n);
        ASSERT_TRUE(inv);
        // Python's %x prints no leading zeros, while the encoding here has whole bytes: 10 is "0a"
        // here and "a" there. The loop strips them but leaves one digit, so zero would still print
        // as "0".
        auto h = [&](const sec::BigNum& x) {
            std::string s = hex(sec::bignum_to_be(x, x.byte_length()));
            while (s.size() > 1 && s[0] == '0') s.erase(0, 1);
            return s;
        };
        // The exponent 65537 has a zero byte in the middle, so its length is given; without it the
        // text would end after the first byte and the exponent would be 1.
        const std::string ours = h(*inv) + " " + h(sec::mod_exp_public(ctx, a, sec::bignum_from_be(std::string_view("\x01\x00\x01", 3)))) + " " +
                                 h(sec::mod_exp_secret(ctx, a, sec::bignum_from_be("\x03")));
        EXPECT_EQ(ours, py);
    }
    EXPECT_FALSE(sec::mod_inverse(sec::bignum_from_be("\x00"), n));
    // Montgomery arithmetic needs a modulus with no factor in common with its power-of-two radix,
    // so an even one such as 16 gets no context.
    EXPECT_FALSE(sec::mont_context(sec::bignum_from_be("\x10")));
}

}  // namespace
