// The GIF decoder and writer. giflib is the oracle: gifbuild makes files
// from text descriptions and dumps the colour maps and index streams of any
// file (ours included), which our decoder and our writer must agree with.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "image_codec/codec.h"
#include "image_codec/gif.h"
#include "tools.h"

namespace ic = tavun::image_codec;
namespace gif = tavun::image_codec::gif;
using image_test::bytes;

namespace {

// What `gifbuild -d` reports of one image.
struct DumpedImage {
    uint32_t left = 0, top = 0, width = 0, height = 0;
    std::vector<uint32_t> map;     // the local map, when there is one
    std::vector<uint8_t> indices;  // rows in picture order
};
struct Dump {
    uint32_t width = 0, height = 0;
    std::vector<uint32_t> map;
    std::vector<DumpedImage> images;
};

std::optional<Dump> giflib_dump(const image_test::TempDir& dir, const std::string& file) {
    std::string path = dir.file("dump.gif");
    image_test::write_file(path, file);
    auto text = image_test::run("gifbuild -d '" + path + "' 2>/dev/null");
    if (!text) return std::nullopt;
    Dump d;
    std::istringstream in(*text);
    std::string line;
    std::vector<uint32_t>* map = nullptr;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string a, b;
        ls >> a >> b;
        if (a == "screen" && b == "width") ls >> d.width;
        else if (a == "screen" && b == "height") ls >> d.height;
        else if (a == "screen" && b == "map") map = &d.map;
        else if (a == "image" && b == "#") d.images.emplace_back();
        else if (a == "image" && b == "map") map = &d.images.back().map;
        else if (a == "image" && b == "left") ls >> d.images.back().left;
        else if (a == "image" && b == "top") ls >> d.images.back().top;
        else if (a == "end") map = nullptr;
        else if (a == "rgb" && map) {
            uint32_t r = std::stoul(b), g, bl;
            ls >> g >> bl;
            map->push_back(0xFF000000u | r << 16 | g << 8 | bl);
        } else if (a == "image" && b == "bits") {
            DumpedImage& im = d.images.back();
            std::string by, mode;
            ls >> im.width >> by >> im.height >> mode;
            if (mode != "hex") return std::nullopt;
            for (uint32_t r = 0; r < im.height && std::getline(in, line); ++r)
                for (size_t i = 0; i + 1 < line.size(); i += 2)
                    im.indices.push_back(static_cast<uint8_t>(std::stoul(line.substr(i, 2), nullptr, 16)));
        }
    }
    return d;
}

// A file gifbuild makes from `text`.
std::string gifbuild(const image_test::TempDir& dir, const std::string& text) {
    std::string spec = dir.file("spec.txt"), out = dir.file("built.gif");
    image_test::write_file(spec, text);
    EXPECT_TRUE(image_test::run("gifbuild '" + spec + "' > '" + out + "'")) << text;
    return image_test::read_file(out);
}

std::string map256() {
    std::string s = "screen colors 256\nscreen map\n";
    for (int i = 0; i < 256; ++i)
        s += "rgb " + std::to_string(i) + " " + std::to_string(255 - i) + " " + std::to_string(i * 7 % 256) + "\n";
    return s + "end\n";
}

std::string hex_rows(uint32_t w, uint32_t h, uint32_t seed) {
    std::string s;
    char buf[3];
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            seed = seed * 1103515245u + 12345u;
            std::snprintf(buf, sizeof buf, "%02x", (seed >> 16) & 0xFF);
            s += buf;
        }
        s += "\n";
    }
    return s;
}

// One frame as giflib's indices would compose onto an empty canvas.
std::vector<uint32_t> composed(const Dump& d, const DumpedImage& im, int transparent) {
    std::vector<uint32_t> canvas(size_t{d.width} * d.height, 0);
    const std::vector<uint32_t>& map = im.map.empty() ? d.map : im.map;
    for (uint32_t r = 0; r < im.height; ++r)
        for (uint32_t c = 0; c < im.width; ++c) {
            uint8_t idx = im.indices[size_t{r} * im.width + c];
            uint32_t x = im.left + c, y = im.top + r;
            if (x >= d.width || y >= d.height || idx >= map.size() || idx == transparent) continue;
            canvas[size_t{y} * d.width + x] = map[idx];
        }
    return canvas;
}

TEST(GifDecode, FirstFrameEqualsGiflibsIndexStream) {
    IMAGE_REQUIRE_TOOL("gifbuild");
    image_test::TempDir dir;
    struct Case {
        const char* name;
        uint32_t sw, sh, left, top, w, h;
        bool interlaced;
    } cases[] = {
        {"whole screen", 17, 9, 0, 0, 17, 9, false},
        {"interlaced, ten rows", 6, 10, 0, 0, 6, 10, true},
        {"interlaced, three rows", 5, 3, 0, 0, 5, 3, true},
        {"interlaced, odd", 9, 13, 0, 0, 9, 13, true},
        {"offset inside the screen", 20, 20, 3, 5, 7, 4, false},
        {"wide enough to fill the dictionary", 200, 100, 0, 0, 200, 100, false},
    };
    for (const Case& c : cases) {
        std::string text = "screen width " + std::to_string(c.sw) + "\nscreen height " + std::to_string(c.sh) + "\n" +
                           map256() + "image\nimage left " + std::to_string(c.left) + "\nimage top " +
                           std::to_string(c.top) + "\n" + (c.interlaced ? "image interlaced\n" : "") + "image bits " +
                           std::to_string(c.w) + " by " + std::to_string(c.h) + " hex\n" + hex_rows(c.w, c.h, c.w * 31 + c.h);
        std::string file = gifbuild(dir, text);
        auto dump = giflib_dump(dir, file);
        ASSERT_TRUE(dump && dump->images.size() == 1) << c.name;
        auto ours = gif::decode_gif(file);
        ASSERT_TRUE(ours) << c.name << ": " << ours.error();
        EXPECT_EQ(ours.value().pixels, composed(*dump, dump->images[0], -1)) << c.name;
    }
}

// Frames made by gifbuild: 4x3 screen of red (R), green (G), blue (B) and
// white (W). gifbuild writes the graphics control given after an image in
// front of the next one.
std::string animation(const image_test::TempDir& dir, bool loop) {
    return gifbuild(dir, std::string("screen width 4\nscreen height 3\nscreen colors 4\nscreen background 1\n"
                                     "screen map\nrgb 255 0 0 is R\nrgb 0 255 0 is G\nrgb 0 0 255 is B\n"
                                     "rgb 255 255 255 is W\nend\n") +
                             (loop ? "netscape loop 0\n" : "") +
                             "image\nimage bits 4 by 3\nRRRR\nRGGR\nRRRR\n"
                             "graphics control\ndisposal mode 2\ndelay 1\ntransparent index -1\nend\n"
                             "image\nimage left 1\nimage top 1\nimage bits 2 by 1\nBB\n"
                             "graphics control\ndisposal mode 3\ndelay 2\ntransparent index 3\nend\n"
                             "image\nimage bits 4 by 1\nWWWB\n"
                             "graphics control\ndisposal mode 0\ndelay 7\ntransparent index -1\nend\n"
                             "image\nimage left 3\nimage top 2\nimage bits 1 by 1\nG\n");
}

constexpr uint32_t R = 0xFFFF0000u, G = 0xFF00FF00u, B = 0xFF0000FFu;

TEST(GifDecode, DisposalDelaysAndSeeking) {
    IMAGE_REQUIRE_TOOL("gifbuild");
    image_test::TempDir dir;
    auto made = gif::GifDecoder::create(animation(dir, true));
    ASSERT_TRUE(made) << made.error();
    gif::GifDecoder& g = made.value();
    // No control block and stored delays 0 and 1 become 100 ms; 2 is 20 ms.
    EXPECT_EQ(g.delays(), (std::vector<uint32_t>{100, 100, 20, 70}));
    EXPECT_EQ(g.loop_count(), std::optional<uint16_t>(0));
    const std::vector<uint32_t> want[4] = {
        {R, R, R, R, R, G, G, R, R, R, R, R},
        {R, R, R, R, R, B, B, R, R, R, R, R},
        // Disposal 2 leaves transparent pixels, not the background colour;
        // white is this frame's transparent index.
        {R, R, R, B, R, 0, 0, R, R, R, R, R},
        // Disposal 3 put back the canvas from before the previous frame.
        {R, R, R, R, R, 0, 0, R, R, R, R, G},
    };
    for (int i = 0; i < 4; ++i) {
        auto f = g.next_frame();
        ASSERT_TRUE(f && *f) << i;
        EXPECT_EQ(f->value().image.pixels, want[i]) << "frame " << i;
        EXPECT_EQ(f->value().delay_ms, g.delays()[static_cast<size_t>(i)]);
    }
    EXPECT_FALSE(g.next_frame());
    struct Seek {
        std::vector<size_t> to;
        int want;
    } seeks[] = {{{3}, 3}, {{3, 1}, 1}, {{2, 2}, 2}, {{0}, 0}, {{1, 3}, 3}, {{9}, -1}};
    for (const Seek& s : seeks) {
        for (size_t to : s.to) ASSERT_FALSE(g.seek_frame(to));
        auto f = g.next_frame();
        if (s.want < 0) {
            EXPECT_FALSE(f);
            continue;
        }
        ASSERT_TRUE(f && *f);
        EXPECT_EQ(f->value().image.pixels, want[s.want]) << "seek to " << s.want;
    }
    g.rewind();
    EXPECT_EQ(g.next_frame()->value().image.pixels, want[0]);
    auto plain = gif::GifDecoder::create(animation(dir, false));
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain.value().loop_count());
}

std::string header(int w, int h, int flags = 0x80, int table_entries = 2) {
    std::string s = "GIF89a" + bytes({w & 0xFF, w >> 8, h & 0xFF, h >> 8, flags, 0, 0});
    for (int i = 0; i < table_entries; ++i) s += bytes({i * 100, 0, 255 - i * 100});
    return s;
}
std::string descriptor(int left, int top, int w, int h, int flags = 0) {
    return bytes({',', left & 0xFF, left >> 8, top & 0xFF, top >> 8, w & 0xFF, w >> 8, h & 0xFF, h >> 8, flags});
}

TEST(GifDecode, MalformedAndHostileFiles) {
    // Code size 2: clear 4, end 5, codes 3 bits wide, first free code 6.
    struct Case {
        const char* name;
        std::string input;
        std::string error;
    } cases[] = {
        {"short", "GIF89a", "not a GIF file"},
        {"other signature", "GIF88a" + std::string(20, '\0'), "not a GIF file"},
        {"global table cut short", header(1, 1, 0x81, 3), "GIF: truncated colour table"},
        {"extension as the last byte", header(1, 1) + "!", "GIF: truncated extension"},
        {"descriptor cut short", header(1, 1) + ",\1\0\0", "GIF: truncated image descriptor"},
        {"unknown block", header(1, 1) + "*", "GIF: unexpected block 0x2A"},
        {"sub-blocks past the end", header(1, 1) + "!\xFE\x09" + "abc", "GIF: truncated data"},
        {"image data past the end", header(1, 1) + descriptor(0, 0, 1, 1) + bytes({2, 5, 1}), "GIF: truncated data"},
        {"local table past the end", header(1, 1) + descriptor(0, 0, 1, 1, 0x87) + "abc", "GIF: truncated colour table"},
        {"no image", header(1, 1) + ";", "GIF: no image data"},
        {"code size 0", header(1, 1) + descriptor(0, 0, 1, 1) + bytes({0, 1, 0, 0}) + ";", "GIF: bad LZW code size"},
        {"code size 12", header(1, 1) + descriptor(0, 0, 1, 1) + bytes({12, 1, 0, 0}) + ";", "GIF: bad LZW code size"},
        {"first code not a literal", header(1, 1) + descriptor(0, 0, 1, 1) + bytes({2, 1, 0x06, 0}) + ";",
         "GIF: corrupt LZW stream"},
        {"code beyond the table", header(2, 2) + descriptor(0, 0, 2, 2) + bytes({2, 2, 0xCC, 0x01, 0}) + ";",
         "GIF: corrupt LZW stream"},
        {"empty logical screen", header(0, 5) + descriptor(0, 0, 1, 1) + bytes({2, 0}) + ";", "GIF: empty logical screen"},
        {"screen beyond the limit", header(65535, 65535) + descriptor(0, 0, 1, 1) + bytes({2, 0}) + ";",
         "GIF: image too large (65535x65535 pixels, limit 1048576)"},
        // 35 bytes cannot paint 16384 x 16384: the canvas is refused
        // before it is allocated.
        {"header-only screen", header(16384, 16384) + descriptor(0, 0, 1, 1) + bytes({2, 0}) + ";",
         "GIF: image too large (16384x16384 pixels, limit 1048576)"},
        {"frame beyond the limit", header(4, 4) + descriptor(0, 0, 65535, 65535) + bytes({2, 0}) + ";",
         "GIF: image too large (65535x65535 pixels, limit 268435456)"},
    };
    for (const Case& c : cases) {
        auto r = gif::decode_gif(c.input);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
    // Under the limit of the dispatch's caller.
    auto bounded = ic::decode(header(100, 100) + descriptor(0, 0, 1, 1) + bytes({2, 0}) + ";", 9999);
    ASSERT_FALSE(bounded);
    EXPECT_EQ(bounded.error(), "GIF: image too large (100x100 pixels, limit 9999)");
}

TEST(GifDecode, ShortStreamsAndFramesOutsideTheScreen) {
    const uint32_t c0 = 0xFF0000FFu, c1 = 0xFF64009Bu;
    struct Case {
        const char* name;
        std::string file;
        std::vector<uint32_t> want;  // 2x2 canvas
    } cases[] = {
        // clear (4), 1, then the data ends: one pixel, no error.
        {"data runs out", header(2, 2) + descriptor(0, 0, 2, 2) + bytes({2, 1, 0x0C, 0}) + ";", {c1, 0, 0, 0}},
        // clear, 1, 0, end: the frame stops early.
        {"end code early", header(2, 2) + descriptor(0, 0, 2, 2) + bytes({2, 2, 0x0C, 0x0A, 0}) + ";", {c1, c0, 0, 0}},
        // A frame of 2x2 at (1, 1): only its top-left pixel is on the screen.
        {"partly outside", header(2, 2) + descriptor(1, 1, 2, 2) + bytes({2, 2, 0x0C, 0x0A, 0}) + ";", {0, 0, 0, c1}},
        {"far outside", header(2, 2) + descriptor(65000, 65000, 2, 2) + bytes({2, 2, 0x0C, 0x0A, 0}) + ";", {0, 0, 0, 0}},
        // Index 3 with a two-colour table: no entry, not drawn.
        {"index past the palette", header(2, 2) + descriptor(0, 0, 1, 1) + bytes({2, 1, 0x1C, 0}) + ";", {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        auto r = gif::decode_gif(c.file);
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        EXPECT_EQ(r.value().pixels, c.want) << c.name;
    }
}

TEST(GifDecode, FailedFrameAdvancesAndLeavesTheCanvas) {
    const uint32_t c1 = 0xFF64009Bu;
    // Frame 0 draws index 1 at (0, 0) with disposal 1; frame 1's stream
    // starts with a code beyond the table; frame 2 draws index 0 at (1, 0).
    std::string gce = bytes({'!', 0xF9, 4, 1 << 2, 0, 0, 0, 0});
    std::string file = header(2, 1) + gce + descriptor(0, 0, 1, 1) + bytes({2, 1, 0x0C, 0}) + gce +
                       descriptor(0, 0, 2, 1) + bytes({2, 2, 0xCC, 0x01, 0}) + gce + descriptor(1, 0, 1, 1) +
                       bytes({2, 1, 0x04, 0}) + ";";
    auto made = gif::GifDecoder::create(file);
    ASSERT_TRUE(made) << made.error();
    auto& g = made.value();
    auto f0 = g.next_frame();
    ASSERT_TRUE(f0 && *f0);
    EXPECT_EQ(f0->value().image.pixels, (std::vector<uint32_t>{c1, 0}));
    auto f1 = g.next_frame();
    ASSERT_TRUE(f1);
    ASSERT_FALSE(*f1);
    EXPECT_EQ(f1->error(), "GIF: corrupt LZW stream");
    EXPECT_EQ(g.next_index(), 2u);
    auto f2 = g.next_frame();
    ASSERT_TRUE(f2 && *f2);
    EXPECT_EQ(f2->value().image.pixels, (std::vector<uint32_t>{c1, 0xFF0000FFu}));
    EXPECT_FALSE(g.next_frame());
    // Seeking past the failed frame stops at it with its error.
    auto err = g.seek_frame(2);  // back: rewinds, then frames 0 and 1
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, "GIF: corrupt LZW stream");
    EXPECT_EQ(g.next_index(), 2u);
}

TEST(GifDecode, MedianCutSortIsStable) {
    gif::Box box = {{0x7C00, 5}, {0x0000, 3}, {0x7C00, 1}};
    gif::sort_box(box, 0);
    EXPECT_EQ(box, (gif::Box{{0x0000, 3}, {0x7C00, 5}, {0x7C00, 1}}));
    gif::Box blue = {{0x001F, 1}, {0x7C00, 2}, {0x03E1, 3}, {0x0001, 4}};
    gif::sort_box(blue, 2);
    EXPECT_EQ(blue, (gif::Box{{0x7C00, 2}, {0x03E1, 3}, {0x0001, 4}, {0x001F, 1}}));
}

ic::RgbaImage noise(uint32_t w, uint32_t h, uint32_t colours, uint32_t seed, bool holes) {
    ic::RgbaImage img = ic::RgbaImage::create(w, h).take();
    for (auto& p : img.pixels) {
        seed = seed * 1664525u + 1013904223u;
        uint32_t c = (seed >> 8) % colours;
        p = 0xFF000000u | (c * 0x9E3779u & 0xFFFFFFu);
        if (holes && (seed >> 28) == 0) p = 0x40FFFFFFu;
    }
    return img;
}

TEST(GifEncode, GiflibReadsOurFiles) {
    IMAGE_REQUIRE_TOOL("gifbuild");
    image_test::TempDir dir;
    struct Case {
        const char* name;
        std::vector<ic::RgbaImage> frames;
        bool exact;
    } cases[] = {
        {"one pixel", {noise(1, 1, 1, 1, false)}, true},
        {"two frames with transparency", {noise(13, 7, 20, 2, true), noise(13, 7, 20, 3, true)}, true},
        {"255 colours, dictionary filled", {noise(300, 200, 255, 4, false)}, true},
        {"all transparent", {ic::RgbaImage::create(5, 4, 0x00112233u).take()}, true},
        {"quantised", {noise(64, 48, 4000, 5, true), noise(64, 48, 300, 6, false)}, false},
        {"smaller second frame", {noise(8, 8, 30, 7, false), noise(3, 5, 30, 8, false)}, true},
    };
    for (const Case& c : cases) {
        std::string file = gif::encode_gif(c.frames, {}, c.frames.size() > 1).take();
        auto dump = giflib_dump(dir, file);
        ASSERT_TRUE(dump) << c.name;
        ASSERT_EQ(dump->images.size(), c.frames.size()) << c.name;
        auto dec = gif::GifDecoder::create(file);
        ASSERT_TRUE(dec) << c.name << ": " << dec.error();
        uint32_t w = c.frames[0].width, h = c.frames[0].height;
        for (size_t fi = 0; fi < c.frames.size(); ++fi) {
            const DumpedImage& im = dump->images[fi];
            ASSERT_EQ(im.indices.size(), size_t{w} * h) << c.name;
            const std::vector<uint32_t>& map = im.map.empty() ? dump->map : im.map;
            EXPECT_EQ(im.map.empty(), c.exact) << c.name;
            const ic::RgbaImage& src = c.frames[fi];
            for (uint32_t y = 0; y < h; ++y)
                for (uint32_t x = 0; x < w; ++x) {
                    uint32_t p = x < src.width && y < src.height ? src.at(x, y) : 0;
                    uint8_t idx = im.indices[size_t{y} * w + x];
                    if (p >> 31 == 0) {
                        ASSERT_EQ(idx, 255) << c.name;
                        continue;
                    }
                    ASSERT_LT(idx, 255) << c.name;
                    uint32_t got = map[idx];
                    if (c.exact) {
                        ASSERT_EQ(got, p) << c.name << " frame " << fi << " at " << x << "," << y;
                    } else {
                        for (int s = 0; s < 24; s += 8)
                            ASSERT_LE(std::abs(static_cast<int>((got >> s) & 0xFF) - static_cast<int>((p >> s) & 0xFF)), 96)
                                << c.name;
                    }
                }
            // Our decoder composes what giflib reads (full-size frames,
            // each disposed to transparent before the next).
            auto f = dec.value().next_frame();
            ASSERT_TRUE(f && *f) << c.name;
            EXPECT_EQ(f->value().image.pixels, composed(*dump, im, 255)) << c.name << " frame " << fi;
        }
    }
}

TEST(GifEncode, LayoutDelaysAndPalettes) {
    ic::RgbaImage red = ic::RgbaImage::create(1, 1, 0xFFFF0000u).take();
    std::string one = gif::encode_gif({red}, {}, false).take();
    std::string want = "GIF89a" + bytes({1, 0, 1, 0, 0xF7, 0, 0, 0xFF, 0, 0}) + std::string(255 * 3, '\0') +
                       bytes({0x21, 0xF9, 4, 9, 10, 0, 0xFF, 0}) + descriptor(0, 0, 1, 1) +
                       bytes({8, 4, 0x00, 0x01, 0x04, 0x04, 0, ';'});
    EXPECT_EQ(one, want);

    std::string timed = gif::encode_gif({red, red, red}, {1234, 1000000}, true).take();
    size_t table_end = 13 + 768;
    EXPECT_EQ(timed.substr(table_end, 19), std::string("\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00", 19));
    EXPECT_EQ(timed.find("NETSCAPE2.0", table_end + 19), std::string::npos);
    auto dec = gif::GifDecoder::create(timed);
    ASSERT_TRUE(dec);
    EXPECT_EQ(dec.value().delays(), (std::vector<uint32_t>{1230, 655350, 100}));
    std::vector<uint32_t> delay_fields;
    for (size_t at = timed.find("\x21\xF9"); at != std::string::npos; at = timed.find("\x21\xF9", at + 1))
        delay_fields.push_back(static_cast<uint8_t>(timed[at + 4]) | static_cast<uint8_t>(timed[at + 5]) << 8);
    EXPECT_EQ(delay_fields, (std::vector<uint32_t>{123, 65535, 10}));

    // 255 colours keep the exact global palette; a 256th switches every
    // frame to its own table.
    ic::RgbaImage many = ic::RgbaImage::create(256, 1).take();
    for (uint32_t i = 0; i < 256; ++i) many.pixels[i] = 0xFF000000u | i << 8 | 5;
    ic::RgbaImage fewer = many;
    fewer.pixels[255] = fewer.pixels[0];
    std::string exact = gif::encode_gif({fewer}, {}, false).take();
    std::string quant = gif::encode_gif({many}, {}, false).take();
    size_t exact_desc = 13 + 768 + 8, quant_desc = 13 + 768 + 8;
    EXPECT_EQ(static_cast<uint8_t>(exact[exact_desc + 9]), 0x00);
    EXPECT_EQ(static_cast<uint8_t>(quant[quant_desc + 9]), 0x87);
    EXPECT_EQ(quant.substr(13, 768), std::string(768, '\0'));
    EXPECT_EQ(ic::decode(exact).value().pixels, fewer.pixels);

    // Sides the file cannot describe.
    EXPECT_FALSE(gif::encode_gif({ic::RgbaImage::create(70000, 1).take()}, {}, false));
    EXPECT_TRUE(gif::encode_gif({}, {}, false));
}

}  // namespace
