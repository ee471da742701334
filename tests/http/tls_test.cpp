// The server over TLS with outside clients: curl, openssl s_client and
// Python's http.client, against a throwaway self-signed certificate.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "http/http.h"
#include "http_support.h"
#include "tls/tls.h"

using namespace tavun::http;
using namespace http_test;

namespace {

std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

bool have(const char* tool) { return std::system((std::string("command -v ") + tool + " > /dev/null 2>&1").c_str()) == 0; }

class Tls : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"openssl", "curl", "python3"}) {
            if (have(tool)) continue;
            if (std::getenv("CI")) FAIL() << tool << " is required in CI";
            GTEST_SKIP() << tool << " not installed";
        }
        char tmpl[] = "/tmp/tavun_http_tls_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout " + dir_ +
                          "/key.pem -out " + dir_ + "/cert.pem > /dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        auto tls = tavun::tls::TlsServer::from_files(dir_ + "/cert.pem", dir_ + "/key.pem");
        ASSERT_TRUE(tls) << tls.error().message;
        auto config = Server::make_config();
        config->tls = *tls;
        server_ = std::make_unique<Server>(
            [](const HttpRequest& r) {
                HttpResponse out;
                if (r.path == "/big") out.body.assign(4 << 20, 'x');
                else out.body = std::string(r.tls ? "https " : "http ") + r.method + " " + r.target + " [" + r.body + "]";
                return out;
            },
            config);
    }
    void TearDown() override {
        server_.reset();
        if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
    }
    std::string url(const std::string& path) { return "https://127.0.0.1:" + std::to_string(server_->port()) + path; }
    std::string dir_;
    std::unique_ptr<Server> server_;
};

TEST_F(Tls, Curl) {
    EXPECT_EQ(run("curl -sk --max-time 10 " + url("/a?b=1")), "https GET /a?b=1 []");
    EXPECT_EQ(run("curl -sk --max-time 10 --data hello " + url("/p")), "https POST /p [hello]");
    // Two requests over one connection.
    EXPECT_EQ(run("curl -sk --max-time 10 " + url("/1") + " " + url("/2")), "https GET /1 []https GET /2 []");
}

TEST_F(Tls, OpensslClient) {
    std::string out = run("printf 'GET /s HTTP/1.1\\r\\nConnection: close\\r\\n\\r\\n' | timeout 10 openssl s_client -quiet "
                          "-connect 127.0.0.1:" + std::to_string(server_->port()) + " 2>/dev/null");
    EXPECT_EQ(status_line(out), "HTTP/1.1 200 OK") << out;
    EXPECT_EQ(body_of(out), "https GET /s []");
    EXPECT_TRUE(has_header(out, "Connection: close"));
}

TEST_F(Tls, PythonHttpClientKeepsTheConnection) {
    std::string script =
        "import http.client, ssl\n"
        "c = http.client.HTTPSConnection('127.0.0.1', " + std::to_string(server_->port()) +
        ", context=ssl._create_unverified_context(), timeout=10)\n"
        "for p in ['/x', '/y']:\n"
        "    c.request('GET', p)\n"
        "    r = c.getresponse()\n"
        "    print(r.status, r.getheader('Connection'), r.read().decode())\n"
        "c.request('POST', '/z', body=b'chunk', headers={'Transfer-Encoding': 'chunked'}, encode_chunked=True)\n"
        "print(c.getresponse().read().decode())\n";
    std::ofstream(dir_ + "/client.py") << script;
    EXPECT_EQ(run("timeout 20 python3 " + dir_ + "/client.py"),
              "200 keep-alive https GET /x []\n200 keep-alive https GET /y []\nhttps POST /z [chunk]\n");
}

// Clients that hang up in the middle of a large TLS answer: the server
// neither dies of SIGPIPE nor stops serving.
TEST_F(Tls, HangUpsDuringAnswers) {
    std::string script =
        "import socket, ssl\n"
        "ctx = ssl._create_unverified_context()\n"
        "for i in range(4):\n"
        "    s = ctx.wrap_socket(socket.create_connection(('127.0.0.1', " + std::to_string(server_->port()) + ")))\n"
        "    s.sendall(b'GET /big HTTP/1.1\\r\\n\\r\\n')\n"
        "    s.recv(100)\n"
        "    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b'\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00')\n"
        "    s.close()\n"
        "print('done')\n";
    std::ofstream(dir_ + "/hangup.py") << script;
    EXPECT_EQ(run("timeout 20 python3 " + dir_ + "/hangup.py"), "done\n");
    EXPECT_EQ(run("curl -sk --max-time 10 " + url("/after")), "https GET /after []");
}

}  // namespace
