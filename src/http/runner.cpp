// The per-request sequence shared by the script runner, the route runner
// and the in-memory path.
#include "http/runner.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "arena/arena.h"
#include "builtins/json/json.h"
#include "callable/callable.h"
#include "errors/errors.h"
#include "gc/binding.h"
#include "gc/fibers/fibers.h"
#include "gc/globals.h"
#include "gc/native_roots.h"
#include "gc/safepoint.h"
#include "gc/schedule.h"
#include "gc/startup.h"
#include "http/idle.h"
#include "http/parse.h"
#include "objects/object.h"
#include "output/output.h"
#include "persist/persist.h"
#include "request/request.h"
#include "runtime/runtime.h"
#include "stdlib_str/url.h"
#include "support/ascii.h"
#include "value/convert.h"
#include "value/utf8.h"
#include "support/script_local.h"

namespace tavun::http {

namespace {

constexpr uint32_t REQUEST_HANDLE_TYPE = 19;
constexpr Pval NUL{0, TAVUN_T_NULL};

const support::ScriptLocal<HttpContext> t_context;
const support::ScriptLocal<HeaderList> t_request_headers;
const support::ScriptLocal<std::optional<std::string>> t_remote_addr;  // set while a request is served
const support::ScriptLocal<runtime::RequestState> t_request_state;

void sink(void* ctx, std::string_view bytes) { static_cast<HttpContext*>(ctx)->output.append(bytes); }

bool is_exit_marker(Pval v) { return type_code(v) == TAVUN_T_INT && aux(v) == 0x4558; }

// What the call, finishing the output or request end came to.
struct Step {
    bool threw = false;
    Pval value = NUL;
};

// A route's callable that resolves to a compiled entry runs under the
// program's entry guard at the worker's native depth 0, as the script entry
// does: a native borrow around the handler (the call guard's) would keep the
// world from stopping, so its own safepoints would never collect and its
// garbage would pile up until the server idles. The entry guard pins the
// arguments. Any other callable goes through the call guard.
support::Outcome call_route(Pval callable, const Pval* args, size_t count) {
    if (gc::allocation::has_heap() && gc::startup::registry().entry_guard.load(std::memory_order_acquire)) {
        std::optional<callable::Resolved> r;
        try {
            r = callable::resolve_compiled(callable, args, count);
        } catch (const errors::Raise&) {
            r.reset();  // the call guard's call raises it again as a script exception
        }
        if (r) return gc::fibers::enter_guarded(r->entry, std::move(r->args));
    }
    return callable::invoke_guarded(callable, args, count);
}

Step call_entry(const void* entry, Pval callable, const Pval* args, size_t count,
                const std::function<support::Outcome()>* event) {
    support::Outcome o;
    try {
        if (event) {
            o = (*event)();
        } else if (entry) {
            if (gc::allocation::has_heap() && gc::startup::registry().entry_guard.load(std::memory_order_acquire))
                o = gc::fibers::enter_guarded(entry, {});
            else
                o = callable::call_native_guarded(entry, 0, nullptr, 0);
        } else {
            o = call_route(callable, args, count);
        }
    } catch (const callable::ScriptThrow& t) {
        o = support::Outcome::thrown(t.value);
    }
    if (o.failed()) {
        std::fprintf(stderr, "HTTP request call failed: %s\n", o.reason ? o.reason : "");
        return {false, NUL};
    }
    if (o.threw() && is_exit_marker(o.value)) return {false, NUL};
    return {o.threw(), o.value};
}

// Ends every output buffer level into the response output, then makes the
// body piece of the returned value: arrays and objects as JSON, strings as
// they are, anything else (or any output already written) nothing.
Step finish_output(Pval returned, std::string& piece, bool& json) {
    try {
        std::string rest = output::ob_end_all();
        t_context->output += rest;
        if (!t_context->output.empty()) return {};
        uint32_t t = type_code(returned);
        if (t == TAVUN_T_ARRAY || t == TAVUN_T_OBJECT) {
            json = true;
            Pval text = builtins::json_encode_flags(returned, 0);
            if (value::is_string(text)) piece = std::string(value::string_bytes(text));
        } else if (value::is_string(returned)) {
            piece = std::string(value::string_bytes(returned));
        }
    } catch (const callable::ScriptThrow& t) {
        if (is_exit_marker(t.value)) return {};
        return {true, t.value};
    } catch (const errors::Raise& r) {
        if (r.has_thrown()) {
            if (is_exit_marker(r.thrown())) return {};
            return {true, r.thrown()};
        }
        return {true, value::from_str(r.class_name() + ": " + r.message())};
    }
    return {};
}

enum class Variant { SCRIPT, ROUTE, EVENT };

// An event's value (event_result) is also pinned as a collector root in
// `event_pin` when one is given, from the moment the call returns.
HttpResponse run_request(const HttpRequest& req, Variant variant, const void* entry, Pval callable,
                         const std::vector<Capture>* captures, uint16_t port,
                         const std::function<support::Outcome()>* event = nullptr, Pval* event_result = nullptr,
                         std::optional<gc::native_roots::Lease>* event_pin = nullptr) {
    std::optional<idle::RequestGuard> idle_guard = idle::RequestGuard::begin();
    arena::begin_request_scope();
    // Every script request starts from fresh, zeroed globals: what one
    // request left in a global must never reach the next user's request.
    // (On a heap a new area; without one the thread's area zeroed in place,
    // since the program's fresh areas are never given back.)
    if (variant == Variant::SCRIPT) {
        if (gc::allocation::has_heap()) {
            gc::hooks::attach_fresh_globals();
        } else if (gc::hooks::Area a = gc::hooks::current_globals(); a.found && a.area) {
            if (std::optional<gc::startup::GlobalsLayout> layout = gc::startup::globals_layout())
                std::memset(a.area, 0, layout->size);
        }
    }

    runtime::RequestState& state = (*t_request_state);
    state = runtime::RequestState{};
    runtime::set_request_state(&state);
    state.get = parse_query_string(req.query);
    if (captures) {
        TavunArray* get = value::array_block(state.get);
        for (const Capture& c : *captures) get->set(value::from_str(c.name), value::from_str(c.value));
    }
    const std::string* ct = req.header("content-type");
    std::string lower = ct ? *ct : std::string();
    for (char& c : lower) c = support::ascii_lower(c);
    std::vector<request::Upload> uploads;
    if (lower.rfind("application/x-www-form-urlencoded", 0) == 0) {
        state.post = parse_query_string(value::utf8::lossy(req.body));
    } else if (lower.rfind("multipart/form-data", 0) == 0) {
        request::Multipart form = request::parse_multipart(req.body, *ct);
        TavunArray post = TavunArray::with_capacity(0);
        for (const auto& [name, v] : form.fields) stdlib_str::query_set(post, name, value::from_str(v));
        state.post = value::from_array(post);
        uploads = std::move(form.uploads);
    } else {
        state.post = value::from_array(TavunArray::with_capacity(0));
    }
    const std::string* cookie = req.header("cookie");
    request::begin(cookie ? std::optional<std::string_view>(*cookie) : std::nullopt, std::move(uploads), req.body);
    for (const auto& [n, v] : request::current().cookies) state.cookies.push_back({n, v});
    state.files = request::current().uploads;
    state.server = build_server_vars(req, port);
    (*t_request_headers) = req.headers;
    (*t_remote_addr) = req.remote_addr;
    t_context->headers.clear();
    t_context->output.clear();
    t_context->status = 200;
    t_context->active = true;
    output::set_response_sink(sink, &(*t_context));
    errors::set_serving_request(true);
    runtime::init_superglobals();

    Pval handle{0, REQUEST_HANDLE_TYPE};
    Step call = call_entry(entry, callable, &handle, variant == Variant::ROUTE ? 1 : 0, event);
    if (variant == Variant::EVENT) {
        // An event's value outlives its request (the open event's is the
        // session object); the sequence goes on as if it had been null. It
        // is pinned before anything else runs: the rest of the sequence
        // passes safepoints, and the caller's next steps too, where another
        // thread's collection would otherwise free it.
        if (event_result) *event_result = call.threw ? NUL : persist::persist_value(call.value);
        if (event_pin && event_result && !call.threw) *event_pin = gc::native_roots::enroll(event_result, 1);
        if (!call.threw) call.value = NUL;
    }
    if (variant != Variant::SCRIPT) persist::persist_current_globals();
    Pval pinned[2] = {call.value, NUL};
    std::optional<gc::http::Lease> lease;
    if (gc::allocation::has_heap()) lease = gc::http::enter_request_roots(pinned, 1);

    std::string piece;
    bool json = false;
    Step failed = call;
    if (!call.threw) failed = finish_output(call.value, piece, json);
    if (failed.threw) {
        pinned[1] = failed.value;
        if (lease) lease.reset();
        if (gc::allocation::has_heap()) lease = gc::http::enter_request_roots(pinned, 2);
    }
    // The session is written back here; a script exception raised while it
    // is serialized fails the request as an uncaught one would.
    std::optional<Pval> end_thrown;
    try {
        end_thrown = request::end();
    } catch (const errors::Raise& r) {
        end_thrown = r.has_thrown() ? r.thrown() : value::from_str(r.class_name() + ": " + r.message());
    }
    // A throw at the end drops the body piece: an exit there ends the
    // request normally with an empty one and no JSON type.
    if (end_thrown && !failed.threw) {
        piece.clear();
        json = false;
    }
    if (end_thrown && !failed.threw && !is_exit_marker(*end_thrown)) {
        failed = {true, *end_thrown};
        pinned[1] = failed.value;
        if (lease) lease.reset();
        if (gc::allocation::has_heap()) lease = gc::http::enter_request_roots(pinned, 2);
    }
    output::ob_reset();

    HttpResponse response;
    output::set_response_sink(nullptr, nullptr);
    errors::set_serving_request(false);
    t_context->active = false;
    if (failed.threw) {
        t_context->output.clear();
        t_context->headers.clear();
        std::string line = uncaught_line(failed.value);
        {
            static std::mutex stderr_lock;
            std::lock_guard<std::mutex> g(stderr_lock);
            std::fwrite(line.data(), 1, line.size(), stderr);
            std::fflush(stderr);
        }
        response = status_response(500);
    } else {
        bool has_type = false;
        for (const auto& [n, v] : t_context->headers)
            if (support::ascii_iequals(n, "content-type")) has_type = true;
        if (json && !has_type) t_context->headers.emplace_back("Content-Type", "application/json");
        response.headers = std::move(t_context->headers);
        response.body = std::move(t_context->output);
        response.body += piece;
        response.status = t_context->status;
        t_context->headers.clear();
        t_context->output.clear();
    }

    runtime::set_request_state(nullptr);
    state = runtime::RequestState{};
    t_request_headers->clear();
    t_remote_addr->reset();
    errors::set_thrown_value(NUL);
    arena::end_request_scope();
    lease.reset();
    idle_guard.reset();
    return response;
}

}  // namespace

support::Outcome call_handler(Pval callable, const Pval* args, size_t count) {
    return call_route(callable, args, count);
}

void between_events() {
    gc::safepoint::park_if_stop_pending();
    gc::allocation::collect_if_due();
}

HttpContext& context() { return (*t_context); }
void append_output(std::string_view bytes) { t_context->output.append(bytes); }
void mark_response_failed() { t_context->status = 500; }
const HeaderList& current_request_headers() { return (*t_request_headers); }
const std::optional<std::string>& current_remote_addr() { return (*t_remote_addr); }

std::string uncaught_line(Pval thrown) {
    std::string cls = value::object_class_name(thrown);
    if (cls.empty()) cls = "Exception";
    std::string message, file;
    int64_t line = 0;
    if (value::is_string(thrown)) {
        message = std::string(value::string_bytes(thrown));
    } else if (objects::is_object(thrown)) {
        TavunObject* o = objects::object_block(thrown);
        if (o->slots && o->slot_count >= 1) message = value::to_string_lossy(o->slots[0]);
        if (o->slots && o->slot_count >= 3) file = value::to_string_lossy(o->slots[2]);
        if (o->slots && o->slot_count >= 4) line = value::to_int(o->slots[3]);
    }
    return "PHP Fatal error:  Uncaught " + cls + ": " + message + " in " + file + ":" + std::to_string(line) + "\n";
}

HttpResponse handle_script_request(const HttpRequest& request, const void* entry, uint16_t port) {
    return run_request(request, Variant::SCRIPT, entry, NUL, nullptr, port);
}

HttpResponse handle_route_request(const HttpRequest& request, const RouteTable& routes, uint16_t port) {
    const std::string method = request.method == "HEAD" ? std::string("GET") : request.method;
    bool path_matched = false;
    for (const RouteHandler& r : routes) {
        std::optional<std::vector<Capture>> c = match_route(r.path, request.path);
        if (!c) continue;
        if (r.method == method || r.method == "ANY") return run_request(request, Variant::ROUTE, nullptr, r.handler, &*c, port);
        path_matched = true;
    }
    if (!path_matched) return status_response(404);
    HttpResponse r = status_response(405);
    std::string allow;
    for (const RouteHandler& route : routes) {
        if (!match_route(route.path, request.path)) continue;
        if (!allow.empty()) allow += ", ";
        allow += route.method;
    }
    r.headers.emplace_back("Allow", allow);
    return r;
}

Pval run_event_request(const HttpRequest& request, const std::vector<Capture>& captures, uint16_t port,
                       const std::function<support::Outcome()>& call, std::optional<gc::native_roots::Lease>* pin) {
    Pval result = NUL;
    run_request(request, Variant::EVENT, nullptr, NUL, &captures, port, &call, &result, pin);
    return result;
}

std::string process_http_request(std::string_view raw, std::string_view peer, uint16_t port, const void* entry) {
    size_t pos = 0;
    Reader reader;
    reader.answer_empty = true;
    reader.fill = [&](char* into, size_t length) -> long {
        size_t n = std::min(length, raw.size() - pos);
        std::memcpy(into, raw.data() + pos, n);
        pos += n;
        return static_cast<long>(n);
    };
    HttpRequest request;
    request.remote_addr = std::string(peer);
    std::optional<ParseError> err = read_request(reader, request, 16u * 1024 * 1024);
    if (err) return serialize_response(status_response(err->status ? err->status : 400), false, false);
    HttpResponse response = handle_script_request(request, entry, port);
    load_file_body(response);
    return serialize_response(response, false, request.method == "HEAD");
}

}  // namespace tavun::http
