// The barcode service as scripts reach it (QRCode and Barcode through the
// device hub): drawing options, colours, files, the size cap, the sandbox,
// data URLs; reading GD images and files; our images read by zbarimg and
// ZXingReader; and a corpus of qrencode, segno and zint images distorted
// with ImageMagick, read beside zbarimg.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>

#include "crypto/crypto.h"
#include "device/barcode/mod.h"
#include "device/barcode/qr.h"
#include "device/device_support.h"
#include "image_codec/codec.h"
#include "media_image/image_value.h"
#include "oracles.h"
#include "sandbox/sandbox.h"
#include "value/array.h"

using namespace tavun;
using namespace barcode_test;
namespace barcode = tavun::device::barcode;
using device::Answer;
using device::DMap;
using device::DVal;

namespace {

// A fresh fixture is built for each test, so heap and files start anew. The tests send script
// values through call() to the service, then unwrap the Answer with gd(), scanned() or failure()
// according to the outcome they expect. Scan results are flattened to "format:text" strings, so
// symbology and content are compared in one step. scan_codes() enters lower, at the scanner
// itself, for pictures whose pixels a test has altered in memory.
class BarcodeService : public ::testing::Test {
protected:
    devtest::ThreadHeap heap;
    TempDir dir;
};

// Passes an empty class name, so results here do not depend on which script class was named;
// routing by class is tested apart, through tavun_call_static_dynamic.
Answer call(std::string_view method, std::vector<Pval> args) { return barcode::call_static("", method, args); }

Pval opts(DMap m) { return DVal::map(std::move(m)).to_pval(); }
Pval s(std::string_view t) { return value::from_str(t); }

// EXPECT_EQ only records a mismatch and carries on, so a value that is no image needs the throw:
// it ends the test before the null pointer is dereferenced.
const media_image::GdImage& gd(const Answer& a) {
    EXPECT_EQ(a.kind, Answer::VALUE) << a.message;
    const media_image::GdImage* g = media_image::image_of(a.value);
    if (!g) throw std::runtime_error("not a GD image");
    return *g;
}

// The placeholder lets an unexpected success show up as a plain string mismatch, both in equality
// checks and in the prefix checks made with rfind(..., 0) == 0.
std::string failure(const Answer& a) { return a.kind == Answer::FAILURE ? a.message : "(no failure)"; }

// The scan result as "format:text" items.
std::vector<std::string> scanned(const Answer& a) {
    std::vector<std::string> out;
    EXPECT_EQ(a.kind, Answer::VALUE) << a.message;
    // The EXPECT above does not stop the function, so this return keeps a failure or a declined
    // call from being unpacked as a list. The caller then compares against an empty vector.
    if (a.kind != Answer::VALUE) return out;
    for (const DVal& item : DVal::from_pval(a.value).list()) {
        const DVal* f = item.get("format");
        const DVal* t = item.get("text");
        // A missing field becomes "?" instead of a null dereference, so an incomplete result is
        // reported as, for example, "qr:?".
        out.push_back((f ? *f->str() : "?") + ":" + (t ? *t->as<std::string>() : "?"));
    }
    return out;
}

// Gives the same "format:text" form as scanned(), but from an RGBA image and without script values
// in between.
std::vector<std::string> scan_codes(const image_codec::RgbaImage& img) {
    std::vector<std::string> out;
    for (const barcode::Code& c : barcode::scan_image(img)) out.push_back(std::string(c.format) + ":" + c.text);
    return out;
}

image_codec::RgbaImage rgba_of(const media_image::GdImage& g) { return g.to_rgba(); }

// The symbol's side in modules for a text at level M.
int modules_of(std::string_view text) {
    // std::get throws if encode() returned its other alternative, so the text must fit a symbol at
    // level M.
    return static_cast<int>(std::get<barcode::qr::QrSymbol>(barcode::qr::encode(text, barcode::qr::Ecl::M)).modules.size());
}

}  // namespace

TEST_F(BarcodeService, BothClassesRouteAndFormatsAreListed) {
    for (const char* cls : {"QRCode", "Barcode"}) {
        // The upper-case name still has to find the method: method names are matched without
        // regard to case. The order of the list is checked too.
        Pval r = tavun_call_static_dynamic(cls, std::strlen(cls), "FORMATS", 7, nullptr, 0);
        EXPECT_EQ(testsupport::values_of(r), (std::vector<std::string>{"qr", "ean13", "ean8", "upca", "code128"})) << cls;
    }
    // An unknown method is declined, which is a different outcome from a failure with a message.
    EXPECT_EQ(call("nosuch", {}).kind, Answer::DECLINED);
    // A failure reaches the script as the device layer's RuntimeException.
    std::string cls;
    Pval args[] = {s("12x")};
    EXPECT_EQ(testsupport::raised([&] { tavun_call_static_dynamic("Barcode", 7, "ean13", 5, args, 1); }, &cls),
              "EAN: digits only");
    EXPECT_EQ(cls, "RuntimeException");
}

TEST_F(BarcodeService, QrImageSizesScaleMarginAndClamps) {
    const std::string text = "https://example.com/pay?o=42";
    const int n = modules_of(text);
    struct Case {
        DMap o;
        int64_t side;
    };
    // The expected side is (n + 2 * margin) * scale, with defaults of margin 4 and scale 8; for n
    // = 29 that is (29 + 8) * 8 = 296. Scale is held to at least 1 and margin to 0 to 20, so
    // margin 100 adds 40 modules. Numeric strings, bools and floats are converted, 2.9 being cut
    // to 2, while "big" falls back to the default and is not taken as 0. Option keys ignore case.
    const std::vector<Case> cases = {
        {{}, (n + 8) * 8},
        {{{"margin", 0}, {"scale", 1}}, n},
        {{{"SCALE", 0}}, n + 8},
        {{{"scale", "3"}, {"margin", -5}}, 3 * n},
        {{{"scale", "big"}}, (n + 8) * 8},
        {{{"scale", DVal()}, {"margin", 0}}, n * 8},  // null is absent
        {{{"scale", 2.9}, {"margin", 100}}, (n + 40) * 2},
        {{{"scale", true}, {"margin", false}}, n},
    };
    for (const Case& c : cases) {
        const media_image::GdImage& g = gd(call("qr", {s(text), opts(c.o)}));
        EXPECT_EQ(g.width, c.side);
        EXPECT_EQ(g.height, c.side);
    }
    // The upper bound of scale: 100 is drawn as 64.
    EXPECT_EQ(gd(call("qrcode", {s(text), opts({{"scale", 100}, {"margin", 0}})})).width, 64 * n);
    // A list is not options.
    Pval list = DVal(device::DList{DVal(1), DVal(2)}).to_pval();
    // The list's values 1 and 2 must not be picked up as settings, so the picture has the default
    // size.
    EXPECT_EQ(gd(call("qr", {s(text), list})).width, (n + 8) * 8);
    // The level option: "h" is H; anything longer or other is M.
    int nh = static_cast<int>(std::get<barcode::qr::QrSymbol>(barcode::qr::encode(text, barcode::qr::Ecl::H)).modules.size());
    EXPECT_EQ(gd(call("qr", {s(text), opts({{"ecc", "h"}, {"margin", 0}, {"scale", 1}})})).width, nh);
    EXPECT_EQ(gd(call("qr", {s(text), opts({{"ecc", "hh"}, {"margin", 0}, {"scale", 1}})})).width, n);
    // 2953 bytes is the most that the largest QR version holds in byte mode at level L, so one
    // byte more is the smallest input of this kind that must fail.
    EXPECT_EQ(failure(call("qr", {s(std::string(2954, 'z')), opts({{"ecc", "L"}})})),
              "QR code: 2954 bytes do not fit (level L)");
}

TEST_F(BarcodeService, Colours) {
    struct Case {
        DVal colour;
        uint32_t word;
    };
    // Leading # signs are dropped and the rest is read as hexadecimal, with the low 24 bits kept
    // and alpha set to FF. "#80112233" thus loses its 80, and "#fff" is the number 0xFFF, not the
    // CSS shorthand for white. The integer 255 goes through its decimal text and becomes 0x000255.
    // Unparsable text, a negative number, a value beyond 32 bits and a bool all give black.
    const std::vector<Case> cases = {
        {"#123456", 0xFF123456}, {"##abcdef", 0xFFABCDEF}, {"00ff00", 0xFF00FF00}, {"#80112233", 0xFF112233},
        {"+ff", 0xFF0000FF},     {"#fff", 0xFF000FFF},      {"red", 0xFF000000},   {"", 0xFF000000},
        {"-1", 0xFF000000},      {"#1FFFFFFFF", 0xFF000000}, {255, 0xFF000255},    {true, 0xFF000000},
    };
    for (const Case& c : cases) {
        const media_image::GdImage& g = gd(call("qr", {s("C"), opts({{"color", c.colour}, {"margin", 0}, {"scale", 1}})}));
        EXPECT_EQ(g.pixels[0], c.word) << *DVal(c.colour).str().value_or("(bool)").c_str();  // finder corner is dark
    }
    const media_image::GdImage& g = gd(call("ean8", {s("9638507"), opts({{"background", "#0000ff"}})}));
    // Pixel 0 lies in the quiet zone, so it shows the background colour and not a bar.
    EXPECT_EQ(g.pixels[0], 0xFF0000FFu);
    // EAN-8 has 67 modules and 9 quiet modules on each side, at a default scale of 3: (67 + 18) *
    // 3 = 255. The height is the default 80 plus two modules above and two below, 4 * 3 = 12.
    EXPECT_EQ(g.width, (67 + 18) * 3);
    EXPECT_EQ(g.height, 80 + 12);
}

TEST_F(BarcodeService, LinearImagesAndTheirRules) {
    // Four digits pack into two symbols of code set C, so start, 12, 34 and check take 4 * 11
    // modules and stop takes 13, 57 in all. With 10 quiet modules on each side and scale 2 the
    // width is 154. Height 5 is raised to the minimum of 10.
    const media_image::GdImage& a = gd(call("code128", {s("1234"), opts({{"height", 5}})}));
    EXPECT_EQ(a.width, (57 + 20) * 2);
    EXPECT_EQ(a.height, 10 + 8);
    // Bars fill columns (Q + i) * s over rows 2s to 2s + h - 1.
    EXPECT_EQ(a.pixels[static_cast<size_t>(4 * a.width + 20)], 0xFF000000u);
    // Rows 3 and 14 are the ones just outside the bar: it starts at row 2 * 2 = 4 and is 10 rows
    // high, so it ends at row 13. Column 20 is the first bar, after 10 quiet modules of 2 pixels.
    EXPECT_EQ(a.pixels[static_cast<size_t>(3 * a.width + 20)], 0xFFFFFFFFu);
    EXPECT_EQ(a.pixels[static_cast<size_t>(14 * a.width + 20)], 0xFFFFFFFFu);
    // Both options exceed their limits here: scale is cut to 20 and height to 1000, which makes
    // the vertical margin 4 * 20 = 80.
    const media_image::GdImage& b = gd(call("ean13", {s("5901234123457"), opts({{"scale", 100}, {"height", 2000}})}));
    EXPECT_EQ(b.width, (95 + 18) * 20);
    EXPECT_EQ(b.height, 1000 + 80);
    // "upca" puts a 0 before 12 digits; 11 digits go to the encoder as they are.
    EXPECT_EQ(scanned(call("scan", {call("upca", {s("036000291452")}).value})), std::vector<std::string>{"upca:036000291452"});
    // With 11 digits the encoder works out the check digit 2 itself, so both calls must scan as
    // the same 12-digit code.
    EXPECT_EQ(scanned(call("scan", {call("upca", {s("03600029145")}).value})), std::vector<std::string>{"upca:036000291452"});
    // For 590123412345 the digits in odd places sum to 17 and those in even places to 22; 17 + 3 *
    // 22 = 83, and 7 more reaches the next multiple of ten.
    EXPECT_EQ(failure(call("ean", {s("5901234123450")})), "EAN: wrong check digit (expected 7)");
    // The é arrives as two UTF-8 bytes, both above 127.
    EXPECT_EQ(failure(call("code128", {s("caf\xc3\xa9")})), "Code 128: ASCII 32-127 only");
}

// Every size the clamped options give is drawn: a QR code of version 10 at
// scale 64 (4160 pixels a side), a Code 128 of 70 characters at scale 20
// and height 1000. Only a picture beyond what any image of the runtime
// holds (its general image limit) ends in a message: no symbol of the
// clamped options reaches it except a linear code of thousands of
// characters.
TEST_F(BarcodeService, EveryClampedSizeIsDrawn) {
    const std::string v10(200, 'z');  // 200 bytes at level M: version 10
    const Answer qr = call("qr", {s(v10), opts({{"scale", 64}})});
    const int n = modules_of(v10);
    // A QR symbol is 17 + 4 * version modules wide, so 57 confirms that the text really landed in
    // version 10.
    EXPECT_EQ(n, 57);
    EXPECT_EQ(gd(qr).width, (n + 8) * 64);
    const Answer code = call("code128", {s(std::string(70, 'A')), opts({{"scale", 20}, {"height", 1000}})});
    EXPECT_EQ(gd(code).height, 1000 + 4 * 20);
    // Start, 70 letters and check at 11 modules each, 13 for stop and 20 quiet modules make 825,
    // or 16500 pixels at scale 20. Times 1080 rows that is 17,820,000, above 2^24 = 16,777,216, so
    // a cap at 2^24 pixels would fail here.
    EXPECT_GT(static_cast<int64_t>(gd(code).width) * gd(code).height, int64_t{1} << 24);
    // 20000 letters give about 4.4 million columns by 1080 rows, over four thousand million
    // pixels. Only the start of the message is compared, because the text after the bracket is not
    // fixed here.
    const std::string m = failure(call("code128", {s(std::string(20000, 'A')), opts({{"scale", 20}, {"height", 1000}})}));
    EXPECT_EQ(m.rfind("barcode: image too large (", 0), 0u) << m;
}

TEST_F(BarcodeService, FilesPngBytesAndDataUrls) {
    struct Case {
        const char* name;
        bool jpeg;
    };
    // The extension chooses the format: .jpg and .jpeg in any letter case write JPEG, and others,
    // such as .out, write PNG.
    for (const Case& c : std::vector<Case>{{"a.png", false}, {"b.JPG", true}, {"c.JpEg", true}, {"d.out", false}}) {
        std::string path = dir.file(c.name);
        Answer a = call("qr", {s("FILE"), s(path), opts({{"scale", 4}})});
        ASSERT_EQ(a.kind, Answer::VALUE) << a.message;
        // When a path is given, the call returns that path and not an image.
        EXPECT_EQ(testsupport::text(a.value), path);
        std::string bytes = read_file(path);
        // FF D8 is the marker that opens a JPEG file. Comparing the bool with c.jpeg also proves
        // that the other files are not JPEG.
        EXPECT_EQ(bytes.substr(0, 2) == "\xff\xd8", c.jpeg) << c.name;
        EXPECT_EQ(scan_codes(image_codec::decode(bytes).take()), std::vector<std::string>{"qr:FILE"}) << c.name;
    }
    // A written file's mode is left to the umask.
    const mode_t before = ::umask(027);
    const std::string masked = dir.file("masked.png");
    ASSERT_EQ(call("qr", {s("MODE"), s(masked)}).kind, Answer::VALUE);
    ::umask(before);
    struct stat written {};
    ASSERT_EQ(::stat(masked.c_str(), &written), 0);
    // A file created with mode 0666 under umask 027 ends up as 0640. A writer that forced 0600 or
    // 0644 would fail here.
    EXPECT_EQ(written.st_mode & 0777, 0640u);
    std::string missing = dir.file("no/such/dir/x.png");
    // The system's error text follows the path, so only the part up to the colon is compared.
    EXPECT_EQ(failure(call("code128", {s("X"), s(missing)})).rfind("cannot write " + missing + ": ", 0), 0u);
    struct stat st;
    EXPECT_NE(stat(missing.c_str(), &st), 0);
    Answer png = call("qrpng", {s("PNG"), opts({{"scale", 2}})});
    std::string bytes = testsupport::text(png.value);
    EXPECT_EQ(bytes.substr(1, 3), "PNG");
    Answer uri = call("qrdatauri", {s("PNG"), opts({{"scale", 2}})});
    // The same text and options must encode to identical PNG bytes in both calls, so the URL can
    // be rebuilt from the qrpng result.
    EXPECT_EQ(testsupport::text(uri.value), "data:image/png;base64," + crypto::base64_encode_str(bytes));
    Pval args[] = {s("PNG")};
    Pval r = tavun_call_static_dynamic("QRCode", 6, "QrDataUri", 9, args, 1);
    EXPECT_EQ(testsupport::text(r).rfind("data:image/png;base64,", 0), 0u);
}

// The file is the path itself, created or truncated and written: through a
// symbolic link into its target (the link stays), and into a FIFO whose
// reader gets the PNG (a file renamed over the path had replaced both).
TEST_F(BarcodeService, AWrittenFileGoesThroughALinkAndIntoAPipe) {
    const std::string target = dir.file("target.png"), link = dir.file("link.png"), fifo = dir.file("fifo.png");
    std::ofstream(target) << "old";
    // The link target is relative, so it resolves against the link's own directory, where
    // target.png lies.
    ASSERT_EQ(::symlink("target.png", link.c_str()), 0);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(call("qr", {s("LINK"), s(link)}).kind, Answer::VALUE);
    struct stat st {};
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // Reading the target proves that the write went through the link and that the old content was
    // truncated away.
    EXPECT_EQ(scan_codes(image_codec::decode(read_file(target)).take()), std::vector<std::string>{"qr:LINK"});
    // The read end is open (without waiting for a writer) before the call,
    // and a small QR code is below a pipe's buffer.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(call("qr", {s("PIPE"), s(fifo)}).kind, Answer::VALUE);
    std::string got(65536, '\0');
    // The call has returned, so the whole PNG is already waiting in the pipe and one read collects
    // it. Without a reader opened first, opening the FIFO for writing would block.
    const ssize_t n = ::read(reader, got.data(), got.size());
    ::close(reader);
    // On an error or an empty pipe the buffer shrinks to nothing, so stale zero bytes are not
    // handed to the decoder.
    got.resize(n > 0 ? size_t(n) : 0);
    EXPECT_EQ(scan_codes(image_codec::decode(got).take()), std::vector<std::string>{"qr:PIPE"});
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(BarcodeService, PathsAskTheSandbox) {
    std::string work = dir.file("work"), outside = dir.file("outside.png");
    ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
    ASSERT_EQ(call("qr", {s("OUT"), s(outside)}).kind, Answer::VALUE);  // written before the sandbox is on
    setenv("TAVUN_SANDBOX_DIR", work.c_str(), 1);
    // The reload follows each change of the variable, here and after unsetenv, so the sandbox
    // takes up the new setting and later tests run without this root.
    sandbox::reload_root_for_tests();
    std::string refused_write = failure(call("qr", {s("X"), s(dir.file("escape.png"))}));
    // outside.png exists and was written a moment ago, so this failure comes from the sandbox and
    // not from a missing file.
    std::string refused_read = failure(call("scan", {s(outside)}));
    Answer inside = call("qr", {s("IN"), s(work + "/in.png")});
    Answer read_inside = call("scan", {s(work + "/in.png")});
    unsetenv("TAVUN_SANDBOX_DIR");
    sandbox::reload_root_for_tests();
    EXPECT_EQ(refused_write.rfind("cannot write " + dir.file("escape.png") + ": ", 0), 0u) << refused_write;
    struct stat st;
    // The refusal must come before the file is created, so not even an empty one may be left
    // behind.
    EXPECT_NE(stat(dir.file("escape.png").c_str(), &st), 0);
    EXPECT_EQ(refused_read.rfind("Barcode::scan(): cannot read " + outside + ": ", 0), 0u) << refused_read;
    EXPECT_EQ(inside.kind, Answer::VALUE) << inside.message;
    EXPECT_EQ(scanned(read_inside), std::vector<std::string>{"qr:IN"});
}

TEST_F(BarcodeService, ReadingGdImagesFilesAndEmptyPictures) {
    // The QR encoder's GD image read back, with its four corners.
    Answer img = call("qr", {s("Grüße 中文 0123"), opts({{"scale", 5}})});
    Answer r = call("read", {img.value});
    ASSERT_EQ(scanned(r), std::vector<std::string>{"qr:Grüße 中文 0123"});
    DVal first = DVal::from_pval(r.value).list()[0];
    const int side = gd(img).width;
    device::DList pts = first.get("points")->list();
    ASSERT_EQ(pts.size(), 4u);
    // The corners run clockwise from the top left and mark the symbol without its quiet zone:
    // margin 4 at scale 5 puts the first at (20, 20). Two pixels of tolerance allow for the
    // scanner's estimate.
    const int64_t want[4][2] = {{20, 20}, {side - 20, 20}, {side - 20, side - 20}, {20, side - 20}};
    for (size_t i = 0; i < 4; ++i) {
        device::DList p = pts[i].list();
        EXPECT_NEAR(static_cast<double>(*p[0].as<int64_t>()), static_cast<double>(want[i][0]), 2.0) << i;
        EXPECT_NEAR(static_cast<double>(*p[1].as<int64_t>()), static_cast<double>(want[i][1]), 2.0) << i;
    }
    EXPECT_EQ(*first.get("bytes")->as<std::string>(), "Grüße 中文 0123");
    // A GD image drawn with the GD built-ins' script colours (7-bit alpha,
    // 0 opaque): the pixel words the scanner reads are the GD image's own.
    barcode::qr::QrSymbol sym = std::get<barcode::qr::QrSymbol>(barcode::qr::encode("GD PIXELS", barcode::qr::Ecl::M));
    // The picture is n + 2 * q modules wide, px pixels to a module. GD rectangles include their
    // end coordinates, hence the - 1 on each right and bottom edge; without it a module would
    // spill one pixel into its neighbours.
    const int64_t n = static_cast<int64_t>(sym.modules.size()), px = 6, q = 4;
    Pval im = tavun_fn_imagecreatetruecolor(value::integer((n + 2 * q) * px), value::integer((n + 2 * q) * px));
    Pval white = tavun_fn_imagecolorallocatealpha(im, value::integer(255), value::integer(255), value::integer(255), value::integer(0));
    // A dark blue rather than black, so the scan depends on a brightness threshold and not on
    // exact colours.
    Pval ink = tavun_fn_imagecolorallocatealpha(im, value::integer(10), value::integer(20), value::integer(90), value::integer(0));
    tavun_fn_imagefilledrectangle(im, value::integer(0), value::integer(0), value::integer((n + 2 * q) * px - 1),
                                  value::integer((n + 2 * q) * px - 1), white);
    for (int64_t y = 0; y < n; ++y)
        for (int64_t x = 0; x < n; ++x)
            if (sym.modules[static_cast<size_t>(y)][static_cast<size_t>(x)])
                tavun_fn_imagefilledrectangle(im, value::integer((q + x) * px), value::integer((q + y) * px),
                                              value::integer((q + x + 1) * px - 1), value::integer((q + y + 1) * px - 1), ink);
    EXPECT_EQ(scanned(call("scan", {im})), std::vector<std::string>{"qr:GD PIXELS"});
    // A file path, a missing file, bytes that are no image.
    std::string path = dir.file("code.png");
    ASSERT_EQ(call("code128", {s("PATH-1"), s(path)}).kind, Answer::VALUE);
    EXPECT_EQ(scanned(call("decode", {s(path)})), std::vector<std::string>{"code128:PATH-1"});
    EXPECT_EQ(failure(call("scan", {s(dir.file("none.png"))})),
              "Barcode::scan(): cannot read " + dir.file("none.png") + ": No such file or directory");
    write_file(dir.file("text.png"), "not an image");
    EXPECT_EQ(failure(call("scan", {s(dir.file("text.png"))})), "unsupported image format");
    // Empty, blank and fully transparent pictures give no codes.
    image_codec::RgbaImage empty;
    // The height stays non-zero while there are no pixels at all, so the scanner has to check both
    // dimensions before it reads any.
    empty.width = 0;
    empty.height = 500;
    EXPECT_TRUE(barcode::scan_image(empty).empty());
    EXPECT_TRUE(barcode::scan_image(image_codec::RgbaImage::create(300, 200, 0xFFFFFFFF).take()).empty());
    image_codec::RgbaImage clear = rgba_of(gd(call("qr", {s("CLEAR")})));
    // Only the alpha byte is cleared. The black and white of the code are still in the colour
    // bits, so a scanner that ignored alpha would find it.
    for (uint32_t& p : clear.pixels) p &= 0x00FFFFFF;
    EXPECT_TRUE(barcode::scan_image(clear).empty());
}

TEST_F(BarcodeService, ScanningPipelineCases) {
    auto qr_img = [&](std::string_view text, int scale) {
        return rgba_of(gd(call("qr", {s(text), opts({{"scale", scale}})})));
    };
    // Light on dark: only the inverted pass finds it.
    image_codec::RgbaImage inv = qr_img("INVERTED", 4);
    // The XOR flips the three colour channels and leaves alpha alone, so the picture stays opaque.
    for (uint32_t& p : inv.pixels) p ^= 0x00FFFFFF;
    EXPECT_EQ(scan_codes(inv), std::vector<std::string>{"qr:INVERTED"});
    // A mirrored symbol decodes through the transposed grid.
    image_codec::RgbaImage mir = qr_img("MIRROR", 4);
    // Reversing each row in place swaps left and right, which no rotation of the symbol can undo.
    for (uint32_t y = 0; y < mir.height; ++y) std::reverse(mir.pixels.begin() + y * mir.width, mir.pixels.begin() + (y + 1) * mir.width);
    EXPECT_EQ(scan_codes(mir), std::vector<std::string>{"qr:MIRROR"});
    // Two different codes side by side, the same code twice, and a linear
    // code below: QR codes first.
    image_codec::RgbaImage a = qr_img("FIRST", 4), b = qr_img("SECOND", 4), bar = rgba_of(gd(call("ean13", {s("4006381333931")})));
    // The width holds three QR images with two gaps of 20 pixels; the height holds the tallest of
    // them, a gap of 20, the bar code and 20 more below.
    image_codec::RgbaImage sheet = image_codec::RgbaImage::create(a.width * 2 + 40 + b.width, std::max(a.height, b.height) + bar.height + 40, 0xFFFFFFFF).take();
    // Nothing is clipped here, so the source must fit the sheet at the given offset.
    auto paste = [&](const image_codec::RgbaImage& src, uint32_t ox, uint32_t oy) {
        for (uint32_t y = 0; y < src.height; ++y)
            for (uint32_t x = 0; x < src.width; ++x) sheet.at(ox + x, oy + y) = src.at(x, y);
    };
    paste(a, 0, 0);
    paste(b, a.width + 20, 0);
    paste(a, a.width + b.width + 40, 0);
    paste(bar, 10, std::max(a.height, b.height) + 20);
    std::vector<std::string> got = scan_codes(sheet);
    // Four codes are pasted but three are expected: the second copy of FIRST is merged with the
    // first.
    ASSERT_EQ(got.size(), 3u) << ::testing::PrintToString(got);
    // Counting leaves the order among the QR codes open; only the linear code's place, last, is
    // fixed below.
    EXPECT_EQ(std::count(got.begin(), got.end(), "qr:FIRST"), 1);
    EXPECT_EQ(std::count(got.begin(), got.end(), "qr:SECOND"), 1);
    EXPECT_EQ(got[2], "ean13:4006381333931");
    // A 3200 x 2400 picture is scanned at half size; points come back in
    // its own coordinates.
    image_codec::RgbaImage big = image_codec::RgbaImage::create(3200, 2400, 0xFFFFFFFF).take();
    image_codec::RgbaImage code = qr_img("BIG PICTURE", 24);
    for (uint32_t y = 0; y < code.height; ++y)
        for (uint32_t x = 0; x < code.width; ++x) big.at(1000 + x, 600 + y) = code.at(x, y);
    std::vector<barcode::Code> found = barcode::scan_image(big);
    ASSERT_EQ(found.size(), 1u);
    // The symbol starts after the quiet zone, 4 modules of 24 pixels, so x is near 1096 and y near
    // 696. Points left in the half-size picture's coordinates would be off by hundreds of pixels,
    // far beyond the tolerance of 6.
    EXPECT_NEAR(found[0].points[0][0], 1000 + 4 * 24, 6);
    EXPECT_NEAR(found[0].points[0][1], 600 + 4 * 24, 6);
    EXPECT_NEAR(found[0].points[2][0], 1000 + code.width - 4 * 24, 6);
}

TEST_F(BarcodeService, ScanningRunsOnManyThreadsAtOnceWithEqualResults) {
    // The camera threads scan concurrently with the script thread: the
    // pipeline keeps no shared state beyond its one-time tables.
    image_codec::RgbaImage frame = rgba_of(gd(call("qr", {s("THREADS 中文"), opts({{"scale", 3}})})));
    // Sized before the threads start and not resized afterwards. Each thread writes only its own
    // element, and the elements are read after the joins, so no lock is needed.
    std::vector<std::vector<std::string>> results(6);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < results.size(); ++t)
        threads.emplace_back([&, t] {
            // Each round overwrites the last, so the final scan of each thread is the one
            // compared.
            for (int i = 0; i < 3; ++i) results[t] = scan_codes(frame);
        });
    for (std::thread& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, std::vector<std::string>{"qr:THREADS 中文"});
}

TEST_F(BarcodeService, OurImagesReadByZbarimgAndZXingReader) {
    BARCODE_REQUIRE("zbarimg");
    BARCODE_REQUIRE("ZXingReader");
    struct Case {
        const char* method;
        std::string text;
        const char* zbar_type;  // zbarimg's symbology name
    };
    const std::vector<Case> cases = {
        {"qr", "https://example.com/pay?order=12345&sig=abcdef", "QR-Code"},
        {"qr", "中文 かな ÄÖÜ", "QR-Code"},
        {"qr", std::string(1200, '7'), "QR-Code"},
        {"ean13", "5901234123457", "EAN-13"},
        {"ean8", "96385074", "EAN-8"},
        {"upca", "036000291452", "UPC-A"},
        {"code128", "Hello, World! 42", "CODE-128"},
        {"code128", "00998877", "CODE-128"},
    };
    int i = 0;
    for (const Case& c : cases) {
        std::string path = dir.file("ours" + std::to_string(i++) + ".png");
        ASSERT_EQ(call(c.method, {s(c.text), s(path), opts({{"scale", 3}})}).kind, Answer::VALUE);
        std::optional<std::string> z = run("zbarimg -q '" + path + "' 2>/dev/null");
        ASSERT_TRUE(z) << c.method << " " << c.text;
        std::string expect_text = c.text;
        if (std::string(c.method) == "upca") expect_text = "0" + c.text;  // zbarimg reports UPC-A as 13 digits
        // A substring search, because without --raw zbarimg puts the symbology name before the
        // text.
        EXPECT_NE(z->find(expect_text), std::string::npos) << *z;
        std::optional<std::string> x = run("ZXingReader '" + path + "' 2>/dev/null");
        ASSERT_TRUE(x) << c.method;
        EXPECT_NE(x->find(c.text), std::string::npos) << *x;
    }
}

TEST_F(BarcodeService, DistortedCorpusReadBesideZbarimg) {
    BARCODE_REQUIRE("qrencode");
    BARCODE_REQUIRE("zint");
    BARCODE_REQUIRE("zbarimg");
    BARCODE_REQUIRE("/usr/bin/convert");
    BARCODE_REQUIRE(DEBIAN_PYTHON);
    struct Source {
        std::string file, text, format;
    };
    std::vector<Source> sources;
    // ASSERT_TRUE returns from the lambda only. If a generator command fails, the test is marked
    // failed, that source is left out and the remaining ones are still tried.
    auto add = [&](const std::string& cmd, std::string file, std::string text, std::string format) {
        ASSERT_TRUE(run(cmd)) << cmd;
        sources.push_back({std::move(file), std::move(text), std::move(format)});
    };
    add("qrencode -s 5 -m 4 -l M -o '" + dir.file("qe1.png") + "' 'https://example.com/checkout/8f3a9c'", dir.file("qe1.png"),
        "https://example.com/checkout/8f3a9c", "qr");
    add("qrencode -s 4 -m 4 -l H -o '" + dir.file("qe2.png") + "' 'HELLO WORLD 0123456789 QR TEST'", dir.file("qe2.png"),
        "HELLO WORLD 0123456789 QR TEST", "qr");
    add("qrencode -s 3 -m 4 -l L -o '" + dir.file("qe3.png") + "' '" + std::string(300, 'q') + "'", dir.file("qe3.png"),
        std::string(300, 'q'), "qr");
    add(std::string(DEBIAN_PYTHON) + " -c \"import segno; segno.make('支付订单 42', micro=False).save('" + dir.file("sg1.png") +
            "', scale=5, border=4)\"",
        dir.file("sg1.png"), "支付订单 42", "qr");
    add(std::string(DEBIAN_PYTHON) + " -c \"import segno; segno.make('segno 1.4 / version 5 text of moderate length here', error='q', micro=False).save('" +
            dir.file("sg2.png") + "', scale=4, border=4)\"",
        dir.file("sg2.png"), "segno 1.4 / version 5 text of moderate length here", "qr");
    add("zint -b 58 --scale 3 -o '" + dir.file("zq.png") + "' -d 'zint QR 12345'", dir.file("zq.png"), "zint QR 12345", "qr");
    // zint gets 12 digits and appends the check digit, so the expected text has 13. The EAN-8 and
    // UPC-A lines below work the same way.
    add("zint -b 13 --scale 2 -o '" + dir.file("ze13.png") + "' -d 400638133393", dir.file("ze13.png"), "4006381333931", "ean13");
    add("zint -b 13 --scale 2 -o '" + dir.file("ze8.png") + "' -d 9638507", dir.file("ze8.png"), "96385074", "ean8");
    add("zint -b 34 --scale 2 -o '" + dir.file("zua.png") + "' -d 03600029145", dir.file("zua.png"), "036000291452", "upca");
    add("zint -b 20 --whitesp=10 --scale 2 -o '" + dir.file("zc.png") + "' -d 'Code 128 zint'", dir.file("zc.png"), "Code 128 zint", "code128");
    // The arguments go to ImageMagick between the input and output names. The noise has a fixed
    // seed so that runs repeat. The perspective entry serves for its name only, as its command is
    // built separately in the loop.
    const std::vector<std::pair<const char*, std::string>> distortions = {
        {"plain", ""},
        {"rotate 6", "-background white -rotate 6"},
        {"rotate 90", "-rotate 90"},
        {"blur", "-blur 0x1.0"},
        {"noise", "-seed 7 -attenuate 0.4 +noise Gaussian"},
        {"perspective", "-virtual-pixel white -distort Perspective '0,0 8%,6% 100%,0 94%,2% 0,100% 2%,92% 100%,100% 100%,100%'"},
        {"shrink", "-resize 70%"},
        {"jpeg", "-quality 35"},
        {"dark", "-level 0%,100%,0.6 -brightness-contrast -10x-30"},
    };
    int ours = 0, zbar = 0, total = 0;
    std::string misses;
    for (const Source& src : sources)
        for (const auto& [name, args] : distortions) {
            // Linear codes are read along horizontal lines only.
            if (std::string(name) == "rotate 90" && src.format != "qr") continue;
            // The running total keeps the names distinct. The .jpg ending makes convert write a
            // JPEG, where the quality setting means lossy compression.
            std::string out = src.file + "." + std::to_string(total) + (std::string(name) == "jpeg" ? ".jpg" : ".png");
            std::string cmd = "/usr/bin/convert '" + src.file + "' " + args + " '" + out + "'";
            if (std::string(name) == "perspective")
                cmd = "/usr/bin/convert '" + src.file + "' -bordercolor white -border 20 -virtual-pixel white -distort Perspective "
                      "\"%[fx:0],%[fx:0] %[fx:w*0.06],%[fx:h*0.05] %[fx:w],%[fx:0] %[fx:w*0.95],%[fx:h*0.02] %[fx:0],%[fx:h] "
                      "%[fx:w*0.02],%[fx:h*0.93] %[fx:w],%[fx:h] %[fx:w],%[fx:h]\" '" + out + "'";
            ASSERT_TRUE(run(cmd)) << cmd;
            ++total;
            std::vector<std::string> got = scanned(call("scan", {s(out)}));
            // Both the format and the exact text must match. Other codes reported for the same
            // picture do not count against it.
            bool hit = std::find(got.begin(), got.end(), src.format + ":" + src.text) != got.end();
            ours += hit;
            if (!hit) misses += " " + src.format + "/" + name;
            std::optional<std::string> z = run("zbarimg -q --raw '" + out + "' 2>/dev/null");
            std::string zt = src.format == "upca" ? "0" + src.text : src.text;
            // zbarimg's count is only printed and recorded for comparison; a miss by it does not
            // fail the test.
            zbar += z && z->find(zt) != std::string::npos;
        }
    std::cout << "[ corpus   ] " << total << " images: read " << ours << " (ours), " << zbar << " (zbarimg); missed:" << misses
              << "\n";
    RecordProperty("ours", ours);
    RecordProperty("zbarimg", zbar);
    // At least nine tenths must be read, in integer arithmetic. Six QR sources with 9 distortions
    // and four linear ones with 8 make 86 images, so 78 reads pass (780 >= 774) and 77 do not.
    EXPECT_GE(ours * 10, total * 9) << misses;
}
