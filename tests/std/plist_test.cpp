// The binary property-list writer: exact bytes of small documents, and
// documents read back by Python's plistlib, including trees of more than
// 65,536 objects and strings that are not valid UTF-8.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "plist.h"
#include "support/php_oracle.h"

using namespace tavun::compiled;
using oracle::hexs;
using oracle::L;
using oracle::M;
using oracle::S;
using oracle::str;

namespace {

constexpr uint32_t PLIST_CLASS = 610;

class Plist : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        register_program();
        tavun::native::register_plist(PLIST_CLASS);
    }
};

// The document as hex, or the exception as "Class: message".
std::string doc(Pval root) {
    static const char CLS[] = "Tavun\\Native\\Plist";
    Guarded g = call_guarded(S(std::string(CLS) + "::binary"), {root});
    if (g.threw) return str(tavun_fn_get_class(g.value)) + ": " + str(tavun_exception_get_message(g.value));
    return hexs(str(g.value));
}

// The object table of a document (between the header and the offset table).
std::string objects(const std::string& hex) {
    std::string bytes = oracle::unhex(hex);
    uint64_t table = 0;
    for (int i = 0; i < 8; i++) table = table << 8 | static_cast<unsigned char>(bytes[bytes.size() - 8 + i]);
    return hexs(bytes.substr(8, table - 8));
}

TEST_F(Plist, SmallDocumentsByteForByte) {
    // The empty array is an empty dictionary: 42 bytes.
    EXPECT_EQ(doc(L({})), hexs("bplist00") + "d008" + "000000000000" + "0101" + "0000000000000001" +
                              "0000000000000000" + "0000000000000009");
    // {"a": 1}: the worked example, 50 bytes.
    EXPECT_EQ(doc(M({{S("a"), integer(1)}})), hexs("bplist00") + "d10102" + "5161" + "1001" + "080b0d" +
                                                  "000000000000" + "0101" + "0000000000000003" +
                                                  "0000000000000000" + "000000000000000f");
    struct Case {
        Pval root;
        const char* objects;
    };
    const Case cases[] = {
        {integer(5), "1005"},
        {integer(255), "10ff"},
        {integer(256), "110100"},
        {integer(65535), "11ffff"},
        {integer(65536), "1200010000"},
        {integer(4294967295), "12ffffffff"},
        {integer(4294967296), "130000000100000000"},
        {integer(-1), "13ffffffffffffffff"},
        {floating(1.5), "233ff8000000000000"},
        {boolean(false), "08"},
        {S(""), "50"},
        {S("abcdefghijklmn"), "5e6162636465666768696a6b6c6d6e"},
        {S("abcdefghijklmno"), "5f100f6162636465666768696a6b6c6d6e6f"},
        {L({boolean(true), S("\xc3\xa9")}), "a201020961" "00e9"},
        {S("\xf0\x9f\x98\x80"), "62d83dde00"},
        {M({{integer(1), S("x")}}), "d101025131" "5178"},
        {M({{integer(1), integer(0)}, {integer(0), integer(0)}}), "d20102030451315130" "1000" "1000"},
        {M({{S("b"), integer(0)}, {S("a"), integer(0)}}), "d2010203045162" "5161" "1000" "1000"},
        // Not valid UTF-8: a data object with the bytes unchanged.
        {S("\xff\xfe"), "42fffe"},
    };
    for (const Case& c : cases) EXPECT_EQ(objects(doc(c.root)), c.objects) << oracle::typed_dump(c.root);
}

TEST_F(Plist, HelperMethodsWriteTheirFields) {
    auto bytes = [](const char* method, std::initializer_list<Pval> args) {
        Guarded g = call_guarded(S(std::string("Tavun\\Native\\Plist::") + method), args);
        return g.threw ? std::string("threw") : hexs(str(g.value));
    };
    EXPECT_EQ(bytes("marker", {integer(0x50), integer(14)}), "5e");
    EXPECT_EQ(bytes("marker", {integer(0x50), integer(15)}), "5f100f");
    EXPECT_EQ(bytes("marker", {integer(0xA0), integer(300)}), "af11012c");
    EXPECT_EQ(bytes("uint", {integer(0x1ff), integer(1)}), "ff");
    EXPECT_EQ(bytes("uint", {integer(258), integer(2)}), "0102");
    EXPECT_EQ(bytes("uint", {integer(258), integer(3)}), "00000102");
    EXPECT_EQ(bytes("bigEndianDouble", {floating(1.5)}), "3ff8000000000000");
}

TEST_F(Plist, ValuesWithoutAPlistFormAreRefused) {
    EXPECT_EQ(doc(M({{S("a"), null()}})), "InvalidArgumentException: Plist cannot hold a unsupported");
    EXPECT_EQ(doc(L({integer(1), L({tavun_stdio_stream(integer(1))})})),
              "InvalidArgumentException: Plist cannot hold a unsupported");
    // The next call starts afresh.
    EXPECT_EQ(objects(doc(integer(5))), "1005");
}

// The object list, `flatten` and `encode`: flatten appends [kind, payload]
// entries, container before contents (a dictionary's keys first, then its
// values' subtrees), and encoding every entry in order gives the object
// table of `binary`; `binary` leaves the list empty, a refused call too.
Pval plist_call(const char* method, std::initializer_list<Pval> args, bool* threw = nullptr) {
    Guarded g = call_guarded(S(std::string("Tavun\\Native\\Plist::") + method), args);
    if (threw) *threw = g.threw;
    return g.value;
}

TEST_F(Plist, FlattenAndEncodeMakeTheObjectTable) {
    struct Case {
        Pval root;
        const char* entries;  // the object list after flatten, dumped
    };
    const Case cases[] = {
        {integer(5), "[[\"int\",5]]"},
        {L({boolean(true), S("\xc3\xa9")}), "[[\"array\",[1,2]],[\"bool\",true],[\"string\",\"\\u00e9\"]]"},
        {M({{S("k"), L({integer(1)})}, {integer(7), floating(1.5)}}),
         "[[\"dict\",[[1,2],[3,5]]],[\"string\",\"k\"],[\"string\",\"7\"],[\"array\",[4]],[\"int\",1],[\"float\",1.5]]"},
        {L({}), "[[\"dict\",[[],[]]]]"},
        {M({{S("a"), null()}}), "[[\"dict\",[[1],[2]]],[\"string\",\"a\"],[\"unsupported\",null]]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(oracle::typed_dump(c.root));
        ASSERT_EQ(tavun_array_count(tavun::native::plist_objects()), 0u);
        EXPECT_EQ(plist_call("flatten", {c.root}).payload, 0u);
        Pval list = tavun::native::plist_objects();
        EXPECT_EQ(str(tavun_fn_json_encode(list, integer(0), integer(512))), c.entries);
        // Encoding the entries one by one gives binary's object table.
        std::string table;
        bool refused = false;
        for (uint64_t i = 0; i < tavun_array_count(list); i++) {
            bool threw = false;
            Pval bytes = plist_call("encode", {tavun_array_iter_val(list, i), integer(1)}, &threw);
            if (threw) {
                EXPECT_EQ(str(tavun_exception_get_message(bytes)), "Plist cannot hold a unsupported");
                refused = true;
                break;
            }
            table += str(bytes);
        }
        std::string whole = doc(c.root);
        if (refused) EXPECT_EQ(whole, "InvalidArgumentException: Plist cannot hold a unsupported");
        else EXPECT_EQ(hexs(table), objects(whole));
        // The list keeps what flatten appended until binary resets it; a
        // second flatten appends after the first and returns its own index.
        uint64_t before = tavun_array_count(tavun::native::plist_objects());
        EXPECT_EQ(static_cast<uint64_t>(plist_call("flatten", {integer(1)}).payload), before);
        doc(c.root);
        EXPECT_EQ(tavun_array_count(tavun::native::plist_objects()), 0u);
    }
}

// Plist::flatten(5), as a fiber's body runs it.
Pval flatten_five(Pval) {
    const Pval args[1] = {integer(5)};
    return tavun_call_static_dynamic("Tavun\\Native\\Plist", 18, "flatten", 7, args, 1);
}

// The object list is the script thread's, shared with its fibers as a
// class's static is: what a fiber flattens lands after what its thread
// flattened, and the thread reads it.
TEST_F(Plist, AFiberFlattensIntoItsThreadsList) {
    register_function("plist_flatten_five", &flatten_five, 1);
    ASSERT_EQ(tavun_array_count(tavun::native::plist_objects()), 0u);
    EXPECT_EQ(plist_call("flatten", {S("x")}).payload, 0u);
    tavun_fiber_start(tavun_fiber_create(S("plist_flatten_five")), null());
    EXPECT_EQ(str(tavun_fn_json_encode(tavun::native::plist_objects(), integer(0), integer(512))),
              "[[\"string\",\"x\"],[\"int\",5]]");
    doc(integer(0));
    EXPECT_EQ(tavun_array_count(tavun::native::plist_objects()), 0u);
}

TEST_F(Plist, EncodeReadsEntriesAsGiven) {
    auto enc = [](Pval entry, int64_t ref) {
        bool threw = false;
        Pval v = plist_call("encode", {entry, integer(ref)}, &threw);
        return threw ? "threw: " + str(tavun_exception_get_message(v)) : hexs(str(v));
    };
    EXPECT_EQ(enc(L({S("array"), L({integer(1), integer(300)})}), 2), "a200010" "12c");
    EXPECT_EQ(enc(L({S("dict"), L({L({integer(1)}), L({integer(2)})})}), 1), "d10102");
    EXPECT_EQ(enc(L({S("string"), integer(42)}), 1), "523432");
    EXPECT_EQ(enc(L({S("int"), S("300")}), 1), "11012c");
    // The kind is matched loosely in the order bool, int, float, ...: true
    // equals "bool" first.
    EXPECT_EQ(enc(L({boolean(true), integer(0)}), 1), "08");
    EXPECT_EQ(enc(L({S("date"), integer(0)}), 1), "threw: Plist cannot hold a date");
}

TEST_F(Plist, EveryMethodIsCallableByName) {
    for (const char* m : {"binary", "flatten", "encode", "bigEndianDouble", "marker", "uint", "__construct"})
        EXPECT_TRUE(tavun_is_truthy(tavun_fn_method_exists(S("Tavun\\Native\\Plist"), S(m)))) << m;
}

// What plistlib reads from a document, as Python's repr.
std::string python_reads(const std::string& document, const std::string& expr = "repr(v)") {
    char path[] = "/tmp/tavun_plist_XXXXXX";
    int fd = mkstemp(path);
    FILE* f = fdopen(fd, "wb");
    std::fwrite(document.data(), 1, document.size(), f);
    std::fclose(f);
    std::string cmd = std::string("python3 -c 'import plistlib,sys; v=plistlib.load(open(sys.argv[1],\"rb\")); "
                                  "sys.stdout.write(") + expr + ")' " + path;
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    std::remove(path);
    return out;
}

bool python_available() { return std::system("python3 -c 'import plistlib' >/dev/null 2>&1") == 0; }

TEST_F(Plist, PlistlibReadsTheDocuments) {
    if (!python_available()) GTEST_SKIP() << "python3 with plistlib is not available";
    Pval tree = M({{S("name"), S("\xe5\xbe\xae\xe4\xbf\xa1 \xf0\x9f\x98\x80")},
                   {S("n"), integer(-7)},
                   {S("big"), integer(4294967296)},
                   {S("f"), floating(0.25)},
                   {S("ok"), boolean(true)},
                   {S("list"), L({integer(1), L({}), L({S("x")})})},
                   {integer(3), S(std::string("\xff\x00raw", 5))}});
    std::string d = oracle::unhex(doc(tree));
    EXPECT_EQ(python_reads(d),
              "{'name': '\xe5\xbe\xae\xe4\xbf\xa1 \xf0\x9f\x98\x80', 'n': -7, 'big': 4294967296, 'f': 0.25, 'ok': True, "
              "'list': [1, {}, ['x']], '3': b'\\xff\\x00raw'}");
    EXPECT_EQ(python_reads(oracle::unhex(doc(S("")))), "''");
}

TEST_F(Plist, ReferencesWidenBeyond65536Objects) {
    if (!python_available()) GTEST_SKIP() << "python3 with plistlib is not available";
    // Lists of n - 1 elements give n objects: the reference width changes at
    // 256 and past 65,536.
    for (uint64_t n : {255ull, 256ull, 65536ull, 65537ull, 70000ull}) {
        Frame<1> f;
        f.enter();
        f[0] = tavun_new_array();
        for (uint64_t i = 0; i + 1 < n; i++) f[0] = tavun_array_push(f[0], integer(static_cast<int64_t>(i)));
        std::string d = oracle::unhex(doc(f[0]));
        f.leave();
        unsigned ref = static_cast<unsigned char>(d[d.size() - 32 + 7]);
        EXPECT_EQ(ref, n < 256 ? 1u : n <= 65536 ? 2u : 4u) << n;
        EXPECT_EQ(python_reads(d, "str(len(v)) + \" \" + str(v == list(range(len(v))))"),
                  std::to_string(n - 1) + " True")
            << n;
    }
    // A dictionary whose keys and values pass the 65,536 mark.
    Frame<1> f;
    f.enter();
    f[0] = tavun_new_array();
    for (int i = 0; i < 40000; i++) f[0] = tavun_array_set(f[0], S("k" + std::to_string(i)), integer(i));
    std::string d = oracle::unhex(doc(f[0]));
    f.leave();
    EXPECT_EQ(python_reads(d, "str(len(v)) + \" \" + str(v[\"k39999\"]) + \" \" + str(v[\"k0\"])"), "40000 39999 0");
}

TEST_F(Plist, DeepNestingCostsNoNativeStack) {
    Frame<1> f;
    f.enter();
    f[0] = L({integer(1)});
    for (int i = 0; i < 100000; i++) f[0] = L({f[0]});
    std::string d = oracle::unhex(doc(f[0]));
    f.leave();
    EXPECT_EQ(d.substr(0, 8), "bplist00");
    // 100,002 objects: 4-byte references.
    EXPECT_EQ(d.substr(8, 5), std::string("\xa1\0\0\0\x01", 5));
}

}  // namespace
