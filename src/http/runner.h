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
#include <optional>
#include <vector>

#include "gc/native_roots.h"
#include "http/http.h"
#include "support/outcome.h"

namespace tavun::http {

// The response state of the request the thread serves.
struct HttpContext {
    HeaderList headers;
    std::string output;
    uint16_t status = 200;
    bool active = false;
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

// A handler's call: one that resolves to a compiled entry under the
// program's entry guard (no native borrow around it, so its safepoints can
// collect), any other through the call guard. Routes and WebSocket events
// call their script functions this way.
support::Outcome call_handler(Pval callable, const Pval* args, size_t count);

// The point between two WebSocket events of a thread, as between a
// worker's requests: nothing of the last one is held in native code any
// more, so a pending stop of the world parks here and a collection that is
// due (the schedule's budget spent) runs here, even when the handler passed
// no safepoint of its own (built-ins only). Without it a pool thread that
// runs only events would never collect what they leave.
void between_events();

// One WebSocket event as one run of the per-request sequence over the
// upgrade request (the route's captures in $_GET): `call` in place of a
// handler, the program's globals made persistent after it. What the
// sequence answers is dropped; an uncaught exception is reported as a
// request's. The call's value made persistent, or null when it threw; with
// `pin`, that value is a collector root from the call's return until the
// caller drops the lease (on a thread with a heap), so no collection
// between the event and the caller's own pin can free it.
Pval run_event_request(const HttpRequest& request, const std::vector<Capture>& captures, uint16_t port,
                       const std::function<support::Outcome()>& call,
                       std::optional<gc::native_roots::Lease>* pin = nullptr);

// The report line of an uncaught exception:
// "PHP Fatal error:  Uncaught {class}: {message} in {file}:{line}\n".
std::string uncaught_line(Pval thrown);

// One complete request held in memory, run through the script entry; the
// whole answer, always with "Connection: close".
std::string process_http_request(std::string_view raw, std::string_view peer, uint16_t port, const void* entry);

}  // namespace tavun::http
