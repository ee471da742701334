// The codecs against independent implementations: gz* against Python's
// zlib and gzip modules in both directions at every level (and damaged
// trailers refused), pack and unpack against Python's struct, and the
// finfo MIME types against file(1) on files the test writes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "diag/diag.h"
#include "tavun.h"
#include "value/array.h"
#include "value/pval.h"

namespace fs = std::filesystem;
namespace value = tavun::value;

namespace {

// Goes by exit status alone: a missing program and a Python that fails the import both give a
// non-zero status and count as unavailable. Each probe redirects its own output.
bool tool_available(const char* probe) { return std::system(probe) == 0; }

// True when the tool can be used; under CI (which installs it) a missing
// tool fails the test instead of skipping it.
#define REQUIRE_TOOL(probe, name)                                                        \
    do {                                                                                 \
        if (!tool_available(probe)) {                                                    \
            const char* ci = std::getenv("CI");                                          \
            if (ci && *ci && std::strcmp(ci, "0") != 0) FAIL() << name " is not installed"; \
            GTEST_SKIP() << name " is not installed";                                    \
        }                                                                                \
    } while (0)

// A file that cannot be opened reads as an empty string with no error, so a missing file only
// shows up in the caller's comparison or emptiness check.
std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
// The temporary stream is flushed and closed at the end of the statement, so a command started on
// the next line sees the whole file.
void spit(const std::string& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Gives standard output only and drops the exit status. Callers that need to see a failure add
// 2>&1 to the command, so that the error text lands in the result. If the pipe cannot be opened
// the result is empty.
std::string run(const std::string& cmd) {
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    if (!p) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// Owns one scratch directory for the length of a test. The destructor also runs when an ASSERT
// returns early, so failed tests leave no files behind. Tests declare it after any REQUIRE_TOOL,
// so a skipped test never creates one.
class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the six X's in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/tavun_oracle_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
    std::string path;
};

Pval str(std::string_view s) { return value::from_str(s); }
// Checks the type as well as the payload, so an integer 0 does not pass for false.
bool is_false(Pval v) { return tavun::type_code(v) == TAVUN_T_BOOL && v.payload == 0; }
// Copies the bytes out. Any other type gives a marker text that equals none of the expected
// values, so a codec that returned false fails the comparison with a readable message.
std::string bytes(Pval v) {
    if (tavun::type_code(v) != TAVUN_T_STRING) return "<not a string>";
    return std::string(value::string_bytes(v));
}

// A sample that compresses unevenly: text, runs and noise.
std::string sample() {
    std::string s;
    // The fixed seed and the wrapping 32-bit arithmetic below give the same noise on every run, so
    // a failing level can be reproduced.
    uint32_t x = 12345;
    for (int i = 0; i < 3000; ++i) {
        s += "line " + std::to_string(i) + " of the sample, with some repeated words words words\n";
        // Hits i = 0, 97, ... 2910, which makes 31 runs of 500 bytes. The noise below comes 231
        // times, 40 bytes each.
        if (i % 97 == 0) s.append(500, 'z');
        if (i % 13 == 0)
            for (int j = 0; j < 40; ++j) {
                x = x * 1103515245u + 12345u;
                // Takes the top byte because the low bits of this kind of generator repeat after
                // very short periods and would compress well.
                s.push_back(static_cast<char>(x >> 24));
            }
    }
    return s;
}

// Ties one container format to its pair of functions. Both take the data first and the level or
// limit second; compress has one more optional argument, which the tests leave absent.
struct Framing {
    const char* name;
    Pval (*compress)(Pval, Pval, Pval);
    Pval (*decompress)(Pval, Pval);
    // The size 15 stands for a 32 KiB window. A negative sign means deflate data with no header or
    // trailer, and adding 16 selects gzip, hence 31.
    int wbits;  // Python's wbits for the same framing
};
// The names are also parts of the file names that the Python script builds, and the script repeats
// the same names and numbers in its own list. A new row needs a matching entry there and a new
// expected line count.
const Framing FRAMINGS[] = {
    {"zlib", &tavun_fn_gzcompress, &tavun_fn_gzuncompress, 15},
    {"raw", &tavun_fn_gzdeflate, &tavun_fn_gzinflate, -15},
    {"gzip", &tavun_fn_gzencode, &tavun_fn_gzdecode, 31},
};

TEST(GzOracle, InteroperatesWithZlibAtEveryLevel) {
    REQUIRE_TOOL("python3 -c 'import zlib, gzip' >/dev/null 2>&1", "python3");
    TempDir dir;
    const std::string data = sample();
    spit(dir.path + "/data", data);
    // Ours to Python: every framing at every level.
    for (const Framing& f : FRAMINGS)
        for (int level = -1; level <= 9; ++level) {
            // Level -1 asks for zlib's default and 0 stores without compressing, so the 11 levels
            // cover both special values as well as 1 to 9.
            Pval out = f.compress(str(data), value::integer(level), value::absent());
            spit(dir.path + "/ours." + f.name + "." + std::to_string(level), bytes(out));
        }
    // Does both halves of the exchange in one Python run: it checks each ours.* file and prints
    // one verdict line, then compresses the same data into a py.* file for the second loop. The
    // gzip files are read by the gzip module as well.
    const std::string script = R"PY(
import sys, zlib, gzip, os
d = sys.argv[1]
data = open(os.path.join(d, 'data'), 'rb').read()
for name, wbits in (('zlib', 15), ('raw', -15), ('gzip', 31)):
    for level in range(-1, 10):
        ours = open(os.path.join(d, 'ours.%s.%d' % (name, level)), 'rb').read()
        ok = zlib.decompress(ours, wbits) == data
        if name == 'gzip':
            ok = ok and gzip.decompress(ours) == data
        print(name, level, 'ok' if ok else 'MISMATCH')
        c = zlib.compressobj(level, zlib.DEFLATED, wbits)
        open(os.path.join(d, 'py.%s.%d' % (name, level)), 'wb').write(c.compress(data) + c.flush())
open(os.path.join(d, 'py.gzipmod'), 'wb').write(gzip.compress(data, 6))
)PY";
    spit(dir.path + "/check.py", script);
    const std::string report = run("python3 " + dir.path + "/check.py " + dir.path + " 2>&1");
    std::istringstream lines(report);
    std::string line;
    int checked = 0;
    while (std::getline(lines, line)) {
        // Compares the last word of the line. In a line without a space rfind gives npos, and npos
        // + 1 wraps to 0, so the whole line is compared and a stray traceback line fails too.
        EXPECT_EQ(line.substr(line.rfind(' ') + 1), "ok") << line;
        ++checked;
    }
    // Without this count an empty report would pass the loop above. It has to stop the test,
    // because the reads below depend on files the script wrote.
    ASSERT_EQ(checked, 33) << report;  // 3 framings x 11 levels: the script ran through
    // Python to ours.
    for (const Framing& f : FRAMINGS)
        for (int level = -1; level <= 9; ++level) {
            const std::string in = slurp(dir.path + "/py." + f.name + "." + std::to_string(level));
            EXPECT_EQ(bytes(f.decompress(str(in), value::absent())), data) << f.name << " level " << level;
        }
    EXPECT_EQ(bytes(tavun_fn_gzdecode(str(slurp(dir.path + "/py.gzipmod")), value::absent())), data);
}

// Python-made streams with one damaged byte in a check field: refused with
// "data error", never returned as damaged data.
TEST(GzOracle, DamagedTrailersRefused) {
    REQUIRE_TOOL("python3 -c 'import zlib' >/dev/null 2>&1", "python3");
    TempDir dir;
    // Level 0 with raw framing puts a stored block at the very start of the stream, so its length
    // fields sit at known offsets.
    const std::string script = R"PY(
import sys, zlib, os
d = sys.argv[1]
data = b'The quick brown fox jumps over the lazy dog. ' * 50
def make(wbits, level):
    c = zlib.compressobj(level, zlib.DEFLATED, wbits)
    return c.compress(data) + c.flush()
open(os.path.join(d, 'zlib'), 'wb').write(make(15, 6))
open(os.path.join(d, 'gzip'), 'wb').write(make(31, 6))
open(os.path.join(d, 'stored'), 'wb').write(make(-15, 0))
open(os.path.join(d, 'data'), 'wb').write(data)
)PY";
    spit(dir.path + "/make.py", script);
    run("python3 " + dir.path + "/make.py " + dir.path);
    const std::string data = slurp(dir.path + "/data");
    const std::string z = slurp(dir.path + "/zlib"), g = slurp(dir.path + "/gzip"), s = slurp(dir.path + "/stored");
    // If the script failed, its files read as empty, and z.size() - 1 below would wrap to a huge
    // index.
    ASSERT_FALSE(z.empty());
    // Takes the string by value, so the original stays intact for the control checks. XOR with 1
    // changes the byte whatever it held.
    auto flip = [](std::string b, size_t at) {
        b[at] = static_cast<char>(b[at] ^ 0x01);
        return b;
    };
    struct Case {
        const char* what;
        Pval (*decompress)(Pval, Pval);
        std::string input;
    };
    // The offsets follow the formats. zlib ends in a 4-byte Adler-32. gzip ends in 8 bytes, CRC-32
    // and then length, so size - 8 and size - 4 are their first bytes. A stored block has its
    // header in byte 0, LEN in bytes 1 and 2 and NLEN, the complement of LEN, in 3 and 4, so one
    // flipped bit in either breaks the pair. The cut stream loses half of its Adler-32.
    const Case cases[] = {
        {"zlib Adler-32", &tavun_fn_gzuncompress, flip(z, z.size() - 1)},
        {"gzip CRC-32", &tavun_fn_gzdecode, flip(g, g.size() - 8)},
        {"gzip length", &tavun_fn_gzdecode, flip(g, g.size() - 4)},
        {"stored block NLEN", &tavun_fn_gzinflate, flip(s, 3)},
        {"stored block LEN", &tavun_fn_gzinflate, flip(s, 1)},
        {"zlib cut short", &tavun_fn_gzuncompress, z.substr(0, z.size() - 2)},
    };
    // The undamaged streams read back, so the damage is what is refused.
    EXPECT_EQ(bytes(tavun_fn_gzuncompress(str(z), value::absent())), data);
    EXPECT_EQ(bytes(tavun_fn_gzdecode(str(g), value::absent())), data);
    EXPECT_EQ(bytes(tavun_fn_gzinflate(str(s), value::absent())), data);
    for (const Case& c : cases) {
        // Otherwise the message left by the previous case could satisfy the check below.
        tavun::diag::clear_last_error();
        EXPECT_TRUE(is_false(c.decompress(str(c.input), value::absent()))) << c.what;
        auto d = tavun::diag::last_error();
        ASSERT_TRUE(d) << c.what;
        EXPECT_NE(d->message.find("data error"), std::string::npos) << c.what << ": " << d->message;
    }
}

// ---- pack and unpack against struct ----

struct PackCase {
    const char* php;     // pack code
    const char* py;      // struct format of the same layout
    // Pasted into the Python source and also parsed by strtod or strtoll, so it must be a decimal
    // form that both read alike.
    const char* value;   // as Python and PHP literal
    bool is_float;
};
// The "=" prefix gives struct's standard sizes without padding, which is why l pairs with "=i", 4
// bytes, and not with a native long. Values such as 4660, 0x1234, expose byte order: n gives 1234
// and v gives 3412. Q stops at 9223372036854775807 because pack1 parses with strtoll, which clamps
// anything larger.
const PackCase PACK_CASES[] = {
    {"c", "b", "-128", false},        {"c", "b", "127", false},
    {"C", "B", "255", false},         {"s", "=h", "-32768", false},
    {"S", "=H", "65535", false},      {"n", ">H", "4660", false},
    {"v", "<H", "4660", false},       {"l", "=i", "-2147483648", false},
    {"L", "=I", "4294967295", false}, {"N", ">I", "305419896", false},
    {"V", "<I", "305419896", false},  {"i", "=i", "-7", false},
    {"I", "=I", "3000000000", false}, {"q", "=q", "-9223372036854775807", false},
    {"Q", "=Q", "9223372036854775807", false}, {"J", ">Q", "81985529216486895", false},
    {"P", "<Q", "81985529216486895", false},   {"f", "=f", "1.5", true},
    {"f", "=f", "-0.1", true},        {"g", "<f", "3.25", true},
    {"G", ">f", "-1e-3", true},       {"d", "=d", "0.1", true},
    {"e", "<d", "-12345.678", true},  {"E", ">d", "6.02214076e23", true},
};

// Builds the argument list of a pack call: the format code, then one value whose type follows
// is_float.
Pval pack1(const PackCase& c) {
    Pval args[2] = {str(c.php), c.is_float ? value::floating(std::strtod(c.value, nullptr))
                                           : value::integer(std::strtoll(c.value, nullptr, 10))};
    return tavun_fn_pack(args, 2);
}
std::string hex(std::string_view b) {
    static const char* d = "0123456789abcdef";
    std::string out;
    // The unsigned loop variable matters: a plain char of 0x80 or more could be negative and index
    // before the digit table.
    for (unsigned char ch : b) {
        out += d[ch >> 4];
        out += d[ch & 15];
    }
    return out;
}

TEST(PackOracle, MatchesPythonStruct) {
    REQUIRE_TOOL("python3 -c 'import struct' >/dev/null 2>&1", "python3");
    std::string script = "import struct\n";
    for (const PackCase& c : PACK_CASES)
        script += std::string("print(struct.pack('") + c.py + "', " + c.value + ").hex())\n";
    TempDir dir;
    spit(dir.path + "/p.py", script);
    // The script prints one line per case in table order and the loop reads one line per case, so
    // the two stay in step. A Python error arrives as text in place of the hex and fails the
    // comparison.
    std::istringstream out(run("python3 " + dir.path + "/p.py 2>&1"));
    for (const PackCase& c : PACK_CASES) {
        std::string expect;
        std::getline(out, expect);
        EXPECT_EQ(hex(bytes(pack1(c))), expect) << c.php << " " << c.value;
    }
}

TEST(PackOracle, UnpacksWhatPythonPacks) {
    REQUIRE_TOOL("python3 -c 'import struct' >/dev/null 2>&1", "python3");
    // Python packs, then prints the value it reads back (floats rounded
    // through the field's own width).
    std::string script = "import struct\n";
    for (const PackCase& c : PACK_CASES)
        script += std::string("b = struct.pack('") + c.py + "', " + c.value + "); print(b.hex(), repr(struct.unpack('" +
                  c.py + "', b)[0]))\n";
    TempDir dir;
    spit(dir.path + "/u.py", script);
    std::istringstream out(run("python3 " + dir.path + "/u.py 2>&1"));
    for (const PackCase& c : PACK_CASES) {
        std::string hex_bytes, shown;
        out >> hex_bytes >> shown;
        std::string raw;
        // Turns each pair of hex digits back into one byte, so "12ab" becomes 0x12 0xab. The bound
        // i + 1 < size ignores an odd last digit.
        for (size_t i = 0; i + 1 < hex_bytes.size(); i += 2)
            raw.push_back(static_cast<char>(std::stoi(hex_bytes.substr(i, 2), nullptr, 16)));
        // In an unpack format the text after the code is the key of the result, so "nx" reads one
        // n value into the key x.
        Pval arr = tavun_fn_unpack(str(std::string(c.php) + "x"), str(raw), value::absent());
        ASSERT_EQ(tavun::type_code(arr), TAVUN_T_ARRAY) << c.php;
        Pval got = value::array_block(arr)->get(str("x"));
        if (c.is_float) {
            ASSERT_EQ(tavun::type_code(got), TAVUN_T_FLOAT) << c.php;
            // Exact equality is intended. repr prints enough digits to give back the same double,
            // and the value has already been through the field: -0.1 in an f field reads back as
            // -0.10000000149011612.
            EXPECT_EQ(value::float_of(got), std::strtod(shown.c_str(), nullptr)) << c.php << " " << c.value;
        } else {
            ASSERT_EQ(tavun::type_code(got), TAVUN_T_INT) << c.php;
            // PHP reads unsigned 64-bit codes into a signed int.
            EXPECT_EQ(static_cast<uint64_t>(value::int_of(got)), static_cast<uint64_t>(std::stoull(
                          shown[0] == '-' ? std::to_string(std::stoll(shown)) : shown)) & UINT64_MAX)
                << c.php << " " << c.value;
        }
    }
}

// ---- finfo against file(1) ----

TEST(FinfoOracle, MimeTypesMatchFile) {
    REQUIRE_TOOL("file --version >/dev/null 2>&1", "file(1)");
    TempDir dir;
    struct Sample {
        const char* name;
        std::string bytes;
        // A non-null text turns the check round: the two answers must then differ, so an entry
        // that no longer applies fails the test.
        const char* departure;  // why ours differs from file(1), or null
    };
    // The explicit length is needed because the literal holds zero bytes, at the first of which a
    // plain conversion would stop. Signature 8, chunk length 4, type 4, header data 13 and CRC 4
    // make 33.
    const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);
    // The two JPEG entries share their first 20 bytes. The longer one goes on with the marker 0xFF
    // 0xC0, a start of frame, which is what the sniffer needs to name the type.
    const Sample samples[] = {
        {"png", png, nullptr},
        {"gif", std::string("GIF89a\x01\0\x01\0\x80\0\0\0\0\0\xff\xff\xff,\0\0\0\0\x01\0\x01\0\0\x02\x02D\x01\0;", 35),
         nullptr},
        {"jpeg", std::string("\xff\xd8\xff\xe0\0\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0\xff\xc0\0\x11\x08\0\x01\0\x01\x03", 30),
         nullptr},
        {"jpeg-header-only", std::string("\xff\xd8\xff\xe0\0\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 20),
         "the sniffer names JPEG only when it reaches a start-of-frame marker"},
        {"xml", "<?xml version=\"1.0\"?>\n<list><item>a</item></list>\n", nullptr},
        {"json", "{\"name\": \"value\", \"list\": [1, 2, 3]}\n", nullptr},
        {"pdf", "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<<>>\nendobj\ntrailer\n<<>>\n%%EOF\n", nullptr},
        {"gzip", std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03\x03\0\0\0\0\0\0\0\0\0", 20), nullptr},
        {"text", "plain words on a line\nand another line\n", nullptr},
        {"html", "<!DOCTYPE html>\n<html><head><title>t</title></head><body>x</body></html>\n", nullptr},
        {"empty", "", "PHP's finfo names an empty input application/x-empty, file(1) 5.4x inode/x-empty"},
        {"bmp", std::string("BM\x3a\0\0\0\0\0\0\0\x36\0\0\0\x28\0\0\0\x01\0\0\0\x01\0\0\0\x01\0\x18\0\0\0\0\0\x04\0\0\0"
                            "\x13\x0b\0\0\x13\x0b\0\0\0\0\0\0\0\0\0\0\0\0\xff\0", 58),
         "PHP's finfo names BMP image/x-ms-bmp, newer file(1) image/bmp"},
    };
    Pval finfo = tavun_fn_finfo_open(value::integer(16 /* FILEINFO_MIME_TYPE */));
    for (const Sample& s : samples) {
        const std::string path = dir.path + "/" + s.name;
        spit(path, s.bytes);
        // The -b option leaves out the file name, and --mime-type leaves out the character set, so
        // only the type and a line end remain to be trimmed.
        std::string expect = run("file --mime-type -b " + path);
        while (!expect.empty() && (expect.back() == '\n' || expect.back() == ' ')) expect.pop_back();
        // Gets the same bytes from memory that file(1) read from disk; the one finfo handle serves
        // all samples.
        std::string ours = bytes(tavun_fn_finfo_buffer(finfo, str(s.bytes), value::absent()));
        if (s.departure) {
            EXPECT_NE(ours, expect) << s.name << " is marked as a departure (" << s.departure << ") but matches";
            continue;
        }
        EXPECT_EQ(ours, expect) << s.name;
    }
}

}  // namespace
