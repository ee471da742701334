// The session behind a WebSocket upgrade on a server handle's route: the
// handshake, the registration, the open, message and closed events, and
// the close (see ws_session.h).
#include "http/ws_session.h"

#include <memory>
#include <optional>

#include "callable/callable.h"
#include "gc/native_roots.h"
#include "http/runner.h"
#include "persist/persist.h"
#include "value/array.h"
#include "value/convert.h"

namespace tavun::http {

support::Outcome dispatch_ws_event(Pval session, std::string_view event, const Pval* args, size_t count) {
    std::string_view fn = event == "__message" ? "__tavun_ws_message" : event == "__closed" ? "__tavun_ws_closed" : "";
    if (!fn.empty() && callable::lookup_function_name(fn)) {
        Pval a[2] = {session, count ? args[0] : value::null()};
        return callable::invoke_guarded(value::from_str(fn), a, 1 + (count ? 1 : 0));
    }
    // The method of that name on the session object.
    TavunArray m = TavunArray::with_capacity(2);
    m.set(value::integer(0), session);
    m.set(value::integer(1), value::from_str(event));
    return callable::invoke_guarded(value::from_array(m), args, count);
}

void serve_ws_session(WsUpgrade& up, const WsRoute& route, const WsLimits& limits, uint16_t port) {
    std::shared_ptr<WsTransport> transport = std::move(up.transport);
    auto stopping = [&] {
        std::shared_ptr<lifecycle::Control> c = up.connection->control.lock();
        return !c || c->stopping();
    };
    WsHandshake handshake = ws_handshake(up.request, route.origins);
    if (!transport->write_all(handshake.response, limits.write_timeout_ms) || !handshake.accepted) {
        up.activity.reset();
        transport->shutdown();
        return;
    }

    const std::string id = new_ws_id();
    const std::string scope = ws_scope_for(route.path);
    auto writer = std::make_shared<WsWriter>(transport, limits.write_timeout_ms);
    ws_hub().add(id, scope, writer);
    WsScopeGuard in_scope(scope);

    Pval handler = route.handler;
    Pval session = run_event_request(up.request, up.captures, port, [&] {
        Pval args[2] = {value::from_str(id), handler};
        return callable::invoke_guarded(value::from_str("__tavun_ws_open"), args, 2);
    });
    up.activity.reset();

    if (type_code(session) == TAVUN_T_OBJECT) {
        // The session object stays reachable between events.
        auto pin = std::make_unique<std::optional<gc::native_roots::Lease>>(gc::native_roots::enroll(&session, 1));
        auto event = [&](std::string_view name, const std::string* message) {
            run_event_request(up.request, up.captures, port, [&] {
                Pval arg = message ? value::from_str(*message) : value::null();
                support::Outcome o = dispatch_ws_event(session, name, &arg, message ? 1 : 0);
                // What the event stored in the session object outlives it.
                session = persist::persist_value(session);
                return o;
            });
        };
        ws_run_session(
            *transport, std::move(up.buffered), *writer, limits,
            [&](uint8_t, const std::string& message) {
                std::optional<lifecycle::Activity> activity = lifecycle::Activity::begin(up.connection);
                if (!activity) return false;  // the server is stopping: the message is dropped
                event("__message", &message);
                return true;
            },
            stopping);
        event("__closed", nullptr);
    }
    writer->send_close(stopping() ? WS_GOING_AWAY : WS_NORMAL);
    ws_hub().remove(id);
    transport->shutdown();
}

}  // namespace tavun::http
