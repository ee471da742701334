// The HTTP benchmark's application, as a compiled program starts it: an
// HttpServer handle (tavun_http_server_create) on 127.0.0.1:PORT with two
// routes and a static folder, bound to a collector heap as a program is:
//
//   GET /echo?msg=...       function echo_route($req) { return $req->get('msg', ''); }
//   GET /counter            function counter_route($req) {
//                               session_start();
//                               $_SESSION['n'] = ($_SESSION['n'] ?? 0) + 1;
//                               return (string) $_SESSION['n'];
//                           }
//   GET /static/{name}      a static mount of ROOT (the C++ server's own)
//                           (what a route returning response_file(ROOT . '/' .
//                           $req->get('name')) answers, answered by the event
//                           loop; BENCH_STATIC_ROUTE=1 serves it through that
//                           route instead, for comparison)
//
// The worker count comes from TAVUN_WORKERS. The same PHP is what nginx with
// PHP-FPM serves in compare_wrk.sh (nginx serves the folder itself).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "compiled.h"
#include "http/server.h"
#include "program.h"

using namespace tavun::compiled;

namespace {

constexpr Pval ABSENT{0, TAVUN_T_ABSENT};
std::string static_root;

Pval echo_route(Pval req) { return tavun_http_req_get(req, str("msg"), str("")); }

Pval counter_route(Pval) {
    tavun_fn_session_start();
    Pval* s = superglobal_slot(0);
    Pval n = tavun_array_get_quiet(*s, str("n"));
    Pval next = add(type_of(n) == TAVUN_T_INT ? n : integer(0), integer(1));
    *s = tavun_array_set_cow(*s, str("n"), next);
    return tavun_strval(next);
}

Pval static_route(Pval req) {
    Pval name = tavun_http_req_get(req, str("name"), str(""));
    return tavun_http_response_file(tavun_concat(str(static_root.c_str()), name), ABSENT);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: http_bench_app PORT STATIC_DIR\n");
        return 64;
    }
    static_root = std::string(argv[2]) + "/";
    register_program();
    if (tavun_gc_start(1) != 1) return 70;
    register_function("echo_route", echo_route, 1);
    register_function("counter_route", counter_route, 1);
    register_function("static_route", static_route, 1);
    Pval server = tavun_http_server_create(str("127.0.0.1"), integer(std::atoi(argv[1])));
    tavun_http_server_add_route(server, str("GET"), str("/echo"), str("echo_route"));
    tavun_http_server_add_route(server, str("GET"), str("/counter"), str("counter_route"));
    if (const char* r = std::getenv("BENCH_STATIC_ROUTE"); r && std::string(r) == "1")
        tavun_http_server_add_route(server, str("GET"), str("/static/{name}"), str("static_route"));
    else
        tavun::http::server_add_static(server, str("/static/{name}"), str(argv[2]));
    std::fflush(stdout);
    bool ok = tavun_is_truthy(tavun_http_server_start(server));
    tavun_gc_finish(1);
    return ok ? 0 : 1;
}
