// openssl_encrypt / openssl_decrypt / openssl_cipher_iv_length through their
// C++ bodies: every cipher name against php-cli's openssl_encrypt and the
// `openssl enc` command, the GCM tag lengths and short-tag refusal, the IV
// warnings, padding checks and the cipher-name parser.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "diag/diag.h"
#include "errors/errors.h"
#include "oracle.h"
#include "stdlib_sec/aes.h"
#include "stdlib_sec/symmetric.h"
#include "support/php_cli.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"

using namespace tavun;
namespace sec = tavun::stdlib_sec;
using sec_test::hex;

namespace {

// Stands for an argument the caller left out. It is not the same as null: as a tag length, ABSENT
// gives 16 bytes and null gives 4.
const Pval ABSENT{0, TAVUN_T_ABSENT};
Pval S(std::string_view s) { return value::from_str(s); }
Pval I(int64_t i) { return value::integer(i); }

// Both entries of the array openssl_encrypt returns, copied out as text. The markers let a test
// compare a null or false entry with plain string equality.
struct Encrypted {
    std::string tag;     // "<null>" when entry 0 is null
    std::string result;  // "<false>" when entry 1 is false
};

// Any type but a string becomes the marker, so a false and a null look alike here; the caller
// passes the marker that fits the entry it reads.
std::string text_of(Pval v, const char* null_text) {
    if (type_code(v) == TAVUN_T_STRING) return std::string(value::string_bytes(v));
    return null_text;
}

// Options as used below: 0 gives base64 text, 1 raw bytes, and 3 (1 with 2) raw bytes without
// padding. The result must be an array even on failure, since both entries are read without a
// check.
Encrypted encrypt(std::string_view data, std::string_view cipher, std::string_view pass, int64_t options,
                  Pval iv, Pval aad = ABSENT, Pval tag_length = ABSENT) {
    const Pval r = sec::openssl_encrypt(S(data), S(cipher), S(pass), I(options), iv, aad, tag_length);
    const TavunArray* a = value::array_block(r);
    return {text_of(a->get(I(0)), "<null>"), text_of(a->get(I(1)), "<false>")};
}

// The tag comes before the aad here, while encrypt takes the aad before the tag length. Both are
// Pvals, so swapped arguments would still compile.
std::string decrypt(std::string_view data, std::string_view cipher, std::string_view pass, int64_t options,
                    Pval iv, Pval tag = ABSENT, Pval aad = ABSENT) {
    return text_of(sec::openssl_decrypt(S(data), S(cipher), S(pass), I(options), iv, tag, aad), "<false>");
}

// The last warning since the previous call ("" when there was none).
std::string last_warning() {
    std::optional<diag::Diag> d = diag::last_error();
    diag::clear_last_error();
    return d ? d->message : "";
}

// The tests go by the suffix of these names: "gcm" decides whether a tag is passed, "ecb" whether
// the openssl command gets an IV. A new mode needs those conditions looked at again.
const std::vector<std::string> NAMES = {"aes-128-ecb", "aes-192-ecb", "aes-256-ecb", "aes-128-cbc",
                                        "aes-192-cbc", "aes-256-cbc", "aes-128-ctr", "aes-192-ctr",
                                        "aes-256-ctr", "aes-128-gcm", "aes-192-gcm", "aes-256-gcm"};

TEST(Symmetric, CipherNames) {
    struct Case {
        const char* name;
        std::optional<size_t> key_length;
        sec::CipherMode mode;
    };
    // A key length of nullopt means the parser must refuse the name; the mode in such a row is
    // filler and is not compared. Accepted names may mix case and write the bit count with a plus
    // sign and leading zeros: "+0256" reads as 256 bits, so 32 bytes. A plus without digits, a
    // second minus, a count such as 12 and anything after the mode are refused.
    const std::vector<Case> cases = {
        {"aes-128-ecb", 16, sec::CipherMode::Ecb},  {"AES-192-CBC", 24, sec::CipherMode::Cbc},
        {"aEs-256-cTr", 32, sec::CipherMode::Ctr},  {"aes-+0256-gcm", 32, sec::CipherMode::Gcm},
        {"aes-0128-ecb", 16, sec::CipherMode::Ecb}, {"aes-128-cbc-", std::nullopt, sec::CipherMode::Ecb},
        {"aes-128-cbc-hmac-sha1", std::nullopt, sec::CipherMode::Ecb},
        {"aes-12-ecb", std::nullopt, sec::CipherMode::Ecb},
        {"aes--128-ecb", std::nullopt, sec::CipherMode::Ecb},
        {"aes-+-ecb", std::nullopt, sec::CipherMode::Ecb},
        {"aes-4294967424-ecb", std::nullopt, sec::CipherMode::Ecb},  // 2^32 + 128 must not wrap to 128
        {"aes-128-ofb", std::nullopt, sec::CipherMode::Ecb},
        {"aes128-cbc", std::nullopt, sec::CipherMode::Ecb},
        {"", std::nullopt, sec::CipherMode::Ecb},
        {"\xc3\x84" "es-128-ecb", std::nullopt, sec::CipherMode::Ecb},
    };
    for (const Case& c : cases) {
        const std::optional<sec::Cipher> got = sec::parse_cipher_name(c.name);
        // ASSERT, not EXPECT: past this line both optionals are filled or both are empty, which
        // the dereferences below rely on.
        ASSERT_EQ(got.has_value(), c.key_length.has_value()) << c.name;
        if (!got) continue;
        EXPECT_EQ(got->key_length, *c.key_length) << c.name;
        EXPECT_EQ(got->mode, c.mode) << c.name;
    }
}

TEST(Symmetric, ProbesOfTheIvAndPaddingRules) {
    // Drops a warning left by an earlier test in the same process, which the first last_warning()
    // would otherwise report.
    diag::clear_last_error();
    const std::string iv16 = "0123456789abcdef";
    // Empty plaintext, CBC, raw: one block, E(iv XOR 16 x 0x10).
    {
        const sec::AesKey key(std::string(16, '\0'));
        sec::Block b{};
        // The padding of an empty input is one full block of sixteen 0x10 bytes, and CBC mixes the
        // IV into it before encrypting. For the first byte, '0' is 0x30, and 0x30 ^ 0x10 = 0x20.
        // The expected block thus comes from the bare block cipher, without the mode code under
        // test.
        for (size_t i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(iv16[i] ^ 0x10);
        key.encrypt_block(b.data());
        EXPECT_EQ(hex(encrypt("", "aes-128-cbc", "", 1, S(iv16)).result), hex(std::string(b.begin(), b.end())));
        EXPECT_EQ(last_warning(), "");
    }
    struct IvCase {
        const char* cipher;
        std::string iv;
        const char* warning;
    };
    // Only CBC and CTR insist on 16 bytes. The last three rows must stay silent: ECB uses no IV,
    // GCM takes one of a single byte, and iv16 already fits.
    const std::vector<IvCase> iv_cases = {
        {"aes-256-cbc", iv16 + "EXTRA678",
         "openssl_encrypt(): IV passed is 24 bytes long which is longer than the 16 expected by selected cipher, "
         "truncating"},
        {"aes-128-ctr", "short",
         "openssl_encrypt(): IV passed is only 5 bytes long, cipher expects an IV of precisely 16 bytes, padding "
         "with \\0"},
        {"aes-128-cbc", "",
         "openssl_encrypt(): IV passed is only 0 bytes long, cipher expects an IV of precisely 16 bytes, padding "
         "with \\0"},
        {"aes-128-ecb", "anything at all, of any length", ""},
        {"aes-128-gcm", "x", ""},
        {"aes-128-cbc", iv16, ""},
    };
    for (const IvCase& c : iv_cases) {
        const Encrypted e = encrypt("some data", c.cipher, "pass", 1, S(c.iv));
        EXPECT_EQ(last_warning(), c.warning) << c.cipher << " " << c.iv;
        // Decryption adjusts the IV the same way, silently.
        const std::string tag = e.tag == "<null>" ? "" : e.tag;
        // The tag is passed only if encryption gave one, so the "<null>" marker never reaches
        // decrypt as if it were tag bytes.
        EXPECT_EQ(decrypt(e.result, c.cipher, "pass", 1, S(c.iv), tag.empty() ? ABSENT : S(tag)), "some data")
            << c.cipher;
        EXPECT_EQ(last_warning(), "") << c.cipher;
    }
    // Passphrases: cut to the key length, or filled up with zero bytes.
    const std::string long_pass(40, 'p');
    // AES-256 takes 32 key bytes, so the last 8 of the 40 must make no difference.
    EXPECT_EQ(encrypt("x", "aes-256-ecb", long_pass, 1, ABSENT).result,
              encrypt("x", "aes-256-ecb", long_pass.substr(0, 32), 1, ABSENT).result);
    // 5 bytes of "short" and 27 zero bytes make the 32 of the key.
    EXPECT_EQ(encrypt("x", "aes-256-ecb", "short", 1, ABSENT).result,
              encrypt("x", "aes-256-ecb", "short" + std::string(27, '\0'), 1, ABSENT).result);
    EXPECT_EQ(last_warning(), "");
    // Padding: option 2 refuses a partial block, keeps a bad pad on decryption.
    EXPECT_EQ(encrypt("abc", "aes-128-cbc", "p", 3, S(iv16)).result, "<false>");
    EXPECT_EQ(last_warning(), "openssl_encrypt(): data not multiple of block length");
    // Exactly 16 bytes with padding off: the ciphertext is one block and carries no pad, which the
    // next two calls read with and without the padding check.
    const std::string raw16 = encrypt("sixteen byte msg", "aes-128-cbc", "p", 3, S(iv16)).result;
    EXPECT_EQ(decrypt(raw16, "aes-128-cbc", "p", 1, S(iv16)), "<false>");  // ends in 'g', no valid padding
    EXPECT_EQ(decrypt(raw16, "aes-128-cbc", "p", 3, S(iv16)), "sixteen byte msg");
    // A failed padding check returns false without a warning, unlike the partial block refused
    // above.
    EXPECT_EQ(last_warning(), "");
    // Padding bytes that disagree: the last byte says 2, the one before is 1.
    const std::string bad_pad = encrypt(std::string(14, 'a') + "\x01\x02", "aes-128-ecb", "p", 3, ABSENT).result;
    EXPECT_EQ(decrypt(bad_pad, "aes-128-ecb", "p", 1, ABSENT), "<false>");
    // This block and the next two probe the limits of the pad value. 0x10 is 16, a whole block of
    // padding, so it is valid and leaves an empty string, not false. 0x11 is 17, more than a block
    // holds, and 0 is below the smallest pad of 1; both give false.
    const std::string pad16 = encrypt(std::string(16, '\x10'), "aes-128-ecb", "p", 3, ABSENT).result;
    EXPECT_EQ(decrypt(pad16, "aes-128-ecb", "p", 1, ABSENT), "");
    const std::string pad17 = encrypt(std::string(16, '\x11'), "aes-128-ecb", "p", 3, ABSENT).result;
    EXPECT_EQ(decrypt(pad17, "aes-128-ecb", "p", 1, ABSENT), "<false>");
    const std::string pad0 = encrypt(std::string(16, '\0'), "aes-128-ecb", "p", 3, ABSENT).result;
    EXPECT_EQ(decrypt(pad0, "aes-128-ecb", "p", 1, ABSENT), "<false>");
    // Base64 output is whole groups of four and decodes back.
    for (size_t n : {0u, 1u, 15u, 16u, 33u}) {
        const std::string data(n, 'd');
        for (const std::string& name : NAMES) {
            // The same 16-byte IV suits every mode here, so the check after the loops can expect
            // no warning at all.
            const Encrypted e = encrypt(data, name, "pw", 0, S("0123456789abcdef"));
            // Encoding pads to whole groups: 33 bytes stay 33 in CTR and give 44 characters, while
            // CBC pads them to 48 and gives 64. An empty GCM result has length 0, which passes
            // too.
            EXPECT_EQ(e.result.size() % 4, 0u) << name;
            EXPECT_EQ(decrypt(e.result, name, "pw", 0, S("0123456789abcdef"),
                              e.tag == "<null>" ? ABSENT : S(e.tag)),
                      data)
                << name << " " << n;
        }
    }
    EXPECT_EQ(last_warning(), "");
}

TEST(Symmetric, GcmTagLengthsAndRefusals) {
    diag::clear_last_error();
    const std::string iv = "123456789012";
    struct LengthCase {
        Pval arg;
        size_t length;
    };
    // The length is clamped to 4 through 16 rather than refused: 2 and -5 become 4, 40 becomes 16.
    // Null and "abc" end at 4 as well, while the numeric string "8" counts as 8.
    const std::vector<LengthCase> lengths = {
        {ABSENT, 16}, {I(2), 4}, {I(-5), 4}, {I(4), 4}, {I(12), 12}, {I(40), 16}, {value::null(), 4}, {S("8"), 8},
        {S("abc"), 4},
    };
    const Encrypted full = encrypt("payload", "aes-128-gcm", "k", 1, S(iv), S("aad"));
    // The substr calls below and wrong[15] need all 16 bytes, so the test stops here if the tag is
    // shorter.
    ASSERT_EQ(full.tag.size(), 16u);
    for (const LengthCase& c : lengths) {
        const Encrypted e = encrypt("payload", "aes-128-gcm", "k", 1, S(iv), S("aad"), c.arg);
        // A shorter tag is the front part of the full one, and asking for it must leave the
        // ciphertext unchanged.
        EXPECT_EQ(hex(e.tag), hex(full.tag.substr(0, c.length)));
        EXPECT_EQ(e.result, full.result);
    }
    for (size_t n = 4; n <= 16; ++n)
        EXPECT_EQ(decrypt(full.result, "aes-128-gcm", "k", 1, S(iv), S(full.tag.substr(0, n)), S("aad")), "payload")
            << n;
    EXPECT_EQ(last_warning(), "");
    // One to three bytes: refused with a warning even when they match.
    for (size_t n = 1; n <= 3; ++n) {
        EXPECT_EQ(decrypt(full.result, "aes-128-gcm", "k", 1, S(iv), S(full.tag.substr(0, n)), S("aad")), "<false>");
        // Read inside the loop, so each length must raise its own warning and none is left for the
        // silent refusals checked below.
        EXPECT_EQ(last_warning(), "openssl_decrypt(): Setting tag for AEAD cipher decryption failed");
    }
    // Silent refusals: no tag, an empty one, one too long, a wrong one, wrong aad.
    std::string wrong = full.tag;
    // Flips one bit of the last byte. The first 15 bytes still match, so a comparison that stops
    // early would accept this tag.
    wrong[15] = static_cast<char>(wrong[15] ^ 1);
    for (Pval tag : {ABSENT, value::null(), S(""), S(full.tag + "x"), S(wrong)})
        EXPECT_EQ(decrypt(full.result, "aes-128-gcm", "k", 1, S(iv), tag, S("aad")), "<false>");
    EXPECT_EQ(decrypt(full.result, "aes-128-gcm", "k", 1, S(iv), S(full.tag), S("aaD")), "<false>");
    EXPECT_EQ(last_warning(), "");
    // The empty plaintext gives only a tag: E(J0) when aad is empty too.
    const Encrypted empty = encrypt("", "aes-128-gcm", std::string(16, '\0'), 1, S(std::string(12, '\0')));
    // GCM adds no padding, so an empty input gives no ciphertext, where CBC gave a whole block.
    EXPECT_EQ(empty.result, "");
    EXPECT_EQ(hex(empty.tag), "58e2fccefa7e3061367f1d57a4e7455a");
    for (const char* fn : {"openssl_encrypt", "openssl_decrypt"}) {
        std::string message;
        try {
            // An empty IV and an absent one must both raise. The decrypt call has no tag either,
            // which elsewhere gives a silent false, so the IV has to be checked first. If nothing
            // is thrown, message stays empty and the comparison fails.
            if (std::string(fn) == "openssl_encrypt")
                encrypt("x", "aes-256-gcm", "k", 0, S(""));
            else
                decrypt("", "aes-256-gcm", "k", 0, ABSENT);
        } catch (const errors::Raise& r) {
            message = r.class_name() + ": " + r.message();
        }
        EXPECT_EQ(message, "ValueError: " + std::string(fn) + "(): Argument #5 ($iv) cannot be empty when cipher mode is GCM");
    }
}

TEST(Symmetric, UnknownNames) {
    diag::clear_last_error();
    EXPECT_EQ(type_code(sec::openssl_cipher_iv_length(S("aes-128-cbc-"))), TAVUN_T_BOOL);
    EXPECT_EQ(last_warning(), "openssl_cipher_iv_length(): Unknown cipher algorithm");
    // An unknown cipher still gives the two-entry array, with null and false in it; decryption
    // returns a bare false.
    const Encrypted e = encrypt("x", "bf-cbc", "k", 0, ABSENT);
    EXPECT_EQ(e.tag, "<null>");
    EXPECT_EQ(e.result, "<false>");
    EXPECT_EQ(last_warning(), "openssl_encrypt(): Unknown cipher algorithm");
    EXPECT_EQ(decrypt("x", "aes-128-xts", "k", 0, ABSENT), "<false>");
    EXPECT_EQ(last_warning(), "openssl_decrypt(): Unknown cipher algorithm");
}

// php-cli's openssl_encrypt on every cipher name, several lengths, key and
// IV sizes (GCM with a 12-, 8- and 60-byte IV, aad and a short tag).
TEST(Symmetric, EveryNameAgreesWithPhpCli) {
    TAVUN_REQUIRE_PHP();
    struct Case {
        std::string name, data, pass, iv, aad;
        int64_t tag_length;
    };
    std::vector<Case> cases;
    const std::vector<std::string> data = sec_test::random_inputs({0, 1, 15, 16, 17, 100, 1000}, 11);
    // Shorter than, equal to and longer than the AES key sizes, so filling up and cutting are
    // compared with PHP too.
    const std::vector<std::string> keys = sec_test::random_inputs({5, 16, 24, 32, 40}, 12);
    const std::vector<std::string> ivs = sec_test::random_inputs({16, 12, 8, 60}, 13);
    size_t k = 0;
    for (const std::string& name : NAMES) {
        const bool gcm = name.ends_with("gcm");
        for (const std::string& d : data) {
            // k runs on across the names, so the choices rotate instead of starting over. The
            // first GCM case has k = 63 (9 names by 7 inputs): 63 % 3 = 0 picks the 12-byte IV,
            // and 63 % 5 = 3 picks the 32-byte key and a tag of 15 bytes.
            const std::string& iv = gcm ? ivs[1 + k % 3] : ivs[0];
            cases.push_back({name, d, keys[k % keys.size()], iv, gcm ? d.substr(0, 13) : "", gcm ? 12 + int64_t(k % 5) : 16});
            ++k;
        }
    }
    // One script covers all 84 cases, so PHP prints one line for each, in the order of cases. $t
    // is reset every time; it prints as nothing for modes without a tag, which leaves the line
    // ending in a space.
    std::string script;
    for (const Case& c : cases)
        script += "$t = null; $r = openssl_encrypt(" + tavun_test::php_quote(c.data) + ", '" + c.name + "', " +
                  tavun_test::php_quote(c.pass) + ", OPENSSL_RAW_DATA, " + tavun_test::php_quote(c.iv) + ", $t, " +
                  tavun_test::php_quote(c.aad) + ", " + std::to_string(c.tag_length) +
                  "); echo bin2hex($r), ' ', bin2hex((string)$t), \"\\n\";\n";
    const std::vector<std::string> out = tavun_test::lines(tavun_test::php_run(script));
    // out[i] is read below without a bounds check, so a missing line has to end the test here.
    ASSERT_EQ(out.size(), cases.size());
    // PHP's answers are computed once, and both the accelerated and the portable code must match
    // them.
    sec_test::on_both_paths([&](bool accel) {
        for (size_t i = 0; i < cases.size(); ++i) {
            const Case& c = cases[i];
            const bool gcm = c.name.ends_with("gcm");
            const Encrypted e = encrypt(c.data, c.name, c.pass, 1, S(c.iv), S(c.aad), I(c.tag_length));
            EXPECT_EQ(hex(e.result) + " " + (gcm ? hex(e.tag) : ""), out[i])
                << c.name << " " << c.data.size() << " accel=" << accel;
            EXPECT_EQ(decrypt(e.result, c.name, c.pass, 1, S(c.iv), gcm ? S(e.tag) : ABSENT, S(c.aad)), c.data)
                << c.name;
        }
    });
}

// The openssl command on every name it can run (not GCM, which `openssl
// enc` refuses), with -K and -iv and its own PKCS#7 padding.
TEST(Symmetric, AgreesWithOpensslEnc) {
    if (std::system("openssl version >/dev/null 2>&1") != 0) {
        // Where php_required() holds, a missing command must fail the test, as a skip would
        // quietly drop the comparison.
        if (tavun_test::php_required()) FAIL() << "the openssl command is missing under CI";
        GTEST_SKIP() << "openssl command not installed";
    }
    const std::vector<std::string> data = sec_test::random_inputs({0, 5, 16, 31, 300}, 21);
    const std::string iv = sec_test::random_inputs({16}, 22)[0];
    for (const std::string& name : NAMES) {
        if (name.ends_with("gcm")) continue;
        const std::optional<sec::Cipher> c = sec::parse_cipher_name(name);
        // The key has exactly the length the cipher takes, so no filling or cutting takes part in
        // this comparison. c is dereferenced unchecked: each name in NAMES must parse.
        const std::string key = sec_test::random_inputs({c->key_length}, 23)[0];
        for (const std::string& d : data) {
            char path[] = "/tmp/tavun_enc_XXXXXX";
            const int fd = mkstemp(path);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, d.data(), d.size()), static_cast<ssize_t>(d.size()));
            close(fd);
            std::string cmd = "openssl enc -" + name + " -K " + hex(key);
            if (!name.ends_with("ecb")) cmd += " -iv " + hex(iv);
            cmd += " -in " + std::string(path) + " 2>/dev/null";
            FILE* p = popen(cmd.c_str(), "r");
            ASSERT_NE(p, nullptr);
            std::string theirs;
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, p)) > 0) theirs.append(buf, n);
            // pclose waits for the command to end, so the input file is removed only after openssl
            // has finished with it.
            pclose(p);
            unlink(path);
            // Checked both ways: our ciphertext equals theirs, and ours decrypts what openssl
            // wrote.
            EXPECT_EQ(hex(encrypt(d, name, key, 1, S(iv)).result), hex(theirs)) << name << " " << d.size();
            EXPECT_EQ(decrypt(theirs, name, key, 1, S(iv)), d) << name << " " << d.size();
        }
    }
}

}  // namespace
