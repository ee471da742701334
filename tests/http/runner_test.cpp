// Compiled scripts served through the script runner, in memory and over a
// live server, and the same PHP served by php-cli's built-in server where
// the two follow the same rules ($_SERVER keys, parse_str of the query and
// of a form body).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "compiled.h"
#include "http/runner.h"
#include "http_support.h"
#include "program.h"
#include "runtime/runtime.h"
#include "support/child.h"
#include "support/env.h"

using namespace tavun::compiled;
using namespace http_test;
namespace h = tavun::http;

namespace {

// <?php
// $keys = ['REQUEST_METHOD', 'REQUEST_URI', 'QUERY_STRING', 'SERVER_PROTOCOL', 'REMOTE_ADDR',
//          'CONTENT_TYPE', 'CONTENT_LENGTH', 'HTTP_X_FORWARDED_FOR', 'HTTP_X_A'];
// $out = [];
// foreach ($keys as $k) $out[$k] = $_SERVER[$k] ?? null;
// echo json_encode(['server' => $out, 'get' => $_GET, 'post' => $_POST]);
const char* VARS_PHP =
    "<?php\n$keys = ['REQUEST_METHOD', 'REQUEST_URI', 'QUERY_STRING', 'SERVER_PROTOCOL', 'REMOTE_ADDR',\n"
    "'CONTENT_TYPE', 'CONTENT_LENGTH', 'HTTP_X_FORWARDED_FOR', 'HTTP_X_A'];\n$out = [];\n"
    "foreach ($keys as $k) $out[$k] = $_SERVER[$k] ?? null;\n"
    "echo json_encode(['server' => $out, 'get' => $_GET, 'post' => $_POST]);\n";

extern "C" Pval vars_script(void) {
    const char* keys[] = {"REQUEST_METHOD", "REQUEST_URI",    "QUERY_STRING",         "SERVER_PROTOCOL", "REMOTE_ADDR",
                          "CONTENT_TYPE",   "CONTENT_LENGTH", "HTTP_X_FORWARDED_FOR", "HTTP_X_A"};
    Pval server = tavun_get_global_server();
    Pval out = tavun_new_array();
    for (const char* k : keys) {
        Pval key = str(k);
        Pval v = tavun_array_isset(server, key) ? tavun_array_get_quiet(server, key) : null();
        out = tavun_array_set_cow(out, key, v);
    }
    Pval all = tavun_new_array();
    all = tavun_array_set_cow(all, str("server"), out);
    all = tavun_array_set_cow(all, str("get"), tavun_get_global_get());
    all = tavun_array_set_cow(all, str("post"), tavun_get_global_post());
    tavun_echo(tavun_json_encode(all));
    return null();
}

// $GLOBALS['hits'] = ($GLOBALS['hits'] ?? 0) + 1; echo $GLOBALS['hits'];
extern "C" Pval globals_script(void) {
    Pval& hits = current_globals()->slots[PROGRAM_GLOBAL_SLOTS - 1];
    hits = integer((type_of(hits) == TAVUN_T_INT ? static_cast<int64_t>(hits.payload) : 0) + 1);
    tavun_echo(hits);
    return null();
}

// echo "partial"; throw new Exception("boom"); (line 12 of /srv/app/index.php)
extern "C" Pval throwing_script(void) {
    tavun_echo(str("partial"));
    throw_value(tavun_new_exception_with_loc(str("boom"), integer(0), "/srv/app/index.php", 18, 12));
}

// echo "bye"; exit;
extern "C" Pval exit_script(void) {
    tavun_echo(str("bye"));
    tavun_fn_exit(null());
    return null();
}

// A native extension writing raw bytes into the answer beside the script's
// echo.
extern "C" Pval appending_script(void) {
    tavun_echo(str("a"));
    tavun_append_output("\0b", 2);
    tavun_echo(str("c"));
    return null();
}

// if (isset($_GET['set'])) ini_set('date.timezone', 'UTC');
// echo ini_get('date.timezone'), ' ', date_default_timezone_get();
extern "C" Pval zone_script(void) {
    if (tavun_array_isset(tavun_get_global_get(), str("set"))) tavun_fn_ini_set(str("date.timezone"), str("UTC"));
    tavun_echo(tavun_fn_ini_get(str("date.timezone")));
    tavun_echo(str(" "));
    tavun_echo(tavun_fn_date_default_timezone_get());
    return null();
}

// $f = new Fiber(function () { header('X-Fiber: 1'); http_response_code(201); echo $_GET['a']; });
// $f->start();
Pval fiber_in_request(Pval) {
    const Pval none{0, TAVUN_T_ABSENT};
    tavun_fn_header(str("X-Fiber: 1"), none, none);
    tavun_fn_http_response_code(integer(201));
    tavun_echo(tavun_array_get_quiet(tavun_get_global_get(), str("a")));
    return null();
}
extern "C" Pval fiber_script(void) {
    tavun_fiber_start(tavun_fiber_create(str("fiber_in_request")), null());
    return null();
}
// echo php_sapi_name(); $f = new Fiber(fn () => print(php_sapi_name())); $f->start();
Pval fiber_sapi(Pval) {
    tavun_echo(tavun_fn_php_sapi_name());
    return null();
}
extern "C" Pval fiber_sapi_script(void) {
    tavun_echo(tavun_fn_php_sapi_name());
    tavun_echo(str(" "));
    tavun_fiber_start(tavun_fiber_create(str("fiber_sapi")), null());
    return null();
}

// return ['a' => 1];  (a script entry's result becomes the JSON body)
extern "C" Pval array_script(void) { return tavun_array_set_cow(tavun_new_array(), str("a"), integer(1)); }

// function show_get($req) { return $_GET; }  (a route callable)
Pval show_get(Pval) { return tavun_get_global_get(); }

// class ExitsOnSleep { function __sleep() { exit; } }
constexpr uint32_t EXITS_ON_SLEEP = 4301;
Pval exits_on_sleep(Pval) {
    tavun_fn_exit(null());
    return null();
}

// function exit_at_end($req) { session_start(); $_SESSION['o'] = new ExitsOnSleep; return ['a' => 1]; }
// (the session's write-back at the request's end runs exit)
Pval exit_at_end(Pval) {
    tavun_fn_session_start();
    Pval* session = tavun::runtime::superglobal_slot(0);
    *session = tavun_array_set_cow(*session, str("o"), tavun_new_object(EXITS_ON_SLEEP, 0, "ExitsOnSleep", 12));
    return tavun_array_set_cow(tavun_new_array(), str("a"), integer(1));
}

class Runner : public ::testing::Test {
protected:
    void SetUp() override { register_program(); }
};

std::string run_memory(const std::string& raw, Pval (*entry)(void)) {
    return h::process_http_request(raw, "127.0.0.1:5000", 8080, reinterpret_cast<const void*>(entry));
}

TEST_F(Runner, InMemoryAnswers) {
    struct Case {
        const char* name;
        std::string raw;
        std::string status;
        std::string body;
    } cases[] = {
        {"blank lines first", "\r\n\r\nGET /x?a=1 HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", ""},
        {"empty input", "", "HTTP/1.1 400 Bad Request", "400 Bad Request\n"},
        {"two pieces", "GET /x\r\n\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request\n"},
        {"too long", "POST / HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n", "HTTP/1.1 413 Payload Too Large", ""},
        {"short body", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", "HTTP/1.1 400 Bad Request", ""},
        {"smuggled", "POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request", ""},
    };
    for (const Case& c : cases) {
        std::string r = run_memory(c.raw, array_script);
        EXPECT_EQ(status_line(r), c.status) << c.name;
        EXPECT_TRUE(has_header(r, "Connection: close")) << c.name;
        if (!c.body.empty()) {
            EXPECT_EQ(body_of(r), c.body) << c.name;
        }
    }
    std::string json = run_memory("GET / HTTP/1.1\r\n\r\n", array_script);
    EXPECT_EQ(body_of(json), "{\"a\":1}");
    EXPECT_TRUE(has_header(json, "Content-Type: application/json"));
    std::string head = run_memory("HEAD / HTTP/1.1\r\n\r\n", array_script);
    EXPECT_TRUE(has_header(head, "Content-Length: 7"));
    EXPECT_EQ(body_of(head), "");
    std::string chunked = run_memory(
        "POST /c?z=9 HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n"
        "5;name=value\r\nk=v&w\r\n0\r\nTrailer: x\r\n\r\n",
        vars_script);
    EXPECT_NE(body_of(chunked).find("\"get\":{\"z\":\"9\"},\"post\":{\"k\":\"v\",\"w\":\"\"}"), std::string::npos)
        << chunked;
}

// The exported output append writes into the current request's answer, and
// outside a request into the thread's response state, which the next request
// starts afresh.
TEST_F(Runner, AppendedOutputJoinsTheAnswer) {
    EXPECT_EQ(body_of(run_memory("GET / HTTP/1.1\r\n\r\n", appending_script)), std::string("a\0bc", 4));
    tavun_append_output("idle", 4);
    EXPECT_EQ(h::context().output, "idle");
    EXPECT_EQ(body_of(run_memory("GET / HTTP/1.1\r\n\r\n", exit_script)), "bye");
}

TEST_F(Runner, ExitAndUncaughtExceptions) {
    std::string bye = run_memory("GET / HTTP/1.1\r\n\r\n", exit_script);
    EXPECT_EQ(status_line(bye), "HTTP/1.1 200 OK");
    EXPECT_EQ(body_of(bye), "bye");

    testing::internal::CaptureStderr();
    std::string boom = run_memory("GET / HTTP/1.1\r\n\r\n", throwing_script);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status_line(boom), "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(body_of(boom), "500 Internal Server Error\n") << "the echoed output is dropped";
    EXPECT_TRUE(has_header(boom, "Content-Type: text/plain; charset=UTF-8"));
    EXPECT_EQ(err, "PHP Fatal error:  Uncaught Exception: boom in /srv/app/index.php:12\n");
    // The worker goes on serving: the next request is answered normally.
    EXPECT_EQ(body_of(run_memory("GET / HTTP/1.1\r\n\r\n", exit_script)), "bye");
}

// Every request starts from fresh, zeroed globals: a count kept in a global
// is 1 in every request, also on the same worker.
TEST_F(Runner, EveryRequestStartsFromFreshGlobals) {
    for (int i = 0; i < 3; i++) EXPECT_EQ(body_of(run_memory("GET / HTTP/1.1\r\n\r\n", globals_script)), "1") << i;
    auto config = Server::make_config();
    config->workers = 1;
    Server s([](const h::HttpRequest& r) {
        return h::handle_script_request(r, reinterpret_cast<const void*>(&globals_script), 0);
    }, config);
    Client c(s.port());
    for (int i = 0; i < 3; i++) {
        c.send("GET / HTTP/1.1\r\n\r\n");
        EXPECT_EQ(body_of(c.read_response()), "1") << i;
    }
}

// The time zone a request sets through date.timezone is the process's and
// goes back with the request's ini overrides: the next request on the same
// worker reads the default in both places.
TEST_F(Runner, ATimeZoneSetByARequestEndsWithIt) {
    auto config = Server::make_config();
    config->workers = 1;
    Server s([](const h::HttpRequest& r) {
        return h::handle_script_request(r, reinterpret_cast<const void*>(&zone_script), 0);
    }, config);
    Client c(s.port());
    c.send("GET /?set=1 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(body_of(c.read_response()), "UTC UTC");
    c.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(body_of(c.read_response()), "Asia/Shanghai Asia/Shanghai");
}

// A Fiber started by a request answers into that request: its header,
// status and output are the response's, and it reads the request's $_GET.
TEST_F(Runner, AFiberWritesIntoItsRequestsResponse) {
    register_function("fiber_in_request", fiber_in_request, 1);
    std::string r = run_memory("GET /?a=seen HTTP/1.1\r\n\r\n", fiber_script);
    EXPECT_EQ(status_line(r), "HTTP/1.1 201 Created") << r;
    EXPECT_TRUE(has_header(r, "X-Fiber: 1")) << r;
    EXPECT_EQ(body_of(r), "seen");
}

// A fiber serves its thread's request: what depends on serving one (the
// SAPI's name here) is the same inside it.
TEST_F(Runner, AFiberServesItsThreadsRequest) {
    register_function("fiber_sapi", fiber_sapi, 1);
    EXPECT_EQ(body_of(run_memory("GET / HTTP/1.1\r\n\r\n", fiber_sapi_script)), "cli-server cli-server");
}

// A later header whose $_SERVER key equals an earlier one's replaces its
// value (php -S gives the same; the oracle test below compares it).
TEST_F(Runner, LaterHeaderOfAServerKeyReplacesTheEarlier) {
    std::string r = run_memory(
        "GET /?q=1 HTTP/1.1\r\nX-Forwarded-For: proxy\r\nX_Forwarded_For: client\r\nX_FORWARDED_FOR: other\r\n\r\n",
        vars_script);
    EXPECT_NE(body_of(r).find("\"HTTP_X_FORWARDED_FOR\":\"other\""), std::string::npos) << r;
}

// The same requests to php -S running the PHP source and to our server
// running the compiled script give the same bodies.
TEST_F(Runner, ServerVariablesMatchPhpBuiltInServer) {
    if (std::system("php --version > /dev/null 2>&1") != 0) {
        if (std::getenv("CI")) FAIL() << "php-cli is required in CI";
        GTEST_SKIP() << "php-cli not installed";
    }
    char dir[] = "/tmp/tavun_http_php_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    std::string script = std::string(dir) + "/index.php";
    std::ofstream(script) << VARS_PHP;
    pid_t pid = ::fork();
    if (pid == 0) {
        int null_fd = ::open("/dev/null", O_WRONLY);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
        // A port the system gives it, read from the socket it holds.
        ::execlp("php", "php", "-S", "127.0.0.1:0", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const uint16_t php_port = static_cast<uint16_t>(net_test::held_port(pid));
    ASSERT_GT(php_port, 0) << "php -S did not start";
    Server ours([](const h::HttpRequest& r) {
        return h::handle_script_request(r, reinterpret_cast<const void*>(&vars_script), 0);
    });
    auto ask = [](uint16_t port, const std::string& req) {
        for (int attempt = 0; attempt < 200; attempt++) {
            Client c(port);
            if (!c.ok()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            c.send(req);
            return body_of(c.read_all());
        }
        return std::string("no answer");
    };
    const std::string requests[] = {
        "GET /p?a=1&b[]=2&b[]=3&c+d=e+f&%zz=%41&&x&=y&n[k][]=1 HTTP/1.1\r\nX-Forwarded-For: proxy\r\nX-A: 1\r\n"
        "Connection: close\r\n\r\n",
        "POST /f?q=1 HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded; charset=UTF-8\r\n"
        "Content-Length: 23\r\nConnection: close\r\n\r\nx=1&y[a]=2&z=%e4%bd%a0&",
        "PUT /a/b.c?x.y=1&a%20b=2 HTTP/1.0\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\nabc",
        "GET /?a=1&a=2 HTTP/1.1\r\nConnection: close\r\n\r\n",
        // Two names of one key: the later value.
        "GET /?q HTTP/1.1\r\nX-A: first\r\nX_A: second\r\nX-Forwarded-For: proxy\r\nX_Forwarded_For: client\r\n"
        "Connection: close\r\n\r\n",
    };
    for (const std::string& req : requests) {
        std::string theirs = ask(php_port, req);
        EXPECT_EQ(ask(ours.port(), req), theirs) << req;
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ::unlink(script.c_str());
    ::rmdir(dir);
}

// An exit at the request's end (the session's write-back) ends the request
// normally without the body its handler returned: no JSON body, no JSON
// type.
TEST_F(Runner, ExitAtRequestEndDropsTheReturnedBody) {
    char dir[] = "/tmp/tavun_exit_end_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    tavun::support::env_set("TAVUN_SESSION_DIR", dir);
    tavun_register_class(EXITS_ON_SLEEP, "ExitsOnSleep", 12, 0, nullptr, 0, nullptr, 0, 0);
    tavun_register_method_gc(EXITS_ON_SLEEP, "__sleep", 7, reinterpret_cast<const void*>(&exits_on_sleep), 1, 0,
                             TAVUN_FUNCTION_GC_ABI);
    register_function("exit_at_end", exit_at_end, 1);
    h::RouteTable routes = {{"GET", "/", str("exit_at_end")}};
    h::HttpRequest r;
    r.method = "GET";
    r.target = r.path = "/";
    r.version = "HTTP/1.1";
    h::HttpResponse out = h::handle_route_request(r, routes, 0);
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.body, "");
    for (const auto& [name, value] : out.headers) EXPECT_NE(value, "application/json") << name;
    tavun::support::env_unset("TAVUN_SESSION_DIR");
    std::filesystem::remove_all(dir);
}

// A route's captures go into $_GET after the query, replacing a parameter
// of the same name in its place; the callable's array is the JSON answer.
TEST_F(Runner, RouteCallableSeesItsCaptures) {
    register_function("show_get", show_get, 1);
    h::RouteTable routes = {{"GET", "/users/{id}", str("show_get")}, {"ANY", "/users/{id}", str("show_get")}};
    h::HttpRequest r;
    r.method = "HEAD";
    r.target = "/users/7?id=3&x=1";
    r.path = "/users/7";
    r.query = "id=3&x=1";
    r.version = "HTTP/1.1";
    h::HttpResponse out = h::handle_route_request(r, routes, 0);
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.body, "{\"id\":\"7\",\"x\":\"1\"}");
    ASSERT_EQ(out.headers.size(), 1u);
    EXPECT_EQ(out.headers[0].second, "application/json");
    r.path = "/users/a%2Fb";
    r.query = "";
    EXPECT_EQ(h::handle_route_request(r, routes, 0).body, "{\"id\":\"a\\/b\"}") << "a capture takes its segment as it is";
}

}  // namespace
