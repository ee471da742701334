// The curl functions as compiled code calls them (the tavun_fn_curl_*
// entries) against a scripted loopback server that records the request
// bytes: request shapes from the options, results and outcomes, callbacks
// that stop or throw, refused options and texts, and php-cli with its curl
// extension as the oracle where this system follows it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "curl/handles.h"
#include "diag/diag.h"
#include "errors/errors.h"
#include "gc/binding.h"
#include "support/carried_state.h"
#include "support/php_cli.h"
#include "support/script_local.h"
#include "support/scripted_http.h"
#include "support/test_guards.h"
#include "support/rooted.h"
#include "tavun.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"

using namespace tavun;
using testsupport::Rooted;
using testsupport::ScriptedHttp;

namespace {

// The option and info codes (libcurl's public numbers).
enum : int64_t {
    OPT_TIMEOUT_MS = 155, OPT_HEADER = 42, OPT_NOBODY = 44, OPT_FAILONERROR = 45, OPT_POST = 47,
    OPT_FOLLOWLOCATION = 52, OPT_PUT = 54, OPT_RETURNTRANSFER = 19913, OPT_URL = 10002, OPT_USERPWD = 10005,
    OPT_USERAGENT = 10018, OPT_CUSTOMREQUEST = 10036, OPT_REFERER = 10016, OPT_COOKIE = 10022,
    OPT_HTTPHEADER = 10023, OPT_POSTFIELDS = 10015, OPT_WRITEFUNCTION = 20011, OPT_HEADERFUNCTION = 20079,
    OPT_PROXY = 10004, OPT_SSLCERT = 10025, OPT_SSLKEY = 10087, OPT_CAPATH = 10097, OPT_ACCEPT_ENCODING = 10102,
    INFO_RESPONSE_CODE = 2097154, INFO_REDIRECT_URL = 1048607, INFO_REDIRECT_COUNT = 2097172,
    INFO_EFFECTIVE_URL = 1048577, INFO_CONTENT_TYPE = 1048594, INFO_CONTENT_LENGTH = 3145743,
};

Pval s(std::string_view t) { return value::from_bytes(t); }
Pval i(int64_t n) { return value::integer(n); }
Pval b(bool v) { return value::boolean(v); }
Pval nul() { return Pval{0, TAVUN_T_NULL}; }
Pval absent() { return Pval{0, TAVUN_T_ABSENT}; }
std::string text(Pval v) { return std::string(value::string_bytes(v)); }
bool is_false(Pval v) { return type_code(v) == TAVUN_T_BOOL && !value::is_truthy(v); }
bool is_true(Pval v) { return type_code(v) == TAVUN_T_BOOL && value::is_truthy(v); }

Pval list(std::vector<std::string> items) {
    std::vector<Pval> v;
    for (auto& t : items) v.push_back(s(t));
    return value::list_from_values(std::move(v));
}

Pval assoc(std::vector<std::pair<std::string, std::string>> items) {
    TavunArray a = TavunArray::with_capacity(items.size());
    for (auto& [k, v] : items) a.set(s(k), s(v));
    return value::from_array(a);
}

Pval set(Pval h, int64_t opt, Pval v) { return tavun_fn_curl_setopt(h, i(opt), v); }

int64_t errno_of(Pval h) { return value::int_of(tavun_fn_curl_errno(h)); }
std::string error_of(Pval h) { return text(tavun_fn_curl_error(h)); }

// Script callbacks, registered as compiled functions.
std::vector<std::string> g_pieces;
Pval take_all(Pval, Pval data) {
    g_pieces.push_back(text(data));
    return i(static_cast<int64_t>(value::string_bytes(data).size()));
}
Pval take_none(Pval, Pval data) {
    g_pieces.push_back(text(data));
    return nul();
}
Pval take_and_throw(Pval, Pval data) {
    g_pieces.push_back(text(data));
    errors::raise(s("thrown from the callback"));
}

struct Warnings {
    std::vector<std::string> seen;
    static void sink(int, std::string_view m, void* c) { static_cast<Warnings*>(c)->seen.emplace_back(m); }
    Warnings() { diag::set_test_sink(&sink, this); }
    ~Warnings() { diag::set_test_sink(nullptr, nullptr); }
};

class Curl : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        testsupport::install_test_guards();
        tavun_register_function("cb_take_all", 11, reinterpret_cast<const void*>(&take_all), 2);
        tavun_register_function("cb_take_none", 12, reinterpret_cast<const void*>(&take_none), 2);
        tavun_register_function("cb_take_and_throw", 17, reinterpret_cast<const void*>(&take_and_throw), 2);
    }
    void SetUp() override { g_pieces.clear(); }

    static Pval handle(const std::string& url) {
        Rooted h = tavun_fn_curl_init(s(url));
        set(h, OPT_RETURNTRANSFER, b(true));
        return h;
    }
};

// The head the client sends for a plain request to the scripted server.
std::string plain_head(const ScriptedHttp& srv, std::string_view method, std::string_view path) {
    return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
           std::to_string(srv.port()) + "\r\nAccept: */*\r\n";
}

}  // namespace

TEST_F(Curl, ResultShapesFromTheOptions) {
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";
    ScriptedHttp srv({{reply}, {reply}, {"HTTP/1.1 100 Continue\r\n\r\n" + reply}});
    // RETURNTRANSFER: the body.
    Rooted h = handle(srv.url("/a"));
    EXPECT_EQ(text(tavun_fn_curl_exec(h)), "hi");
    // Without RETURNTRANSFER the body is echoed and the result is true.
    Rooted echo = tavun_fn_curl_init(s(srv.url("/b")));
    tavun_fn_ob_start(absent());
    Rooted r = tavun_fn_curl_exec(echo);
    EXPECT_EQ(text(tavun_fn_ob_get_clean()), "hi");
    EXPECT_TRUE(is_true(r));
    // HEADER: every head, the interim one included, then the body.
    Rooted hh = handle(srv.url("/c"));
    set(hh, OPT_HEADER, b(true));
    EXPECT_EQ(text(tavun_fn_curl_exec(hh)), "HTTP/1.1 100 Continue\r\n\r\n" + reply);
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0], plain_head(srv, "GET", "/a") + "Connection: close\r\n\r\n");
    EXPECT_EQ(value::int_of(tavun_fn_curl_getinfo(hh, i(INFO_RESPONSE_CODE))), 200);
    EXPECT_EQ(errno_of(hh), 0);
}

TEST_F(Curl, MethodsAndBodies) {
    struct Case {
        const char* name;
        std::vector<std::pair<int64_t, Pval>> options;
        std::string want;  // the request after the common head lines
    };
    const std::vector<Case> cases = {
        {"urlencoded", {{OPT_POSTFIELDS, s("a=1")}},
         "POST /p HTTP/1.1|Content-Type: application/x-www-form-urlencoded|Content-Length: 3|a=1"},
        {"own type kept", {{OPT_HTTPHEADER, list({"content-type: application/json"})}, {OPT_POSTFIELDS, s("{}")}},
         "POST /p HTTP/1.1|content-type: application/json|Content-Length: 2|{}"},
        {"delete over post", {{OPT_POST, b(true)}, {OPT_CUSTOMREQUEST, s("DELETE")}}, "DELETE /p HTTP/1.1|"},
        {"head over post", {{OPT_POST, b(true)}, {OPT_NOBODY, b(true)}}, "HEAD /p HTTP/1.1|"},
        {"put over post", {{OPT_POST, b(true)}, {OPT_PUT, b(true)}}, "PUT /p HTTP/1.1|Content-Length: 0|"},
        {"headers in order", {{OPT_HTTPHEADER, list({" A : 1 ", "bad", "B: two"})}, {OPT_COOKIE, s("c=1")},
                              {OPT_REFERER, s("http://r/")}},
         "GET /p HTTP/1.1|A: 1|B: two|Cookie: c=1|Referer: http://r/|"},
        // Name and value lose Unicode white space at both ends (ideographic
        // space, no-break space, em space, medium mathematical space, next
        // line), not only ASCII's; inner white space stays.
        {"Unicode white space trimmed",
         {{OPT_HTTPHEADER,
           list({"\xE3\x80\x80" "C" "\xC2\xA0: \xE2\x80\x83three \xC2\xA0" "four" "\xE2\x81\x9F\xC2\x85"})}},
         "GET /p HTTP/1.1|C: three \xC2\xA0" "four|"},
        {"userpwd as given", {{OPT_USERPWD, s("a%20b:p")}, {OPT_USERAGENT, s("ua/1")}},
         "GET /p HTTP/1.1|Authorization: Basic YSUyMGI6cA==|User-Agent: ua/1|"},
    };
    // The option values stay rooted across the safepoints of the cases.
    std::vector<Pval> values;
    for (const auto& c : cases)
        for (const auto& [opt, v] : c.options) values.push_back(v);
    Rooted held = testsupport::array_of(values);
    for (const auto& c : cases) {
        ScriptedHttp srv({{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}});
        Rooted h = handle(srv.url("/p"));
        for (const auto& [opt, v] : c.options) EXPECT_TRUE(is_true(set(h, opt, v))) << c.name;
        EXPECT_EQ(text(tavun_fn_curl_exec(h)), "") << c.name << ": " << error_of(h);
        auto reqs = srv.requests();
        ASSERT_EQ(reqs.size(), 1u) << c.name;
        // Reduce the request to its method line, the lines other than the
        // fixed ones, and the body, joined by "|".
        std::string got, req = reqs[0];
        size_t end = req.find("\r\n\r\n");
        std::string head = req.substr(0, end + 2), body = req.substr(end + 4);
        size_t p = 0;
        bool first = true;
        while (p < head.size()) {
            size_t e = head.find("\r\n", p);
            std::string line = head.substr(p, e - p);
            p = e + 2;
            if (!first && (line.rfind("Host: ", 0) == 0 || line == "Accept: */*" || line == "Connection: close"))
                continue;
            got += (first ? "" : "|") + line;
            first = false;
        }
        got += "|" + body;
        EXPECT_EQ(got, c.want) << c.name;
    }
}

// for ($i = 0; $i < 300; $i++) { $h = curl_init("$url/r$i");
//     curl_setopt($h, CURLOPT_RETURNTRANSFER, true); curl_setopt($h, CURLOPT_HTTPHEADER, ["X-N: $i"]);
//     $bodies[] = curl_exec($h); $codes[] = curl_getinfo($h, CURLINFO_RESPONSE_CODE); }
// as compiled code runs it, each argument and result rooted with a safepoint
// after its call: under collector stress the handles, their option values
// and the replies survive a collection at every step, and each request
// carries its own path and header.
TEST_F(Curl, TransfersInALoop) {
    constexpr int N = 300;
    std::vector<std::vector<std::string>> replies;
    for (int k = 0; k < N; k++) {
        const std::string body = "body " + std::to_string(k);
        replies.push_back({"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body});
    }
    ScriptedHttp srv(replies);
    Rooted bodies = tavun_array_separate(nul());
    Rooted codes = tavun_array_separate(nul());
    for (int k = 0; k < N; k++) {
        const std::string n = std::to_string(k);
        Rooted h = handle(srv.url("/r" + n));
        Rooted headers = list({"X-N: " + n});
        Rooted ok = set(h, OPT_HTTPHEADER, headers);
        ASSERT_TRUE(is_true(ok)) << k;
        bodies = tavun_array_push_cow(bodies, tavun_fn_curl_exec(h));
        codes = tavun_array_push_cow(codes, tavun_fn_curl_getinfo(h, i(INFO_RESPONSE_CODE)));
    }
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), static_cast<size_t>(N));
    for (int k = 0; k < N; k++) {
        const std::string n = std::to_string(k);
        EXPECT_EQ(text(tavun_array_iter_val(bodies, static_cast<uint64_t>(k))), "body " + n);
        EXPECT_EQ(value::int_of(tavun_array_iter_val(codes, static_cast<uint64_t>(k))), 200) << k;
        EXPECT_EQ(reqs[k].rfind("GET /r" + n + " HTTP/1.1\r\n", 0), 0u) << reqs[k];
        EXPECT_NE(reqs[k].find("\r\nX-N: " + n + "\r\n"), std::string::npos) << reqs[k];
    }
}

TEST_F(Curl, MultipartBodyReplacesTheCallersType) {
    ScriptedHttp srv({{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}});
    Rooted h = handle(srv.url("/m"));
    set(h, OPT_HTTPHEADER, list({"Content-Type: text/plain"}));
    set(h, OPT_POSTFIELDS, assoc({{"a", "1"}, {"b", "two"}}));
    tavun_fn_curl_exec(h);
    ASSERT_EQ(errno_of(h), 0) << error_of(h);
    std::string req = srv.requests().at(0);
    size_t at = req.find("Content-Type: multipart/form-data; boundary=");
    ASSERT_NE(at, std::string::npos) << req;
    EXPECT_EQ(req.find("Content-Type: text/plain"), std::string::npos) << "a second Content-Type went out";
    std::string boundary = req.substr(at + 44, req.find("\r\n", at) - at - 44);
    ASSERT_EQ(boundary.size(), 40u);
    EXPECT_EQ(boundary.substr(0, 24), std::string(24, '-'));
    EXPECT_EQ(boundary.find_first_not_of("-0123456789abcdef"), std::string::npos);
    std::string body = req.substr(req.find("\r\n\r\n") + 4);
    std::string want = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--" + boundary +
                       "\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\ntwo\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(body, want);
    EXPECT_NE(req.find("Content-Length: " + std::to_string(want.size()) + "\r\n"), std::string::npos);

    // A name that would end its quoted string is refused before anything
    // reaches the wire.
    for (const char* name : {"a\"b", "a\rb", "a\nContent-Type: x"}) {
        ScriptedHttp none({});
        Rooted bad = handle(none.url("/m"));
        set(bad, OPT_POSTFIELDS, assoc({{name, "v"}}));
        EXPECT_TRUE(is_false(tavun_fn_curl_exec(bad)));
        EXPECT_EQ(errno_of(bad), 43) << name;
        EXPECT_TRUE(none.requests().empty());
    }
}

TEST_F(Curl, ControlBytesRefuseTheTransfer) {
    struct Case {
        const char* name;
        int64_t option;
        Pval value;
        int64_t code;
    };
    const std::vector<Case> cases = {
        {"header value", OPT_HTTPHEADER, list({"X: a\r\nY: b"}), 43},
        {"header name", OPT_HTTPHEADER, list({"X Y: a"}), 43},
        {"user agent", OPT_USERAGENT, s("ua\nX: 1"), 43},
        {"referer", OPT_REFERER, s("http://r/\r\nX: 1"), 43},
        {"cookie", OPT_COOKIE, s("a=1\rX: 1"), 43},
        {"method", OPT_CUSTOMREQUEST, s("GET / HTTP/1.1\r\nX:"), 43},
        {"method space", OPT_CUSTOMREQUEST, s("GET /x"), 43},
        {"url", OPT_URL, s("http://127.0.0.1:9/a\r\nX: 1"), 3},
        {"url space", OPT_URL, s("http://127.0.0.1:9/a b"), 3},
    };
    // The values stay rooted across the safepoints of the cases.
    std::vector<Pval> values;
    for (const auto& c : cases) values.push_back(c.value);
    Rooted held = testsupport::array_of(values);
    for (const auto& c : cases) {
        ScriptedHttp srv({});
        Rooted h = handle(srv.url("/"));
        set(h, c.option, c.value);
        EXPECT_TRUE(is_false(tavun_fn_curl_exec(h))) << c.name;
        EXPECT_EQ(errno_of(h), c.code) << c.name << ": " << error_of(h);
        EXPECT_TRUE(srv.requests().empty()) << c.name;
    }
}

TEST_F(Curl, FailOnErrorAndOutcomes) {
    const std::string missing = "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone";
    ScriptedHttp srv({{missing}, {missing}, {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}});
    Rooted h = handle(srv.url("/x"));
    set(h, OPT_FAILONERROR, b(true));
    EXPECT_TRUE(is_false(tavun_fn_curl_exec(h)));
    EXPECT_EQ(errno_of(h), 22);
    EXPECT_EQ(error_of(h), "The requested URL returned error: 404");
    EXPECT_EQ(value::int_of(tavun_fn_curl_getinfo(h, i(INFO_RESPONSE_CODE))), 404);
    // Without the option the error body is an ordinary result.
    Rooted plain = handle(srv.url("/x"));
    EXPECT_EQ(text(tavun_fn_curl_exec(plain)), "gone");
    EXPECT_EQ(errno_of(plain), 0);
    // A copy carries the outcome; a later success clears it on the copy only.
    Rooted copy = tavun_fn_curl_copy_handle(h);
    EXPECT_EQ(errno_of(copy), 22);
    EXPECT_EQ(value::int_of(tavun_fn_curl_getinfo(copy, i(INFO_RESPONSE_CODE))), 404);
    EXPECT_EQ(text(tavun_fn_curl_exec(copy)), "ok");
    EXPECT_EQ(errno_of(copy), 0);
    EXPECT_EQ(error_of(copy), "");
    EXPECT_EQ(errno_of(h), 22);
    // An empty URL: error 3 without any network activity.
    tavun_fn_curl_reset(h);
    EXPECT_TRUE(is_false(tavun_fn_curl_exec(h)));
    EXPECT_EQ(errno_of(h), 3);
    EXPECT_EQ(error_of(h), "No URL set");
    EXPECT_EQ(value::int_of(tavun_fn_curl_getinfo(h, i(INFO_RESPONSE_CODE))), 0);
    EXPECT_EQ(text(tavun_fn_curl_getinfo(h, i(INFO_EFFECTIVE_URL))), "");
}

TEST_F(Curl, WriteAndHeaderCallbacks) {
    const std::vector<std::string> pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabc", "def"};
    ScriptedHttp srv({pieces, pieces, pieces, pieces}, 20);
    // A write callback that takes everything: the whole body, true (not the
    // body) even with RETURNTRANSFER.
    Rooted h = handle(srv.url("/w"));
    set(h, OPT_WRITEFUNCTION, s("cb_take_all"));
    EXPECT_TRUE(is_true(tavun_fn_curl_exec(h)));
    std::string joined;
    for (auto& p : g_pieces) joined += p;
    EXPECT_EQ(joined, "abcdef");
    EXPECT_EQ(value::float_of(tavun_fn_curl_getinfo(h, i(3145736))), 0.0);  // size_download: the callback took it
    // One that returns nothing stops after the first piece with error 23.
    g_pieces.clear();
    Rooted stop = handle(srv.url("/w"));
    set(stop, OPT_WRITEFUNCTION, s("cb_take_none"));
    EXPECT_TRUE(is_false(tavun_fn_curl_exec(stop)));
    EXPECT_EQ(g_pieces, std::vector<std::string>{"abc"});
    EXPECT_EQ(errno_of(stop), 23);
    EXPECT_EQ(error_of(stop), "Failed writing received data");
    // A header callback sees each head line with its line ending.
    g_pieces.clear();
    Rooted heads = handle(srv.url("/w"));
    set(heads, OPT_HEADERFUNCTION, s("cb_take_all"));
    EXPECT_EQ(text(tavun_fn_curl_exec(heads)), "abcdef");
    EXPECT_EQ(g_pieces, (std::vector<std::string>{"HTTP/1.1 200 OK\r\n", "Content-Length: 6\r\n", "\r\n"}));
    // A header callback that throws: curl_exec throws that value and the
    // handle keeps the outcome of its previous transfer.
    g_pieces.clear();
    set(stop, OPT_WRITEFUNCTION, nul());
    set(stop, OPT_HEADERFUNCTION, s("cb_take_and_throw"));
    bool thrown = false;
    try {
        tavun_fn_curl_exec(stop);
    } catch (const testsupport::TestThrown& t) {
        thrown = true;
        EXPECT_EQ(text(t.value), "thrown from the callback");
    }
    EXPECT_TRUE(thrown);
    EXPECT_EQ(g_pieces.size(), 1u);
    EXPECT_EQ(errno_of(stop), 23);
}

TEST_F(Curl, CredentialsStayWithTheirOrigin) {
    ScriptedHttp target({{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}});
    ScriptedHttp first({{"HTTP/1.1 302 Found\r\nLocation: " + target.url("/t") + "\r\n\r\n"},
                        {"HTTP/1.1 302 Found\r\nLocation: /login?next=https://x/\r\n\r\n"}});
    Rooted h = handle(first.url("/a"));
    set(h, OPT_FOLLOWLOCATION, b(true));
    set(h, OPT_USERPWD, s("u:p"));
    set(h, OPT_HTTPHEADER, list({"Authorization: Bearer t", "X: y"}));
    set(h, OPT_COOKIE, s("c=1"));
    EXPECT_EQ(text(tavun_fn_curl_exec(h)), "ok");
    EXPECT_EQ(value::int_of(tavun_fn_curl_getinfo(h, i(INFO_REDIRECT_COUNT))), 1);
    EXPECT_EQ(text(tavun_fn_curl_getinfo(h, i(INFO_EFFECTIVE_URL))), target.url("/t"));
    EXPECT_EQ(text(tavun_fn_curl_getinfo(h, i(INFO_REDIRECT_URL))), "");
    std::string sent_first = first.requests().at(0), sent_next = target.requests().at(0);
    EXPECT_NE(sent_first.find("Authorization: Basic dTpw\r\n"), std::string::npos);
    EXPECT_NE(sent_first.find("Cookie: c=1\r\n"), std::string::npos);
    EXPECT_EQ(sent_next.find("Authorization"), std::string::npos) << sent_next;
    EXPECT_EQ(sent_next.find("Cookie"), std::string::npos) << sent_next;
    EXPECT_NE(sent_next.find("X: y\r\n"), std::string::npos);

    // Not followed: the location, a path whose query holds "://", resolved
    // against the request URL.
    Rooted nf = handle(first.url("/dir/a"));
    tavun_fn_curl_exec(nf);
    EXPECT_EQ(value::int_of(tavun_fn_curl_getinfo(nf, i(INFO_RESPONSE_CODE))), 302);
    EXPECT_EQ(text(tavun_fn_curl_getinfo(nf, i(INFO_REDIRECT_URL))), first.url("/login?next=https://x/"));
}

TEST_F(Curl, InfoFromTheReplyHeaders) {
    ScriptedHttp srv({{"HTTP/1.1 200 OK\r\nContent-Type: a/b\r\nContent-Type: c/d\r\nContent-Length: 12abc\r\n\r\nx"},
                      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx"}});
    Rooted h = handle(srv.url());
    tavun_fn_curl_exec(h);
    EXPECT_EQ(text(tavun_fn_curl_getinfo(h, i(INFO_CONTENT_TYPE))), "c/d");
    EXPECT_EQ(value::float_of(tavun_fn_curl_getinfo(h, i(INFO_CONTENT_LENGTH))), -1.0);
    EXPECT_TRUE(is_false(tavun_fn_curl_getinfo(h, i(1))));
    tavun_fn_curl_exec(h);
    EXPECT_EQ(value::float_of(tavun_fn_curl_getinfo(h, i(INFO_CONTENT_LENGTH))), 1.0);
    EXPECT_EQ(type_code(tavun_fn_curl_getinfo(h, i(INFO_CONTENT_TYPE))), TAVUN_T_NULL);
    Rooted all = tavun_fn_curl_getinfo(h, absent());
    ASSERT_EQ(type_code(all), TAVUN_T_ARRAY);
    EXPECT_EQ(value::array_block(all)->entries.len, 15u);
}

TEST_F(Curl, SlowPeerEndsWithTimeOut) {
    std::vector<std::string> trickle = {"HTTP/1.1 200 OK\r\n\r\n"};
    for (int k = 0; k < 40; k++) trickle.push_back("x");
    ScriptedHttp srv({trickle}, 25);
    Rooted h = handle(srv.url());
    set(h, OPT_TIMEOUT_MS, i(200));
    EXPECT_TRUE(is_false(tavun_fn_curl_exec(h)));
    EXPECT_EQ(errno_of(h), 28);
    EXPECT_EQ(error_of(h), "Operation timed out after 200 milliseconds");
}

TEST_F(Curl, UnsupportedOptionsAreRefusedWithAWarning) {
    struct Case {
        int64_t option;
        const char* name;
    };
    for (const Case& c : {Case{OPT_PROXY, "CURLOPT_PROXY"}, Case{OPT_SSLCERT, "CURLOPT_SSLCERT"},
                          Case{OPT_SSLKEY, "CURLOPT_SSLKEY"}, Case{OPT_CAPATH, "CURLOPT_CAPATH"}}) {
        Rooted h = tavun_fn_curl_init(absent());
        Warnings w;
        EXPECT_TRUE(is_false(set(h, c.option, s("/some/value"))));
        ASSERT_EQ(w.seen.size(), 1u) << c.name;
        EXPECT_EQ(w.seen[0], std::string("curl_setopt(): ") + c.name + " is not supported");
        // Empty: what the client does anyway, accepted silently.
        EXPECT_TRUE(is_true(set(h, c.option, s(""))));
        EXPECT_TRUE(is_true(set(h, c.option, nul())));
        EXPECT_EQ(w.seen.size(), 1u);
    }
}

TEST_F(Curl, HandleErrors) {
    Rooted h = tavun_fn_curl_init(s("http://x/"));
    tavun_fn_curl_close(h);
    // Options that do not examine the handle still succeed on a closed one.
    EXPECT_TRUE(is_true(set(h, 41, b(true))));
    EXPECT_TRUE(is_false(set(h, 12345, b(true))));
    struct Case {
        const char* name;
        Pval (*call)(Pval);
        Pval handle;
        const char* message;
    };
    auto errno_call = [](Pval x) { return tavun_fn_curl_errno(x); };
    auto url_call = [](Pval x) { return tavun_fn_curl_setopt(x, value::integer(OPT_URL), value::from_bytes("u")); };
    auto exec_call = [](Pval x) { return tavun_fn_curl_exec(x); };
    // Without a collector heap the handle is a slot of the thread's list,
    // which curl_close empties: the value then names no handle at all. On a
    // heap (as under collector stress) it is a registry handle, whose entry
    // curl_close removes while its proxy stays until it is collected: the
    // value is still a CurlHandle, a closed one.
    const bool on_heap = gc::allocation::has_heap();
    const std::string errno_closed = on_heap ? "curl_errno(): CurlHandle is closed or belongs to another GC heap"
                                             : "curl_errno(): Argument #1 ($handle) must be of type CurlHandle";
    const std::string setopt_closed = on_heap ? "curl_setopt(): CurlHandle is closed or belongs to another GC heap"
                                              : "curl_setopt(): Argument #1 ($handle) must be of type CurlHandle";
    Rooted name = s("h");
    const Case cases[] = {
        {"errno closed", +errno_call, h, errno_closed.c_str()},
        {"setopt closed", +url_call, h, setopt_closed.c_str()},
        {"exec int", +exec_call, i(5), "curl_exec(): Argument #1 ($handle) must be of type CurlHandle"},
        {"exec string", +exec_call, name, "curl_exec(): Argument #1 ($handle) must be of type CurlHandle"},
    };
    for (const auto& c : cases) {
        std::string got;
        try {
            c.call(c.handle);
        } catch (const testsupport::TestThrown& t) {
            got = text(tavun_exception_get_message(t.value));
        }
        EXPECT_EQ(got, c.message) << c.name;
    }
}

TEST_F(Curl, ErrorNumbersMatchPhpCli) {
    TAVUN_REQUIRE_PHP();
    // One failure of each kind the two sides can reach alike.
    ScriptedHttp srv({{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n12"},
                      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n12"},
                      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
                      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
                      {""},
                      {""},
                      {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
                      {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"}});
    const std::vector<std::pair<std::string, bool>> urls = {
        {"http://127.0.0.1:9/", false}, {srv.url("/short"), false}, {srv.url("/chunk"), false},
        {srv.url("/empty"), false}, {srv.url("/404"), true}, {"http://no-such-host.invalid/", false},
        {"foo://127.0.0.1/", false},
    };
    std::vector<int64_t> ours;
    // The scripted server serves in order, so the two sides take turns: one
    // php-cli run per URL, then ours.
    std::vector<int64_t> theirs;
    for (const auto& [url, fail] : urls) {
        std::string one = "<?php\n$h = curl_init(" + tavun_test::php_quote(url) +
                          ");\ncurl_setopt($h, CURLOPT_RETURNTRANSFER, true);\ncurl_setopt($h, CURLOPT_FAILONERROR, " +
                          (fail ? "true" : "false") + ");\ncurl_exec($h); echo curl_errno($h);\n";
        std::string out = tavun_test::php_file_output(one, "").value_or("");
        theirs.push_back(out.empty() ? -1 : std::stoll(out));
        Rooted h = handle(url);
        set(h, OPT_FAILONERROR, b(fail));
        tavun_fn_curl_exec(h);
        ours.push_back(errno_of(h));
    }
    for (size_t k = 0; k < urls.size(); k++) EXPECT_EQ(ours[k], theirs[k]) << urls[k].first;
}

TEST_F(Curl, FreshHandleInfoMatchesPhpCli) {
    TAVUN_REQUIRE_PHP();
    const std::vector<std::pair<const char*, int64_t>> infos = {
        {"CURLINFO_EFFECTIVE_URL", INFO_EFFECTIVE_URL}, {"CURLINFO_RESPONSE_CODE", INFO_RESPONSE_CODE},
        {"CURLINFO_HEADER_SIZE", 2097163}, {"CURLINFO_REQUEST_SIZE", 2097164}, {"CURLINFO_FILETIME", 2097166},
        {"CURLINFO_SSL_VERIFYRESULT", 2097165}, {"CURLINFO_REDIRECT_COUNT", INFO_REDIRECT_COUNT},
        {"CURLINFO_TOTAL_TIME", 3145731}, {"CURLINFO_CONNECT_TIME", 3145733}, {"CURLINFO_SIZE_DOWNLOAD", 3145736},
        {"CURLINFO_CONTENT_LENGTH_DOWNLOAD", INFO_CONTENT_LENGTH}, {"CURLINFO_PRIMARY_IP", 1048608},
        {"CURLINFO_PRIMARY_PORT", 2097192},
    };
    // The whole-table values (the single content_type and redirect_url reads
    // give false in php-cli before a transfer; here null and "" as in the
    // table: left out).
    std::string script = "<?php\n$h = curl_init('http://example.test/p');\n";
    for (const auto& [name, id] : infos) script += "var_dump(curl_getinfo($h, " + std::string(name) + "));\n";
    script += "var_dump(curl_errno($h), curl_error($h));\n";
    std::string theirs = tavun_test::php_file_output(script, "").value_or("");
    Rooted h = tavun_fn_curl_init(s("http://example.test/p"));
    tavun_fn_ob_start(absent());
    for (const auto& info : infos) tavun_var_dump(tavun_fn_curl_getinfo(h, i(info.second)));
    tavun_var_dump(tavun_fn_curl_errno(h));
    tavun_var_dump(tavun_fn_curl_error(h));
    EXPECT_EQ(text(tavun_fn_ob_get_clean()), theirs);
}

TEST_F(Curl, MaxFileSizeMatchesPhpCli) {
    TAVUN_REQUIRE_PHP();
    // A body over the limit fails the transfer with CURLE_FILESIZE_EXCEEDED,
    // whether its length is announced or it arrives in chunks; 0 means no
    // limit, and a body of exactly the limit passes.
    const std::string fixed = "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n01234567890123456789";
    const std::string chunked =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n01234567\r\nc\r\n890123456789\r\n0\r\n\r\n";
    struct Case {
        std::string reply;
        int64_t limit;
        // Departure: a body without a length that grows past the limit is
        // stopped there (as libcurl does from 8.4 on); the libcurl 7.88 of
        // php-cli here only checks an announced length and reads on.
        bool departure = false;
    };
    const Case cases[] = {{fixed, 10}, {fixed, 20}, {fixed, 0}, {chunked, 10, true}, {chunked, 20}};
    for (const Case& c : cases) {
        ScriptedHttp srv({{c.reply}, {c.reply}});
        std::string php = "<?php\n$h = curl_init(" + tavun_test::php_quote(srv.url("/x")) +
                          ");\ncurl_setopt($h, CURLOPT_RETURNTRANSFER, true);\n"
                          "var_dump(curl_setopt($h, CURLOPT_MAXFILESIZE, " +
                          std::to_string(c.limit) + "));\n$r = curl_exec($h);\necho curl_errno($h), ' ', "
                          "$r === false ? 'false' : strlen($r), \"\\n\";\n";
        std::string theirs = tavun_test::php_file_output(php, "").value_or("(no php output)");
        Rooted h = handle(srv.url("/x"));
        Pval accepted = set(h, 114, i(c.limit));
        Rooted r = tavun_fn_curl_exec(h);
        std::string ours = std::string(is_true(accepted) ? "bool(true)\n" : "bool(false)\n") +
                           std::to_string(errno_of(h)) + " " +
                           (is_false(r) ? std::string("false") : std::to_string(text(r).size())) + "\n";
        if (c.departure) {
            EXPECT_EQ(theirs, "bool(true)\n0 20\n") << "php-cli's libcurl now stops a growing body too";
            EXPECT_EQ(ours, "bool(true)\n63 false\n");
        } else {
            EXPECT_EQ(ours, theirs) << c.reply << " limit " << c.limit;
        }
    }
    Rooted h = handle("http://127.0.0.1:9/");
    EXPECT_TRUE(is_false(set(h, 114, i(-1)))) << "a negative limit is refused";
}

namespace {

// Runs its function when the thread ends, after the thread's later
// thread-local state is gone.
struct AtThreadEnd {
    std::function<void()> run;
    ~AtThreadEnd() {
        if (run) run();
    }
};
thread_local AtThreadEnd t_at_end;

// The heap-less handles' callbacks are published as roots, and a
// publication may run while the thread ends: it reads the handles the
// thread made, never makes its script records again once they are gone
// (they would be made inside thread-local state already destroyed).
TEST(CurlRoots, APublicationAsTheThreadEndsMakesNoRecords) {
    bool remade = false;
    std::thread([&] {
        // Made first, so that its end comes after the script records'.
        t_at_end.run = [&] {
            std::vector<Pval> out;
            curl::publish_callbacks(out);
            remade = support::t_carried_slots[support::CARRIED_SLOT_SCRIPT_LOCALS] != nullptr;
        };
        static const support::ScriptLocal<int> probe;
        *probe = 1;
        std::vector<Pval> out;
        curl::publish_callbacks(out);
        EXPECT_TRUE(out.empty());
    }).join();
    EXPECT_FALSE(remade);
}

}  // namespace
