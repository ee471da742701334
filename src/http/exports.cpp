// The "--serve" entry, the HttpServer handle's entry points, the route
// handlers' request and response functions and the table's entries
// (include/tavun/fn/http.def).
#include <cstdio>

#include "errors/errors.h"
#include "http/http.h"
#include "http2/builtins.h"
#include "http/runner.h"
#include "http/server.h"
#include "http/ws_session.h"

using namespace tavun;

extern "C" {

#include "module/rows_entries.h"
#include "tavun/fn/http.def"
#include "tavun/rows_end.h"

TAVUN_API int tavun_http_serve(const char* host, size_t host_len, uint16_t port, const void* entry) {
    std::string_view h = host && host_len ? std::string_view(host, host_len) : std::string_view("0.0.0.0");
    int listener = http::bind_tcp(h, port);
    if (listener < 0) return 1;
    auto config = std::make_shared<http::ServerConfig>();
    config->port = port;
    config->max_connections = http::max_connections_setting();
    config->request_buffer_budget = http::request_buffer_setting();
    http::fastcgi_from_environment(*config);
    // The view has no terminating zero, hence the "%.*s" with an int length. The flush matters
    // when stdout is a pipe or a file: the line would otherwise sit in the buffer while
    // http::serve runs.
    std::printf("Tavun HTTP server listening on http://%.*s:%u (%zu workers)\n", static_cast<int>(h.size()), h.data(),
                static_cast<unsigned>(port), http::worker_count());
    std::fflush(stdout);
    // The entry's address travels as the bits of an integer value. It is a local handed over by
    // pointer, so it stays valid only until http::serve returns.
    Pval entry_value{reinterpret_cast<uint64_t>(entry), TAVUN_T_INT};
    http::serve(
        listener,
        [entry, port](const http::HttpRequest& r) { return http::handle_script_request(r, entry, port); }, config,
        &entry_value, 1);
    return 0;
}

// The lambda captures the arguments by reference, so it has to run before errors::boundary
// returns; its result is what the C caller receives. The entry points below that use the boundary
// follow the same pattern.
TAVUN_API Pval tavun_http_server_create(Pval host, Pval port) {
    return errors::boundary([&] { return http::server_create(host, port); });
}
TAVUN_API Pval tavun_http_server_add_route(Pval server, Pval method, Pval path, Pval handler) {
    return errors::boundary([&] { return http::server_add_route(server, method, path, handler); });
}
TAVUN_API Pval tavun_http_server_add_websocket(Pval server, Pval path, Pval handler) {
    return errors::boundary([&] { return http::server_add_websocket(server, path, handler); });
}
TAVUN_API Pval tavun_http_server_enable_tls(Pval server, Pval options) {
    return errors::boundary([&] { return http::server_enable_tls(server, options); });
}
TAVUN_API Pval tavun_http_server_set_max_body_size(Pval server, Pval bytes) {
    return errors::boundary([&] { return http::server_set_max_body_size(server, bytes); });
}
TAVUN_API Pval tavun_http_server_get_max_body_size(Pval server) {
    return errors::boundary([&] { return http::server_get_max_body_size(server); });
}
TAVUN_API Pval tavun_http_server_is_tls(Pval server) {
    return errors::boundary([&] { return http::server_is_tls(server); });
}
TAVUN_API Pval tavun_http_server_start(Pval server) {
    return errors::boundary([&] { return http::server_start(server); });
}
TAVUN_API bool tavun_is_server_mode(void) { return http::context().active; }
// A zero length is dropped here, so a null pointer with length 0 never becomes a view.
TAVUN_API void tavun_append_output(const char* bytes, size_t len) {
    if (len) http::append_output(std::string_view(bytes, len));
}

// The request handle is accepted but not read: only the key and the fallback go on, so
// http::req_get has to find the request by other means, and passing another handle changes
// nothing.
TAVUN_API Pval tavun_http_req_get(Pval request, Pval key, Pval fallback) {
    (void)request;
    return errors::boundary([&] { return http::req_get(key, fallback); });
}
TAVUN_API Pval tavun_http_req_get_header(Pval request, Pval name, Pval fallback) {
    (void)request;
    return errors::boundary([&] { return http::req_get_header(name, fallback); });
}
TAVUN_API Pval tavun_http_req_get_body(void) {
    return errors::boundary([&] { return http::req_get_body(); });
}
TAVUN_API Pval tavun_http_req_get_json(void) {
    return errors::boundary([&] { return http::req_get_json(); });
}
TAVUN_API Pval tavun_http_req_get_remote_address(void) {
    return errors::boundary([&] { return http::req_get_remote_address(); });
}
TAVUN_API Pval tavun_http_response_code(Pval code) {
    return errors::boundary([&] { return http::response_code(code); });
}
TAVUN_API Pval tavun_http_response_json(Pval v) {
    return errors::boundary([&] { return http::response_json(v); });
}
TAVUN_API Pval tavun_http_response_file(Pval path, Pval content_type) {
    return errors::boundary([&] { return http::response_file(path, content_type); });
}

}  // extern "C"
