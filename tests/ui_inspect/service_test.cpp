// The inspection service on 127.0.0.1, driven with curl while the test's
// UI thread drains the device events, and the export check at start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "device/events.h"
#include "fixtures.h"
#include "net/tcp.h"
#include "ui/uixml/service.h"

namespace {

using namespace inspect;
namespace X = tavun::ui::uixml;

// Returns void because ASSERT_NE needs that; a failed open ends this function alone, and the
// caller goes on.
void write_file(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

TEST(Service, PortValues) {
    // Whitespace around the number is dropped, including the em space U+2003, and a leading plus
    // or zeros are accepted. Anything else after the digits, a minus sign or a value above 65535
    // gives no port. The em space literal is split before "42" because a hex escape would
    // otherwise take those digits in as well.
    struct Case {
        const char* text;
        std::optional<uint16_t> port;
    } cases[] = {
        {" 8123 ", 8123}, {"8123x", std::nullopt}, {"70000", std::nullopt}, {"-1", std::nullopt},
        {"+80", 80},      {"+", std::nullopt},     {"", std::nullopt},      {"\xE2\x80\x83" "42\t", 42},
        {"0", 0},         {"65535", 65535},        {"065535", 65535},       {"65536", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(X::parse_port(c.text), c.port) << "'" << c.text << "'";
}

struct Reply {
    std::string head, body;
};

// Cuts at the blank line. The head keeps the line end of its last header, so every header, the
// last included, can be searched for as "\r\nName: value\r\n". A reply without a blank line goes
// into the head whole.
Reply split(const std::string& raw) {
    size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return {raw, ""};
    return {raw.substr(0, end + 2), raw.substr(end + 4)};
}

TEST(ServiceChild, SecondBindWarnsAndStartsNothing) {
    // Makes sense only with the port already taken by the parent process, which sets this variable
    // when it starts the child.
    if (!std::getenv("TAVUN_UI_INSPECT_CHILD")) GTEST_SKIP() << "runs in the child of the service test";
    X::start_port();
    EXPECT_EQ(X::service_port(), std::nullopt);
}

TEST(Service, AnswersTheTreeOnlyWithTheTokenAndALoopbackHost) {
    // A run marked as the child leaves this test out, so it cannot start a further child.
    if (std::getenv("TAVUN_UI_INSPECT_CHILD")) GTEST_SKIP();
    ASSERT_TRUE(oracle::have("curl"));
    on_fresh_thread([] {
        WidgetId w = 0;
        in_context([&](Tree& t) {
            w = t.window("Served");
            WidgetId col = t.add(WidgetKind::Column, w);
            t.button(col, "OK");
            WidgetId pw = t.add(WidgetKind::TextField, col);
            t.kind<kinds::TextField>(pw).password = true;
            t.kind<kinds::TextField>(pw).editor.text = "topsecret";
        });
        // The token goes to the private runtime directory, where a gone
        // process's token file is removed and a live one's is kept.
        std::string runtime = oracle::temp_path("runtime");
        ASSERT_EQ(oracle::run("mkdir -p -m 700 " + runtime), 0);
        // The first number in the name is a process id: no process runs under the first one, while
        // process 1 is there as long as the system is up.
        std::string stale = runtime + "/tavun-ui-2147483646-1.token", live = runtime + "/tavun-ui-1-1.token";
        write_file(stale, "old\n");
        write_file(live, "init\n");
        std::optional<std::string> saved_runtime;
        // Kept as a copy, because the text getenv points to may change with the setenv below.
        if (const char* v = std::getenv("XDG_RUNTIME_DIR")) saved_runtime = v;
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        // Port 0 lets the system choose a free one, so the real number has to be asked of
        // service_port() afterwards.
        setenv("TAVUN_UI_PORT", "0", 1);
        X::start_port();
        // The variables matter to start_port alone, so the environment is put back before any
        // check can end the test early.
        unsetenv("TAVUN_UI_PORT");
        if (saved_runtime) setenv("XDG_RUNTIME_DIR", saved_runtime->c_str(), 1);
        else unsetenv("XDG_RUNTIME_DIR");
        ASSERT_TRUE(X::service_token_path());
        EXPECT_EQ(X::service_token_path()->rfind(runtime + "/tavun-ui-", 0), 0u) << *X::service_token_path();
        struct stat gone {};
        EXPECT_NE(stat(stale.c_str(), &gone), 0) << "the stale token file stays";
        EXPECT_EQ(stat(live.c_str(), &gone), 0);
        ASSERT_TRUE(X::service_port());
        std::string port = std::to_string(*X::service_port());
        std::string token = *X::service_token();
        std::string token_path = *X::service_token_path();
        struct stat st {};
        ASSERT_EQ(stat(token_path.c_str(), &st), 0);
        // Readable and writable by the owner alone, as the token in it opens the service.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(read_file(token_path), token + "\n");

        std::string url = "http://127.0.0.1:" + port;
        std::string auth = " -H 'Authorization: Bearer " + token + "'";
        struct Req {
            std::string args;
            std::string status;
            std::string body;  // exact, or empty to skip
        } reqs[] = {
            {auth + " " + url + "/CurUiXml", "200 OK", ""},
            {auth + " -H 'Host: localhost:" + port + "' " + url + "/CurUiXml?window=0", "200 OK", ""},
            {auth + " " + url + "/CurUiXml?window=1", "404 Not Found", "no window\n"},
            {auth + " " + url + "/CurUiXml?window=abc&window=1", "200 OK", ""},
            {auth + " " + url + "/curuixml", "404 Not Found", "GET /CurUiXml\n"},
            {auth + " " + url + "/CurUiXml/", "404 Not Found", "GET /CurUiXml\n"},
            {auth + " -X POST " + url + "/CurUiXml", "404 Not Found", "GET /CurUiXml\n"},
            {" " + url + "/CurUiXml", "403 Forbidden", ""},
            {" -H 'Authorization: Bearer wrong' " + url + "/CurUiXml", "403 Forbidden", ""},
            {auth + " -H 'Host: evil.example:" + port + "' " + url + "/CurUiXml", "403 Forbidden", ""},
            {auth + " -H 'Host: 127.0.0.1' " + url + "/CurUiXml", "403 Forbidden", ""},
        };
        std::vector<std::string> raw(std::size(reqs));
        std::atomic<bool> done{false};
        // curl runs on a second thread because a tree request is answered only while this one
        // drains events; run here, it would block the very thread it waits for. The client alone
        // writes raw until join, and the results are checked after that.
        std::thread client([&] {
            for (size_t i = 0; i < std::size(reqs); i++)
                raw[i] = oracle::output("curl -s -i --max-time 10" + reqs[i].args);
            done = true;
        });
        // This thread is the UI thread: it answers the queued tree requests.
        while (!done) {
            device::drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        client.join();
        for (size_t i = 0; i < std::size(reqs); i++) {
            Reply r = split(raw[i]);
            EXPECT_EQ(r.head.rfind("HTTP/1.1 " + reqs[i].status + "\r\n", 0), 0u) << reqs[i].args << "\n" << raw[i];
            EXPECT_NE(r.head.find("\r\nCache-Control: no-store\r\n"), std::string::npos) << raw[i];
            EXPECT_NE(r.head.find("\r\nConnection: close\r\n"), std::string::npos) << raw[i];
            // The announced length must match the bytes received, for refusals as well as for
            // documents.
            EXPECT_NE(r.head.find("\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\n"), std::string::npos);
            if (!reqs[i].body.empty()) {
                EXPECT_EQ(r.body, reqs[i].body) << reqs[i].args;
            }
            if (reqs[i].status == "200 OK") {
                EXPECT_NE(r.head.find("Content-Type: application/xml; charset=utf-8\r\n"), std::string::npos);
                // The tree has not changed since, so an export made here must match the served one
                // byte for byte.
                EXPECT_EQ(r.body, X::export_xml(w));
                EXPECT_EQ(xmllint_check(r.body, "served.qxml"), 0);
                // The password field's content must not appear in the served document.
                EXPECT_EQ(r.body.find("topsecret"), std::string::npos);
            }
        }

        // While the UI thread does not drain, a request waits 5 s and gets
        // 503; the tree the UI thread makes later is dropped.
        std::string late = oracle::output("curl -s -i --max-time 20" + auth + " " + url + "/CurUiXml");
        // curl may wait 20 seconds, well past the service's own 5, so the 503 arrives before curl
        // gives up.
        EXPECT_EQ(late.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << late;
        EXPECT_EQ(split(late).body, "the UI thread did not answer within 5 s\n");
        // Runs the request left in the queue, whose client already has its answer, before the next
        // part begins.
        device::drain();

        // A second process asking for the same port gets the bind warning
        // and runs on without the service.
        std::string out = oracle::temp_path("bind.out");
        // Starts this test binary again with just the ServiceChild test. Exit code 0 shows that
        // the process survived the failed bind, and the warning is looked for in its combined
        // output.
        EXPECT_EQ(oracle::run("TAVUN_UI_INSPECT_CHILD=bind TAVUN_UI_PORT=" + port + " " + TAVUN_TEST_BINARY +
                              " --gtest_filter=ServiceChild.* > " + out + " 2>&1"),
                  0);
        EXPECT_NE(read_file(out).find("--ui-port: cannot listen on 127.0.0.1:" + port + ": "), std::string::npos)
            << read_file(out);

        // Clients without the token take no slot: with more silent
        // connections open than there are slots, the token holder is
        // served. A silent client is answered 404 for its empty request
        // line once its receive has waited 10 seconds; a slow one gets the
        // answer to what it sent by then (here the refusal without token).
        std::vector<net::TcpStream> idle;
        // Taken before the first connection, so the time measured at the end covers the whole wait
        // of each client.
        const auto opened = std::chrono::steady_clock::now();
        for (int i = 0; i < X::MAX_CONNECTIONS + 4; i++) {
            auto c = net::tcp_connect("127.0.0.1", *X::service_port(), 2000);
            ASSERT_TRUE(c.ok());
            idle.emplace_back(c.value());
        }
        (void)idle[0].write("GET /CurUiXml HTTP/1.1\r\n", 25);  // slow: never finishes its head
        // Gives the service time to take in the idle connections before the token holder arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::string served;
        std::atomic<bool> asked{false};
        // Again on a second thread, so that this one can drain the tree request meanwhile.
        std::thread holder([&] {
            served = oracle::output("curl -s -i --max-time 10" + auth + " " + url + "/CurUiXml");
            asked = true;
        });
        while (!asked) {
            device::drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        holder.join();
        EXPECT_EQ(served.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << served;
        // Read each answer to its end: the service writes it and closes.
        auto answer_of = [](net::TcpStream& c) {
            std::string got;
            char chunk[512];
            for (;;) {
                auto r = c.read(chunk, sizeof chunk);
                // The end of the stream and a read error both finish the answer, and what came
                // before is returned.
                if (!r.ok() || r.value() == 0) return got;
                got.append(chunk, r.value());
            }
        };
        // The answers come only after the service's long wait, so the timeouts set when connecting
        // are replaced before the blocking reads.
        for (size_t i = 0; i < idle.size(); i++) (void)net::set_timeouts(idle[i].fd(), 0);
        Reply slow = split(answer_of(idle[0]));
        // The request line was complete and correct, so the missing token decides the answer.
        EXPECT_EQ(slow.head.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << slow.head;
        for (size_t i = 1; i < idle.size(); i++) {
            Reply silent = split(answer_of(idle[i]));
            // An empty request gets 404 and not 403 although it has no token either: method and
            // path are checked before the token.
            EXPECT_EQ(silent.head.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << silent.head;
            EXPECT_EQ(silent.body, "GET /CurUiXml\n");
        }
        // Shows that the service really waited and did not turn the idle clients away early; the
        // limit is 100 ms below the 10 seconds to allow for timer differences.
        EXPECT_GE(std::chrono::steady_clock::now() - opened, std::chrono::milliseconds(9900));
        idle.clear();
    });
}

TEST(CheckExport, WritesTreeAndPictureThroughPrivateFiles) {
    std::string dir = oracle::temp_path("check");
    ASSERT_EQ(oracle::run("mkdir -p " + dir), 0);
    on_fresh_thread([&] {
        WidgetId w = 0;
        in_context([&](Tree& t) {
            w = t.window("Check");
            t.button(t.add(WidgetKind::Column, w), "OK");
        });
        unsetenv("TAVUN_UI_CHECK_EXPORT");
        // Read and not assumed to be 0, since exports made earlier in the process would count too.
        // The file names are built from this number.
        uint64_t start = X::check_export_count();
        X::check_export(w);
        // Without the variable nothing is exported, and no number is used up.
        EXPECT_EQ(X::check_export_count(), start);

        setenv("TAVUN_UI_CHECK_EXPORT", dir.c_str(), 1);
        X::check_export(w);
        // The same window again gets a number of its own and does not overwrite the first export:
        // from a count of 6, the files are window7 and window8.
        X::check_export(w);
        for (uint64_t n : {start + 1, start + 2}) {
            std::string base = dir + "/window" + std::to_string(n);
            struct stat st {};
            ASSERT_EQ(stat((base + ".qxml").c_str(), &st), 0) << base;
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            EXPECT_EQ(read_file(base + ".qxml"), X::export_xml(w));
            ASSERT_EQ(stat((base + ".png").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            // The eight bytes that open every PNG file.
            EXPECT_EQ(read_file(base + ".png").substr(0, 8), "\x89PNG\r\n\x1A\n");
            if (oracle::have("/usr/bin/identify")) {
                // The picture has the default size of Tree::window, 400 by 300. The tool is
                // optional on a developer's machine, but under CI its absence fails the test in
                // have().
                EXPECT_EQ(oracle::output("/usr/bin/identify -format '%w %h' " + base + ".png"), "400 300");
            }
        }
        // Only the two files per window: no temporary file is left behind.
        EXPECT_EQ(oracle::output("ls " + dir + " | wc -l"), "4\n");

        // A directory that does not exist is not created. The call returns normally, and the
        // attempt still uses up a number, so the count reaches start + 3.
        setenv("TAVUN_UI_CHECK_EXPORT", (dir + "/missing").c_str(), 1);
        X::check_export(w);
        EXPECT_EQ(X::check_export_count(), start + 3);
        struct stat st {};
        EXPECT_NE(stat((dir + "/missing").c_str(), &st), 0);
        unsetenv("TAVUN_UI_CHECK_EXPORT");
    });
    oracle::run("rm -rf " + dir);
}

}  // namespace

namespace {

TEST(Service, RequestReading) {
    namespace X = tavun::ui::uixml;
    // Reading never fails: what is missing stays at its default, an empty method or the path "/".
    // The first window parameter wins, a plus sign is accepted, and an empty, negative or
    // overflowing number counts as no window; the twenty nines exceed the 64-bit maximum of
    // 18446744073709551615. Any Unicode space may separate the parts, such as the em space U+2003.
    struct Case {
        std::string bytes, method, path;
        std::optional<uint64_t> window;
    } cases[] = {
        {"GET /CurUiXml HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "/CurUiXml", std::nullopt},
        {"GET\r\n\r\n", "GET", "/", std::nullopt},
        {"", "", "/", std::nullopt},
        {"GET /CurUiXml?window=1&window=0 HTTP/1.1", "GET", "/CurUiXml", 1},
        {"GET /CurUiXml?x=1&window=+1", "GET", "/CurUiXml", 1},
        {"GET /CurUiXml?window=-1", "GET", "/CurUiXml", std::nullopt},
        {"GET /CurUiXml?window=", "GET", "/CurUiXml", std::nullopt},
        {"GET /CurUiXml?window=+", "GET", "/CurUiXml", std::nullopt},
        {"GET /CurUiXml?window=99999999999999999999", "GET", "/CurUiXml", std::nullopt},
        {"GET\xE2\x80\x83/CurUiXml?window=2", "GET", "/CurUiXml", 2},
        {"HEAD /CurUiXml", "HEAD", "/CurUiXml", std::nullopt},
    };
    for (const Case& c : cases) {
        X::Request r = X::parse_request(c.bytes);
        EXPECT_EQ(r.method, c.method) << c.bytes;
        EXPECT_EQ(r.path, c.path) << c.bytes;
        EXPECT_EQ(r.window, c.window) << c.bytes;
    }
    // Header names match in any case, blanks around the value are dropped, and the first Host wins
    // over the second. The last Host stands after the blank line, so it belongs to the body and is
    // not read as a header.
    X::Request h = X::parse_request("GET / HTTP/1.1\r\nhOsT:  localhost:9 \r\nHost: other\r\n"
                                    "Authorization: Bearer t0k\r\n\r\nHost: body\r\n");
    EXPECT_EQ(h.host, "localhost:9");
    EXPECT_EQ(h.authorization, "Bearer t0k");
}

}  // namespace
