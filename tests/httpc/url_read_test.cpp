// The URL read of file_get_contents against a local HTTP server started by
// the test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "httpc/httpc.h"
#include "support/ports.h"
#include "stdlib_io/stream.h"
#include "diag/diag.h"
#include "support/php_oracle.h"

using namespace oracle;
using namespace tavun;
using namespace tavun::httpc;

namespace {

// All 256 byte values, NUL and line ends among them, then four bytes that are not valid UTF-8.
// That makes 260 bytes, the Content-Length that /plain announces, so the two must change together.
std::string binary_body() {
    std::string b;
    for (int i = 0; i < 256; i++) b += static_cast<char>(i);
    return b + std::string("\xff\xfe\xc3(", 4);
}

// Answers each connection with the scripted response for its path.
class Server {
public:
    // The socket is bound and listening before the constructor returns, so a client can connect at
    // once even if the thread has not reached accept yet.
    Server() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system pick a free one; getsockname reads the choice back for url().
        a.sin_port = 0;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last, because loop() uses the descriptor and, through respond(), the port.
        thread_ = std::thread([this] { loop(); });
    }
    // The order matters. stop_ is set first, so that when shutdown ends the blocked accept the
    // loop sees it and leaves; join then waits for the thread before the members it uses are
    // destroyed.
    ~Server() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    int port() const { return port_; }
    // Called from the test's thread while loop() writes on its own, hence the lock. A path not
    // seen yet is entered with 0.
    int hits(const std::string& path) {
        std::lock_guard<std::mutex> g(m_);
        return hits_[path];
    }
    // Returns a copy made under the lock, so a later request cannot change the text while a test
    // compares it.
    std::string last_request() {
        std::lock_guard<std::mutex> g(m_);
        return last_;
    }

private:
    // Returns the raw bytes of a whole reply. loop() closes the connection after sending them, so
    // a reply without a length or chunks ends its body that way.
    std::string respond(const std::string& path) {
        // Every header passed in brings its own CR LF; the lambda adds the blank line that ends
        // the head.
        auto r = [](const std::string& status, const std::string& headers, const std::string& body) {
            return "HTTP/1.1 " + status + "\r\n" + headers + "\r\n" + body;
        };
        std::string self = url("");
        if (path == "/plain") return r("200 OK", "Content-Length: 260\r\n", binary_body());
        if (path == "/chunked")
            return r("200 OK", "Transfer-Encoding: chunked\r\n", "4\r\nWiki\r\n5;x=y\r\npedia\r\n0\r\n\r\n");
        // The second chunk announces 9 bytes and five follow before the close.
        if (path == "/trunc") return r("200 OK", "transfer-encoding: chunked\r\n", "4\r\nWiki\r\n9\r\npedia");
        // The one chunk is complete, but the zero-sized chunk that ends the body is not sent.
        if (path == "/noend") return r("200 OK", "Transfer-Encoding: chunked\r\n", "4\r\nWiki\r\n");
        if (path == "/redirect") return r("302 Found", "Location: /plain\r\n", "moved");
        if (path == "/absolute") return r("301 Moved", "location: " + self + "/chunked\r\n", "");
        // A relative reference: from /temp it leads to /chunked.
        if (path == "/temp") return r("307 Temporary", "Location: chunked\r\n", "");
        if (path == "/loop") return r("302 Found", "Location: /loop\r\n", "");
        if (path == "/see-other") return r("303 See Other", "Location: /plain\r\n", "see other body");
        if (path == "/nolocation") return r("302 Found", "", "stay");
        if (path == "/missing") return r("404 Not Found", "", "not here");
        if (path == "/error") return r("500 Internal Server Error", "", "");
        // Bypasses the lambda, which would add the blank line this case has to lack.
        if (path == "/malformed") return "HTTP/1.1 200 OK\r\nno blank line";
        // Ten bytes under a length of 1000: the connection closes early.
        if (path == "/short") return r("200 OK", "Content-Length: 1000\r\n", "0123456789");
        // Lengths that frame the body two ways, and one length said twice.
        if (path == "/two-lengths") return r("200 OK", "Content-Length: 2\r\nContent-Length: 8\r\n", "01234567");
        if (path == "/length-list") return r("200 OK", "Content-Length: 2, 8\r\n", "01234567");
        if (path == "/negative") return r("200 OK", "Content-Length: -1\r\n", "01234567");
        if (path == "/signed") return r("200 OK", "Content-Length: +4\r\n", "01234567");
        // Three mentions of the same length, spread over two fields and a list, do not contradict
        // each other.
        if (path == "/same-twice") return r("200 OK", "Content-Length: 8\r\nContent-Length: 8, 8\r\n", "01234567");
        // A length past the client's cap on bodies.
        if (path == "/huge") return r("200 OK", "Content-Length: 10737418240\r\n", "0123456789");
        // Paths without a script, such as /echo and /list, get this answer; their tests look at
        // the request instead.
        return r("200 OK", "", "default");
    }
    // Serves one connection at a time, with one request and one reply on each.
    void loop() {
        while (!stop_) {
            int c = ::accept(fd_, nullptr, nullptr);
            // A failed accept goes back to the loop condition, which is how the thread notices the
            // destructor.
            if (c < 0) continue;
            std::string req;
            char buf[4096];
            // One recv may bring part of the head, so reading goes on until its blank line has
            // arrived.
            while (req.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                // 0 is a closed connection and a negative value an error; either ends the reading,
                // and what has come so far is handled as the request.
                if (n <= 0) break;
                req.append(buf, static_cast<size_t>(n));
            }
            // A request body announced by its length is read whole.
            if (size_t at = req.find("Content-Length: "); at != std::string::npos) {
                // The full size is the head, the 4 bytes of its blank line and the announced
                // length. The 16 skips "Content-Length: ", and stoul stops at the CR after the
                // digits.
                const size_t want = req.find("\r\n\r\n") + 4 + std::stoul(req.substr(at + 16));
                while (req.size() < want) {
                    ssize_t n = ::recv(c, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    req.append(buf, static_cast<size_t>(n));
                }
            }
            // The path is what stands between the first two spaces of the request line, query
            // included.
            size_t sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
            std::string path = sp1 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
            {
                // Recorded before the reply is sent, so a test that has read its reply finds the
                // request already counted. The lock is released before the slower work of sending.
                std::lock_guard<std::mutex> g(m_);
                hits_[path]++;
                last_ = req;
            }
            std::string out = respond(path);
            ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }

    int fd_;
    // Written once, before the thread starts, and so read without the lock.
    int port_;
    // Atomic because the destructor sets it on one thread while loop() reads it on another.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Guards hits_ and last_, which both threads use.
    std::mutex m_;
    std::map<std::string, int> hits_;
    std::string last_;
};

// Collects the diagnostics raised during its lifetime. The sink holds a pointer to this object, so
// it must stay where it was built, and the destructor clears the sink instead of restoring an
// earlier one, so two of these must not overlap.
struct Warnings {
    std::vector<std::string> seen;
    Warnings() {
        diag::set_test_sink(
            [](int level, std::string_view m, void* self) {
                // Any other level fails the running test, though the message is still kept.
                EXPECT_EQ(level, diag::E_WARNING);
                static_cast<Warnings*>(self)->seen.emplace_back(m);
            },
            this);
    }
    ~Warnings() { diag::set_test_sink(nullptr, nullptr); }
};

// One server is shared by the tests of the suite, so its hit counts add up across them. A test
// that shares a path with another has to compare counts from before and after.
class UrlRead : public ::testing::Test {
protected:
    static Server* server;
    static void SetUpTestSuite() { server = new Server(); }
    static void TearDownTestSuite() { delete server; }
    // The result of url_read: the body, or "false" and the warning.
    static std::string read(const std::string& url, std::string* warning = nullptr) {
        Warnings w;
        Pval r = url_read(url);
        if (warning) *warning = w.seen.empty() ? "" : w.seen.back();
        if (type_code(r) == TAVUN_T_BOOL) return "false";
        // A read that gives a body must not warn as well.
        EXPECT_TRUE(w.seen.empty());
        return str(r);
    }
};
Server* UrlRead::server = nullptr;

TEST_F(UrlRead, BodiesAndRedirects) {
    EXPECT_EQ(read(server->url("/plain")), binary_body());  // bytes kept as sent
    // The chunk extension ";x=y" is passed over: 4 bytes "Wiki" and 5 bytes "pedia".
    EXPECT_EQ(read(server->url("/chunked")), "Wikipedia");
    EXPECT_EQ(read(server->url("/redirect")), binary_body());
    EXPECT_EQ(read(server->url("/absolute")), "Wikipedia");
    EXPECT_EQ(read(server->url("/temp")), "Wikipedia");
    EXPECT_EQ(read(server->url("/see-other")), "see other body");  // 303 is not followed
    EXPECT_EQ(read(server->url("/nolocation")), "stay");
    EXPECT_EQ(read(server->url("")), "default");  // no path: "/"
}

// Returning false declines the request and leaves the FetchResult untouched.
bool refuse_every_request(std::string_view, FetchResult&) { return false; }

TEST_F(UrlRead, RequestText) {
    // The runtime's HTTP client makes the request; a registered native
    // client that refuses it leaves it to that same client, so the bytes on
    // the wire are the same either way.
    std::string host = "Host: 127.0.0.1:" + std::to_string(server->port()) + "\r\n";
    // The complete request is compared, so an added, dropped or reordered header line shows up
    // here.
    const std::string expected =
        "GET /plain HTTP/1.1\r\n" + host + "User-Agent: Tavun/1.0\r\nAccept: */*\r\nConnection: close\r\n\r\n";
    read(server->url("/plain"));
    EXPECT_EQ(server->last_request(), expected);
    set_native_fetch(&refuse_every_request);
    read(server->url("/plain"));
    // The registration outlasts the call it was made for, so it is taken back before other reads
    // run.
    set_native_fetch(nullptr);
    EXPECT_EQ(server->last_request(), expected);
}

// Two forms of warning are told apart. An error status gives "Failed to open stream: HTTP request
// failed!" and the status line; a transfer that breaks down gives "failed to open stream:", in
// lower case, and the client's own text.
TEST_F(UrlRead, Failures) {
    std::string w;
    std::string u = server->url("/missing");
    EXPECT_EQ(read(u, &w), "false");
    EXPECT_EQ(w, "file_get_contents(" + u + "): Failed to open stream: HTTP request failed! HTTP/1.1 404 Not Found");
    u = server->url("/error");
    EXPECT_EQ(read(u, &w), "false");
    EXPECT_EQ(w, "file_get_contents(" + u + "): Failed to open stream: HTTP request failed! HTTP/1.1 500 Internal Server Error");
    // A body that ends before what its framing announces is a failed read,
    // reported with the client's text, and the request is not sent again.
    struct {
        const char* path;
        const char* error;
    } cut[] = {
        {"/trunc", "transfer closed with outstanding read data remaining"},
        {"/noend", "transfer closed with outstanding read data remaining"},
        {"/short", "transfer closed with 990 bytes remaining to read"},
    };
    for (auto& c : cut) {
        u = server->url(c.path);
        EXPECT_EQ(read(u, &w), "false") << c.path;
        EXPECT_EQ(w, "file_get_contents(" + u + "): failed to open stream: " + c.error);
        // An absolute count works because no other test here asks for these paths.
        EXPECT_EQ(server->hits(c.path), 1) << c.path;
    }
    // Content-Length fields that disagree, or a negative one, leave the
    // body's end open to two readings: refused, never guessed. A "+" before
    // the number is allowed.
    EXPECT_EQ(read(server->url("/signed")), "0123");
    for (const char* p : {"/two-lengths", "/length-list", "/negative"}) {
        u = server->url(p);
        EXPECT_EQ(read(u, &w), "false") << p;
        EXPECT_EQ(w, "file_get_contents(" + u + "): failed to open stream: Malformed Content-Length header");
    }
    EXPECT_EQ(read(server->url("/same-twice")), "01234567");
    // The suite's tests share one server: the hits of this read alone.
    const auto huge_hits = server->hits("/huge");
    u = server->url("/huge");
    EXPECT_EQ(read(u, &w), "false");
    // The server sends ten bytes and closes, so this message can come from the announced length
    // alone; counting received bytes would report a short transfer instead.
    EXPECT_EQ(w, "file_get_contents(" + u + "): failed to open stream: Maximum file size exceeded: body larger than 2147483648 bytes");
    EXPECT_EQ(server->hits("/huge") - huge_hits, 1);
    const auto loop_hits = server->hits("/loop");
    u = server->url("/loop");
    EXPECT_EQ(read(u, &w), "false");
    EXPECT_EQ(w, "file_get_contents(" + u + "): failed to open stream: too many redirects (more than 20)");
    // The first request and the 20 redirects that are allowed; the 21st answer is a redirect too
    // and ends the read.
    EXPECT_EQ(server->hits("/loop") - loop_hits, 21);
    const auto malformed_hits = server->hits("/malformed");
    u = server->url("/malformed");
    EXPECT_EQ(read(u, &w), "false");
    // The head never reaches its blank line, so it counts as no reply at all.
    EXPECT_EQ(w, "file_get_contents(" + u + "): failed to open stream: Empty reply from server");
    EXPECT_EQ(server->hits("/malformed") - malformed_hits, 1);
    // These fail while the URL is parsed. A lone "+" has no digits after it, and 99999 is beyond
    // the 16-bit range.
    struct {
        const char* url;
        const char* error;
    } bad[] = {
        {"http://127.0.0.1:99999/", "Port number was not a decimal number"},
        {"http://127.0.0.1:8x/", "Port number was not a decimal number"},
        {"http://127.0.0.1:+/", "Port number was not a decimal number"},
    };
    for (auto& b : bad) {
        EXPECT_EQ(read(b.url, &w), "false");
        EXPECT_EQ(w, std::string("file_get_contents(") + b.url + "): failed to open stream: " + b.error);
    }
}

TEST_F(UrlRead, RefusesUrlsThatWouldSplitTheRequest) {
    // Neither a native client nor the runtime's puts such a URL on the wire.
    for (const char* tail : {"/plain HTTP/1.1\r\nX-Injected: 1\r\n\r\nGET /plain", "/pl ain", "/plain\n", "/pl\x7f"}) {
        std::string w, u = server->url(tail);
        // The server ends a path at the first space, so the first text would be counted as /plain
        // and "/pl ain" as /pl if either were sent. The sum of both counts must therefore stay the
        // same.
        int before = server->hits("/plain") + server->hits("/pl");
        EXPECT_EQ(read(u, &w), "false") << tail;
        EXPECT_EQ(w, "file_get_contents(" + u + "): failed to open stream: URL using bad/illegal format or missing URL");
        EXPECT_EQ(server->hits("/plain") + server->hits("/pl"), before) << tail;
    }
}

TEST_F(UrlRead, ConnectionRefused) {
    // A port nothing listens on (held, so no other process takes it): the
    // system's message.
    net_test::ClosedPort closed;
    const int port = closed.port();
    std::string w;
    EXPECT_EQ(read("http://127.0.0.1:" + std::to_string(port) + "/", &w), "false");
    // A search rather than a full comparison, leaving the wording around the system's message
    // open.
    EXPECT_NE(w.find("Connection refused"), std::string::npos) << w;
}

TEST(DecodeChunked, Cases) {
    struct {
        std::string in;
        bool ok;
        // The decoded body when ok is true, the error text otherwise.
        std::string out;
    } cases[] = {
        {"4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n", true, "Wikipedia"},
        {"A\r\n0123456789\r\n0\r\n\r\n", true, "0123456789"},
        {" +a \r\n0123456789\r\n0\r\n", true, "0123456789"},
        {std::string("4\r\nWi\0i\r\n0\r\n\r\n", 15), true, std::string("Wi\0i", 4)},
        {"\r\nxx", false, "cannot parse integer from empty string"},
        {"zz\r\n", false, "invalid digit found in string"},
        {"-4\r\nWiki\r\n0\r\n\r\n", false, "invalid digit found in string"},
        {"10000000000000000\r\n", false, "number too large to fit in target type"},
        {"4\r\nWik", false, "truncated chunked body"},
        {"4\r\nWiki\r\n", false, "truncated chunked body"},
        {"", false, "truncated chunked body"},
    };
    for (auto& c : cases) {
        ChunkedResult r = decode_chunked(c.in);
        EXPECT_EQ(r.ok, c.ok) << c.in;
        EXPECT_EQ(c.ok ? r.body : r.error, c.out) << c.in;
    }
}


// file_get_contents keeps the header lines of its last URL read per thread.
std::vector<std::string> header_list(Pval list) {
    std::vector<std::string> out;
    const TavunArray* a = value::array_block(list);
    // A null block leaves the loop at once and gives an empty list. The strings are copied out, so
    // the result does not depend on the array afterwards.
    for (uint64_t i = 0; a && i < a->count(); i++) out.emplace_back(value::string_bytes(a->entries[i].value));
    return out;
}

// A stream context's http options shape file_get_contents's request: the
// method, header lines (one text or a list), the body, the user agent; a
// 404's body with ignore_errors; a redirect left alone without
// follow_location; a 302 after a POST is followed as a GET without the body.
TEST_F(UrlRead, FileGetContentsHonoursTheContextsHttpOptions) {
    // Builds the nested array a script would write as ['http' => [...]]: the options go into one
    // array, and that array goes under "http" in another.
    auto context = [](std::vector<std::pair<std::string, Pval>> http) {
        TavunArray o = TavunArray::with_capacity(0);
        Pval options = value::from_array(o);
        for (auto& [k, v] : http) value::array_block(options)->set(value::from_str(k), v);
        TavunArray w = TavunArray::with_capacity(0);
        Pval wrappers = value::from_array(w);
        value::array_block(wrappers)->set(value::from_str("http"), options);
        return stdlib_io::stream_context_create(wrappers, value::absent());
    };
    // Returns the body, or "false: " and the last warning, so one comparison covers both outcomes.
    // Its Warnings ends with the call, before the one declared further down begins.
    auto get = [](const std::string& url, Pval ctx) {
        Warnings w;
        Pval r = stdlib_io::file_get_contents_ext(value::from_str(url), value::absent(), ctx, value::absent(),
                                                  value::absent());
        return type_code(r) == TAVUN_T_STRING ? str(r) : "false: " + (w.seen.empty() ? "" : w.seen.back());
    };
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server->port()) + "\r\n";
    // Used twice: for a direct POST, and later for one that is redirected.
    Pval post = context({{"method", value::from_str("POST")},
                         {"header", value::from_str("X-Token: abc\r\nContent-Type: text/plain")},
                         {"content", value::from_str("a=1&b=2")},
                         {"user_agent", value::from_str("agent/2")}});
    EXPECT_EQ(get(server->url("/echo"), post), "default");
    const std::string sent = server->last_request();
    // The 2 keeps the CR LF, so the whole request line is compared.
    EXPECT_EQ(sent.substr(0, sent.find("\r\n") + 2), "POST /echo HTTP/1.1\r\n");
    for (const char* line : {"X-Token: abc\r\n", "Content-Type: text/plain\r\n", "User-Agent: agent/2\r\n",
                             "Content-Length: 7\r\n"})
        EXPECT_NE(sent.find(line), std::string::npos) << line << " in " << sent;
    // The last 9 bytes are the CR LF of the blank line and the 7 bytes of the body, so nothing
    // follows the body.
    EXPECT_EQ(sent.substr(sent.size() - 9), "\r\na=1&b=2");
    // Header lines as a list.
    TavunArray l = TavunArray::with_capacity(0);
    Pval lines = value::from_array(l);
    value::array_block(lines)->push(value::from_str("X-One: 1"));
    value::array_block(lines)->push(value::from_str("X-Two: 2"));
    EXPECT_EQ(get(server->url("/list"), context({{"header", lines}})), "default");
    // Searched as one text, which also requires the two lines to be adjacent and in the order of
    // the list.
    EXPECT_NE(server->last_request().find("X-One: 1\r\nX-Two: 2\r\n"), std::string::npos) << server->last_request();
    // Statuses.
    EXPECT_EQ(get(server->url("/missing"), context({{"ignore_errors", value::boolean(true)}})), "not here");
    // The same path with no options set, to show that ignore_errors made the difference.
    EXPECT_EQ(get(server->url("/missing"), context({})),
              "false: file_get_contents(" + server->url("/missing") +
                  "): Failed to open stream: HTTP request failed! HTTP/1.1 404 Not Found");
    // The redirect's own body is returned in place of the one at its target.
    EXPECT_EQ(get(server->url("/redirect"), context({{"follow_location", value::integer(0)}})), "moved");
    // Earlier reads have already asked for /plain, so the count is compared with this one.
    const int before = server->hits("/plain");
    EXPECT_EQ(get(server->url("/redirect"), post), binary_body());
    EXPECT_EQ(server->hits("/plain"), before + 1);
    // 21 characters are the whole request line with its CR LF.
    EXPECT_EQ(server->last_request().substr(0, 21), "GET /plain HTTP/1.1\r\n");
    EXPECT_EQ(server->last_request().find("a=1&b=2"), std::string::npos);
    // Offset and length cut the body.
    Warnings w;
    // Offset 4 and length 3 in the decoded "Wikipedia" give "ped", so the cut is applied after the
    // chunks are joined.
    Pval cut = stdlib_io::file_get_contents_ext(value::from_str(server->url("/chunked")), value::absent(),
                                                value::null(), value::integer(4), value::integer(3));
    EXPECT_EQ(str(cut), "ped");
    EXPECT_TRUE(w.seen.empty());
}

TEST_F(UrlRead, FileGetContentsKeepsTheLastHeaderLines) {
    using V = std::vector<std::string>;
    // Lives for the whole test, which therefore calls file_get_contents itself and not read(),
    // whose own Warnings would clear this sink.
    Warnings w;
    struct Case {
        const char* path;
        bool ok;
        V headers;
    };
    // A followed redirect lists the lines of both replies in order, and a status line marks where
    // each begins. A 404 keeps its lines although the read returns false.
    const Case cases[] = {
        {"/redirect", true, {"HTTP/1.1 302 Found", "Location: /plain", "HTTP/1.1 200 OK", "Content-Length: 260"}},
        {"/missing", false, {"HTTP/1.1 404 Not Found"}},
        {"/chunked", true, {"HTTP/1.1 200 OK", "Transfer-Encoding: chunked"}},
        {"/malformed", false, {}},  // a failed transfer leaves none
    };
    for (const Case& c : cases) {
        Pval r = stdlib_io::file_get_contents(value::from_str(server->url(c.path)));
        EXPECT_EQ(type_code(r) == TAVUN_T_STRING, c.ok) << c.path;
        EXPECT_EQ(header_list(stdlib_io::last_http_headers()), c.headers) << c.path;
    }
    // One warning for /missing and one for /malformed; the other two reads raise none.
    EXPECT_EQ(w.seen.size(), 2u);

    // A local read leaves them alone; headers_after refreshes only after URLs.
    stdlib_io::file_get_contents(value::from_str(server->url("/missing")));
    // Not a URL, so the lines of the 404 just before must still be there.
    stdlib_io::file_get_contents(value::from_str("/dev/null"));
    EXPECT_EQ(header_list(stdlib_io::last_http_headers()), V{"HTTP/1.1 404 Not Found"});
    Pval current = value::from_str("kept");
    Pval after = stdlib_io::http_headers_after(value::from_str("/dev/null"), current);
    // Payload and tag are compared because the very value passed in must come back, not merely an
    // equal string.
    EXPECT_EQ(after.payload, current.payload);
    EXPECT_EQ(after.tag, current.tag);
    // The URL decides which list is returned but is not fetched: fetching /x would have given a
    // 200 line, and the last read's 404 is what comes back.
    EXPECT_EQ(header_list(stdlib_io::http_headers_after(value::from_str(server->url("/x")), current)),
              V{"HTTP/1.1 404 Not Found"});

    // Another thread has its own (empty) list.
    V other{"unset"};
    // "other" starts with a placeholder, so finding it empty proves that the thread did assign to
    // it. The join comes before the comparison, so the assignment is finished by then.
    std::thread([&] { other = header_list(stdlib_io::last_http_headers()); }).join();
    EXPECT_EQ(other, V{});
}

}  // namespace
