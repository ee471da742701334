// Interop with aiortc as the remote peer on loopback: aiortc offers to
// receive, our sending peer answers (a=setup:active, so aiortc is the DTLS
// server), ICE selects a route, the DTLS handshake runs,
// and the media session sends real H.264 (made by ffmpeg) that aiortc
// decodes into frames.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "oracle.h"
#include "stream/h264.h"
#include "stream/webrtc/peer.h"
#include "stream/webrtc/sdp.h"
#include "support/oracle_process.h"
#include "support/eventually.h"

using namespace tavun;
using namespace tavun::webrtc;
using std::chrono::milliseconds;

namespace {

const char* kPython = webrtc_test::kSystemPython;

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Access units of an Annex-B stream with one slice per picture.
std::vector<std::string> access_units(const std::string& stream) {
    std::vector<std::string> out;
    std::string cur;
    for (std::string_view u : stream::h264::nal_units(stream)) {
        const uint8_t t = stream::h264::nal_type(u);
        if (t == 9 || u.empty()) continue;
        cur.append("\0\0\0\1", 4);
        cur.append(u);
        if (t == 1 || t == 5) out.push_back(std::move(cur)), cur.clear();
    }
    return out;
}

TEST(Interop, AiortcReceivesOurVideo) {
    NET_REQUIRE("ffmpeg");
    SYSTEM_PY_REQUIRE("aiortc");
    char dir[] = "/tmp/webrtc_interop_XXXXXX";
    ASSERT_TRUE(::mkdtemp(dir));
    const std::string d = dir;
    const std::string h264 = d + "/in.h264";
    ASSERT_EQ(std::system(("ffmpeg -loglevel error -f lavfi -i testsrc=size=160x120:rate=30 -frames:v 30 -pix_fmt yuv420p -c:v libx264 "
                           "-profile:v baseline -g 30 -bsf:v h264_mp4toannexb -f h264 " + h264)
                              .c_str()),
              0);
    const auto units = access_units(read_file(h264));
    ASSERT_EQ(units.size(), 30u);

    const std::string out_path = d + "/out.txt";
    std::thread remote([&] {
        const std::string cmd = std::string(kPython) + " " TAVUN_TEST_SOURCE_DIR "/webrtc/aiortc_peer.py " + d + "/offer.sdp " + d +
                                "/answer.sdp 20 20 > " + out_path + " 2>" + d + "/err.txt";
        std::system(cmd.c_str());
    });
    std::string offer;
    tavun_test::eventually([&] {
        offer = read_file(d + "/offer.sdp");
        return !offer.empty();
    }, milliseconds(50));
    std::string error;
    const auto remote_sdp = sdp::parse(offer, error);
    if (!remote_sdp) {
        remote.join();
        FAIL() << error << "\n" << offer << read_file(d + "/err.txt");
    }
    // aiortc listens on its interface addresses, not on loopback: our host
    // address is the one that reaches its first candidate.
    ASSERT_FALSE(remote_sdp->candidates.empty()) << offer;
    auto made = peer::Peer::create(true, true, false, remote_sdp->candidates[0], remote_sdp->candidates[0]);
    ASSERT_TRUE(made.peer) << made.error;
    peer::Peer p = std::move(*made.peer);
    const auto answer = p.answer(*remote_sdp, error);
    ASSERT_TRUE(answer) << error;
    {
        std::ofstream(d + "/answer.tmp") << *answer;
    }
    ::rename((d + "/answer.tmp").c_str(), (d + "/answer.sdp").c_str());
    auto connected = peer::Peer::connect(std::move(p), *remote_sdp, false, std::chrono::seconds(10));
    if (!connected.session) {
        remote.join();
        FAIL() << connected.error << " (files in " << d << ")";
    }
    EXPECT_TRUE(connected.session->take_keyframe_request());
    // Passes over the clip at 30 frames a second, each from its key frame,
    // until aiortc has decoded what it wants and closes: its close_notify
    // (an authenticated epoch-1 alert) ends our session.
    uint64_t pts = 0;
    std::optional<std::string> ended;
    for (int pass = 0; pass < 3 && !ended; ++pass)
        for (const std::string& au : units) {
            if ((ended = connected.session->video(au, pts))) break;
            pts += 33;
            std::this_thread::sleep_for(milliseconds(33));
        }
    remote.join();
    const std::string result = read_file(out_path);
    int video = 0, audio = 0;
    ASSERT_EQ(std::sscanf(result.c_str(), "video %d audio %d", &video, &audio), 2) << result << read_file(d + "/err.txt");
    EXPECT_GE(video, 20) << result;
    if (ended) {
        EXPECT_EQ(*ended, "WebRTC: the peer closed the connection");
    } else {
        // The session thread may not have seen the alert yet.
        tavun_test::eventually([&] { return connected.session->closed(); }, milliseconds(20));
    }
    EXPECT_TRUE(connected.session->closed()) << "aiortc's close_notify ends the session";
    connected.session->close();
    if (!HasFailure()) std::system(("rm -rf " + d).c_str());
}

}  // namespace
