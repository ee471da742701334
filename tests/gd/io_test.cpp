// GD images written in every format and read back: by our loaders (exact
// pixels for the lossless formats) and by ImageMagick, dwebp, djpeg and
// giflib as independent readers; plus the byte layouts of the GD, GD2,
// WBMP and XBM writers and the file writes, made into the named path itself.
#include <gtest/gtest.h>

#include <cstring>

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "image_codec/codec.h"
#include "media_image/image_value.h"
#include "media_image/output.h"
#include "diag/diag.h"
#include "output/output.h"
#include "support/php_oracle.h"
#include "support/rooted.h"
#include "tavun.h"
#include "value/convert.h"
#include "value/pval.h"

using namespace tavun;
using testsupport::Rooted;
using oracle::I;
using oracle::S;

namespace {

const Pval NONE = value::absent();

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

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

bool have(const char* tool) { return access(tool, X_OK) == 0; }

struct TempDir {
    std::string path;
    TempDir() {
        char t[] = "/tmp/tavun_gdio_XXXXXX";
        path = mkdtemp(t);
    }
    ~TempDir() { std::system(("rm -rf " + path).c_str()); }
    int entries() const {
        int n = 0;
        DIR* d = opendir(path.c_str());
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.' || (e->d_name[1] != 0 && e->d_name[1] != '.')) n++;
        closedir(d);
        return n;
    }
};

// A 4 x 3 true-colour picture of distinct opaque colours and one
// transparent pixel.
Pval picture() {
    Rooted im = tavun_fn_imagecreatetruecolor(I(4), I(3));
    tavun_fn_imagealphablending(im, value::boolean(false));
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 4; x++) tavun_fn_imagesetpixel(im, I(x), I(y), I((x * 60) << 16 | (y * 100) << 8 | 40));
    tavun_fn_imagesetpixel(im, I(3), I(2), I(0x7F000000));
    return im;
}

}  // namespace

TEST(GdIo, RoundTripsThroughOurLoadersAndOtherReaders) {
    TempDir dir;
    Rooted im = picture();
    struct Format {
        const char* ext;
        Pval (*write)(Pval, Pval);
        Pval (*read)(Pval);
        bool exact;       // lossless, alpha kept
        const char* tool;  // an independent reader, run when installed
    } formats[] = {
        {"png", tavun_fn_imagepng, tavun_fn_imagecreatefrompng, true, "/usr/bin/identify -format '%w %h' "},
        {"gif", tavun_fn_imagegif, tavun_fn_imagecreatefromgif, false, "/usr/bin/identify -format '%w %h' "},
        {"bmp", tavun_fn_imagebmp, tavun_fn_imagecreatefrombmp, false, "/usr/bin/identify -format '%w %h' "},
        {"gd2", tavun_fn_imagegd2, tavun_fn_imagecreatefromgd2, false, nullptr},
        {"gd", tavun_fn_imagegd, tavun_fn_imagecreatefromgd, false, nullptr},
    };
    for (const auto& f : formats) {
        const std::string path = dir.path + "/a." + f.ext;
        ASSERT_TRUE(value::is_truthy(f.write(im, S(path)))) << f.ext;
        Rooted back = f.read(S(path));
        ASSERT_NE(media_image::image_of(back), nullptr) << f.ext;
        const auto& a = *media_image::image_of(im);
        const auto& b = *media_image::image_of(back);
        EXPECT_EQ(b.width, 4) << f.ext;
        EXPECT_EQ(b.height, 3) << f.ext;
        if (f.exact) { EXPECT_EQ(a.pixels, b.pixels) << f.ext; }
        // Every format keeps the opaque colours exactly (GIF: 12 colours fit its palette).
        for (size_t i = 0; i + 1 < a.pixels.size(); i++) EXPECT_EQ(b.pixels[i], a.pixels[i]) << f.ext << " " << i;
        if (f.tool && have("/usr/bin/identify")) { EXPECT_EQ(run(std::string(f.tool) + path + " 2>&1"), "4 3") << f.ext; }
    }
    // The placing onto black of the GD readers: the transparent pixel is black.
    EXPECT_EQ(media_image::image_of(tavun_fn_imagecreatefromgd(S(dir.path + "/a.gd")))->pixels[11], 0xFF000000u);
    // WebP is read back by dwebp and by our loader (libwebp).
    const std::string webp = dir.path + "/a.webp";
    ASSERT_TRUE(value::is_truthy(tavun_fn_imagewebp(im, S(webp))));
    if (have("/usr/bin/dwebp")) {
        const std::string pam = run("/usr/bin/dwebp " + webp + " -pam -o - 2>/dev/null");
        const size_t body = pam.find("ENDHDR\n");
        ASSERT_NE(body, std::string::npos);
        const auto& a = *media_image::image_of(im);
        for (size_t i = 0; i < a.pixels.size(); i++) {
            const std::string px = pam.substr(body + 7 + 4 * i, 4);
            const uint32_t w = static_cast<uint32_t>(static_cast<uint8_t>(px[3])) << 24 |
                               static_cast<uint32_t>(static_cast<uint8_t>(px[0])) << 16 |
                               static_cast<uint32_t>(static_cast<uint8_t>(px[1])) << 8 | static_cast<uint8_t>(px[2]);
            if (a.pixels[i] >> 24) { EXPECT_EQ(w, a.pixels[i]) << i; }
        }
    }
    {
        Rooted back = tavun_fn_imagecreatefromwebp(S(webp));
        ASSERT_NE(media_image::image_of(back), nullptr);
        const auto& a = *media_image::image_of(im);
        const auto& b = *media_image::image_of(back);
        ASSERT_EQ(b.pixels.size(), a.pixels.size());
        for (size_t i = 0; i < a.pixels.size(); i++) {
            if (a.pixels[i] >> 24) { EXPECT_EQ(b.pixels[i], a.pixels[i]) << i; }
            else { EXPECT_EQ(b.pixels[i] >> 24, 0u) << i; }
        }
    }
    // The widest and tallest sides php-cli's encoder writes, 16383, read
    // back by libwebp.
    for (auto [w, h] : {std::pair{16383, 1}, std::pair{1, 16383}}) {
        Rooted side = tavun_fn_imagecreatetruecolor(I(w), I(h));
        tavun_fn_imagesetpixel(side, I(w - 1), I(h - 1), I(0x123456));
        ASSERT_TRUE(value::is_truthy(tavun_fn_imagewebp(side, S(webp)))) << w << "x" << h;
        Rooted back = tavun_fn_imagecreatefromwebp(S(webp));
        ASSERT_NE(media_image::image_of(back), nullptr) << w << "x" << h;
        EXPECT_EQ(media_image::image_of(back)->pixels, media_image::image_of(side)->pixels) << w << "x" << h;
    }
    // What other encoders write from the PNG of the same picture (cwebp,
    // heif-enc, avifenc), against the decode of each format's own tool to
    // PNG (dwebp, heif-convert, avifdec).
    struct Outside {
        const char* encoder;
        const char* encode;
        const char* decoder;
        const char* decode;
        const char* ext;
    } outside[] = {{"/usr/bin/cwebp", " -quiet -lossless -exact %in -o %out", "/usr/bin/dwebp", " -quiet %out -o %ref", "webp"},
                   {"/usr/bin/heif-enc", " -q 90 %in -o %out", "/usr/bin/heif-convert", " %out %ref", "heic"},
                   {"/usr/bin/avifenc", " -l %in %out", "/usr/bin/avifdec", " %out %ref", "avif"}};
    auto fill = [&](std::string cmd, const std::string& out, const std::string& ref) {
        for (auto [key, v] : {std::pair{"%in", dir.path + "/a.png"}, std::pair{"%out", out}, std::pair{"%ref", ref}})
            if (size_t at = cmd.find(key); at != std::string::npos) cmd.replace(at, std::strlen(key), v);
        return cmd + " >/dev/null 2>&1";
    };
    for (const Outside& o : outside) {
        if (!have(o.encoder) || !have(o.decoder)) {
            EXPECT_EQ(std::getenv("CI"), nullptr) << o.encoder << " or " << o.decoder << " is missing";
            continue;
        }
        const std::string out = dir.path + "/outside." + o.ext, ref = dir.path + "/outside_" + o.ext + ".png";
        ASSERT_EQ(std::system(fill(std::string(o.encoder) + o.encode, out, ref).c_str()), 0) << o.ext;
        ASSERT_EQ(std::system(fill(std::string(o.decoder) + o.decode, out, ref).c_str()), 0) << o.ext;
        Rooted back = tavun_fn_imagecreatefromstring(value::from_str(slurp(out)));
        Rooted theirs = tavun_fn_imagecreatefrompng(S(ref));
        ASSERT_NE(media_image::image_of(back), nullptr) << o.ext;
        ASSERT_NE(media_image::image_of(theirs), nullptr) << o.ext;
        const auto& a = *media_image::image_of(theirs);
        const auto& b = *media_image::image_of(back);
        ASSERT_EQ(b.width, 4) << o.ext;
        ASSERT_EQ(b.height, 3) << o.ext;
        ASSERT_EQ(b.pixels.size(), a.pixels.size()) << o.ext;
        for (size_t i = 0; i < a.pixels.size(); i++)
            for (int sh : {0, 8, 16, 24})
                EXPECT_NEAR(int(b.pixels[i] >> sh & 0xFF), int(a.pixels[i] >> sh & 0xFF), 2) << o.ext << " " << i;
    }
    if (have("/usr/bin/giftext")) { EXPECT_NE(run("/usr/bin/giftext " + dir.path + "/a.gif 2>&1").find("Width = 4"), std::string::npos); }
    // JPEG is lossy: djpeg reads the size, and our decoder the near colours.
    const std::string jpg = dir.path + "/a.jpg";
    ASSERT_TRUE(value::is_truthy(tavun_fn_imagejpeg(im, S(jpg), I(100))));
    if (have("/usr/bin/djpeg")) { EXPECT_EQ(run("/usr/bin/djpeg -pnm " + jpg + " | head -c 6"), "P6\n4 3"); }
    EXPECT_EQ(media_image::image_of(tavun_fn_imagecreatefromjpeg(S(jpg)))->width, 4);
    // The general loaders decode by the leading bytes, whatever the name says.
    EXPECT_EQ(media_image::image_of(tavun_fn_imagecreatefromjpeg(S(dir.path + "/a.png")))->pixels,
              media_image::image_of(im)->pixels);
    EXPECT_EQ(media_image::image_of(tavun_fn_imagecreatefromstring(value::from_str(slurp(dir.path + "/a.png"))))->pixels,
              media_image::image_of(im)->pixels);
    EXPECT_FALSE(value::is_truthy(tavun_fn_imagecreatefromstring(S("not an image"))));
    EXPECT_FALSE(value::is_truthy(tavun_fn_imagecreatefrompng(S(dir.path + "/missing.png"))));
}

TEST(GdIo, ByteLayouts) {
    TempDir dir;
    Rooted im = tavun_fn_imagecreatetruecolor(I(9), I(1));
    tavun_fn_imagealphablending(im, value::boolean(false));
    tavun_fn_imagesetpixel(im, I(0), I(0), I(0xFFFFFF));
    tavun_fn_imagesetpixel(im, I(8), I(0), I(0x40FFFFFF));
    // GD: FF FE, 9, 1, true-colour flag, no transparent, then 7-bit alpha words.
    const std::string gd = dir.path + "/x.gd";
    tavun_fn_imagegd(im, S(gd));
    const std::string g = slurp(gd);
    ASSERT_EQ(g.size(), 11u + 36u);
    EXPECT_EQ(g.substr(0, 11), std::string("\xFF\xFE\x00\x09\x00\x01\x01\xFF\xFF\xFF\xFF", 11));
    EXPECT_EQ(g.substr(11, 4), std::string("\x00\xFF\xFF\xFF", 4));
    EXPECT_EQ(g.substr(43, 4), std::string("\x40\xFF\xFF\xFF", 4));
    EXPECT_FALSE(value::is_truthy(tavun_fn_imagegd(im, S(""))));
    // WBMP: rows of two bytes, white bits where the pixel is bright and far from black.
    const std::string wb = dir.path + "/x.wbmp";
    tavun_fn_imagewbmp(im, S(wb), NONE);
    EXPECT_EQ(slurp(wb), std::string("\x00\x00\x09\x01\x80\x80", 6));
    // XBM: the complementary bits, least significant first, and the name from the path.
    const std::string xb = dir.path + "/my-icon.v2.xbm";
    tavun_fn_imagexbm(im, S(xb), NONE);
    EXPECT_EQ(slurp(xb), "#define my_icon_v2_width 9\n#define my_icon_v2_height 1\n"
                         "static unsigned char my_icon_v2_bits[] = {\n  0xfe, 0x00 };\n");
    // JPEG quality: 0 is 1, -1 is 75, 150 is 100, 55.9 is 55 (the files differ by table).
    auto jpeg = [&](Pval q) {
        const std::string p = dir.path + "/q.jpg";
        tavun_fn_imagejpeg(im, S(p), q);
        return slurp(p);
    };
    EXPECT_EQ(jpeg(I(-1)), jpeg(NONE));
    EXPECT_EQ(jpeg(I(0)), jpeg(I(1)));
    EXPECT_EQ(jpeg(I(150)), jpeg(I(100)));
    EXPECT_EQ(jpeg(value::floating(55.9)), jpeg(I(55)));
    EXPECT_NE(jpeg(I(55)), jpeg(I(75)));
}

TEST(GdIo, FailedWritesLeaveNoHalfFile) {
    TempDir dir;
    Rooted im = tavun_fn_imagecreatetruecolor(I(2), I(2));
    const std::string target = dir.path + "/keep.png";
    { std::ofstream(target) << "old"; }
    // A directory cannot be replaced by a file: the write fails, the old
    // content of the other file stays, and no temporary file is left.
    ASSERT_EQ(mkdir((dir.path + "/sub").c_str(), 0700), 0);
    EXPECT_FALSE(value::is_truthy(tavun_fn_imagepng(im, S(dir.path + "/sub"))));
    EXPECT_FALSE(value::is_truthy(tavun_fn_imagepng(im, S(dir.path + "/nodir/x.png"))));
    EXPECT_EQ(slurp(target), "old");
    EXPECT_EQ(dir.entries(), 2);
    // A successful write replaces the file whole.
    EXPECT_TRUE(value::is_truthy(tavun_fn_imagepng(im, S(target))));
    EXPECT_EQ(slurp(target).substr(1, 3), "PNG");
    EXPECT_EQ(dir.entries(), 2);
}

// PNG sides above 32768 as php-cli writes and reads them (its libpng takes
// up to 1,000,000): imagepng answers true and imagecreatefrompng and
// imagecreatefromstring read the pixels back.
TEST(GdIo, PngWiderThan32768IsWrittenAndRead) {
    TempDir dir;
    const std::string path = dir.path + "/wide.png";
    std::vector<std::string> php, ours;
    for (auto [w, h] : {std::pair{40000, 2}, std::pair{2, 40000}}) {
        const std::string size = std::to_string(w) + ", " + std::to_string(h), last = std::to_string(w - 1) + ", " + std::to_string(h - 1);
        php.push_back("(function () { $im = imagecreatetruecolor(" + size + "); imagesetpixel($im, " + last + ", 0x123456);"
                      " $r = imagepng($im, '" + path + "'); $a = imagecreatefrompng('" + path + "');"
                      " $b = imagecreatefromstring(file_get_contents('" + path + "'));"
                      " return tdump($r) . ' ' . imagesx($a) . 'x' . imagesy($a) . ' ' . dechex(imagecolorat($a, " + last + "))"
                      " . ' ' . dechex(imagecolorat($b, " + last + ")); })()");
        Rooted im = tavun_fn_imagecreatetruecolor(I(w), I(h));
        tavun_fn_imagesetpixel(im, I(w - 1), I(h - 1), I(0x123456));
        const std::string r = oracle::typed_dump(tavun_fn_imagepng(im, S(path)));
        Rooted a = tavun_fn_imagecreatefrompng(S(path));
        Rooted b = tavun_fn_imagecreatefromstring(S(slurp(path)));
        auto at = [&](Pval img) {
            auto* g = media_image::image_of(img);
            if (!g) return std::string("none");
            char hex[16];
            std::snprintf(hex, sizeof hex, "%x", g->pixels[size_t(h - 1) * size_t(w) + size_t(w - 1)] & 0xFFFFFFu);
            return std::string(hex);
        };
        auto* g = media_image::image_of(a);
        ours.push_back(r + " " + (g ? std::to_string(g->width) + "x" + std::to_string(g->height) : "none") + " " + at(a) + " " + at(b));
    }
    EXPECT_EQ(ours, (std::vector<std::string>{"b1 40000x2 123456 123456", "b1 2x40000 123456 123456"}));
    if (oracle::php_available()) {
        EXPECT_EQ(ours, oracle::php_eval(php));
    }
}

// imagewebp of a side above 16383 as php-cli 8.2 answers it: the warning
// "gd-webp encoding failed", the file created or truncated and left empty,
// nothing echoed, and true (php-cli's answer, though nothing was written:
// where it differs from a refusal with false, php-cli's behaviour is kept).
// The pixels are never cut to a part written as if whole.
TEST(GdIo, WebpOfASideAbove16383WarnsAndWritesNothing) {
    TempDir dir;
    const std::string path = dir.path + "/w.webp";
    const std::pair<int, int> sizes[] = {{16384, 1}, {1, 16384}, {70000, 1}, {16383, 1}};
    std::vector<std::string> php, ours;
    for (auto [w, h] : sizes) {
        const std::string size = std::to_string(w) + ", " + std::to_string(h);
        php.push_back("(function () { $w = []; set_error_handler(function ($n, $m) use (&$w) { $w[] = $m; return true; });"
                      " file_put_contents('" + path + "', 'old');"
                      " $r = imagewebp(imagecreatetruecolor(" + size + "), '" + path + "');"
                      " ob_start(); $e = imagewebp(imagecreatetruecolor(" + size + ")); $o = ob_get_clean();"
                      " restore_error_handler(); clearstatcache();"
                      " return tdump($r) . ' ' . (filesize('" + path + "') > 0 ? 'written' : 'empty') . ' ' . tdump($e)"
                      " . ' ' . (strlen($o) > 0 ? 'echoed' : 'none') . ' ' . implode('|', $w); })()");
        { std::ofstream(path) << "old"; }
        std::string said;
        diag::clear_last_error();
        Rooted im = tavun_fn_imagecreatetruecolor(I(w), I(h));
        const std::string r = oracle::typed_dump(tavun_fn_imagewebp(im, S(path)));
        if (auto d = diag::last_error()) said = d->message;
        diag::clear_last_error();
        output::ob_start(NONE);
        const std::string e = oracle::typed_dump(tavun_fn_imagewebp(im, NONE));
        std::string echoed;
        output::ob_contents(echoed);
        output::ob_reset();
        std::string said_echo;
        if (auto d = diag::last_error()) said_echo = d->message;
        std::string warned = said;
        if (!said_echo.empty()) warned += "|" + said_echo;
        ours.push_back(r + " " + (slurp(path).empty() ? "empty" : "written") + " " + e + " " +
                       (echoed.empty() ? "none" : "echoed") + " " + warned);
    }
    const std::string failed = "b1 empty b1 none imagewebp(): gd-webp encoding failed|imagewebp(): gd-webp encoding failed";
    EXPECT_EQ(ours, (std::vector<std::string>{failed, failed, failed, "b1 written b1 echoed "}));
    if (oracle::php_available()) {
        EXPECT_EQ(ours, oracle::php_eval(php));
    }
}

// The writers open the path they are given, created or truncated, as
// php-cli's do: a symbolic link stays a link and its target gets the
// image, a FIFO stays a FIFO and its reader gets the bytes (a file renamed
// over the path had replaced both).
TEST(GdIo, WritesGoThroughALinkAndIntoAPipe) {
    TempDir dir;
    Rooted im = tavun_fn_imagecreatetruecolor(I(2), I(2));
    const std::string target = dir.path + "/target.png", link = dir.path + "/link.png", fifo = dir.path + "/fifo.png";
    { std::ofstream(target) << "old"; }
    ASSERT_EQ(::symlink("target.png", link.c_str()), 0);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_TRUE(value::is_truthy(tavun_fn_imagepng(im, S(link))));
    struct stat st;
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(slurp(target).substr(1, 3), "PNG");
    // The read end is open (without waiting for a writer) before the
    // write, and the image is far below a pipe's buffer.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    EXPECT_TRUE(value::is_truthy(tavun_fn_imagegif(im, S(fifo))));
    char buf[4096];
    const ssize_t n = ::read(reader, buf, sizeof buf);
    ::close(reader);
    EXPECT_EQ(n > 0 ? std::string(buf, 6) : std::string(), "GIF89a");
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(dir.entries(), 3);
}

// The file-creation mask as /proc reports it (reading does not change it).
std::string process_umask() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Umask:", 0) == 0) return line;
    return "";
}

// Written files get 0666 less the umask, and the process's umask is never
// touched meanwhile: another thread creating a file in that moment would get
// no mask at all.
TEST(GdIo, WritesLeaveTheUmaskAlone) {
    const std::string before = process_umask();
    if (before.empty()) GTEST_SKIP() << "no Umask line in /proc/self/status";
    TempDir dir;
    const mode_t old = ::umask(027);
    const std::string masked = process_umask();
    std::atomic<bool> done{false};
    std::atomic<int> changed{0};
    std::thread watcher([&] {
        while (!done.load())
            if (process_umask() != masked) changed.fetch_add(1);
    });
    for (int k = 0; k < 400; k++) ASSERT_TRUE(media_image::write_file(dir.path + "/f" + std::to_string(k % 4), "x"));
    done.store(true);
    watcher.join();
    ::umask(old);
    EXPECT_EQ(changed.load(), 0);
    struct stat st;
    ASSERT_EQ(::stat((dir.path + "/f0").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

namespace {

uint32_t le16(const std::string& b, size_t at) {
    return static_cast<uint8_t>(b[at]) | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8;
}
uint32_t le32(const std::string& b, size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

struct IconEntry {
    uint32_t side;  // from the directory's width byte (0 for 256)
    image_codec::RgbaImage png;
};

// The directory and the decoded PNG of every entry, checking the layout on
// the way: header, 16-byte entries, offsets that chain from the directory's end.
std::vector<IconEntry> read_icon(const std::string& b) {
    std::vector<IconEntry> out;
    EXPECT_EQ(le16(b, 0), 0u);
    EXPECT_EQ(le16(b, 2), 1u);
    const uint32_t count = le16(b, 4);
    uint64_t expect_offset = 6 + 16 * uint64_t{count};
    for (uint32_t i = 0; i < count; i++) {
        const size_t e = 6 + 16 * size_t{i};
        EXPECT_EQ(b[e], b[e + 1]);
        EXPECT_EQ(b[e + 2], 0);
        EXPECT_EQ(b[e + 3], 0);
        EXPECT_EQ(le16(b, e + 4), 1u);
        EXPECT_EQ(le16(b, e + 6), 32u);
        const uint32_t length = le32(b, e + 8), offset = le32(b, e + 12);
        EXPECT_EQ(offset, expect_offset);
        expect_offset += length;
        auto png = image_codec::decode_png(std::string_view(b).substr(offset, length));
        EXPECT_TRUE(png.ok()) << i;
        const uint32_t side = static_cast<uint8_t>(b[e]) == 0 ? 256 : static_cast<uint8_t>(b[e]);
        out.push_back({side, png.ok() ? std::move(png.value()) : image_codec::RgbaImage{}});
    }
    EXPECT_EQ(expect_offset, b.size());
    return out;
}

}  // namespace

TEST(GdIo, IconHoldsOneCentredPngPerSize) {
    TempDir dir;
    const std::string path = dir.path + "/a.ico";
    // 100 x 50 of opaque red.
    Rooted im = tavun_fn_imagecreatetruecolor(I(100), I(50));
    tavun_fn_imagefilledrectangle(im, I(0), I(0), I(99), I(49), I(0xFF0000));

    struct Case {
        const char* what;
        std::vector<int64_t> sizes;  // empty with array=false: the argument is absent
        bool array;
        std::vector<uint32_t> sides;
    } cases[] = {
        {"repeats, too large and 0 are folded", {16, 300, 16, 0}, true, {1, 16, 256}},
        {"unsorted", {48, 32}, true, {32, 48}},
        {"empty array: no images", {}, true, {}},
        {"no array: the larger side", {}, false, {100}},
    };
    for (const auto& c : cases) {
        Rooted sizes = NONE;
        if (c.array) {
            sizes = tavun_new_array();
            for (int64_t s : c.sizes) sizes = tavun_array_push(sizes, I(s));
        }
        ASSERT_TRUE(value::is_truthy(tavun_fn_imageico(im, S(path), sizes))) << c.what;
        const std::vector<IconEntry> entries = read_icon(slurp(path));
        ASSERT_EQ(entries.size(), c.sides.size()) << c.what;
        for (size_t i = 0; i < entries.size(); i++) {
            EXPECT_EQ(entries[i].side, c.sides[i]) << c.what;
            EXPECT_EQ(entries[i].png.width, c.sides[i]) << c.what;
            EXPECT_EQ(entries[i].png.height, c.sides[i]) << c.what;
        }
    }

    // A 32-pixel icon of the 100 x 50 image: scaled to 32 x 16 and placed at
    // row 8 of a transparent square.
    Rooted one = tavun_new_array();
    one = tavun_array_push(one, I(32));
    ASSERT_TRUE(value::is_truthy(tavun_fn_imageico(im, S(path), one)));
    const std::vector<IconEntry> entries = read_icon(slurp(path));
    ASSERT_EQ(entries.size(), 1u);
    const image_codec::RgbaImage& p = entries[0].png;
    for (uint32_t y = 0; y < 32; y++)
        for (uint32_t x = 0; x < 32; x++) {
            const uint32_t want = y >= 8 && y < 24 ? 0xFFFF0000u : 0u;
            ASSERT_EQ(p.at(x, y), want) << x << "," << y;
        }
    if (have("/usr/bin/identify")) { EXPECT_EQ(run("/usr/bin/identify -format '%w %h;' " + path + " 2>&1"), "32 32;"); }

    // Sizes 16, 48 read back by ImageMagick as two frames.
    Rooted two = tavun_new_array();
    two = tavun_array_push(two, I(48));
    two = tavun_array_push(two, I(16));
    ASSERT_TRUE(value::is_truthy(tavun_fn_imageico(im, S(path), two)));
    if (have("/usr/bin/identify")) {
        EXPECT_EQ(run("/usr/bin/identify -format '%w %h;' " + path + " 2>&1"), "16 16;48 48;");
    }
}

TEST(GdIo, IconIsOnlyWrittenToAFile) {
    TempDir dir;
    Rooted im = tavun_fn_imagecreatetruecolor(I(4), I(4));
    // A null or empty file fails and echoes nothing; so does a non-image.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(value::is_truthy(tavun_fn_imageico(im, value::null(), NONE)));
    EXPECT_FALSE(value::is_truthy(tavun_fn_imageico(im, S(""), NONE)));
    EXPECT_FALSE(value::is_truthy(tavun_fn_imageico(I(1), S(dir.path + "/x.ico"), NONE)));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(dir.entries(), 0);
}
