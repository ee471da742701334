// WHIP and WHEP against aiortc behind aiohttp on loopback: our offers say
// actpass, aiortc answers active, so our side is the DTLS server in both.
// A broadcast published over WHIP reaches aiortc, which decodes its video
// and receives its audio; a WHEP stream that aiortc sends is recorded into
// an MP4 that ffprobe reads; each ends with the DELETE of its resource. A
// picture turning from red to blue with a tone, published over WHIP, is
// decoded by aiortc with the colour of each picture's time and the tone at
// its level. Both also link through coturn's relay alone.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "errors/errors.h"
#include "oracle.h"
#include "stream/api.h"
#include "support/colour_tone.h"
#include "support/oracle_process.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"
#include "support/eventually.h"

using namespace tavun;
using std::chrono::milliseconds;

namespace {

std::string read_file(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        for (int c; (c = std::fgetc(p)) != EOF;) out += static_cast<char>(c);
        ::pclose(p);
    }
    return out;
}

Pval str(const std::string& s) { return value::from_str(s); }
Pval arr(std::initializer_list<std::pair<const char*, Pval>> items) {
    TavunArray a = TavunArray::with_capacity(items.size());
    for (const auto& [k, v] : items) a.set(value::from_str(k), v);
    return value::from_array(a);
}
Pval list(std::initializer_list<Pval> items) {
    TavunArray a = TavunArray::with_capacity(items.size());
    for (Pval v : items) a.append_entry(value::integer(int64_t(a.count())), v);
    return value::from_array(a);
}
std::string field(Pval a, const char* key) { return value::to_string_lossy(value::array_block(a)->get(str(key))); }

class AiortcEndpoint : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/webrtc_aiortc_whip_XXXXXX";
        ASSERT_TRUE(::mkdtemp(tmpl));
        dir_ = tmpl;
    }
    void TearDown() override {
        server_.reset();
        if (!HasFailure()) std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    // With `record`, aiortc records what it decodes of WHIP (aiortc_whip.py).
    void start_server(bool record = false) {
        std::vector<std::string> argv = {webrtc_test::kSystemPython, TAVUN_TEST_SOURCE_DIR "/webrtc/aiortc_whip.py", "0",
                                         dir_ + "/media.mp4", dir_ + "/counts.txt", dir_ + "/log.txt"};
        if (record) argv.push_back(dir_ + "/got");
        server_ = std::make_unique<net_test::Child>(argv);
        port_ = net_test::held_port(server_->pid(), 0, SOCK_STREAM, 60000);
        ASSERT_GT(port_, 0) << "the aiortc endpoint did not start";
    }
    // A still picture and a 4 s H.264 and AAC clip at `size` ("WxH").
    void make_media(const std::string& size) {
        ASSERT_EQ(std::system(("ffmpeg -loglevel error -f lavfi -i testsrc=size=" + size + " -frames:v 1 " + dir_ +
                               "/frame.png && ffmpeg -loglevel error -f lavfi -i testsrc=size=" + size +
                               ":rate=25 -f lavfi -i sine=frequency=330 -t 4 -c:v libx264 -pix_fmt yuv420p -g 25 -c:a aac " +
                               dir_ + "/media.mp4")
                                  .c_str()),
                  0);
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string log() const { return read_file(dir_ + "/log.txt"); }
    std::string dir_;
    int port_ = 0;
    std::unique_ptr<net_test::Child> server_;
};

TEST_F(AiortcEndpoint, WhipPublishesAndWhepPlays) {
    SYSTEM_PY_REQUIRE("aiortc");
    SYSTEM_PY_REQUIRE("aiohttp");
    NET_REQUIRE("ffmpeg");
    NET_REQUIRE("ffprobe");
    make_media("320x240");
    ASSERT_EQ(std::system(("ffmpeg -loglevel error -f lavfi -i sine=frequency=440:duration=3 -ar 48000 " + dir_ + "/tone.wav")
                              .c_str()),
              0);
    if (HasFatalFailure()) return;
    start_server();

    // WHIP: a broadcast of a still picture and a tone until aiortc has
    // decoded 20 frames of it.
    const Pval options = arr({{"layers", list({arr({{"type", str("image")}, {"path", str(dir_ + "/frame.png")}})})},
                              {"audio", list({arr({{"type", str("file")}, {"path", str(dir_ + "/tone.wav")}})})},
                              {"width", value::integer(320)},
                              {"height", value::integer(240)},
                              {"fps", value::integer(15)}});
    const int64_t id = value::to_int(stream::api::start_value(str(base() + "/whip"), options));
    int video = 0, audio = 0;
    std::string state;
    tavun_test::eventually([&] {
        std::sscanf(read_file(dir_ + "/counts.txt").c_str(), "video %d audio %d", &video, &audio);
        state = field(stream::api::status_value(value::integer(id)), "state");
        return video >= 20 || state == "error";
    }, milliseconds(100));
    const Pval status = stream::api::stop_value(value::integer(id));
    EXPECT_GE(video, 20) << field(status, "error") << "\n" << log();
    EXPECT_GT(audio, 0);
    EXPECT_NE(field(status, "state"), "error") << field(status, "error");

    // WHEP: two seconds of aiortc's stream from its first key frame.
    const std::string out = dir_ + "/out.mp4";
    std::string error;
    Pval got = value::null();
    try {
        got = stream::api::record_value(str("whep+" + base() + "/whep"), str(out), value::integer(2), value::integer(20));
    } catch (const errors::Raise& r) {
        error = r.message();
    }
    ASSERT_EQ(error, "") << log();
    const int64_t frames = value::to_int(value::array_block(got)->get(str("video_frames")));
    EXPECT_GE(frames, 20);
    EXPECT_GT(value::to_int(value::array_block(got)->get(str("audio_frames"))), 0);
    EXPECT_EQ(std::atoll(run("ffprobe -v error -select_streams v -count_packets -show_entries stream=nb_read_packets -of csv=p=0 '" +
                             out + "'")
                             .c_str()),
              frames);
    EXPECT_EQ(run("ffprobe -v error -select_streams v -show_entries stream=codec_name,width,height -of csv=p=0 '" + out + "'"),
              "h264,320,240\n");
    // Both resources were made and deleted.
    tavun_test::eventually([&] { return log().find("DELETE /resource/2") != std::string::npos; }, milliseconds(100));
    EXPECT_EQ(log(), "POST /whip 201\nDELETE /resource/1 200\nPOST /whep 201\nDELETE /resource/2 200\n");
}

TEST_F(AiortcEndpoint, WhipColoursAndToneDecodeInAiortc) {
    SYSTEM_PY_REQUIRE("aiortc");
    SYSTEM_PY_REQUIRE("aiohttp");
    start_server(true);
    const uint64_t camera = 0x7e57c0104;
    auto started = stream::publisher::Publisher::start(colour_tone::colour_switch_config(base() + "/whip", camera));
    ASSERT_TRUE(started) << std::string(started.error());
    auto& p = **started;
    tavun_test::eventually([&] { return p.status().state != "connecting"; }, milliseconds(10));
    const colour_tone::Switched s = colour_tone::switch_colours(p, camera, 10, 45);
    const auto status = p.stop();
    ASSERT_TRUE(s.done) << status.state << " " << status.error.value_or("") << "\n" << log();
    EXPECT_FALSE(status.error) << *status.error;
    EXPECT_EQ(status.audio_codec, "opus");
    // The resource is deleted once the broadcast stops; aiortc has decoded
    // what reached it by then.
    tavun_test::eventually([&] { return log().find("DELETE /resource/1") != std::string::npos; }, milliseconds(100));
    EXPECT_EQ(log(), "POST /whip 201\nDELETE /resource/1 200\n");

    std::vector<colour_tone::Frame> frames;
    std::istringstream lines(read_file(dir_ + "/got.frames"));
    for (colour_tone::Frame f; lines >> f.seconds >> f.r >> f.g >> f.b;) frames.push_back(f);
    EXPECT_EQ(colour_tone::check_colours(frames, s), "");
    const uint32_t rate = uint32_t(std::atoi(read_file(dir_ + "/got.rate").c_str()));
    EXPECT_EQ(rate, 48000u);
    EXPECT_EQ(colour_tone::check_tone(colour_tone::read_all(dir_ + "/got.pcm"), rate ? rate : 48000), "");
}

// The same endpoint reached only through coturn's relay (long-term
// credentials, relay-only ICE): the WHIP publish and the WHEP play link and
// carry media, coturn's signed successes taken.
TEST_F(AiortcEndpoint, WhipAndWhepThroughCoturnRelayOnly) {
    SYSTEM_PY_REQUIRE("aiortc");
    SYSTEM_PY_REQUIRE("aiohttp");
    NET_REQUIRE("turnserver");
    NET_REQUIRE("ffmpeg");
    make_media("160x120");
    if (HasFatalFailure()) return;
    // turnserver takes no port 0: one its process came to hold.
    net_test::ServerProgram turn(
        webrtc_test::coturn_command,
        net_test::ServerProgram::TOLD, SOCK_DGRAM);
    ASSERT_GT(turn.port(), 0) << "turnserver did not start";
    const std::string ice = "#turn=turn:127.0.0.1:" + std::to_string(turn.port()) + "&turn-user=u&turn-pass=p&relay=1";
    start_server();

    const Pval options = arr({{"layers", list({arr({{"type", str("image")}, {"path", str(dir_ + "/frame.png")}})})},
                              {"width", value::integer(160)},
                              {"height", value::integer(120)},
                              {"fps", value::integer(15)}});
    const int64_t id = value::to_int(stream::api::start_value(str(base() + "/whip" + ice), options));
    int video = 0, audio = 0;
    std::string state;
    tavun_test::eventually([&] {
        std::sscanf(read_file(dir_ + "/counts.txt").c_str(), "video %d audio %d", &video, &audio);
        state = field(stream::api::status_value(value::integer(id)), "state");
        return video >= 10 || state == "error";
    }, milliseconds(100));
    const Pval status = stream::api::stop_value(value::integer(id));
    EXPECT_GE(video, 10) << field(status, "error") << "\n" << log();
    EXPECT_NE(field(status, "state"), "error") << field(status, "error");

    std::string error;
    Pval got = value::null();
    try {
        got = stream::api::record_value(str("whep+" + base() + "/whep" + ice), str(dir_ + "/out.mp4"), value::integer(1),
                                        value::integer(20));
    } catch (const errors::Raise& r) {
        error = r.message();
    }
    ASSERT_EQ(error, "") << log();
    EXPECT_GE(value::to_int(value::array_block(got)->get(str("video_frames"))), 10);
}

}  // namespace
