// The curl command-line tool as the oracle for the error number of each
// failure kind (its exit status is libcurl's error number), and a real nginx
// on loopback for chunked and gzip replies. Without the tools the tests skip,
// under CI they fail (scripts/setup.sh installs both).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/nginx.h"
#include "support/php_cli.h"
#include "support/scripted_http.h"
#include "support/test_guards.h"
#include "support/rooted.h"
#include "tavun.h"
#include "value/convert.h"
#include "value/pval.h"

using namespace tavun;
using testsupport::Rooted;
using testsupport::ScriptedHttp;

namespace {

// The one-letter helpers wrap C++ values as runtime values, so the option calls below stay on one
// line each; text() goes the other way and copies the bytes out into a std::string.
Pval s(std::string_view t) { return value::from_bytes(t); }
Pval i(int64_t n) { return value::integer(n); }
std::string text(Pval v) { return std::string(value::string_bytes(v)); }

bool tool(const char* path) { return access(path, X_OK) == 0; }

// This is a macro, not a function, because FAIL() and GTEST_SKIP() work by returning from the
// function they stand in. Inside a helper they would leave only the helper and the test would run
// on without its tool. The do/while makes it a single statement.
#define REQUIRE_TOOL(path)                                                              \
    do {                                                                                \
        if (!tool(path)) {                                                              \
            if (tavun_test::php_required()) FAIL() << path << " missing under CI (scripts/setup.sh)"; \
            GTEST_SKIP() << path << " not installed";                                  \
        }                                                                               \
    } while (0)

// Runs a shell command; its exit status, or -1.
int exit_status(const std::string& cmd) {
    // std::system returns a wait status, not the exit code: a command that exits with 7 typically
    // gives 1792 (7 * 256), which WEXITSTATUS turns back into 7. A shell ended by a signal gives
    // -1, which no exit status (0 to 255) can equal.
    int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The outcome of one transfer through the exported functions. The body stays empty when curl_exec
// returned something other than a string.
struct Ours {
    int64_t code;
    std::string body;
};

// Makes the same request as the command line built in the test, on a fresh handle, so no option
// carries over from one case to the next. A timeout_ms of 0 leaves the time limit unset. The error
// number is read before the handle is closed.
Ours ours(const std::string& url, int64_t timeout_ms, bool compressed) {
    Rooted h = tavun_fn_curl_init(s(url));
    tavun_fn_curl_setopt(h, i(19913), value::boolean(true));
    if (timeout_ms) tavun_fn_curl_setopt(h, i(155), i(timeout_ms));
    if (compressed) tavun_fn_curl_setopt(h, i(10102), s(""));
    Rooted r = tavun_fn_curl_exec(h);
    Ours o{value::int_of(tavun_fn_curl_errno(h)), ""};
    if (type_code(r) == TAVUN_T_STRING) o.body = text(r);
    tavun_fn_curl_close(h);
    return o;
}


}  // namespace

TEST(CurlOracle, ErrorNumbersMatchTheCurlTool) {
    REQUIRE_TOOL("/usr/bin/curl");
    testsupport::install_test_guards();
    // The header gives no length, so the body lasts until the connection closes. With a 40 ms gap,
    // 30 single bytes take about 1200 ms, and the 300 ms limit of the time-out case strikes in the
    // middle of the body.
    std::vector<std::string> trickle = {"HTTP/1.1 200 OK\r\n\r\n"};
    for (int k = 0; k < 30; k++) trickle.push_back("x");
    struct Case {
        const char* name;
        std::vector<std::string> reply;  // empty: no server
        int gap_ms;
        int64_t timeout_ms;
        bool compressed;
        const char* url;  // used when there is no server
    };
    // No expected number is written here, because the tool supplies it at run time. The broken
    // replies each break one promise: "short body" announces 9 bytes and sends 3, "chunked cut
    // short" announces 5 and sends 2. The last two replies are well-formed, so success is compared
    // as well.
    const std::vector<Case> cases = {
        {"refused", {}, 0, 0, false, "http://127.0.0.1:9/"},
        {"unresolvable", {}, 0, 0, false, "http://no-such-host.invalid/"},
        {"unsupported scheme", {}, 0, 0, false, "gopherx://127.0.0.1/"},
        {"time-out", trickle, 40, 300, false, nullptr},
        {"bad chunk size", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n"}, 0, 0, false, nullptr},
        {"chunked cut short", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"}, 0, 0, false, nullptr},
        {"short body", {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc"}, 0, 0, false, nullptr},
        {"empty reply", {""}, 0, 0, false, nullptr},
        {"bad gzip", {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 8\r\n\r\nnot gzip"}, 0, 0, true, nullptr},
        {"chunk extensions", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;a=b\r\nabc\r\n0\r\n\r\n"}, 0, 0, false, nullptr},
        {"close-delimited", {"HTTP/1.1 200 OK\r\n\r\nuntil ", "close"}, 5, 0, false, nullptr},
    };
    for (const auto& c : cases) {
        // Declared outside the if so that the server lives until both clients have made their
        // request.
        std::unique_ptr<ScriptedHttp> srv;
        std::string url = c.url ? c.url : "";
        // This tests for a list without pieces, not for empty text: "empty reply" holds one empty
        // piece, so it does get a server, one that sends no bytes.
        if (!c.reply.empty()) {
            // The reply is given twice because two requests arrive, first from the tool and then
            // from ours().
            srv = std::make_unique<ScriptedHttp>(std::vector<std::vector<std::string>>{c.reply, c.reply}, c.gap_ms);
            url = srv->url("/x");
        }
        std::string cmd = "/usr/bin/curl -s -o /dev/null";
        // The tool takes seconds where our option takes milliseconds: 300 becomes "0.300000".
        if (c.timeout_ms) cmd += " --max-time " + std::to_string(c.timeout_ms / 1000.0);
        if (c.compressed) cmd += " --compressed";
        int theirs = exit_status(cmd + " '" + url + "'");
        Ours got = ours(url, c.timeout_ms, c.compressed);
        // EXPECT rather than ASSERT, so one mismatch does not hide the cases after it.
        EXPECT_EQ(got.code, theirs) << c.name;
    }
}

// nginx serving a static file chunked (gzip on, no length known) and plain,
// and a redirect to it.
class Nginx : public testsupport::Nginx {
public:
    explicit Nginx(std::string tls_name = "")
        : testsupport::Nginx({"  default_type text/plain;\n  gzip on;\n  gzip_min_length 1;\n  gzip_types text/plain;",
                              "    location = /redirect { return 302 /page.txt; }", std::move(tls_name)}) {
        // The base class is constructed first, so www() can be used here. The temporary stream is
        // destroyed at the end of the statement, which flushes and closes the file before a test
        // can request it.
        std::ofstream(www() + "/page.txt") << body();
    }
    // 2000 numbered lines, 56890 bytes in all. The numbering makes a lost, repeated or swapped
    // piece show up in the comparison. It is static so that the tests can compare against it
    // without asking the server object.
    static std::string body() {
        std::string b;
        for (int k = 0; k < 2000; k++) b += "line " + std::to_string(k) + " of the served page\n";
        return b;
    }
};

TEST(CurlOracle, RealNginxChunkedAndGzip) {
    REQUIRE_TOOL("/usr/sbin/nginx");
    testsupport::install_test_guards();
    Nginx nginx;
    ASSERT_TRUE(nginx.ready());
    struct Case {
        const char* name;
        std::string path;
        bool compressed;
        bool follow;
    };
    const Case cases[] = {
        {"plain, sized", "/page.txt", false, false},
        {"gzip, chunked", "/page.txt", true, false},
        {"redirect followed into gzip", "/redirect", true, true},
    };
    for (const auto& c : cases) {
        Rooted h = tavun_fn_curl_init(s(nginx.url(c.path)));
        tavun_fn_curl_setopt(h, i(19913), value::boolean(true));
        tavun_fn_curl_setopt(h, i(42), value::boolean(true));
        if (c.compressed) tavun_fn_curl_setopt(h, i(10102), s(""));
        if (c.follow) tavun_fn_curl_setopt(h, i(52), value::boolean(true));
        Rooted r = tavun_fn_curl_exec(h);
        // ASSERT, since the split below needs a complete response; the error text goes into the
        // failure message.
        ASSERT_EQ(value::int_of(tavun_fn_curl_errno(h)), 0) << c.name << ": " << text(tavun_fn_curl_error(h));
        std::string all = text(r);
        // The result holds the headers in front of the body. When a redirect was followed there
        // may be a header block for each response, so the search runs from the end to find the
        // last blank line. That works because the page itself ends its lines with a bare \n and
        // cannot contain this sequence.
        size_t end = all.rfind("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << c.name;
        // Skips the four bytes of the blank line. For the compressed cases, equality with the
        // plain page also shows that the body was both unchunked and decompressed.
        EXPECT_EQ(all.substr(end + 4), Nginx::body()) << c.name;
        std::string head = all.substr(0, end);
        // The headers are kept as the server sent them even though the body is already decoded.
        // They prove that the reply really took the gzip and chunked path; without them an
        // uncompressed reply would pass too.
        if (c.compressed) {
            EXPECT_NE(head.find("Content-Encoding: gzip"), std::string::npos) << c.name;
            EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << c.name;
        }
        EXPECT_EQ(value::int_of(tavun_fn_curl_getinfo(h, i(2097154))), 200) << c.name;
        // Together with the 200 above, this tells a followed redirect from a direct answer:
        // /redirect itself answers 302, so the final 200 must come with a count of 1.
        EXPECT_EQ(value::int_of(tavun_fn_curl_getinfo(h, i(2097172))), c.follow ? 1 : 0) << c.name;
        tavun_fn_curl_close(h);
    }
}

TEST(CurlOracle, TlsOptionsDoWhatTheySay) {
    REQUIRE_TOOL("/usr/sbin/nginx");
    REQUIRE_TOOL("/usr/bin/openssl");
    testsupport::install_test_guards();
    // The certificate names another host than the 127.0.0.1 we connect to.
    Nginx nginx("other.test");
    ASSERT_TRUE(nginx.ready());
    struct Case {
        const char* name;
        bool ca_file;    // CURLOPT_CAINFO: the server's own certificate
        bool skip_host;  // CURLOPT_SSL_VERIFYHOST 0
        bool skip_peer;  // CURLOPT_SSL_VERIFYPEER false
        bool succeeds;
    };
    // Options not named by a row keep their defaults, and the first row shows that those defaults
    // refuse this server.
    const Case cases[] = {
        {"system roots, name checked", false, false, false, false},
        {"its CA, name checked", true, false, false, false},
        {"its CA, name not checked", true, true, false, true},
        // VERIFYHOST 0 turns off the name check only: the chain is still
        // checked against the system roots, which do not know this one.
        {"system roots, name not checked", false, true, false, false},
        {"nothing checked", false, false, true, true},
    };
    for (const auto& c : cases) {
        Rooted h = tavun_fn_curl_init(s(nginx.tls_url("/page.txt")));
        tavun_fn_curl_setopt(h, i(19913), value::boolean(true));
        if (c.ca_file) {
            // The result of setting the option is checked here, so a rejected certificate path is
            // reported as such and not only as a failed handshake later.
            EXPECT_TRUE(value::is_truthy(tavun_fn_curl_setopt(h, i(10065), s(nginx.cert()))));
        }
        if (c.skip_host) tavun_fn_curl_setopt(h, i(81), i(0));
        if (c.skip_peer) tavun_fn_curl_setopt(h, i(64), value::boolean(false));
        Rooted r = tavun_fn_curl_exec(h);
        int64_t code = value::int_of(tavun_fn_curl_errno(h));
        if (c.succeeds) {
            EXPECT_EQ(code, 0) << c.name << ": " << text(tavun_fn_curl_error(h));
            // After a failed transfer the result need not be a string, so its bytes are read only
            // on success.
            if (code == 0) {
                EXPECT_EQ(text(r), Nginx::body()) << c.name;
            }
        } else {
            // An unknown chain and a wrong host name are expected to give the same number.
            EXPECT_EQ(code, 35) << c.name;
        }
        tavun_fn_curl_close(h);
    }
}
