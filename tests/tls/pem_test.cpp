// PEM blocks, the DER element codec and the PKCS#8 wrapping of private keys,
// checked against openssl's own conversions of keys it generates.
#include <gtest/gtest.h>

#include <string>

#include "crypto/crypto.h"
#include "crypto/pem.h"
#include "tls/tls.h"
#include "tls_support.h"

using namespace tavun;

namespace {

std::string pem(const std::string& label, const std::string& der) {
    std::string b64 = crypto::base64_encode_str(der);
    std::string out = "-----BEGIN " + label + "-----\n";
    for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
    return out + "-----END " + label + "-----\n";
}

TEST(Pem, BlocksInOrderSkippingBadBodies) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::pair<std::string, std::string>> blocks;
    };
    const Case cases[] = {
        {"two blocks", pem("A", "one") + "junk\n" + pem("B B", "two"), {{"A", "one"}, {"B B", "two"}}},
        {"bad Base64 skipped, next still found", "-----BEGIN X-----\n@@@@\n-----END X-----\n" + pem("Y", "ok"),
         {{"Y", "ok"}}},
        {"header lines spoil the body",
         "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n\nAAAA\n-----END RSA PRIVATE KEY-----\n",
         {}},
        {"Unicode white space in the body", "-----BEGIN Z-----\xC2\xA0QU\xE2\x80\x83JD\n\t-----END Z-----", {{"Z", "ABC"}}},
        {"no END marker", "-----BEGIN Q-----\nQUJD\n", {}},
        {"END of another label", "-----BEGIN Q-----\nQUJD\n-----END R-----\n", {}},
        {"label without closing dashes", "-----BEGIN Q", {}},
        {"invalid UTF-8 around the block", "\xFF\xFE" + pem("L", "x") + "\xC0", {{"L", "x"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<crypto::PemBlock> got = crypto::pem_blocks(c.text);
        ASSERT_EQ(got.size(), c.blocks.size());
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].label, c.blocks[i].first);
            EXPECT_EQ(got[i].der, c.blocks[i].second);
        }
    }
}

TEST(Der, EncodeAndItems) {
    struct Case {
        size_t length;
        std::string header;
    };
    const Case cases[] = {
        {0, std::string("\x04\x00", 2)},       {127, std::string("\x04\x7F", 2)},
        {128, std::string("\x04\x81\x80", 3)},  {255, std::string("\x04\x81\xFF", 3)},
        {256, std::string("\x04\x82\x01\x00", 4)}, {70000, std::string("\x04\x83\x01\x11\x70", 5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        std::string content(c.length, 'q');
        std::string der = tls::der_encode(0x04, content);
        EXPECT_EQ(der, c.header + content);
        std::string two = der + tls::der_encode(0x05, "");
        auto items = tls::der_items(two);
        ASSERT_EQ(items.size(), 2u);
        EXPECT_EQ(items[0].tag, 0x04);
        EXPECT_EQ(items[0].content, content);
        EXPECT_EQ(items[1].tag, 0x05);
        EXPECT_EQ(items[1].content, "");
    }
    struct Cut {
        const char* what;
        std::string bytes;
        size_t items;
    };
    const Cut cuts[] = {
        {"one byte left", std::string("\x02\x01\x00\x30", 4), 1},
        {"content runs past the end", std::string("\x02\x01\x00\x04\x05zz", 7), 1},
        {"length bytes run past the end", std::string("\x02\x01\x00\x04\x84\x00", 6), 1},
        {"0x80 reads as length 0", std::string("\x04\x80\x05\x00", 4), 2},
        {"a huge length does not wrap", std::string("\x04\x89\x01\x00\x00\x00\x00\x00\x00\x00\x02zz", 13), 0},
    };
    for (const Cut& c : cuts) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(tls::der_items(c.bytes).size(), c.items);
    }
}

TEST(Pkcs8, WrappingRulesWithoutKeys) {
    const std::string rsa_inner = "\x30\x03\x02\x01\x05";
    struct Case {
        const char* what;
        std::string text;
        std::optional<std::string> result;
    };
    const std::string rsa_wrapped = tls::der_encode(
        0x30, std::string("\x02\x01\x00\x30\x0D\x06\x09\x2A\x86\x48\x86\xF7\x0D\x01\x01\x01\x05\x00", 18) +
                  tls::der_encode(0x04, rsa_inner));
    const Case cases[] = {
        {"PKCS#8 as it is", pem("PRIVATE KEY", "raw"), std::string("raw")},
        {"PKCS#1 wrapped", pem("RSA PRIVATE KEY", rsa_inner), rsa_wrapped},
        {"only the first key", pem("PRIVATE KEY", "first") + pem("PRIVATE KEY", "second"), std::string("first")},
        {"encrypted PKCS#8 ahead of an RSA key", pem("ENCRYPTED PRIVATE KEY", "x") + pem("RSA PRIVATE KEY", rsa_inner),
         std::nullopt},
        {"a certificate is no key", pem("CERTIFICATE", "c"), std::nullopt},
        {"EC key without parameters", pem("EC PRIVATE KEY", "\x30\x03\x02\x01\x01"), std::nullopt},
        {"EC key of no element", pem("EC PRIVATE KEY", "\x30"), std::nullopt},
        {"a key after a certificate", pem("CERTIFICATE", "c") + pem("PRIVATE KEY", "k"), std::string("k")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(tls::private_key_pkcs8(c.text), c.result);
    }
}

// Keys in their traditional forms, converted here and by openssl.
TEST(Pkcs8, MatchesOpensslConversions) {
    TLS_REQUIRE_OPENSSL();
    tls_test::Certs scratch;  // only its directory is used
    ASSERT_FALSE(scratch.dir.empty());
    struct Case {
        const char* what;
        std::string make;  // writes KEY (traditional PEM)
    };
    const Case cases[] = {
        {"RSA", "openssl genrsa -traditional -out KEY 1024"},
        {"EC P-256", "openssl ecparam -name prime256v1 -genkey -noout -out KEY"},
        {"EC P-384", "openssl ecparam -name secp384r1 -genkey -noout -out KEY"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string key = scratch.path("key.pem"), ours = scratch.path("ours.der");
        std::string make = c.make;
        make.replace(make.find("KEY"), 3, key);
        ASSERT_TRUE(tls_test::Certs::run(make));
        auto der = tls::private_key_pkcs8(tls_test::read_file(key));
        ASSERT_TRUE(der.has_value());
        {
            std::ofstream out(ours, std::ios::binary);
            out << *der;
        }
        // openssl must read our DER as PKCS#8 and find the same key in it.
        ASSERT_TRUE(tls_test::Certs::run("openssl pkcs8 -nocrypt -inform DER -in " + ours + " -out " +
                                         scratch.path("back.pem")));
        ASSERT_TRUE(tls_test::Certs::run("openssl pkey -in " + key + " -pubout -out " + scratch.path("pub1.pem")));
        ASSERT_TRUE(tls_test::Certs::run("openssl pkey -in " + scratch.path("back.pem") + " -pubout -out " +
                                         scratch.path("pub2.pem")));
        EXPECT_EQ(tls_test::read_file(scratch.path("pub1.pem")), tls_test::read_file(scratch.path("pub2.pem")));
        if (std::string(c.what) == "RSA") {
            // RSA's PKCS#8 form is unique: byte for byte the same as openssl's.
            ASSERT_TRUE(tls_test::Certs::run("openssl pkcs8 -topk8 -nocrypt -outform DER -in " + key + " -out " +
                                             scratch.path("theirs.der")));
            EXPECT_TRUE(tls_test::read_file(scratch.path("theirs.der")) == *der);
        }
    }
}

}  // namespace
