// The self-signed certificate: read by openssl x509 and python3-cryptography
// (which checks its signature under its own key), the fingerprint against
// openssl's, the DER lengths and the validity times.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <unistd.h>

#include "oracle.h"
#include "p256/p256.h"
#include "stream/webrtc/cert.h"
#include "support/oracle_process.h"

using namespace tavun;
using namespace tavun::webrtc;
using webrtc_test::hex;

namespace {

// Generates certificates and compares what outside parsers make of their DER bytes with the
// library's own fields and readers. The DER goes through write_temp to a file, whose path is
// handed to openssl by run or to a Python script, and the text that comes back is matched with the
// key and fingerprint. Byte-layout checks search the DER for known headers or compare encoded
// elements directly. The test that calls write_temp unlinks the file once the tools have read it.
std::string write_temp(const std::string& bytes) {
    char path[] = "/tmp/webrtc_cert_XXXXXX";
    const int fd = ::mkstemp(path);
    EXPECT_GE(fd, 0);
    ::close(fd);
    // mkstemp has replaced the six X's in path, and the temporary stream closes at the end of this
    // statement, so the bytes are in the file before a tool is started on it.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        for (int c; (c = std::fgetc(p)) != EOF;) out += static_cast<char>(c);
        EXPECT_EQ(::pclose(p), 0) << cmd;
    }
    return out;
}

TEST(Certificate, OpensslReadsItAndItsSignatureVerifies) {
    NET_REQUIRE("openssl");
    PY_REQUIRE("cryptography");
    std::string error;
    const auto c = Certificate::generate(error);
    ASSERT_TRUE(c) << error;
    const std::string path = write_temp(c->der);
    const std::string text = run("openssl x509 -inform DER -in " + path + " -noout -subject -issuer -fingerprint -sha256");
    EXPECT_NE(text.find("subject=CN = tavun"), std::string::npos) << text;
    EXPECT_NE(text.find("issuer=CN = tavun"), std::string::npos) << text;
    EXPECT_NE(text.find("=" + c->fingerprint + "\n"), std::string::npos) << text << c->fingerprint;
    const auto out = webrtc_test::run_python(R"(
import sys
from cryptography import x509
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
c = x509.load_der_x509_certificate(open(sys.argv[1], 'rb').read())
c.public_key().verify(c.signature, c.tbs_certificate_bytes, ec.ECDSA(hashes.SHA256()))
n = c.public_key().public_numbers()
print(c.version.name, c.serial_number > 0, len(c.extensions))
print('%064x%064x' % (n.x, n.y))
print(int((c.not_valid_after_utc - c.not_valid_before_utc).total_seconds()))
)", {path});
    ::unlink(path.c_str());
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], "v3 True 0");
    // Python pads each coordinate to 64 hex digits, which matches the raw 64 bytes of X and Y even
    // when a coordinate begins with zeros.
    EXPECT_EQ(out[1], hex(p256::public_key(c->key).value()));
    EXPECT_EQ(out[2], std::to_string(31 * 86400));
    EXPECT_EQ(cert::ec_public_key(c->der), p256::public_key(c->key));
}

TEST(Certificate, FreshKeySerialAndFingerprint) {
    std::string error;
    const auto a = Certificate::generate(error), b = Certificate::generate(error);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->key, b->key);
    EXPECT_NE(a->fingerprint, b->fingerprint);
    // The serial: INTEGER of 8 bytes after the version, first byte odd and below 0x80.
    const size_t at = a->der.find(std::string("\xA0\x03\x02\x01\x02\x02\x08", 7));
    ASSERT_NE(at, std::string::npos);
    // Seven header bytes come before the serial, so at + 7 is its first byte; below 0x80, a DER
    // INTEGER is positive.
    const uint8_t first = static_cast<uint8_t>(a->der[at + 7]);
    EXPECT_EQ(first & 1, 1);
    EXPECT_LT(first, 0x80);
    EXPECT_NE(a->der.substr(at + 7, 8), b->der.substr(b->der.find("\xA0\x03\x02\x01\x02\x02\x08") + 7, 8));
    // 32 digest bytes make 64 hex digits and 31 colons, 95 characters, with a colon wherever i % 3
    // is 2.
    ASSERT_EQ(a->fingerprint.size(), 95u);
    for (size_t i = 0; i < 95; ++i) {
        const char ch = a->fingerprint[i];
        if (i % 3 == 2) EXPECT_EQ(ch, ':');
        else EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F')) << ch;
    }
    EXPECT_FALSE(cert::ec_public_key("no key here"));
    // The header announces 0x42 = 66 bytes, of which 00 04 are the first two, so 64 coordinate
    // bytes have to follow; 63 is one short.
    EXPECT_FALSE(cert::ec_public_key(std::string("\x2A\x86\x48\xCE\x3D\x03\x01\x07\x03\x42\x00\x04", 12) + std::string(63, 'x')));
}

TEST(Certificate, DerLengthsAndTimes) {
    // A length up to 127 takes one byte, 128 becomes 81 80, and 300 = 0x012c becomes 82 01 2c.
    EXPECT_EQ(hex(cert::der(0x04, std::string(127, 'a')).substr(0, 2)), "047f");
    EXPECT_EQ(hex(cert::der(0x04, std::string(128, 'a')).substr(0, 3)), "048180");
    EXPECT_EQ(hex(cert::der(0x04, std::string(300, 'a')).substr(0, 4)), "0482012c");
    struct Case {
        int64_t seconds;
        std::string element;
    };
    // The literals are split after the tag and length because a hex escape would otherwise swallow
    // the digits of the date.
    const Case cases[] = {
        {0, "\x17\x0d" "700101000000Z"},
        {951782400 + 86399, "\x17\x0d" "000229235959Z"},     // 2000-02-29 23:59:59
        {2524607999, "\x17\x0d" "491231235959Z"},            // the last second of 2049
        {2524608000, "\x18\x0f" "20500101000000Z"},          // 2050 needs GeneralizedTime
    };
    for (const Case& c : cases) EXPECT_EQ(cert::utc_time(c.seconds), c.element) << c.seconds;
}

TEST(Certificate, ValidityPastTwentyFortyNine) {
    NET_REQUIRE("openssl");
    std::string error;
    // Issued on 2049-12-20: notAfter falls in 2050 and is GeneralizedTime.
    const auto c = Certificate::generate_at(2524608000 - 12 * 86400, error);
    ASSERT_TRUE(c) << error;
    // Twelve days before 2050 is 20 December, yet notBefore reads 19 December: validity starts a
    // day before issue, and its 31 days end on 19 January.
    EXPECT_NE(c->der.find("\x17\x0d" "491219"), std::string::npos);
    EXPECT_NE(c->der.find("\x18\x0f" "20500119"), std::string::npos);
    const std::string path = write_temp(c->der);
    const std::string text = run("openssl x509 -inform DER -in " + path + " -noout -enddate");
    ::unlink(path.c_str());
    EXPECT_NE(text.find("Jan 19 00:00:00 2050 GMT"), std::string::npos) << text;
}

}  // namespace
