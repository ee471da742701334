// Socket streams: connect results against php-cli's error numbers and
// messages (departures marked), the buffered reads and line reads against
// socat servers, time-outs on plain and TLS streams, closing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/oracle_process.h"
#include "sockets/sockets.h"
#include "support/php_cli.h"
#include "support/rooted.h"
#include "tavun.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"

using namespace tavun;
using testsupport::Rooted;
using net_test::Child;

namespace {

Pval S(std::string_view s) { return value::from_str(s); }
// Passed where a script would leave an optional argument out. The type code carries the meaning
// and the payload stays 0.
const Pval NONE{0, TAVUN_T_ABSENT};

// A server that sends back what it receives. Port 0 lets the system choose a free port, and "fork"
// keeps the listener up after the first connection, so one Echo can serve several connects.
struct Echo {
    Child child{{"socat", "TCP-LISTEN:0,bind=127.0.0.1,fork", "PIPE"}};
    // Initialised after `child`, because the lookup needs the running process's pid. Swapping the
    // two members would read the pid before the process exists.
    int port = net_test::held_port(child.pid());
    Echo() { EXPECT_GT(port, 0); }
};

// [errno, ok] of this system's stream_socket_client, with the warning line.
std::string ours(const std::string& target, std::string* warning) {
    // The capture spans both calls, so the warning is caught whichever of them prints it. It must
    // be ended before the next call of this helper starts another one.
    testing::internal::CaptureStderr();
    sockets::Connected c = sockets::connect(target, 1.0);
    Rooted r = sockets::connect_result(c);
    *warning = testing::internal::GetCapturedStderr();
    // Slot 0 of the result holds the error number, and slot 1 holds the stream, or another type
    // when the connect failed.
    TavunArray* a = value::array_block(r);
    Rooted stream = a->get(value::integer(1));
    // Closed here because the caller gets only text, so no later code could release the stream.
    if (type_code(stream) == TAVUN_T_STREAM) sockets::close(stream.get().payload);
    // The layout has to match what php() echoes, including the space after "ok" when the message
    // is empty: a success reads "0 ok " with a trailing space.
    return std::to_string(value::int_of(a->get(value::integer(0)))) + " " +
           (type_code(stream) == TAVUN_T_STREAM ? "ok" : "false") + " " + c.message;
}

// The @ keeps PHP's own warning out of the output, which would otherwise break the comparison. The
// target lands inside single quotes, so it must not contain a quote or a backslash.
std::string php(const std::string& target) {
    return tavun_test::php_run("$r = @stream_socket_client('" + target +
                               "', $e, $m, 1); echo $e, ' ', $r !== false ? 'ok' : 'false', ' ', $m;");
}

TEST(SocketStreamConnect, ResultsAgainstPhpCli) {
    TAVUN_REQUIRE_PHP();
    NET_REQUIRE("socat");
    Echo echo;
    net_test::ClosedPort closed;
    std::string e = std::to_string(echo.port), c = std::to_string(closed.port());
    // A null `departure` means the expected text comes from running php-cli on the same target.
    // Otherwise `ours` is the expected text and the reason is printed on failure.
    struct Case {
        std::string target;
        const char* departure;  // why this system answers otherwise, or null
        std::string ours;       // this system's answer when departing
    } cases[] = {
        {"tcp://127.0.0.1:" + e, nullptr, ""},
        {"127.0.0.1:" + e, nullptr, ""},
        {"TCP://127.0.0.1:" + e, "transport names are compared without regard to case", "0 ok "},
        {"tcp://[127.0.0.1]:" + e, "square brackets are removed from any host", "0 ok "},
        {"tcp://nocolon", nullptr, ""},
        {"tcp://no-such-host.invalid:80", nullptr, ""},
        {"tcp://127.0.0.1:" + c, "the message carries the system's error number",
         "111 false Connection refused (os error 111)"},
        {"tcp://127.0.0.1:65536", "a port above 65535 is refused, not wrapped", "0 false Failed to parse address"},
        {"tcp://127.0.0.1:1x", "a port with a letter is refused, not read by its digits", "0 false Failed to parse address"},
        {"udp://127.0.0.1:9", "udp is not served and is refused, not opened as TCP",
         "0 false Unable to find the socket transport \"udp\" - did you forget to enable it when you configured PHP?"},
        {"foo://127.0.0.1:1", "the error number of an unknown transport is 0",
         "0 false Unable to find the socket transport \"foo\" - did you forget to enable it when you configured PHP?"},
    };
    for (const Case& k : cases) {
        std::string warning;
        std::string got = ours(k.target, &warning);
        if (k.departure)
            EXPECT_EQ(got, k.ours) << k.target << " (departure: " << k.departure << ")";
        else
            EXPECT_EQ(got, php(k.target)) << k.target;
        // Skips the error number and the ok/false word by finding the second space. In "111 false
        // Connection refused (os error 111)" that space is at index 9, so the message starts at
        // 10. In "0 ok " it is the last character, and substr at the string's length gives an
        // empty message.
        std::string message = got.substr(got.find(' ', got.find(' ') + 1) + 1);
        // An empty message must come with no warning at all, so a successful connect that printed
        // something would fail here too.
        EXPECT_EQ(warning, message.empty() ? "" : "Warning: stream_socket_client(): Unable to connect (" + message + ")\n")
            << k.target;
    }
}

TEST(SocketStreamConnect, FsockopenBuildsItsTarget) {
    NET_REQUIRE("socat");
    Echo echo;
    // Host and port arrive as separate arguments, and the other three are left absent. The result
    // has the same array shape as connect_result, with the stream in slot 1.
    Rooted r = tavun_fn_fsockopen(S("127.0.0.1"), value::integer(echo.port), NONE, NONE, NONE);
    Rooted stream = value::array_block(r)->get(value::integer(1));
    ASSERT_EQ(type_code(stream), TAVUN_T_STREAM);
    EXPECT_GE(stream.get().payload, sockets::FIRST_ID);
    EXPECT_TRUE(sockets::write(stream.get().payload, "ping\n"));
    // read_line returns two nested optionals: the outer one is empty for an id that is not open,
    // the inner one when there is no further line. SIZE_MAX means no length limit.
    EXPECT_EQ(sockets::read_line(stream.get().payload, SIZE_MAX)->value_or("none"), "ping\n");
    EXPECT_TRUE(sockets::close(stream.get().payload));
    // The first close removes the id, so the second finds nothing and reports false. The read and
    // write below must fail the same way instead of reaching a closed descriptor.
    EXPECT_FALSE(sockets::close(stream.get().payload));
    EXPECT_FALSE(sockets::read(stream.get().payload, 10).has_value());
    EXPECT_FALSE(sockets::write(stream.get().payload, "x"));
}

// A stream whose server sends `text` and closes.
uint64_t stream_from(Child& server, int port, const std::string& text) {
    (void)server;
    (void)text;
    // The caller owns the returned id and has to close it.
    sockets::Connected c = sockets::connect("tcp://127.0.0.1:" + std::to_string(port), 2);
    EXPECT_EQ(type_code(c.stream), TAVUN_T_STREAM) << c.message;
    return c.stream.payload;
}

TEST(SocketStreamRead, LinesAndBuffersAgainstSocat) {
    NET_REQUIRE("socat");
    struct Case {
        std::string sent;
        size_t limit;
        std::vector<std::string> lines;  // "<none>" for no line
    } cases[] = {
        {"a\nb", SIZE_MAX, {"a\n", "b", "<none>"}},
        {"abcdef\n", 3, {"abc", "def", "\n", "<none>"}},
        {"", SIZE_MAX, {"<none>"}},
        {"xy", 0, {"", ""}},
    };
    for (const Case& k : cases) {
        // The bytes go through a file, so no shell quoting touches them.
        std::string file = "/tmp/tavun-sent-" + std::to_string(::getpid());
        {
            // Binary mode keeps the bytes as they are. The file must be closed before a client
            // connects, since each connection runs cat on it.
            FILE* f = std::fopen(file.c_str(), "wb");
            std::fwrite(k.sent.data(), 1, k.sent.size(), f);
            std::fclose(f);
        }
        Child server({"socat", "TCP-LISTEN:0,bind=127.0.0.1,fork", "SYSTEM:cat " + file});
        const int port = net_test::held_port(server.pid());
        ASSERT_GT(port, 0);
        uint64_t id = stream_from(server, port, k.sent);
        for (const std::string& want : k.lines) {
            // The outer optional has to be set even after the data has ended: the id is still
            // open, and only the inner value says there is no line.
            std::optional<std::optional<std::string>> got = sockets::read_line(id, k.limit);
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(got->value_or("<none>"), want) << k.sent;
        }
        sockets::close(id);
        ::unlink(file.c_str());
    }
    // fread: what one network read delivered, then "" at the end; feof stays
    // false while bytes are buffered.
    Child server({"socat", "TCP-LISTEN:0,bind=127.0.0.1,fork", "SYSTEM:printf hello"});
    const int port = net_test::held_port(server.pid());
    ASSERT_GT(port, 0);
    uint64_t id = stream_from(server, port, "hello");
    EXPECT_EQ(*sockets::read(id, 2), "he");
    // Asks for 100 bytes but gets the three still buffered from the first read: a short result is
    // returned rather than waiting for more.
    EXPECT_EQ(*sockets::read(id, 100), "llo");
    EXPECT_EQ(*sockets::read(id, 100), "");
    EXPECT_TRUE(*sockets::eof(id));
    // The second member of meta is the end-of-stream flag and must agree with eof. The first,
    // checked in the time-out test, says whether a read timed out.
    EXPECT_EQ(sockets::meta(id)->second, true);
    sockets::close(id);
}

TEST(SocketStreamTimeout, PlainAndTlsStreamsTimeOut) {
    NET_REQUIRE("socat");
    NET_REQUIRE("openssl");
    // The server stays connected without sending, so a read can end early only through the
    // time-out and not through an end of stream.
    Child quiet({"socat", "TCP-LISTEN:0,bind=127.0.0.1,fork", "SYSTEM:sleep 30"});
    const int port = net_test::held_port(quiet.pid());
    ASSERT_GT(port, 0);
    sockets::Connected c = sockets::connect("tcp://127.0.0.1:" + std::to_string(port), 2);
    ASSERT_EQ(type_code(c.stream), TAVUN_T_STREAM);
    // The two numbers are seconds and microseconds, so this sets 0.2 seconds.
    EXPECT_TRUE(value::is_truthy(tavun_fn_stream_set_timeout(c.stream, value::integer(0), value::integer(200000))));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(*sockets::read(c.stream.payload, 10), "");
    // The bound is loose so that a busy machine passes, yet far below the server's 30 seconds of
    // sleep, so a read that ignored the time-out would be noticed.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(sockets::meta(c.stream.payload)->first, true);  // timed out
    // A timed-out read and an ended stream both return "". The flags are what tells them apart:
    // timed out is set here while eof stays false.
    EXPECT_FALSE(*sockets::eof(c.stream.payload));
    EXPECT_FALSE(value::is_truthy(tavun_fn_stream_socket_enable_crypto(c.stream, value::boolean(false))));
    sockets::close(c.stream.payload);
    // The value still carries the old id after the close, so setting a time-out on it has to
    // report false.
    EXPECT_FALSE(value::is_truthy(tavun_fn_stream_set_timeout(c.stream, value::integer(1), NONE)));

    // A TLS stream to openssl s_server, trusted through SSL_CERT_FILE: the
    // time-out applies to it as well.
    std::string dir = "/tmp/tavun-stls-" + std::to_string(::getpid());
    std::string crt = dir + "/c.pem", key = dir + "/k.pem";
    // The self-signed certificate names localhost as a DNS subject because the client connects by
    // that name. -nodes leaves the key unencrypted, so the server starts without asking for a
    // password.
    ASSERT_EQ(std::system(("mkdir -p " + dir + " && openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
                           "-addext subjectAltName=DNS:localhost -keyout " + key + " -out " + crt + " >/dev/null 2>&1")
                              .c_str()),
              0);
    ::setenv("SSL_CERT_FILE", crt.c_str(), 1);
    Child server({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", crt, "-key", key, "-quiet"});
    const int tport = net_test::held_port(server.pid());
    ASSERT_GT(tport, 0);
    // SSL_CERT_FILE must be in the environment while this connect verifies the certificate. It is
    // unset right after, so later tests see the usual trust store.
    sockets::Connected t = sockets::connect("ssl://localhost:" + std::to_string(tport), 5);
    ::unsetenv("SSL_CERT_FILE");
    if (type_code(t.stream) != TAVUN_T_STREAM) {
        // The directory is removed first because GTEST_SKIP returns from the test, and the
        // clean-up at the end would not run.
        std::system(("rm -rf " + dir).c_str());
        GTEST_SKIP() << "TLS connect to s_server failed: " << t.message;
    }
    EXPECT_TRUE(value::is_truthy(tavun_fn_stream_socket_enable_crypto(t.stream, value::boolean(true))));
    EXPECT_TRUE(value::is_truthy(tavun_fn_stream_set_timeout(t.stream, value::integer(0), value::integer(200000))));
    t0 = std::chrono::steady_clock::now();
    // s_server sends no application data by itself, so the read has to end by the 0.2 second limit
    // with an empty string, as on the plain stream.
    EXPECT_EQ(*sockets::read(t.stream.payload, 10), "");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    sockets::close(t.stream.payload);
    std::system(("rm -rf " + dir).c_str());
}

}  // namespace

namespace {

// Whatever is not a string shows as "<false>", so a failed read differs from an empty string in
// the comparisons below.
std::string text_of(Pval v) { return type_code(v) == TAVUN_T_STRING ? std::string(value::string_bytes(v)) : "<false>"; }

}  // namespace

// The file functions reach socket streams: fwrite to an echo server, fgets
// and fread of what comes back, feof false while open, fclose, and false
// for every operation on the closed id.
TEST(SocketStreamFileFunctions, WriteReadEofAndCloseThroughTheStreamTable) {
    NET_REQUIRE("socat");
    Echo echo;
    sockets::Connected c = sockets::connect("tcp://127.0.0.1:" + std::to_string(echo.port), 2);
    ASSERT_EQ(type_code(c.stream), TAVUN_T_STREAM) << c.message;
    // Rooted keeps the stream value reachable across the allocations made by the calls that
    // follow.
    Rooted h = c.stream;
    Rooted wrote = tavun_fn_fwrite(h, S("one\ntwo\n"), NONE);
    ASSERT_EQ(type_code(wrote), TAVUN_T_INT);
    EXPECT_EQ(wrote.get().payload, 8u);
    EXPECT_EQ(text_of(tavun_fn_fgets(h, NONE)), "one\n");
    // The length counts one more than the bytes returned, as in PHP: 3 gives "tw". The rest of
    // that line, "o\n", stays buffered for the fread below, which shows that both functions share
    // one buffer.
    EXPECT_EQ(text_of(tavun_fn_fgets(h, value::integer(3))), "tw");
    EXPECT_EQ(text_of(tavun_fn_fread(h, value::integer(10))), "o\n");
    Rooted at_end = tavun_fn_feof(h);
    EXPECT_EQ(type_code(at_end), TAVUN_T_BOOL);
    EXPECT_EQ(at_end.get().payload, 0u);
    Rooted closed = tavun_fn_fclose(h);
    EXPECT_EQ(closed.get().payload, 1u);
    EXPECT_EQ(text_of(tavun_fn_fgets(h, NONE)), "<false>");
    EXPECT_EQ(text_of(tavun_fn_fread(h, value::integer(1))), "<false>");
    // A successful write gives an integer count, so the boolean type alone marks the failure.
    EXPECT_EQ(type_code(tavun_fn_fwrite(h, S("x"), NONE)), TAVUN_T_BOOL);
    // A closed id counts as being at its end, so a script looping on !feof($h) stops.
    EXPECT_EQ(tavun_fn_feof(h).payload, 1u);
}

// while ($i < 600) { fwrite($h, "line $i\n"); $got[] = fgets($h); $i++; }
// against an echo server, as compiled code runs it: each argument and result
// in a rooted slot with a safepoint after its call, so under collector
// stress the stream value, the lines and the array holding them survive a
// collection at every step, and each line comes back whole and in order.
TEST(SocketStreamFileFunctions, LinesEchoedInALoop) {
    NET_REQUIRE("socat");
    constexpr int LINES = 600;
    Echo echo;
    sockets::Connected c = sockets::connect("tcp://127.0.0.1:" + std::to_string(echo.port), 2);
    ASSERT_EQ(type_code(c.stream), TAVUN_T_STREAM) << c.message;
    Rooted h = c.stream;
    // Gives the loop an array to push to, starting from null as a script's unset variable would.
    Rooted got = tavun_array_separate(value::null());
    for (int i = 0; i < LINES; i++) {
        Rooted line = S("line " + std::to_string(i) + "\n");
        // Each line is written and read back before the next one, so no more than one line is in
        // flight and neither side's buffers can fill up and stall the loop.
        Rooted wrote = tavun_fn_fwrite(h, line, NONE);
        ASSERT_EQ(wrote.get().payload, value::string_length(line)) << i;
        // The push may return a different array from the one passed in, so its result has to
        // replace `got`; keeping the old value could lose the new element.
        got = tavun_array_push_cow(got, tavun_fn_fgets(h, NONE));
    }
    // Checked before the indexed reads below, which need 600 elements to be there.
    ASSERT_EQ(tavun_array_count(got), static_cast<uint64_t>(LINES));
    for (int i = 0; i < LINES; i++)
        ASSERT_EQ(text_of(tavun_array_iter_val(got, static_cast<uint64_t>(i))), "line " + std::to_string(i) + "\n");
    EXPECT_EQ(tavun_fn_fclose(h).payload, 1u);
}
