// Stream receiving: URL recognition and dispatch, the RTMP message bodies
// turned into packets, the probe's stopping rules over a scripted receiver,
// audio formats and their decoders, the trace lines, the H.264 and PES
// helpers.
#include <gtest/gtest.h>

#include <deque>

#include "oracle.h"
#include "mp4/mp4.h"
#include "stream/receive.h"

using namespace tavun;
using stream::receive::AudioFormat;
using stream::receive::Es;
using stream_test::bytes;
using stream_test::hex;

namespace {

// Turns a packet list into one line that the table below compares as text. A video packet prints
// as dts/pts, with "k" before the colon when it is a key frame, so "v1000/1080k:" is a key frame
// decoded at 1000 and shown at 1080. An empty list gives "", which is how the table says that a
// body yields no packets.
std::string summary(const std::vector<Es>& es) {
    std::string out;
    for (const Es& e : es) {
        switch (e.kind) {
            case Es::VideoConfig: out += "vc:" + hex(e.data) + " "; break;
            case Es::AudioConfig: out += "ac:" + e.audio.debug() + " "; break;
            case Es::Video:
                out += "v" + std::to_string(e.dts) + "/" + std::to_string(e.pts) + (e.key ? "k:" : ":") + hex(e.data) + " ";
                break;
            case Es::Audio: out += "a" + std::to_string(e.pts) + ":" + hex(e.data) + " "; break;
        }
    }
    // Each entry ends in a space, so the last one is dropped. The check matters because pop_back
    // on an empty string is undefined.
    if (!out.empty()) out.pop_back();
    return out;
}

}  // namespace

TEST(StreamReceive, RtmpBodies) {
    struct Case {
        uint8_t type;
        uint32_t ts;
        std::vector<uint8_t> body;
        std::string out;
    };
    // Type 8 is audio and 9 is video, with FLV tag bodies. After 0xAF a 0 byte marks the
    // configuration and 1 a frame; after 0x17 or 0x27 a 0 marks the configuration, 1 a picture and
    // 2 the end of the sequence. The next three video bytes are a signed offset added to the
    // timestamp: FF FF FF is -1, so 1000 becomes pts 999, and 00 00 50 is 80, giving 1080. Other
    // codecs, bodies shorter than their header and type 18 yield nothing.
    const Case cases[] = {
        {8, 0, bytes({0xAF, 0x00, 0x12, 0x10}), "ac:Aac([12, 10])"},
        {8, 20, bytes({0xAF, 0x01, 0x21, 0x22}), "a20:21 22"},
        {8, 20, bytes({0x82, 0x55, 0x55}), ""},
        {8, 20, bytes({0xAF}), ""},
        {9, 0, bytes({0x17, 0x00, 0x00, 0x00, 0x00, 0x01, 0x42}), "vc:01 42"},
        {9, 1000, bytes({0x27, 0x01, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 0x41}), "v1000/999:00 00 00 01 41"},
        {9, 1000, bytes({0x17, 0x01, 0x00, 0x00, 0x50, 0, 0, 0, 1, 0x65}), "v1000/1080k:00 00 00 01 65"},
        {9, 1000, bytes({0x17, 0x02, 0x00, 0x00, 0x00}), ""},
        {9, 1000, bytes({0x12, 0x01, 0x00, 0x00, 0x00}), ""},
        {9, 1000, bytes({0x17, 0x01, 0x00, 0x00}), ""},
        {18, 0, bytes({0x02, 0, 1, 'x'}), ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(summary(stream::receive::rtmp_media(c.type, c.ts, c.body)), c.out) << hex(c.body);
}

TEST(StreamReceive, Urls) {
    struct Case {
        const char* url;
        bool stream, hls, whep;
    };
    // The ending is judged on the path alone: a query or fragment after .m3u8 does no harm, while
    // .m3u8 inside a query does not count. Slashes after /whep are ignored, but /whepx and
    // whep.m3u8 are not WHEP endpoints. A file: URL is no stream even when it ends in .m3u8.
    const Case cases[] = {
        {"rtmp://h/a/k", true, false, false},
        {"RTMPS://H/a/k", true, false, false},
        {"srt://h:9000", true, false, false},
        {"https://h/live.m3u8?token=1", true, true, false},
        {"http://h/live.M3U8#x", true, true, false},
        {"https://h/live.m3u8.txt", false, false, false},
        {"https://h/x?f=live.m3u8", false, false, false},
        {"whep+https://h/path", true, false, true},
        {"https://h/room/whep/", true, false, true},
        {"https://h/room/whep", true, false, true},
        {"https://h/room/whep//?x=1", true, false, true},
        {"https://h/room/whepx", false, false, false},
        {"https://h/whep//#token=a", true, false, true},
        {"https://h/room/whep.m3u8", true, true, false},
        {"rtc:7", true, false, false},
        {"file:///tmp/a.m3u8", false, false, false},
    };
    for (const Case& c : cases) {
        std::string lower(c.url);
        // is_hls and is_whep are given lower case here, while is_stream_url gets the URL as
        // written and has to ignore case itself. The cast is needed because tolower is undefined
        // for negative char values.
        for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(stream::receive::is_stream_url(c.url), c.stream) << c.url;
        EXPECT_EQ(stream::receive::is_hls(lower), c.hls) << c.url;
        EXPECT_EQ(stream::receive::is_whep(lower), c.whep) << c.url;
    }
    auto file = stream::receive::open("file:///tmp/a.m3u8", std::chrono::milliseconds(100));
    ASSERT_FALSE(file);
    EXPECT_EQ(std::string(file.error()),
              "unsupported stream URL file:///tmp/a.m3u8 (rtmp://, rtmps://, srt://, an http(s) .m3u8 playlist, a "
              "WHEP .../whep endpoint or rtc:<id>)");
    // The RTMP receiver gets the URL as written, capitals included.
    auto rtmp = stream::receive::open("RTMP://h/app", std::chrono::milliseconds(100));
    // This URL has an application but no key. Getting the RTMP message instead of the
    // "unsupported" one shows that the capital scheme was still recognised.
    ASSERT_FALSE(rtmp);
    EXPECT_EQ(std::string(rtmp.error()), "RTMP URL needs an application and a stream key (rtmp://host/app/key)");
}

namespace {

// Hands out a fixed list, then the end (or an error).
class Scripted final : public stream::receive::Receive {
public:
    Scripted(std::vector<Es> list, std::string error = "") : list_(list.begin(), list.end()), error_(std::move(error)) {}
    // An error takes the place of the end of the stream and comes only after the whole list.
    // Neither uses anything up, so further calls give the same answer again.
    stream::receive::Next next() override {
        calls++;
        if (list_.empty()) {
            if (!error_.empty()) return support::fail(error_);
            return std::optional<Es>();
        }
        // The packet is moved out first, since pop_front destroys the element.
        Es e = std::move(list_.front());
        list_.pop_front();
        return std::optional<Es>(std::move(e));
    }
    // Counts the call that returns the end or the error too, so a test can tell how far the probe
    // read.
    int calls = 0;

private:
    std::deque<Es> list_;
    std::string error_;
};

// An avcC record of a 320x240 SPS.
std::vector<uint8_t> avcc_320x240() {
    // Baseline, level 3.0, pic_width_in_mbs 20, pic_height_in_map_units 15.
    const std::vector<uint8_t> sps = bytes({0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x05, 0x07, 0xEC, 0x04, 0x40, 0x00, 0x00, 0x03,
                                            0x00, 0x40, 0x00, 0x00, 0x0C, 0x83, 0xC5, 0x8B, 0xA8});
    return mp4::avcc_record({sps}, {bytes({0x68, 0xCE, 0x3C, 0x80})});
}

}  // namespace

TEST(StreamReceive, ProbeStoppingRules) {
    using namespace std::chrono_literals;
    const auto config = avcc_320x240();
    // Checks the fixture on its own, so that a wrong size further down points at the probe and not
    // at these bytes.
    ASSERT_TRUE(mp4::sps_size(mp4::avcc_parameter_sets(config).sps[0]));
    // 0x11 0x90 is 00010 0011 0010 and padding: object type 2, frequency index 3 (48000 Hz), two
    // channels. The rate and channel count expected below come from here.
    const Es aac = Es::audio_config({AudioFormat::Aac, bytes({0x11, 0x90})});
    auto video = [](int64_t t, bool key = false) { return Es::video({0, 0, 0, 1, 0x41}, t, t, key); };
    {
        // Both configurations: done right after the later one.
        Scripted s({Es::video_config(config), video(0, true), aac, video(40), video(80)});
        auto p = stream::receive::probe(s, 10s);
        ASSERT_TRUE(p) << std::string(p.error());
        // The calls return the video configuration, one picture and the audio configuration. The
        // pictures at 40 and 80 stay unread, and the packet read between the configurations is
        // kept in the result.
        EXPECT_EQ(s.calls, 3);
        EXPECT_EQ(p->packets.size(), 3u);
        EXPECT_EQ(p->width, 320u);
        EXPECT_EQ(p->height, 240u);
        EXPECT_EQ(p->sample_rate, 48000u);
        EXPECT_EQ(p->channels, 2u);
        ASSERT_TRUE(p->audio);
        EXPECT_EQ(p->audio->debug(), "Aac([11, 90])");
    }
    {
        // Video only: done at the first video packet more than 1000 ms in.
        Scripted s({Es::video_config(config), video(500, true), video(1000), video(1500), video(1501), video(2000)});
        // Time runs from the first video packet, at 500. The one at 1500 is exactly 1000 ms in and
        // does not stop the probe; 1501 does, and is kept. That makes five packets with the
        // configuration, and 2000 is never read.
        auto p = stream::receive::probe(s, 10s);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->packets.size(), 5u);
        EXPECT_FALSE(p->audio);
    }
    {
        // Audio only: to the end of the stream, then success without video.
        Scripted s({aac, Es::audio_frame({1}, 0), Es::audio_frame({2}, 21)});
        auto p = stream::receive::probe(s, 10s);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->packets.size(), 3u);
        EXPECT_FALSE(p->video_config);
        EXPECT_EQ(p->width, 0u);
    }
    {
        // ... or to the 5001st packet.
        std::vector<Es> many = {aac};
        // With the configuration 6001 packets are on offer, so the expected 5001 are the
        // configuration and the first 5000 frames.
        for (int i = 0; i < 6000; i++) many.push_back(Es::audio_frame({1}, i));
        Scripted s(many);
        auto p = stream::receive::probe(s, 10s);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->packets.size(), 5001u);
    }
    {
        // Pictures alone are not enough: with no configuration of either kind the probe fails,
        // although packets arrived.
        Scripted s({video(0), video(2000)});
        auto p = stream::receive::probe(s, 10s);
        ASSERT_FALSE(p);
        EXPECT_EQ(std::string(p.error()), "the stream carried no H.264 / AAC / Opus within the time limit");
    }
    {
        // A receiver's error is passed on word for word, even after an audio configuration that
        // would have meant success had the stream simply ended.
        Scripted s({aac}, "RTMP: connection lost: x");
        auto p = stream::receive::probe(s, 10s);
        ASSERT_FALSE(p);
        EXPECT_EQ(std::string(p.error()), "RTMP: connection lost: x");
    }
    {
        // A limit already spent reads nothing.
        Scripted s({aac});
        auto p = stream::receive::probe(s, 0ms);
        ASSERT_FALSE(p);
        EXPECT_EQ(s.calls, 0);
    }
}

TEST(StreamReceive, AudioFormatsAndTrace) {
    // A 19-byte OpusHead: version 1, one channel at index 9, pre-skip 0x0138 (312), rate
    // 0x0000BB80 (48000), all little-endian, then gain and mapping family 0. The cases below
    // change only the channel byte or the length.
    std::vector<uint8_t> head = bytes({'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 1, 0x38, 1, 0x80, 0xBB, 0, 0, 0, 0, 0});
    const AudioFormat opus{AudioFormat::Opus, head};
    ASSERT_TRUE(opus.format());
    EXPECT_EQ(opus.format()->first, 48000u);
    EXPECT_EQ(opus.format()->second, 1u);
    auto mono = opus.decoder();
    ASSERT_TRUE(mono) << std::string(mono.error());
    EXPECT_EQ((*mono)->channels(), 1u);
    // A channel count the decoder cannot take does not make it fail: 0 becomes one channel and 6,
    // below, becomes two.
    head[9] = 0;
    auto zero = AudioFormat{AudioFormat::Opus, head}.decoder();
    ASSERT_TRUE(zero);
    EXPECT_EQ((*zero)->channels(), 1u);
    head[9] = 6;
    EXPECT_EQ((*AudioFormat{AudioFormat::Opus, head}.decoder())->channels(), 2u);
    // One byte short of the full header. There is no format to report, yet a decoder is still
    // made, with two channels.
    const AudioFormat short_head{AudioFormat::Opus, std::vector<uint8_t>(head.begin(), head.begin() + 18)};
    EXPECT_FALSE(short_head.format());
    EXPECT_EQ((*short_head.decoder())->channels(), 2u);
    // 0x17 holds the five bits of the object type and only three of the four bits of the frequency
    // index, so no rate can be read.
    EXPECT_FALSE((AudioFormat{AudioFormat::Aac, {0x17}}.format()));

    using stream::receive::trace_line;
    EXPECT_EQ(trace_line(Es::video_config({1, 2, 3})), "rx: video config 3 bytes");
    EXPECT_EQ(trace_line(Es::audio_config({AudioFormat::Aac, {0x12, 0x10}})), "rx: audio config Aac([12, 10])");
    EXPECT_EQ(trace_line(Es::video({1, 2}, 40, 80, true)), "rx: video dts 40 pts 80 key true 2 bytes");
    EXPECT_EQ(trace_line(Es::audio_frame({1}, -3)), "rx: audio pts -3 1 bytes");
    // Traced hands the outcomes on unchanged.
    stream::receive::Traced traced(std::make_unique<Scripted>(std::vector<Es>{Es::audio_frame({9}, 5)}, "gone"));
    auto a = traced.next();
    // The outer test means that the call did not fail, the inner one that it brought a packet and
    // not the end of the stream.
    ASSERT_TRUE(a && *a);
    EXPECT_EQ((*a)->pts, 5);
    auto b = traced.next();
    ASSERT_FALSE(b);
    EXPECT_EQ(std::string(b.error()), "gone");
}

TEST(StreamReceive, AnnexBAndPes) {
    // An access unit delimiter, an SPS and a PPS behind four-byte start codes, then an IDR slice
    // behind a three-byte one, so both lengths are covered.
    const auto unit = bytes({0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88});
    const auto a = stream::receive::es_from_annexb(unit.data(), unit.size());
    EXPECT_TRUE(a.key);
    ASSERT_TRUE(a.config);
    EXPECT_EQ(hex(*a.config), hex(mp4::avcc_record({bytes({0x67, 0x42})}, {bytes({0x68, 0xCE})})));
    // Only the slice is left, its start code replaced by the four-byte length 2. The delimiter is
    // dropped, and the parameter sets appear in the configuration alone.
    EXPECT_EQ(hex(a.avcc), "00 00 00 02 65 88");
    // 0x41 & 0x1F is 1, a slice that is not IDR, and no parameter sets come with it: neither key
    // nor configuration.
    const auto p = bytes({0, 0, 1, 0x41, 0x9A});
    const auto b = stream::receive::es_from_annexb(p.data(), p.size());
    EXPECT_FALSE(b.key);
    EXPECT_FALSE(b.config);
    // 33-bit PTS 0x1_2345_6789 with marker bits set.
    const uint64_t t = 0x123456789ull;
    // The 33 bits are split 3, 15 and 15, with a marker in the lowest bit of the first, third and
    // fifth bytes. Here that gives 29 8D 15 CF 13. Bit 32 of the value is set, so a reader that
    // keeps only 32 bits fails.
    const uint8_t five[5] = {uint8_t(0x21 | ((t >> 29) & 0x0E)), uint8_t(t >> 22), uint8_t(((t >> 14) & 0xFE) | 1),
                             uint8_t(t >> 7), uint8_t(((t << 1) & 0xFE) | 1)};
    EXPECT_EQ(stream::receive::pes_timestamp(five), t);
}

// The switch is read once per process, so the traced run is a child: this
// test binary again, with the variable set to the empty string.
TEST(StreamReceive, TraceSwitch) {
    // The child takes this branch and returns before the code that starts children; without the
    // return it would start itself over and over.
    if (std::getenv("TAVUN_RX_TRACE_CHILD")) {
        stream::receive::Traced traced(std::make_unique<Scripted>(std::vector<Es>{Es::audio_frame({9}, 5)}));
        (void)traced.next();
        (void)traced.next();
        return;
    }
    const std::string out = stream_test::run(std::string("TAVUN_RX_TRACE= TAVUN_RX_TRACE_CHILD=1 ") + TAVUN_TEST_BINARY +
                                             " --gtest_filter=StreamReceive.TraceSwitch 2>&1");
    // The leading newline requires the trace to begin a line of its own. The command merges stderr
    // into the output, so either stream will do.
    EXPECT_NE(out.find("\nrx: audio pts 5 1 bytes\n"), std::string::npos) << out;
    // env -u removes the switch even when whoever runs the tests has it set, which the child would
    // otherwise inherit.
    const std::string quiet = stream_test::run(std::string("env -u TAVUN_RX_TRACE TAVUN_RX_TRACE_CHILD=1 ") +
                                               TAVUN_TEST_BINARY + " --gtest_filter=StreamReceive.TraceSwitch 2>&1");
    EXPECT_EQ(quiet.find("rx: "), std::string::npos) << quiet;
    // Missing trace lines prove nothing if the child never ran, so its success message is required
    // as well.
    EXPECT_NE(quiet.find("PASSED"), std::string::npos) << quiet;
}
