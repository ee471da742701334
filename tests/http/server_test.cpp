// The serve loop and the connection handler over raw loopback sockets, with
// a C++ request handler: the answers of malformed requests, framing that
// admits one reading only, keep-alive, pipelining, the lingering close, the
// deadlines, and stopping idle and busy connections.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <netinet/in.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "http/http.h"
#include "value/pval.h"
#include "http/websocket.h"
#include "http/ws_driver.h"
#include "http_support.h"
#include "support/child.h"
#include "support/eventually.h"
#include "support/malloc_tuning.h"
#include "support/work_count.h"

using namespace tavun::http;
using namespace http_test;

namespace {

// Echoes the method, the path and the body.
HttpResponse echo(const HttpRequest& r) {
    HttpResponse out;
    out.body = r.method + " " + r.path + " [" + r.body + "]";
    return out;
}

struct Exchange {
    const char* name;
    std::string request;
    std::string status;  // the status line, or "" for a close without an answer
    std::string body = "";  // checked when not empty
};

void run_table(Server& s, const std::vector<Exchange>& table) {
    for (const Exchange& e : table) {
        Client c(s.port());
        ASSERT_TRUE(c.ok());
        c.send(e.request);
        c.shut_write();
        std::string r = c.read_response();
        EXPECT_EQ(status_line(r), e.status) << e.name;
        if (!e.body.empty()) {
            EXPECT_EQ(body_of(r), e.body) << e.name;
        }
        if (!e.status.empty() && e.status != "HTTP/1.1 200 OK") {
            EXPECT_TRUE(has_header(r, "Connection: close")) << e.name;
            EXPECT_TRUE(has_header(r, "Content-Type: text/plain; charset=UTF-8")) << e.name;
            EXPECT_EQ(c.read_all(), "") << e.name << ": the connection ends after an error answer";
        }
    }
}

TEST(HttpServer, AnswersAndRefusals) {
    auto config = Server::make_config();
    config->max_body_size = 100;
    Server s(echo, config);
    const std::string big_head = "GET / HTTP/1.1\r\nX: " + std::string(65536, 'a') + "\r\n\r\n";
    // Exactly 65,536 bytes of head (blank lines before it count too).
    std::string exact = "GET / HTTP/1.1\r\nX: ";
    exact += std::string(65536 - exact.size() - 4, 'b') + "\r\n\r\n";
    run_table(s, {
        {"plain", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", "GET /a []"},
        {"blank lines first", "\r\n\r\nGET /b HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "GET /b []"},
        {"fourth piece ignored", "GET /c HTTP/1.1 extra\r\n\r\n", "HTTP/1.1 200 OK"},
        {"lower-case method kept", "get /d HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "get /d []"},
        {"HTTP/2.0 token", "GET /e HTTP/2.0\r\n\r\n", "HTTP/1.1 200 OK"},
        {"two pieces", "GET /\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request\n"},
        {"not HTTP", "GET / FTP/1.0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"header without colon", "GET / HTTP/1.1\r\nnocolon\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"end inside the head", "GET / HTTP/1.1\r\nA: b\r\n", "HTTP/1.1 400 Bad Request"},
        {"head one byte too big", big_head, "HTTP/1.1 431 Request Header Fields Too Large"},
        {"head of exactly 65536 bytes", exact, "HTTP/1.1 200 OK"},
        {"negative length", "POST / HTTP/1.1\r\nContent-Length: -3\r\n\r\nabc", "HTTP/1.1 400 Bad Request"},
        {"length with letters", "POST / HTTP/1.1\r\nContent-Length: 3x\r\n\r\nabc", "HTTP/1.1 400 Bad Request"},
        {"empty length", "POST / HTTP/1.1\r\nContent-Length: \r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"length above the limit", "POST / HTTP/1.1\r\nContent-Length: 101\r\n\r\n", "HTTP/1.1 413 Payload Too Large",
         "413 Payload Too Large\n"},
        {"length at the limit", "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'z'),
         "HTTP/1.1 200 OK"},
        {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1A;name=v\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nT: 1\r\n\r\n",
         "HTTP/1.1 200 OK", "POST / [abcdefghijklmnopqrstuvwxyz]"},
        {"chunk sum above the limit",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n64\r\n" + std::string(100, 'a') + "\r\n1\r\na\r\n0\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large"},
        {"chunk size not hex", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "HTTP/1.1 400 Bad Request"},
        {"chunk size line too long",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(1100, 'e') + "\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"body shorter than announced", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", "HTTP/1.1 400 Bad Request"},
        {"end before a request line", "\r\n", ""},
    });
}

// Framing that two readers could take apart differently is refused with 400
// and the connection closed, so no second request can hide in a body.
TEST(HttpServer, SmugglingTable) {
    Server s(echo);
    run_table(s, {
        {"both framings", "POST / HTTP/1.1\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"framings the other way", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"gzip before chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"chunked then identity", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"chunked with a letter more", "POST / HTTP/1.1\r\nTransfer-Encoding: xchunked\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"two encodings headers",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"chunk without CRLF", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcXY0\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"two different lengths", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
         "HTTP/1.1 400 Bad Request"},
        {"a list of lengths", "POST / HTTP/1.1\r\nContent-Length: 3, 3\r\n\r\nabc", "HTTP/1.1 400 Bad Request"},
        {"space before the colon", "POST / HTTP/1.1\r\nContent-Length : 3\r\n\r\nabc", "HTTP/1.1 400 Bad Request"},
        {"tab before the colon", "POST / HTTP/1.1\r\nTransfer-Encoding\t: chunked\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"folded line", "GET / HTTP/1.1\r\nA: b\r\n c: d\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        // A sign is no digit: a front server may read no length at all.
        {"length with plus", "POST / HTTP/1.1\r\nContent-Length: +3\r\n\r\nabc", "HTTP/1.1 400 Bad Request"},
        {"chunk size with plus", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n+3\r\nabc\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        // Some servers end a line at a bare CR or a value at a NUL.
        {"bare CR in a value", "GET / HTTP/1.1\r\nA: b\rContent-Length: 3\r\n\r\nabc", "HTTP/1.1 400 Bad Request"},
        {"bare CR before the line end", "GET / HTTP/1.1\r\nA: b\r\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"NUL in a value", std::string("GET / HTTP/1.1\r\nA: b\0c\r\n\r\n", 26), "HTTP/1.1 400 Bad Request"},
        // The same in a chunk's extension and in a trailer line.
        {"bare CR in a chunk extension",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;a\rb\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"NUL in a chunk extension",
         std::string("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;a\0b\r\nhello\r\n0\r\n\r\n", 66),
         "HTTP/1.1 400 Bad Request"},
        {"bare CR in a trailer",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nT: a\rb\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"bare CR alone as a trailer", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"NUL in a trailer",
         std::string("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nT: a\0b\r\n\r\n", 67),
         "HTTP/1.1 400 Bad Request"},
        {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        // Accepted: the same length twice, and the encoding in other case.
        {"the same length twice", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc",
         "HTTP/1.1 200 OK", "POST / [abc]"},
        {"Chunked in capitals", "POST / HTTP/1.1\r\nTransfer-Encoding: CHUNKED\r\n\r\n2\r\nok\r\n0\r\n\r\n",
         "HTTP/1.1 200 OK", "POST / [ok]"},
    });
}

// A path holding a raw control byte, or a NUL percent-encoded, is answered
// 400 before the handler (a route, a file lookup) sees it: a raw CR splits
// the head and a NUL names no file (it would cut a file name short and
// serve another). Other encoded control bytes reach the handler, as they
// would through the query; bytes above 0x7F and encoded printable bytes pass.
std::atomic<int> g_path_calls{0};
HttpResponse count_and_echo(const HttpRequest& r) {
    g_path_calls++;
    return echo(r);
}

TEST(HttpServer, ControlBytesInThePath) {
    Server s(count_and_echo);
    const std::string bad = "HTTP/1.1 400 Bad Request";
    const std::string ok = "HTTP/1.1 200 OK";
    const std::vector<Exchange> refused = {
        {"encoded NUL", "GET /static/a.txt%00.png HTTP/1.1\r\n\r\n", bad, "400 Bad Request\n"},
        {"raw NUL", std::string("GET /static/a.txt\0.png HTTP/1.1\r\n\r\n", 35), bad},
        {"raw CR before the version", "GET /a\rHTTP/1.1\r\n\r\n", bad},
        {"raw CR inside", "GET /a\rb HTTP/1.1\r\n\r\n", bad},
        {"raw escape", "GET /a\x1b[0m HTTP/1.1\r\n\r\n", bad},
        {"raw DEL", "GET /a\x7f HTTP/1.1\r\n\r\n", bad},
        {"encoded NUL before a query", "GET /a%00?x=1 HTTP/1.1\r\n\r\n", bad},
    };
    g_path_calls = 0;
    run_table(s, refused);
    EXPECT_EQ(g_path_calls.load(), 0) << "no refused request reached the handler";
    const std::vector<Exchange> served = {
        {"encoded CR", "GET /a%0db HTTP/1.1\r\n\r\n", ok, "GET /a%0db []"},
        {"encoded LF", "GET /a%0Ab HTTP/1.1\r\n\r\n", ok, "GET /a%0Ab []"},
        {"encoded CR LF", "GET /a%0d%0aSet-Cookie:x HTTP/1.1\r\n\r\n", ok, "GET /a%0d%0aSet-Cookie:x []"},
        {"encoded tab", "GET /a%09b HTTP/1.1\r\n\r\n", ok, "GET /a%09b []"},
        {"encoded escape", "GET /a%1B HTTP/1.1\r\n\r\n", ok, "GET /a%1B []"},
        {"encoded DEL", "GET /a%7f HTTP/1.1\r\n\r\n", ok, "GET /a%7f []"},
        {"encoded space", "GET /a%20b HTTP/1.1\r\n\r\n", ok, "GET /a%20b []"},
        {"UTF-8 bytes", "GET /caf%C3%A9 HTTP/1.1\r\n\r\n", ok},
        {"a NUL in the query is the script's", "GET /a?x=%00 HTTP/1.1\r\n\r\n", ok, "GET /a []"},
        {"tabs between the words", "GET\t/t\tHTTP/1.1\r\n\r\n", ok, "GET /t []"},
    };
    run_table(s, served);
    EXPECT_EQ(g_path_calls.load(), static_cast<int>(served.size()));
}

TEST(HttpServer, KeepAliveDecisions) {
    Server s(echo);
    struct Case {
        std::string version, connection;
        bool keep;
    } cases[] = {
        {"HTTP/1.1", "", true},
        {"HTTP/1.1", "close", false},
        {"HTTP/1.1", "Close", false},
        {"HTTP/1.1", "close, foo", false},  // tokens are split
        {"HTTP/1.1", "foo, close", false},
        {"HTTP/1.1", "keep-alive, foo", true},
        {"HTTP/1.0", "", false},
        {"HTTP/1.0", "Keep-Alive", true},
        {"HTTP/1.0", "keep-alive, foo", true},
        {"HTTP/1.0", "foo", false},
    };
    for (const Case& c : cases) {
        Client cl(s.port());
        std::string req = "GET / " + c.version + "\r\n";
        if (!c.connection.empty()) req += "Connection: " + c.connection + "\r\n";
        cl.send(req + "\r\n");
        std::string r = cl.read_response();
        std::string label = c.version + " [" + c.connection + "]";
        EXPECT_TRUE(has_header(r, c.keep ? "Connection: keep-alive" : "Connection: close")) << label;
        if (!c.keep) {
            EXPECT_EQ(cl.read_all(), "") << label;
        }
        if (c.keep) {
            cl.send("GET /again " + c.version + "\r\nConnection: close\r\n\r\n");
            EXPECT_EQ(body_of(cl.read_response()), "GET /again []") << label;
        }
    }
}

TEST(HttpServer, ThousandRequestsOnOneConnection) {
    Server s(echo);
    Client c(s.port());
    for (int i = 0; i < 1000; i++) {
        c.send("GET /" + std::to_string(i) + " HTTP/1.1\r\n\r\n");
        std::string r = c.read_response();
        ASSERT_EQ(body_of(r), "GET /" + std::to_string(i) + " []") << i;
        ASSERT_TRUE(has_header(r, i == 999 ? "Connection: close" : "Connection: keep-alive")) << i;
    }
    EXPECT_EQ(c.read_all(), "");
}

// A client that pipelines past the thousandth request has its next requests
// on their way when the server ends the connection after that answer: they
// must not turn the close into a reset that throws away answers the client
// has not read yet.
TEST(HttpServer, RequestsPipelinedPastTheThousandthCostNoAnswer) {
    char dir[] = "/tmp/tavun_pipelined_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    std::ofstream(std::string(dir) + "/small.txt") << "small file";
    auto config = Server::make_config();
    config->static_mounts.push_back({"/s/{name}", dir});
    Server s(echo, config);
    // A worker's answers, and the event loop's own (a static file).
    for (const bool file : {false, true}) {
        Client c(s.port(), 10000);
        // (A small window keeps most of the answers on the server's side.)
        const int small_buffer = 4096;
        ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small_buffer, sizeof small_buffer);
        auto requests = [&](int from, int to) {
            std::string r;
            for (int i = from; i < to; i++)
                r += "GET " + (file ? std::string("/s/small.txt") : "/" + std::to_string(i)) + " HTTP/1.1\r\n\r\n";
            return r;
        };
        c.send(requests(0, 1000));
        // The next ones come once the server has answered the first thousand.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        c.send(requests(1000, 1010));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::string all = c.read_all();
        size_t at = 0;
        int answers = 0;
        while ((at = all.find("HTTP/1.1 200 OK", at)) != std::string::npos) {
            answers++;
            at++;
        }
        EXPECT_EQ(answers, 1000) << (file ? "static file" : "worker");
        const std::string last = file ? "small file" : "GET /999 []";
        EXPECT_TRUE(all.ends_with(last)) << all.substr(all.size() > 200 ? all.size() - 200 : 0);
    }
    std::filesystem::remove_all(dir);
}

// A keep-alive connection goes back to the event loop after each answer and
// comes to a worker again for its next request: it keeps the peer's address
// it had, and a file body (its head held back until the file's bytes join
// it) arrives whole and at once, as does a head with an empty file after it.
TEST(HttpServer, KeptConnectionsKeepTheirPeerAndFileAnswers) {
    char dir[] = "/tmp/tavun_kept_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    std::string small(1000, '\0');
    for (size_t i = 0; i < small.size(); i++) small[i] = static_cast<char>('a' + i % 26);
    const std::string small_path = std::string(dir) + "/small", empty_path = std::string(dir) + "/empty";
    std::ofstream(small_path, std::ios::binary) << small;
    std::ofstream(empty_path, std::ios::binary).flush();
    Server s([&](const HttpRequest& r) {
        HttpResponse out;
        if (r.path == "/small" || r.path == "/empty") {
            const std::string& path = r.path == "/small" ? small_path : empty_path;
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            out.file = std::make_shared<FileBody>(fd, 0, r.path == "/small" ? small.size() : 0);
        } else {
            out.body = r.remote_addr;
        }
        return out;
    });
    Client c(s.port());
    ASSERT_TRUE(c.ok());
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ASSERT_EQ(::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&local), &len), 0);
    const std::string peer = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
    for (int round = 0; round < 3; round++) {
        c.send("GET /peer HTTP/1.1\r\n\r\n");
        EXPECT_EQ(body_of(c.read_response()), peer) << "round " << round;
        c.send("GET /small HTTP/1.1\r\n\r\n");
        std::string r = c.read_response();
        EXPECT_TRUE(has_header(r, "Content-Length: 1000")) << r;
        EXPECT_EQ(body_of(r), small) << "round " << round;
        c.send("GET /empty HTTP/1.1\r\n\r\n");
        r = c.read_response();
        EXPECT_EQ(status_line(r), "HTTP/1.1 200 OK") << "round " << round;
        EXPECT_TRUE(has_header(r, "Content-Length: 0")) << r;
        EXPECT_EQ(body_of(r), "");
    }
    std::filesystem::remove_all(dir);
}

// The connection handler on the test thread over a socket pair whose
// server end is non-blocking, as the event loop leaves it: a file body up
// to 16 KiB leaves with its head in one send, a larger one by sendfile
// after it; the bytes are the file's in both, and a file that is shorter
// than its length ends the connection after the head either way. (Every
// answer fits the pair's buffer, so the handler sends it all itself.)
TEST(HttpServer, SmallFileBodiesLeaveWithTheirHeadInOneWrite) {
    namespace work = tavun::support::work;
    char dir[] = "/tmp/tavun_onewrite_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    struct Case {
        size_t size;
        uint64_t claimed;  // the length the response announces
        const char* method;
        bool one_write;
    } cases[] = {
        {1024, 1024, "GET", true},
        {16384, 16384, "GET", true},
        {16385, 16385, "GET", false},
        {1024, 1024, "HEAD", true},
        {1000, 1024, "GET", false},  // shorter than announced
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.size) + " " + k.method + " claimed " + std::to_string(k.claimed));
        std::string content(k.size, '\0');
        for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<char>(i * 7 + i / 251);
        const std::string path = std::string(dir) + "/f";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        ASSERT_EQ(::fcntl(pair[0], F_SETFL, ::fcntl(pair[0], F_GETFL) | O_NONBLOCK), 0);
        RequestHandler handler = [&](const HttpRequest&) {
            HttpResponse out;
            out.file = std::make_shared<FileBody>(::open(path.c_str(), O_RDONLY | O_CLOEXEC), 0, k.claimed);
            return out;
        };
        ServerConfig config;
        std::string answer;
        std::thread reader([&] {
            char buf[65536];
            for (;;) {
                ssize_t n = ::recv(pair[1], buf, sizeof buf, 0);
                if (n <= 0) break;
                answer.append(buf, static_cast<size_t>(n));
            }
        });
        std::string request = std::string(k.method) + " /f HTTP/1.1\r\nConnection: close\r\n\r\n";
        uint64_t writes = work::of(work::HTTP_SOCKET_WRITES, [&] {
            OpenConnection open{pair[0], request, 0, "127.0.0.1:1", true, {}, false, {}, {}};
            EXPECT_FALSE(handle_connection(std::move(open), handler, config));
        });
        reader.join();
        ::close(pair[1]);
        const size_t head_end = answer.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos) << answer.substr(0, 200);
        EXPECT_NE(answer.find("Content-Length: " + std::to_string(k.claimed) + "\r\n"), std::string::npos);
        const std::string body = answer.substr(head_end + 4);
        if (std::string_view(k.method) == "HEAD") EXPECT_EQ(body, "");
        else if (k.claimed == k.size) EXPECT_TRUE(body == content) << body.size();
        else EXPECT_LE(body.size(), k.size);
        if (k.one_write) EXPECT_EQ(writes, 1u);
        else EXPECT_GE(writes, 2u);
    }
    std::filesystem::remove_all(dir);
}

// A client that reads a large file slowly holds no worker: with one worker,
// another client is answered while the file waits in the first one's
// socket; the file then arrives whole, the pipelined request sent behind it
// is answered after it, and the connection serves further requests (or
// closes when the request asked for it).
TEST(HttpServer, SlowFileReadersHoldNoWorker) {
    char dir[] = "/tmp/tavun_slowfile_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    std::string big(24u << 20, '\0');
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 31 + i / 4093);
    const std::string path = std::string(dir) + "/big";
    std::ofstream(path, std::ios::binary) << big;
    auto config = Server::make_config();
    config->workers = 1;
    Server s(
        [&](const HttpRequest& r) {
            HttpResponse out;
            if (r.path == "/big")
                out.file = std::make_shared<FileBody>(::open(path.c_str(), O_RDONLY | O_CLOEXEC), 0, big.size());
            else
                out.body = "small " + r.path;
            return out;
        },
        config);
    for (bool close : {false, true}) {
        SCOPED_TRACE(close ? "Connection: close" : "keep-alive");
        Client slow(s.port());
        ASSERT_TRUE(slow.ok());
        std::string second = close ? "" : "GET /after HTTP/1.1\r\n\r\n";
        slow.send(std::string("GET /big HTTP/1.1\r\n") + (close ? "Connection: close\r\n" : "") + "\r\n" + second);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Client other(s.port(), 1000);
        ASSERT_TRUE(other.ok());
        other.send("GET /other HTTP/1.1\r\n\r\n");
        EXPECT_EQ(body_of(other.read_response()), "small /other");
        // Read here rather than by read_response, which copies what it
        // holds at every piece; exactly the answer's bytes, so the next
        // answer is left to read_response.
        std::string r;
        size_t want = 0;
        for (;;) {
            size_t head = r.find("\r\n\r\n");
            if (head != std::string::npos) want = head + 4 + big.size();
            if (want && r.size() >= want) break;
            char buf[65536];
            size_t room = want ? std::min(sizeof buf, want - r.size()) : 4096;
            ssize_t n = ::recv(slow.fd(), buf, room, 0);
            if (n <= 0) break;
            r.append(buf, static_cast<size_t>(n));
        }
        EXPECT_TRUE(body_of(r) == big) << r.size();
        if (close) {
            EXPECT_TRUE(slow.closed_silently());
        } else {
            EXPECT_EQ(body_of(slow.read_response()), "small /after");
            slow.send("GET /again HTTP/1.1\r\n\r\n");
            EXPECT_EQ(body_of(slow.read_response()), "small /again");
        }
    }
    std::filesystem::remove_all(dir);
}

// A client that reads nothing of what it asked for until told: its
// receive window stays at its first size, so that most of an answer of
// 16 MiB stays with the server.
std::unique_ptr<Client> non_reader(uint16_t port) { return std::make_unique<Client>(port, 10000); }

// Exactly one answer with a body of `body_bytes` from `c` (a raw read: no
// copy of what arrived at each piece); the bytes that came, short of the
// whole answer when the server closed first.
std::string read_answer(Client& c, size_t body_bytes) {
    std::string r;
    size_t want = 0;
    for (;;) {
        size_t head = r.find("\r\n\r\n");
        if (!want && head != std::string::npos) want = head + 4 + body_bytes;
        if (want && r.size() >= want) break;
        char buf[65536];
        size_t room = want ? std::min(sizeof buf, want - r.size()) : 4096;
        ssize_t n = ::recv(c.fd(), buf, room, 0);
        if (n <= 0) break;
        r.append(buf, static_cast<size_t>(n));
    }
    return r;
}

// A route's answer that does not fit the socket's buffer is finished by the
// event loop as the client reads it, as a file is: with more clients than
// workers asking for 16 MiB and reading none of it, other requests are
// still answered at once (each worker waited out the 30 s write time-out
// before), and every answer arrives whole, then the request sent behind it.
// So too with a configured buffer budget below one answer: the run's budget
// is never less than one whole body, and a worker hands the loop what fits
// that, not the smaller figure (the one worker waited on its reader before).
TEST(HttpServer, SlowReadersOfRouteAnswersHoldNoWorker) {
    const std::string big = [] {
        std::string b(16u << 20, '\0');
        for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<char>(i * 31 + i / 4093);
        return b;
    }();
    struct Setting {
        const char* name;
        size_t workers;
        size_t slow;
        uint64_t budget;  // 0: the default
        uint64_t max_body;  // 0: the default (the budget holds one whole request at least)
    } settings[] = {
        {"default budget", 2, 3, 0, 0},
        {"budget of one request", 1, 1, 1u << 20, 0},
        // The answer goes out from a file of its own, not from the worker,
        // which held on to the reader for the write time-out.
        {"budget below one answer", 1, 2, 1u << 20, 4096},
    };
    for (const Setting& k : settings) {
        SCOPED_TRACE(k.name);
        auto config = Server::make_config();
        config->workers = k.workers;
        config->read_timeout_ms = 20000;
        if (k.budget) config->request_buffer_budget = k.budget;
        if (k.max_body) config->max_body_size = k.max_body;
        Server s(
            [&](const HttpRequest& r) {
                HttpResponse out;
                out.body = r.path == "/big" ? big : "small " + r.path;
                return out;
            },
            config);
        for (bool close : {false, true}) {
            SCOPED_TRACE(close ? "Connection: close" : "keep-alive");
            std::vector<std::unique_ptr<Client>> slow;
            for (size_t i = 0; i < k.slow; i++) {
                slow.push_back(non_reader(s.port()));
                ASSERT_TRUE(slow.back()->ok());
                slow.back()->send(std::string("GET /big HTTP/1.1\r\n") + (close ? "Connection: close\r\n" : "") + "\r\n" +
                                  (close ? "" : "GET /after HTTP/1.1\r\n\r\n"));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            // Probes that a held worker would leave unanswered for seconds.
            size_t blocked = 0;
            for (int i = 0; i < 4; i++) {
                Client probe(s.port(), http_test::PROBE_WAIT_MS);
                probe.send("GET /hello HTTP/1.1\r\nConnection: close\r\n\r\n");
                if (body_of(probe.read_response()) != "small /hello") blocked++;
            }
            EXPECT_EQ(blocked, 0u);
            for (auto& c : slow) {
                std::string r = read_answer(*c, big.size());
                EXPECT_EQ(status_line(r), "HTTP/1.1 200 OK");
                EXPECT_TRUE(body_of(r) == big) << r.size();
                if (close) {
                    EXPECT_TRUE(c->closed_silently());
                } else {
                    EXPECT_EQ(body_of(c->read_response()), "small /after");
                }
            }
        }
    }
}

// The rest of an answer the event loop holds counts in the run's buffer
// budget before its worker gives it: with six clients that read nothing of
// 16 MiB answers under a budget of about two of them, the bytes held never
// pass the budget (those that find no room in it go out from files of their
// own), and no client is cut short for it: a fast reader beside them and
// then each of them, reading at last, gets its answer whole.
TEST(HttpServer, RouteAnswersLeftToSendStayWithinTheBufferBudget) {
    const std::string big(16u << 20, 'b');
    auto config = Server::make_config();
    config->workers = 2;
    config->read_timeout_ms = 20000;
    constexpr uint64_t budget = 40u << 20;  // about two of these answers' rests
    config->request_buffer_budget = budget;
    auto stats = config->buffer_stats;
    Server s(
        [&](const HttpRequest&) {
            HttpResponse out;
            out.body = big;
            return out;
        },
        config);
    constexpr size_t crowd = 6;
    std::vector<std::unique_ptr<Client>> slow;
    for (size_t i = 0; i < crowd; i++) {
        slow.push_back(non_reader(s.port()));
        ASSERT_TRUE(slow.back()->ok());
        slow.back()->send("GET /big HTTP/1.1\r\n\r\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
        Client fast(s.port(), 5000);
        fast.send("GET /big HTTP/1.1\r\nConnection: close\r\n\r\n");
        std::string r = read_answer(fast, big.size());
        EXPECT_TRUE(body_of(r) == big) << r.size();
    }
    EXPECT_LE(stats->peak.load(), budget);
    size_t whole = 0;
    for (auto& c : slow)
        if (body_of(read_answer(*c, big.size())).size() == big.size()) whole++;
    EXPECT_EQ(whole, crowd);
    EXPECT_EQ(stats->shed.load(), 0u);
}

// The temporary folder of the process is `dir` while it lives (answers'
// rests go to unnamed files there), the one before it again after.
class TempFolderSet {
public:
    explicit TempFolderSet(const std::string& dir) {
        if (const char* t = std::getenv("TMPDIR")) before_ = t;
        ::setenv("TMPDIR", dir.c_str(), 1);
    }
    ~TempFolderSet() {
        if (before_) ::setenv("TMPDIR", before_->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }

private:
    std::optional<std::string> before_;
};

// The bytes of the files in `dir` the process holds open (the unnamed ones
// included), as the system counts them.
uint64_t open_file_bytes_in(const std::string& dir) {
    uint64_t total = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        if (ec || target.rfind(dir + "/", 0) != 0) continue;
        struct stat st {};
        if (::stat(e.path().c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_size);
    }
    return total;
}

// Answers' rests too large for the buffer budget go out from files of their
// own, whose bytes the spool's bound holds as the budget holds memory: with
// three clients that read nothing of 16 MiB answers under a bound of 16 MiB,
// the files the server keeps stay within it (the rests that find no room go
// out from their workers), another request is still answered, and every
// answer arrives whole once its client reads.
TEST(HttpServer, SpooledAnswersStayWithinTheirBound) {
    const std::string big(16u << 20, 's');
    char dir[] = "/tmp/tavun_spool_XXXXXX";
    ASSERT_TRUE(::mkdtemp(dir));
    {
        TempFolderSet tmp(dir);
        auto config = Server::make_config();
        config->workers = 4;
        config->read_timeout_ms = 20000;
        config->max_body_size = 1000;
        config->request_buffer_budget = 256u << 10;
        config->spool_budget = 16u << 20;
        auto stats = config->buffer_stats;
        Server s(
            [&](const HttpRequest& r) {
                HttpResponse out;
                out.body = r.path == "/big" ? big : "small " + r.path;
                return out;
            },
            config);
        std::vector<std::unique_ptr<Client>> slow;
        uint64_t most = 0;
        for (size_t i = 0; i < 3; i++) {
            slow.push_back(non_reader(s.port()));
            slow.back()->send("GET /big HTTP/1.1\r\nConnection: close\r\n\r\n");
            Client probe(s.port(), http_test::PROBE_WAIT_MS);
            probe.send("GET /hello HTTP/1.1\r\nConnection: close\r\n\r\n");
            EXPECT_EQ(body_of(probe.read_response()), "small /hello") << i;
            most = std::max(most, open_file_bytes_in(dir));
        }
        EXPECT_LE(most, 16u << 20);
        EXPECT_LE(stats->spooled.load(), 16u << 20);
        for (auto& c : slow) EXPECT_EQ(body_of(read_answer(*c, big.size())).size(), big.size());
        EXPECT_EQ(stats->shed.load(), 0u);
    }
    ::rmdir(dir);
}

// The output of a shell command.
std::string command_output(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// While it lives, no file the process writes grows past `bytes` (a write
// past it fails: SIGXFSZ ignored meanwhile), as in a folder that is full;
// 0: no change.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) : on_(bytes > 0) {
        if (!on_) return;
        ::getrlimit(RLIMIT_FSIZE, &before_);
        was_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = before_;
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        if (!on_) return;
        ::setrlimit(RLIMIT_FSIZE, &before_);
        std::signal(SIGXFSZ, was_);
    }

private:
    bool on_;
    rlimit before_{};
    void (*was_)(int) = SIG_DFL;
};

#if defined(TAVUN_TEST_BUILT_WITH_ASAN) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif

// An answer of any size reaches a client that keeps reading, whole, wherever
// its rest waits: in the event loop's memory (a rest under the budget, which
// the loop once counted at the whole answer's size), in a file of its own,
// or, when neither has room (past the spool's bound, or with no temporary
// folder to write to), written out by its worker as the socket drains. Each
// case is read by curl at a steady rate, with a client beside them that
// reads nothing, which is cut short once it has taken nothing for the write
// time-out. The defaults' cases (answers past 256 MiB) run at their size in
// a plain build, and at a sixteenth of it, with budget and bound to match,
// under the sanitizers, whose shadow memory a gigabyte's copies would fill.
TEST(HttpServer, LargeAnswersReachReadersThatKeepReading) {
    if (std::system("command -v curl > /dev/null 2>&1") != 0) {
        if (std::getenv("CI")) FAIL() << "curl is required in CI";
        GTEST_SKIP() << "curl not installed";
    }
    constexpr uint64_t MIB = 1u << 20;
    const uint64_t scale = SANITIZED ? 16 : 1;
    struct Case {
        const char* name;
        uint64_t budget;  // 0: the default (256 MiB, and the spool's bound with it)
        // No spool file can be written whole: the folder is gone, or full
        // (the process may write files of 1 MiB at most meanwhile).
        bool no_folder;
        bool full;
        uint64_t answer;
        size_t readers;
        const char* rate;
        uint64_t stalled;  // what the client that reads nothing asks for
    } cases[] = {
        {"a rest under the budget", 8 * MIB, false, false, 12 * MIB, 1, "20M", 12 * MIB},
        {"past the spool's bound, two readers", 0, false, false, 280 * MIB / scale, 2, "200M", 64 * MIB / scale},
        {"a gigabyte", 0, false, false, 1024 * MIB / scale, 1, "500M", 64 * MIB / scale},
        {"no spool folder", 8 * MIB, true, false, 64 * MIB, 1, "200M", 64 * MIB},
        {"a full spool folder", 8 * MIB, false, true, 64 * MIB, 1, "200M", 64 * MIB},
    };
    char dir[] = "/tmp/tavun_large_XXXXXX";
    ASSERT_TRUE(::mkdtemp(dir));
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TempFolderSet tmp(k.no_folder ? std::string(dir) + "/gone" : std::string(dir));
        FileSizeLimit full(k.full ? MIB : 0);
        auto config = Server::make_config();
        config->workers = 4;
        config->read_timeout_ms = 20000;
        config->write_timeout_ms = 2000;
        // (Small bodies: the budget is never below one whole request.)
        config->max_body_size = 1000;
        if (k.budget) config->request_buffer_budget = k.budget;
        if (!k.budget && scale > 1) {
            config->request_buffer_budget = 256 * MIB / scale;
            config->spool_budget = 256 * MIB / scale;
        }
        auto stats = config->buffer_stats;
        Server s(
            [](const HttpRequest& r) {
                HttpResponse out;
                const uint64_t kb = r.query.rfind("kb=", 0) == 0 ? std::stoull(r.query.substr(3)) : 1;
                out.body.assign(static_cast<size_t>(kb << 10), 'b');
                return out;
            },
            config);
        const std::string base = "http://127.0.0.1:" + std::to_string(s.port()) + "/big?kb=";
        auto stalled = non_reader(s.port());
        stalled->send("GET /big?kb=" + std::to_string(k.stalled >> 10) + " HTTP/1.1\r\nConnection: close\r\n\r\n");
        std::string command;
        for (size_t i = 0; i < k.readers; i++)
            command += "(r=$(curl -s -o /dev/null --max-time 120 --limit-rate " + std::string(k.rate) +
                       " -w '%{http_code} %{size_download}' '" + base + std::to_string(k.answer >> 10) +
                       "'); echo \"$r $?\") & ";
        command += "wait";
        const std::string out = command_output(command);
        const std::string whole = "200 " + std::to_string(k.answer) + " 0\n";
        size_t arrived = 0;
        for (size_t at = out.find(whole); at != std::string::npos; at = out.find(whole, at + 1)) arrived++;
        EXPECT_EQ(arrived, k.readers) << out;
        // The server lets go of the client that read nothing (nothing of
        // any answer held or spooled, no worker on it), which then finds
        // its answer cut short.
        EXPECT_TRUE(tavun_test::eventually([&] {
            return s.config().control->connection_count() == 0 && stats->held.load() == 0 &&
                   stats->spooled.load() == 0;
        }));
        EXPECT_LT(body_of(read_answer(*stalled, k.stalled)).size(), k.stalled);
    }
    ::rmdir(dir);
}

// A temporary folder (made from the mkdtemp pattern `dir`) for a static
// mount: big.bin, `big_bytes` of a pattern that does not repeat at a page's
// distance, and small.txt ("small file"). Gives big.bin's bytes.
std::string fill_static_folder(char* dir, size_t big_bytes) {
    if (!::mkdtemp(dir)) throw std::runtime_error("mkdtemp failed");
    std::string big(big_bytes, '\0');
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 31 + i / 4093);
    std::ofstream(std::string(dir) + "/big.bin", std::ios::binary) << big;
    std::ofstream(std::string(dir) + "/small.txt") << "small file";
    return big;
}
// Two workers, a 10 s read time-out and `dir` mounted at /s/{name}.
std::shared_ptr<ServerConfig> static_config(const char* dir) {
    auto config = Server::make_config();
    config->workers = 2;
    config->read_timeout_ms = 10000;
    config->static_mounts.push_back({"/s/{name}", dir});
    return config;
}

// A static mount's files are answered by the event loop: with every worker
// held in a handler, small and large files (and a range, HEAD, a missing
// file and pipelined requests) are still answered on plain connections,
// and a request that is no mount's waits for a worker. The handler never
// sees a mount's request.
TEST(HttpServer, StaticMountsAreAnsweredWithoutAWorker) {
    char dir[] = "/tmp/tavun_static_XXXXXX";
    const std::string big = fill_static_folder(dir, 3u << 20);
    auto config = static_config(dir);
    std::atomic<int> held{0}, seen_mount{0};
    std::atomic<bool> release{false};
    Server s(
        [&](const HttpRequest& r) {
            if (r.path.rfind("/s/", 0) == 0) seen_mount++;
            if (r.path == "/hold") {
                held++;
                while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            HttpResponse out;
            out.body = "handler " + r.path;
            return out;
        },
        config);
    std::vector<std::unique_ptr<Client>> holders;
    for (size_t i = 0; i < config->workers; i++) {
        holders.push_back(std::make_unique<Client>(s.port(), 10000));
        holders.back()->send("GET /hold HTTP/1.1\r\n\r\n");
    }
    while (held < static_cast<int>(config->workers)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    struct Case {
        const char* request;
        const char* status;
        std::string body;
    } cases[] = {
        {"GET /s/small.txt HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "small file"},
        {"GET /s/big.bin HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", big},
        {"GET /s/big.bin HTTP/1.1\r\nRange: bytes=-100\r\n\r\n", "HTTP/1.1 206 Partial Content", big.substr(big.size() - 100)},
        {"GET /s/big.bin HTTP/1.1\r\nRange: bytes=9000000-\r\n\r\n", "HTTP/1.1 416 Range Not Satisfiable",
         "416 Range Not Satisfiable"},
        {"GET /s/none.txt HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", "404 Not Found"},
    };
    Client c(s.port(), 10000);
    ASSERT_TRUE(c.ok());
    for (const Case& k : cases) {
        c.send(k.request);
        std::string answer = c.read_response();
        EXPECT_EQ(status_line(answer), k.status) << k.request;
        EXPECT_TRUE(body_of(answer) == k.body) << k.request << body_of(answer).size();
    }
    // Pipelined, the last one closing.
    c.send("HEAD /s/small.txt HTTP/1.1\r\n\r\nGET /s/small.txt HTTP/1.0\r\n\r\n");
    std::string both = c.read_all();
    EXPECT_TRUE(has_header(both, "Content-Length: 10")) << both;
    EXPECT_EQ(both.find("small file"), both.rfind("small file")) << "one body: none after HEAD";
    EXPECT_NE(both.find("Connection: close\r\n\r\nsmall file"), std::string::npos) << both;
    // Clients that hang up in the middle of a file the loop sends: the
    // process neither dies of SIGPIPE nor stops answering.
    for (int i = 0; i < 4; i++) {
        Client gone(s.port(), 10000);
        gone.send("GET /s/big.bin HTTP/1.1\r\n\r\n");
        char some[1000];
        ASSERT_GT(::recv(gone.fd(), some, sizeof some, 0), 0);
        ::shutdown(gone.fd(), SHUT_RDWR);  // unread bytes: the kernel answers the next ones with a reset
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Client after(s.port(), 10000);
    after.send("GET /s/small.txt HTTP/1.1\r\n\r\n");
    EXPECT_EQ(body_of(after.read_response()), "small file");
    // Another request waits for a worker.
    Client other(s.port(), 10000);
    other.send("GET /t HTTP/1.1\r\n\r\n");
    release = true;
    EXPECT_EQ(body_of(other.read_response()), "handler /t");
    for (auto& h : holders) EXPECT_EQ(body_of(h->read_response()), "handler /hold");
    EXPECT_EQ(seen_mount.load(), 0);
    std::filesystem::remove_all(dir);
}

// A mount's capture names a file of its own folder: one that decodes to a
// path ("..%2Fsecret.txt", "sub%2Fsmall.txt") or to ".." is no mount's, and
// goes to the handler, which judges it as any route's capture.
TEST(HttpServer, StaticMountsServeOnlyTheirOwnFolder) {
    char dir[] = "/tmp/tavun_static_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string pub = std::string(dir) + "/pub";
    ASSERT_EQ(::mkdir(pub.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((pub + "/sub").c_str(), 0700), 0);
    std::ofstream(std::string(dir) + "/secret.txt") << "secret";
    std::ofstream(pub + "/sub/small.txt") << "small file";
    std::ofstream(pub + "/small.txt") << "small file";
    auto config = static_config(pub.c_str());
    Server s(echo, config);
    for (const char* name : {"..%2Fsecret.txt", "..%2fsecret.txt", "%2e%2e%2Fsecret.txt", "sub%2Fsmall.txt",
                             "%2e%2e", ".."}) {
        Client c(s.port(), 10000);
        c.send(std::string("GET /s/") + name + " HTTP/1.1\r\nConnection: close\r\n\r\n");
        const std::string answer = c.read_all();
        EXPECT_EQ(body_of(answer), std::string("GET /s/") + name + " []") << answer;
    }
    Client c(s.port(), 10000);
    c.send("GET /s/small.txt HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(body_of(c.read_all()), "small file");
    std::filesystem::remove_all(dir);
}

// Static files on connections that close after their answer, as the loop
// takes them right after the accept: a request whose bytes come late (after
// the accept's wait for first bytes, or split across reads) is answered,
// and a large file sent to a reader that stalls and then drains arrives
// whole before the close (the last segment is pushed out by it).
TEST(HttpServer, StaticFilesOnConnectionsThatClose) {
    char dir[] = "/tmp/tavun_static_close_XXXXXX";
    // 300 KiB: through the 4 KiB receive window below, most of it still
    // waits on the server's side when the pipelined bytes come.
    const std::string big = fill_static_folder(dir, (300u << 10) + 123);
    auto config = static_config(dir);
    Server s(echo, config);
    struct Case {
        const char* name;
        const char* path;
        int wait_before_ms;  // before the request is sent
        int split_ms;        // >0: the request in two parts this far apart
        int stall_ms;        // before the answer is read
        const std::string* body;
        int more_after_ms = 0;  // >0: the client sends more bytes this long after its request
    };
    const std::string small = "small file";
    const Case cases[] = {
        {"at once", "/s/small.txt", 0, 0, 0, &small},
        {"after the accept's wait", "/s/small.txt", 1500, 0, 0, &small},
        {"split across reads", "/s/small.txt", 0, 150, 0, &small},
        {"large, read at once", "/s/big.bin", 0, 0, 0, &big},
        {"large, split across reads", "/s/big.bin", 0, 150, 0, &big},
        {"large, to a reader that stalls", "/s/big.bin", 0, 0, 400, &big},
        // A pipelined request behind the closing one, sent before the answer
        // is read: it must not turn the close into a reset that cuts the
        // answer short.
        {"large, more sent before reading", "/s/big.bin", 0, 0, 400, &big, 20},
    };
    for (const Case& k : cases) {
        Client c(s.port(), 10000);
        ASSERT_TRUE(c.ok()) << k.name;
        if (k.more_after_ms) {
            // (A small window keeps most of the answer on the server's side.)
            const int small_buffer = 4096;
            ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small_buffer, sizeof small_buffer);
        }
        if (k.wait_before_ms) std::this_thread::sleep_for(std::chrono::milliseconds(k.wait_before_ms));
        const std::string request = std::string("GET ") + k.path + " HTTP/1.1\r\nConnection: close\r\n\r\n";
        if (k.split_ms) {
            c.send(request.substr(0, 9));
            std::this_thread::sleep_for(std::chrono::milliseconds(k.split_ms));
            c.send(request.substr(9));
        } else {
            c.send(request);
        }
        if (k.more_after_ms) {
            std::this_thread::sleep_for(std::chrono::milliseconds(k.more_after_ms));
            c.send("GET /s/small.txt HTTP/1.1\r\n\r\n");
        }
        if (k.stall_ms) std::this_thread::sleep_for(std::chrono::milliseconds(k.stall_ms));
        const std::string answer = c.read_all();
        EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK") << k.name;
        EXPECT_TRUE(has_header(answer, "Connection: close")) << k.name;
        EXPECT_TRUE(body_of(answer) == *k.body) << k.name << ": " << body_of(answer).size() << " body bytes";
    }
    std::filesystem::remove_all(dir);
}

// A small static file's answer is kept by the event loop once the file has
// been unchanged for a while, and given again byte for byte as the first
// one; but never for a file that changed since: rewritten in place at once
// (same size, same inode, within the file clock's tick), replaced by
// another file, or removed; through a symbolic link, its target rewritten
// in another folder, or the link replaced by one to another file. A range
// is always read from the file.
TEST(HttpServer, SmallStaticFilesAreNeverServedStale) {
    char dir[] = "/tmp/tavun_static_cache_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/a.txt";
    std::ofstream(path) << "first version";
    char elsewhere[] = "/tmp/tavun_static_target_XXXXXX";
    ASSERT_NE(::mkdtemp(elsewhere), nullptr);
    const std::string target = std::string(elsewhere) + "/t.txt";
    const std::string link = std::string(dir) + "/link.txt";
    std::ofstream(target) << "target one";
    std::ofstream(target + "2") << "target two";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    // Old enough to be kept (its change time more than a second back).
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    auto config = Server::make_config();
    config->workers = 1;
    config->read_timeout_ms = 10000;  // the connection stays while the file ages
    config->static_mounts.push_back({"/s/{name}", dir});
    Server s(echo, config);
    Client c(s.port(), 5000);
    auto get = [&](const std::string& extra = "") {
        c.send("GET /s/a.txt HTTP/1.1\r\n" + extra + "\r\n");
        return c.read_response();
    };
    const std::string first = get();
    EXPECT_EQ(body_of(first), "first version");
    EXPECT_EQ(get(), first) << "the kept answer is the same bytes";
    c.send("HEAD /s/a.txt HTTP/1.1\r\n\r\n");
    std::string head;
    char ch;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(c.fd(), &ch, 1, 0) == 1) head += ch;
    EXPECT_EQ(head, first.substr(0, first.find("\r\n\r\n") + 4));
    EXPECT_EQ(body_of(get("Range: bytes=6-9\r\n")), "vers");
    {
        int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, "FIRST", 5, 0), 5);
        ::close(fd);
    }
    EXPECT_EQ(body_of(get()), "FIRST version") << "rewritten in place";
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    EXPECT_EQ(body_of(get()), "FIRST version");
    EXPECT_EQ(body_of(get()), "FIRST version");
    std::ofstream(path + ".new") << "other version";
    ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
    EXPECT_EQ(body_of(get()), "other version") << "replaced";
    ::unlink(path.c_str());
    EXPECT_EQ(status_line(get()), "HTTP/1.1 404 Not Found") << "removed";

    auto get_link = [&] {
        c.send("GET /s/link.txt HTTP/1.1\r\n\r\n");
        return body_of(c.read_response());
    };
    EXPECT_EQ(get_link(), "target one");
    EXPECT_EQ(get_link(), "target one");
    {
        int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, "TARGET", 6, 0), 6);
        ::close(fd);
    }
    EXPECT_EQ(get_link(), "TARGET one") << "the link's target rewritten in its own folder";
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    EXPECT_EQ(get_link(), "TARGET one");
    EXPECT_EQ(get_link(), "TARGET one");
    ASSERT_EQ(::symlink((target + "2").c_str(), (link + ".new").c_str()), 0);
    ASSERT_EQ(::rename((link + ".new").c_str(), link.c_str()), 0);
    EXPECT_EQ(get_link(), "target two") << "the link replaced";
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(elsewhere);
}

// A write through a shared mapping to a page written before changes no time
// of the file (nor sends a change notice): the kept answer of a small file
// still gives way to the new bytes, at most 100 ms after they were written.
TEST(HttpServer, SmallStaticFilesWrittenThroughAMappingAreSeen) {
    std::string dir = ::testing::TempDir() + "tavun_static_mapped_XXXXXX";
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    const std::string path = dir + "/m.txt";
    std::ofstream(path) << std::string(4096, 'a');
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char* map = static_cast<char*>(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(map, MAP_FAILED);
    map[0] = 'b';  // the page is written through the mapping once
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // old enough to be kept
    auto config = Server::make_config();
    config->workers = 1;
    config->static_mounts.push_back({"/s/{name}", dir});
    Server s(echo, config);
    Client c(s.port(), 5000);
    auto get = [&] {
        c.send("GET /s/m.txt HTTP/1.1\r\n\r\n");
        return body_of(c.read_response()).substr(0, 3);
    };
    EXPECT_EQ(get(), "baa");
    EXPECT_EQ(get(), "baa") << "kept";
    struct stat before, after;
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    map[1] = 'c';
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(get(), "bca") << "the mapped write is served; its times changed: "
                            << (before.st_mtim.tv_nsec != after.st_mtim.tv_nsec);
    ::munmap(map, 4096);
    ::close(fd);
    std::filesystem::remove_all(dir);
}

TEST(HttpServer, PipelinedRequestsAnsweredInOrder) {
    Server s(echo);
    Client c(s.port());
    c.send("GET /1 HTTP/1.1\r\n\r\nPOST /2 HTTP/1.1\r\nContent-Length: 2\r\n\r\nhiGET /3 HTTP/1.1\r\n\r\n"
           "HEAD /4 HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(body_of(c.read_response()), "GET /1 []");
    EXPECT_EQ(body_of(c.read_response()), "POST /2 [hi]");
    EXPECT_EQ(body_of(c.read_response()), "GET /3 []");
    // HEAD: the length of the body, and no body bytes.
    std::string rest = c.read_all();
    EXPECT_NE(rest.find("Content-Length: 10\r\n"), std::string::npos);
    EXPECT_EQ(body_of(rest), "");
}

// An error answer is followed by a lingering close: what the client still
// sends is read and dropped, so the answer is not lost to a reset.
TEST(HttpServer, ErrorAnswerSurvivesTheRestOfTheUpload) {
    auto config = Server::make_config();
    config->max_body_size = 10;
    Server s(echo, config);
    Client c(s.port());
    c.send("POST / HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n");
    c.send(std::string(1 << 20, 'x'));
    std::string r = c.read_all();
    EXPECT_EQ(status_line(r), "HTTP/1.1 413 Payload Too Large");
    EXPECT_EQ(body_of(r), "413 Payload Too Large\n");
}

// "Expect: 100-continue": the interim answer comes before any body byte is
// sent, and the final answer after the body; a body that would be refused
// gets the refusal at once instead; an HTTP/1.0 client or a request without
// a body gets no interim answer. curl, which asks for it on uploads above
// 1 MiB, receives it.
TEST(HttpServer, ExpectContinueIsAnsweredBeforeTheBody) {
    auto config = Server::make_config();
    config->max_body_size = 4u << 20;
    Server s(echo, config);
    {
        Client c(s.port());
        c.send("POST /up HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-Continue\r\n\r\n");
        char buf[64] = {};
        ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
        ASSERT_GT(n, 0) << "the interim answer came without the body";
        EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n");
        c.send("hello");
        EXPECT_EQ(body_of(c.read_response()), "POST /up [hello]");
        c.send("POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n");
        n = ::recv(c.fd(), buf, sizeof buf, 0);
        EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), "HTTP/1.1 100 Continue\r\n\r\n");
        c.send("2\r\nok\r\n0\r\n\r\n");
        EXPECT_EQ(body_of(c.read_response()), "POST /c [ok]");
    }
    struct Case {
        const char* name;
        std::string request;
        std::string status;
    } cases[] = {
        {"refused body", "POST / HTTP/1.1\r\nContent-Length: 99999999\r\nExpect: 100-continue\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large"},
        {"HTTP/1.0", "POST / HTTP/1.0\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\nab", "HTTP/1.1 200 OK"},
        {"no body", "GET / HTTP/1.1\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK"},
        {"body already sent",
         "POST / HTTP/1.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\nConnection: close\r\n\r\nab",
         "HTTP/1.1 200 OK"},
    };
    for (const Case& k : cases) {
        Client c(s.port());
        c.send(k.request);
        EXPECT_EQ(status_line(c.read_response()), k.status) << k.name << ": the first answer is the final one";
    }

    if (std::system("command -v curl > /dev/null 2>&1") != 0) {
        if (std::getenv("CI")) ADD_FAILURE() << "curl is required in CI";
        return;
    }
    char name[] = "/tmp/tavun_expect_XXXXXX";
    int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    std::string upload(2u << 20, 'u');
    ASSERT_EQ(::write(fd, upload.data(), upload.size()), static_cast<ssize_t>(upload.size()));
    ::close(fd);
    std::string command = "curl -s -v -o /dev/null -w '%{http_code} %{size_upload}' --data-binary @" + std::string(name) +
                          " http://127.0.0.1:" + std::to_string(s.port()) + "/up 2>&1";
    const std::string out = command_output(command);
    ::unlink(name);
    EXPECT_NE(out.find("> Expect: 100-continue"), std::string::npos) << out;
    EXPECT_NE(out.find("< HTTP/1.1 100 Continue"), std::string::npos) << out;
    EXPECT_NE(out.find("200 2097152"), std::string::npos) << out;
}

// An upgraded peer that is read and never answered, until it leaves or
// the server stops.
struct ParkedPeer : WsParked {
    std::shared_ptr<WsTransport> transport;
    std::shared_ptr<void> hold;
    int fd() const override { return transport->fd(); }
    bool readable() override {
        char buf[256];
        for (;;) {
            long n = transport->read(buf, sizeof buf, 0);
            if (n == WsTransport::NOTHING_YET) return true;
            if (n <= 0) break;
        }
        end(0);
        return false;
    }
    bool timer(Clock::time_point) override { return true; }
    void end(uint16_t) override {
        transport->shutdown();
        hold.reset();
    }
    Clock::time_point heard() const override { return {}; }
    Clock::time_point deadline() const override { return Clock::time_point::max(); }
};

// Slow and idle clients wait in the event loop, not on a worker: with as
// many of them as workers and one more (and time limits far above the hang
// bound), a normal request is still answered at once.
TEST(HttpServer, SlowClientsHoldNoWorker) {
    auto config = Server::make_config();
    config->read_timeout_ms = 20000;
    config->head_deadline_ms = 20000;
    config->body_deadline_ms = 20000;
    // A WebSocket session that waits for its peer until it leaves or the
    // server stops, parked in the run's session driver as a real session
    // waits for frames.
    config->websocket_routes = {"/ws"};
    config->websocket_upgrade = [](WsUpgrade& up) {
        std::shared_ptr<WsTransport> t = std::move(up.transport);
        up.activity.reset();
        if (!t->write_all("HTTP/1.1 101 Switching Protocols\r\n\r\n", 1000)) return;
        auto waiting = std::make_shared<ParkedPeer>();
        waiting->transport = t;
        waiting->hold = WsDriver::current_hold();
        ASSERT_NE(WsDriver::current(), nullptr);
        WsDriver::current()->park(waiting);
    };
    Server s(echo, config);
    const size_t crowd = config->workers + 1;
    struct Case {
        const char* name;
        std::string sent;      // what each slow client sends, then nothing more
        bool answered_first;   // it was a whole request: its answer is read first
    } cases[] = {
        {"slow heads", "GET /slow HTTP/1.1\r\nX-Slow: aaaa", false},
        {"slow bodies", "POST /slow HTTP/1.1\r\nContent-Length: 1000\r\n\r\nab", false},
        {"slow chunked bodies", "POST /slow HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc", false},
        {"idle keep-alive", "GET /first HTTP/1.1\r\n\r\n", true},
        {"idle before a byte", "", false},
        {"pipelined then a partial head", "GET /p HTTP/1.1\r\n\r\nGET /q HTTP/1.1\r\nX: b", true},
        {"idle WebSocket sessions", "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", false},
    };
    for (const Case& k : cases) {
        std::vector<std::unique_ptr<Client>> slow;
        for (size_t i = 0; i < crowd; i++) {
            slow.push_back(std::make_unique<Client>(s.port()));
            ASSERT_TRUE(slow.back()->ok());
            if (!k.sent.empty()) slow.back()->send(k.sent);
            if (k.sent.rfind("GET /ws ", 0) == 0) {
                std::string head;
                char ch;
                while (head.find("\r\n\r\n") == std::string::npos && ::recv(slow.back()->fd(), &ch, 1, 0) == 1)
                    head += ch;
                EXPECT_EQ(status_line(head), "HTTP/1.1 101 Switching Protocols") << k.name;
            }
            if (k.answered_first) {
                EXPECT_EQ(status_line(slow.back()->read_response()), "HTTP/1.1 200 OK") << k.name;
            }
        }
        auto start = std::chrono::steady_clock::now();
        Client normal(s.port(), 10000);
        normal.send("GET /normal HTTP/1.1\r\nConnection: close\r\n\r\n");
        std::string r = normal.read_response();
        EXPECT_EQ(body_of(r), "GET /normal []") << k.name;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << k.name;
    }
}

// The request bytes the event loops hold are bounded for the whole server
// (four loops here, one per worker):
// many uploads that send all but the end of a large body and stall make it
// refuse the slowest (503) instead of holding them all, and a fast upload
// still gets through meanwhile. The loop's own count of the bytes it holds
// (its buffers' capacity) is what is checked.
TEST(HttpServer, SlowLargeBodiesStayWithinTheBufferBudget) {
    auto config = Server::make_config();
    config->read_timeout_ms = 30000;
    config->head_deadline_ms = 30000;
    config->body_deadline_ms = 30000;
    constexpr size_t body = 1u << 20;
    constexpr uint64_t budget = 4u << 20;
    constexpr size_t crowd = 24;  // 24 MiB if all were held
    config->max_body_size = body;
    config->request_buffer_budget = budget;
    auto stats = config->buffer_stats;
    Server s([](const HttpRequest& r) {
        HttpResponse out;
        out.body = std::to_string(r.body.size());
        return out;
    }, config);
    const std::string head = "POST /up HTTP/1.1\r\nContent-Length: " + std::to_string(body) + "\r\n\r\n";
    std::vector<std::unique_ptr<Client>> slow;
    for (size_t i = 0; i < crowd; i++) {
        slow.push_back(std::make_unique<Client>(s.port(), 300));
        ASSERT_TRUE(slow.back()->ok());
        slow.back()->send(head + std::string(body - 100, 'x'));
    }
    // The stalled uploads' average rates fall while they wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
        Client fast(s.port(), 10000);
        fast.send(head + std::string(body, 'y'));
        std::string r = fast.read_response();
        EXPECT_EQ(status_line(r), "HTTP/1.1 200 OK");
        EXPECT_EQ(body_of(r), std::to_string(body));
    }
    // One read and a quarter of a body of growth past the budget at most.
    EXPECT_LE(stats->peak.load(), budget + 64 * 1024 + body / 4);
    EXPECT_LE(stats->held.load(), budget);
    size_t refused = 0, waiting = 0;
    for (auto& c : slow) {
        std::string r = c->read_response();
        if (r.empty()) waiting++;
        else if (status_line(r) == "HTTP/1.1 503 Service Unavailable") refused++;
    }
    EXPECT_EQ(refused + waiting, crowd);
    EXPECT_EQ(refused, stats->shed.load());
    // Uploads the other loops accepted went to the first one, where the
    // slowest of all of them is chosen.
    EXPECT_GT(stats->passed.load(), 0u);
    // The budget holds four such bodies (less their growth) at most.
    EXPECT_LE(waiting, budget / (body - 100));
    EXPECT_GE(refused, crowd - budget / (body - 100));
}

// What malloc has handed out and not had back, in all its arenas and its
// mapped chunks.
// Two workers, uploads of up to 2 MiB and 20 s for each of the time limits.
std::shared_ptr<ServerConfig> upload_config() {
    auto config = Server::make_config();
    config->workers = 2;
    config->read_timeout_ms = 20000;
    config->head_deadline_ms = 20000;
    config->body_deadline_ms = 20000;
    config->max_body_size = 2u << 20;
    return config;
}

uint64_t malloc_in_use() {
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// A request handed to a worker keeps counting in the run's buffer budget
// while it waits in the queue and while its worker holds its bytes and the
// body decoded from them: with both workers held in their handlers and
// more whole uploads arriving, what the server holds stays near the budget
// (the worker's copies were not counted: four times as much was held), the
// uploads past it refused. Bodies of 1-byte chunks (six bytes sent for one)
// and plain ones alike.
TEST(HttpServer, WorkersCopiesOfUploadsCountInTheBufferBudget) {
#if defined(TAVUN_TEST_BUILT_WITH_ASAN)
    GTEST_SKIP() << "AddressSanitizer's allocator answers mallinfo2 with nothing";
#endif
    constexpr uint64_t budget = 8u << 20;
    const std::string plain_body(2u << 20, 'p');
    std::string chunked_body;
    for (size_t i = 0; i < (384u << 10); i++) chunked_body += "1\r\nc\r\n";
    chunked_body += "0\r\n\r\n";
    struct Case {
        const char* name;
        std::string request;
    } cases[] = {
        {"1-byte chunks", "POST /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body},
        {"Content-Length", "POST /up HTTP/1.1\r\nContent-Length: " + std::to_string(plain_body.size()) + "\r\n\r\n" +
                               plain_body},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto config = upload_config();
        config->request_buffer_budget = budget;
        std::mutex lock;
        std::condition_variable cv;
        bool release = false;
        std::atomic<int> inside{0};
        Server s(
            [&](const HttpRequest& r) {
                inside++;
                std::unique_lock<std::mutex> g(lock);
                cv.wait(g, [&] { return release; });
                HttpResponse out;
                out.body = std::to_string(r.body.size());
                return out;
            },
            config);
        auto open_handlers = [&] {
            {
                std::lock_guard<std::mutex> g(lock);
                release = true;
            }
            cv.notify_all();
        };
        // The handlers are let go however the case ends (a failed assertion
        // included), before the server waits for its workers.
        struct Release {
            std::function<void()> go;
            ~Release() { go(); }
        } release_at_end{open_handlers};
        const uint64_t before = malloc_in_use();
        std::vector<std::unique_ptr<Client>> uploads;
        for (int i = 0; i < 2; i++) {
            uploads.push_back(std::make_unique<Client>(s.port(), 10000));
            uploads.back()->send(k.request);
        }
        // A sanitizer build takes seconds to read 384 Ki one-byte chunks.
        for (int i = 0; i < 12000 && inside.load() < 2; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(inside.load(), 2);
        for (int i = 0; i < 6; i++) {
            uploads.push_back(std::make_unique<Client>(s.port(), 10000));
            uploads.back()->send(k.request);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const uint64_t held = malloc_in_use() - before;
        // The budget, a read and a quarter of a body of growth for each of
        // the four loops, and some slack for everything else.
        EXPECT_LE(held, budget + (3u << 20)) << "held " << held;
        open_handlers();
        size_t answered = 0, refused = 0;
        for (auto& c : uploads) {
            std::string r = c->read_response();
            if (status_line(r) == "HTTP/1.1 200 OK") answered++;
            else if (status_line(r) == "HTTP/1.1 503 Service Unavailable") refused++;
        }
        EXPECT_GE(answered, 2u);
        EXPECT_GE(refused, 1u);
        EXPECT_EQ(answered + refused, uploads.size());
    }
}

// The process's resident bytes (/proc/self/statm).
uint64_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// The memory of a burst goes back to the system once the burst is over:
// with the allocator set as the runtime sets it (keeping freed memory), 96
// uploads of 1 MiB held at once and then answered left most of their
// buffers with the process for good; once they have closed, what the
// process holds is back near where it was before them.
TEST(HttpServer, MemoryOfABurstGoesBackOnceItIsOver) {
#if defined(TAVUN_TEST_BUILT_WITH_ASAN)
    GTEST_SKIP() << "AddressSanitizer's allocator keeps freed memory in quarantine";
#endif
    tavun::support::keep_freed_memory();
    auto config = upload_config();
    auto stats = config->buffer_stats;
    Server s(
        [](const HttpRequest& r) {
            HttpResponse out;
            out.body = std::to_string(r.body.size());
            return out;
        },
        config);
    constexpr size_t uploads = 96;
    std::string chunks;
    for (int i = 0; i < 64; i++) chunks += "4000\r\n" + std::string(0x4000, static_cast<char>('a' + i % 26)) + "\r\n";
    // (From memory given back: what earlier tests of the process freed would
    // serve the burst without a new page.)
    tavun::support::return_freed_memory();
    const uint64_t before = resident_bytes();
    std::vector<std::unique_ptr<Client>> clients;
    for (size_t i = 0; i < uploads; i++) {
        clients.push_back(std::make_unique<Client>(s.port(), 20000));
        clients.back()->send("POST /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks);
    }
    // Every upload buffered at once, all but its last chunk.
    for (int i = 0; i < 4000 && stats->held.load() < uploads * (1u << 20); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(stats->held.load(), uploads * (1u << 20));
    const uint64_t peak = resident_bytes();
    for (auto& c : clients) c->send("0\r\n\r\n");
    for (auto& c : clients) EXPECT_EQ(body_of(c->read_response()), std::to_string(64u * 0x4000));
    clients.clear();
    EXPECT_GE(peak - before, uploads * (1u << 18)) << "the burst held less than a quarter of its uploads";
    // Given back once the loop's sweeps have seen the burst over (a second
    // after a trim made while it was ending, at most); what stays is what
    // the allocator cannot give back (pages still partly in use), about a
    // quarter of the burst: three quarters stayed.
    const uint64_t bound = before + (peak - before) / 2;
    uint64_t after = resident_bytes();
    for (int i = 0; i < 2000 && after > bound; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        after = resident_bytes();
    }
    EXPECT_LE(after, bound) << "before " << before << ", at the peak " << peak << ", after " << after
                            << ", given back " << stats->trims.load() << " times";
}

// The open connections are bounded: past the limit the oldest idle one is
// closed to make room, and a newer idle one stays open.
TEST(HttpServer, OldestIdleConnectionMakesRoom) {
    auto config = Server::make_config();
    config->read_timeout_ms = 20000;
    config->max_connections = 6;
    Server s(echo, config);
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 6; i++) {
        idle.push_back(std::make_unique<Client>(s.port(), 3000));
        idle.back()->send("GET /" + std::to_string(i) + " HTTP/1.1\r\n\r\n");
        ASSERT_EQ(status_line(idle.back()->read_response()), "HTTP/1.1 200 OK");
    }
    // Every one of them back in the loop, idle.
    for (int i = 0; i < 500 && s.config().control->connection_count() > 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Client fresh(s.port());
    fresh.send("GET /fresh HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(body_of(fresh.read_response()), "GET /fresh []");
    EXPECT_TRUE(idle.front()->closed_silently()) << "the oldest idle connection was closed";
    idle.back()->send("GET /still HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(body_of(idle.back()->read_response()), "GET /still []") << "the newest idle one stays";
}

// A newcomer at the cap closes one connection at most: when the oldest idle
// connection's peer closes as the newcomer arrives, the read that finds its
// end frees the place the newcomer takes, and every other idle connection
// stays (another one was closed as well, nearly every time). One loop, so
// that what it holds is what the run counts.
TEST(HttpServer, APlaceThatFreesItselfAtTheCapIsTheRoomMade) {
    auto config = Server::make_config();
    config->workers = 1;
    config->read_timeout_ms = 20000;
    config->max_connections = 5;
    Server s(echo, config);
    for (int trial = 0; trial < 10; trial++) {
        SCOPED_TRACE(trial);
        std::vector<std::unique_ptr<Client>> idle;
        for (int i = 0; i < 5; i++) {
            idle.push_back(std::make_unique<Client>(s.port(), 5000));
            idle.back()->send("GET /" + std::to_string(i) + " HTTP/1.1\r\n\r\n");
            ASSERT_EQ(status_line(idle.back()->read_response()), "HTTP/1.1 200 OK");
        }
        ASSERT_TRUE(tavun_test::eventually([&] { return s.config().control->connection_count() == 0; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Client newcomer(s.port(), 5000);
        newcomer.send("GET /new HTTP/1.1\r\nConnection: close\r\n\r\n");
        idle.front().reset();
        EXPECT_EQ(body_of(newcomer.read_response()), "GET /new []");
        for (size_t i = 1; i < idle.size(); i++) {
            idle[i]->send("GET /still HTTP/1.1\r\nConnection: close\r\n\r\n");
            EXPECT_EQ(body_of(idle[i]->read_response()), "GET /still []") << i;
        }
        idle.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Peers that hold unfinished heads do not fill the cap for good: with
// every place taken by a head that never ends (each read by the server),
// each new request closes the oldest of them and is served; the newest
// heads stay and are answered once they end. The new requests stay open
// (their bodies wait behind a 100 Continue), so each one finds the cap
// full. (One loop: what it holds is what the run counts.)
TEST(HttpServer, OldestUnfinishedHeadMakesRoom) {
    auto config = Server::make_config();
    config->read_timeout_ms = 20000;
    config->head_deadline_ms = 20000;
    config->body_deadline_ms = 20000;
    config->max_connections = 8;
    config->workers = 1;
    auto stats = config->buffer_stats;
    Server s(echo, config);
    const std::string head = "GET /held HTTP/1.1\r\nX-Pad: " + std::string(1000, 'p') + "\r\n";
    std::vector<std::unique_ptr<Client>> held, fresh;
    for (size_t i = 0; i < 8; i++) {
        held.push_back(std::make_unique<Client>(s.port(), 3000));
        ASSERT_TRUE(held.back()->send(head));
        // Read by the server before the next one starts: they began in this
        // order.
        ASSERT_TRUE(tavun_test::eventually([&] { return stats->held.load() >= (i + 1) * head.size(); }));
    }
    for (size_t i = 0; i < 4; i++) {
        fresh.push_back(std::make_unique<Client>(s.port(), 3000));
        fresh.back()->send("POST /fresh HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n");
        EXPECT_EQ(status_line(fresh.back()->read_response()), "HTTP/1.1 100 Continue") << i;
        EXPECT_TRUE(held[i]->closed_silently()) << "unfinished head " << i;
    }
    for (size_t i = 0; i < fresh.size(); i++) {
        fresh[i]->send("x");
        EXPECT_EQ(body_of(fresh[i]->read_response()), "POST /fresh [x]") << "new request " << i;
    }
    for (size_t i = 4; i < held.size(); i++) {
        held[i]->send("Connection: close\r\n\r\n");
        EXPECT_EQ(body_of(held[i]->read_response()), "GET /held []") << "unfinished head " << i;
    }
}

// Unfinished heads count in the buffer budget and give way with the rest,
// however little each holds: eight heads of 60,000 bytes that never end
// (below the 64 KiB of a read, which alone was never given up) under a
// budget of 224 KiB, and the longest stalled are answered 503 as each new
// one passes it, so what is held stays within it; the newest are answered
// once they end. A head counts as its buffer, which grows by a quarter of
// what it held when more of it arrives, so a head read in pieces holds up
// to a quarter more than its bytes: the budget holds three heads however
// they were read, and never four. Each head comes in one send (read as the
// system delivers it), or in two, the first 30,000 bytes read before the
// rest is sent.
TEST(HttpServer, UnfinishedHeadsStayWithinTheBufferBudget) {
    const std::string head = "GET /held HTTP/1.1\r\nX-Pad: " + std::string(60000, 'p') + "\r\n";
    constexpr size_t HELD = 3;
    for (size_t first : {head.size(), size_t{30000}}) {
        auto config = Server::make_config();
        config->read_timeout_ms = 20000;
        config->head_deadline_ms = 20000;
        config->request_buffer_budget = 224u << 10;
        config->max_body_size = 1000;  // (the budget holds one whole request at least)
        config->workers = 1;
        ASSERT_GE(config->request_buffer_budget, HELD * (head.size() + head.size() / 4));
        ASSERT_LT(config->request_buffer_budget, (HELD + 1) * head.size());
        auto stats = config->buffer_stats;
        Server s(echo, config);
        std::vector<std::unique_ptr<Client>> held;
        for (size_t i = 0; i < 8; i++) {
            const uint64_t before = stats->held.load(), shed = stats->shed.load();
            held.push_back(std::make_unique<Client>(s.port(), 5000));
            ASSERT_TRUE(held.back()->send(head.substr(0, first)));
            if (first < head.size()) {
                ASSERT_TRUE(tavun_test::eventually(
                    [&] { return stats->held.load() >= before + first || stats->shed.load() > shed; }));
                ASSERT_TRUE(held.back()->send(head.substr(first)));
            }
            // Read by the server (and the budget looked at) before the next.
            ASSERT_TRUE(tavun_test::eventually(
                [&] { return stats->held.load() >= before + head.size() || stats->shed.load() > shed; }));
        }
        // (The last one given up right after its reader's count grew.)
        EXPECT_TRUE(tavun_test::eventually([&] { return stats->held.load() <= config->request_buffer_budget; }))
            << stats->held.load();
        for (size_t i = 0; i < held.size() - HELD; i++)
            EXPECT_EQ(status_line(held[i]->read_response()), "HTTP/1.1 503 Service Unavailable")
                << "head " << i << ", first read " << first;
        for (size_t i = held.size() - HELD; i < held.size(); i++) {
            held[i]->send("Connection: close\r\n\r\n");
            EXPECT_EQ(body_of(held[i]->read_response()), "GET /held []") << "head " << i << ", first read " << first;
        }
    }
}

// Out of memory, what the buffer budget holds gives way before a script's
// allocation: with uploads that never end holding most of what the address
// space allows, a request whose handler makes a string larger than what is
// left is answered, the uploads refused (503) to make the room, and the
// server goes on serving (the failed allocation ended the process before).
// (In a child with its address space limited: not under the sanitizers,
// whose shadow memory such a limit breaks and whose children cannot start
// threads.)
TEST(HttpServer, OutOfMemoryTheBufferBudgetGivesWayFirst) {
    if (SANITIZED || !tavun_test::forked_child_may_start_threads()) GTEST_SKIP() << "an address-space limit";
    tavun_test::ChildEnd end = tavun_test::run_in_child([] {
        auto config = Server::make_config();
        config->workers = 2;
        config->read_timeout_ms = 60000;
        config->body_deadline_ms = 60000;
        config->request_buffer_budget = 192u << 20;
        auto stats = config->buffer_stats;
        Server s(
            [](const HttpRequest& r) {
                HttpResponse out;
                if (r.query.rfind("mb=", 0) == 0) {
                    const uint64_t bytes = std::stoull(r.query.substr(3)) << 20;
                    char* into = nullptr;
                    tavun::value::string_of_length(bytes, &into);
                    std::memset(into, 's', bytes);
                    out.body = "made " + std::to_string(bytes >> 20);
                } else {
                    out.body = "small " + r.path;
                }
                return out;
            },
            config);
        const std::string head = "POST /up HTTP/1.1\r\nContent-Length: " + std::to_string(16u << 20) + "\r\n\r\n";
        const std::string part(14u << 20, 'u');
        std::vector<std::unique_ptr<Client>> uploads;
        for (int i = 0; i < 10; i++) {
            uploads.push_back(std::make_unique<Client>(s.port(), 20000));
            uploads.back()->send(head + part);
        }
        if (!tavun_test::eventually([&] { return stats->held.load() >= (130u << 20); })) {
            std::fprintf(stderr, "uploads not held: %llu\n", static_cast<unsigned long long>(stats->held.load()));
            _exit(2);
        }
        tavun_test::limit_address_space(size_t{64} << 20);
        for (const char* path : {"/make?mb=120", "/hello", "/after"}) {
            Client c(s.port(), 20000);
            c.send(std::string("GET ") + path + " HTTP/1.1\r\nConnection: close\r\n\r\n");
            std::fprintf(stderr, "%s: %s\n", path, body_of(c.read_response()).c_str());
        }
        size_t refused = 0;
        for (auto& u : uploads)
            if (status_line(u->read_response()) == "HTTP/1.1 503 Service Unavailable") refused++;
        std::fprintf(stderr, "refused %zu\n", refused);
        std::fflush(stderr);
        _exit(0);
    });
    EXPECT_TRUE(end.exited) << end.signal << "\n" << end.err;
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_EQ(end.err.find("memory allocation failed"), std::string::npos) << end.err;
    EXPECT_NE(end.err.find("/make?mb=120: made 120\n/hello: small /hello\n/after: small /after\n"), std::string::npos)
        << end.err;
    EXPECT_NE(end.err.find("refused "), std::string::npos) << end.err;
    EXPECT_EQ(end.err.find("refused 0\n"), std::string::npos) << end.err;
}

// A run raises the soft descriptor limit to the hard one: at the common
// 1,024 the connection cap would be a few hundred.
TEST(HttpServer, ARunRaisesTheDescriptorLimit) {
    if (!tavun_test::forked_child_may_start_threads()) GTEST_SKIP() << "the child's server starts threads";
    tavun_test::ChildEnd end = tavun_test::run_in_child(
        [] {
            rlimit files{};
            ::getrlimit(RLIMIT_NOFILE, &files);
            if (files.rlim_max != RLIM_INFINITY && files.rlim_max <= 512) {
                std::fprintf(stderr, "hard limit %llu\n", static_cast<unsigned long long>(files.rlim_max));
                std::_Exit(0);
            }
            files.rlim_cur = 512;
            ::setrlimit(RLIMIT_NOFILE, &files);
            {
                Server s(echo);
            }
            rlimit after{};
            ::getrlimit(RLIMIT_NOFILE, &after);
            std::fprintf(stderr, "raised:%d\n", after.rlim_cur > 512 && (after.rlim_cur == files.rlim_max ||
                                                                         files.rlim_max == RLIM_INFINITY));
            std::_Exit(0);
        },
        2);
    ASSERT_TRUE(end.exited) << end.err;
    if (end.err.rfind("hard limit ", 0) == 0) GTEST_SKIP() << end.err;
    EXPECT_NE(end.err.find("raised:1\n"), std::string::npos) << end.err;
}

// The event loops of a run (one per worker) share the cap: connections
// spread over the loops, and at the cap the oldest idle connection of all
// of them is closed, whichever loop holds it and whichever accepted the
// new one, in the order they went idle.
TEST(HttpServer, SeveralLoopsShareTheConnectionCap) {
    auto config = Server::make_config();
    config->read_timeout_ms = 20000;
    config->max_connections = 8;
    config->workers = 4;
    auto stats = config->buffer_stats;
    Server s(echo, config);
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 8; i++) {
        idle.push_back(std::make_unique<Client>(s.port(), 3000));
        idle.back()->send("GET /" + std::to_string(i) + " HTTP/1.1\r\n\r\n");
        ASSERT_EQ(status_line(idle.back()->read_response()), "HTTP/1.1 200 OK");
        // Back in its loop, idle, before the next one starts.
        for (int t = 0; t < 500 && s.config().control->connection_count() > 0; t++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GT(stats->passed.load(), 0u) << "every connection stayed on the loop that accepted it";
    // Each newcomer, kept open, makes room by closing the oldest idle one.
    std::vector<std::unique_ptr<Client>> fresh;
    for (int i = 0; i < 4; i++) {
        fresh.push_back(std::make_unique<Client>(s.port(), 3000));
        fresh.back()->send("GET /fresh HTTP/1.1\r\n\r\n");
        EXPECT_EQ(body_of(fresh.back()->read_response()), "GET /fresh []");
        EXPECT_TRUE(idle[static_cast<size_t>(i)]->closed_silently()) << "idle connection " << i;
    }
    for (size_t i = 4; i < idle.size(); i++) {
        idle[i]->send("GET /still HTTP/1.1\r\n\r\n");
        EXPECT_EQ(body_of(idle[i]->read_response()), "GET /still []") << "idle connection " << i;
    }
    for (auto& f : fresh) {
        f->send("GET /again HTTP/1.1\r\n\r\n");
        EXPECT_EQ(body_of(f->read_response()), "GET /again []");
    }
}

// A connection costs the server one descriptor, its socket, whether it
// waits in a loop or a worker serves it (a duplicate for the stop made it
// two, and the cap a run derives from the descriptor limit half as high):
// two requests held in their handlers and three idle connections beside
// them add ten sockets to the process, the clients' five included.
TEST(HttpServer, AConnectionCostsOneDescriptor) {
    auto config = Server::make_config();
    config->workers = 2;
    config->read_timeout_ms = 20000;
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> holding{0};
    Server s(
        [&](const HttpRequest& r) {
            if (r.path == "/hold") {
                holding++;
                std::unique_lock<std::mutex> g(m);
                cv.wait(g, [&] { return release; });
            }
            return echo(r);
        },
        config);
    // (Sockets only: the loops' own descriptors may still be in the making
    // as the run starts.)
    auto sockets = [] {
        size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            if (std::filesystem::read_symlink(e.path(), ec).string().rfind("socket:", 0) == 0) n++;
        }
        return n;
    };
    const size_t before = sockets();
    std::vector<std::unique_ptr<Client>> idle, held;
    for (int i = 0; i < 3; i++) {
        idle.push_back(std::make_unique<Client>(s.port(), 5000));
        idle.back()->send("GET /idle HTTP/1.1\r\n\r\n");
        ASSERT_EQ(body_of(idle.back()->read_response()), "GET /idle []");
    }
    for (int i = 0; i < 2; i++) {
        held.push_back(std::make_unique<Client>(s.port(), 5000));
        held.back()->send("GET /hold HTTP/1.1\r\n\r\n");
    }
    ASSERT_TRUE(tavun_test::eventually([&] { return holding.load() == 2; }));
    EXPECT_EQ(sockets() - before, 10u);
    {
        std::lock_guard<std::mutex> g(m);
        release = true;
    }
    cv.notify_all();
    for (auto& c : held) EXPECT_EQ(body_of(c->read_response()), "GET /hold []");
}

// Peers that open a connection again as soon as the server closes it, each
// sending a head that never ends, do not push the open connections past
// the cap: with four loops, a cap of 32 and 320 such peers, each newcomer
// takes the place of the oldest head, whichever loop holds it, and every
// request of another client is answered while they go on.
TEST(HttpServer, ReconnectingHeadsLeaveRoomForRequests) {
    auto config = Server::make_config();
    config->read_timeout_ms = 20000;
    config->head_deadline_ms = 20000;
    config->max_connections = 32;
    config->workers = 4;
    Server s(echo, config);
    const std::string head = "GET /held HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(60, 'p');
    std::atomic<bool> done{false};
    std::atomic<uint64_t> reopened{0};
    std::thread flood([&] {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(s.port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        auto open_one = [&] {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd >= 0) ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            return fd;
        };
        std::vector<pollfd> peers(320);
        std::vector<bool> sent(peers.size(), false);
        for (pollfd& p : peers) p = {open_one(), POLLOUT, 0};
        while (!done.load()) {
            if (::poll(peers.data(), peers.size(), 50) <= 0) continue;
            for (size_t i = 0; i < peers.size(); i++) {
                pollfd& p = peers[i];
                if (!p.revents) continue;
                bool again = p.revents & (POLLERR | POLLHUP);
                if (!again && !sent[i] && (p.revents & POLLOUT)) {
                    again = ::send(p.fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size());
                    sent[i] = true;
                    p.events = POLLIN;
                } else if (!again && (p.revents & POLLIN)) {
                    char buf[512];
                    again = ::recv(p.fd, buf, sizeof buf, 0) <= 0;
                }
                if (!again) continue;
                ::close(p.fd);
                p = {open_one(), POLLOUT, 0};
                sent[i] = false;
                reopened.fetch_add(1);
            }
        }
        for (pollfd& p : peers) ::close(p.fd);
    });
    ASSERT_TRUE(tavun_test::eventually([&] { return reopened.load() >= 1000; }));
    // A probe whose request had not come when 32 newer connections had
    // taken places is the oldest unfinished head and goes: on a loaded
    // machine its thread may sleep that long between its connect and its
    // send. Each probe therefore has three tries; before the cap held, the
    // flood reset nearly every try.
    int answered = 0, retried = 0;
    for (int i = 0; i < 40; i++) {
        for (int attempt = 0; attempt < 3; attempt++) {
            Client c(s.port(), 10000);
            c.send("GET /hello HTTP/1.1\r\nConnection: close\r\n\r\n");
            if (body_of(c.read_response()) == "GET /hello []") {
                answered++;
                break;
            }
            retried++;
        }
    }
    const uint64_t during = reopened.load();
    done = true;
    flood.join();
    EXPECT_EQ(answered, 40) << during << " heads opened again meanwhile, " << retried << " tries again";
}

// The connection cap a run derives from the descriptor limit leaves room
// for the descriptors the server needs beside its connections: with a
// hundred held by the program before it serves and WebSocket upgrades one
// after another, every one kept open, far past the cap, each upgrade is
// answered (the session heard from the longest ago making room) and no
// accept runs out of descriptors. (With the room a fixed 64 they ran out
// once some 140 sessions were open.)
TEST(HttpServer, DerivedConnectionCapLeavesRoomForTheServersOwnDescriptors) {
    if (!tavun_test::forked_child_may_start_threads()) GTEST_SKIP() << "the child's server starts threads";
    constexpr int upgrades = 300;
    tavun_test::ChildEnd end = tavun_test::run_in_child(
        [] {
            std::vector<int> files;
            for (int i = 0; i < 100; i++) files.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            const int listener = bind_tcp("127.0.0.1", 0);
            const uint16_t port = port_of(listener);
            int results[2];
            if (::pipe(results) != 0) std::_Exit(2);
            // The clients, in a process of their own (forked while this one
            // has no other thread): how many upgrades were answered, ending
            // after three in a row that were not.
            if (::fork() == 0) {
                ::close(results[0]);
                std::vector<std::unique_ptr<Client>> open;
                int answered = 0, missed = 0;
                for (int i = 0; i < upgrades && missed < 3; i++) {
                    auto c = std::make_unique<Client>(port, 3000);
                    c->send("GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
                    std::string head;
                    char ch;
                    while (head.find("\r\n\r\n") == std::string::npos && ::recv(c->fd(), &ch, 1, 0) == 1) head += ch;
                    if (head.rfind("HTTP/1.1 101", 0) == 0) {
                        answered++;
                        missed = 0;
                    } else {
                        missed++;
                    }
                    open.push_back(std::move(c));
                }
                const std::string line = std::to_string(answered);
                [[maybe_unused]] ssize_t n = ::write(results[1], line.data(), line.size());
                std::_Exit(0);
            }
            ::close(results[1]);
            int highest = 0;
            for (int fd = 0; fd < 4096; fd++)
                if (::fcntl(fd, F_GETFD) >= 0) highest = fd;
            // (The hard limit too: a run raises the soft one to it.)
            rlimit files_limit{};
            ::getrlimit(RLIMIT_NOFILE, &files_limit);
            files_limit.rlim_cur = static_cast<rlim_t>(highest + 1 + 300);
            files_limit.rlim_max = files_limit.rlim_cur;
            ::setrlimit(RLIMIT_NOFILE, &files_limit);
            auto config = Server::make_config();
            config->read_timeout_ms = 20000;
            config->websocket_routes = {"/ws"};
            config->websocket_upgrade = [](WsUpgrade& up) {
                std::shared_ptr<WsTransport> t = std::move(up.transport);
                up.activity.reset();
                if (!t->write_all("HTTP/1.1 101 Switching Protocols\r\n\r\n", 1000)) return;
                auto waiting = std::make_shared<ParkedPeer>();
                waiting->transport = t;
                waiting->hold = WsDriver::current_hold();
                if (WsDriver* d = WsDriver::current()) d->park(waiting);
            };
            std::thread server([&] { serve(listener, echo, config, nullptr, 0); });
            std::string answered;
            char buf[64];
            for (ssize_t n; (n = ::read(results[0], buf, sizeof buf)) > 0;) answered.append(buf, static_cast<size_t>(n));
            ::wait(nullptr);
            config->control->request_stop();
            server.join();
            std::fprintf(stderr, "answered:%s\n", answered.c_str());
            std::fflush(stderr);
            std::_Exit(0);
        },
        2);
    ASSERT_TRUE(end.exited) << end.err;
    EXPECT_NE(end.err.find("answered:" + std::to_string(upgrades) + "\n"), std::string::npos) << end.err.substr(0, 2000);
    EXPECT_EQ(end.err.find("accept failed: "), std::string::npos) << end.err.substr(0, 2000);
}

TEST(HttpServer, TimeOutsAndDeadlines) {
    auto config = Server::make_config();
    config->read_timeout_ms = 300;
    config->head_deadline_ms = 800;
    config->body_deadline_ms = 800;
    Server s(echo, config);
    {
        // Nothing sent: closed without a byte after the read time-out.
        Client c(s.port());
        EXPECT_TRUE(c.closed_silently());
    }
    {
        // Part of a line, then silence: 408.
        Client c(s.port());
        c.send("GET / HT");
        EXPECT_EQ(status_line(c.read_all()), "HTTP/1.1 408 Request Timeout");
    }
    {
        // One byte every 100 ms keeps every read inside its time-out, but
        // the head's deadline ends it: the answer comes while the client
        // is still sending (the whole head would take 6 s).
        Client c(s.port());
        std::string head = "GET / HTTP/1.1\r\nX-Slow: " + std::string(40, 'a');
        size_t sent = 0;
        for (char ch : head) {
            if (!c.send(std::string(1, ch))) break;
            sent++;
            pollfd p{c.fd(), POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) break;
        }
        EXPECT_LT(sent, head.size());
        EXPECT_EQ(status_line(c.read_all()), "HTTP/1.1 408 Request Timeout");
    }
    {
        // The same for a body.
        Client c(s.port());
        c.send("POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n");
        int sent = 0;
        for (; sent < 60; sent++) {
            if (!c.send("a")) break;
            pollfd p{c.fd(), POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) break;
        }
        EXPECT_LT(sent, 60);
        EXPECT_EQ(status_line(c.read_all()), "HTTP/1.1 408 Request Timeout");
    }
    {
        // A keep-alive connection left idle is closed without a byte.
        Client c(s.port());
        c.send("GET / HTTP/1.1\r\n\r\n");
        EXPECT_EQ(status_line(c.read_response()), "HTTP/1.1 200 OK");
        EXPECT_TRUE(c.closed_silently());
    }
}

TEST(HttpServer, WebSocketRouteWithoutUpgradeIs426) {
    auto config = Server::make_config();
    config->websocket_routes = {"/ws/{room}"};
    std::atomic<int> upgraded{0};
    std::string room;
    config->websocket_upgrade = [&](WsUpgrade& up) {
        room = up.captures.at(0).value;
        upgraded++;
    };
    Server s(echo, config);
    {
        Client c(s.port());
        c.send("GET /ws/a HTTP/1.1\r\n\r\n");
        std::string r = c.read_all();
        EXPECT_EQ(status_line(r), "HTTP/1.1 426 Unknown");
        EXPECT_TRUE(has_header(r, "Upgrade: websocket"));
        EXPECT_EQ(body_of(r), "426 Unknown\n");
    }
    {
        // Another method without the upgrade headers too: the path is the
        // WebSocket route's.
        Client c(s.port());
        c.send("POST /ws/a HTTP/1.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        std::string r = c.read_all();
        EXPECT_EQ(status_line(r), "HTTP/1.1 426 Unknown");
        EXPECT_TRUE(has_header(r, "Upgrade: websocket"));
    }
    {
        Client c(s.port());
        c.send("GET /ws/lobby HTTP/1.1\r\nUpgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\n\r\n");
        c.read_all();
        EXPECT_EQ(upgraded.load(), 1);
        EXPECT_EQ(room, "lobby");
    }
    {
        Client c(s.port());
        c.send("GET /other HTTP/1.1\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(status_line(c.read_all()), "HTTP/1.1 200 OK");
    }
}

// A stop ends an idle keep-alive connection at once (the server's read
// time-out and the client's are far longer, so only the stop can have
// closed it), lets a request in progress finish (answered with Connection:
// close), and the same Control serves again afterwards.
TEST(HttpServer, StopIdleAndBusyConnectionsThenRestart) {
    auto config = Server::make_config();
    config->read_timeout_ms = 120000;
    std::atomic<bool> in_slow{false};
    auto handler = [&](const HttpRequest& r) {
        if (r.path == "/slow") {
            in_slow = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        return echo(r);
    };
    for (int round = 0; round < 3; round++) {
        auto s = std::make_unique<Server>(handler, config);
        Client idle(s->port(), 60000);
        idle.send("GET /first HTTP/1.1\r\n\r\n");
        ASSERT_EQ(status_line(idle.read_response()), "HTTP/1.1 200 OK");
        Client busy(s->port());
        busy.send("GET /slow HTTP/1.1\r\n\r\n");
        while (!in_slow) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(config->control->request_stop());
        EXPECT_TRUE(config->control->request_stop()) << "true again while the run has not ended";
        EXPECT_TRUE(idle.closed_silently());
        std::string r = busy.read_all();
        EXPECT_EQ(body_of(r), "GET /slow []");
        EXPECT_TRUE(has_header(r, "Connection: close"));
        s->stop();
        EXPECT_EQ(config->control->connection_count(), 0u);
        EXPECT_FALSE(config->control->request_stop()) << "no run in progress";
        in_slow = false;
    }
}

TEST(HttpServer, StopWithManyConnectionsRacing) {
    auto config = Server::make_config();
    for (int round = 0; round < 5; round++) {
        auto s = std::make_unique<Server>(echo, config);
        std::vector<std::thread> clients;
        std::atomic<bool> go{true};
        for (int i = 0; i < 6; i++) {
            clients.emplace_back([&, port = s->port()] {
                while (go) {
                    Client c(port, 2000);
                    if (!c.ok()) return;
                    c.send("GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n");
                    c.read_response();
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        s->stop();
        go = false;
        for (auto& t : clients) t.join();
        EXPECT_EQ(config->control->connection_count(), 0u);
    }
}

// A stop ends whatever the peers do: the loop looks at it before every
// accept, so connections still queued when it comes are not taken one after
// another (peers reconnecting as fast as they are served kept that queue
// from ever emptying, and the stop never ended). Here the stop comes from
// inside an accept round, at the cap with nothing to evict (the hook the
// cap calls), once 40 more connections with their requests are queued:
// none of them is accepted after it.
TEST(HttpServer, StopIsSeenBetweenAcceptsOfOneRound) {
    auto config = Server::make_config();
    config->workers = 1;
    config->max_connections = 1;
    std::mutex lock;
    std::condition_variable cv;
    bool queued = false, release = false, inside = false, at_cap_once = false;
    std::atomic<int> at_cap{0};
    config->evict_session = [&] {
        if (at_cap++ == 0) {
            std::unique_lock<std::mutex> g(lock);
            at_cap_once = true;
            cv.notify_all();
            cv.wait(g, [&] { return queued; });
            config->control->request_stop();
        }
        return false;
    };
    Server s(
        [&](const HttpRequest&) {
            std::unique_lock<std::mutex> g(lock);
            inside = true;
            cv.notify_all();
            cv.wait(g, [&] { return release; });
            HttpResponse out;
            out.body = "held";
            return out;
        },
        config);
    // The one open connection, held in its handler.
    Client held(s.port());
    held.send("GET /held HTTP/1.1\r\n\r\n");
    {
        std::unique_lock<std::mutex> g(lock);
        cv.wait(g, [&] { return inside; });
    }
    std::vector<std::unique_ptr<Client>> more;
    for (int i = 0; i < 41; i++) {
        more.push_back(std::make_unique<Client>(s.port(), 5000));
        ASSERT_TRUE(more.back()->ok());
        more.back()->send("GET / HTTP/1.1\r\n\r\n");
    }
    // The loop is in its round, at the cap (before the held connection is
    // let go: once answered, it would be the idle one that makes room).
    {
        std::unique_lock<std::mutex> g(lock);
        cv.wait(g, [&] { return at_cap_once; });
        queued = true;
        release = true;
    }
    cv.notify_all();
    s.stop();
    EXPECT_EQ(at_cap.load(), 1);
    EXPECT_EQ(config->control->connection_count(), 0u);
}

// The calling thread's stack size.
size_t own_stack_size() {
    pthread_attr_t a;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &a) == 0) {
        pthread_attr_getstacksize(&a, &size);
        pthread_attr_destroy(&a);
    }
    return size;
}

// A worker and a WebSocket session thread run on the stack size of every
// runtime thread (2 MiB unless TAVUN_MIN_STACK says otherwise). The C
// library may give a new thread the cached stack of an ended one up to four
// times the size asked for, so the size is asked in a process of its own,
// where no larger thread has ended.
TEST(HttpServer, WorkersAndSessionThreadsHaveTheRuntimesThreadStackSize) {
    constexpr const char* CHILD = "TAVUN_WORKER_STACK_CHILD";
    if (!std::getenv(CHILD)) {
        for (const char* setting : {"", "TAVUN_MIN_STACK=3145728 "}) {
            const std::string cmd = std::string(setting) + CHILD + "=1 " + TAVUN_TEST_BINARY +
                                    " --gtest_filter=HttpServer.WorkersAndSessionThreadsHaveTheRuntimesThreadStackSize"
                                    " >/dev/null 2>&1";
            const int st = std::system(cmd.c_str());
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the child failed: " << cmd;
        }
        return;
    }
    const size_t expected = std::getenv("TAVUN_MIN_STACK") ? 3u << 20 : 2u << 20;
    {
        Server s([](const HttpRequest&) {
            HttpResponse out;
            out.body = std::to_string(own_stack_size());
            return out;
        });
        Client c(s.port());
        c.send("GET /stack HTTP/1.1\r\n\r\n");
        EXPECT_EQ(body_of(c.read_response()), std::to_string(expected)) << "worker";
    }
    std::shared_ptr<WsDriver> d = WsDriver::start(1, [] { return [](const std::function<void()>& loop) { loop(); }; });
    ASSERT_NE(d, nullptr);
    std::atomic<size_t> seen{0};
    d->post([&] { seen = own_stack_size(); });
    EXPECT_TRUE(tavun_test::eventually([&] { return seen.load() != 0; }));
    EXPECT_EQ(seen.load(), expected) << "session thread";
    d->stop();
}

TEST(HttpServer, WorkersSurviveHangUps) {
    Server s([](const HttpRequest& r) {
        HttpResponse out;
        if (r.path == "/big") out.body.assign(8 << 20, 'x');
        else out.body = "after";
        return out;
    });
    // Clients that hang up while a large answer is written.
    for (int i = 0; i < 4; i++) {
        Client c(s.port());
        c.send("GET /big HTTP/1.1\r\n\r\n");
        char buf[100];
        ASSERT_GT(::recv(c.fd(), buf, sizeof buf, 0), 0);
        struct linger l{1, 0};
        ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);  // a reset
    }
    Client c(s.port());
    c.send("GET /after HTTP/1.1\r\n\r\n");
    EXPECT_EQ(status_line(c.read_response()), "HTTP/1.1 200 OK");
}

TEST(HttpServer, WorkerCountAndBindFailure) {
    struct Case {
        const char* value;
        size_t want;  // 0: the hardware count
    } cases[] = {{"3", 3}, {"+3", 3}, {"0", 0}, {"-3", 0}, {"3x", 0}, {"", 0}, {"+", 0},
                 {"99999999999999999999", 0}};
    size_t hw = std::thread::hardware_concurrency() ? std::thread::hardware_concurrency() : 4;
    for (const Case& c : cases) {
        ::setenv("TAVUN_WORKERS", c.value, 1);
        EXPECT_EQ(worker_count(), c.want ? c.want : hw) << c.value;
    }
    ::unsetenv("TAVUN_WORKERS");
    EXPECT_EQ(worker_count(), hw);

    int first = bind_tcp("127.0.0.1", 0);
    ASSERT_GE(first, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(bind_tcp("127.0.0.1", port_of(first)), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Fatal error: Failed to bind to 127.0.0.1:" + std::to_string(port_of(first)) + ": ", 0), 0u)
        << err;
    ::close(first);
}

TEST(HttpServer, SecondRunOnARunningControlIsRefused) {
    Server s(echo);
    int listener = bind_tcp("127.0.0.1", 0);
    uint16_t port = port_of(listener);
    // A second serve on the same Control returns at once and closes its
    // listener.
    tavun::http::serve(listener, echo, std::shared_ptr<ServerConfig>(&s.config(), [](ServerConfig*) {}), nullptr, 0);
    Client c(port);
    EXPECT_FALSE(c.ok());
}

}  // namespace

namespace {

// An accept that keeps failing (no descriptor left) backs off instead of
// spinning, and the server accepts again once descriptors are free.
TEST(HttpServer, AcceptErrorsBackOff) {
    if (!tavun_test::forked_child_may_start_threads()) GTEST_SKIP() << "the child's server starts threads";
    tavun_test::ChildEnd end = tavun_test::run_in_child(
        [] {
            Server s(echo);
            // The server answers before the descriptors run out: its loop's
            // own descriptors are made after the server reports running.
            {
                Client warm(s.port());
                warm.send("GET /warm HTTP/1.1\r\nConnection: close\r\n\r\n");
                warm.read_all();
            }
            int clients[3];
            for (int& fd : clients) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // The server's warnings go to a file opened beforehand, read back
            // with pread while no descriptor is left.
            char log_path[] = "/tmp/tavun_accept_log_XXXXXX";
            const int log_fd = ::mkstemp(log_path);
            ::unlink(log_path);
            const int saved_err = ::dup(2);
            ::dup2(log_fd, 2);
            int highest = 0;
            for (int fd = 0; fd < 4096; fd++)
                if (::fcntl(fd, F_GETFD) >= 0) highest = fd;
            rlimit old{};
            ::getrlimit(RLIMIT_NOFILE, &old);
            rlimit low = old;
            low.rlim_cur = static_cast<rlim_t>(highest + 1);
            ::setrlimit(RLIMIT_NOFILE, &low);
            // Every free descriptor below the limit taken: accept has none.
            std::vector<int> fillers;
            for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
            const int filled = errno;
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(s.port());
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            for (int fd : clients) ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            // Until the first failure (a loaded machine may run the accept
            // thread late), then 1.2 s of backing off.
            auto logged = [&] {
                char buf[4096];
                const ssize_t n = ::pread(log_fd, buf, sizeof buf, 0);
                return n > 0 && std::string_view(buf, static_cast<size_t>(n)).find("accept failed: ") != std::string_view::npos;
            };
            for (int i = 0; i < 200 && !logged(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::this_thread::sleep_for(std::chrono::milliseconds(1200));
            for (int fd : fillers) ::close(fd);
            ::setrlimit(RLIMIT_NOFILE, &old);
            ::dup2(saved_err, 2);
            if (filled != EMFILE) std::fprintf(stderr, "filling stopped with: %s\n", std::strerror(filled));
            std::string log;
            char buf[4096];
            for (ssize_t n; (n = ::pread(log_fd, buf, sizeof buf, static_cast<off_t>(log.size()))) > 0;)
                log.append(buf, static_cast<size_t>(n));
            std::fputs(log.c_str(), stderr);
            Client fresh(s.port());
            fresh.send("GET /back HTTP/1.1\r\nConnection: close\r\n\r\n");
            std::fprintf(stderr, "answer:%s\n", status_line(fresh.read_all()).c_str());
            std::fflush(stdout);
            std::_Exit(0);
        },
        2);
    ASSERT_TRUE(end.exited) << end.err;
    EXPECT_NE(end.err.find("answer:HTTP/1.1 200 OK"), std::string::npos) << end.err;
    size_t failures = 0;
    for (size_t at = end.err.find("accept failed: "); at != std::string::npos; at = end.err.find("accept failed: ", at + 1))
        failures++;
    // One a round however many loops meet the failure, the rounds 10, 20,
    // 40 ... ms apart: seven from the first one to the next 1.2 s, the eighth
    // and ninth only when the descriptors come back more than 20 ms or 1 s
    // late; never thousands. (Each of the four loops reporting its own
    // failure gave 7 to 10 here under load, and 14 under ThreadSanitizer.)
    EXPECT_GE(failures, 1u) << end.err;
    EXPECT_LE(failures, 9u) << end.err.substr(0, 2000);
}

}  // namespace
