// The Alipay and WeChat login connectors: the signing-certificate modulus
// against openssl, Java's HashMap key order against OpenJDK 17, the exact
// page and request addresses, the desktop login window over the fake web
// engine with simulated redirects, and the phone flows on the virtual phone
// host with their requests decoded by python3 (intents, dispatch URLs, the
// binary property lists through plistlib).
#include <random>

// The fake web engine's header brings the runtime's own TAVUN_TRY; the
// compiled-code one is the one this file uses.
#include "ui/webview/fake_host.h"
#undef TAVUN_TRY

#include "connect_test.h"
#include "phone_host.h"

namespace connect_test {
// Declared outside the unnamed namespace below, because a declaration inside it would have
// internal linkage and could not bind to a definition in another source file. Callers pass both
// variables by reference and check the returned bool before they use the id or the close handler.
bool newest_window(uint64_t& id, Pval& handler);
void present_web_views();
void end_web_views();
namespace {

namespace ph = phone_host;
namespace wv = tavun::ui::webview;

// The backslashes are doubled for C++, so the runtime gets ordinary namespaced class names. These
// pointers also serve as identities: a test below compares cls == ALIPAY by address, which works
// because its loop copies these very pointers.
constexpr const char* ALIPAY = "Halvex\\Client\\Connect\\AlipayLogin";
constexpr const char* WECHAT = "Halvex\\Client\\Connect\\WeChatLogin";

// Shorthand for static methods of the connectors. The encoders, the DER reader and the hash map
// are reached this way, so they can be checked without building a connector or opening anything.
Pval st(const char* cls, const char* method, std::initializer_list<Pval> args) {
    return ph::static_of(cls, method, args);
}

// Every result a login hands to its callback, as JSON.
std::vector<std::string>& results() {
    // One list for the whole process, so entries survive from one test to the next. Desk and Phone
    // clear it when they are built, and tests that run several logins on one fixture clear it
    // themselves before they compare again.
    static std::vector<std::string> r;
    return r;
}
// The result is kept as JSON text, so the comparisons below are exact: key order counts, and a key
// holding null differs from a key that is absent. Each call adds one entry, which is how a
// callback that runs twice shows up.
Pval record(Pval result) {
    results().push_back(json(result));
    return tavun_pval_null();
}
// Registers the native function on the first call and then makes a closure from its name. The
// static flag keeps a second login from registering the same name again.
Pval recorder() {
    static bool registered = false;
    if (!registered) {
        tavun::compiled::register_function("__login_test_record", record, 1);
        registered = true;
    }
    return closure_of("__login_test_record");
}

// Builds a connector the way script code would, from a class name and one configuration array. The
// constructor does its own checks and may throw, so tests of bad configurations wrap this call in
// thrown().
Pval make(const char* cls, const std::string& config_json) {
    Pval config = J(config_json);
    return tavun_new_dyn(S(cls), &config, 1);
}
// The 5 is the length of the method name. The argument array is a temporary that lives until the
// end of the full expression, so its data pointer stays valid for the whole call, including
// anything login does before it returns.
void login(Pval connector, const std::string& state) {
    tavun_call_method_dynamic(connector, "login", 5, std::array<Pval, 2>{S(state), recorder()}.data(), 2);
}

// The message of what `f` throws, or "" when it returns.
template <class F>
std::string thrown(F&& f) {
    // The guarded call takes a plain function pointer and Pval arguments, so a callable with
    // captures cannot be passed directly. Its address travels as the payload of an integer Pval
    // and is cast back inside the entry.
    struct Ctx {
        F* f;
    } ctx{&f};
    // The unary plus turns the lambda into a plain function pointer, which is possible because it
    // captures nothing. The pointer to ctx stays valid because the guarded call finishes before
    // this frame ends.
    auto entry = +[](Pval c) -> Pval {
        (*reinterpret_cast<Ctx*>(c.payload)->f)();
        return tavun_pval_null();
    };
    const auto r = tavun::compiled::call_entry_guarded(reinterpret_cast<const void*>(entry),
                                                       {Pval{reinterpret_cast<uint64_t>(&ctx), TAVUN_T_INT}});
    // An empty string stands for a normal return, which lets the configuration table use "" for
    // accepted input. An exception with an empty message would read the same way.
    if (!r.threw) return "";
    return text(tavun_exception_get_message(r.value));
}

// Runs a Python program with the input on its standard input and returns what it prints. Both go
// through files, so quotes, backslashes and line breaks in the program or the JSON need no shell
// escaping. The directory is shared between calls and the two files are overwritten each time.
// Standard error is merged into the result, so a failed assert or a traceback appears in the
// compared text.
std::string python(const std::string& program, const std::string& input) {
    static api_test::Scratch dir;
    api_test::write_file(dir / "p.py", program);
    api_test::write_file(dir / "in.txt", input);
    return ph::run("python3 '" + dir / "p.py" + "' < '" + dir / "in.txt" + "' 2>&1");
}

// One RSA certificate plays the signer of both apps. Generating a key is slow, so it is made on
// the first call and kept for the process, along with the static scratch directory that holds its
// files.
const ph::Certificate& rsa_certificate() {
    static const ph::Certificate c = [] {
        static api_test::Scratch dir;
        return ph::make_certificate(dir.path(), "signer", "rsa:1024");
    }();
    return c;
}
// Makes the connectors accept the test certificate as the vendors' own. The two settings have
// different forms: for Alipay the RSA modulus is compared, for WeChat the hex text of the complete
// certificate. Tests whose Android login should get past the signature check call this first.
void trust_signer() {
    REQUIRE_TOOL("openssl");
    auto& v = halvex::connect::vendor_settings();
    v.alipay_signing_modulus = rsa_certificate().modulus;
    v.wechat_signing_certificate = ph::hex(rsa_certificate().der);
}

// ---- the certificate modulus ----

TEST(LoginCertificate, TheModulusIsOpensslsAndEverythingElseIsNull) {
    Connect app;
    REQUIRE_TOOL("openssl");
    api_test::Scratch dir;
    // 1536 bits is there besides the usual sizes so that a length which is not a power of two is
    // read as well.
    const char* keys[] = {"rsa:1024", "rsa:2048", "rsa:3072", "rsa:1536"};
    int n = 0;
    for (const char* key : keys) {
        SCOPED_TRACE(key);
        // The counter goes on through the elliptic curve loop below, so each certificate gets file
        // names of its own in the shared directory.
        const ph::Certificate c = ph::make_certificate(dir.path(), "c" + std::to_string(n++), key);
        ASSERT_FALSE(c.modulus.empty());
        EXPECT_EQ(text(st(ALIPAY, "certificateModulus", {S(c.der)})), c.modulus);
        // Octets after the certificate change nothing.
        EXPECT_EQ(text(st(ALIPAY, "certificateModulus", {S(c.der + "trailing")})), c.modulus);
        // Every proper prefix is malformed.
        for (size_t cut : {size_t{0}, size_t{1}, size_t{4}, c.der.size() / 2, c.der.size() - 1})
            EXPECT_EQ(TAVUN_TYPE_CODE(st(ALIPAY, "certificateModulus", {S(c.der.substr(0, cut))})), TAVUN_T_NULL)
                << cut;
    }
    // EC and Ed25519 keys carry no RSA modulus; openssl prints none either.
    for (const char* key : {"ec -pkeyopt ec_paramgen_curve:prime256v1", "ed25519"}) {
        const ph::Certificate c = ph::make_certificate(dir.path(), "c" + std::to_string(n++), key);
        ASSERT_FALSE(c.der.empty()) << key;
        // Checks the helper's own reading first. Without it, a null from the connector would be
        // compared with nothing that openssl had said about the key.
        EXPECT_EQ(c.modulus, "") << key;
        EXPECT_EQ(TAVUN_TYPE_CODE(st(ALIPAY, "certificateModulus", {S(c.der)})), TAVUN_T_NULL) << key;
    }
    // Three ways to fail at the first element: no octets at all; "abcde", where the second octet
    // 0x62 announces 98 octets of content and three remain; and a SEQUENCE with the indefinite
    // length 0x80, which DER does not allow.
    for (const std::string& junk : {std::string(), std::string("abcde"), std::string("\x30\x80", 2)})
        EXPECT_EQ(TAVUN_TYPE_CODE(st(ALIPAY, "certificateModulus", {S(junk)})), TAVUN_T_NULL);
}

TEST(LoginCertificate, TheDerReaderBoundsEveryRead) {
    Connect app;
    // The third member of a reader result is the offset just past the element, counted from the
    // start of the whole string and not from the offset asked for. With two junk octets in front,
    // the element at offset 2 therefore ends at 5.
    struct Case {
        std::string bytes;
        int64_t offset;
        const char* result;  // JSON of [tag, hex of content, next], or "null"
    };
    // Lengths are given explicitly where the octets contain NUL, which would otherwise end the
    // literal. "\x30\x81\x05" is followed by a separate literal because \x05 would swallow the
    // letters abcde as hex digits. The rows show that a padded length (82 00 03) is accepted, that
    // 80 and four length octets (84) are refused, that 82 01 00 asks for 256 octets where five
    // remain, and that tag 0x1F is read as an ordinary one-octet tag.
    const Case cases[] = {
        {"", 0, "null"},
        {"\x05", 0, "null"},
        {std::string("\x05\x00", 2), 0, "[5,\"\",2]"},
        {std::string("\x30\x81\x05" "abcde", 8), 0, "[48,\"6162636465\",8]"},
        {std::string("\x04\x82\x00\x03" "xyz", 7), 0, "[4,\"78797a\",7]"},
        {std::string("\x04\x80\x00\x00", 4), 0, "null"},
        {std::string("\x04\x84\x00\x00\x00\x01" "a", 7), 0, "null"},
        {std::string("\x04\x82\x01\x00" "short", 9), 0, "null"},
        {std::string("\x1F\x01" "q", 3), 0, "[31,\"71\",3]"},
        {std::string("zz\x02\x01\x07", 5), 2, "[2,\"07\",5]"},
        {std::string("\x02\x01\x07", 3), 2, "null"},
    };
    for (const Case& k : cases) {
        const Pval e = st(ALIPAY, "der", {S(k.bytes), tavun_pval_int(k.offset)});
        std::string got = "null";
        // Anything that is not an array stays "null". The content is shown in hex so that binary
        // octets can be compared and printed, for example "abcde" as 6162636465.
        if (TAVUN_TYPE_CODE(e) == TAVUN_T_ARRAY)
            got = "[" + std::to_string(tavun::std_lib::intval(ph::at(e, 0))) + "," +
                  ph::quoted(ph::hex(text(ph::at(e, 1)))) + "," + std::to_string(tavun::std_lib::intval(ph::at(e, 2))) + "]";
        EXPECT_EQ(got, k.result) << ph::hex(k.bytes) << " at " << k.offset;
    }
    // The modulus text: no sign octet, no leading zero nibble, "0" for zero.
    auto version1 = [](const std::string& modulus) {
        // A version 1 certificate (no [0] element) built by hand.
        auto tlv = [](uint8_t tag, const std::string& content) {
            // Writes the short length form, one octet, which is valid for content up to 127
            // octets. The certificates built here stay well below that, so no long form is needed.
            return std::string(1, static_cast<char>(tag)) + std::string(1, static_cast<char>(content.size())) + content;
        };
        // The RSA public key: a SEQUENCE of the modulus and the exponent 3. The modulus octets go
        // in exactly as given, so the cases below can hand over sign octets, leading zeros or an
        // empty INTEGER.
        const std::string key = tlv(0x30, tlv(0x02, modulus) + tlv(0x02, "\x03"));
        // Loose on purpose in two places that the expected results depend on: a bare object
        // identifier stands where X.509 has the algorithm SEQUENCE, and the first octet of the BIT
        // STRING says 7 unused bits. The modulus is still expected back, so the reader must step
        // over both without judging them.
        const std::string spki = tlv(0x30, tlv(0x06, "\x2a") + tlv(0x03, std::string("\x07", 1) + key));
        // The fields in X.509 order: serial number, signature algorithm, issuer, validity, subject
        // and then the key. The four in the middle are empty SEQUENCEs, since they are merely
        // stepped over on the way to the key.
        const std::string tbs = tlv(0x02, "\x01") + tlv(0x30, "") + tlv(0x30, "") + tlv(0x30, "") + tlv(0x30, "") + spki;
        return tlv(0x30, tlv(0x30, tbs));
    };
    // The leading 00 keeps an INTEGER positive when its top bit is set, as in C3, and is not part
    // of the number. In the next case 0A B0 loses its leading zero nibble and gives ab0. A modulus
    // of zeros or of no octets gives "0" and not an empty string.
    EXPECT_EQ(text(st(ALIPAY, "certificateModulus", {S(version1(std::string("\x00\xC3\x10", 3)))})), "c310");
    EXPECT_EQ(text(st(ALIPAY, "certificateModulus", {S(version1("\x0A\xB0"))})), "ab0");
    EXPECT_EQ(text(st(ALIPAY, "certificateModulus", {S(version1(std::string("\x00\x00", 2)))})), "0");
    EXPECT_EQ(text(st(ALIPAY, "certificateModulus", {S(version1(""))})), "0");
    // A stray octet at the end of the TBSCertificate spoils it.
    std::string stray = version1("\x55");
    // Octets 1 and 3 are the lengths of the outer SEQUENCE and of the TBSCertificate. Both grow by
    // one so that the appended 00 lies inside both elements, where it is a tag without a length.
    // Were the lengths left alone, it would be trailing data after the certificate, which the test
    // above shows is accepted.
    stray[1] = static_cast<char>(stray[1] + 1);
    stray[3] = static_cast<char>(stray[3] + 1);
    stray.push_back('\x00');
    EXPECT_EQ(TAVUN_TYPE_CODE(st(ALIPAY, "certificateModulus", {S(stray)})), TAVUN_T_NULL);
}

// ---- Java HashMap key order ----

TEST(LoginHashMap, TheKeyOrderIsOpenJdksOnRandomKeySets) {
    Connect app;
    REQUIRE_TOOL("javac");
    REQUIRE_TOOL("java");
    api_test::Scratch dir;
    // The reference program reads one key set per line, the expected size first and then the keys
    // in hex, and prints the 1-based positions of the keys in the map's own order. A size above
    // zero is turned into a start capacity as (int)(s / 0.75 + 1.0), so 12 gives 17 and Java
    // rounds that up to a table of 32. Zero uses the default constructor.
    api_test::write_file(dir / "Order.java", R"(import java.io.*;
import java.nio.charset.StandardCharsets;
import java.util.*;
public class Order {
    public static void main(String[] a) throws IOException {
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
        PrintWriter out = new PrintWriter(new OutputStreamWriter(System.out, StandardCharsets.UTF_8));
        for (String line; (line = in.readLine()) != null;) {
            String[] f = line.split(" ", -1);
            int s = Integer.parseInt(f[0]);
            HashMap<String, Integer> m = s > 0 ? new HashMap<>((int) (s / 0.75 + 1.0)) : new HashMap<>();
            for (int i = 1; i < f.length; i++) {
                if (f[i].isEmpty()) continue;
                byte[] b = new byte[f[i].length() / 2];
                for (int k = 0; k < b.length; k++) b[k] = (byte) Integer.parseInt(f[i].substring(2 * k, 2 * k + 2), 16);
                m.put(new String(b, StandardCharsets.UTF_8), i);
            }
            StringBuilder o = new StringBuilder();
            for (Integer v : m.values()) o.append(v).append(' ');
            out.println(o.toString().trim());
        }
        out.flush();
    }
})");
    // javac prints nothing on success. Any error or warning is caught here with its text, before
    // the comparison would fail on missing output.
    ASSERT_EQ(ph::run("cd '" + dir.path() + "' && javac Order.java 2>&1"), "");
    // The seed is fixed and the numbers are reduced with % instead of a library distribution. The
    // standard defines the output of mt19937 exactly, so a set number in a failure message names
    // the same keys on the next run.
    std::mt19937 rng(20261229);
    // "Aa" and "BB" have the same Java hash, 65*31+97 = 66*31+66 = 2112, so keys built from them
    // collide and the order within a bucket is tested. The other pieces cover one, two, three and
    // four octet UTF-8, the last being a surrogate pair in Java.
    const char* pieces[] = {"a", "b", "Z", "_", "0", "7", "é", "中", "文", "😀", "Aa", "BB", "mqp", "ts_", "url", "-"};
    // Zero appears three times so that the default table of 16 is drawn more often than the single
    // sizes.
    const int64_t sizes[] = {0, 0, 0, 1, 2, 3, 6, 11, 12, 24};
    std::string input;
    std::vector<std::vector<std::string>> sets;
    std::vector<int64_t> expected;
    for (int n = 0; n < 3000; n++) {
        std::vector<std::string> keys;
        // Between 0 and 39 keys. A default table of 16 grows to 32 after 12 entries and to 64
        // after 24, so larger sets pass through two resizes, and a set of no keys compares an
        // empty line.
        const size_t count = rng() % 40;
        while (keys.size() < count) {
            std::string k;
            const size_t len = 1 + rng() % 6;
            for (size_t i = 0; i < len; i++) k += pieces[rng() % std::size(pieces)];
            if (rng() % 5 == 0) k = std::to_string(rng() % 1000);  // PHP makes these int keys
            // A repeated key is dropped and the loop draws again, so the set has distinct keys. A
            // duplicate would make the Java value the later position and shift the numbering
            // between the two sides.
            if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
        }
        sets.push_back(keys);
        expected.push_back(sizes[rng() % std::size(sizes)]);
        input += std::to_string(expected.back());
        // Hex keeps multi-byte keys intact whatever the platform's default encoding is, and leaves
        // the space free as a separator.
        for (const std::string& k : keys) input += " " + ph::hex(k);
        input += "\n";
    }
    api_test::write_file(dir / "in.txt", input);
    // All sets go through one Java process, since starting one for each of the 3000 sets would
    // dominate the test's time. Line n of the output belongs to set n.
    std::istringstream java(ph::run("cd '" + dir.path() + "' && java Order < in.txt"));
    for (size_t n = 0; n < sets.size(); n++) {
        std::string line;
        ASSERT_TRUE(std::getline(java, line)) << n;
        Pval fields = tavun_new_array();
        // Values are i + 1 because the Java program counts its fields from 1, field 0 being the
        // size. The values can then be compared directly, without encoding the keys back.
        for (size_t i = 0; i < sets[n].size(); i++)
            fields = tavun_array_set(fields, S(sets[n][i]), tavun_pval_int(static_cast<int64_t>(i + 1)));
        const Pval ordered = st(ALIPAY, "javaHashMap", {fields, tavun_pval_int(expected[n])});
        std::string ours;
        for (uint64_t i = 0; i < tavun_array_iter_len(ordered); i++)
            ours += (i ? " " : "") + std::to_string(tavun::std_lib::intval(tavun_array_iter_val(ordered, i)));
        ASSERT_EQ(ours, line) << "set " << n << " expected size " << expected[n];
    }
    // The hash reads UTF-16 units; a key with a negative Java hash reads as
    // its unsigned bits.
    EXPECT_EQ(tavun::std_lib::intval(st(ALIPAY, "javaHash", {S("mqpLoc")})), 3228348500);
    EXPECT_EQ(tavun::std_lib::intval(st(ALIPAY, "javaHash", {S("é")})), 233);
    EXPECT_EQ(tavun::std_lib::intval(st(ALIPAY, "javaHash", {S("😀")})), (0xD83Dll * 31 + 0xDE00) & 0xFFFFFFFF);
}

// Expected sizes near the top of the integers end, and order the keys as
// php-cli running the same steps does: a start size that wraps to a
// negative integer leaves the capacity at 1, one that stays positive
// doubles the capacity into the float 2^63.
TEST(LoginHashMap, HugeExpectedSizesEndAsPhpOrdersThem) {
    Connect app;
    REQUIRE_TOOL("php");
    api_test::Scratch dir;
    // The same steps written in plain PHP and run by php-cli, which settles how huge floats
    // convert to integers and how a float capacity behaves in the bit operations. Entries are
    // sorted by bucket and then by insertion position, so colliding keys keep the order in which
    // they were added.
    api_test::write_file(dir / "order.php", R"(<?php
function javaHash(string $k): int {
    $h = 0; $n = strlen($k);
    for ($i = 0; $i < $n;) {
        $at = fn($j) => $j < $n ? ord($k[$j]) : 0;
        $b = ord($k[$i]);
        if ($b < 0x80) { $c = $b; $i += 1; }
        elseif ($b < 0xE0) { $c = (($b & 0x1F) << 6) | ($at($i + 1) & 0x3F); $i += 2; }
        elseif ($b < 0xF0) { $c = (($b & 0x0F) << 12) | (($at($i + 1) & 0x3F) << 6) | ($at($i + 2) & 0x3F); $i += 3; }
        else { $c = (($b & 0x07) << 18) | (($at($i + 1) & 0x3F) << 12) | (($at($i + 2) & 0x3F) << 6) | ($at($i + 3) & 0x3F); $i += 4; }
        foreach ($c >= 0x10000 ? [0xD800 + (($c - 0x10000) >> 10), 0xDC00 + (($c - 0x10000) & 0x3FF)] : [$c] as $u)
            $h = ($h * 31 + $u) & 0xFFFFFFFF;
    }
    return $h;
}
$s = (int)$argv[1]; $fields = array_fill_keys(array_slice($argv, 2), 1);
if ($s > 0) { $t = (int)($s / 0.75 + 1.0); $cap = 1; while ($cap < $t) $cap *= 2; } else $cap = 16;
$n = 0; foreach ($fields as $k => $v) if (++$n > (int)($cap * 0.75)) $cap *= 2;
$e = []; $p = 0;
foreach ($fields as $k => $v) { $h = javaHash((string)$k); $e[] = [($h ^ ($h >> 16)) & ($cap - 1), $p++, $k]; }
usort($e, fn($a, $b) => ($a[0] <=> $b[0]) ?: ($a[1] <=> $b[1]));
echo implode(' ', array_column($e, 2));
)");
    const std::vector<std::string> keys = {"p", "a", "b", "url", "mqpLoc", "mqpScene", "Aa", "BB"};
    // 12 is the ordinary case: 17 rounds up to 32. 3458764513820540928 is 0.75 * 2^62, where the +
    // 1.0 is lost in the float and the capacity stops at the integer 2^62. 6800000000000000000 /
    // 0.75 is about 9.07e18, still below 2^63, so doubling overflows into a float. The last three
    // reach 2^63 or more and wrap to a negative start. From capacity 1, the eight keys then grow
    // the table through 2, 4 and 8 to 16.
    for (const int64_t size : {int64_t{12}, int64_t{3458764513820540928}, int64_t{6800000000000000000},
                               int64_t{6917529027641081856}, int64_t{7000000000000000000},
                               int64_t{9223372036854775807}}) {
        std::string args = std::to_string(size);
        Pval fields = tavun_new_array();
        for (const std::string& k : keys) {
            // The command line and the array are filled in the same order. That matters for "Aa"
            // and "BB", which share a bucket and are told apart by insertion order alone.
            args += " " + k;
            fields = tavun_array_set(fields, S(k), tavun_pval_int(1));
        }
        const Pval ordered = st(ALIPAY, "javaHashMap", {fields, tavun_pval_int(size)});
        std::string ours;
        for (uint64_t i = 0; i < tavun_array_iter_len(ordered); i++)
            ours += (i ? " " : "") + text(tavun_array_iter_key(ordered, i));
        EXPECT_EQ(ours, ph::run("php '" + (dir / "order.php") + "' " + args + " 2>&1")) << size;
    }
}

// ---- configuration, addresses and encodings ----

TEST(LoginConfig, ChecksAnchorTheirEndAndGiveTheirMessages) {
    Connect app(Connect::phone());
    ph::reset();
    ph::simulate("phone.platform", S("android"));
    // An empty message means that construction must succeed, as thrown() returns "" in that case.
    struct Case {
        const char* cls;
        const char* config;
        const char* message;
    };
    // The doubled \\n reaches the JSON decoder as an escape and becomes a real line break at the
    // end of the value. A PCRE pattern ending in a bare $ would let it through, since $ also
    // matches before a final newline. The other refusals are one step outside the rule: 15 digits
    // instead of 16, a scheme of one letter, capital hex digits, and a link without https or the
    // closing slash.
    const Case cases[] = {
        {ALIPAY, "{\"app_id\":\"2021000000000001\"}", ""},
        {ALIPAY, "{\"app_id\":2021000000000001}", ""},
        {ALIPAY, "{\"app_id\":\"2021000000000001\\n\"}", "AlipayLogin needs app_id (16 digits)"},
        {ALIPAY, "{\"app_id\":\"202100000000001\"}", "AlipayLogin needs app_id (16 digits)"},
        {ALIPAY, "{\"app_id\":\"2021000000000001\",\"scope\":\"\"}", "Invalid scope"},
        {ALIPAY, "{\"app_id\":\"2021000000000001\",\"scope\":\"auth_user,auth_base\"}", ""},
        {ALIPAY, "{\"app_id\":\"2021000000000001\",\"scope\":\"auth_user\\n\"}", "Invalid scope"},
        {ALIPAY, "{\"app_id\":\"2021000000000001\",\"scheme\":\"halvex\\n\"}", "Invalid URL scheme"},
        {ALIPAY, "{\"app_id\":\"2021000000000001\",\"scheme\":\"h\"}", "Invalid URL scheme"},
        {WECHAT, "{\"app_id\":\"wx0123456789abcdef\"}", ""},
        {WECHAT, "{\"app_id\":\"wx0123456789abcdef\\n\"}", "WeChatLogin needs app_id (the mobile application AppID) on phones"},
        {WECHAT, "{\"app_id\":\"wx0123456789ABCDEF\"}", "WeChatLogin needs app_id (the mobile application AppID) on phones"},
        {WECHAT, "{\"app_id\":\"wx0123456789abcdef\",\"universal_link\":\"http://l.example/\"}",
         "The Universal Link must be https, end with \"/\" and have no query"},
        {WECHAT, "{\"app_id\":\"wx0123456789abcdef\",\"universal_link\":\"https://l.example/a\"}",
         "The Universal Link must be https, end with \"/\" and have no query"},
    };
    for (const Case& k : cases)
        EXPECT_EQ(thrown([&] { make(k.cls, k.config); }), k.message) << k.cls << " " << k.config;
    const Pval a = make(ALIPAY, "{\"app_id\":\"2021000000000001\"}");
    // The state is checked by login and not by the constructor, so one valid connector serves all
    // these cases. "abcdefg" is one character short of the minimum of 8, and the 129 characters
    // below are one over the maximum.
    for (const char* bad : {"abcdefg", "abcdefgh\n", "abc/defgh", "abc defgh"})
        EXPECT_EQ(thrown([&] { login(a, bad); }), "state must be 8-128 URL-safe characters") << bad;
    EXPECT_EQ(thrown([&] { login(a, std::string(129, 'x')); }), "state must be 8-128 URL-safe characters");
    // These strings name what an app package must declare: apps and schemes it may query, and the
    // activities that receive replies. The replies injected in the Android tests are addressed to
    // the same AlipayResultActivity.
    EXPECT_EQ(json(st(ALIPAY, "declarations", {})),
              "[\"tavun.android.query=com.eg.android.AlipayGphone\",\"tavun.android.entry=com.alipay.sdk.app."
              "AlipayResultActivity\",\"tavun.ios.query=alipay\",\"tavun.ios.query=alipays\"]");
    EXPECT_EQ(json(st(WECHAT, "declarations", {})),
              "[\"tavun.android.query=com.tencent.mm\",\"tavun.android.entry=.wxapi.WXEntryActivity\","
              "\"tavun.ios.query=weixin\",\"tavun.ios.query=weixinULAPI\",\"tavun.ios.query=weixinURLParamsAPI\"]");
    ph::reset();
}

TEST(LoginAddresses, TheAuthorizePagesAndTheAppAddressesAreExact) {
    Connect app;
    ph::reset();
    auto web_url = [](const char* cls, const std::string& config, const char* state) {
        const Pval c = make(cls, config);
        const Pval s = S(state);
        // The method takes a pointer to its arguments, which is why the state is held in a local
        // and not passed as a temporary value.
        return text(tavun_call_method_dynamic(c, "webUrl", 6, &s, 1));
    };
    // The braces are left out so that the cases can append their own keys before closing the
    // object.
    const std::string base = "\"app_id\":\"2021000000000001\",\"redirect_uri\":\"https://app.example/cb?x=1\"";
    EXPECT_EQ(web_url(ALIPAY, "{" + base + "}", "s:t~a.t_e-1"),
              "https://openauth.alipay.com/oauth2/publicAppAuthorize.htm?app_id=2021000000000001&scope=auth_user"
              "&redirect_uri=https%3A%2F%2Fapp.example%2Fcb%3Fx%3D1&state=s%3At~a.t_e-1");
    // The sandbox setting is read by PHP truthiness: the string "yes" selects the sandbox, while
    // null and the string "0" in the next loop do not.
    for (const char* sandbox : {"true", "\"yes\""})
        EXPECT_EQ(web_url(ALIPAY, "{" + base + ",\"sandbox\":" + sandbox + ",\"scope\":\"auth_base,x\"}", "state-01"),
                  "https://openauth-sandbox.dl.alipaydev.com/oauth2/publicAppAuthorize.htm?app_id=2021000000000001"
                  "&scope=auth_base%2Cx&redirect_uri=https%3A%2F%2Fapp.example%2Fcb%3Fx%3D1&state=state-01");
    for (const char* sandbox : {"false", "null", "\"0\""})
        EXPECT_EQ(web_url(ALIPAY, "{" + base + ",\"sandbox\":" + sandbox + "}", "state-01").substr(0, 28),
                  "https://openauth.alipay.com/");
    // With no web_app_id configured, app_id is used as the web application's id. The fragment
    // #wechat_redirect has to stay last, after the state, and unescaped.
    EXPECT_EQ(web_url(WECHAT, "{\"app_id\":\"wxweb\",\"redirect_uri\":\"https://app.example/wx\"}", "a:b~c.d_e-f"),
              "https://open.weixin.qq.com/connect/qrconnect?appid=wxweb&redirect_uri=https%3A%2F%2Fapp.example%2Fwx"
              "&response_type=code&scope=snsapi_login&state=a%3Ab~c.d_e-f#wechat_redirect");
    EXPECT_EQ(web_url(WECHAT, "{\"app_id\":\"x\",\"web_app_id\":\"wxw\",\"web_scope\":\"snsapi_base\","
                              "\"redirect_uri\":\"http://h/\"}", "state-01"),
              "https://open.weixin.qq.com/connect/qrconnect?appid=wxw&redirect_uri=http%3A%2F%2Fh%2F"
              "&response_type=code&scope=snsapi_base&state=state-01#wechat_redirect");
    // A web_app_id that is present but empty does not fall back to app_id. Construction is
    // refused, although app_id alone would have been enough.
    EXPECT_EQ(thrown([] { make(WECHAT, "{\"app_id\":\"x\",\"web_app_id\":\"\",\"redirect_uri\":\"http://h/\"}"); }),
              "WeChatLogin needs web_app_id and redirect_uri on desktop");
    EXPECT_EQ(thrown([] { make(ALIPAY, "{\"app_id\":\"2021000000000001\"}"); }),
              "AlipayLogin needs redirect_uri on desktop");
    EXPECT_EQ(text(st(ALIPAY, "authUrl", {S("2021000000000001"), S("auth_user"), S("st:a/te")})),
              "https://authweb.alipay.com/auth?auth_type=PURE_OAUTH_SDK&app_id=2021000000000001&scope=auth_user"
              "&state=st%3Aa%2Fte");
    // The two encoders differ. uriEncode escapes all but unreserved characters, so * and the
    // brackets are escaped and ~ stays. queryItemEncode escapes what would break a query item
    // (space, &, =, #, %) and leaves / ? : @ + and ! as they are.
    EXPECT_EQ(text(st(ALIPAY, "uriEncode", {S("a b~c*(d)")})), "a%20b~c%2A%28d%29");
    EXPECT_EQ(text(st(ALIPAY, "queryItemEncode", {S("a b&c=d#e%f/g?h:i@j+k!")})), "a%20b%26c%3Dd%23e%25f/g?h:i@j+k!");
    // The token is "EP1", 32 varying characters, "_" and the 13-digit time, 49 in all. The
    // underscore is therefore at index 35. Two tokens for the same package and the same time must
    // still differ, so the middle part cannot be derived from the arguments alone.
    const std::string token = text(st(ALIPAY, "linkToken", {S("com.x"), tavun_pval_int(1767323045000)}));
    EXPECT_EQ(token.size(), 3 + 32 + 1 + 13u);
    EXPECT_EQ(token.substr(0, 3), "EP1");
    EXPECT_EQ(token.substr(35), "_1767323045000");
    EXPECT_NE(token, text(st(ALIPAY, "linkToken", {S("com.x"), tavun_pval_int(1767323045000)})));
    // Slashes are escaped and Unicode is left alone, as PHP's json_encode does with
    // JSON_UNESCAPED_UNICODE. The Android intent test checks for the same escaped slashes in the
    // payload.
    EXPECT_EQ(text(st(ALIPAY, "json", {J("{\"u\":\"a/b\",\"t\":\"中文\"}")})), "{\"u\":\"a\\/b\",\"t\":\"中文\"}");
    // The values are random, so one look could pass by luck; twenty rounds make a wrong fixed
    // digit or alphabet likely to show. Index 14 is the UUID version digit and index 19 the
    // variant digit, which may be 8, 9, A or B. Letters must be capitals.
    for (int i = 0; i < 20; i++) {
        const std::string id = text(st(ALIPAY, "uuid", {}));
        ASSERT_EQ(id.size(), 36u);
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89AB").find(id[19]), std::string::npos) << id;
        EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF-"), std::string::npos) << id;
        const std::string session = text(st(ALIPAY, "randomSession", {}));
        EXPECT_EQ(session.size(), 32u);
        EXPECT_EQ(session.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
                  std::string::npos);
    }
}

// ---- the desktop login window ----

struct Desk {
    // The engine is declared before the app so that it is destroyed after it: members go in
    // reverse order, and the app's web views may still refer to their hosts while the app shuts
    // down.
    wv::FakeEngine engine;
    Connect app;
    Desk() {
        wv::set_engine(&engine);
        ph::reset();
        results().clear();
    }
    // The login's web view is made as on a screen (a headless context's web
    // views never get a host), on the fake engine.
    void login_on_screen(Pval connector, const std::string& state) {
        // Headless mode is lifted just for the login call and switched back on afterwards, so the
        // rest of the test still runs without a screen.
        ui_set_headless(tavun_pval_int(0));
        login(connector, state);
        ui_set_headless(tavun_pval_int(1));
    }
    ~Desk() {
        // The order matters: the web views end while the fake engine is still set, and the engine
        // is removed afterwards. This body runs before the members are destroyed, so both are
        // still alive here.
        end_web_views();
        wv::set_engine(nullptr);
    }
    // The host of the login page (the one whose first address is `page`).
    wv::FakeHost* page_host(const std::string& prefix) {
        // Matches on the first address a host loaded, so a host is still found after the test has
        // navigated it elsewhere. Returns null when no host began at the prefix, and callers
        // assert on that.
        for (auto& [id, h] : engine.hosts)
            if (!h->history().empty() && h->history()[0].rfind(prefix, 0) == 0) return h.get();
        return nullptr;
    }
    // Three short rounds instead of one long step, so that work set off by one round can be
    // carried out in the next. The + 1 makes up for the integer division: 100 / 3 + 1 is 34, and
    // three rounds advance 102, not less than asked.
    void tick(int ms = 100) {
        for (int i = 0; i < 3; i++) {
            present_web_views();
            app.client().advance(ms / 3 + 1);
        }
    }
};

TEST(LoginDesktop, ASimulatedRedirectDeliversOnceAndClosesTheWindow) {
    struct Case {
        const char* cls;
        const char* page;
        const char* redirect;  // as the provider's page would navigate
        const char* result;
    };
    // The first row also has the host in capitals and a slash after the path, which still count as
    // the configured address, and gives auth_code precedence over code. An empty auth_code falls
    // back to code. On a state mismatch the code is withheld and the state that was seen is
    // reported; state[]= arrives as an array and is reported as null. WeChat reads code alone, so
    // auth_code without code counts as denied.
    const Case cases[] = {
        {ALIPAY, "https://openauth.alipay.com/", "https://APP.example/cb/?auth_code=A-7&code=C-1&state=state-0001",
         "{\"provider\":\"alipay\",\"mode\":\"web\",\"status\":\"authorized\",\"code\":\"A-7\",\"state\":\"state-0001\"}"},
        {ALIPAY, "https://openauth.alipay.com/", "https://app.example/cb?auth_code=&code=C-1&state=state-0001",
         "{\"provider\":\"alipay\",\"mode\":\"web\",\"status\":\"authorized\",\"code\":\"C-1\",\"state\":\"state-0001\"}"},
        {ALIPAY, "https://openauth.alipay.com/", "https://app.example/cb?auth_code=A-7&state=other-0001",
         "{\"provider\":\"alipay\",\"mode\":\"web\",\"status\":\"state_mismatch\",\"code\":null,\"state\":\"other-0001\"}"},
        {ALIPAY, "https://openauth.alipay.com/", "https://app.example/cb?auth_code=A-7&state[]=state-0001",
         "{\"provider\":\"alipay\",\"mode\":\"web\",\"status\":\"state_mismatch\",\"code\":null,\"state\":null}"},
        {ALIPAY, "https://openauth.alipay.com/", "https://app.example/cb?error=access_denied&state=state-0001",
         "{\"provider\":\"alipay\",\"mode\":\"web\",\"status\":\"denied\",\"code\":null,\"state\":\"state-0001\"}"},
        {WECHAT, "https://open.weixin.qq.com/", "https://app.example/cb?code=W-1&state=state-0001",
         "{\"provider\":\"wechat\",\"mode\":\"web\",\"status\":\"authorized\",\"code\":\"W-1\",\"state\":\"state-0001\"}"},
        {WECHAT, "https://open.weixin.qq.com/", "https://app.example/cb?auth_code=W-1&state=state-0001",
         "{\"provider\":\"wechat\",\"mode\":\"web\",\"status\":\"denied\",\"code\":null,\"state\":\"state-0001\"}"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.redirect);
        Desk d;
        // One configuration suits both classes, because WeChat takes app_id as its web id when no
        // web_app_id is given.
        const Pval c = make(k.cls, "{\"app_id\":\"2021000000000001\",\"redirect_uri\":\"https://app.example/cb\"}");
        d.login_on_screen(c, "state-0001");
        d.tick();
        // This pointer is read again after the login window has closed, to look at the host's log.
        // The test relies on the engine keeping its hosts for as long as the Desk exists.
        wv::FakeHost* h = d.page_host(k.page);
        ASSERT_NE(h, nullptr);
        EXPECT_TRUE(results().empty());
        uint64_t window = 0;
        Pval handler{0, TAVUN_T_NULL};
        // Remembers the login window's id, so that the check after the redirect can tell that
        // another window has become the newest.
        ASSERT_TRUE(newest_window(window, handler));
        // The provider's own pages load; the redirect is caught before it does.
        h->navigate(std::string(k.page) + "next");
        d.tick();
        EXPECT_TRUE(results().empty());
        // A navigation by the page itself, as after a real sign-in. The connector has to recognise
        // it and cancel the load; the log entry "cancelled " plus the address shows below that the
        // redirect page was not fetched.
        h->navigate(k.redirect);
        d.tick();
        ASSERT_EQ(results(), std::vector<std::string>{k.result});
        EXPECT_NE(std::find(h->log.begin(), h->log.end(), std::string("cancelled ") + k.redirect), h->log.end());
        // The login window is gone.
        uint64_t newest = 0;
        // The call is still expected to find a window: closing the login must leave the app's own
        // window open. The id proves that it is a different one.
        ASSERT_TRUE(newest_window(newest, handler));
        EXPECT_NE(newest, window);
        // One more tick after the delivery, so that a late second callback would be counted.
        d.tick();
        EXPECT_EQ(results().size(), 1u);
    }
}

// The user closes the newest window: its close handler runs, and the
// window closes when the handler answers true.
void user_closes_last_window() {
    Pval handler{0, TAVUN_T_NULL};
    uint64_t id = 0;
    // The ASSERT macros return from this helper and do not stop the calling test. The caller
    // notices a failure here through its own check of the results.
    ASSERT_TRUE(newest_window(id, handler));
    ASSERT_NE(TAVUN_TYPE_CODE(handler), TAVUN_T_NULL);
    const auto r = tavun::compiled::call_guarded(handler, {});
    ASSERT_FALSE(r.threw);
    EXPECT_EQ(json(r.value), "true");
    // Builds the widget handle by hand: the id is the payload, the low half of the tag says
    // integer, and the upper 32 bits mark it as a widget handle. The close is a separate step
    // because the handler merely answers whether closing is allowed.
    halvex::ui::widget_call(Pval{id, TAVUN_T_INT | (uint64_t{TAVUN_AUX_WIDGET_HANDLE} << 32)}, "close", {});
}

TEST(LoginDesktop, ACloseFirstGivesCancelledOnceAndTheChecksComeFirst) {
    for (const char* cls : {ALIPAY, WECHAT}) {
        Desk d;
        const Pval c = make(cls, "{\"app_id\":\"2021000000000001\",\"redirect_uri\":\"https://app.example/cb\"}");
        d.login_on_screen(c, "state-0001");
        d.tick();
        ASSERT_EQ(d.engine.hosts.size(), 1u);
        wv::FakeHost* h = d.engine.hosts.begin()->second.get();
        user_closes_last_window();
        d.tick();
        const std::string provider = cls == ALIPAY ? "alipay" : "wechat";
        EXPECT_EQ(results(), std::vector<std::string>{"{\"provider\":\"" + provider +
                                                      "\",\"mode\":\"web\",\"status\":\"cancelled\",\"code\":null,"
                                                      "\"state\":null}"});
        // The right redirect, but after the user has closed the window. The login has already
        // ended as cancelled, so the code must not produce a second result.
        h->navigate("https://app.example/cb?code=1&state=state-0001");
        d.tick();
        EXPECT_EQ(results().size(), 1u);
    }
    // A new fixture, whose constructor also empties the results left by the loop above.
    Desk d;
    // The scheme is compared as written, so HTTPS in capitals is refused like ftp, and so is an
    // address without a host. Construction accepts all three; login throws, and the empty host
    // list below shows that it does so before a web view is made.
    for (const char* bad : {"ftp://app.example/cb", "HTTPS://app.example/cb", "https:///cb"}) {
        const Pval c = make(ALIPAY, std::string("{\"app_id\":\"2021000000000001\",\"redirect_uri\":\"") + bad + "\"}");
        EXPECT_EQ(thrown([&] { login(c, "state-0001"); }), "redirect_uri must be an http(s) address") << bad;
    }
    EXPECT_TRUE(d.engine.hosts.empty());
    // With no working web engine the login answers "unsupported" from within the call itself. No
    // tick is needed before the result is read.
    d.engine.up = false;
    const Pval c = make(ALIPAY, "{\"app_id\":\"2021000000000001\",\"redirect_uri\":\"https://app.example/cb\"}");
    login(c, "state-0001");
    EXPECT_EQ(results(), std::vector<std::string>{"{\"provider\":\"alipay\",\"mode\":\"web\",\"status\":\"unsupported\","
                                                  "\"code\":null,\"state\":null}"});
}

TEST(LoginDesktop, TheRedirectCheckMatchesSchemeHostPortAndPath) {
    Connect app;
    struct Case {
        const char* redirect;
        const char* seen;
        bool matches;
    };
    // Trailing slashes are ignored on both sides, so "/cb//" equals "/cb" and an empty path equals
    // "/". The host ignores case and the path does not. The port is compared as written, so an
    // explicit :443 differs from none. The query and fragment of the configured address play no
    // part.
    const Case cases[] = {
        {"https://APP.example/cb", "https://app.example/cb?code=1", true},
        {"https://app.example/cb/", "https://app.example/cb?code=1", true},
        {"https://app.example/cb", "https://app.example/cb//?code=1", true},
        {"https://app.example", "https://app.example/?code=1", true},
        {"https://app.example/cb", "https://app.example/CB?code=1", false},
        {"https://app.example/cb", "https://app.example:443/cb?code=1", false},
        {"https://app.example/cb", "http://app.example/cb?code=1", false},
        {"https://app.example/cb?x=1#f", "https://app.example/cb?code=1", true},
    };
    // An array means that the address is the redirect, whatever it carries. None of these
    // addresses has a state, so matching the address is kept apart from judging the state.
    for (const Case& k : cases)
        EXPECT_EQ(TAVUN_TYPE_CODE(st(ALIPAY, "parseRedirect", {S(k.redirect), S(k.seen), S("state-0001")})) ==
                      TAVUN_T_ARRAY,
                  k.matches)
            << k.redirect << " " << k.seen;
}

// ---- the phone flows ----

// The names of the recorded native calls.
// How many recorded native calls have the name.
long calls_named(const std::string& name);
std::vector<std::string> call_names() {
    std::vector<std::string> out;
    // A recorded call is its name, a space and its JSON payload. A call without a space gives
    // npos, and substr then keeps the whole entry.
    for (const std::string& c : ph::calls()) out.push_back(c.substr(0, c.find(' ')));
    return out;
}
long calls_named(const std::string& name) {
    const std::vector<std::string> names = call_names();
    return std::count(names.begin(), names.end(), name);
}
// The recorded payloads of `name`, as one JSON list.
std::string payloads(const std::string& name) {
    std::string out = "[";
    // The space after the name keeps a filter from also catching a longer name that begins the
    // same way. The text after it is already JSON, so the entries are joined with commas and not
    // encoded again; a size of 1 means that just the opening bracket is there.
    for (const std::string& c : ph::calls(name + " ")) out += (out.size() > 1 ? "," : "") + c.substr(name.size() + 1);
    return out + "]";
}

struct Phone {
    Connect app{Connect::phone()};
    Phone() {
        // Runs after the app member has been built, so calls recorded while the app started do not
        // show up in the lists that the tests compare.
        ph::reset();
        results().clear();
    }
    // Completions and injected replies reach the connectors while the client advances. That is why
    // the tests look at the results once before a tick and once after it.
    void tick() { app.client().advance(100); }
};

// The scheme is needed on iOS alone, where the app returns through it. The Android tests use the
// same configuration, so it has to do no harm there.
const char* const ALIPAY_APP = "{\"app_id\":\"2021000000000001\",\"scheme\":\"halvexalipay\"}";
const char* const WECHAT_APP = "{\"app_id\":\"wx0123456789abcdef\",\"universal_link\":\"https://app.example/wx/\"}";

TEST(LoginAlipayAndroid, TheIntentIsTheAppsFormatAndItsReplyCompletesOnce) {
    REQUIRE_TOOL("python3");
    trust_signer();
    Phone p;
    ph::android(rsa_certificate());
    login(make(ALIPAY, ALIPAY_APP), "state:0001");
    // The order is part of the contract. The installed package is checked before anything else is
    // done, and the listener is added before the app starts, so a quick reply cannot arrive
    // unheard.
    EXPECT_EQ(call_names(), (std::vector<std::string>{"android.package", "android.listen", "android.self", "android.start"}));
    EXPECT_TRUE(results().empty());
    // Unpacks the intent layer by layer: the data URI, its percent-encoding, Base64, the payload
    // JSON, the query of mqpURL and the JSON inside mqpLoc. Quoting the decoded text again and
    // comparing shows that the encoding is exact, not just decodable. The key lists print in the
    // order they were sent, which is the Java HashMap order tested above.
    const std::string decoded = python(R"(import json, sys, base64, urllib.parse
intent = json.loads(sys.stdin.read())[0]
print(intent["action"], intent["package"], intent["flags"], intent["extras"])
prefix = "alipays://platformapi/startapp?appId=20001129&payload="
data = intent["data"]
assert data.startswith(prefix)
raw = data[len(prefix):]
print("encoded", not any(c in raw for c in "+/="), urllib.parse.quote(urllib.parse.unquote(raw), safe="-_.~") == raw)
text = base64.b64decode(urllib.parse.unquote(raw)).decode()
payload = json.loads(text)
print(list(payload))
print(payload["package"], payload["appId"], payload["sdkVersion"], len(payload["session"]), payload["session"].isalnum())
print("slashes escaped", "alipays:\\/\\/" in text)
head, query = payload["mqpURL"].split("?", 1)
pairs = [kv.split("=", 1) for kv in query.split("&")]
print(head, [k for k, v in pairs])
params = {k: urllib.parse.unquote(v) for k, v in pairs}
print(all(urllib.parse.quote(params[k], safe="-_.~") == v for k, v in pairs))
print(params["url"], params["mqpPkgName"], params["mqpScene"])
loc = json.loads(params["mqpLoc"])
print(list(loc), loc["sdk_ver"], loc["call_type"], loc["app_name"])
t = int(loc["ts_api_invoke"])
print(int(loc["ts_scheme"]) - t, int(payload["startTime"]) - t)
token = loc["token"]
print(token[:3], len(token), token[35:] == "_" + str(token[36:]) and token[36:].isdigit())
print(payload["session"])
)", payloads("android.start"));
    std::istringstream lines(decoded);
    std::vector<std::string> got;
    for (std::string l; std::getline(lines, l);) got.push_back(l);
    // Twelve lines are printed and eleven are listed as expected. The last one is the random
    // session, which is read from the output and used for the replies. A Python error changes the
    // count, and its text is then shown.
    ASSERT_EQ(got.size(), 12u) << decoded;
    const std::vector<std::string> expected = {
        "android.intent.action.VIEW com.eg.android.AlipayGphone 268435456 []",
        "encoded True True",
        "['startTime', 'session', 'package', 'appId', 'sdkVersion', 'mqpURL']",
        "com.halvex.client 20000067 h.a.3.8.42 32 True",
        "slashes escaped True",
        "alipays://platformapi/startapp ['appId', 'mqpLoc', 'mqpPkgName', 'url', 'mqpScene']",
        "True",
        "https://authweb.alipay.com/auth?auth_type=PURE_OAUTH_SDK&app_id=2021000000000001&scope=auth_user"
        "&state=state%3A0001 com.halvex.client sdk",
        "['app_name', 'ts_api_invoke', 'sdk_ver', 'call_type', 'token', 'ts_scheme'] 15.8.42 oa-AccountAuth "
        "com.halvex.client",
        "1 2",
        "EP1 49 True",
    };
    for (size_t i = 0; i < expected.size(); i++) EXPECT_EQ(got[i], expected[i]) << i;
    const std::string session = got[11];
    EXPECT_EQ(session, ph::alipay_session());
    // Replies to another activity or for another session are not this login's.
    Pval other = ph::alipay_reply(session, "{\"result_code\":\"SUCCESS\",\"auth_code\":\"A-1\",\"state\":\"state:0001\"}");
    // The reply is right except for the activity it is addressed to, so nothing but the component
    // check can reject it.
    other = tavun_array_set(other, S("component"), S("com.halvex.client/com.halvex.client.Other"));
    ph::inject_intent(other);
    // Another session: the first character changed (the session is random, so
    // it may begin with either letter).
    const std::string another = (session[0] == 'X' ? "Y" : "X") + session.substr(1);
    ph::inject_intent(ph::alipay_reply(another, "{\"result_code\":\"SUCCESS\",\"auth_code\":\"A-1\"}"));
    p.tick();
    EXPECT_TRUE(results().empty());
    // The data form: the Base64 JSON after the data URI's "?".
    const std::string reply = "{\"session\":\"" + session +
                              "\",\"result\":{\"result_code\":\"SUCCESS\",\"auth_code\":\"A-1\",\"state\":\"state:0001\","
                              "\"scope\":\"auth_user\",\"app_id\":2021000000000001}}";
    // The same reply in its second form, as a data address instead of extras, with a component
    // that has no package part. app_id is a JSON number here and is expected back as a string in
    // the result.
    ph::inject_intent(J("{\"component\":\"/com.alipay.sdk.app.AlipayResultActivity\",\"data\":\"halvexalipay://x?" +
                        text(tavun_base64_encode(S(reply))) + "\"}"));
    // Both replies are waiting when the tick comes. The first one completes the login, so the code
    // A-2 must not appear anywhere.
    ph::inject_intent(ph::alipay_reply(session, "{\"result_code\":\"SUCCESS\",\"auth_code\":\"A-2\"}"));
    p.tick();
    EXPECT_EQ(results(), std::vector<std::string>{"{\"provider\":\"alipay\",\"mode\":\"app\",\"status\":\"authorized\","
                                                  "\"code\":\"A-1\",\"state\":\"state:0001\",\"scope\":\"auth_user\","
                                                  "\"appId\":\"2021000000000001\",\"resultCode\":\"SUCCESS\"}"});
}

TEST(LoginAlipayAndroid, TheAppChecksComeInOrderAndAStaleStartFailureChangesNothing) {
    trust_signer();
    const std::string good = ph::hex(rsa_certificate().der);
    struct Case {
        const char* package;  // the Alipay package's information, or null: not installed
        const char* status;   // null: the login goes on
    };
    const std::string sig = "\"signatures\":[\"" + good + "\"]";
    // An empty first entry means not installed, an empty second one that the login goes on.
    // Signatures that are not valid hex, such as "zz" or "0", are passed over, and one good entry
    // in the list is enough; an empty or absent list is untrusted. The version boundary lies
    // between 121, unsupported, and 122, accepted. An absent versionCode counts as unsupported.
    const std::string cases_json[][2] = {
        {"", "not_installed"},
        {"{\"signatures\":[\"00ff\"],\"versionCode\":500}", "untrusted"},
        {"{\"signatures\":[\"zz\",\"" + good + "\"],\"versionCode\":121}", "unsupported"},
        {"{" + sig + "}", "unsupported"},
        {"{\"versionCode\":500}", "untrusted"},
        {"{\"signatures\":[],\"versionCode\":500}", "untrusted"},
        {"{\"signatures\":[\"abc\"],\"versionCode\":500}", "untrusted"},
        {"{\"signatures\":[\"0\",\"" + good + "\"],\"versionCode\":122}", ""},
    };
    for (const auto& k : cases_json) {
        SCOPED_TRACE(k[0]);
        Phone p;
        // The two flags leave out the Alipay and the WeChat package, so the case alone decides
        // what the package query finds.
        ph::android(rsa_certificate(), false, false);
        if (!k[0].empty()) ph::simulate("phone.android.package", J("{\"com.eg.android.AlipayGphone\":" + k[0] + "}"));
        login(make(ALIPAY, ALIPAY_APP), "state-0001");
        if (k[1].empty()) {
            EXPECT_TRUE(results().empty());
            EXPECT_EQ(call_names().back(), "android.start");
            continue;
        }
        EXPECT_EQ(results(), std::vector<std::string>{"{\"provider\":\"alipay\",\"mode\":\"app\",\"status\":\"" + k[1] +
                                                      "\",\"code\":null,\"state\":\"state-0001\",\"scope\":null,"
                                                      "\"appId\":null,\"resultCode\":null}"});
        // The refusal came from the package query by itself: no listener was added, nothing was
        // started, and the result was there without a tick.
        EXPECT_EQ(call_names(), std::vector<std::string>{"android.package"});
    }
    // A start that fails ends its own login once.
    {
        Phone p;
        ph::android(rsa_certificate());
        // The failure is not returned by the start call. It arrives as a completion, so the tick
        // below is what ends the login.
        ph::simulate("phone.android.start", S("failed"));
        login(make(ALIPAY, ALIPAY_APP), "state-0001");
        p.tick();
        EXPECT_EQ(results(), std::vector<std::string>{"{\"provider\":\"alipay\",\"mode\":\"app\",\"status\":\"launch_"
                                                      "failed\",\"code\":null,\"state\":\"state-0001\",\"scope\":null,"
                                                      "\"appId\":null,\"resultCode\":null}"});
    }
    // A second login before the first start's failure arrives: the failure
    // is the replaced login's and changes nothing; the second completes.
    Phone p;
    ph::android(rsa_certificate());
    ph::simulate("phone.android.start", S("failed"));
    login(make(ALIPAY, ALIPAY_APP), "first-0001");
    const std::string first = ph::alipay_session();
    // The simulated outcome is fixed when a start is made, so changing it here affects the second
    // login while the first one's failure is still on its way.
    ph::simulate("phone.android.start", S("ok"));
    login(make(ALIPAY, ALIPAY_APP), "second-0001");
    const std::string second = ph::alipay_session();
    p.tick();
    EXPECT_TRUE(results().empty());
    // Two logins share one listener. A second listener would see each reply twice.
    EXPECT_EQ(calls_named("android.listen"), 1);
    // The first reply is a success, but for the session that was replaced, so its code is dropped.
    // The second shows that a result code beginning with 6001 is reported as cancelled, with the
    // full text kept in resultCode.
    ph::inject_intent(ph::alipay_reply(first, "{\"result_code\":\"SUCCESS\",\"auth_code\":\"A-1\",\"state\":\"first-0001\"}"));
    ph::inject_intent(ph::alipay_reply(second, "{\"result_code\":\"6001 USER_CANCEL\",\"state\":\"second-0001\"}"));
    p.tick();
    EXPECT_EQ(results(), std::vector<std::string>{"{\"provider\":\"alipay\",\"mode\":\"app\",\"status\":\"cancelled\","
                                                  "\"code\":null,\"state\":\"second-0001\",\"scope\":null,\"appId\":null,"
                                                  "\"resultCode\":\"6001 USER_CANCEL\"}"});
}

// A sign-in a Fiber starts is its thread's: the host's listener and the
// start's completion are callbacks the fiber hands to Device::native, and
// the thread's ticks deliver them once the fiber has ended, as they do for a
// sign-in the thread starts itself.
Pval login_in_fiber(Pval) {
    login(make(ALIPAY, ALIPAY_APP), "fiber-0001");
    return tavun_pval_null();
}

TEST(LoginAlipayAndroid, ASignInAFiberStartsCompletesOnItsThread) {
    trust_signer();
    tavun::compiled::register_function("__login_test_in_fiber", login_in_fiber, 1);
    const auto in_fiber = [] {
        Pval fiber = tavun_fiber_create(S("__login_test_in_fiber"));
        tavun_fiber_start(fiber, tavun_pval_null());
        // The fiber must have ended before the first tick; otherwise the test would not show that
        // the callbacks outlive the fiber that handed them over.
        EXPECT_TRUE(tavun_is_truthy(tavun_fiber_is_terminated(fiber)));
    };
    // The start fails: its completion ends the sign-in on the thread's tick.
    {
        Phone p;
        ph::android(rsa_certificate());
        ph::simulate("phone.android.start", S("failed"));
        in_fiber();
        EXPECT_TRUE(results().empty());
        p.tick();
        EXPECT_EQ(results(), std::vector<std::string>{"{\"provider\":\"alipay\",\"mode\":\"app\",\"status\":\"launch_"
                                                      "failed\",\"code\":null,\"state\":\"fiber-0001\",\"scope\":null,"
                                                      "\"appId\":null,\"resultCode\":null}"});
    }
    // The start goes through: the app's reply reaches the listener the fiber
    // added.
    Phone p;
    ph::android(rsa_certificate());
    in_fiber();
    EXPECT_EQ(call_names(), (std::vector<std::string>{"android.package", "android.listen", "android.self", "android.start"}));
    ph::inject_intent(ph::alipay_reply(ph::alipay_session(), "{\"result_code\":\"6001 USER_CANCEL\",\"state\":\"fiber-0001\"}"));
    p.tick();
    EXPECT_EQ(results(), std::vector<std::string>{"{\"provider\":\"alipay\",\"mode\":\"app\",\"status\":\"cancelled\","
                                                  "\"code\":null,\"state\":\"fiber-0001\",\"scope\":null,\"appId\":null,"
                                                  "\"resultCode\":\"6001 USER_CANCEL\"}"});
}

// The host's information without "bundleId": the bundle id reads as empty
// with PHP's undefined-key warning (php-cli gives the warning's text and
// level), and the sign-in goes on with an empty app name; with one, no
// warning.
TEST(LoginAlipayIos, AMissingBundleIdReadsAsEmptyWithPhpsWarning) {
    REQUIRE_TOOL("python3");
    REQUIRE_TOOL("php");
    const std::string php = ph::php_undefined_bundle_id();
    // The helper gives "type message", and 2 is PHP's E_WARNING. This check comes first so that a
    // missing or failing php is reported as such and not as a wrong warning from the connector.
    ASSERT_EQ(php.rfind("2 ", 0), 0u) << php;
    struct Case {
        const char* self;
        const char* warning;  // "type message", "" for none
        const char* app_name;
    };
    // The first row points into the string php, which has to outlive the table. Both rows have a
    // system version, so bundleId is the one key whose absence can warn.
    const Case cases[] = {{R"({"version":"1.0","systemVersion":"17.2"})", php.c_str(), ""},
                          {R"({"bundleId":"com.h","systemVersion":"17.2"})", "", "com.h"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.self);
        Phone p;
        ph::ios("{\"alipay://\":true}");
        ph::simulate("phone.ios.self", J(k.self));
        ph::simulate("phone.ios.open", J("{\"universal\":false,\"scheme\":true}"));
        // Clears the last error so that the diagnostic read after the login can come from this
        // login alone. For the second row it has to stay empty.
        tavun::compiled::call("error_clear_last", {});
        login(make(ALIPAY, ALIPAY_APP), "state:0001");
        EXPECT_EQ(ph::last_diagnostic(), k.warning);
        p.tick();
        EXPECT_EQ(calls_named("ios.open"), 2);
        const std::string name = python(R"(import json, sys, base64, urllib.parse
first = json.loads(sys.stdin.read())[0]
inner = urllib.parse.unquote(first["url"].split("?scheme=", 1)[1])
payload = json.loads(base64.b64decode(inner.split("?", 1)[1]))
query = dict(kv.split("=", 1) for kv in payload["mqpURL"].split("?", 1)[1].split("&"))
print(repr(json.loads(urllib.parse.unquote(query["mqpLoc"]))["app_name"]))
)", payloads("ios.open"));
        // Python's repr puts quotes around the name, which makes an empty one visible as ''
        // instead of a blank line. The newline is the one print adds.
        EXPECT_EQ(name, "'" + std::string(k.app_name) + "'\n");
    }
}

TEST(LoginAlipayIos, TheUniversalLinkComesFirstAndTheSchemeUrlIsTheFallback) {
    REQUIRE_TOOL("python3");
    Phone p;
    ph::ios("{\"alipay://\":true}");
    ph::simulate("phone.ios.open", J("{\"universal\":false,\"scheme\":true}"));
    login(make(ALIPAY, ALIPAY_APP), "state:0001");
    p.tick();
    // The second opening follows from the first one's failure: the simulated host refuses the
    // universal link and accepts the scheme.
    EXPECT_EQ(call_names(), (std::vector<std::string>{"ios.canopen", "ios.listen", "ios.self", "ios.open", "ios.open"}));
    // Both addresses wrap the same dispatch form; the universal link carries it percent-encoded in
    // its scheme parameter. The two payloads must share session, token and invocation time, and
    // may differ just in ts_callsp_type and ts_callsp. Whichever one the app receives, its reply
    // then fits the same waiting login. The last line printed is the session, which is not in the
    // expected list.
    const std::string decoded = python(R"(import json, sys, base64, urllib.parse
first, second = json.loads(sys.stdin.read())
print(first["universal"], second["universal"])
ulink = "https://render.alipay.com/p/s/ulink/?scheme="
assert first["url"].startswith(ulink)
inner = first["url"][len(ulink):]
dispatch1 = urllib.parse.unquote(inner)
print(urllib.parse.quote(dispatch1, safe="-_.~") == inner)
dispatch2 = second["url"]
head = "apmqpdispatch://dispatch/payload?"
print(dispatch1.startswith(head), dispatch2.startswith(head))
p1 = json.loads(base64.b64decode(dispatch1[len(head):]))
p2 = json.loads(base64.b64decode(dispatch2[len(head):]))
print(list(p1), p1["scheme"], p1["session"] == p2["session"], len(p1["session"]))
def loc(p):
    head, query = p["mqpURL"].split("?", 1)
    pairs = [kv.split("=", 1) for kv in query.split("&")]
    params = {k: urllib.parse.unquote(v) for k, v in pairs}
    return head, [k for k, v in pairs], params, json.loads(params["mqpLoc"])
h1, k1, q1, l1 = loc(p1)
h2, k2, q2, l2 = loc(p2)
print(h1, k1, q1["appId"], q1["mqpPkgName"], q1["mqpScene"])
print(q1["url"])
print(list(l1))
print(l1["ts_callsp_type"], l2["ts_callsp_type"], int(l1["ts_callsp"]) - int(l1["ts_api_invoke"]), int(l2["ts_callsp"]) - int(l2["ts_api_invoke"]))
same = {k: v for k, v in l1.items() if k not in ("ts_callsp_type", "ts_callsp")} == {k: v for k, v in l2.items() if k not in ("ts_callsp_type", "ts_callsp")}
print(same, l1["sdk_ver"], l1["app_name"])
print(p1["session"])
)", payloads("ios.open"));
    std::istringstream lines(decoded);
    std::vector<std::string> got;
    for (std::string l; std::getline(lines, l);) got.push_back(l);
    ASSERT_EQ(got.size(), 10u) << decoded;
    const std::vector<std::string> expected = {
        "True False",
        "True",
        "True True",
        "['scheme', 'session', 'mqpURL'] halvexalipay True 36",
        "alipays://platformapi/startapp ['appId', 'url', 'mqpPkgName', 'mqpScene', 'mqpLoc'] 20000067 "
        "com.halvex.client sdk",
        "https://authweb.alipay.com/auth?auth_type=PURE_OAUTH_SDK&app_id=2021000000000001&scope=auth_user"
        "&state=state%3A0001",
        "['call_type', 'ts_callsp', 'sdk_ver', 'token', 'ts_callsp_type', 'app_name', 'ts_api_invoke']",
        "ulink scheme 1 2",
        "True 15.8.03 com.halvex.client",
    };
    for (size_t i = 0; i < expected.size(); i++) EXPECT_EQ(got[i], expected[i]) << i;
    const std::string session = got[9];
    EXPECT_TRUE(results().empty());
    // Replies: another scheme's and the payment's form are ignored; the
    // login's own completes it once.
    auto reply = [&](const std::string& scheme, const std::string& body) {
        // The Base64 text is percent-encoded because it can contain +, / and =. The reply comes
        // back under the app's own scheme, which is why iOS cannot work without one.
        return scheme + "://apmqpdispatch?" + text(tavun_fn_rawurlencode(tavun_base64_encode(S(body))));
    };
    const std::string body = "{\"session\":\"" + session + "\",\"result\":{\"result_code\":\"SUCCESS\","
                             "\"auth_code\":\"I-1\",\"state\":\"state:0001\"}}";
    // Three addresses that must not end the login: another scheme, the payment reply under the
    // right scheme, and a reply whose session is a number and not the expected string. The real
    // reply is then sent twice to show that the first one ends the wait.
    ph::inject_url(reply("otherscheme", body));
    ph::inject_url("halvexalipay://safepay/?x=1");
    ph::inject_url(reply("halvexalipay", "{\"session\":5,\"result\":{}}"));
    p.tick();
    EXPECT_TRUE(results().empty());
    ph::inject_url(reply("halvexalipay", body));
    ph::inject_url(reply("halvexalipay", body));
    p.tick();
    EXPECT_EQ(results(), std::vector<std::string>{"{\"provider\":\"alipay\",\"mode\":\"app\",\"status\":\"authorized\","
                                                  "\"code\":\"I-1\",\"state\":\"state:0001\",\"scope\":null,\"appId\":null,"
                                                  "\"resultCode\":\"SUCCESS\"}"});
    // Neither opening: launch_failed, once. No scheme: refused at once.
    results().clear();
    ph::simulate("phone.ios.open", J("{\"universal\":false,\"scheme\":false}"));
    login(make(ALIPAY, ALIPAY_APP), "state-0002");
    p.tick();
    EXPECT_EQ(results(), std::vector<std::string>{"{\"provider\":\"alipay\",\"mode\":\"app\",\"status\":\"launch_failed\","
                                                  "\"code\":null,\"state\":\"state-0002\",\"scope\":null,\"appId\":null,"
                                                  "\"resultCode\":null}"});
    // Counted over both logins of this test: the second one uses the listener that the first one
    // added.
    EXPECT_EQ(calls_named("ios.listen"), 1);
    // The configuration without a scheme passes the constructor, since the scheme is optional
    // there. The missing value is found when a login starts.
    EXPECT_EQ(thrown([] { login(make(ALIPAY, "{\"app_id\":\"2021000000000001\"}"), "state-0003"); }),
              "Alipay on iOS needs the app URL scheme it returns to (scheme)");
}

// getline yields no empty entry after the final newline, so the number of entries equals the
// number of lines printed.
std::vector<std::string> lines_of(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The expected WeChat app result. err is inserted as raw JSON, so "0" becomes a number and the
// default stays null. errStr, lang and country are fixed as null; tests where one of them is set
// write out the whole text instead.
std::string wechat_app(const char* status, const char* state, const char* code = nullptr, const char* err = "null") {
    return std::string("{\"provider\":\"wechat\",\"mode\":\"app\",\"status\":\"") + status + "\",\"code\":" +
           (code ? "\"" + std::string(code) + "\"" : "null") + ",\"state\":" +
           (state ? "\"" + std::string(state) + "\"" : "null") + ",\"errCode\":" + err +
           ",\"errStr\":null,\"lang\":null,\"country\":null}";
}

TEST(LoginWeChatAndroid, TheRequestsCarryTheirChecksumAndOnlyTheWaitingStateCounts) {
    REQUIRE_TOOL("python3");
    trust_signer();
    Phone p;
    ph::android(rsa_certificate());
    // The simulated content provider answers with one row of one column, given as name, type and
    // value. That value has to come back as the last extra of the start intent.
    ph::simulate("phone.android.query",
                 J("{\"content://com.tencent.mm.sdk.comm.provider/genTokenForOpenSdk\":"
                   "[[[\"_message_token\",\"string\",\"TOK-1\"]]]}"));
    login(make(WECHAT, WECHAT_APP), "state-0001");
    EXPECT_EQ(call_names(), (std::vector<std::string>{"android.package", "android.listen", "android.self",
                                                      "android.broadcast", "android.query", "android.start"}));
    const std::string all = "[" + payloads("android.broadcast") + "," + payloads("android.query") + "," +
                            payloads("android.start") + "]";
    const std::string decoded = python(R"(import json, sys, base64, hashlib
(broadcast,), (query,), (start,) = json.loads(sys.stdin.read())
def checksum(content):
    return hashlib.md5((content + "638068736" + "com.halvex.client" + "mMcShCsTr").encode()[1:9]).hexdigest()
def show(extras):
    out = []
    for name, tag, value in extras:
        if tag == "bytes":
            value = base64.b64decode(value).decode()
        out.append("%s:%s:%s" % (name, tag, value))
    return out
print(broadcast["action"], broadcast["permission"])
print(show(broadcast["extras"]))
print(checksum("weixin://registerapp?appid=wx0123456789abcdef") == base64.b64decode(broadcast["extras"][4][2]).decode())
print(query["uri"], query["projection"], query["args"], query["limit"])
print(start["component"], start["flags"])
print(show(start["extras"]))
print(checksum("weixin://sendreq?appid=wx0123456789abcdef") == base64.b64decode(start["extras"][11][2]).decode())
print(hashlib.md5(b"eixin://").hexdigest() == base64.b64decode(start["extras"][11][2]).decode())
)", all);
    const std::vector<std::string> got = lines_of(decoded);
    const std::string sum = text(tavun_fn_md5(S("eixin://"), tavun_pval_null()));
    const std::vector<std::string> expected = {
        "com.tencent.mm.plugin.openapi.Intent.ACTION_HANDLE_APP_REGISTER com.tencent.mm.permission.MM_MESSAGE",
        "['_mmessage_sdkVersion:int:638068736', '_mmessage_appPackage:string:com.halvex.client', "
        "'_mmessage_content:string:weixin://registerapp?appid=wx0123456789abcdef', "
        "'_mmessage_support_content_type:long:0', '_mmessage_checksum:bytes:" + sum + "']",
        "True",
        "content://com.tencent.mm.sdk.comm.provider/genTokenForOpenSdk None ['wx0123456789abcdef', '638068736'] 1000",
        "com.tencent.mm/com.tencent.mm.plugin.base.stub.WXEntryActivity 402653184",
        "['_wxapi_command_type:int:1', '_wxapi_basereq_transaction:string:None', '_wxapi_basereq_openid:string:None', "
        "'_wxapi_sendauth_req_scope:string:snsapi_userinfo', '_wxapi_sendauth_req_state:string:state-0001', "
        "'_wxapi_sendauth_req_ext_data:string:None', '_wxapi_sendauth_req_isoption1:bool:False', "
        "'_wxapi_sendauth_req_non_automatic:bool:False', '_mmessage_sdkVersion:int:638068736', "
        "'_mmessage_appPackage:string:com.halvex.client', '_mmessage_content:string:weixin://sendreq?appid="
        "wx0123456789abcdef', '_mmessage_checksum:bytes:" + sum + "', '_message_token:string:TOK-1']",
        "True",
        "True",
    };
    ASSERT_EQ(got.size(), expected.size()) << decoded;
    for (size_t i = 0; i < expected.size(); i++) EXPECT_EQ(got[i], expected[i]) << i;
    // Replies that fail a test are dropped; the waiting login stays.
    Pval bad = ph::wechat_reply(0, "C-1", "state-0001");
    // Entry 3 of the extras is the sending package, and an empty one makes the reply invalid.
    // Entry 5, changed in the second reply, is the command type, which has to be that of a login.
    // tavun_array_set returns the changed array, so the extras are put back into the intent
    // explicitly.
    Pval extras = tavun_array_get_quiet(bad, S("extras"));
    extras = tavun_array_set(extras, tavun_pval_int(3), J("[\"_mmessage_appPackage\",\"string\",\"\"]"));
    ph::inject_intent(tavun_array_set(bad, S("extras"), extras));
    Pval command = ph::wechat_reply(0, "C-1", "state-0001");
    extras = tavun_array_get_quiet(command, S("extras"));
    extras = tavun_array_set(extras, tavun_pval_int(5), J("[\"_wxapi_command_type\",\"int\",2]"));
    ph::inject_intent(tavun_array_set(command, S("extras"), extras));
    p.tick();
    EXPECT_TRUE(results().empty());
    // A reply naming another state ends the login without its code; the
    // replies after it find no login waiting.
    ph::inject_intent(ph::wechat_reply(0, "C-0", "older-0001"));
    // This one would have been right, but the mismatching reply before it has already ended the
    // login. The code C-1 must not appear in any result.
    ph::inject_intent(ph::wechat_reply(0, "C-1", "state-0001"));
    p.tick();
    EXPECT_EQ(results(), std::vector<std::string>{wechat_app("state_mismatch", "older-0001", nullptr, "0")});
    // With a login waiting again, its own reply authorises.
    results().clear();
    login(make(WECHAT, WECHAT_APP), "state-0002");
    p.tick();
    ph::inject_intent(ph::wechat_reply(0, "C-2", "state-0002"));
    ph::inject_intent(ph::wechat_reply(0, "C-3", "state-0002"));
    p.tick();
    EXPECT_EQ(results(), std::vector<std::string>{wechat_app("authorized", "state-0002", "C-2", "0")});
}

TEST(LoginWeChatAndroid, AStaleStartFailureNeverReachesTheReplacedLogin) {
    trust_signer();
    {
        Phone p;
        ph::android(rsa_certificate());
        std::string other = ph::hex(rsa_certificate().der);
        // The same certificate in capital hex digits. It is refused, so the WeChat check compares
        // text exactly, where the Alipay check reads the certificate and compares its modulus.
        for (char& c : other) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        ph::simulate("phone.android.package", J("{\"com.tencent.mm\":{\"signatures\":[\"" + other + "\"]}}"));
        login(make(WECHAT, WECHAT_APP), "state-0001");
        EXPECT_EQ(results(), std::vector<std::string>{wechat_app("untrusted", "state-0001")});
        EXPECT_EQ(call_names(), std::vector<std::string>{"android.package"});
    }
    Phone p;
    ph::android(rsa_certificate());
    ph::simulate("phone.android.start", S("failed"));
    login(make(WECHAT, WECHAT_APP), "first-0001");
    ph::simulate("phone.android.start", S("ok"));
    login(make(WECHAT, WECHAT_APP), "second-0001");
    p.tick();
    // The first login's failure found the second one waiting: nothing.
    EXPECT_TRUE(results().empty());
    // Listening happens once for both logins, while the registration broadcast is sent again for
    // each of them.
    EXPECT_EQ(calls_named("android.listen"), 1);
    EXPECT_EQ(calls_named("android.broadcast"), 2);
    ph::inject_intent(ph::wechat_reply(-4, nullptr, "second-0001"));
    p.tick();
    EXPECT_EQ(results(), std::vector<std::string>{wechat_app("denied", "second-0001", nullptr, "-4")});
    // A start failure of a login that still waits ends it once.
    results().clear();
    ph::simulate("phone.android.start", S("failed"));
    login(make(WECHAT, WECHAT_APP), "third-0001");
    // Two ticks, so that a failure delivered a second time would be seen.
    p.tick();
    p.tick();
    EXPECT_EQ(results(), std::vector<std::string>{wechat_app("launch_failed", "third-0001")});
    // A reply without a state cannot be this login's own: no code passes.
    results().clear();
    ph::simulate("phone.android.start", S("ok"));
    login(make(WECHAT, WECHAT_APP), "fourth-0001");
    ph::inject_intent(ph::wechat_reply(0, "C-4", nullptr));
    p.tick();
    EXPECT_EQ(results(), std::vector<std::string>{wechat_app("state_mismatch", nullptr, nullptr, "0")});
}

// Reads the calls as [kind, payload] pairs. A pasteboard write prints one line. An opening prints
// two, and two more when the property list is carried in the address. The raw parameter is checked
// for unescaped +, / and =, and the length parameter has to equal the decoded length. plistlib
// then reads the list, so its binary form is judged by an independent parser.
const char* const IOS_DECODE = R"(import json, sys, base64, plistlib, urllib.parse
calls = json.loads(sys.stdin.read())
for kind, call in calls:
    url = call["url"] if kind == "open" else None
    if kind == "paste":
        data = base64.b64decode(call["data"])
        print("paste", call["type"], data[:8], json.dumps(plistlib.loads(data)))
        continue
    head, query = url.split("?", 1)
    pairs = [kv.split("=", 1) for kv in query.split("&")]
    params = {k: urllib.parse.unquote(v) for k, v in pairs}
    print(call["universal"], head, [k for k, v in pairs])
    print(params["scope"], params["state"], params.get("wechat_auth_token"), len(params.get("wechat_auth_context_id", "")))
    if "_wechat_sdk_biz_data" in params:
        raw = dict(pairs)["_wechat_sdk_biz_data"]
        print("escaped", not any(c in raw for c in "+/="), int(params["_wechat_sdk_biz_data_len"]) == len(params["_wechat_sdk_biz_data"]))
        data = base64.b64decode(params["_wechat_sdk_biz_data"])
        print(data[:8], json.dumps(plistlib.loads(data)))
)";

std::string ios_calls() {
    std::string out = "[";
    for (const std::string& c : ph::calls()) {
        const std::string name = c.substr(0, c.find(' '));
        const char* kind = name == "ios.open" ? "open" : name == "ios.pasteboard.set" ? "paste" : nullptr;
        // Keeps pasteboard writes and openings in the order they were recorded, which a filter by
        // one name would lose. Other calls give a null kind and are left out.
        if (kind) out += std::string(out.size() > 1 ? "," : "") + "[\"" + kind + "\"," + c.substr(name.size() + 1) + "]";
    }
    return out + "]";
}

TEST(LoginWeChatIos, TheUniversalLinkThenTheSchemeUrlWithTheBizDataInTheUrl) {
    REQUIRE_TOOL("python3");
    Phone p;
    // The version selects how the request data travels: with "15" it goes in the address, while
    // the next test uses the same probes with "14.8" and gets the pasteboard.
    ph::ios("{\"weixinULAPI://\":true,\"weixin://\":true,\"weixinURLParamsAPI://\":true}", "15");
    ph::simulate("phone.ios.open", J("{\"universal\":false,\"scheme\":true}"));
    login(make(WECHAT, WECHAT_APP), "state:0001");
    p.tick();
    // WeChat is probed a second time after ios.self, unlike in the Alipay flow.
    EXPECT_EQ(call_names(), (std::vector<std::string>{"ios.canopen", "ios.listen", "ios.self", "ios.canopen",
                                                      "ios.open", "ios.open"}));
    const std::vector<std::string> got = lines_of(python(IOS_DECODE, ios_calls()));
    const std::string biz = "{\"result\": \"1\", \"sdkver\": \"2.0.9\", \"isAutoResend\": false, \"universalLink\": "
                            "\"https://app.example/wx/\", \"command\": \"0\", \"returnFromApp\": \"0\"}";
    // Three kinds of difference between the openings: the universal link has a 64-character
    // context id and the scheme address has none; the scheme address adds
    // wechat_degrade_launch_by_scheme; and the first value printed tells which way was used. The
    // property list is the same in both.
    const std::vector<std::string> expected = {
        "True https://help.wechat.com/app/wx0123456789abcdef/auth/ ['scope', 'state', 'isOption1', 'nonautomatic', "
        "'wechat_auth_context_id', 'wechat_app_bundleId', '_wechat_sdk_support_url_params', "
        "'_wechat_sdk_biz_data_len', '_wechat_sdk_biz_data']",
        "snsapi_userinfo state:0001 None 64",
        "escaped True True",
        "b'bplist00' " + biz,
        "False weixin://app/wx0123456789abcdef/auth/ ['scope', 'state', 'isOption1', 'nonautomatic', "
        "'wechat_app_bundleId', 'wechat_degrade_launch_by_scheme', '_wechat_sdk_support_url_params', "
        "'_wechat_sdk_biz_data_len', '_wechat_sdk_biz_data']",
        "snsapi_userinfo state:0001 None 0",
        "escaped True True",
        "b'bplist00' " + biz,
    };
    ASSERT_EQ(got.size(), expected.size()) << python(IOS_DECODE, ios_calls());
    for (size_t i = 0; i < expected.size(); i++) EXPECT_EQ(got[i], expected[i]) << i;
    // The decoded output above would look the same for a bare colon, so the raw address is
    // searched for the escaped one.
    EXPECT_NE(ph::calls("ios.open ")[0].find("state%3A0001"), std::string::npos);
    // The OAuth reply in both forms; addresses that are none are dropped.
    ph::inject_url("wx0123456789abcdef://oauth/x?code=C-0&state=state:0001");
    ph::inject_url("wx0000000000000000://oauth?code=C-0&state=state:0001");
    p.tick();
    EXPECT_TRUE(results().empty());
    ph::inject_url("https://app.example/wx/wx0123456789abcdef/oauth//?code=C-1&state=state%3A0001&lang=zh_CN");
    ph::inject_url("wx0123456789abcdef://oauth?code=C-0&state=older-0001");  // no login waits any more
    p.tick();
    EXPECT_EQ(results(), std::vector<std::string>{"{\"provider\":\"wechat\",\"mode\":\"app\",\"status\":\"authorized\","
                                                  "\"code\":\"C-1\",\"state\":\"state:0001\",\"errCode\":0,\"errStr\":null,"
                                                  "\"lang\":\"zh_CN\",\"country\":null}"});
}

TEST(LoginWeChatIos, PasteboardModeATokenRefreshResendsOnceAndTheProbes) {
    REQUIRE_TOOL("python3");
    Phone p;
    ph::ios("{\"weixinULAPI://\":true,\"weixin://\":true,\"weixinURLParamsAPI://\":true}", "14.8");
    login(make(WECHAT, WECHAT_APP), "state-0001");
    p.tick();
    std::vector<std::string> got = lines_of(python(IOS_DECODE, ios_calls()));
    const std::string biz = "{\"result\": \"1\", \"sdkver\": \"2.0.9\", \"isAutoResend\": %s, \"universalLink\": "
                            "\"https://app.example/wx/\", \"command\": \"0\", \"returnFromApp\": \"0\"}";
    // The two requests differ in isAutoResend alone, so the text is written once and the flag is
    // put in here.
    auto biz_of = [&](const char* resend) {
        std::string b = biz;
        b.replace(b.find("%s"), 2, resend);
        return b;
    };
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "paste content b'bplist00' {\"wx0123456789abcdef\": " + biz_of("false") + "}");
    EXPECT_EQ(got[1], "True https://help.wechat.com/app/wx0123456789abcdef/auth/ ['scope', 'state', 'isOption1', "
                      "'nonautomatic', 'wechat_auth_context_id', 'wechat_app_bundleId', '_wechat_sdk_support_url_params']");
    // The refresh reply for this request: the token is stored and the
    // request goes out once more, with the token and without a context.
    const std::string url = text(ph::get(ph::last_payload("ios.open"), "url"));
    // 23 is the length of "wechat_auth_context_id=", and the id after it has 64 characters. It is
    // random, so it has to be taken from the address that was opened.
    const std::string ctx = url.substr(url.find("wechat_auth_context_id=") + 23, 64);
    // Empties the recorded calls, so that what is decoded next belongs to the re-sent request
    // alone.
    ph::device("clearLog", {});
    const std::string refresh = "https://app.example/wx/wx0123456789abcdef/refreshToken?wechat_auth_token=T%2B1"
                                "&wechat_auth_context_id=" + ctx;
    // A refresh for a context that is not this request's. Its token T2 must be neither stored nor
    // sent.
    ph::inject_url("https://app.example/wx/wx0123456789abcdef/refreshToken?wechat_auth_token=T2"
                   "&wechat_auth_context_id=ffff");
    ph::inject_url(refresh);
    // The same refresh again. It must not cause another opening, which the count of three lines
    // below confirms: one pasteboard write and one opening.
    ph::inject_url(refresh);
    p.tick();
    got = lines_of(python(IOS_DECODE, ios_calls()));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "paste content b'bplist00' {\"wx0123456789abcdef\": " + biz_of("true") + "}");
    EXPECT_EQ(got[1], "True https://help.wechat.com/app/wx0123456789abcdef/auth/ ['scope', 'state', 'isOption1', "
                      "'nonautomatic', 'wechat_auth_token', 'wechat_app_bundleId', '_wechat_sdk_support_url_params']");
    // %2B was decoded to a plus sign and escaped again for the new address, so the token survives
    // as T+1. The final 0 is the length of the context id, which is absent this time.
    EXPECT_EQ(got[2], "snsapi_userinfo state-0001 T+1 0");
    EXPECT_EQ(text(ph::static_of("SecureStorage", "get", {S("tavun.connect.wechat.wx0123456789abcdef.token")})), "T+1");
    // A reply with a reason and no code is a refusal. The reason is passed on as errStr, while
    // errCode stays 0.
    ph::inject_url("wx0123456789abcdef://oauth?reason=authdeny&state=state-0001");
    p.tick();
    EXPECT_EQ(results(), std::vector<std::string>{"{\"provider\":\"wechat\",\"mode\":\"app\",\"status\":\"denied\","
                                                  "\"code\":null,\"state\":\"state-0001\",\"errCode\":0,"
                                                  "\"errStr\":\"authdeny\",\"lang\":null,\"country\":null}"});
    // The probes: only the plain scheme, or nothing at all.
    results().clear();
    // The plain scheme shows that the app is installed but does not take universal links, which
    // gives "unsupported". With no scheme answering it is "not_installed". Both results come
    // without a tick.
    ph::ios("{\"weixin://\":true}");
    login(make(WECHAT, WECHAT_APP), "state-0002");
    ph::ios("{}");
    login(make(WECHAT, WECHAT_APP), "state-0003");
    EXPECT_EQ(results(), (std::vector<std::string>{wechat_app("unsupported", "state-0002"),
                                                   wechat_app("not_installed", "state-0003")}));
    EXPECT_EQ(thrown([] { login(make(WECHAT, "{\"app_id\":\"wx0123456789abcdef\"}"), "state-0004"); }),
              "WeChat on iOS needs the Universal Link registered for the AppID");
}

TEST(LoginWeChatIos, LaunchFailuresEndOnlyTheirOwnLogin) {
    Phone p;
    ph::ios("{\"weixinULAPI://\":true,\"weixin://\":true}");
    // The first login's universal link fails now and its scheme URL fails
    // after a second login has replaced it: nothing reaches either.
    ph::simulate("phone.ios.open", J("{\"universal\":false,\"scheme\":false}"));
    login(make(WECHAT, WECHAT_APP), "first-0001");
    ph::simulate("phone.ios.open", J("{\"universal\":true,\"scheme\":false}"));
    login(make(WECHAT, WECHAT_APP), "second-0001");
    p.tick();
    EXPECT_TRUE(results().empty());
    // The three openings are the universal links of the first and the second login, made at once,
    // and the first login's scheme address, tried on the tick after its universal link had failed.
    EXPECT_EQ(calls_named("ios.open"), 3);
    // The re-sent request of the second login fails both ways: it ends
    // through deliver with its own state.
    // The second login's universal link is the second opening.
    const std::string opened = ph::calls("ios.open ")[1];
    ASSERT_NE(opened.find("state=second-0001"), std::string::npos);
    const std::string ctx = opened.substr(opened.find("wechat_auth_context_id=") + 23, 64);
    // The outcome is changed before the refresh arrives, so the openings that the refresh causes
    // are the ones that fail. The first opening of the second login had succeeded, which is why it
    // still waits here.
    ph::simulate("phone.ios.open", J("{\"universal\":false,\"scheme\":false}"));
    ph::inject_url("https://app.example/wx/wx0123456789abcdef/refreshToken?wechat_auth_token=T3"
                   "&wechat_auth_context_id=" + ctx);
    p.tick();
    p.tick();
    EXPECT_EQ(results(), std::vector<std::string>{wechat_app("launch_failed", "second-0001")});
    // A first-time request that fails both ways while it waits ends once.
    results().clear();
    login(make(WECHAT, WECHAT_APP), "third-0001");
    p.tick();
    p.tick();
    EXPECT_EQ(results(), std::vector<std::string>{wechat_app("launch_failed", "third-0001")});
}

TEST(LoginAvailability, EachModeAsksItsOwnBackend) {
    {
        Connect app;
        ph::reset();
        for (const char* cls : {ALIPAY, WECHAT}) {
            // On the desktop neither login is available without a web engine, although the
            // configuration is valid. WeChat again takes app_id as its web id.
            const Pval c = make(cls, "{\"app_id\":\"2021000000000001\",\"redirect_uri\":\"https://a.example/\"}");
            EXPECT_EQ(json(tavun_call_method_dynamic(c, "isAvailable", 11, nullptr, 0)), "false") << cls;
            EXPECT_EQ(text(ph::static_of(cls, "mode", {})), "web");
        }
    }
    Phone p;
    trust_signer();
    // Alipay is installed and WeChat is not, so the two answers below must differ although both
    // connectors run on the same phone.
    ph::android(rsa_certificate(), true, false);
    EXPECT_EQ(text(ph::static_of(ALIPAY, "mode", {})), "app");
    EXPECT_EQ(json(tavun_call_method_dynamic(make(ALIPAY, ALIPAY_APP), "isAvailable", 11, nullptr, 0)), "true");
    EXPECT_EQ(json(tavun_call_method_dynamic(make(WECHAT, WECHAT_APP), "isAvailable", 11, nullptr, 0)), "false");
    // Here the roles are reversed on the simulated iOS host. The platform is looked up when the
    // question is asked, so switching it within one test is enough.
    ph::ios("{\"weixin://\":true}");
    EXPECT_EQ(json(tavun_call_method_dynamic(make(ALIPAY, ALIPAY_APP), "isAvailable", 11, nullptr, 0)), "false");
    EXPECT_EQ(json(tavun_call_method_dynamic(make(WECHAT, WECHAT_APP), "isAvailable", 11, nullptr, 0)), "true");
}

}  // namespace
}  // namespace connect_test
