// The platform codecs against the fake frameworks: the H.264 encoder's
// checks, key frames and property refusals, its stream decoded by ffmpeg
// into exactly the NV12 it was given, the H.264 decoder back to pictures,
// and the AAC encoder's packets, times and drain, played by ffmpeg; and the
// media code's decoders reaching the same frameworks: a recording of the
// fake encoders read back as pictures and as audio samples.
#include <gtest/gtest.h>

#include <random>

#include "device/apple/backends.h"
#include "device/apple/frameworks.h"
#include "device/apple/loader.h"
#include "fake_frameworks.h"
#include "media_decode/sources.h"
#include "media_tools/audio.h"
#include "oracle.h"
#include "stream/apple.h"
#include "stream/files.h"
#include "stream/h264.h"
#include "stream/stream.h"
#include "stream/ts.h"

using namespace tavun;
namespace fake = tavun::device::apple::fake;
namespace rt = tavun::device::apple::rt;

namespace {

// Adds nothing to the shared fixture; it only gives these tests a suite name of their own.
class Codecs : public stream_test::FakeFrameworks {};

// Gives opaque noise that depends only on the seed: the standard fixes the output of mt19937, so
// equal seeds give equal pictures on every platform. Different seeds let a test tell which frame
// came back.
image_codec::RgbaImage picture(uint32_t w, uint32_t h, uint32_t seed) {
    image_codec::RgbaImage img;
    img.width = w;
    img.height = h;
    // Widens before multiplying, so the product is not computed in 32 bits.
    img.pixels.resize(size_t{w} * h);
    std::mt19937 rng(seed);
    // Sets the top byte, alpha, to 255 and leaves the three colour bytes random.
    for (uint32_t& p : img.pixels) p = rng() | 0xFF000000u;
    return img;
}

// Makes a 25 frames per second encoder, which matches the 40 ms steps the tests use. A failure is
// recorded with its error text and gives null, because EXPECT_TRUE does not end the calling test.
std::unique_ptr<stream::VideoEncoder> encoder(uint32_t w, uint32_t h, uint32_t gop) {
    auto made = stream::video_encoder({w, h, 25, 1000000, gop});
    EXPECT_TRUE(made) << (made ? "" : std::string(made.error()));
    return made ? std::move(*made) : nullptr;
}

// Lists the NAL unit types of one access unit in stream order. In H.264, 7 is an SPS, 8 a PPS, 5 a
// slice of an IDR picture and 1 a slice of another picture.
std::vector<uint8_t> types(const std::vector<uint8_t>& au) {
    std::vector<uint8_t> out;
    for (auto u : stream::h264::nal_units(stream::h264::view(au))) out.push_back(stream::h264::nal_type(u));
    return out;
}

}  // namespace

TEST_F(Codecs, VideoEncoderRefusals) {
    auto odd = stream::video_encoder({1280, 721, 30, 1, 1});
    EXPECT_EQ(std::string(odd.error()), "video size 1280x721 must be even and not empty");
    auto empty = stream::video_encoder({0, 720, 30, 1, 1});
    EXPECT_EQ(std::string(empty.error()), "video size 0x720 must be even and not empty");
    // Makes the fake framework refuse this one property with the given status, which must then
    // appear in the error text.
    fake::set("vt.refuse.AverageBitRate", -12900);
    auto refused = stream::video_encoder({64, 48, 30, 1, 1});
    EXPECT_EQ(std::string(refused.error()), "H.264 encoder: kVTCompressionPropertyKey_AverageBitRate refused (-12900)");
    // The property is set on a session that already exists, so the refusal path has to invalidate
    // that session. The call log of the fake shows that it did.
    const auto calls = fake::calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "VTCompressionSessionInvalidate"), calls.end());
    // Clears the injected fault before the next is set, so each message has a single possible
    // cause.
    fake::restore_all();
    fake::set("vt.create_status", -12902);
    EXPECT_EQ(std::string(stream::video_encoder({64, 48, 30, 1, 1}).error()),
              "H.264 encoder: VTCompressionSessionCreate failed (-12902)");
    fake::restore_all();
    fake::remove_symbol("VideoToolbox", "VTCompressionSessionEncodeFrame");
    EXPECT_EQ(std::string(stream::video_encoder({64, 48, 30, 1, 1}).error()),
              "H.264 encoder: VideoToolbox lacks VTCompressionSessionEncodeFrame");
    // Counts what is still held after all the failed creations: the error paths must release
    // whatever they had made.
    EXPECT_EQ(leaked(), 0);
}

// The inner block destroys both encoders before leaked() is read; counted inside it, their live
// sessions would show up as leaks.
TEST_F(Codecs, KeyFramesCarryParameterSets) {
    {
        auto enc = encoder(64, 48, 3);
        // With a gop of 3, frames 0 and 3 are key frames by count and frame 5 because it is
        // forced. The count starts again at 5, so frame 6 is not one, although it is a multiple of
        // 3.
        std::vector<bool> keys;
        for (uint64_t i = 0; i < 7; ++i) {
            auto out = enc->encode(picture(64, 48, uint32_t(i)), i * 40, i == 5);
            ASSERT_TRUE(out);
            // Each call gives back its own frame at once, with no delay for reordering. This is
            // also why flush has nothing left to return below.
            ASSERT_EQ(out->size(), 1u);
            const stream::VideoPacket& p = (*out)[0];
            EXPECT_EQ(p.pts_ms, i * 40);
            keys.push_back(p.key);
            EXPECT_EQ(types(p.data), p.key ? (std::vector<uint8_t>{7, 8, 5}) : (std::vector<uint8_t>{1}));
            // Bytes 0 and 3 belong to the four-byte start code 00 00 00 01, so the packets are in
            // Annex B form and not length-prefixed.
            EXPECT_EQ(p.data[0], 0);
            EXPECT_EQ(p.data[3], 1);
        }
        // gop 3 from each key frame; frame 5 forced.
        EXPECT_EQ(keys, (std::vector<bool>{true, false, false, true, false, true, false}));
        EXPECT_EQ(enc->name(), "videotoolbox-h264");
        EXPECT_TRUE(enc->flush()->empty());
        // A gop of 0 asks for a key frame interval of 1.
        auto every = encoder(16, 16, 0);
        // The same picture is encoded twice, so the second key frame can only come from the
        // interval.
        EXPECT_TRUE((*every->encode(picture(16, 16, 1), 0, false))[0].key);
        EXPECT_TRUE((*every->encode(picture(16, 16, 1), 40, false))[0].key);
    }
    EXPECT_EQ(leaked(), 0);
}

TEST_F(Codecs, FfmpegDecodesTheStreamToTheSameNv12) {
    REQUIRE_TOOL("ffmpeg");
    const std::string dir = stream_test::temp_dir();
    // 72 x 40: not a whole number of macroblocks, so the SPS crops.
    auto enc = encoder(72, 40, 4);
    // annexb collects the encoded stream, and want the NV12 frames that ffmpeg should make of it.
    std::string annexb, want;
    // With a gop of 4, frames 0 and 4 are key frames. The expected output is therefore picture 0
    // four times and then picture 4 twice.
    for (uint32_t i = 0; i < 6; ++i) {
        const auto pic = picture(72, 40, i);
        auto out = enc->encode(pic, i * 40, false);
        ASSERT_TRUE(out);
        const auto& p = (*out)[0];
        annexb.append(p.data.begin(), p.data.end());
        // Key frames hold the picture; the frames between repeat it.
        static std::vector<uint8_t> last;
        if (p.key) last = stream::rgba_to_nv12(pic);
        want.append(last.begin(), last.end());
    }
    stream_test::write_file(dir + "/v.h264", annexb);
    const std::string got = stream_test::run("ffmpeg -v error -f h264 -i " + dir + "/v.h264 -f rawvideo -pix_fmt nv12 -");
    // One NV12 frame of 72 x 40 takes 72 * 40 * 3 / 2 = 4320 bytes, so six make 25920. Uncropped
    // output would be 80 x 48 and fail here.
    ASSERT_EQ(got.size(), want.size());
    // Compared as a bool, so that a mismatch does not print thousands of raw bytes.
    EXPECT_TRUE(got == want);
    // The csv option p=0 drops the section name, which leaves just the three values, with the size
    // after cropping.
    const std::string probe =
        stream_test::run("ffprobe -v error -show_entries stream=profile,width,height -of csv=p=0 " + dir + "/v.h264");
    EXPECT_EQ(probe, "Constrained Baseline,72,40\n");
}

TEST_F(Codecs, DecoderReadsTheEncodersStream) {
    {
        // A gop of 10 makes the first frame a key frame and the second one not.
        auto enc = encoder(32, 32, 10);
        image_codec::RgbaImage smooth = picture(32, 32, 0);
        // Replaces the noise with two ramps, one along x and one along y, each from 40 to 40 + 31
        // * 4 = 164, so no channel overflows its byte. Neighbours differ by only 4, so sharing
        // chroma between pixels changes little and the luma can be compared closely later.
        for (uint32_t y = 0; y < 32; ++y)
            for (uint32_t x = 0; x < 32; ++x) smooth.at(x, y) = 0xFF000080u | (40 + x * 4) << 16 | (40 + y * 4) << 8;
        const auto first = (*enc->encode(smooth, 0, false))[0];
        // Given a quite different picture on purpose: between key frames the fake repeats the last
        // key picture, so both decoded images must be equal.
        const auto second = (*enc->encode(picture(32, 32, 10), 40, false))[0];
        auto sets = stream::h264::parameter_sets(stream::h264::view(first.data));
        ASSERT_TRUE(sets);
        auto dec = stream::apple::h264_decoder(sets->first, sets->second);
        ASSERT_TRUE(dec) << std::string(dec.error());
        // Parameter sets alone reach no session.
        const std::vector<uint8_t> only(first.data.begin(), first.data.begin() + 4 + sets->first.size() + 4 + sets->second.size());
        // The buffer holds two start codes of 4 bytes with the SPS and the PPS and no slice. The
        // decoder must treat that as an empty result and not as an error.
        EXPECT_TRUE((*dec)->decode(only.data(), only.size(), 0)->empty());
        // These times are not the encoder's 0 and 40: the decoder must hand back whatever time it
        // was given with each unit.
        auto a = (*dec)->decode(first.data.data(), first.data.size(), 1000);
        auto b = (*dec)->decode(second.data.data(), second.data.size(), 41000);
        ASSERT_TRUE(a && b);
        ASSERT_EQ(a->size(), 1u);
        ASSERT_EQ(b->size(), 1u);
        EXPECT_EQ((*a)[0].pts, 1000);
        EXPECT_EQ((*b)[0].pts, 41000);
        EXPECT_EQ((*a)[0].image.width, 32u);
        EXPECT_EQ((*a)[0].image.pixels, (*b)[0].image.pixels);
        // Luma survives exactly: the decoded picture converts back to it.
        const auto nv12 = stream::rgba_to_nv12(smooth);
        const auto back = stream::rgba_to_nv12((*a)[0].image);
        int worst = 0;
        // The first 32 * 32 bytes of NV12 are the luma plane; the chroma after it is left out of
        // the comparison.
        for (size_t i = 0; i < 32 * 32; ++i) worst = std::max(worst, std::abs(int(nv12[i]) - int(back[i])));
        // A difference of up to 2 is allowed, because the way to RGBA and back rounds each value.
        EXPECT_LE(worst, 2);
        // A start code and the byte 0x65, whose low five bits are 5, announce an IDR slice, so the
        // unit is passed on to the session. The two bytes after it are no valid slice, and the
        // session's status comes back as the error.
        const std::vector<uint8_t> junk = {0, 0, 0, 1, 0x65, 0x12, 0x34};
        EXPECT_EQ(std::string((*dec)->decode(junk.data(), junk.size(), 0).error()), "H.264 decoder: VideoToolbox status -12909");
        EXPECT_EQ(std::string(stream::apple::h264_decoder({}, {1}).error()), "H.264 decoder: the stream has no SPS / PPS");
        // Two bytes are enough to pass the check for missing parameter sets, so this failure comes
        // from creating the session.
        EXPECT_EQ(std::string(stream::apple::h264_decoder({0x67, 0x4D}, {0x68}).error()),
                  "H.264 decoder: VTDecompressionSessionCreate failed (-12911)");
        // A baseline SPS of 1000 x 1000 macroblocks and 3 reference frames
        // is refused before a session is made.
        EXPECT_EQ(std::string(stream::apple::h264_decoder(
                                  {0x67, 0x42, 0xC0, 0x33, 0xD9, 0x00, 0x0F, 0xA0, 0x01, 0xF4, 0x64}, {0x68, 0xCE, 0x3C, 0x80})
                                  .error()),
                  "H.264 decoder: a 16000x16000 stream with 3 reference frames could hold 10375 MiB of pictures (at most "
                  "2048 MiB)");
    }
    EXPECT_EQ(leaked(), 0);
}

// Each row removes two symbols at once, and the error may name only one, which fixes the lookup
// order. In both rows it is the second: VTDecompressionSessionCreate is looked up before the
// CoreMedia function, and FinishDelayedFrames before WaitForAsynchronousFrames.
TEST_F(Codecs, DecoderNamesTheFirstMissingSymbol) {
    struct Case {
        const char* first;
        const char* second;
        const char* want;
    };
    const Case cases[] = {
        {"CMBlockBufferCreateWithMemoryBlock", "VTDecompressionSessionCreate",
         "H.264 decoder: VideoToolbox lacks VTDecompressionSessionCreate"},
        {"VTDecompressionSessionWaitForAsynchronousFrames", "VTDecompressionSessionFinishDelayedFrames",
         "H.264 decoder: VideoToolbox lacks VTDecompressionSessionFinishDelayedFrames"},
    };
    for (const Case& c : cases) {
        // Brings back the symbols of the previous row, so that only the two of this row are
        // missing.
        fake::restore_all();
        for (const char* name : {c.first, c.second})
            fake::remove_symbol(std::string(name).rfind("CM", 0) == 0 ? "CoreMedia" : "VideoToolbox", name);
        // With all symbols present these same bytes reach session creation and fail there, so the
        // message shows that the lookup comes first.
        EXPECT_EQ(std::string(stream::apple::h264_decoder({0x67, 0x4D}, {0x68}).error()), c.want);
    }
    fake::restore_all();
    EXPECT_EQ(leaked(), 0);
}

TEST_F(Codecs, AacPacketTimesFollowTheFrameCount) {
    // A packet holds 1024 samples per channel, and the time is the start plus the whole count
    // converted at once and rounded down: 100 + 3 * 1024 * 1000 / 48000 = 164. At 44100 Hz, 69.66
    // becomes 69. Adding a rounded 21 ms per packet would drift.
    EXPECT_EQ(stream::apple::aac_packet_time(100, 3, 48000), 164u);
    EXPECT_EQ(stream::apple::aac_packet_time(0, 3, 44100), 69u);
    // 1000 packets at 48 kHz span 21333 ms, not 21000.
    EXPECT_EQ(stream::apple::aac_packet_time(0, 1000, 48000), 21333u);
    auto made = stream::aac_encoder(48000, 2, 128000);
    ASSERT_TRUE(made) << std::string(made.error());
    auto& enc = **made;
    EXPECT_EQ(enc.codec_kind(), 0);
    // Read as fields of 5, 4 and 4 bits, the bytes 0x11 0x90 give 2, 3 and 2: AAC-LC, 48000 Hz and
    // two channels.
    EXPECT_EQ(enc.config(), (std::vector<uint8_t>{0x11, 0x90}));
    EXPECT_EQ(enc.delay(), 2112u);
    // The 1000 values are interleaved stereo, so they are 500 samples per channel, too few for a
    // packet of 1024. They stay pending, and 500 becomes the start time.
    EXPECT_TRUE(enc.encode(std::vector<int16_t>(1000, 0), 500)->empty());
    // Another 524 per channel complete 1024. The packet keeps the start time of 500, and the 9999
    // passed here has no effect.
    auto one = enc.encode(std::vector<int16_t>(1048, 0), 9999);
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ((*one)[0].pts_ms, 500u);
    // Three full packets. Their times come from the packet count: 500 plus 21.33, 42.67 and 64,
    // each rounded down.
    auto more = enc.encode(std::vector<int16_t>(2048 * 3, 0), 0);
    ASSERT_EQ(more->size(), 3u);
    EXPECT_EQ((*more)[0].pts_ms, 521u);
    EXPECT_EQ((*more)[1].pts_ms, 542u);
    EXPECT_EQ((*more)[2].pts_ms, 564u);
    // Nothing pending: the drain gives floor(2112 / 1024) + 2 packets.
    EXPECT_EQ(enc.flush()->size(), 4u);
    // The encoder can be used again after a flush. The 50 samples per channel left pending do not
    // raise the number of packets the drain gives.
    enc.encode(std::vector<int16_t>(100, 0), 0);
    EXPECT_EQ(enc.flush()->size(), 4u);
    // An encoder that never received samples has no delay to drain, so flush must give nothing and
    // not packets of silence.
    auto never = stream::aac_encoder(44100, 1, 64000);
    EXPECT_TRUE((*never)->flush()->empty());
    fake::set("at.new_status", 1718449215);
    EXPECT_EQ(std::string(stream::aac_encoder(48000, 2, 1).error()), "AAC encoder: AudioConverterNew failed (1718449215)");
}

TEST_F(Codecs, FfmpegPlaysTheAacPackets) {
    REQUIRE_TOOL("ffmpeg");
    const std::string dir = stream_test::temp_dir();
    for (uint16_t channels : {1, 2}) {
        auto enc = std::move(*stream::aac_encoder(48000, channels, 96000));
        std::string adts;
        for (int i = 0; i < 10; ++i) {
            // Exactly one packet's worth of samples per channel in each call, so ten calls give
            // ten packets with nothing pending.
            auto packets = enc->encode(std::vector<int16_t>(size_t{channels} * 1024, 0), 0);
            ASSERT_TRUE(packets);
            for (const auto& p : *packets) {
                // Bare AAC packets carry no length of their own. The ADTS header in front of each
                // gives its size and format, which lets ffmpeg split the file.
                const auto h = stream::ts::adts_header(enc->config(), p.data.size());
                adts.append(h.begin(), h.end());
                adts.append(p.data.begin(), p.data.end());
            }
        }
        stream_test::write_file(dir + "/a.aac", adts);
        const std::string pcm = stream_test::run("ffmpeg -v error -i " + dir + "/a.aac -f s16le -");
        // Ten packets of 1024 samples at 2 bytes make 20480 bytes in mono and 40960 in stereo. As
        // the encoder is not flushed, no drain packets add to this.
        EXPECT_EQ(pcm.size(), 10u * 1024 * 2 * channels);
        // Silence went in, so every byte of the output must be zero.
        EXPECT_EQ(pcm.find_first_not_of('\0'), std::string::npos);
    }
    auto dec = stream::apple::aac_decoder({0x11, 0x90});
    ASSERT_TRUE(dec);
    const std::vector<uint8_t> frame = {0x20, 0, 0, 0, 0, 0, 0x0E};
    auto pcm = (*dec)->decode(frame.data(), frame.size());
    ASSERT_TRUE(pcm);
    // One packet gives 1024 samples for each of the two channels, interleaved.
    EXPECT_EQ(pcm->size(), 2048u);
    EXPECT_EQ((*dec)->sample_rate(), 48000u);
    EXPECT_EQ((*dec)->channels(), 2);
}

TEST_F(Codecs, AacDecoderTakesItsFormatFromTheConfiguration) {
    // Channel configuration 0 (no layout named) is one channel; an
    // unreadable configuration is 44100 Hz stereo.
    struct Case {
        std::vector<uint8_t> asc;
        uint32_t rate;
        uint16_t channels;
    };
    // Read as 5, 4 and 4 bits, 0x11 0x80 gives 2, 3 and 0: rate index 3 is 48000 Hz, and the
    // channel field is 0.
    const Case cases[] = {{{0x11, 0x80}, 48000, 1}, {{}, 44100, 2}};
    for (const Case& c : cases) {
        auto d = stream::apple::aac_decoder(c.asc);
        ASSERT_TRUE(d);
        EXPECT_EQ((*d)->sample_rate(), c.rate);
        EXPECT_EQ((*d)->channels(), c.channels);
    }
    // The decoder needs only the converter's creation, property setting,
    // filling and disposal.
    fake::remove_symbol("AudioToolbox", "AudioConverterGetProperty");
    EXPECT_TRUE(stream::apple::aac_decoder({0x11, 0x90}));
    fake::restore_all();
}

TEST_F(Codecs, MuxedVideoAndAudioPassFfprobeWithTheirTimestamps) {
    REQUIRE_TOOL("ffprobe");
    const std::string dir = stream_test::temp_dir();
    auto enc = encoder(64, 48, 5);
    auto aac = std::move(*stream::aac_encoder(48000, 2, 128000));
    stream::ts::Muxer mux(true, true, aac->config());
    std::string ts;
    // Appends the transport packets in the order the muxer returns them, so video and audio are
    // interleaved as they were encoded.
    auto put = [&](const std::vector<stream::ts::Packet>& packets) {
        for (const auto& p : packets) ts.append(reinterpret_cast<const char*>(p.data()), p.size());
    };
    std::vector<uint64_t> video_ms, audio_ms;
    for (uint64_t i = 0; i < 12; ++i) {
        auto v = enc->encode(picture(64, 48, uint32_t(i)), 500 + i * 40, false);
        ASSERT_TRUE(v);
        for (const auto& p : *v) {
            put(mux.video(p));
            video_ms.push_back(p.pts_ms);
        }
        // 1920 samples per channel last 40 ms at 48 kHz, the length of one video frame. They are
        // no multiple of 1024, so a call gives one or two packets: the first leaves 896 pending,
        // and the second then has 2816, enough for two.
        auto a = aac->encode(std::vector<int16_t>(2 * 1920, 0), 500);
        ASSERT_TRUE(a);
        for (const auto& p : *a) {
            put(mux.audio(p));
            audio_ms.push_back(p.pts_ms);
        }
    }
    stream_test::write_file(dir + "/av.ts", ts);
    const std::string out = stream_test::run("ffprobe -v error -show_packets -show_entries packet=stream_index,pts,dts,flags "
                                             "-of csv=p=0 " + dir + "/av.ts");
    std::vector<std::string> video, audio;
    size_t at = 0;
    // Sorts the lines by stream index, 0 being video, and cuts off the index and its comma.
    while (at < out.size()) {
        const size_t nl = out.find('\n', at);
        const std::string line = out.substr(at, nl - at);
        at = nl == std::string::npos ? out.size() : nl + 1;
        if (line.empty()) continue;
        (line[0] == '0' ? video : audio).push_back(line.substr(2));
    }
    // The loops below use one index for both lists, so the counts must agree first.
    ASSERT_EQ(video.size(), video_ms.size()) << out;
    ASSERT_EQ(audio.size(), audio_ms.size()) << out;
    for (size_t i = 0; i < video.size(); ++i) {
        // MPEG-TS counts 90 ticks per millisecond, and the muxer's fixed offset is added: 500 ms
        // becomes 500 * 90 + 126000 = 171000.
        const std::string t = std::to_string(video_ms[i] * 90 + 126000);
        // No DTS is written: ffprobe takes the PTS; key frames every 5.
        const std::string want = t + "," + t + (i % 5 == 0 ? ",K_" : ",__");
        EXPECT_EQ(video[i].substr(0, want.size()), want) << i;
    }
    for (size_t i = 0; i < audio.size(); ++i) {
        const std::string t = std::to_string(audio_ms[i] * 90 + 126000);
        // Compares two copies of the time and the comma between them, and leaves the flags out.
        EXPECT_EQ(audio[i].substr(0, 2 * t.size() + 1), t + "," + t) << i;
    }
    // Anchors the list to a known value, 500 + 64 ms, since the loop only compares the file with
    // what the encoder reported.
    EXPECT_EQ(audio_ms[3], 564u);
}

// Once the platform is selected, the media code opens the frameworks
// through the same loader as the encoders, so what the platform encoders
// recorded plays back: the MP4 video track as pictures (luma as encoded),
// its AAC track as silence; with the platform unselected the system's
// paths answer, here that the frameworks are missing.
TEST_F(Codecs, MediaDecodingReachesThePlatformDecoders) {
    // The selection is global, so the destructor takes it back even when an ASSERT leaves the test
    // early. Holding it in a unique_ptr lets the test end it halfway, before the second decoding.
    struct Selected {
        Selected() { device::apple::select_platform(true); }
        ~Selected() { device::apple::select_platform(false); }
    };
    auto selected = std::make_unique<Selected>();
    const std::string dir = stream_test::temp_dir();
    const std::string path = dir + "/rec.mp4";
    image_codec::RgbaImage grey = picture(32, 32, 0);
    // One flat colour makes every luma value the same, so a single byte per frame is enough to
    // compare later.
    for (uint32_t& p : grey.pixels) p = 0xFF808080u;
    {
        auto enc = encoder(32, 32, 5);
        auto aac = std::move(*stream::aac_encoder(48000, 2, 96000));
        stream::files::RecordSink rec(path);
        stream::StreamInfo info;
        info.video = true;
        info.width = info.height = 32;
        info.fps = 25;
        info.audio = stream::AudioInfo{aac->config(), 48000, 2, stream::AudioCodec::Aac};
        // The sink's calls return something that is true on an error, hence ASSERT_FALSE.
        ASSERT_FALSE(rec.start(info));
        for (uint64_t i = 0; i < 6; ++i) {
            auto units = enc->encode(grey, i * 40, false);
            ASSERT_TRUE(units);
            for (const auto& u : *units) ASSERT_FALSE(rec.video(u));
            auto packets = aac->encode(std::vector<int16_t>(2 * 1920, 0), i * 40);
            ASSERT_TRUE(packets);
            for (const auto& p : *packets) ASSERT_FALSE(rec.audio(p));
        }
        // The recording is closed, and its encoders are gone, before anything opens the path for
        // reading.
        rec.close();
    }
    const uint8_t grey_luma = stream::rgba_to_nv12(grey)[0];
    auto source = media_decode::open(path);
    ASSERT_TRUE(source) << std::string(source.error());
    size_t frames = 0;
    for (;;) {
        auto f = (*source)->next_frame();
        ASSERT_TRUE(f) << std::string(f.error());
        // Two levels of result: the outer one is false on an error, while an empty inner one marks
        // the end of the stream.
        if (!*f) break;
        ASSERT_TRUE((*f)->image);
        EXPECT_EQ((*f)->image->width, 32u);
        EXPECT_LE(std::abs(int(stream::rgba_to_nv12(*(*f)->image)[0]) - int(grey_luma)), 2);
        ++frames;
    }
    EXPECT_EQ(frames, 6u);
    auto pcm = media_tools::decode_audio(path);
    ASSERT_TRUE(pcm) << std::string(pcm.error());
    EXPECT_EQ(pcm->sample_rate, 48000u);
    EXPECT_EQ(pcm->channels, 2);
    // An empty result would also pass the count of zeros below, so it is ruled out first.
    EXPECT_FALSE(pcm->samples.empty());
    EXPECT_EQ(std::count(pcm->samples.begin(), pcm->samples.end(), int16_t{0}), static_cast<long>(pcm->samples.size()));

    // Without the frameworks the same file is FFmpeg's to decode.
    selected.reset();
    // Same path, new call: the choice of decoder follows the selection at the time of the call.
    // The second result must have as many samples as the first.
    auto ff_pcm = media_tools::decode_audio(path);
    ASSERT_TRUE(ff_pcm) << std::string(ff_pcm.error());
    EXPECT_EQ(ff_pcm->samples.size(), pcm->samples.size());
    auto ff_source = media_decode::open(path);
    ASSERT_TRUE(ff_source) << std::string(ff_source.error());
    size_t ff_frames = 0;
    for (;;) {
        auto f = (*ff_source)->next_frame();
        ASSERT_TRUE(f) << std::string(f.error());
        if (!*f) break;
        EXPECT_LE(std::abs(int(stream::rgba_to_nv12(*(*f)->image)[0]) - int(grey_luma)), 2);
        ++ff_frames;
    }
    EXPECT_EQ(ff_frames, 6u);
}
