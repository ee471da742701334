// The HTTP transport against the scripted backend: header lines and bodies
// as sent, the time-outs, every outcome record exact, the requests refused
// before anything is sent, the retry rule, and HTTPS with a test CA.
#include <sys/stat.h>

#include <chrono>

#include "api_test.h"

using namespace api_test;
namespace api = halvex::api;

namespace {

// Builds requests as JSON text, runs them through http_transport_perform and compares the outcome,
// re-encoded as JSON, with a literal string. A ScriptedBackend started inside the test answers
// through a lambda and keeps what it received, so a test can check both ends of one exchange: the
// record the caller gets and the bytes that went out. The retry tests need no backend, since they
// only hand a request and a result to http_transport_can_retry. The transport settings are shared
// by all tests, so the fixture puts the defaults back after each one.
const char* const DEVICE = "0123456789abcdef0123456789abcdef";
const char* const KEY = "fedcba9876543210fedcba9876543210";

class Transport : public ::testing::Test {
protected:
    static void SetUpTestSuite() { register_all(); }
    // TimeOuts and HttpsWithTheTestCa change these shared settings. Without the reset, a 1 s limit
    // or a test CA path would carry over into whichever test runs next.
    void TearDown() override { api::transport_settings() = api::TransportSettings{}; }

    // A request record for the backend: the JSON members given, with the
    // origin set to the backend's.
    static Pval record(const ScriptedBackend& b, const std::string& members) {
        // The members come without the outer braces, as a comma-separated fragment such as
        // "method":"GET","path":"/api/v1/x". The origin can't be written in the case tables,
        // because the backend's port is known only once it runs.
        Pval r = J("{" + members + "}");
        return tavun_array_set(r, S("origin"), S(b.origin()));
    }
    static std::string perform(Pval request) { return json(api::http_transport_perform(request)); }

    // The header lines the client chose, in the order sent.
    static std::vector<std::string> own_headers(const BackendRequest& r) {
        // These are prefixes in lower case, matched against a lower-cased copy of the line.
        // "x-halvex-" has no colon, so it covers both the device and the viewport header. Lines
        // outside this list, such as Host or Content-Length, are left out of the comparison, so a
        // new client header must be added here before the tests can notice it.
        static const char* const OWN[] = {"accept:", "x-halvex-", "authorization:", "idempotency-key:",
                                          "content-type:"};
        std::vector<std::string> out;
        // Starts after the request line and stops at the blank line that ends the headers. The
        // last header's own CR LF sits exactly at end, so after it pos becomes end + 2 and the
        // loop finishes without touching the body.
        size_t pos = r.raw.find("\r\n") + 2, end = r.raw.find("\r\n\r\n");
        while (pos < end) {
            size_t e = r.raw.find("\r\n", pos);
            std::string line = r.raw.substr(pos, e - pos), low = line;
            // std::tolower is undefined for negative values, which a plain char can hold for bytes
            // above 127, hence the cast to unsigned char first.
            for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // rfind with position 0 can match only at the start of the line, so this is a prefix
            // test. The line is stored with its original letter case, which lets the tests check
            // the spelling of the header names too.
            for (const char* o : OWN)
                if (low.rfind(o, 0) == 0) out.push_back(line);
            pos = e + 2;
        }
        return out;
    }
};

TEST_F(Transport, HeaderLinesAndJsonBody) {
    ScriptedBackend b([](const BackendRequest&) { return BackendReply::ok("{\"id\":7}"); });
    // Sets the optional members for a JSON request all at once, so the test also fixes the order
    // of the resulting headers. The body mixes non-ASCII text, a slash and a nested list to pin
    // down the encoding.
    Pval r = record(b, std::string("\"method\":\"POST\",\"path\":\"/api/v1/apps/a1/messages?x=1\",\"token\":\"tok.en-1\",") +
                           "\"idempotency_key\":\"" + KEY + "\",\"device_id\":\"" + DEVICE +
                           "\",\"mobile_viewport\":[390,764],\"body\":{\"text\":\"你好/hi\",\"n\":[1,2]}");
    EXPECT_EQ(perform(r), "{\"ok\":true,\"status\":200,\"data\":{\"id\":7},\"unknown\":false}");
    auto reqs = b.requests();
    // ASSERT rather than EXPECT: the lines below index reqs[0], which must not happen when nothing
    // arrived.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/api/v1/apps/a1/messages?x=1");
    const std::vector<std::string> want = {
        "Accept: application/json",
        "X-Halvex-Mobile-Viewport: 390x764",
        std::string("X-Halvex-Device: ") + DEVICE,
        "Authorization: Bearer tok.en-1",
        std::string("Idempotency-Key: ") + KEY,
        "Content-Type: application/json",
    };
    // Vector equality checks order and count as well as content, so a missing, doubled or moved
    // header fails. The viewport pair [390,764] has to come out as 390x764.
    EXPECT_EQ(own_headers(reqs[0]), want);
    EXPECT_EQ(reqs[0].body, "{\"text\":\"你好\\/hi\",\"n\":[1,2]}");
}

// A malformed device id costs only its header: the request is still sent and succeeds. That
// differs from a token or key with a line feed, which RequestsRefusedBeforeSending expects to stop
// the whole request. An empty token or key counts as absent.
TEST_F(Transport, OptionalHeadersAndBodies) {
    ScriptedBackend b([](const BackendRequest&) { return BackendReply::ok(); });
    struct Case {
        const char* label;
        std::string members;
        std::vector<std::string> headers;  // besides Accept
        std::string body;
    };
    const std::string base = "\"path\":\"/api/v1/x\",";
    // The body cases fix three rules. An empty array is sent as the object {}, a non-empty list
    // stays a list, and null means no body at all, so no Content-Type either.
    const Case cases[] = {
        {"upper-case device id", base + "\"method\":\"GET\",\"device_id\":\"0123456789ABCDEF0123456789ABCDEF\"", {}, ""},
        {"31 digits", base + "\"method\":\"GET\",\"device_id\":\"0123456789abcdef0123456789abcde\"", {}, ""},
        {"device id and line feed", base + "\"method\":\"GET\",\"device_id\":\"" + DEVICE + "\\n\"", {}, ""},
        {"empty token and key", base + "\"method\":\"GET\",\"token\":\"\",\"idempotency_key\":\"\"", {}, ""},
        {"missing everything", base + "\"method\":\"DELETE\"", {}, ""},
        {"empty array body", base + "\"method\":\"PUT\",\"body\":[]", {"Content-Type: application/json"}, "{}"},
        {"null body", base + "\"method\":\"PUT\",\"body\":null", {}, ""},
        {"list body", base + "\"method\":\"PUT\",\"body\":[1,\"a\"]", {"Content-Type: application/json"}, "[1,\"a\"]"},
    };
    for (const Case& c : cases) {
        // One backend serves all the cases and its request list keeps growing. Comparing with the
        // count from before proves that this case sent exactly one request and that back() belongs
        // to it.
        const size_t before = b.requests().size();
        EXPECT_EQ(perform(record(b, c.members)), "{\"ok\":true,\"status\":200,\"data\":[],\"unknown\":false}")
            << c.label;
        auto reqs = b.requests();
        ASSERT_EQ(reqs.size(), before + 1) << c.label;
        std::vector<std::string> want = {"Accept: application/json"};
        want.insert(want.end(), c.headers.begin(), c.headers.end());
        EXPECT_EQ(own_headers(reqs.back()), want) << c.label;
        EXPECT_EQ(reqs.back().body, c.body) << c.label;
    }
}

TEST_F(Transport, Uploads) {
    Scratch dir;
    ScriptedBackend b([](const BackendRequest&) { return BackendReply::ok(); });
    // The length must be given because the data contains a NUL: 4 bytes before it, the NUL itself
    // and 4 after make 9. Without the length the string would end after "PNG".
    write_file(dir / "image", std::string("\x89PNG\0data", 9));
    // The body member is present on purpose: with an upload set it must be ignored, as the exact
    // multipart body below shows. The / operator binds tighter than +, so dir / "image" is joined
    // to a path before the quotes go round it.
    Pval r = record(b, "\"method\":\"POST\",\"path\":\"/api/v1/attachments\",\"body\":{\"ignored\":1},"
                       "\"upload_boundary\":\"halvexB0und\",\"upload\":\"" + dir / "image" + "\"");
    EXPECT_EQ(perform(r), "{\"ok\":true,\"status\":200,\"data\":[],\"unknown\":false}");
    auto reqs = b.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(own_headers(reqs[0]), (std::vector<std::string>{"Accept: application/json",
                                                               "Content-Type: multipart/form-data; boundary=halvexB0und"}));
    // The part always carries the name image.bin and a generic type, though the file is called
    // "image" and starts with PNG bytes. Neither is taken from the path or the content.
    EXPECT_EQ(reqs[0].body, std::string("--halvexB0und\r\nContent-Disposition: form-data; name=\"file\"; "
                                        "filename=\"image.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n") +
                                std::string("\x89PNG\0data", 9) + "\r\n--halvexB0und--\r\n");

    // Without a boundary: "Halvex" and 32 hex digits, new for every upload.
    std::vector<std::string> boundaries;
    for (int i = 0; i < 2; i++) {
        perform(record(b, "\"method\":\"POST\",\"path\":\"/api/v1/attachments\",\"upload\":\"" + dir / "image" + "\""));
        std::string ct = b.requests().back().header("content-type");
        // The 9 is the length of "boundary=", so what remains is the bare boundary.
        boundaries.push_back(ct.substr(ct.find("boundary=") + 9));
    }
    for (const auto& bd : boundaries) {
        EXPECT_EQ(bd.size(), 38u) << bd;
        EXPECT_EQ(bd.rfind("Halvex", 0), 0u) << bd;
        // The search starts at 6 to skip "Halvex", whose letters are not all hex digits.
        // Upper-case hex digits would fail here as well.
        EXPECT_EQ(bd.find_first_not_of("0123456789abcdef", 6), std::string::npos) << bd;
    }
    EXPECT_NE(boundaries[0], boundaries[1]);

    // The limits: exactly 10 MiB is sent; one byte more, empty, a folder or
    // a missing file never reach the network.
    write_file(dir / "max", std::string(10485760, 'm'));
    EXPECT_EQ(perform(record(b, "\"method\":\"POST\",\"path\":\"/api/v1/a\",\"upload\":\"" + dir / "max" + "\"")),
              "{\"ok\":true,\"status\":200,\"data\":[],\"unknown\":false}");
    // The framing around the file is 197 bytes: two boundaries of 38, 111 for the part's headers
    // (109) and the CR LF after the opening boundary, 2 for the opening dashes, 4 for the CR LF
    // and dashes before the closing boundary, 2 for its trailing dashes and 2 for the last CR LF.
    // A change to the part's headers or to the boundary length changes this sum.
    EXPECT_EQ(b.requests().back().body.size(), 10485760u + 2 * 38 + 111 + 2 + 4 + 2 + 2);
    write_file(dir / "big", std::string(10485761, 'm'));
    write_file(dir / "empty", "");
    // Connections are counted rather than requests, so even a connection opened and dropped
    // without a request would show up below.
    const size_t seen = b.connections();
    for (const std::string& p : {dir / "big", dir / "empty", dir.path(), dir / "missing"})
        EXPECT_EQ(perform(record(b, "\"method\":\"POST\",\"path\":\"/api/v1/a\",\"upload\":\"" + p + "\"")),
                  "{\"ok\":false,\"status\":0,\"code\":\"invalid_image\",\"message\":\"图片不可读取或超过10MiB\","
                  "\"unknown\":false}")
            << p;
    EXPECT_EQ(b.connections(), seen);
}

TEST_F(Transport, OutcomeRecords) {
    struct Case {
        const char* label;
        BackendReply reply;
        const char* method;
        std::string record;
    };
    // The reply itself is a valid success, so only the fault can make this case fail. The outcome
    // has status 0 even though a status line was sent.
    BackendReply cut = BackendReply::ok();
    cut.fault = BackendReply::CUT_AFTER_STATUS;
    // Success needs the number 0 as code: the text "0" is a failure. Missing or null data becomes
    // [], a missing code becomes request_failed and a missing message gets the default text, while
    // a numeric code such as 40001 is returned as text. "unknown" tells whether a write may have
    // taken effect: it is true for a POST answered with 503, an unreadable reply or a lost
    // connection, but false for a clear refusal such as 400 or 429, and false for a GET
    // throughout.
    const Case cases[] = {
        {"success", BackendReply::ok("{\"a\":[1]}"), "GET", "{\"ok\":true,\"status\":200,\"data\":{\"a\":[1]},\"unknown\":false}"},
        {"no data", {200, "{\"code\":0}"}, "GET", "{\"ok\":true,\"status\":200,\"data\":[],\"unknown\":false}"},
        {"null data", {201, "{\"code\":0,\"data\":null}"}, "POST", "{\"ok\":true,\"status\":201,\"data\":[],\"unknown\":false}"},
        {"code as text", {200, "{\"code\":\"0\",\"data\":1}"}, "POST",
         "{\"ok\":false,\"status\":200,\"code\":\"0\",\"message\":\"请求失败\",\"unknown\":false}"},
        {"empty list", {200, "[]"}, "GET",
         "{\"ok\":false,\"status\":200,\"code\":\"request_failed\",\"message\":\"请求失败\",\"unknown\":false}"},
        {"refusal", BackendReply::refusal(400, "40001", "名称无效"), "POST",
         "{\"ok\":false,\"status\":400,\"code\":\"40001\",\"message\":\"名称无效\",\"unknown\":false}"},
        {"expired token", BackendReply::refusal(401, "\"token_expired\"", "登录已过期"), "GET",
         "{\"ok\":false,\"status\":401,\"code\":\"token_expired\",\"message\":\"登录已过期\",\"unknown\":false}"},
        {"429", BackendReply::refusal(429, "\"rate_limited\"", "slow down"), "POST",
         "{\"ok\":false,\"status\":429,\"code\":\"rate_limited\",\"message\":\"slow down\",\"unknown\":false}"},
        {"503 POST", BackendReply::refusal(503, "\"busy\"", "x"), "POST",
         "{\"ok\":false,\"status\":503,\"code\":\"busy\",\"message\":\"x\",\"unknown\":true}"},
        {"503 GET", BackendReply::refusal(503, "\"busy\"", "x"), "GET",
         "{\"ok\":false,\"status\":503,\"code\":\"busy\",\"message\":\"x\",\"unknown\":false}"},
        {"204 empty", BackendReply::raw(204, ""), "POST",
         "{\"ok\":false,\"status\":204,\"code\":\"invalid_response\",\"message\":\"服务返回无效，请稍后重试\",\"unknown\":true}"},
        {"bad JSON", BackendReply::raw(200, "{\"code\":0,", "application/json"), "GET",
         "{\"ok\":false,\"status\":200,\"code\":\"invalid_response\",\"message\":\"服务返回无效，请稍后重试\",\"unknown\":false}"},
        {"302 JSON", BackendReply::refusal(302, "\"moved\"", "m"), "GET",
         "{\"ok\":false,\"status\":302,\"code\":\"moved\",\"message\":\"m\",\"unknown\":false}"},
        {"302 HTML", BackendReply::raw(302, "<html>moved</html>"), "GET",
         "{\"ok\":false,\"status\":302,\"code\":\"invalid_response\",\"message\":\"服务返回无效，请稍后重试\",\"unknown\":false}"},
        {"dropped", BackendReply::dropped(), "POST",
         "{\"ok\":false,\"status\":0,\"code\":\"network_unknown\",\"transport_errno\":52,\"message\":\"连接未完成，可使用原请求重试\","
         "\"unknown\":true}"},
        {"cut after the status line", cut, "GET",
         "{\"ok\":false,\"status\":0,\"code\":\"network_unknown\",\"transport_errno\":18,\"message\":\"连接未完成，可使用原请求重试\","
         "\"unknown\":false}"},
    };
    for (const Case& c : cases) {
        // The backend is created anew for each case and destroyed before the loop moves on, so the
        // reference to c in its lambda stays valid.
        ScriptedBackend b([&](const BackendRequest&) { return c.reply; });
        EXPECT_EQ(perform(record(b, std::string("\"path\":\"/api/v1/x\",\"method\":\"") + c.method + "\"")), c.record)
            << c.label;
    }
    // Nothing listening: connection refused.
    uint16_t port;
    {
        // The inner scope ends the backend before the request is made. Its port was in use a
        // moment ago and now has no listener, which gives a refused connection without a fixed
        // port number.
        ScriptedBackend gone([](const BackendRequest&) { return BackendReply::ok(); });
        port = gone.port();
    }
    Pval r = J("{\"method\":\"PUT\",\"path\":\"/api/v1/x\"}");
    r = tavun_array_set(r, S("origin"), S("http://127.0.0.1:" + std::to_string(port)));
    EXPECT_EQ(perform(r), "{\"ok\":false,\"status\":0,\"code\":\"network_unknown\",\"transport_errno\":7,"
                          "\"message\":\"连接未完成，可使用原请求重试\",\"unknown\":true}");
}

TEST_F(Transport, TimeOuts) {
    // Shortened so that the test does not wait: 1 s in total, 4 s for
    // uploads and artifact transfers; the reply takes about 2 s.
    api::transport_settings().timeout = 1;
    api::transport_settings().long_timeout = 4;
    BackendReply slow = BackendReply::ok("\"slow\"");
    slow.fault = BackendReply::SLOW;
    // Four pieces 500 ms apart take about 2 s, which lies between the two limits of 1 s and 4 s.
    // Whether a case completes therefore shows which limit it was given. Keep the total clear of
    // both limits when changing these numbers.
    slow.slow_pieces = 4;
    slow.slow_gap_ms = 500;
    ScriptedBackend b([&](const BackendRequest&) { return slow; });
    Scratch dir;
    write_file(dir / "img", "img");
    struct Case {
        const char* label;
        std::string members;
        bool completes;
    };
    // The long limit applies to an upload or to an artifact member that is not null. A null
    // artifact counts as absent and gets the short one.
    const Case cases[] = {
        {"plain GET", "\"method\":\"GET\"", false},
        {"artifact GET", "\"method\":\"GET\",\"artifact\":{\"id\":1}", true},
        {"artifact null", "\"method\":\"GET\",\"artifact\":null", false},
        {"upload", "\"method\":\"POST\",\"upload\":\"" + dir / "img" + "\"", true},
    };
    for (const Case& c : cases) {
        const std::string got = perform(record(b, "\"path\":\"/api/v1/x\"," + c.members));
        if (c.completes)
            EXPECT_EQ(got, "{\"ok\":true,\"status\":200,\"data\":\"slow\",\"unknown\":false}") << c.label;
        else
            EXPECT_NE(got.find("\"code\":\"network_unknown\",\"transport_errno\":28,"), std::string::npos)
                << c.label << " " << got;
    }
}

TEST_F(Transport, RequestsRefusedBeforeSending) {
    ScriptedBackend b([](const BackendRequest&) { return BackendReply::ok(); });
    struct Case {
        const char* label;
        std::string members;
    };
    // A CR or LF in a header value would end the line and start another: the token "abc\r\nX-Evil:
    // 1" would add an X-Evil header. The boundary case names an upload so that its boundary comes
    // into use, and the expected code is client_request_failed, not invalid_image.
    const Case cases[] = {
        {"scheme in the query", "\"path\":\"/api/v1/x?u=http://evil\""},
        {"no leading slash", "\"path\":\"api/v1/x\""},
        {"space before it", "\"path\":\" /api/v1/x\""},
        {"line feed in the query", "\"path\":\"/api/v1/x?a=1\\nHost: evil\""},
        {"not under /api/", "\"path\":\"/v1/x\""},
        {"token with CR LF", "\"path\":\"/api/v1/x\",\"token\":\"abc\\r\\nX-Evil: 1\""},
        {"token with a space", "\"path\":\"/api/v1/x\",\"token\":\"a b\""},
        {"token with UTF-8", "\"path\":\"/api/v1/x\",\"token\":\"tök\""},
        {"key with a line feed", "\"path\":\"/api/v1/x\",\"idempotency_key\":\"k\\n\""},
        {"boundary with CR", "\"path\":\"/api/v1/x\",\"upload\":\"/etc/hostname\",\"upload_boundary\":\"b\\r\""},
        {"body that cannot be encoded", "\"path\":\"/api/v1/x\",\"body\":{\"t\":\"\\ud800\"}"},
    };
    for (const char* method : {"GET", "POST"}) {
        for (const Case& c : cases) {
            Pval r = record(b, std::string("\"method\":\"") + method + "\"," + c.members);
            // The bytes FF FE are never valid UTF-8, so this body cannot be encoded as JSON. They
            // replace the whole body member here because the case table holds JSON text, which
            // cannot carry them. The case is found by its label, so both strings must stay the
            // same.
            if (std::string(c.label) == "body that cannot be encoded")
                r = tavun_array_set(r, S("body"), S("\xff\xfe"));
            // A write counts as possibly done even when nothing was sent.
            EXPECT_EQ(perform(r), std::string("{\"ok\":false,\"status\":0,\"code\":\"client_request_failed\","
                                              "\"message\":\"请求未完成，请检查连接后重试\",\"unknown\":") +
                                      (std::string(method) == "GET" ? "false" : "true") + "}")
                << method << " " << c.label;
        }
    }
    // Covers all 22 runs above, 11 cases with two methods each: the transport must refuse before
    // it even opens a connection.
    EXPECT_EQ(b.connections(), 0u);

    // A token never travels in clear to a non-loopback plain-HTTP origin;
    // without a token the request is made (here to an address where nothing
    // answers).
    Pval r = J("{\"method\":\"GET\",\"path\":\"/api/v1/me\",\"token\":\"secret\"}");
    r = tavun_array_set(r, S("origin"), S("http://192.0.2.1:9"));
    // The code shows where it stopped: client_request_failed is a refusal before sending, whereas
    // a failed connection attempt would give network_unknown. The first test sends a token over
    // plain HTTP to the loopback backend, and that is allowed.
    EXPECT_EQ(perform(r), "{\"ok\":false,\"status\":0,\"code\":\"client_request_failed\","
                          "\"message\":\"请求未完成，请检查连接后重试\",\"unknown\":false}");
}

TEST_F(Transport, CanRetry) {
    struct Case {
        const char* request;
        const char* result;
        bool retry;
    };
    // Only network_unknown can be retried. A GET then qualifies unless its path begins with
    // /api/v1/artifacts/; the same text further inside a path does not count. A POST needs a
    // non-empty idempotency key, which lets a server recognise the repeat and not apply the write
    // twice. The method is case-sensitive, so "get" is not retried, and a missing or null code
    // means no retry.
    const Case cases[] = {
        {"{\"method\":\"GET\",\"path\":\"/api/v1/apps\"}", "{\"code\":\"network_unknown\"}", true},
        {"{\"method\":\"GET\",\"path\":\"/api/v1/artifacts/1?offset=0\"}", "{\"code\":\"network_unknown\"}", false},
        {"{\"method\":\"GET\",\"path\":\"/api/v2/x/api/v1/artifacts/\"}", "{\"code\":\"network_unknown\"}", true},
        {"{\"method\":\"POST\",\"path\":\"/api/v1/a\",\"idempotency_key\":\"k\"}", "{\"code\":\"network_unknown\"}", true},
        {"{\"method\":\"POST\",\"path\":\"/api/v1/a\",\"idempotency_key\":\"\"}", "{\"code\":\"network_unknown\"}", false},
        {"{\"method\":\"POST\",\"path\":\"/api/v1/a\"}", "{\"code\":\"network_unknown\"}", false},
        {"{\"method\":\"get\",\"path\":\"/api/v1/a\"}", "{\"code\":\"network_unknown\"}", false},
        {"{\"method\":\"GET\",\"path\":\"/api/v1/a\"}", "{\"code\":\"invalid_response\"}", false},
        {"{\"method\":\"GET\",\"path\":\"/api/v1/a\"}", "{\"code\":\"worker_failed\"}", false},
        {"{\"method\":\"GET\",\"path\":\"/api/v1/a\"}", "{\"ok\":true}", false},
        {"{\"method\":\"GET\",\"path\":\"/api/v1/a\"}", "{\"code\":null}", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tavun_is_truthy(api::http_transport_can_retry(J(c.request), J(c.result))), c.retry)
            << c.request << " " << c.result;
}

TEST_F(Transport, HttpsWithTheTestCa) {
    REQUIRE_TOOL("openssl");
    Scratch dir;
    // The command's output is discarded, so the exit status is the only sign of failure. When an
    // ASSERT on it fails, run the command by hand to see the reason.
    auto run = [](const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; };
    // The CA has to be made first, because the next command signs with its key. -nodes leaves the
    // key unencrypted, so openssl does not stop to ask for a passphrase.
    ASSERT_TRUE(run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                    dir / "ca.key" + " -out " + dir / "ca.pem" + " -days 2 -subj '/CN=Halvex Test CA'"));
    // -CA and -CAkey make this a certificate issued by the test CA instead of a self-signed one.
    // Clients check the host against subjectAltName, so the names listed there decide which
    // origins can pass below.
    ASSERT_TRUE(run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                    dir / "leaf.key" + " -out " + dir / "leaf.pem" +
                    " -days 2 -subj '/CN=localhost' -addext 'subjectAltName=DNS:localhost,IP:127.0.0.1'"
                    " -addext 'basicConstraints=critical,CA:FALSE' -CA " + dir / "ca.pem" + " -CAkey " + dir / "ca.key"));
    // The backend returns the Authorization header it received as the data. A successful outcome
    // thus proves both that the certificate was accepted and that the token arrived.
    ScriptedBackend b([](const BackendRequest& r) { return BackendReply::ok("\"" + r.header("authorization") + "\""); },
                      dir / "leaf.pem", dir / "leaf.key");
    ASSERT_TRUE(b.tls_ready());
    // The path is kept in a named string because ca_file is set from its c_str(). A temporary
    // would be gone before the requests below are made.
    const std::string ca = dir / "ca.pem";
    auto get = [&](const std::string& origin) {
        Pval r = J("{\"method\":\"GET\",\"path\":\"/api/v1/me\",\"token\":\"t0k\"}");
        return perform(tavun_array_set(r, S("origin"), S(origin)));
    };
    api::transport_settings().ca_file = ca.c_str();
    EXPECT_EQ(get(b.origin("localhost")), "{\"ok\":true,\"status\":200,\"data\":\"Bearer t0k\",\"unknown\":false}");
    // A name the certificate does not carry fails verification: no answer.
    const std::string other = "https://127.0.0.2:" + std::to_string(b.port());
    EXPECT_NE(get(other).find("\"code\":\"network_unknown\""), std::string::npos);
    // Without the test CA the system's roots do not trust it.
    api::transport_settings().ca_file = "";
    EXPECT_NE(get(b.origin("localhost")).find("\"code\":\"network_unknown\""), std::string::npos);
}

}  // namespace
