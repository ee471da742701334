// The GD2-block, TGA, WBMP, XBM and XPM loaders: our own WBMP and XBM
// output read back, TGA and XPM files written by ImageMagick compared pixel
// for pixel with ImageMagick's own reading of them, and tables of truncated
// and hostile headers (refused, or read with the missing pixels black).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "media_image/image_value.h"
#include "media_image/loaders.h"
#include "support/php_oracle.h"
#include "support/rooted.h"
#include "tavun.h"
#include "value/convert.h"
#include "value/pval.h"

using namespace tavun;
using testsupport::Rooted;
using media_image::GdImage;
using oracle::I;
using oracle::S;

namespace {

// Fills an optional parameter that the PHP call would leave out, as in the writer calls below.
const Pval NONE = value::absent();
// Pixel words in a loaded image are 0xAARRGGBB with FF as opaque. GD colour arguments differ:
// their alpha has seven bits and 0 is opaque, so 0xFFFFFF passed to imagesetpixel is stored as
// FFFFFFFF.
constexpr uint32_t BLACK = 0xFF000000u, WHITE = 0xFFFFFFFFu;
const char* CONVERT = "/usr/bin/convert";  // the real ImageMagick, not the stand-in in /usr/local/bin

// Gives the command's standard output, or an empty string if no pipe could be opened. The exit
// status is dropped, so a failed command shows only through missing output or a missing file,
// which the callers' comparisons then catch.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// One fresh directory per test. Removal sits in the destructor because a failed ASSERT returns
// from the test early, and the files must still go.
struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp overwrites the six X characters in place, so the template has to be a writable
        // array and not a pointer to a literal.
        char t[] = "/tmp/tavun_gdload_XXXXXX";
        path = mkdtemp(t);
    }
    ~TempDir() { std::system(("rm -rf " + path).c_str()); }
};

// A picture of distinct colours: opaque, half and fully transparent.
Pval picture(int w, int h) {
    Rooted im = tavun_fn_imagecreatetruecolor(I(w), I(h));
    // With blending off, imagesetpixel stores the colour word with its alpha. With it on, the two
    // transparent pixels below would be mixed into the black canvas and come out opaque.
    tavun_fn_imagealphablending(im, value::boolean(false));
    // Red depends on the column and green on the row, so a swapped, shifted or flipped pixel shows
    // up. Keep w at most 7 and h at most 5: column 6 gives red 233 and row 4 gives green 219, but
    // column 7 would give 270 and spill into the alpha bits, and row 5 would give 272 and spill
    // into red.
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            tavun_fn_imagesetpixel(im, I(x), I(y), I((x * 37 + 11) << 16 | (y * 53 + 7) << 8 | (x * y * 19 + 3) % 256));
    // On black, the channels C0, 80 and 20 come out as 5F, 3F and 0F, which the GD2 test checks.
    tavun_fn_imagesetpixel(im, I(1), I(0), I(0x40C08020));  // 7-bit alpha 64
    // 7F is full transparency in GD's seven-bit alpha, so this corner must read as black.
    tavun_fn_imagesetpixel(im, I(w - 1), I(h - 1), I(0x7F000000));
    return im;
}

// ImageMagick's reading of a file, as pixel words placed onto opaque black
// (what the format loaders must give). ImageMagick keeps a TGA file's row
// order as an orientation tag (and writes its rows top first under a
// bottom-up descriptor); -auto-orient applies the tag, giving the rows in
// the order the descriptor states.
std::vector<uint32_t> imagemagick_on_black(const std::string& path) {
    // The rgba: output is bare bytes, four to a pixel and with no header. Standard error is
    // discarded to keep warnings out of them. If convert fails the result is empty, and the
    // comparison with real pixels fails.
    const std::string rgba = run(std::string(CONVERT) + " " + path + " -auto-orient -depth 8 rgba:- 2>/dev/null");
    std::vector<uint32_t> out;
    for (size_t i = 0; i + 4 <= rgba.size(); i += 4) {
        // The cast to uint8_t comes first because char may be signed: a byte of 0x80 would
        // otherwise widen to a huge unsigned value.
        const uint32_t a = static_cast<uint8_t>(rgba[i + 3]);
        uint32_t w = BLACK;
        // Channels 0, 1 and 2 land at shifts 16, 8 and 0. The division truncates, so red 255 under
        // alpha 128 gives 128, and the loaders have to round the same way to match.
        for (int c = 0; c < 3; c++) w |= (static_cast<uint8_t>(rgba[i + c]) * a / 255) << (16 - 8 * c);
        out.push_back(w);
    }
    return out;
}

// Builds the 18-byte TGA header with its sizes low byte first: 16384 is stored as 00 40. Type 2 is
// plain true colour and type 10 is run-length coded. Descriptor bit 0x20 means the rows are stored
// top first. The colour map and origin fields stay zero.
std::string tga_header(uint8_t type, uint16_t w, uint16_t h, uint8_t bpp, uint8_t desc, uint8_t id_len = 0) {
    std::string b(18, '\0');
    b[0] = static_cast<char>(id_len);
    b[2] = static_cast<char>(type);
    b[12] = static_cast<char>(w & 0xFF);
    b[13] = static_cast<char>(w >> 8);
    b[14] = static_cast<char>(h & 0xFF);
    b[15] = static_cast<char>(h >> 8);
    b[16] = static_cast<char>(bpp);
    b[17] = static_cast<char>(desc);
    return b;
}

// Words go out high byte first, the opposite of TGA: 16384 is stored as 40 00. The six signature
// and version bytes and six words make the 18 bytes.
std::string gd2_header(uint16_t w, uint16_t h, uint16_t chunk = 0) {
    // The length is given because the literal holds zero bytes, and the constructor would
    // otherwise stop after "gd2".
    std::string b("gd2\0\0\x02", 6);
    for (uint16_t v : {w, h, chunk, uint16_t(1), uint16_t(0), uint16_t(0)}) {
        b.push_back(static_cast<char>(v >> 8));
        b.push_back(static_cast<char>(v & 0xFF));
    }
    return b;  // 18 bytes; the flag and transparent field follow
}

// A compact outcome: "false", or "WxH" and the listed pixels in hex.
std::string outcome(const std::optional<GdImage>& img, std::vector<size_t> probes = {}) {
    if (!img) return "false";
    std::string s = std::to_string(img->width) + "x" + std::to_string(img->height);
    // Room for a space, eight hex digits and the terminator.
    char buf[16];
    for (size_t i : probes) {
        // The list stops at the first probe past the last pixel, so one probe list serves every
        // image size: probes 0 to 3 on a 2x1 image print two words. Probes have to be in ascending
        // order, or valid ones after a large one would be lost.
        if (i >= img->pixels.size()) break;
        std::snprintf(buf, sizeof buf, " %08X", img->pixels[i]);
        s += buf;
    }
    return s;
}

}  // namespace

TEST(GdLoaders, OurWbmpAndXbmOutputReadsBack) {
    TempDir dir;
    // The widths sit around byte boundaries, since both formats pack eight pixels to a byte and
    // pad each row: 8 fills one byte exactly, 11 leaves five padding bits in the second, and 17
    // needs a third byte for a single pixel.
    for (int w : {1, 8, 11, 17}) {
        Rooted im = tavun_fn_imagecreatetruecolor(I(w), I(3));
        // Lights about two pixels in five in a pattern that shifts from row to row, so reversed
        // bits or misplaced rows do not compare equal by chance. Unlit pixels keep the black of a
        // new true-colour image.
        for (int y = 0; y < 3; y++)
            for (int x = 0; x < w; x++)
                if ((x * 7 + y * 3) % 5 < 2) tavun_fn_imagesetpixel(im, I(x), I(y), I(0xFFFFFF));
        const GdImage& src = *media_image::image_of(im);
        const std::string wbmp = dir.path + "/a.wbmp", xbm = dir.path + "/a.xbm";
        ASSERT_TRUE(value::is_truthy(tavun_fn_imagewbmp(im, S(wbmp), NONE)));
        ASSERT_TRUE(value::is_truthy(tavun_fn_imagexbm(im, S(xbm), NONE)));
        // The palettes are in opposite order because a set bit means white in WBMP and black in
        // XBM. Entry 0 is the colour of a clear bit.
        struct {
            const char* what;
            Pval back;
            std::vector<uint32_t> palette;
        } reads[] = {
            {"wbmp", tavun_fn_imagecreatefromwbmp(S(wbmp)), {BLACK, WHITE}},
            {"xbm", tavun_fn_imagecreatefromxbm(S(xbm)), {WHITE, BLACK}},
        };
        for (auto& r : reads) {
            const GdImage* b = media_image::image_of(r.back);
            ASSERT_NE(b, nullptr) << r.what << " " << w;
            EXPECT_EQ(b->width, w) << r.what;
            EXPECT_EQ(b->height, 3) << r.what;
            // The pixels of a palette image are held as colour words, not indices, so they compare
            // directly with the true-colour source.
            EXPECT_EQ(b->pixels, src.pixels) << r.what << " " << w;
            ASSERT_TRUE(b->palette.has_value()) << r.what;
            EXPECT_EQ(*b->palette, r.palette) << r.what;
        }
        // ImageMagick reads our files with the same pixels as our loaders.
        if (access(CONVERT, X_OK) == 0) {
            EXPECT_EQ(imagemagick_on_black(wbmp), src.pixels) << w;
            EXPECT_EQ(imagemagick_on_black(xbm), src.pixels) << w;
        }
    }
}

TEST(GdLoaders, ImageMagickTgaAndXpmFilesMatchPixelForPixel) {
    // ImageMagick makes the input files here, so its absence fails the test. The round-trip test
    // above only leaves out its extra comparison.
    ASSERT_EQ(access(CONVERT, X_OK), 0) << "ImageMagick (/usr/bin/convert) is needed";
    TempDir dir;
    // 7x5 is the largest size for which picture() keeps each channel within its byte.
    Rooted im = picture(7, 5);
    const std::string png = dir.path + "/src.png";
    ASSERT_TRUE(value::is_truthy(tavun_fn_imagepng(im, S(png))));
    // The rows vary compression, row order and alpha. The PNG is only a source for convert: both
    // sides of the comparison read the converted file, so a loss on the way into it does not
    // matter.
    struct {
        const char* name;
        const char* options;
        Pval (*load)(Pval);
    } files[] = {
        {"plain.tga", "-compress None", tavun_fn_imagecreatefromtga},
        {"rle.tga", "-compress RLE", tavun_fn_imagecreatefromtga},
        {"top.tga", "-compress RLE -orient TopLeft", tavun_fn_imagecreatefromtga},
        {"rgb.tga", "-alpha off -type TrueColor", tavun_fn_imagecreatefromtga},
        {"a.xpm", "", tavun_fn_imagecreatefromxpm},
        {"opaque.xpm", "-alpha off", tavun_fn_imagecreatefromxpm},
    };
    for (const auto& f : files) {
        const std::string path = dir.path + "/" + f.name;
        // The command's messages are captured and dropped. A failed conversion leaves no file, and
        // the null check on the loaded image reports it.
        run(std::string(CONVERT) + " " + png + " " + f.options + " " + path + " 2>&1");
        const GdImage* b = media_image::image_of(f.load(S(path)));
        ASSERT_NE(b, nullptr) << f.name;
        EXPECT_EQ(b->width, 7) << f.name;
        EXPECT_EQ(b->height, 5) << f.name;
        // An XPM file has a colour table, but its loader still gives a true-colour image, as the
        // TGA loader does.
        EXPECT_FALSE(b->palette.has_value()) << f.name;
        EXPECT_EQ(b->pixels, imagemagick_on_black(path)) << f.name;
    }
}

TEST(GdLoaders, TgaHeadersAndPixels) {
    // TGA stores blue, green, red, alpha. The first pixel is thus red 255 at alpha 128, which
    // becomes 255 * 128 / 255 = 128, or FF800000. The lengths are explicit because both strings
    // contain zero bytes.
    const std::string red_half = std::string("\x00\x00\xFF\x80", 4), clear = std::string("\x10\x20\x30\x00", 4);
    const std::string rgb = "\x01\x02\x03";  // blue, green, red
    // In the run-length cases a packet's high bit marks a run and its low seven bits hold the
    // count less one. 0x81 repeats one pixel twice, 0x01 introduces two literal pixels, and 0xFF
    // asks for 128 pixels, of which the 2x2 image takes four. A pixel cut off partway stays black
    // as a whole. With descriptor 0 the first stored pixel belongs to the bottom row, so the
    // bottom-up case lists it second.
    struct {
        const char* what;
        std::string bytes;
        std::string expect;  // outcome with pixels 0, 1, 2, 3
    } cases[] = {
        {"17 bytes", tga_header(2, 1, 1, 24, 0).substr(0, 17), "false"},
        {"colour-mapped type", tga_header(1, 1, 1, 24, 0) + rgb, "false"},
        {"16 bits", tga_header(2, 1, 1, 16, 0) + "\x01\x02", "false"},
        {"width 0", tga_header(2, 0, 1, 24, 0) + rgb, "false"},
        {"beyond the pixel limit", tga_header(2, 65535, 65535, 24, 0) + rgb, "false"},
        {"header only, 16384 squared", tga_header(2, 16384, 16384, 24, 0) + rgb, "false"},
        {"no pixel data", tga_header(2, 2, 2, 24, 0x20), "2x2 FF000000 FF000000 FF000000 FF000000"},
        {"identifier past the end", tga_header(2, 2, 1, 24, 0x20, 200) + rgb, "2x1 FF000000 FF000000"},
        {"identifier skipped", tga_header(2, 1, 1, 24, 0x20, 2) + "ID" + rgb, "1x1 FF030201"},
        // 32-bit: alpha 0 is black; alpha 128 red 255 is red 128, opaque.
        {"alpha placed onto black", tga_header(2, 2, 1, 32, 0x20) + red_half + clear, "2x1 FF800000 FF000000"},
        {"bottom-up", tga_header(2, 1, 2, 24, 0) + rgb + "\x09\x08\x07", "1x2 FF070809 FF030201"},
        {"top-down, half a pixel short", tga_header(2, 2, 1, 24, 0x20) + rgb + "\x09", "2x1 FF030201 FF000000"},
        {"run past the end of the image", tga_header(10, 2, 2, 24, 0x20) + "\xFF" + rgb,
         "2x2 FF030201 FF030201 FF030201 FF030201"},
        {"run and literals", tga_header(10, 2, 2, 24, 0x20) + "\x81" + rgb + "\x01" + "\x04\x05\x06\x07\x08\x09",
         "2x2 FF030201 FF030201 FF060504 FF090807"},
        {"run pixel cut short", tga_header(10, 2, 1, 24, 0x20) + "\x81\x01\x02", "2x1 FF000000 FF000000"},
        {"literal packet cut short", tga_header(10, 2, 1, 24, 0x20) + "\x01" + rgb + "\x04",
         "2x1 FF030201 FF000000"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(media_image::read_tga(c.bytes), {0, 1, 2, 3}), c.expect) << c.what;
}

// A WBMP size is a chain of seven-bit groups, high group first, where a set high bit says that
// another byte follows. 88 00 is 8 * 128 = 1024, and 81 80 00 is 128 * 128 = 16384. 8F FF FF FF 7F
// fills all 32 bits, which is -1 when read as signed.
TEST(GdLoaders, WbmpHeaders) {
    // Missing data alone does not refuse a file: 1024 squared needs 131072 bitmap bytes and loads
    // black from six, while 16384 squared is refused. For bit order, the bytes 40 40 across ten
    // pixels light pixels 1 and 9.
    struct {
        const char* what;
        // Built with explicit lengths, since each header starts with two zero bytes.
        std::string bytes;
        std::string expect;  // outcome with pixels 0, 1, 8, 9
    } cases[] = {
        {"3 bytes", std::string("\0\0\x01", 3), "false"},
        {"width runs to the end", std::string("\0\0\x81\x81", 4), "false"},
        {"width's last byte ends the file", std::string("\0\0\x80\x01", 4), "false"},
        {"height runs to the end", std::string("\0\0\x01\x81", 4), "false"},
        {"width 0", std::string("\0\0\x00\x01\xFF", 5), "false"},
        {"width wraps negative", std::string("\0\0\x8F\xFF\xFF\xFF\x7F\x01", 8), "false"},
        {"beyond the pixel limit", std::string("\0\0\x82\x80\x00\x82\x80\x00", 8), "false"},
        // 6 bytes declaring 16384 x 16384 (a quarter of a gigapixel, inside
        // the pixel limit): more than the file could ever fill.
        {"header only, 16384 squared", std::string("\0\0\x81\x80\x00\x81\x80\x00", 8), "false"},
        {"header only, 1024 squared", std::string("\0\0\x88\x00\x88\x00", 6), "1024x1024 FF000000 FF000000 FF000000 FF000000"},
        {"no bitmap", std::string("\0\0\x02\x01", 4), "2x1 FF000000 FF000000"},
        {"bits high first", std::string("\0\0\x0A\x01\x40\x40", 6), "10x1 FF000000 FFFFFFFF FF000000 FFFFFFFF"},
        {"multi-byte width, short bitmap", std::string("\0\0\x81\x00\x01\xFF", 6),
         "128x1 FFFFFFFF FFFFFFFF FF000000 FF000000"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(media_image::read_wbmp(c.bytes), {0, 1, 8, 9}), c.expect) << c.what;
}

TEST(GdLoaders, XbmText) {
    // Ten pixels take two bytes to a row, so the third value starts the second row, at pixel 10.
    const std::string head = "#define i_width 10\n#define i_height 2\n";
    // For the values 0x02, 0x01 the lowest bit is the leftmost pixel, so pixels 1 and 8 are black.
    // Pixels 10 and 11 have no data and are black too, although a clear bit that is present gives
    // white. A skipped value takes up no byte: in the bad-values case 0X03 is still the first byte
    // and 0xff the third, which is why pixels 10 and 11 are black there.
    struct {
        const char* what;
        std::string text;
        std::string expect;  // outcome with pixels 0, 1, 8, 10, 11
    } cases[] = {
        {"no width", "#define i_height 2\n{ 0x01 }", "false"},
        {"width not a number", "#define i_width ten\n#define i_height 2\n{ 0x01 }", "false"},
        {"negative height", "#define i_width 2\n#define i_height -2\n{ 0x01 }", "false"},
        {"no braces", head + "0x01, 0x02", "false"},
        {"closing brace first", head + "} 0x01 {", "false"},
        {"not UTF-8", head + "{ 0x01 }\xFF", "false"},
        {"beyond the pixel limit", "#define i_width 100000\n#define i_height 100000\n{}", "false"},
        {"declared past what the text holds", "#define i_width 16384\n#define i_height 16384\n{}", "false"},
        {"bits low first, rest black", head + "{ 0x02, 0x01 }",
         "10x2 FFFFFFFF FF000000 FF000000 FF000000 FF000000"},
        {"bad values skipped", head + "{ 0x1FF, zz, , 0X03 ,0,0xff,0x00 }",
         "10x2 FF000000 FF000000 FFFFFFFF FF000000 FF000000"},
        {"plain hex without prefix", head + "{ 3, 0, 0, 0 }",
         "10x2 FF000000 FF000000 FFFFFFFF FFFFFFFF FFFFFFFF"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(media_image::read_xbm(c.text), {0, 1, 8, 10, 11}), c.expect) << c.what;
}

TEST(GdLoaders, XpmText) {
    // Writes the C source form of an XPM: the header string, then the colour definitions, then the
    // rows of pixels. The strings after the header end in a carriage return and newline, so the
    // reader also has to cope with those between strings.
    auto xpm = [](const std::string& header, std::vector<std::string> strings) {
        std::string t = "/* XPM */\nstatic char *x[] = {\n\"" + header + "\",\n";
        for (const auto& s : strings) t += "\"" + s + "\",\r\n";
        return t + "};\n";
    };
    // The header numbers are width, height, colour count and characters per pixel. With
    // two-character keys the row "cdab" is the pixels cd and ab. The cd definition shows that the
    // first colour given is taken, 040506 and not 070809. In the later-definition case the short
    // string "a" still uses up one of the three colour entries, so the last "aa" is the pixel row.
    struct {
        const char* what;
        std::string text;
        std::string expect;  // outcome with pixels 0, 1, 2, 3
    } cases[] = {
        {"three header numbers", xpm("4 1 1", {"a c #FF0000", "aaaa"}), "false"},
        {"no strings", "static char *x[] = { };", "false"},
        {"characters per pixel 0", xpm("4 1 1 0", {"a c #FF0000", "aaaa"}), "false"},
        {"negative colour count", xpm("4 1 -1 1", {"aaaa"}), "false"},
        {"fewer strings than colours", xpm("4 1 3 1", {"a c #FF0000", "b c #00FF00"}), "false"},
        {"not UTF-8", xpm("4 1 1 1", {"a c #FF0000", "aaa\xC3"}), "false"},
        {"beyond the pixel limit", xpm("100000 100000 1 1", {"a c #FF0000"}), "false"},
        {"declared past what the text holds", xpm("16384 16384 1 1", {"a c #FF0000"}), "false"},
        // A colour name and None are black; #rrggbb is opaque; an undefined
        // key is black; a short row leaves the rest black.
        {"colour forms", xpm("4 1 3 1", {"a c red", "b c None", "c c #ff8000", "abcd"}),
         "4x1 FF000000 FF000000 FFFF8000 FF000000"},
        {"short row, missing rows", xpm("4 2 1 1", {"a c #123456", "aa"}), "4x2 FF123456 FF123456 FF000000 FF000000"},
        {"two-character keys, g and m words", xpm("2 1 2 2", {"ab g #010203", "cd m #040506 c #070809", "cdab"}),
         "2x1 FF040506 FF010203"},
        {"later definition wins, short string skipped", xpm("1 1 3 2", {"aa c #111111", "a", "aa c #222222", "aa"}),
         "1x1 FF222222"},
        {"bad hex pair gives 0", xpm("1 1 1 1", {"a c #zz8040", "a"}), "1x1 FF008040"},
        {"words in the header passed over", xpm("2 x 1 y 1 1", {"a c #0000FF", "a"}),
         "2x1 FF0000FF FF000000"},
        // Departure: sixteen bits a channel are read by each channel's high
        // byte, so red stays red (by its first six digits it would be yellow).
        {"twelve-digit colour", xpm("1 1 1 1", {"a c #FFFF00000000", "a"}), "1x1 FFFF0000"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(media_image::read_xpm(c.text), {0, 1, 2, 3}), c.expect) << c.what;
}

// The whole-image read is the reference for the block reads, and the fixed values further down tie
// that reference to known colours.
TEST(GdLoaders, Gd2AndItsBlocks) {
    TempDir dir;
    Rooted im = picture(5, 4);
    const std::string path = dir.path + "/a.gd2";
    ASSERT_TRUE(value::is_truthy(tavun_fn_imagegd2(im, S(path))));
    // Copied out of the loaded value, which is not kept, so that px() can go on reading the pixels
    // during the later calls.
    const GdImage whole = *media_image::image_of(tavun_fn_imagecreatefromgd2(S(path)));
    auto px = [&](int x, int y) { return whole.pixels[whole.index(x, y)]; };
    struct {
        // Sixty-four bits, because one case places its block at column 2^40, where a cut to 32
        // bits would give 0 and wrongly return the first pixel.
        int64_t x, y, w, h;
        std::vector<uint32_t> expect;  // the block's pixels, row by row
    } cases[] = {
        {1, 1, 2, 2, {px(1, 1), px(2, 1), px(1, 2), px(2, 2)}},
        {4, 3, 2, 2, {px(4, 3), BLACK, BLACK, BLACK}},                     // partly outside
        {-1, 0, 2, 1, {BLACK, px(0, 0)}},                                  // left of the source
        {0, 0, 1, 1, {px(0, 0)}},
        {1LL << 40, 0, 1, 1, {BLACK}},                                     // far outside
    };
    // A block keeps its requested size wherever it lies, with black for pixels outside the 5x4
    // source. At (4, 3) only its first pixel is inside; at column -1 only its second is.
    for (const auto& c : cases) {
        const GdImage* b = media_image::image_of(tavun_fn_imagecreatefromgd2part(S(path), I(c.x), I(c.y), I(c.w), I(c.h)));
        ASSERT_NE(b, nullptr) << c.x << "," << c.y;
        EXPECT_EQ(b->pixels, c.expect) << c.x << "," << c.y;
    }
    // The half-transparent pixel is placed onto black: each channel * alpha / 255.
    EXPECT_EQ(px(1, 0), 0xFF5F3F0Fu);
    EXPECT_EQ(px(4, 3), BLACK);
    // An empty or negative block size gives false, unlike a block that merely lies outside the
    // image.
    for (auto [w, h] : {std::pair<int, int>{0, 1}, {1, 0}, {-3, 2}})
        EXPECT_FALSE(value::is_truthy(tavun_fn_imagecreatefromgd2part(S(path), I(0), I(0), I(w), I(h)))) << w << "x" << h;
    EXPECT_FALSE(value::is_truthy(tavun_fn_imagecreatefromgd2part(S(dir.path + "/missing"), I(0), I(0), I(1), I(1))));
    // The five zero bytes after most headers are the flag and the transparent word, so colour
    // words start at byte 23. The first two rows mark the shortest accepted file: 19 bytes are
    // refused, while 20 give a black image although the transparent word is incomplete. In the
    // last row the word 00112233 has alpha 0, which is opaque in GD.
    struct {
        const char* what;
        std::string bytes;
        std::string expect;
    } headers[] = {
        {"19 bytes", gd2_header(2, 2) + "\x01", "false"},
        {"20 bytes: all black", gd2_header(2, 2) + std::string(2, '\0'), "2x2 FF000000 FF000000"},
        {"chunked", gd2_header(2, 2, 64) + std::string(5, '\0'), "false"},
        {"height 0", gd2_header(2, 0) + std::string(5, '\0'), "false"},
        {"header only, 16384 squared", gd2_header(16384, 16384) + std::string(5, '\0'), "false"},
        {"bad signature", "gd3" + gd2_header(2, 2).substr(3) + std::string(5, '\0'), "false"},
        {"one word", gd2_header(2, 1) + std::string(5, '\0') + std::string("\x00\x11\x22\x33", 4),
         "2x1 FF112233 FF000000"},
    };
    for (const auto& c : headers) EXPECT_EQ(outcome(media_image::read_gd2(c.bytes), {0, 1}), c.expect) << c.what;
}

// The true-colour GD layout: FF FE, width and height, a flag byte and the
// transparent word, then the colour words. A header declaring more pixels
// than its file could fill is refused before anything is allocated, as for
// GD2 (a 12-byte file would otherwise cost a gigabyte).
TEST(GdLoaders, GdHeaders) {
    // Gives 11 bytes: two of signature, two sizes high byte first, and five zeros for the flag and
    // transparent word. The second byte is a parameter so that one case can ask for the palette
    // signature.
    auto gd_header = [](uint16_t w, uint16_t h, unsigned char second = 0xFE) {
        std::string b{'\xFF', static_cast<char>(second)};
        for (uint16_t v : {w, h}) b += {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
        return b + std::string(5, '\0');
    };
    // A 12-byte file passes at 1024 squared, where the missing words would come to 4 MiB, but not
    // at 16384 squared. GD alpha runs from 0, opaque, to 7F, transparent, so 7F112233 reads as
    // black and 00112233 as FF112233.
    struct {
        const char* what;
        std::string bytes;
        std::string expect;
    } cases[] = {
        {"10 bytes", gd_header(2, 2).substr(0, 10), "false"},
        {"palette GD (FF FF)", gd_header(2, 1, 0xFF) + std::string(8, '\0'), "false"},
        {"width 0", gd_header(0, 1) + std::string(4, '\0'), "false"},
        {"header only: all black", gd_header(2, 2) + "\x01", "2x2 FF000000 FF000000"},
        {"header only, 16384 squared", gd_header(16384, 16384) + "\x01", "false"},
        {"header only, 1024 squared", gd_header(1024, 1024) + "\x01", "1024x1024 FF000000 FF000000"},
        {"one word, 7-bit alpha 127", gd_header(2, 1) + std::string("\x7F\x11\x22\x33", 4), "2x1 FF000000 FF000000"},
        {"one word, opaque", gd_header(2, 1) + std::string("\x00\x11\x22\x33", 4), "2x1 FF112233 FF000000"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(media_image::read_gd(c.bytes), {0, 1}), c.expect) << c.what;
    TempDir dir;
    const std::string path = dir.path + "/big.gd";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the loader opens it.
    std::ofstream(path, std::ios::binary) << gd_header(16384, 16384) << '\x01';
    EXPECT_FALSE(value::is_truthy(tavun_fn_imagecreatefromgd(S(path))));
}

TEST(GdLoaders, UnreadableFilesGiveFalse) {
    TempDir dir;
    // These loaders share one signature, a single path argument, so one loop can put each of them
    // through the same failures.
    Pval (*loaders[])(Pval) = {tavun_fn_imagecreatefromtga, tavun_fn_imagecreatefromwbmp, tavun_fn_imagecreatefromxbm,
                               tavun_fn_imagecreatefromxpm};
    for (auto load : loaders) {
        EXPECT_FALSE(value::is_truthy(load(S(dir.path + "/missing"))));
        // A path that exists but names a directory, so a check for existence alone would not be
        // enough.
        EXPECT_FALSE(value::is_truthy(load(S(dir.path))));
        EXPECT_FALSE(value::is_truthy(load(S(""))));
    }
}
