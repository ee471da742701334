// The "--serve" entry.
#include <cstdio>

#include "http/http.h"
#include "http/runner.h"

using namespace tavun;

extern "C" {

TAVUN_API int tavun_http_serve(const char* host, size_t host_len, uint16_t port, const void* entry) {
    std::string_view h = host && host_len ? std::string_view(host, host_len) : std::string_view("0.0.0.0");
    int listener = http::bind_tcp(h, port);
    if (listener < 0) return 1;
    auto config = std::make_shared<http::ServerConfig>();
    config->port = port;
    std::printf("Tavun HTTP server listening on http://%.*s:%u (%zu workers)\n", static_cast<int>(h.size()), h.data(),
                static_cast<unsigned>(port), http::worker_count());
    std::fflush(stdout);
    Pval entry_value{reinterpret_cast<uint64_t>(entry), TAVUN_T_INT};
    http::serve(
        listener,
        [entry, port](const http::HttpRequest& r) { return http::handle_script_request(r, entry, port); }, config,
        &entry_value, 1);
    return 0;
}

}  // extern "C"
