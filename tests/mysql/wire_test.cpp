// The MySQL driver's pieces without a server: the scrambles against
// Python's hashlib, RSA-OAEP decrypted by python3-cryptography, the
// escaping tables, DSN parsing, replies read from bytes in memory, binary
// row values, packet framing and writes to a vanished peer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "crypto/crypto.h"
#include "db/mysql.h"
#include "db/mysql_auth.h"
#include "gcheap/heap_fixture.h"
#include "mysql/server.h"
#include "support/eventually.h"
#include "support/php_cli.h"
#include "value/convert.h"

using namespace tavun;
using namespace tavun::db;
using namespace tavun::db::mysql;

namespace {

std::string hex(std::string_view s) { return crypto::hex_encode(s); }  // lower case

std::string python(const std::string& code) {
    std::string path = mysql_test::key_dir() + "/snippet.py";
    {
        std::ofstream f(path);
        f << code;
    }
    FILE* p = ::popen(("python3 " + path + " 2>&1").c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (p) ::pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string packet(std::string_view payload, uint8_t seq) {
    std::string out;
    out.push_back(static_cast<char>(payload.size()));
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size() >> 16));
    out.push_back(static_cast<char>(seq));
    out.append(payload);
    return out;
}

std::string lstr(std::string_view s) {
    std::string out;
    put_lenenc_int(out, s.size());
    out.append(s);
    return out;
}

std::string coldef(std::string_view name, uint8_t type, uint16_t flags = 0, uint8_t decimals = 0) {
    std::string p = lstr("def") + lstr("shop") + lstr("t") + lstr("t") + lstr(name) + lstr(name) + "\x0c";
    p += std::string("\x2d\x00", 2) + std::string("\x10\x00\x00\x00", 4);
    p.push_back(static_cast<char>(type));
    p.push_back(static_cast<char>(flags));
    p.push_back(static_cast<char>(flags >> 8));
    p.push_back(static_cast<char>(decimals));
    p += std::string(2, '\0');
    return p;
}

ColDef col(uint8_t type, uint16_t flags = 0, uint8_t decimals = 0) {
    ColDef c;
    c.type = type;
    c.flags = flags;
    c.decimals = decimals;
    return c;
}

// The oldest row a buffered result holds, decoded.
Row decoded_front(const ResultSet& r) {
    Row row;
    r.decode_front(row);
    return row;
}

std::string show(const DbValue& v) {
    switch (v.tag) {
        case DbValue::Tag::Null: return "NULL";
        case DbValue::Tag::Int: return "i" + std::to_string(v.i);
        case DbValue::Tag::Float: return "f" + value::format_php_float_repr(v.f);
        default: return "s" + v.bytes;
    }
}

// A script value in the same form (the fetch path's cells).
std::string show(Pval v) {
    switch (type_code(v)) {
        case TAVUN_T_NULL: return "NULL";
        case TAVUN_T_INT: return "i" + std::to_string(value::int_of(v));
        case TAVUN_T_FLOAT: return "f" + value::format_php_float_repr(value::float_of(v));
        case TAVUN_T_STRING: return "s" + std::string(value::string_bytes(v));
        default: return "?";
    }
}

// Each cell of a row as the fetch path reads it straight from the packet
// and as the decoded record gives it, side by side in one text.
std::string both(const std::vector<Pval>& values, const Row& row) {
    std::string out;
    for (size_t i = 0; i < values.size() || i < row.size(); i++) {
        out += i < values.size() ? show(values[i]) : "-";
        out += "|";
        out += i < row.size() ? show(row[i]) : "-";
        out += ";";
    }
    return out;
}

}  // namespace

TEST(MysqlAuth, ScramblesMatchHashlib) {
    NET_REQUIRE("python3");
    const std::string nonce = "abcdefghijklmnopqrst";
    const std::string expected = python(R"PY(
import hashlib
p = b"secret"; n = b"abcdefghijklmnopqrst"
h1 = hashlib.sha1(p).digest(); h2 = hashlib.sha1(h1).digest()
a = bytes(x ^ y for x, y in zip(h1, hashlib.sha1(n + h2).digest()))
s1 = hashlib.sha256(p).digest(); s2 = hashlib.sha256(s1).digest()
b = bytes(x ^ y for x, y in zip(s1, hashlib.sha256(s2 + n).digest()))
print(a.hex(), b.hex())
)PY");
    EXPECT_EQ(hex(mysql_auth::native_password("secret", nonce)) + " " + hex(mysql_auth::caching_sha2("secret", nonce)),
              expected);
    // Only the first 20 bytes of a nonce count; an empty password answers nothing.
    EXPECT_EQ(mysql_auth::native_password("secret", nonce + "X"), mysql_auth::native_password("secret", nonce));
    EXPECT_EQ(mysql_auth::caching_sha2("secret", nonce + "\0"), mysql_auth::caching_sha2("secret", nonce));
    EXPECT_EQ(mysql_auth::native_password("", nonce), "");
    EXPECT_EQ(mysql_auth::caching_sha2("", nonce), "");
    EXPECT_EQ(mysql_auth::native_password("pw", "12345678").size(), 20u);
    std::string out;
    ASSERT_FALSE(auth_response("sha256_password", "", nonce, out));
    EXPECT_EQ(out, std::string(1, '\0'));
    ASSERT_FALSE(auth_response("sha256_password", "x", nonce, out));
    EXPECT_EQ(out, "\x01");
    Err e = auth_response("dialog", "x", nonce, out);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message, "The server requested authentication method unknown to the client [dialog]");
    // The password is never sent in clear text (over TLS neither: see
    // MysqlFake.AuthenticationRefusals).
    e = auth_response("mysql_clear_password", "x", nonce, out);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, 2059);
    EXPECT_EQ(out, "");
}

TEST(MysqlAuth, RsaOaepDecryptsWithTheKeyPair) {
    NET_REQUIRE("python3");
    NET_REQUIRE("openssl");
    const std::string d = mysql_test::key_dir();
    const std::string spki = mysql_test::read_text(d + "/public.pem");
    const std::string pkcs1 = mysql_test::read_text(d + "/rsa_public.pem");
    ASSERT_FALSE(spki.empty());
    ASSERT_FALSE(pkcs1.empty());
    const std::string longest(214, 'p');  // k - 42: a 213-byte password and its NUL
    std::string lines;
    for (const std::string* pem : {&spki, &pkcs1}) {
        for (const std::string& m : {std::string("hello"), longest, std::string()}) {
            auto c = mysql_auth::rsa_oaep_encrypt(*pem, m);
            ASSERT_TRUE(c);
            ASSERT_EQ(c->size(), 256u);
            lines += hex(*c) + " " + hex(m) + "\n";
        }
    }
    EXPECT_FALSE(mysql_auth::rsa_oaep_encrypt(spki, longest + "p")) << "k - 42 bytes at most";
    {
        std::ofstream f(d + "/ciphers.txt");
        f << lines;
    }
    std::string verdict = python(R"PY(
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding
import sys
key = serialization.load_pem_private_key(open(")PY" + d + R"PY(/private.pem", "rb").read(), None)
bad = 0
for line in open(")PY" + d + R"PY(/ciphers.txt"):
    c, m = (line.split() + [""])[:2]
    p = key.decrypt(bytes.fromhex(c), padding.OAEP(mgf=padding.MGF1(hashes.SHA1()), algorithm=hashes.SHA1(), label=None))
    bad += p != bytes.fromhex(m)
print("bad", bad)
)PY");
    EXPECT_EQ(verdict, "bad 0");
    // A 256-bit key is too short for OAEP with SHA-1.
    // (openssl makes no key that small; a PKCS #1 key is written by hand.)
    std::string der = std::string("\x30\x28\x02\x21\x00", 5) + std::string(32, '\xC3') + std::string("\x02\x03\x01\x00\x01", 5);
    std::string small = "-----BEGIN RSA PUBLIC KEY-----\n" + crypto::base64_encode_str(der) + "\n-----END RSA PUBLIC KEY-----\n";
    EXPECT_FALSE(mysql_auth::encrypt_password("pw", "abcdefghijklmnopqrst", small));
    EXPECT_EQ(mysql_auth::read_public_key(small)->n.size(), 8u);
    EXPECT_FALSE(mysql_auth::encrypt_password("pw", "", spki));
    EXPECT_FALSE(mysql_auth::rsa_oaep_encrypt("-----BEGIN PUBLIC KEY-----\n!!!\n-----END PUBLIC KEY-----\n", "x"));
}

TEST(MysqlAuth, BigNumbers) {
    using mysql_auth::Big;
    Big a = mysql_auth::big_from_be(std::string("\x00\x01\x02\x03\x04\x05", 6));
    EXPECT_EQ(a, (Big{0x02030405, 0x0001}));
    EXPECT_EQ(mysql_auth::big_to_be(a, 6), std::string("\x00\x01\x02\x03\x04\x05", 6));
    EXPECT_TRUE(mysql_auth::big_from_be(std::string(5, '\0')).empty());
    // (2^64 - 1)^2 mod (2^61 - 1) and 3^200 mod 1000007, worked out by Python's pow.
    Big m61 = mysql_auth::big_from_be(std::string("\x1f\xff\xff\xff\xff\xff\xff\xff", 8));
    Big x = mysql_auth::big_from_be(std::string(8, '\xff'));
    EXPECT_EQ(mysql_auth::big_to_be(mysql_auth::big_mod(mysql_auth::big_mul(x, x), m61), 8),
              std::string("\x00\x00\x00\x00\x00\x00\x00\x31", 8));
    EXPECT_EQ(mysql_auth::big_mod_pow(Big{3}, Big{200}, Big{1000007}), Big{959082});
}

TEST(MysqlEscape, Tables) {
    struct Case {
        const char* charset;
        std::string in;
        bool nbe;
        std::string out;
    };
    const Case cases[] = {
        {"utf8mb4", "O'Reilly", false, "O\\'Reilly"},
        {"utf8mb4", "O'Reilly", true, "O''Reilly"},
        {"gbk", "\xBF\x5C", false, "\xBF\x5C"},
        {"gbk", "\xBF\x27", false, "\\\xBF\\'"},
        {"gbk", "\xBF\x27", true, "\xBF''"},
        {"gbk", "\x81\x7F", false, "\\\x81\x7F"},
        {"gb2312", "\xB0\x5C'", false, "\xB0\x5C\\'"},
        {"utf8mb4", "\xBF\x5C", false, "\xBF\\\\"},
        {"gb18030", "\x81\x30\x81\x30", false, "\x81\x30\x81\x30"},
        {"gb18030", "\x81\x30", false, "\\\x81\x30"},
        {"gb18030", "\x81\x5C", false, "\x81\x5C"},
        {"big5", "\xA4\x5C'", false, "\xA4\x5C\\'"},
        {"big5", "\xFA\x5C", false, "\xFA\\\\"},
        {"sjis", "\x95\x5C", false, "\x95\x5C"},
        {"cp932", "\xE0\x5C", false, "\xE0\x5C"},
        {"sjis", "\xA0\x5C", false, "\xA0\\\\"},
        {"latin1", std::string("a\0b\n\r\x1a\"\\", 8), false, "a\\0b\\n\\r\\Z\\\"\\\\"},
        {"latin1", std::string("a\0b\n\r\x1a\"\\", 8), true, std::string("a\0b\n\r\x1a\"\\", 8)},
        {"koi8r", "\xBF'", false, "\xBF\\'"},
    };
    for (const Case& k : cases)
        EXPECT_EQ(hex(escape_string(k.in, k.charset, k.nbe)), hex(k.out)) << k.charset << " " << hex(k.in);
    struct Id {
        const char* name;
        std::optional<uint8_t> id;
    };
    for (Id k : {Id{"utf8mb4", 45}, Id{"utf8", 33}, Id{"utf8mb3", 33}, Id{"gbk", 28}, Id{"binary", 63},
                 Id{"gb18030", std::nullopt}, Id{"koi8r", std::nullopt}, Id{"UTF8MB4", std::nullopt}})
        EXPECT_EQ(collation_id(k.name), k.id) << k.name;
    EXPECT_EQ(charset_ident("a-b c"), "abc");
    EXPECT_TRUE(is_lead_byte("gbk", 0x81));
    EXPECT_FALSE(is_lead_byte("utf8mb4", 0x81));
}

TEST(MysqlEscape, CharsetChangesWithoutSessionTracking) {
    Wire w(Stream::memory(""));
    w.charset = "utf8mb4";
    struct Case {
        const char* sql;
        const char* charset;
        bool unknown;
    };
    // Each runs against a memory server answering nothing: the change is
    // judged from the text (a failed exchange also makes it unknown).
    const Case cases[] = {
        {"SELECT 'names'", "utf8mb4", false},
        {"CREATE TABLE t (a TEXT CHARACTER SET gbk)", "utf8mb4", false},
        {"SET NAMES gbk", "utf8mb4", true},
    };
    for (const Case& k : cases) {
        Wire x(Stream::memory(packet(std::string("\x00\x00\x00\x02\x00\x00\x00", 7), 1)));
        x.charset = "utf8mb4";
        x.capabilities = CLIENT_PROTOCOL_41;
        EXPECT_FALSE(query_drop(x, k.sql)) << k.sql;
        if (std::string(k.sql) == "SET NAMES gbk") {
            EXPECT_EQ(x.charset, "gbk");
            EXPECT_FALSE(x.charset_unknown);
        } else {
            EXPECT_EQ(x.charset, k.charset) << k.sql;
            EXPECT_FALSE(x.charset_unknown) << k.sql;
        }
    }
    for (const char* sql : {"SET @x = 1, NAMES gbk", "SET character_set_client = @cs", "SET NAMES DEFAULT",
                            "SELECT 1; SET CHARACTER SET @v"}) {
        Wire x(Stream::memory(packet(std::string("\x00\x00\x00\x02\x00\x00\x00", 7), 1)));
        x.charset = "utf8mb4";
        x.capabilities = CLIENT_PROTOCOL_41;
        (void)query_drop(x, sql);
        EXPECT_TRUE(x.charset_unknown) << sql;
        // Then bytes of 0x80 and above go as a hexadecimal literal; the
        // others read the same in every character set.
        EXPECT_EQ(quote(x, "\xBF'"), "X'BF27'") << sql;
        EXPECT_EQ(quote(x, "a'"), "'a\\''") << sql;
    }
}

TEST(MysqlDsn, Settings) {
    Settings s = parse_dsn("host=db1;port=;dbname=shop", "", "");
    EXPECT_EQ(s.host, "db1");
    EXPECT_EQ(s.port, 3306);
    EXPECT_EQ(s.dbname, "shop");
    for (auto [text, port] : std::vector<std::pair<std::string, int>>{
             {"port=+3307", 3307}, {"port=-1", 3306}, {"port=70000", 3306}, {"port=abc", 3306}, {"port= 12 ", 12}})
        EXPECT_EQ(parse_dsn(text, "", "").port, port) << text;
    EXPECT_EQ(parse_dsn("dbname=a;;b", "", "").dbname, "a;b");
    EXPECT_EQ(parse_dsn("charset=UTF8MB4", "", "").charset, "utf8mb4");
    EXPECT_EQ(parse_dsn("user=other", "app", "").user, "app");
    EXPECT_EQ(parse_dsn("user=;user=x;user=y", "", "").user, "x");
    EXPECT_EQ(parse_dsn("password=p;password=q", "", "").password, "p");
    EXPECT_EQ(parse_dsn("unix_socket=/s;host=h", "", "").socket.value_or(""), "/s");
}

TEST(MysqlWire, LengthEncodedReaders) {
    struct Case {
        std::string bytes;
        uint64_t value;
        size_t pos;
    };
    const Case cases[] = {
        {"\xFA", 250, 1},
        {"\xFC\x2C\x01", 300, 3},
        {"\xFD\x01\x02\x03", 0x030201, 4},
        {std::string("\xFE\x01\x00\x00\x00\x00\x00\x00\x01", 9), 0x0100000000000001, 9},
        {"\xFF", 255, 1},
        {"\xFC\x01", 1, 3},  // cut short: the missing byte reads as 0
        {"", 0, 1},
    };
    for (const Case& k : cases) {
        Cursor c{k.bytes};
        EXPECT_EQ(read_lenenc_int(c), k.value) << hex(k.bytes);
        EXPECT_EQ(c.pos, k.pos);
    }
    std::string out;
    put_lenenc_int(out, 300);
    EXPECT_EQ(out, "\xFC\x2C\x01");
    Cursor c{std::string_view("\x05" "ab", 3)};
    EXPECT_EQ(read_lenenc_str(c), "ab") << "clamped to the packet";
    Cursor n{std::string_view("abc\0def", 7)};
    EXPECT_EQ(read_nul_str(n), "abc");
    EXPECT_EQ(read_nul_str(n), "def");
}

TEST(MysqlWire, BinaryRowValues) {
    struct Case {
        ColDef col;
        std::string bytes;
        std::string value;
    };
    const Case cases[] = {
        {col(1), "\xFF", "i-1"},
        {col(1, UNSIGNED_FLAG), "\xFF", "i255"},
        {col(3, UNSIGNED_FLAG), "\xFF\xFF\xFF\xFF", "i4294967295"},
        {col(3), "\xFF\xFF\xFF\xFF", "i-1"},
        {col(8, UNSIGNED_FLAG), std::string("\x00\x00\x00\x00\x00\x00\x00\x80", 8), "s9223372036854775808"},
        {col(8), std::string("\x00\x00\x00\x00\x00\x00\x00\x80", 8), "i-9223372036854775808"},
        {col(4), "\xCD\xCC\xCC\x3D", "f0.1"},
        {col(12, 0, 3), std::string("\x0B\xE8\x07\x01\x02\x03\x04\x05\xC0\xD4\x01\x00", 12), "s2024-01-02 03:04:05.120"},
        {col(12), std::string("\x00", 1), "s0000-00-00 00:00:00"},
        {col(12, 0, 2), std::string("\x00", 1), "s0000-00-00 00:00:00.00"},
        {col(10), std::string("\x04\xE8\x07\x01\x02", 5), "s2024-01-02"},
        {col(11), std::string("\x08\x01\x01\x00\x00\x00\x02\x03\x04", 9), "s-26:03:04"},
        {col(13), std::string("\xE8\x07", 2), "s2024"},
        {col(13), std::string("\x05\x00", 2), "s0005"},
        {col(16), "\x02\x01\x02", "i258"},
        {col(253), "\x03" "abc", "sabc"},
    };
    for (const Case& k : cases) {
        // Packet header byte, the NULL bitmap of one column, the value.
        std::string p = std::string("\x00\x00", 2) + k.bytes;
        Row r = decode_binary_row({k.col}, p);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(show(r[0]), k.value) << int(k.col.type) << " " << hex(k.bytes);
        std::vector<Pval> v;
        binary_row_values({k.col}, p, v);
        EXPECT_EQ(both(v, r), k.value + "|" + k.value + ";") << int(k.col.type) << " " << hex(k.bytes);
    }
    // Column 1 of three NULL: bit 3 of the bitmap.
    const std::string nulls("\x00\x08\x05\x07", 4);
    Row r = decode_binary_row({col(1), col(1), col(1)}, nulls);
    EXPECT_EQ(show(r[0]) + show(r[1]) + show(r[2]), "i5NULLi7");
    std::vector<Pval> v;
    binary_row_values({col(1), col(1), col(1)}, nulls, v);
    EXPECT_EQ(both(v, r), "i5|i5;NULL|NULL;i7|i7;");
}

TEST(MysqlWire, TextRowValues) {
    struct Case {
        uint8_t type;
        std::string text;
        std::string value;
    };
    const Case cases[] = {
        {8, "18446744073709551615", "s18446744073709551615"},
        {8, "-9223372036854775808", "i-9223372036854775808"},
        {3, "+12", "i12"},
        {3, "007", "i7"},
        {3, "-0", "i0"},
        {8, "9223372036854775807", "i9223372036854775807"},
        {8, "9223372036854775808", "s9223372036854775808"},
        {8, "-9223372036854775809", "s-9223372036854775809"},
        {8, "184467440737095516150", "s184467440737095516150"},
        // Around the 19 digits that are read without an overflow check.
        {8, "9999999999999999999", "s9999999999999999999"},
        {8, "99999999999999999999", "s99999999999999999999"},
        {8, "-09223372036854775808", "i-9223372036854775808"},
        {8, "00000000000000000000000007", "i7"},
        {8, "+9223372036854775807", "i9223372036854775807"},
        {3, "-", "s-"},
        {3, "+-5", "s+-5"},
        {3, "1 ", "s1 "},
        {246, "1.50", "s1.50"},
        {5, "1e3", "f1000"},
        {4, "x", "sx"},
        {16, "\x01\x02", "s\x01\x02"},
    };
    for (const Case& k : cases) {
        Row r = decode_text_row({col(k.type)}, lstr(k.text));
        EXPECT_EQ(show(r[0]), k.value) << k.text;
        std::vector<Pval> v;
        text_row_values({col(k.type)}, lstr(k.text), v);
        EXPECT_EQ(both(v, r), k.value + "|" + k.value + ";") << k.text;
    }
    // A NULL, a value, and a packet that ends before its last cell.
    Row r = decode_text_row({col(3), col(3), col(3)}, "\xFB\x01" "5");
    EXPECT_EQ(show(r[0]) + "," + show(r[1]) + "," + show(r[2]), "NULL,i5,s");
    std::vector<Pval> v;
    EXPECT_TRUE(text_row_values({col(3), col(3), col(3)}, "\xFB\x01" "5", v));
    EXPECT_EQ(both(v, r), "NULL|NULL;i5|i5;s|s;");
}

// A cell the packet does not hold whole makes the row malformed, in both
// row formats and both ways of reading a row; a cell that ends exactly at
// the packet's end is whole.
TEST(MysqlWire, CellsPastThePacketEndAreMalformed) {
    struct Case {
        bool binary;
        uint8_t type;
        std::string packet;
        bool whole;
    };
    const std::string gib = std::string("\xFE\x00\x00\x00\x40\x00\x00\x00\x00", 9) + std::string(11, 'x');
    const std::string bin = std::string("\x00\x00", 2);  // header byte and the NULL bitmap of one column
    const Case cases[] = {
        {false, 253, gib, false},
        {false, 3, gib, false},
        {false, 253, "\x05" "ab", false},
        {false, 253, "\xFC\x01", false},
        {false, 253, "\x02" "ab", true},
        {true, 253, bin + gib, false},
        {true, 253, bin + "\x05" "ab", false},
        {true, 3, bin + "\xFF\xFF", false},
        {true, 5, bin + std::string(7, '\0'), false},
        {true, 12, bin + "\x0B\xE8\x07", false},
        {true, 3, std::string(1, '\0'), false},
        {true, 253, bin + "\x02" "ab", true},
        {true, 3, bin + "\xFF\xFF\xFF\xFF", true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(hex(k.packet));
        Row r;
        std::vector<Pval> v;
        EXPECT_EQ(k.binary ? decode_binary_row({col(k.type)}, k.packet, r) : decode_text_row({col(k.type)}, k.packet, r),
                  k.whole);
        EXPECT_EQ(k.binary ? binary_row_values({col(k.type)}, k.packet, v) : text_row_values({col(k.type)}, k.packet, v),
                  k.whole);
    }
}

TEST(MysqlWire, RepliesFromBytes) {
    auto run = [](std::string bytes, uint32_t caps, std::vector<ResultSet>& out, Wire** keep = nullptr) {
        static std::unique_ptr<Wire> w;
        w = std::make_unique<Wire>(Stream::memory(std::move(bytes)));
        w->capabilities = caps;
        Err e = read_results(*w, false, out);
        if (keep) *keep = w.get();
        return e;
    };
    const uint32_t modern = CLIENT_PROTOCOL_41 | CLIENT_DEPRECATE_EOF;
    std::vector<ResultSet> out;
    Wire* w = nullptr;
    // OK: affected 1, last insert id 42.
    ASSERT_FALSE(run(packet(std::string("\x00\x01\x2A\x02\x00\x00\x00", 7), 1), modern, out, &w));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].affected, 1u);
    EXPECT_EQ(w->last_insert_id, 42u);
    // Three rows, then a result set and a final OK behind MORE_RESULTS.
    std::string three = packet("\x01", 1) + packet(coldef("v", 3), 2) + packet(lstr("1"), 3) + packet(lstr("2"), 4) +
                        packet(lstr("3"), 5) + packet(std::string("\xFE\x00\x00\x0A\x00\x00\x00", 7), 6);
    std::string again = packet("\x01", 7) + packet(coldef("w", 253), 8) + packet(lstr("x"), 9) +
                        packet(std::string("\xFE\x00\x00\x0A\x00\x00\x00", 7), 10);
    std::string ok = packet(std::string("\x00\x00\x00\x02\x00\x00\x00", 7), 11);
    ASSERT_FALSE(run(three + again + ok, modern, out, &w));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].affected, 3u);
    EXPECT_EQ(out[0].rows.size(), 3u);
    EXPECT_EQ(out[0].columns[0].name, "v");
    EXPECT_EQ(out[0].columns[0].table, "t");
    EXPECT_EQ(out[1].rows.size(), 1u);
    EXPECT_TRUE(out[2].columns.empty());
    EXPECT_EQ(w->status, 2);
    // The older EOF packets.
    std::string old = packet("\x01", 1) + packet(coldef("v", 3), 2) + packet(std::string("\xFE\x00\x00\x02\x00", 5), 3) +
                      packet(lstr("7"), 4) + packet(std::string("\xFE\x00\x00\x22\x00", 5), 5);
    ASSERT_FALSE(run(old, CLIENT_PROTOCOL_41, out, &w));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(show(decoded_front(out[0])[0]), "i7");
    EXPECT_EQ(w->status, 0x22);
    // ERR without the "#" marker.
    Err e = run(packet("\xFF\x51\x04Unknown", 1), modern, out);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, 1105);
    EXPECT_EQ(e->sqlstate, "HY000");
    EXPECT_EQ(e->message, "Unknown");
    e = run(packet("\xFF\x15\x04#28000Denied", 1), modern, out);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->sqlstate, "28000");
    EXPECT_EQ(e->message, "Denied");
    // A reply cut short is a lost connection, and the wire is broken.
    e = run(packet("\x01", 1) + packet(coldef("v", 3), 2), modern, out, &w);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, 2013);
    EXPECT_TRUE(w->broken);
    // Session-state tracking carries the character set the client speaks.
    std::string state = std::string("\x00", 1) + lstr(lstr("character_set_client") + lstr("gbk"));
    std::string tracked = std::string("\x00\x00\x00\x02\x40\x00\x00", 7) + lstr("") + lstr(state);
    ASSERT_FALSE(run(packet(tracked, 1), modern | CLIENT_SESSION_TRACK, out, &w));
    EXPECT_EQ(w->charset, "gbk");
}

TEST(MysqlWire, PacketFraming) {
    Wire w(Stream::memory(""));
    w.sequence_id = 254;
    ASSERT_FALSE(write_packet(w, std::string(0xFFFFFF, 'a')));
    const std::string& o = w.stream.memory_output();
    ASSERT_EQ(o.size(), 0xFFFFFFu + 8);
    EXPECT_EQ(o.substr(0, 4), "\xFF\xFF\xFF\xFE");
    EXPECT_EQ(o.substr(0xFFFFFF + 4), std::string("\x00\x00\x00\xFF", 4));
    EXPECT_EQ(w.sequence_id, 0) << "wraps after 255";
    // A reply of 16,777,225 bytes in two packets is one payload.
    std::string big(0xFFFFFF + 10, 'b');
    Wire r(Stream::memory(packet("", 0).substr(0, 0) + std::string("\xFF\xFF\xFF\x01", 4) + big.substr(0, 0xFFFFFF) +
                          packet(big.substr(0xFFFFFF), 2)));
    std::string payload;
    ASSERT_FALSE(read_packet(r, payload));
    EXPECT_EQ(payload.size(), 0xFFFFFFu + 10);
    EXPECT_EQ(r.sequence_id, 3);
}

TEST(MysqlWire, WritesToAVanishedPeerFailWithoutSignal) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ::close(fds[1]);
    Wire w(Stream::unix_socket(fds[0]));
    Err e = write_packet(w, "\x03SELECT 1");
    ASSERT_TRUE(e);  // EPIPE, no SIGPIPE: the test process is still here
    EXPECT_EQ(e->code, 2006);
    EXPECT_TRUE(w.broken);
    e = write_packet(w, "\x0E");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message, "MySQL server has gone away");
}

// Closing sends its quit packet without parking, so no server that stops
// reading may hold it: with the socket's buffer full (a peer that reads
// nothing) the close still ends, its write bounded though reads and writes
// after connecting are not.
TEST(MysqlWire, CloseEndsWhenThePeerReadsNothing) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const int flags = ::fcntl(fds[0], F_GETFL);
    ASSERT_EQ(::fcntl(fds[0], F_SETFL, flags | O_NONBLOCK), 0);
    const std::string filler(65536, 'f');
    while (::send(fds[0], filler.data(), filler.size(), MSG_NOSIGNAL) > 0) {
    }
    ASSERT_EQ(::fcntl(fds[0], F_SETFL, flags), 0);
    Wire w(Stream::unix_socket(fds[0]));
    set_read_timeout(w, std::nullopt);  // as after connecting
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        w.close();
        closed = true;
    });
    EXPECT_TRUE(tavun_test::eventually([&] { return closed.load(); })) << "the close waits for the peer";
    ::close(fds[1]);  // (a close still waiting ends now)
    closer.join();
    EXPECT_TRUE(w.broken);
}

// A buffered result's first rows are made into values while the reply is
// still on its way: when a read would wait (the stream pauses once, after
// 300 of 600 rows), one batch of the rows already held is made before the
// reading goes on. Each fetch then gives the same cells as a decode of its
// row's packet, those made ahead and the rest alike, also after a
// collection that ran while the list alone held the values made ahead; the
// list goes once its last row is taken. Without the wire's request, or
// with a stream that never waits, nothing is made ahead.
TEST(MysqlWire, RowsAreMadeIntoValuesWhileTheReplyIsOnItsWay) {
    heapfix::Bound b;
    const uint32_t modern = CLIENT_PROTOCOL_41 | CLIENT_DEPRECATE_EOF;
    std::string head = packet("\x03", 1) + packet(coldef("id", 3), 2) + packet(coldef("name", 253), 3) +
                       packet(coldef("score", 5), 4);
    std::vector<std::string> rows;
    std::string body;
    size_t pause = 0;
    for (int i = 0; i < 600; i++) {
        rows.push_back(lstr(std::to_string(i)) + lstr("name" + std::to_string(i)) + lstr(std::to_string(i * 0.5)));
        body += packet(rows.back(), static_cast<uint8_t>(5 + i));
        if (i == 299) pause = head.size() + body.size();
    }
    const std::string bytes =
        head + body + packet(std::string("\xFE\x00\x00\x02\x00\x00\x00", 7), static_cast<uint8_t>(5 + 600));
    const std::vector<ColDef> columns = {col(3), col(253), col(5)};
    struct Case {
        bool requested, pauses;
        size_t ahead;
    };
    for (const Case& k : {Case{true, true, 256}, Case{false, true, 0}, Case{true, false, 0}}) {
        SCOPED_TRACE(std::to_string(k.requested) + std::to_string(k.pauses));
        Wire w(k.pauses ? Stream::memory_pausing(bytes, pause) : Stream::memory(bytes));
        w.capabilities = modern;
        w.values_ahead = k.requested;
        std::vector<ResultSet> out;
        ASSERT_FALSE(read_results(w, false, out));
        ASSERT_EQ(out.size(), 1u);
        ResultSet& r = out[0];
        ASSERT_EQ(r.rows.size(), 600u);
        EXPECT_EQ(r.ahead.rows, k.ahead);
        heapfix::Rooted keep(1);
        keep[0] = r.ahead.list;
        b.collect();
        std::vector<Pval> got, want;
        for (size_t i = 0; i < rows.size(); i++) {
            r.values_front(got);
            text_row_values(columns, rows[i], want);
            ASSERT_EQ(got.size(), 3u);
            EXPECT_EQ(show(got[0]), "i" + std::to_string(i));
            for (size_t c = 0; c < 3; c++) EXPECT_EQ(show(got[c]), show(want[c])) << i << " " << c;
            r.pop_front();
            if (i + 1 == k.ahead) {
                EXPECT_EQ(type_code(r.ahead.list), TAVUN_T_NULL) << "the list goes with its last row";
            }
        }
    }
}
