// WHIP publishing: the option syntax after '#', the resolution of Location
// values, where the bearer token may go, and the sink's connect against an
// aiohttp endpoint stub: the offer goes with the token, a failed link-up
// deletes the resource (with the token only when the resource is on the
// endpoint's own origin), refusals carry the status and the page text.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "oracle.h"
#include "stream/receive.h"
#include "stream/webrtc/peer.h"
#include "stream/webrtc/whip.h"
#include "support/oracle_process.h"
#include "support/eventually.h"

using namespace tavun::webrtc;
using std::chrono::milliseconds;

namespace {

TEST(WhipOptions, Syntax) {
    struct Case {
        const char* url;
        const char* base;
        const char* error;
        std::vector<std::string> stun;
        const char* token;  // "" for none
        const char* turn;
        bool relay;
    };
    const Case cases[] = {
        {"https://h/whip", "https://h/whip", "", {}, "", "", false},
        {"https://h/whip#stun=a:3478&stun=b&token=t%20o%zz+%", "https://h/whip", "", {"a:3478", "b"}, "t o%zz+%", "", false},
        {"https://h/w#turn=turn:x&turn-user=u&turn-pass=p%26&relay", "https://h/w", "", {}, "", "turn:x|u|p&", true},
        {"https://h/w#turn=turn:x&relay=0", "https://h/w", "", {}, "", "turn:x||", false},
        {"https://h/w#&&token=a&token=b&", "https://h/w", "", {}, "b", "", false},
        {"https://h/w#relay=1", "https://h/w", "WebRTC: relay=1 needs a turn= server", {}, "", "", false},
        {"https://h/w#Token=x", "https://h/w", "WebRTC: unknown option #Token (token, stun, turn, turn-user, turn-pass, relay)", {}, "", "", false},
    };
    for (const Case& c : cases) {
        const whip::Split s = whip::split_options(c.url);
        EXPECT_EQ(s.error, c.error) << c.url;
        if (!s.error.empty()) continue;
        EXPECT_EQ(s.url, c.base) << c.url;
        EXPECT_EQ(s.options.stun, c.stun) << c.url;
        EXPECT_EQ(s.options.token.value_or(""), c.token) << c.url;
        const std::string turn = s.options.turn ? s.options.turn->url + "|" + s.options.turn->username + "|" + s.options.turn->credential : "";
        EXPECT_EQ(turn, c.turn) << c.url;
        EXPECT_EQ(s.options.relay_only, c.relay) << c.url;
    }
}

TEST(WhipLocation, Resolution) {
    struct Case {
        const char* endpoint;
        const char* location;
        const char* resource;
    };
    const Case cases[] = {
        {"https://h:8443/whip/endpoint", "/resource/1", "https://h:8443/resource/1"},
        {"https://h:8443/whip/endpoint", "res/1", "https://h:8443/whip/res/1"},
        {"https://h:8443/whip/endpoint", "https://other/x", "https://other/x"},
        {"https://h:8443", "res/1", "https://h:8443/res/1"},
        {"https://h:8443", "/r", "https://h:8443/r"},
    };
    for (const Case& c : cases) EXPECT_EQ(whip::resolve_location(c.endpoint, c.location), c.resource) << c.endpoint << " " << c.location;
}

// A token goes to any URL over https, and over plain http only to a
// loopback host: never in clear text over the network. The DELETE of a
// resource on another https origin carries it too.
TEST(WhipToken, GoesOverHttpsOrToLoopback) {
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://h/whip", true},
        {"https://H/resource/1", true},
        {"https://evil.example/resource/1", true},
        {"https://h:8443/resource/1", true},
        {"http://h/resource/1", false},
        {"http://127.0.0.1:8080/res", true},
        {"http://127.0.0.2:8080/res", true},
        {"http://localhost:8080/res", true},
        {"http://[::1]:8080/res", true},
        {"http://192.0.2.1/res", false},
        {"not a url", false},
    };
    for (const Case& c : cases) EXPECT_EQ(whip::token_allowed(c.url), c.allowed) << c.url;
    EXPECT_EQ(whip::WhipSink::connect("http://192.0.2.1/whip#token=secret", true, false).error,
              "WHIP: the bearer token goes only over https (or to a loopback host), not to http://192.0.2.1/whip");
}

std::string read_file(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class Stub {
public:
    // `location` may name the stub's own port as "{port}". The port is one
    // that was free a moment ago; when another program takes it first, the
    // stub ends without making its ready file and another port is tried.
    Stub(const std::string& dir, const std::string& answer, int status, const std::string& location) {
        for (int attempt = 0; attempt < 10 && !child_; attempt++) {
            port_ = net_test::candidate_port();
            log_ = dir + "/log." + std::to_string(port_);
            // An earlier stub of this test may have had the same port: its
            // ready file would pass for this one's before it listens.
            ::unlink((log_ + ".ready").c_str());
            ::unlink(log_.c_str());
            std::string here = location;
            if (const size_t at = here.find("{port}"); at != std::string::npos) here.replace(at, 6, std::to_string(port_));
            const std::string answer_file = dir + "/answer." + std::to_string(port_);
            std::ofstream(answer_file) << answer;
            child_ = std::make_unique<net_test::Child>(std::vector<std::string>{
                "/usr/bin/python3", TAVUN_TEST_SOURCE_DIR "/webrtc/whip_server.py", std::to_string(port_), answer_file,
                std::to_string(status), here, log_});
            if (!ready()) child_.reset();
        }
        EXPECT_TRUE(child_) << "the WHIP stub did not start";
    }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/whip/endpoint"; }
    int port() const { return port_; }
    std::vector<std::string> log() const {
        std::vector<std::string> lines;
        std::istringstream in(read_file(log_));
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }

private:
    // Waits for the ready file while the stub runs (a hang is the only
    // bound).
    bool ready() const {
        bool up = false;
        tavun_test::eventually([&] {
            up = ::access((log_ + ".ready").c_str(), F_OK) == 0;
            return up || ::waitpid(child_->pid(), nullptr, WNOHANG) != 0;
        }, std::chrono::milliseconds(10));
        return up;
    }

    int port_ = 0;
    std::string log_;
    std::unique_ptr<net_test::Child> child_;
};

TEST(WhipSink, AgainstAStubEndpoint) {
    SYSTEM_PY_REQUIRE("aiohttp");
    char dir[] = "/tmp/webrtc_whip_XXXXXX";
    ASSERT_TRUE(::mkdtemp(dir));
    // An answer that accepts both tracks but whose candidate never answers
    // ICE: the link-up fails at its deadline, after the resource was made.
    // The cases wait out their deadlines side by side.
    auto r = peer::Peer::create(false, false, true, std::nullopt, [] {
        Address a;
        a.ip[0] = 127, a.ip[3] = 1;
        a.port = 9;
        return a;
    }());
    ASSERT_TRUE(r.peer);
    const std::string answer = r.peer->offer();  // a=setup:actpass, recvonly

    struct Case {
        const char* name;
        int status;
        std::string location;  // {port} is the stub's port
        std::string deleted;   // the DELETE line expected, "" for none
    };
    const Case cases[] = {
        {"relative Location on the same origin", 201, "/resource/1", "DELETE /resource/1 Bearer secret"},
        {"Location on another loopback host gets the token", 201, "http://127.0.0.2:{port}/resource/2",
         "DELETE /resource/2 Bearer secret"},
        {"no Location, no DELETE", 201, "-", ""},
    };
    std::vector<std::unique_ptr<Stub>> servers;
    for (const Case& c : cases) servers.push_back(std::make_unique<Stub>(dir, answer, c.status, c.location));
    std::vector<std::string> errors(std::size(cases));
    std::vector<std::thread> connecting;
    for (size_t i = 0; i < std::size(cases); i++)
        connecting.emplace_back([&, i] { errors[i] = whip::WhipSink::connect(servers[i]->endpoint() + "#token=secret", true, true).error; });
    for (std::thread& t : connecting) t.join();
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case& c = cases[i];
        EXPECT_EQ(errors[i].rfind("WebRTC: ICE failed (no answer from 127.0.0.1:", 0), 0u) << c.name << ": " << errors[i];
        const auto log = servers[i]->log();
        ASSERT_FALSE(log.empty()) << c.name;
        EXPECT_EQ(log[0], "POST /whip/endpoint Bearer secret") << c.name;
        if (c.deleted.empty()) {
            EXPECT_EQ(log.size(), 1u) << c.name;
        } else {
            ASSERT_EQ(log.size(), 2u) << c.name;
            EXPECT_EQ(log[1], c.deleted) << c.name;
        }
    }
    servers.clear();
    // An answer that does not parse, or one that refuses the tracks: the
    // connect returns at once and leaves the resource to the server.
    for (const std::string& bad : {std::string("not sdp"), answer.substr(0, answer.find("m=audio"))}) {
        Stub server(dir, bad, 201, "/resource/3");
        const auto made = whip::WhipSink::connect(server.endpoint() + "#token=secret", true, true);
        EXPECT_FALSE(made.sink);
        EXPECT_NE(made.error, "");
        EXPECT_EQ(server.log().size(), 1u) << made.error;
    }
    // A refusal: the status and the start of the page trimmed of Unicode
    // white space (a no-break space, an ideographic space, a line separator).
    Stub refusing(dir, "\n \u00A0\u3000<html>" + std::string(300, 'x') + "</html>\u2028\n", 404, "-");
    const auto made = whip::WhipSink::connect(refusing.endpoint(), true, false);
    EXPECT_EQ(made.error, "WHIP: the server answered HTTP 404 <html>" + std::string(194, 'x'));
    std::system(("rm -rf " + std::string(dir)).c_str());
}

// WHEP play against the same stub: the receive-only offer goes with the
// token to the endpoint without "whep+"; a link-up that cannot happen (its
// candidate never answers ICE) deletes the session; refusals and empty answers carry their texts.
TEST(WhepPlay, AgainstAStubEndpoint) {
    SYSTEM_PY_REQUIRE("aiohttp");
    char dir[] = "/tmp/webrtc_whep_XXXXXX";
    ASSERT_TRUE(::mkdtemp(dir));
    auto s = peer::Peer::create(true, true, false, std::nullopt, [] {
        Address a;
        a.ip[0] = 127, a.ip[3] = 1;
        a.port = 9;
        return a;
    }());
    ASSERT_TRUE(s.peer);
    const std::string answer = s.peer->offer();  // sendonly, a=setup:actpass
    {
        Stub server(dir, answer, 201, "sessions/7");
        const std::string url = "WHEP+http://127.0.0.1:" + std::to_string(server.port()) + "/live/whep#token=tok%2B1&stun=";
        auto r = tavun::stream::receive::open(url, std::chrono::seconds(2));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().rfind("WebRTC: ICE failed (no answer from 127.0.0.1:", 0), 0u) << r.error();
        const auto log = server.log();
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[0], "POST /live/whep Bearer tok+1");
        EXPECT_EQ(log[1], "DELETE /live/sessions/7 Bearer tok+1");
    }
    {
        // An empty answer does not parse: no DELETE of the session it names.
        Stub server(dir, "", 201, "sessions/8");
        auto r = tavun::stream::receive::open(server.endpoint() + "/whep#token=tok", std::chrono::seconds(2));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().rfind("WHEP: SDP: ", 0), 0u) << r.error();
        EXPECT_EQ(server.log().size(), 1u);
    }
    {
        Stub server(dir, "  \n denied \t\n", 401, "-");
        auto r = tavun::stream::receive::open(server.endpoint() + "/whep", std::chrono::seconds(2));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "WHEP: the server answered HTTP 401 denied");
    }
    EXPECT_EQ(tavun::stream::receive::open("http://192.0.2.1/whep#token=x", std::chrono::seconds(2)).error(),
              "WHEP: the bearer token goes only over https (or to a loopback host), not to http://192.0.2.1/whep");
    EXPECT_EQ(tavun::stream::receive::open("https://h/whep#Relay", std::chrono::seconds(2)).error(),
              "WebRTC: unknown option #Relay (token, stun, turn, turn-user, turn-pass, relay)");
    std::system(("rm -rf " + std::string(dir)).c_str());
}

// A WHEP server that takes the connection and never answers the offer is
// waited for the caller's limit, but at least 20 s (a short limit does not
// cut off a server that sets the stream up before answering).
TEST(WhepPlay, AServerThatNeverAnswersIsWaitedForAtLeastTwentySeconds) {
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(silent, 4), 0);  // connections wait in the backlog, never read
    socklen_t len = sizeof at;
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&at), &len), 0);
    const std::string url = "whep+http://127.0.0.1:" + std::to_string(ntohs(at.sin_port)) + "/whep";
    auto r = tavun::stream::receive::open(url, milliseconds(1500));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "WHEP: Operation timed out after 20000 milliseconds");
    ::close(silent);
}

}  // namespace
