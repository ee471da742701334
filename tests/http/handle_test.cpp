// The HttpServer handle: its configuration rules, the banner and failure
// lines of start, ranged file responses beside nginx's answers for the same
// file (curl -r), the route readers and writers, and a stop from inside a
// handler while a keep-alive client idles, over plain TCP, TLS and a pipe.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "gc/binding.h"
#include "gc/heap_core.h"
#include "gc/schedule.h"
#include "gc/shared_heap.h"
#include "gc/world.h"
#include "http/fastcgi.h"
#include "module/module.h"
#include "http/runner.h"
#include "http/server.h"
#include "http_support.h"
#include "pipe/pipe.h"
#include "support/env.h"
#include "support/nginx.h"
#include "tls/tls.h"
#include "value/convert.h"
// Last: the program binding defines macros the runtime headers name (its
// TAVUN_TRY is the compiled code's try region, not the result shorthand).
#undef TAVUN_TRY
#include "compiled.h"
#include "program.h"

using namespace tavun::compiled;
using namespace http_test;
namespace h = tavun::http;

namespace {

constexpr Pval ABSENT{0, TAVUN_T_ABSENT};

std::string text(Pval v) { return tavun::value::to_string_lossy(v); }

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

bool require_tools(std::initializer_list<const char*> tools) {
    for (const char* t : tools) {
        if (std::system((std::string("command -v ") + t + " > /dev/null 2>&1").c_str()) == 0) continue;
        if (std::getenv("CI")) ADD_FAILURE() << t << " is required in CI";
        return false;
    }
    return true;
}

// The file the /file route serves, set by the test between requests (a
// lock: the socket between them is no ordering the race detector sees).
std::mutex g_file_lock;
std::string g_file_path;
void set_file(const std::string& p) {
    std::lock_guard<std::mutex> g(g_file_lock);
    g_file_path = p;
}
std::string file_path() {
    std::lock_guard<std::mutex> g(g_file_lock);
    return g_file_path;
}

Pval hello_route(Pval) { return str("hi"); }
Pval stop_route(Pval) { return tavun_json_encode(tavun_fn_http_server_stop(ABSENT)); }
// function () { $f = new Fiber(fn () => http_server_stop()); $f->start(); return json_encode($f->getReturn()); }
Pval stop_in_fiber(Pval) { return tavun_fn_http_server_stop(ABSENT); }
Pval fiber_stop_route(Pval) {
    Pval f = tavun_fiber_create(str("stop_in_fiber"));
    tavun_fiber_start(f, null());
    return tavun_json_encode(tavun_fiber_get_return(f));
}
Pval file_route(Pval) { return tavun_http_response_file(str(file_path()), ABSENT); }
Pval echo_route(Pval req) {
    Pval out = tavun_new_array();
    out = tavun_array_set_cow(out, str("id"), tavun_http_req_get(req, str("id"), str("none")));
    out = tavun_array_set_cow(out, str("empty"), tavun_http_req_get(req, str("e"), str("default")));
    out = tavun_array_set_cow(out, str("missing"), tavun_http_req_get(req, str("zz"), str("default")));
    out = tavun_array_set_cow(out, str("header"), tavun_http_req_get_header(req, str("x-ONE"), str("-")));
    out = tavun_array_set_cow(out, str("json"), tavun_http_req_get_json());
    out = tavun_array_set_cow(out, str("peer"), tavun_http_req_get_remote_address());
    out = tavun_array_set_cow(out, str("code"), tavun_http_response_code(integer(70000)));
    tavun_http_response_code(integer(201));
    tavun_http_response_json(null());
    return tavun_http_response_json(out);
}

class Handle : public ::testing::Test {
protected:
    void SetUp() override {
        register_program();
        register_function("hello_route", hello_route, 1);
        register_function("stop_route", stop_route, 1);
        register_function("stop_in_fiber", stop_in_fiber, 1);
        register_function("fiber_stop_route", fiber_stop_route, 1);
        register_function("file_route", file_route, 1);
        register_function("echo_route", echo_route, 1);
    }
};

// A handle started on a thread of the test; the bound port once serving.
class Running {
public:
    explicit Running(Pval server, int read_timeout_ms = 20000) : server_(server) {
        std::promise<uint16_t> bound;
        std::future<uint16_t> port = bound.get_future();
        done_ = std::async(std::launch::async, [this, read_timeout_ms, b = std::move(bound)]() mutable {
            h::StartOptions o;
            o.workers = 2;
            o.read_timeout_ms = read_timeout_ms;
            // The banner is printed before serving begins.
            o.started = [this, &b](uint16_t p) {
                banner_ = testing::internal::GetCapturedStdout();
                b.set_value(p);
            };
            testing::internal::CaptureStdout();
            return tavun::value::is_truthy(h::server_start(server_, o));
        });
        if (port.wait_for(std::chrono::seconds(5)) == std::future_status::ready) port_ = port.get();
    }
    ~Running() {
        if (done_.valid() && done_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            h::server_stop(server_);
            done_.wait();
        }
    }
    uint16_t port() const { return port_; }
    // Whether start returned (true) within the time.
    bool returned_within(std::chrono::milliseconds limit, bool* result = nullptr) {
        if (done_.wait_for(limit) != std::future_status::ready) return false;
        bool r = done_.get();
        if (result) *result = r;
        return true;
    }
    const std::string& banner() const { return banner_; }

private:
    Pval server_;
    uint16_t port_ = 0;
    std::future<bool> done_;
    std::string banner_;
};

TEST_F(Handle, CreationAndConfiguration) {
    Pval a = tavun_http_server_create(integer(9000), integer(1));
    EXPECT_EQ(type_of(a), TAVUN_T_HTTP_SERVER);
    Pval b = tavun_http_server_create(str("127.0.0.1"), ABSENT);
    Pval c = tavun_http_server_create(str("127.0.0.1"), integer(70000));
    EXPECT_EQ(text(tavun_http_server_get_max_body_size(a)), "16777216");
    EXPECT_EQ(text(tavun_http_server_get_max_body_size(null())), "16777216");
    struct Limit {
        Pval v;
        const char* after;
    } limits[] = {{integer(0), "16777216"}, {integer(-3), "16777216"}, {null(), "16777216"},
                  {str("abc"), "16777216"}, {boolean(true), "1"},      {str("2048x"), "2048"}};
    for (const Limit& l : limits) {
        tavun_http_server_set_max_body_size(b, l.v);
        EXPECT_EQ(text(tavun_http_server_get_max_body_size(b)), l.after) << text(l.v);
    }
    EXPECT_FALSE(tavun::value::is_truthy(tavun_http_server_is_tls(c)));
    EXPECT_FALSE(tavun::value::is_truthy(tavun_http_server_is_tls(str("x"))));
    EXPECT_TRUE(tavun::value::is_truthy(tavun_http_server_start(str("not a server"))) == false);
    EXPECT_EQ(tavun_http_server_add_route(str("x"), str("get"), str("/"), str("hello_route")).tag, str("x").tag);

    using Args = std::vector<std::string>;
    struct Pipe {
        Args args;
        std::optional<std::string> env;
        std::optional<std::string> name;
    } pipes[] = {
        {{"prog", "--pipe", "pipe://a"}, std::nullopt, "pipe://a"},
        {{"prog", "--pipe=pipe://b", "--pipe", "pipe://c"}, std::nullopt, "pipe://b"},
        {{"prog", "--pipe="}, std::nullopt, ""},
        {{"prog", "--pipe"}, "  pipe://env \t", "pipe://env"},
        {{"prog"}, "   ", std::nullopt},
        {{"--pipe", "x"}, std::nullopt, std::nullopt},
    };
    for (const Pipe& p : pipes) EXPECT_EQ(h::pipe_name_from(p.args, p.env), p.name) << p.args.back();
    EXPECT_TRUE(h::is_pipe_name("pipe://x"));
    EXPECT_TRUE(h::is_pipe_name("\\\\.\\pipe\\x"));
    EXPECT_FALSE(h::is_pipe_name("pipe:/x"));
}

TEST_F(Handle, BannerAndStartFailures) {
    Pval s = tavun_http_server_create(str("127.0.0.1"), integer(0));
    tavun_http_server_add_route(s, str("get"), str("/hello"), str("hello_route"));
    tavun_http_server_add_route(s, str("get"), str("/stop"), str("stop_route"));
    tavun_http_server_add_websocket(s, str("/ws"), str("hello_route"));
    // The banner counts routes and WebSocket routes, not a static mount.
    h::server_add_static(s, str("/s/{name}"), str("/nonexistent"));
    {
        Running r(s);
        ASSERT_NE(r.port(), 0);
        // Only a method's ASCII letters are upper-cased.
        tavun_http_server_add_route(s, str("g\xc3\xa9t"), str("/late"), str("hello_route"));
        // A route added while it runs waits for the next start.
        tavun_http_server_add_route(s, str("get"), str("/late"), str("hello_route"));
        EXPECT_EQ(status_line(ask(r.port(), "GET /late HTTP/1.1\r\nConnection: close\r\n\r\n")), "HTTP/1.1 404 Not Found");
        EXPECT_EQ(status_line(ask(r.port(), "POST /hello HTTP/1.1\r\nConnection: close\r\n\r\n")),
                  "HTTP/1.1 405 Method Not Allowed");
        EXPECT_EQ(body_of(ask(r.port(), "GET /stop HTTP/1.1\r\nConnection: close\r\n\r\n")), "true");
        bool result = false;
        ASSERT_TRUE(r.returned_within(std::chrono::seconds(5), &result));
        EXPECT_TRUE(result);
        EXPECT_EQ(r.banner(), "Tavun HTTP server listening on http://127.0.0.1:0 (3 routes, 2 workers)\n");
    }
    {
        Running again(s);  // a stopped server starts again, with the late routes
        EXPECT_EQ(body_of(ask(again.port(), "GET /late HTTP/1.1\r\nConnection: close\r\n\r\n")), "hi");
        EXPECT_EQ(body_of(ask(again.port(), "G\xc3\xa9T /late HTTP/1.1\r\nConnection: close\r\n\r\n")), "hi");
        EXPECT_EQ(status_line(ask(again.port(), "G\xc3\x89T /late HTTP/1.1\r\nConnection: close\r\n\r\n")),
                  "HTTP/1.1 405 Method Not Allowed");
    }
    EXPECT_FALSE(tavun::value::is_truthy(tavun_fn_http_server_stop(s))) << "not running";
    EXPECT_FALSE(tavun::value::is_truthy(tavun_fn_http_server_stop(ABSENT))) << "no server of this thread";

    Pval tls = tavun_http_server_create(str("127.0.0.1"), integer(0));
    tavun_http_server_enable_tls(tls, ABSENT);
    EXPECT_TRUE(tavun::value::is_truthy(tavun_http_server_is_tls(tls)));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(tavun::value::is_truthy(tavun_http_server_start(tls)));
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("Fatal error: HttpServer::enableTls: ", 0), 0u);

    Pval bad = tavun_http_server_create(str("--not-a-host--"), integer(1));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(tavun::value::is_truthy(tavun_http_server_start(bad)));
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("Fatal error: Failed to bind to --not-a-host--:1: ", 0), 0u);
}

// A Fiber inside a handler stops the server its thread serves, as the
// handler itself does.
TEST_F(Handle, AFiberInAHandlerStopsItsThreadsServer) {
    Pval s = tavun_http_server_create(str("127.0.0.1"), integer(0));
    tavun_http_server_add_route(s, str("get"), str("/stop"), str("fiber_stop_route"));
    Running r(s);
    ASSERT_NE(r.port(), 0);
    EXPECT_EQ(body_of(ask(r.port(), "GET /stop HTTP/1.1\r\nConnection: close\r\n\r\n")), "true");
}

TEST_F(Handle, RouteReadersAndWriters) {
    Pval s = tavun_http_server_create(str("127.0.0.1"), integer(0));
    tavun_http_server_add_route(s, str("post"), str("/users/{id}"), str("echo_route"));
    Running r(s);
    std::string answer = ask(r.port(),
                             "POST /users/7?id=3&e= HTTP/1.1\r\nX-One: first\r\nx-one: second\r\nContent-Length: 11\r\n"
                             "Connection: close\r\n\r\n{\"k\":[1,2]}");
    EXPECT_EQ(status_line(answer), "HTTP/1.1 201 Created");
    EXPECT_EQ(header_values(answer, "Content-Type"), (std::vector<std::string>{"application/json"}));
    EXPECT_EQ(body_of(answer),
              "{\"id\":\"7\",\"empty\":\"\",\"missing\":\"default\",\"header\":\"first\",\"json\":{\"k\":[1,2]},"
              "\"peer\":\"127.0.0.1\",\"code\":200}")
        << "the path parameter wins; 70000 is refused";
    EXPECT_EQ(text(h::req_get_remote_address()), "127.0.0.1") << "outside a request";
}

// What the script stored in its globals before start() is what every worker
// starts with: each worker holds a copy, so a route's write to a global
// reaches neither the starting thread nor (its array shared first) the
// array the starting thread still holds.
constexpr int SEEN_SLOT = GLOBAL_FIRST_SCRIPT_SLOT;
constexpr int LIST_SLOT = GLOBAL_FIRST_SCRIPT_SLOT + 1;
Pval globals_route(Pval) {
    GlobalsBlock* g = current_globals();
    Pval seen = g->slots[SEEN_SLOT];
    g->slots[LIST_SLOT] = tavun_array_push_cow(g->slots[LIST_SLOT], str("route"));
    g->slots[SEEN_SLOT] = str("written by a route");
    return tavun_implode(str(","), tavun_array_push(tavun_array_push(tavun_new_array(), seen),
                                                    tavun_count(g->slots[LIST_SLOT])));
}

TEST_F(Handle, WorkersStartWithTheGlobalsSetBeforeStart) {
    register_function("globals_route", globals_route, 1);
    Pval s = tavun_http_server_create(str("127.0.0.1"), integer(0));
    tavun_http_server_add_route(s, str("GET"), str("/g"), str("globals_route"));
    // Set on this thread; the handle starts on a thread of its own whose
    // current block is the program's static one as well.
    program_globals.slots[SEEN_SLOT] = str("set before start");
    program_globals.slots[LIST_SLOT] = tavun_array_push(tavun_new_array(), str("start"));
    {
        Running r(s);
        ASSERT_NE(r.port(), 0);
        // Two workers: four requests reach each at least once or one twice;
        // every answer sees the value set before start the first time a
        // worker runs, and its own write after that.
        std::vector<std::string> answers;
        for (int i = 0; i < 4; i++) answers.push_back(body_of(ask(r.port(), "GET /g HTTP/1.1\r\nConnection: close\r\n\r\n")));
        EXPECT_EQ(answers[0], "set before start,2");
        for (const std::string& a : answers)
            EXPECT_TRUE(a.rfind("set before start,", 0) == 0 || a.rfind("written by a route,", 0) == 0) << a;
    }
    EXPECT_EQ(text(program_globals.slots[SEEN_SLOT]), "set before start");
    EXPECT_EQ(text(tavun_count(program_globals.slots[LIST_SLOT])), "1") << "the starting thread's array is its own";
    program_globals.slots[SEEN_SLOT] = null();
    program_globals.slots[LIST_SLOT] = null();
}

// A route's garbage is collected while the server is busy: the handler runs
// at native depth 0, so the collector's schedule runs at its safepoints (a
// native borrow around it would leave only the idle collector, switched off
// here), and between requests for a handler that passes none (built-ins
// only). 20,000 requests of 16 KiB of garbage each (320 MiB in all) leave
// the live heap within a few of its thresholds, and the collections counted
// by the heap happened while serving.
std::atomic<uint64_t> g_handler_depth{0};
Pval garbage_route(Pval) {
    uint64_t depth = tavun_gc_native_depth();
    if (depth > g_handler_depth.load()) g_handler_depth = depth;
    for (int i = 0; i < 16; i++) {
        Pval waste = str(std::string(1024, static_cast<char>('a' + i)));
        (void)waste;
        tavun_gc_safepoint();
    }
    return str("ok");
}
Pval plain_garbage_route(Pval) {
    for (int i = 0; i < 16; i++) {
        Pval waste = str(std::string(1024, static_cast<char>('a' + i)));
        (void)waste;
    }
    return str("ok");
}

struct LoadResult {
    bool started = false;
    int answered = 0;
    uint64_t collections = 0;
    uint64_t live = 0;
};

// 20,000 requests of `path` on a server whose serving thread has a
// collector heap of its own (so every worker is a mutator of it).
LoadResult serve_under_load(const char* path) {
    LoadResult out;
    std::optional<std::string> idle = tavun::support::env_get("TAVUN_GC_IDLE");
    ::setenv("TAVUN_GC_IDLE", "0", 1);
    std::promise<uint16_t> bound;
    std::future<uint16_t> port_future = bound.get_future();
    std::thread serving([&] {
        namespace gc = tavun::gc;
        std::shared_ptr<gc::world::World> world = gc::world::World::create(nullptr);
        gc::COMPILER_MUTATOR.emplace(world->register_mutator());
        gc::allocation::bind_heap(gc::shared::SharedHeap::create(world).heap);
        {
            gc::shared::SharedHeap& heap = *gc::allocation::active_heap_core();
            auto g = heap.lock();
            heap.schedule().enable(heap.core().live_bytes());
        }
        Pval s = tavun_http_server_create(str("127.0.0.1"), integer(0));
        tavun_http_server_add_route(s, str("GET"), str("/garbage"), str("garbage_route"));
        tavun_http_server_add_route(s, str("GET"), str("/plain"), str("plain_garbage_route"));
        tavun_http_server_add_route(s, str("GET"), str("/stop"), str("stop_route"));
        h::StartOptions o;
        o.workers = 2;
        o.started = [&](uint16_t p) { bound.set_value(p); };
        out.started = tavun::value::is_truthy(h::server_start(s, o));
        uint64_t c[3] = {};
        tavun_gc_counters(TAVUN_GC_COUNTERS_VERSION, c, 3);
        out.collections = c[0];
        {
            gc::shared::SharedHeap& heap = *gc::allocation::active_heap_core();
            auto g = heap.lock();
            out.live = heap.core().live_bytes();
        }
        gc::allocation::take_heap();
        gc::COMPILER_MUTATOR.reset();
    });
    if (port_future.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
        uint16_t port = port_future.get();
        // A connection serves 1,000 requests at most: twenty of them in turn.
        for (int k = 0; k < 20; k++) {
            Client c(port, 20000);
            if (!c.ok()) break;
            for (int i = 0; i < 1000; i++) {
                if (!c.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n")) break;
                if (body_of(c.read_response()) != "ok") break;
                out.answered++;
            }
        }
        ask(port, "GET /stop HTTP/1.1\r\nConnection: close\r\n\r\n");
    }
    serving.join();
    if (idle) ::setenv("TAVUN_GC_IDLE", idle->c_str(), 1);
    else ::unsetenv("TAVUN_GC_IDLE");
    return out;
}

TEST_F(Handle, RouteGarbageIsCollectedUnderLoad) {
    register_function("garbage_route", garbage_route, 1);
    register_function("plain_garbage_route", plain_garbage_route, 1);
    register_function("stop_route", stop_route, 1);
    for (const char* path : {"/garbage", "/plain"}) {
        g_handler_depth = 0;
        LoadResult r = serve_under_load(path);
        EXPECT_TRUE(r.started) << path;
        EXPECT_EQ(r.answered, 20000) << path;
        EXPECT_EQ(g_handler_depth.load(), 0u) << "no native borrow around a route handler";
        EXPECT_GE(r.collections, 10u) << path << ": collected while serving";
        EXPECT_LT(r.live, 64ull * 1024 * 1024) << path << ": of 320 MiB allocated";
    }
}

// Method calls on a server handle and on the request value reach the same
// functions.
Pval method_route(Pval req) {
    Pval args[2] = {str("id"), str("none")};
    Pval id = tavun_call_method_dynamic(req, "GET", 3, args, 2);
    Pval header_args[2] = {str("x-a"), str("-")};
    Pval header = tavun_call_method_dynamic(req, "getHeader", 9, header_args, 2);
    return tavun_implode(str(","), tavun_array_push(tavun_array_push(tavun_new_array(), id), header));
}

}  // namespace

namespace tavun::module {
extern const Module HTTP_MODULE;
}

namespace {

TEST_F(Handle, MethodCallsOnHandles) {
    register_function("method_route", method_route, 1);
    Pval s = tavun_http_server_create(str("127.0.0.1"), integer(0));
    Pval route[2] = {str("/m/{id}"), str("method_route")};
    EXPECT_EQ(tavun_call_method_dynamic(s, "Get", 3, route, 2).payload, s.payload);
    Pval limit[1] = {integer(77)};
    tavun_call_method_dynamic(s, "setMaxBodySize", 14, limit, 1);
    EXPECT_EQ(text(tavun_call_method_dynamic(s, "getMaxBodySize", 14, nullptr, 0)), "77");
    // The handle has get, post, put, delete and websocket routes, and no
    // other ways of adding them or a static folder or FastCGI.
    for (std::string_view name : {"patch", "any", "route", "static", "enableFastcgi"}) {
        Pval args[3] = {str("/x"), str("method_route"), str("/x")};
        Pval result = ABSENT;
        EXPECT_FALSE(tavun::module::HTTP_MODULE.handle_method(s, name, args, 3, &result)) << name;
    }
    Pval args[2] = {str("/x"), str("method_route")};
    Pval result = ABSENT;
    EXPECT_TRUE(tavun::module::HTTP_MODULE.handle_method(s, "websocket", args, 2, &result));
    Running r(s);
    EXPECT_EQ(body_of(ask(r.port(), "GET /m/5 HTTP/1.1\r\nX-A: b\r\nConnection: close\r\n\r\n")), "5,b");

    struct Type {
        const char* name;
        const char* type;
    } types[] = {{"REPORT.PDF", "application/pdf"}, {"archive.tar.gz", "application/octet-stream"},
                 {"/a.b/noext", "application/octet-stream"}, {".hidden", "application/octet-stream"},
                 {"x.Azw3", "application/vnd.amazon.ebook"}, {"page.htm", "text/html; charset=UTF-8"}};
    for (const Type& t : types) EXPECT_EQ(h::content_type_for(t.name), t.type) << t.name;
}

// A file response while serving gives the handler the bytes it read: a file
// several times a socket buffer arrives whole over keep-alive, a range of it
// from its offset, HEAD gets its length alone; a route that calls the file
// response and answers something else answers that, and one that answers
// the length of the bytes it got answers the file's or the range's length.
// A NUL in the file name names no file (the system would read the name up
// to it): 404.
Pval file_then_other_route(Pval) {
    tavun_http_response_file(str(file_path()), ABSENT);
    return str("other");
}

Pval file_length_route(Pval) {
    Pval bytes = tavun_http_response_file(str(file_path()), ABSENT);
    return str(std::to_string(tavun::value::string_bytes(bytes).size()).c_str());
}

TEST_F(Handle, FileResponsesGiveTheHandlerTheirBytes) {
    register_function("file_then_other_route", file_then_other_route, 1);
    register_function("file_length_route", file_length_route, 1);
    char dir[] = "/tmp/tavun_file_body_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/big.bin";
    std::string bytes(8u << 20, '\0');
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::ofstream(std::string(dir) + "/a.txt") << "a";
    set_file(path);
    Pval s = tavun_http_server_create(str("127.0.0.1"), integer(0));
    tavun_http_server_add_route(s, str("GET"), str("/file"), str("file_route"));
    tavun_http_server_add_route(s, str("GET"), str("/other"), str("file_then_other_route"));
    tavun_http_server_add_route(s, str("GET"), str("/length"), str("file_length_route"));
    Running r(s);
    {
        Client c(r.port(), 20000);
        ASSERT_TRUE(c.ok());
        for (int round = 0; round < 2; round++) {
            c.send("GET /file HTTP/1.1\r\nHost: x\r\n\r\n");
            std::string whole = c.read_response();
            EXPECT_EQ(status_line(whole), "HTTP/1.1 200 OK");
            EXPECT_TRUE(body_of(whole) == bytes) << "round " << round << ": " << body_of(whole).size() << " bytes";
        }
        c.send("GET /file HTTP/1.1\r\nRange: bytes=5000000-5000099\r\n\r\n");
        std::string part = c.read_response();
        EXPECT_EQ(status_line(part), "HTTP/1.1 206 Partial Content");
        EXPECT_EQ(body_of(part), bytes.substr(5000000, 100));
        c.send("HEAD /file HTTP/1.1\r\n\r\nGET /other HTTP/1.1\r\n\r\n");
        std::string head;
        for (;;) {
            char ch;
            if (::recv(c.fd(), &ch, 1, 0) != 1) break;
            head += ch;
            if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
        }
        EXPECT_TRUE(has_header(head, "Content-Length: " + std::to_string(bytes.size()))) << head;
        EXPECT_EQ(body_of(c.read_response()), "other") << "no file bytes after the HEAD answer";
        c.send("GET /length HTTP/1.1\r\n\r\n");
        EXPECT_EQ(body_of(c.read_response()), std::to_string(bytes.size()));
        c.send("GET /length HTTP/1.1\r\nRange: bytes=0-99\r\n\r\n");
        std::string ranged = c.read_response();
        EXPECT_EQ(status_line(ranged), "HTTP/1.1 206 Partial Content");
        EXPECT_EQ(body_of(ranged), "100");
    }
    set_file(std::string(dir) + "/a.txt" + std::string(1, '\0') + ".png");
    std::string cut = ask(r.port(), "GET /file HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_line(cut), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(body_of(cut), "404 Not Found");
    std::filesystem::remove_all(dir);
}

// A static mount answers exactly what a route returning response_file of
// the same folder answers: the whole raw answers compared, for whole files
// small and large, ranges, unsatisfiable ranges, HEAD and missing files,
// over TLS too (where a worker answers the mount). (A capture that decodes
// to a path is the route handler's to judge but no mount's: the server
// test of mounts that serve only their own folder.)
std::mutex g_folder_lock;
std::string g_folder;
Pval folder_route(Pval req) {
    std::string folder;
    {
        std::lock_guard<std::mutex> g(g_folder_lock);
        folder = g_folder;
    }
    return tavun_http_response_file(tavun_concat(str((folder + "/").c_str()), tavun_http_req_get(req, str("name"), str(""))),
                                    ABSENT);
}

TEST_F(Handle, StaticMountsAnswerAsFileRoutes) {
    register_function("folder_route", folder_route, 1);
    char dir[] = "/tmp/tavun_mount_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    {
        std::lock_guard<std::mutex> g(g_folder_lock);
        g_folder = dir;
    }
    std::string big(1u << 20, '\0');
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7 + i / 999);
    std::ofstream(std::string(dir) + "/big.bin", std::ios::binary) << big;
    std::ofstream(std::string(dir) + "/page.html") << "<p>hi</p>";
    std::ofstream(std::string(dir) + "/empty.txt");
    ::mkdir((std::string(dir) + "/sub").c_str(), 0700);
    const char* asks[] = {
        "GET {}page.html HTTP/1.1\r\n\r\n",
        "GET {}big.bin HTTP/1.1\r\n\r\n",
        "GET {}big.bin HTTP/1.1\r\nRange: bytes=1000-1999\r\n\r\n",
        "GET {}big.bin HTTP/1.1\r\nrange: bytes=-10\r\n\r\n",
        "GET {}big.bin HTTP/1.1\r\nRange: bytes=2000000-\r\n\r\n",
        "GET {}empty.txt HTTP/1.1\r\n\r\n",
        "HEAD {}big.bin HTTP/1.1\r\n\r\n",
        "GET {}missing HTTP/1.1\r\n\r\n",
        "GET {}sub HTTP/1.1\r\n\r\n",
        "GET {}page.html HTTP/1.0\r\n\r\n",
    };
    for (bool tls : {false, true}) {
        Pval s = tavun_http_server_create(str("127.0.0.1"), integer(0));
        tavun_http_server_add_route(s, str("GET"), str("/r/{name}"), str("folder_route"));
        h::server_add_static(s, str("/s/{name}"), str(dir));
        std::string certs;
        if (tls) {
            if (!require_tools({"openssl"})) break;
            certs = std::string(dir) + "/certs";
            ::mkdir(certs.c_str(), 0700);
            ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout " +
                                   certs + "/key.pem -out " + certs + "/cert.pem > /dev/null 2>&1")
                                      .c_str()),
                      0);
            Pval options = tavun_new_array();
            options = tavun_array_set_cow(options, str("cert"), str((certs + "/cert.pem").c_str()));
            options = tavun_array_set_cow(options, str("key"), str((certs + "/key.pem").c_str()));
            tavun_http_server_enable_tls(s, options);
        }
        Running r(s);
        ASSERT_NE(r.port(), 0);
        auto answer = [&](const std::string& request) {
            if (!tls) return ask(r.port(), request);
            std::ofstream(std::string(dir) + "/request") << request;
            return run("timeout 10 openssl s_client -quiet -connect 127.0.0.1:" + std::to_string(r.port()) + " < " +
                       std::string(dir) + "/request 2>/dev/null");
        };
        for (const char* a : asks) {
            std::string request(a);
            const size_t at = request.find("{}");
            std::string route = request, mount = request;
            route.replace(at, 2, "/r/");
            mount.replace(at, 2, "/s/");
            // Each answer closes its connection, so it is read whole.
            route.insert(route.size() - 2, "Connection: close\r\n");
            mount.insert(mount.size() - 2, "Connection: close\r\n");
            std::string theirs = answer(route), mine = answer(mount);
            EXPECT_FALSE(mine.empty()) << mount;
            EXPECT_TRUE(mine == theirs) << (tls ? "TLS " : "") << mount << "\n" << mine.substr(0, 300) << "\n--\n"
                                        << theirs.substr(0, 300);
        }
    }
    std::filesystem::remove_all(dir);
}

// The same ranges of the same 1000-byte file asked from nginx and from a
// route's file response with curl -r (or a raw Range header): the same
// status, Content-Range and bytes, except where the rules differ on purpose
// (nginx answers several ranges as multipart/byteranges; we send the whole
// file).
TEST_F(Handle, RangedFilesBesideNginx) {
    if (!require_tools({"curl", "nginx"})) GTEST_SKIP() << "curl or nginx missing";
    testsupport::Nginx nginx({});
    ASSERT_TRUE(nginx.ready());
    std::string bytes;
    for (int i = 0; i < 1000; i++) bytes += static_cast<char>('a' + (i * 7) % 26);
    std::ofstream(nginx.www() + "/book.txt") << bytes;
    std::ofstream(nginx.www() + "/empty.txt");
    set_file(nginx.www() + "/book.txt");
    Pval s = tavun_http_server_create(str("127.0.0.1"), integer(0));
    tavun_http_server_add_route(s, str("get"), str("/book.txt"), str("file_route"));
    Running r(s);
    auto curl = [](const std::string& url, const std::string& options) {
        return run("curl -s -i " + options + " '" + url + "'");
    };
    // `nginx` false: nginx answers otherwise and ours is the rule here (a
    // unit in other case or a range that does not parse is ignored, so the
    // whole file goes; nginx reads "Bytes" too and refuses "abc" with 416).
    struct Case {
        const char* options;
        int status;
        const char* content_range;
        bool nginx = true;
    } cases[] = {
        {"-r 0-99", 206, "bytes 0-99/1000"},
        {"-r -100", 206, "bytes 900-999/1000"},
        {"-r 900-5000", 206, "bytes 900-999/1000"},
        {"-r 1000-", 416, "bytes */1000"},
        {"-r 999-", 206, "bytes 999-999/1000"},
        {"", 200, ""},
        {"-r 5-2", 416, "bytes */1000"},
        {"-H 'Range: Bytes=0-1'", 200, "", false},
        {"-H 'Range: bytes=abc'", 200, "", false},
    };
    for (const Case& c : cases) {
        std::string mine = curl("http://127.0.0.1:" + std::to_string(r.port()) + "/book.txt", c.options);
        EXPECT_EQ(status_line(mine).substr(9, 3), std::to_string(c.status)) << c.options;
        if (*c.content_range) {
            EXPECT_EQ(header_values(mine, "Content-Range"), (std::vector<std::string>{c.content_range})) << c.options;
        }
        if (c.status != 416) {
            EXPECT_EQ(body_of(mine), c.status == 200 ? bytes : body_of(curl(nginx.url("/book.txt"), c.options)));
            EXPECT_EQ(header_values(mine, "Accept-Ranges"), (std::vector<std::string>{"bytes"}));
        }
        if (!c.nginx) continue;
        // nginx's reason phrase for 416 is the older "Requested Range Not
        // Satisfiable": the codes are compared.
        std::string theirs = curl(nginx.url("/book.txt"), c.options);
        EXPECT_EQ(status_line(mine).substr(0, 12), status_line(theirs).substr(0, 12)) << c.options;
        EXPECT_EQ(header_values(mine, "Content-Range"), header_values(theirs, "Content-Range")) << c.options;
        if (c.status != 416) {
            EXPECT_EQ(body_of(mine), body_of(theirs)) << c.options;
        }
    }
    std::string several = curl("http://127.0.0.1:" + std::to_string(r.port()) + "/book.txt", "-r 0-1,5-6");
    EXPECT_EQ(status_line(several), "HTTP/1.1 200 OK");
    EXPECT_EQ(body_of(several), bytes);
    set_file(nginx.www() + "/empty.txt");
    EXPECT_EQ(status_line(curl("http://127.0.0.1:" + std::to_string(r.port()) + "/book.txt", "-r 0-0")),
              "HTTP/1.1 416 Range Not Satisfiable");
    set_file(nginx.www());
    EXPECT_EQ(status_line(curl("http://127.0.0.1:" + std::to_string(r.port()) + "/book.txt", "")),
              "HTTP/1.1 404 Not Found")
        << "a directory";

    struct Parsed {
        const char* header;
        uint64_t size;
        std::optional<h::ByteRange> range;
    } parsed[] = {
        {"bytes=0-99", 1000, h::ByteRange{0, 99, true}},  {"bytes=+5-+6", 1000, h::ByteRange{5, 6, true}},
        {"bytes=-2000", 1000, h::ByteRange{0, 999, true}}, {"bytes=-", 1000, std::nullopt},
        {"bytes=1-2,4-5", 1000, std::nullopt},            {"bytes=18446744073709551616-", 10, std::nullopt},
        {"bytes=0-", 0, h::ByteRange{0, 0, false}},
    };
    for (const Parsed& p : parsed) {
        std::optional<h::ByteRange> got = h::parse_range(p.header, p.size);
        ASSERT_EQ(got.has_value(), p.range.has_value()) << p.header;
        if (got) {
            EXPECT_EQ(got->start, p.range->start) << p.header;
            EXPECT_EQ(got->end, p.range->end) << p.header;
            EXPECT_EQ(got->satisfiable, p.range->satisfiable) << p.header;
        }
    }
}

// A stop asked from inside a handler while another keep-alive client idles:
// start returns (long before the 20-second read time-out) and the idle
// client's connection is closed, whatever the listener is.
class Idle {
public:
    virtual ~Idle() = default;
    virtual bool send(const std::string& bytes) = 0;
    virtual std::string read_some() = 0;  // "" at the end
    // One answer with its body of Content-Length bytes.
    std::string answer() {
        std::string got;
        for (;;) {
            size_t end = got.find("\r\n\r\n");
            if (end != std::string::npos) {
                size_t cl = got.find("Content-Length: ");
                size_t length = cl != std::string::npos ? std::stoul(got.substr(cl + 16)) : 0;
                if (got.size() >= end + 4 + length) return got;
            }
            std::string more = read_some();
            if (more.empty()) return got;
            got += more;
        }
    }
};

class FdIdle : public Idle {
public:
    explicit FdIdle(int fd) : fd_(fd) {
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~FdIdle() override { ::close(fd_); }
    bool send(const std::string& bytes) override { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) > 0; }
    std::string read_some() override {
        char buf[4096];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }

private:
    int fd_;
};

class TlsIdle : public Idle {
public:
    explicit TlsIdle(tavun::tls::TlsStream s) : s_(std::move(s)) {}
    bool send(const std::string& bytes) override { return static_cast<bool>(s_.write(bytes.data(), bytes.size())); }
    std::string read_some() override {
        char buf[4096];
        auto n = s_.read(buf, sizeof buf);
        return n && *n ? std::string(buf, *n) : "";
    }

private:
    tavun::tls::TlsStream s_;
};

int tcp_to(uint16_t port) {
    Client* c = new Client(port, 10000);
    int fd = ::dup(c->fd());
    delete c;
    return fd;
}

void stop_while_idle(Pval server, const std::function<std::unique_ptr<Idle>(uint16_t)>& connect) {
    tavun_http_server_add_route(server, str("get"), str("/hello"), str("hello_route"));
    tavun_http_server_add_route(server, str("get"), str("/stop"), str("stop_route"));
    Running r(server);
    std::unique_ptr<Idle> idle = connect(r.port());
    ASSERT_TRUE(idle);
    ASSERT_TRUE(idle->send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string first = idle->answer();
    EXPECT_TRUE(has_header(first, "Connection: keep-alive")) << first;
    EXPECT_EQ(body_of(first), "hi");
    std::unique_ptr<Idle> stopper = connect(r.port());
    ASSERT_TRUE(stopper->send("GET /stop HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string stopped = stopper->answer();
    EXPECT_EQ(body_of(stopped), "true");
    EXPECT_TRUE(has_header(stopped, "Connection: close")) << "a stopping server keeps no connection";
    bool result = false;
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(r.returned_within(std::chrono::seconds(5), &result)) << "start() is still held by the idle client";
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    EXPECT_TRUE(result);
    EXPECT_EQ(idle->read_some(), "") << "the idle connection was closed";
}

TEST_F(Handle, StopFromHandlerWhileKeepAliveIdles) {
    Pval plain = tavun_http_server_create(str("127.0.0.1"), integer(0));
    stop_while_idle(plain, [](uint16_t port) { return std::make_unique<FdIdle>(tcp_to(port)); });
}

TEST_F(Handle, StopFromHandlerWhileTlsClientIdles) {
    if (!require_tools({"openssl"})) GTEST_SKIP() << "openssl missing";
    char tmpl[] = "/tmp/tavun_handle_tls_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                           "-subj /CN=localhost -keyout " + dir + "/key.pem -out " + dir + "/cert.pem > /dev/null 2>&1")
                              .c_str()),
              0);
    Pval s = tavun_http_server_create(str("127.0.0.1"), integer(0));
    Pval options = tavun_new_array();
    options = tavun_array_set_cow(options, str("Certificate"), str("/nowhere"));
    options = tavun_array_set_cow(options, str("cert"), str(dir + "/cert.pem"));
    options = tavun_array_set_cow(options, str("private_key"), str(dir + "/key.pem"));
    tavun_http_server_enable_tls(s, options);
    stop_while_idle(s, [](uint16_t port) -> std::unique_ptr<Idle> {
        int fd = tcp_to(port);
        auto t = tavun::tls::TlsStream::connect_with(fd, "localhost", tavun::tls::TlsVerify::no_verification());
        if (!t) return nullptr;
        return std::make_unique<TlsIdle>(std::move(*t));
    });
    std::system(("rm -rf " + dir).c_str());
}

TEST_F(Handle, StopFromHandlerWhilePipeClientIdles) {
    const std::string name = "pipe://tavun_handle_test_" + std::to_string(::getpid());
    Pval s = tavun_http_server_create(str(name), integer(0));
    stop_while_idle(s, [name](uint16_t) -> std::unique_ptr<Idle> {
        auto c = tavun::pipe::PipeStream::connect(name);
        if (!c) return nullptr;
        int fd = ::dup(c->fd());
        return std::make_unique<FdIdle>(fd);
    });
    EXPECT_FALSE(tavun::pipe::PipeStream::connect(name)) << "the socket file is gone";
}

// FastCGI is off unless TAVUN_FASTCGI is "1", and then answered only to the
// front servers TAVUN_FASTCGI_PEERS names (the loopback ones unless it
// names others), on an HttpServer handle as under "--serve"; a script has
// no method of its own for it.
TEST_F(Handle, EnvironmentSwitchesFastCgiOnForAllowedPeers) {
    auto pair = [](std::string_view n, std::string_view v) {
        return std::string(1, static_cast<char>(n.size())) + std::string(1, static_cast<char>(v.size())) +
               std::string(n) + std::string(v);
    };
    std::string request = h::fcgi_record(1, 1, std::string("\x00\x01\x00\x00\x00\x00\x00\x00", 8)) +
                          h::fcgi_record(4, 1, pair("REQUEST_URI", "/hello")) + h::fcgi_record(4, 1, "") +
                          h::fcgi_record(5, 1, "");
    struct Case {
        const char* on;
        const char* peers;
        bool answered;
    } cases[] = {
        {nullptr, nullptr, false},
        {"1", nullptr, true},
        {"1", "10.9.9.9", false},
        {"1", "10.9.9.9, 127.0.0.1", true},
    };
    for (const Case& c : cases) {
        if (c.on) ::setenv("TAVUN_FASTCGI", c.on, 1);
        else ::unsetenv("TAVUN_FASTCGI");
        if (c.peers) ::setenv("TAVUN_FASTCGI_PEERS", c.peers, 1);
        else ::unsetenv("TAVUN_FASTCGI_PEERS");
        Pval s = tavun_http_server_create(str("127.0.0.1"), integer(0));
        tavun_http_server_add_route(s, str("get"), str("/hello"), str("hello_route"));
        Running r(s, 1000);
        ASSERT_NE(r.port(), 0);
        std::string a = ask(r.port(), request);
        bool answered = a.find("Status: 200 OK\r\n") != std::string::npos &&
                        a.find("\r\n\r\nhi") != std::string::npos &&
                        a.ends_with(h::fcgi_record(6, 1, "") + h::fcgi_record(3, 1, std::string(8, '\0')));
        EXPECT_EQ(answered, c.answered) << a;
        if (!c.answered && c.on) {
            EXPECT_EQ(a, "");
        }
    }

    struct Env {
        const char* on;
        const char* peers;
        bool fastcgi;
        std::vector<std::string> list;
    } envs[] = {
        {nullptr, nullptr, false, {"127.0.0.1", "::1"}},
        {"yes", nullptr, false, {"127.0.0.1", "::1"}},
        {"1", nullptr, true, {"127.0.0.1", "::1"}},
        {"1", " 10.0.0.5 , ::1,", true, {"10.0.0.5", "::1"}},
    };
    for (const Env& e : envs) {
        if (e.on) ::setenv("TAVUN_FASTCGI", e.on, 1);
        else ::unsetenv("TAVUN_FASTCGI");
        if (e.peers) ::setenv("TAVUN_FASTCGI_PEERS", e.peers, 1);
        else ::unsetenv("TAVUN_FASTCGI_PEERS");
        h::ServerConfig config;
        h::fastcgi_from_environment(config);
        EXPECT_EQ(config.fastcgi, e.fastcgi) << (e.on ? e.on : "-");
        EXPECT_EQ(config.fastcgi_peers, e.list);
    }
    ::unsetenv("TAVUN_FASTCGI");
    ::unsetenv("TAVUN_FASTCGI_PEERS");
}

}  // namespace
