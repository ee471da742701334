// The HTTP benchmark's server: the runtime's server on 127.0.0.1:PORT with
// two compiled PHP pieces, bound to a collector heap as a program is:
//
//   /hello  the script entry  <?php echo "Hello, world!\n";
//   /json   a route callable  function json_route($req) {
//               return ['ok' => true, 'items' => [1, 2, 3], 'name' => 'tavun'];
//           }
//
// The same PHP is what nginx with PHP-FPM serves in compare.sh.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compiled.h"
#include "http/http.h"
#include "http/runner.h"
#include "program.h"

using namespace tavun::compiled;
namespace h = tavun::http;

namespace {

extern "C" Pval hello_entry(void) {
    tavun_echo(str("Hello, world!\n"));
    return null();
}

Pval json_route(Pval) {
    Pval items = tavun_new_array();
    for (int i = 1; i <= 3; i++) items = tavun_array_push(items, integer(i));
    Pval a = tavun_new_array();
    a = tavun_array_set_cow(a, str("ok"), boolean(true));
    a = tavun_array_set_cow(a, str("items"), items);
    a = tavun_array_set_cow(a, str("name"), str("tavun"));
    return a;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: http_bench_server PORT\n");
        return 64;
    }
    const uint16_t port = static_cast<uint16_t>(std::atoi(argv[1]));
    register_program();
    tavun_register_gc_script_entry(TAVUN_SCRIPT_ENTRY_ABI, reinterpret_cast<const void*>(&hello_entry));
    if (tavun_gc_start(1) != 1) return 70;
    register_function("json_route", json_route, 1);
    int listener = h::bind_tcp("127.0.0.1", port);
    if (listener < 0) return 1;
    auto config = std::make_shared<h::ServerConfig>();
    config->port = port;
    auto routes = std::make_shared<h::RouteTable>(h::RouteTable{{"GET", "/json", str("json_route")}});
    Pval roots[1] = {routes->at(0).handler};
    std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(port));
    std::fflush(stdout);
    h::serve(
        listener,
        [routes, port](const h::HttpRequest& r) {
            if (r.path == "/json") return h::handle_route_request(r, *routes, port);
            return h::handle_script_request(r, reinterpret_cast<const void*>(&hello_entry), port);
        },
        config, roots, 1);
    tavun_gc_finish(1);
    return 0;
}
