// http/runner: running PHP for one request on the calling worker, and the
// per-request thread state PHP code sees.
//
// The per-request sequence (run_request) is the one place where a request's
// state is put in place and taken away: $_GET, $_POST and $_SERVER in the
// runtime's request state, the request module's state, the response context
// (status, headers, output) with echo routed into it, then the call, the
// output buffers finished into the body, and the teardown. An uncaught
// exception ends only its request: 500 with a plain body and one report line
// on standard error. exit() inside a request raises the exit marker, which
// ends the request normally.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "http/http.h"
#include "support/outcome.h"

namespace tavun::http {

// The response state of the request the thread serves.
struct HttpContext {
    HeaderList headers;
    std::string output;
    uint16_t status = 200;
    bool active = false;
    // The file a file response left for the body (route_io.cpp).
    std::shared_ptr<FileBody> file;
};
HttpContext& context();

// Appends to the response output whether or not a request is active.
void append_output(std::string_view bytes);
void mark_response_failed();

// The request headers and the request input of the current request.
const HeaderList& current_request_headers();
// The peer address ("host:port") of the request being served, if any.
const std::optional<std::string>& current_remote_addr();

struct RouteHandler {
    std::string method;  // upper case; "ANY" matches every method
    std::string path;    // pattern
    Pval handler;        // PHP callable
};
using RouteTable = std::vector<RouteHandler>;

// The compiled script entry, run once per request with fresh zeroed
// globals (nothing a request stored in a global reaches the next one).
HttpResponse handle_script_request(const HttpRequest& request, const void* entry, uint16_t port);
// The route whose pattern and method match, called with the request handle;
// 404 when no pattern matches, 405 with Allow when only the method differs.
HttpResponse handle_route_request(const HttpRequest& request, const RouteTable& routes, uint16_t port);

// One WebSocket event as one run of the per-request sequence over the
// upgrade request (the route's captures in $_GET): `call` in place of a
// handler, the program's globals made persistent after it. What the
// sequence answers is dropped; an uncaught exception is reported as a
// request's. The call's value made persistent, or null when it threw.
Pval run_event_request(const HttpRequest& request, const std::vector<Capture>& captures, uint16_t port,
                       const std::function<support::Outcome()>& call);

// The report line of an uncaught exception:
// "PHP Fatal error:  Uncaught {class}: {message} in {file}:{line}\n".
std::string uncaught_line(Pval thrown);

// One complete request held in memory, run through the script entry; the
// whole answer, always with "Connection: close".
std::string process_http_request(std::string_view raw, std::string_view peer, uint16_t port, const void* entry);

}  // namespace tavun::http
