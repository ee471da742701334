// FFmpeg's decoders held to what this layer hands them and lets them hold:
// the structure layouts declared here against the installed headers (a
// small program compiled against libavcodec's development headers, the
// oracle), pictures of every width converted without writing past them,
// and parameter sets whose pictures would exhaust memory refused at the
// opening, in band and through media_frame under a memory limit.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <map>
#include <sstream>

#include "codec/codec.h"
#include "media/media_support.h"
#include "media_tools/probe.h"
#include "mp4/mp4.h"
#include "stream/ffmpeg.h"
#include "stream/h264.h"
#include "stream/stream.h"
#include "support/allocated.h"
#include "support/asan.h"
#include "support/child.h"

using namespace tavun;

namespace {

class FfmpegLimits : public media_test::Scratch {};

image_codec::RgbaImage solid(uint32_t w, uint32_t h, uint32_t argb) {
    image_codec::RgbaImage img;
    img.width = w, img.height = h;
    img.pixels.assign(size_t(w) * h, argb);
    return img;
}

// The offsets and constants compiled from the system's headers.
TEST_F(FfmpegLimits, DeclaredLayoutMatchesTheInstalledHeaders) {
    const auto declared = stream::ffmpeg::declared_layout();
    std::ostringstream c;
    c << "#include <stddef.h>\n#include <stdio.h>\n#include <errno.h>\n#include <libavcodec/avcodec.h>\n"
         "#include <libavutil/frame.h>\n#include <libavutil/opt.h>\n#include <libavutil/log.h>\n"
         "#include <libavutil/channel_layout.h>\n#include <libswscale/swscale.h>\n"
         "#define F(n, t, m) printf(\"%s %lld\\n\", n, (long long)offsetof(t, m));\n"
         "#define V(n, v) printf(\"%s %lld\\n\", n, (long long)(v));\nint main(void) {\n";
    for (const auto& [name, value] : declared) {
        const size_t dot = name.find('.');
        if (name == "AVChannelLayout.size") c << "V(\"" << name << "\", sizeof(AVChannelLayout))\n";
        else if (dot != std::string::npos)
            c << "F(\"" << name << "\", " << name.substr(0, dot) << ", " << name.substr(dot + 1) << ")\n";
        else c << "V(\"" << name << "\", " << name << ")\n";
    }
    c << "return 0; }\n";
    std::ofstream(path("layout.c")) << c.str();
    int status = 0;
    const std::string built =
        media_test::run("cc -o " + path("layout") + " " + path("layout.c") + " -I/usr/include/x86_64-linux-gnu 2>&1", &status);
    ASSERT_EQ(status, 0) << "the oracle needs libavcodec-dev, libavutil-dev and libswscale-dev: " << built;
    std::istringstream out(media_test::run(path("layout")));
    std::map<std::string, int64_t> headers;
    for (std::string name; out >> name;) out >> headers[name];
    ASSERT_EQ(headers.size(), declared.size());
    for (const auto& [name, value] : declared) EXPECT_EQ(headers[name], value) << name;
}

// swscale converts in groups of 8 pixels; the pictures of widths that are
// not a multiple of one (x264 crops them from whole macroblocks) come out
// whole, every pixel converted, and the decoder's next allocations intact.
TEST_F(FfmpegLimits, PicturesOfEveryWidthConvertInFull) {
    ASSERT_TRUE(stream::ffmpeg::available().ok()) << stream::ffmpeg::available().error();
    for (uint32_t w : {2u, 4u, 6u, 10u, 20u, 34u, 64u}) {
        for (uint32_t h : {2u, 18u}) {
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
            auto enc = stream::video_encoder({w, h, 25, 200000, 30});
            ASSERT_TRUE(enc.ok()) << enc.error();
            auto key = (*enc)->encode(solid(w, h, 0xFFE03010), 0, true);
            ASSERT_TRUE(key.ok() && !key->empty());
            const auto& unit = key->front().data;
            auto sets = stream::h264::parameter_sets(stream::h264::view(unit));
            ASSERT_TRUE(sets);
            auto dec = codec::h264_decoder(sets->first, sets->second);
            ASSERT_TRUE(dec.ok()) << dec.error();
            std::vector<codec::Picture> pictures;
            for (int i = 0; i < 3; i++) {
                auto got = (*dec)->decode(unit.data(), unit.size(), i * 40000);
                ASSERT_TRUE(got.ok()) << got.error();
                for (auto& p : *got) pictures.push_back(std::move(p));
            }
            auto rest = (*dec)->flush();
            ASSERT_TRUE(rest.ok());
            for (auto& p : *rest) pictures.push_back(std::move(p));
            ASSERT_EQ(pictures.size(), 3u);
            for (const codec::Picture& p : pictures) {
                ASSERT_EQ(p.image.width, w);
                ASSERT_EQ(p.image.height, h);
                for (uint32_t y = 0; y < h; y++)
                    for (uint32_t x = 0; x < w; x++) {
                        const uint32_t px = p.image.pixels[size_t(y) * w + x];
                        ASSERT_EQ(px >> 24, 0xFFu) << x << "," << y;
                        for (int sh : {0, 8, 16})
                            ASSERT_NEAR(int(px >> sh & 0xFF), int(0xFFE03010u >> sh & 0xFF), 24)
                                << x << "," << y << " " << std::hex << px;
                    }
            }
        }
    }
}

// The bits of a NAL unit's payload, written in order and closed into the
// unit with its header byte and emulation prevention.
struct NalBits {
    std::vector<bool> bits;
    void put(uint64_t v, int n) {
        for (int i = n - 1; i >= 0; i--) bits.push_back((v >> i) & 1);
    }
    void ue(uint64_t v) {
        int n = 0;
        while ((v + 1) >> (n + 1)) n++;
        put(0, n);
        put(v + 1, n + 1);
    }
    std::vector<uint8_t> unit(uint8_t header) {
        put(1, 1);
        while (bits.size() % 8) bits.push_back(false);
        std::vector<uint8_t> rbsp;
        for (size_t i = 0; i < bits.size(); i += 8) {
            uint8_t b = 0;
            for (size_t j = 0; j < 8; j++) b = uint8_t(b << 1 | bits[i + j]);
            rbsp.push_back(b);
        }
        std::vector<uint8_t> out{header};
        int zeros = 0;
        for (uint8_t b : rbsp) {
            if (zeros >= 2 && b <= 3) out.push_back(3), zeros = 0;
            out.push_back(b);
            zeros = b == 0 ? zeros + 1 : 0;
        }
        return out;
    }
};

// A baseline SPS of the given size in macroblocks and reference frames,
// with or without a VUI bitstream restriction of `reorder` pictures:
// frame numbers of 4 bits, picture order from the decoding order.
std::vector<uint8_t> crafted_sps(uint32_t width_mbs, uint32_t height_mbs, uint32_t refs, int reorder = -1) {
    NalBits b;
    b.put(66, 8), b.put(0xC0, 8), b.put(51, 8);
    b.ue(0), b.ue(0), b.ue(2), b.ue(refs), b.put(0, 1), b.ue(width_mbs - 1), b.ue(height_mbs - 1);
    b.put(1, 1), b.put(1, 1), b.put(0, 1);
    if (reorder < 0) {
        b.put(0, 1);
    } else {
        b.put(1, 1);
        b.put(0, 5), b.put(0, 1), b.put(0, 1), b.put(0, 1), b.put(1, 1);
        b.put(1, 1), b.ue(0), b.ue(0), b.ue(16), b.ue(16), b.ue(uint64_t(reorder)), b.ue(uint64_t(reorder));
    }
    return b.unit(0x67);
}

struct SmallStream {
    std::vector<uint8_t> sps, pps;
    std::vector<std::vector<uint8_t>> units;  // start-code access units
};

SmallStream small_stream(uint32_t frames) {
    SmallStream s;
    auto enc = stream::video_encoder({160, 120, 25, 200000, 30});
    if (!enc) return s;
    for (uint32_t i = 0; i < frames; i++) {
        auto got = (*enc)->encode(solid(160, 120, 0xFF000000u | (i * 0x101010u)), i * 40, i == 0);
        if (got)
            for (auto& p : *got) s.units.push_back(p.data);
    }
    if (!s.units.empty())
        if (auto sets = stream::h264::parameter_sets(stream::h264::view(s.units[0])))
            s.sps = sets->first, s.pps = sets->second;
    return s;
}

TEST_F(FfmpegLimits, ParameterSetsBeyondThePictureBudgetAreRefused) {
    ASSERT_TRUE(stream::ffmpeg::available().ok()) << stream::ffmpeg::available().error();
    const SmallStream small = small_stream(1);
    ASSERT_FALSE(small.sps.empty());
    struct Case {
        uint32_t w, h, refs;
        int reorder;
        std::string error;  // empty: opens
    } cases[] = {
        {1000, 1000, 3, -1, "H.264 decoder: a 16000x16000 stream with 3 reference frames could hold 10375 MiB of pictures (at most 2048 MiB)"},
        {512, 512, 1, -1, "H.264 decoder: a 8192x8192 stream with 1 reference frames could hold 2448 MiB of pictures (at most 2048 MiB)"},
        // A VUI's small reorder depth does not lower the bound: the decoder
        // grows its delay on the stream's own order.
        {512, 512, 1, 0, "H.264 decoder: a 8192x8192 stream with 1 reference frames could hold 2448 MiB of pictures (at most 2048 MiB)"},
        {120, 68, 4, -1, ""},   // 1920x1088
        {240, 135, 5, 2, ""},   // 3840x2160
        {480, 270, 4, -1, ""},  // 7680x4320
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        const std::vector<uint8_t> sps = crafted_sps(c.w, c.h, c.refs, c.reorder);
        auto size = mp4::sps_size(sps);
        ASSERT_TRUE(size);
        EXPECT_EQ(size->first, c.w * 16);
        EXPECT_EQ(size->second, c.h * 16);
        auto opened = codec::h264_decoder(sps, small.pps);
        EXPECT_EQ(opened.ok() ? std::string() : opened.error(), c.error);
        // The same parameter set in band, ahead of a picture of the small
        // stream's decoder.
        auto dec = codec::h264_decoder(small.sps, small.pps);
        ASSERT_TRUE(dec.ok());
        std::vector<uint8_t> unit{0, 0, 0, 1};
        unit.insert(unit.end(), sps.begin(), sps.end());
        if (!c.error.empty()) {
            auto got = (*dec)->decode(unit.data(), unit.size(), 0);
            EXPECT_EQ(got.ok() ? std::string() : got.error(), c.error);
        }
    }
}

// A decoder opened for a file decodes a picture on each frame thread: the
// threads it may run are those whose pictures the budget still has room
// for, and a parameter set in band is held to the budget with them counted.
TEST_F(FfmpegLimits, FileDecodersKeepTheirFrameThreadsWithinTheBudget) {
    ASSERT_TRUE(stream::ffmpeg::available().ok()) << stream::ffmpeg::available().error();
    struct Case {
        uint32_t w, h, refs, wanted, threads;
    } cases[] = {
        {120, 68, 4, 16, 16},   // 1920x1088: room for every thread
        {480, 270, 4, 16, 10},  // 7680x4320, 70.5 MB a picture, 21 held: room for 9 more
        {480, 270, 4, 4, 4},
        {512, 512, 1, 16, 1},   // already past the budget alone
        {120, 68, 4, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " wanting " + std::to_string(c.wanted));
        const std::vector<uint8_t> sps = crafted_sps(c.w, c.h, c.refs);
        EXPECT_EQ(stream::h264::frame_threads_within_budget(stream::h264::view(sps), c.wanted), c.threads);
    }
    EXPECT_EQ(stream::h264::frame_threads_within_budget("\x67", 16), 1u);  // does not read
    // 7680x4320 in band: a live decoder takes it, a file decoder on 16
    // frame threads (15 pictures beside the 21) refuses it.
    const SmallStream small = small_stream(1);
    const std::vector<uint8_t> big = crafted_sps(480, 270, 4);
    std::vector<uint8_t> unit{0, 0, 0, 1};
    unit.insert(unit.end(), big.begin(), big.end());
    stream::ffmpeg::set_decoder_threads(16);
    auto file = codec::h264_decoder(small.sps, small.pps, codec::DecodeUse::File);
    auto live = codec::h264_decoder(small.sps, small.pps, codec::DecodeUse::Live);
    stream::ffmpeg::set_decoder_threads(0);
    ASSERT_TRUE(file.ok() && live.ok());
    auto refused = (*file)->decode(unit.data(), unit.size(), 0);
    EXPECT_EQ(refused.ok() ? std::string() : refused.error(),
              "H.264 decoder: a 7680x4320 stream with 4 reference frames could hold 2420 MiB of pictures (at most "
              "2048 MiB)");
    auto taken = (*live)->decode(unit.data(), unit.size(), 0);
    EXPECT_EQ((taken.ok() ? std::string() : taken.error()).find("could hold"), std::string::npos) << taken.error();
}

// The PPS of crafted_sps: CAVLC, one reference of each list by default.
std::vector<uint8_t> crafted_pps() {
    NalBits b;
    b.ue(0), b.ue(0), b.put(0, 2), b.ue(0), b.ue(0), b.ue(0), b.put(0, 3), b.ue(0), b.ue(0), b.ue(0), b.put(0, 3);
    return b.unit(0x68);
}

// A reference P picture of crafted_sps's stream, every macroblock skipped.
std::vector<uint8_t> skipped_picture(uint32_t macroblocks, uint32_t frame_num) {
    NalBits b;
    b.ue(0), b.ue(5), b.ue(0), b.put(frame_num % 16, 4), b.put(0, 3), b.ue(0), b.ue(macroblocks);
    std::vector<uint8_t> out{0, 0, 0, 1};
    const std::vector<uint8_t> unit = b.unit(0x41);
    out.insert(out.end(), unit.begin(), unit.end());
    return out;
}

// An SPS of the given profile with the fields of the High profiles ahead of
// its size (4:2:0, 8 bits, no scaling lists) or without them.
std::vector<uint8_t> profile_sps(uint8_t profile, bool high_fields, uint32_t width_mbs, uint32_t height_mbs,
                                 uint32_t refs) {
    NalBits b;
    b.put(profile, 8), b.put(0, 8), b.put(51, 8);
    b.ue(0);
    if (high_fields) b.ue(1), b.ue(0), b.ue(0), b.put(0, 2);
    b.ue(0), b.ue(2), b.ue(refs), b.put(0, 1), b.ue(width_mbs - 1), b.ue(height_mbs - 1);
    b.put(1, 1), b.put(1, 1), b.put(0, 1), b.put(0, 1);
    return b.unit(0x67);
}

// libavcodec reads the High profiles' fields ahead of the picture size for
// profile 144 too and not for 134, 135 and 139, where the stream's own
// reading (mp4::sps_size) does the reverse and finds another size: a set
// of 8192x8192 as libavcodec reads it (ffprobe's size, the oracle) is
// refused, opening and in band, whatever the other reading finds.
TEST_F(FfmpegLimits, ParameterSetsAreHeldToTheBudgetAsLibavcodecReadsThem) {
    ASSERT_TRUE(stream::ffmpeg::available().ok()) << stream::ffmpeg::available().error();
    MEDIA_REQUIRE("ffprobe");
    const SmallStream small = small_stream(1);
    ASSERT_FALSE(small.sps.empty());
    const std::string refused =
        "H.264 decoder: a 8192x8192 stream with 1 reference frames could hold 2448 MiB of pictures (at most 2048 MiB)";
    for (auto [profile, high_fields] : {std::pair{144, true}, {139, false}, {134, false}, {135, false}}) {
        SCOPED_TRACE(profile);
        const std::vector<uint8_t> sps = profile_sps(uint8_t(profile), high_fields, 512, 512, 1);
        EXPECT_NE(mp4::sps_size(sps), (std::optional<std::pair<uint32_t, uint32_t>>{{8192, 8192}}));
        std::vector<uint8_t> unit;
        for (const std::vector<uint8_t>& set : {sps, crafted_pps()}) {
            unit.insert(unit.end(), {0, 0, 0, 1});
            unit.insert(unit.end(), set.begin(), set.end());
        }
        const std::vector<uint8_t> picture = skipped_picture(512 * 512, 0);
        {
            std::ofstream out(path("profile.h264"), std::ios::binary);
            out.write(reinterpret_cast<const char*>(unit.data()), std::streamsize(unit.size()));
            out.write(reinterpret_cast<const char*>(picture.data()), std::streamsize(picture.size()));
        }
        EXPECT_EQ(media_test::run("ffprobe -v quiet -show_entries stream=width,height -of csv=p=0 '" +
                                  path("profile.h264") + "'"),
                  "8192,8192\n");
        auto opened = codec::h264_decoder(sps, crafted_pps());
        EXPECT_EQ(opened.ok() ? std::string() : opened.error(), refused);
        auto dec = codec::h264_decoder(small.sps, small.pps);
        ASSERT_TRUE(dec.ok());
        auto got = (*dec)->decode(unit.data(), unit.size(), 0);
        EXPECT_EQ(got.ok() ? std::string() : got.error(), refused);
    }
}

// Three inputs the H.264 fuzz target found, fed one after another to one
// decoder as the target does: parameter sets cut short before their picture
// size (an SPS of one byte past its header; one whose size runs past its
// end) that libavcodec takes on its last try, reading the size from the
// units that follow, here 26816x3328. The decoder leaves such sets out:
// what it holds afterwards is a small stream's, not some 600 MB of pictures
// libavcodec allocated past the budget and never output.
TEST_F(FfmpegLimits, ParameterSetsCutShortBeforeTheirSizeOpenNoPictures) {
    ASSERT_TRUE(stream::ffmpeg::available().ok()) << stream::ffmpeg::available().error();
    const SmallStream small = small_stream(1);
    ASSERT_FALSE(small.sps.empty());
    stream::ffmpeg::set_decoder_threads(1);
    auto dec = codec::h264_decoder(small.sps, small.pps);
    stream::ffmpeg::set_decoder_threads(0);
    ASSERT_TRUE(dec.ok()) << dec.error();
    ASSERT_TRUE((*dec)->decode(small.units[0].data(), small.units[0].size(), 0).ok());
    const size_t before = allocated_bytes();
    for (int i = 1; i <= 3; i++) {
        const std::string in = media_test::read_file(std::string(TAVUN_TEST_SOURCE_DIR) +
                                                     "/../fuzz/corpus/stream_h264/sps_cut_short_" + std::to_string(i));
        ASSERT_FALSE(in.empty());
        (void)(*dec)->decode(reinterpret_cast<const uint8_t*>(in.data()), in.size(), i * 40000);
    }
    const size_t after = allocated_bytes();
    EXPECT_LT(after > before ? after - before : 0, size_t{16} << 20) << "bytes held: " << after - before;
    // The small stream still decodes, its own parameter sets taken.
    auto again = (*dec)->decode(small.units[0].data(), small.units[0].size(), 160000);
    EXPECT_TRUE(again.ok()) << again.error();
}

// Pictures opened by parameter sets an earlier call stored, as the fuzz
// target's one decoder meets them: one call brings an SPS of 1920x1088 with
// 16 reference frames (within the budget) and its PPS, each call after it a
// P picture skipping every macroblock, a new reference picture of some 3 MB.
// With a picture memory of 24 MiB the decoder refuses the picture past it,
// and what it holds stays near it (the pictures and libavcodec's tables
// beside them: some 38 MB), where 16 reference pictures and their tables
// held 74 MB. A key frame of another size lets the old pictures go.
TEST_F(FfmpegLimits, PicturesOfStoredParameterSetsStayWithinThePictureMemory) {
    ASSERT_TRUE(stream::ffmpeg::available().ok()) << stream::ffmpeg::available().error();
    const SmallStream small = small_stream(1);
    ASSERT_FALSE(small.sps.empty());
    constexpr uint64_t LIMIT = uint64_t{24} << 20;
    stream::ffmpeg::set_decoder_threads(1);
    stream::ffmpeg::set_picture_memory(LIMIT);
    auto dec = codec::h264_decoder(small.sps, small.pps);
    stream::ffmpeg::set_decoder_threads(0);
    stream::ffmpeg::set_picture_memory(0);
    ASSERT_TRUE(dec.ok()) << dec.error();
    ASSERT_TRUE((*dec)->decode(small.units[0].data(), small.units[0].size(), 0).ok());
    const size_t before = allocated_bytes();
    std::vector<uint8_t> sets;
    for (const std::vector<uint8_t>& set : {crafted_sps(120, 68, 16), crafted_pps()}) {
        sets.insert(sets.end(), {0, 0, 0, 1});
        sets.insert(sets.end(), set.begin(), set.end());
    }
    // libavcodec stores the sets; a call without a picture is its error.
    (void)(*dec)->decode(sets.data(), sets.size(), 40000);
    size_t most = 0;
    std::string refused;
    for (uint32_t i = 1; i <= 24; i++) {
        const std::vector<uint8_t> picture = skipped_picture(120 * 68, i);
        auto got = (*dec)->decode(picture.data(), picture.size(), 40000 * (i + 1));
        if (!got.ok() && refused.empty()) refused = got.error();
        const size_t now = allocated_bytes();  // read once: the decoder's threads allocate too
        most = std::max(most, now - std::min(before, now));
    }
    EXPECT_EQ(refused, "H.264 decoder: a 1920x1088 picture would take the pictures held past 24 MiB");
    EXPECT_LT(most, LIMIT * 3 / 2 + (size_t{4} << 20)) << "bytes held: " << most;
    auto again = (*dec)->decode(small.units[0].data(), small.units[0].size(), 40000 * 30);
    EXPECT_TRUE(again.ok()) << again.error();
    const size_t after = allocated_bytes();
    EXPECT_LT(after - std::min(before, after), size_t{16} << 20);
}

// media_frame's path over an MP4 whose avcC SPS was rewritten to 1000x1000
// and 512x512 macroblocks: a clean error in a child whose address space is
// limited to 512 MiB more than it holds.
TEST_F(FfmpegLimits, CraftedParameterSetsRefusedUnderAMemoryLimit) {
#if defined(TAVUN_ASAN)
    GTEST_SKIP() << "an address-space limit cannot apply under AddressSanitizer";
#endif
    ASSERT_TRUE(stream::ffmpeg::available().ok()) << stream::ffmpeg::available().error();
    const SmallStream small = small_stream(10);
    ASSERT_EQ(small.units.size(), 10u);
    for (auto [w, h] : {std::pair{1000u, 1000u}, std::pair{512u, 512u}}) {
        SCOPED_TRACE(w);
        const std::string file = path("crafted" + std::to_string(w) + ".mp4");
        {
            auto mux = mp4::Mp4Muxer::create(file);
            ASSERT_TRUE(mux.ok());
            mux->add_video_avcc(mp4::avcc_record({crafted_sps(w, h, 3)}, {small.pps}), 160, 120, 90000);
            for (size_t i = 0; i < small.units.size(); i++) {
                const std::vector<uint8_t> avcc = stream::h264::to_avcc(stream::h264::view(small.units[i]));
                ASSERT_TRUE(mux->write_video_sample(avcc.data(), avcc.size(), 3600, 0, i == 0).ok());
            }
            ASSERT_TRUE(mux->finish().ok());
        }
        auto end = tavun_test::run_in_child([&] {
            tavun_test::limit_address_space(size_t{512} << 20);
            for (uint32_t side : {0u, 64u}) {
                auto got = media_tools::frame_at(file, side, side, 0);
                fputs(got.ok() ? "decoded\n" : (got.error() + "\n").c_str(), stderr);
            }
            fflush(stderr);
        });
        EXPECT_TRUE(end.exited) << "ended by signal " << end.signal;
        const std::string want = "could hold " + std::string(w == 1000 ? "10375" : "2720") + " MiB of pictures";
        EXPECT_NE(end.err.find(want), std::string::npos) << end.err;
        EXPECT_EQ(end.err.find("decoded"), std::string::npos) << end.err;
    }
}

}  // namespace

namespace {

// The AAC fuzz target's input format: a byte giving the configuration's
// length, the configuration, then frames behind 2-byte big-endian lengths.
struct AacInput {
    std::vector<uint8_t> config;
    std::vector<std::vector<uint8_t>> frames;
};

AacInput read_aac_input(const std::string& bytes) {
    AacInput in;
    if (bytes.empty()) return in;
    const auto* d = reinterpret_cast<const uint8_t*>(bytes.data());
    const size_t n = bytes.size(), asc = std::min<size_t>(d[0] % 8, n - 1);
    in.config.assign(d + 1, d + 1 + asc);
    for (size_t at = 1 + asc; at < n;) {
        size_t len = n - at >= 2 ? size_t(d[at]) << 8 | d[at + 1] : 0;
        at += std::min<size_t>(2, n - at);
        len = std::min(len, n - at);
        in.frames.emplace_back(d + at, d + at + len);
        at += len;
    }
    return in;
}

}  // namespace

// A mono 22050 Hz stream whose frames turn to two channels part way (the
// input the AAC fuzz target found): the output keeps the first frame's
// channels, every call whole frames of them.
TEST_F(FfmpegLimits, AacOutputKeepsItsChannelsWhenTheLayoutChanges) {
    ASSERT_TRUE(stream::ffmpeg::available().ok()) << stream::ffmpeg::available().error();
    const AacInput in =
        read_aac_input(media_test::read_file(std::string(TAVUN_TEST_SOURCE_DIR) + "/../fuzz/corpus/stream_aac/layout_changes"));
    ASSERT_FALSE(in.frames.empty());
    auto dec = stream::ffmpeg::aac_decoder(in.config);
    ASSERT_TRUE(dec.ok()) << dec.error();
    size_t decoded = 0;
    uint16_t channels = 0;
    for (const auto& f : in.frames) {
        auto pcm = (*dec)->decode(f.data(), f.size());
        if (!pcm || pcm->empty()) continue;
        if (channels == 0) channels = (*dec)->channels();
        EXPECT_EQ((*dec)->channels(), channels);
        EXPECT_EQ(pcm->size() % channels, 0u) << pcm->size();
        decoded++;
    }
    EXPECT_GT(decoded, 0u);
}
