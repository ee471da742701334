// A WebSocket route of a server handle and the session behind an upgrade
// on it: the handshake, the registration under the next id, and the
// script's events, each one run of the per-request sequence over the
// upgrade request:
//   open:    __tavun_ws_open(id, the route's handler value); its value is
//            the session object, and a session continues only when it is
//            an object;
//   message: __tavun_ws_message(session, message), else the session
//            object's __message(message);
//   closed:  __tavun_ws_closed(session), else its __closed().
// What an event prints or answers never reaches the client; it answers by
// sending frames through the hub functions (ws_hub.cpp).
#pragma once

#include <string>
#include <vector>

#include "http/http.h"
#include "http/websocket.h"
#include "support/outcome.h"

namespace tavun::http {

struct WsRoute {
    std::string path;
    Pval handler;
    OriginPolicy origins;
};

// The event call of a message ("__message", one argument) or of the end
// ("__closed", none) for a session object.
support::Outcome dispatch_ws_event(Pval session, std::string_view event, const Pval* args, size_t count);

// Serves the upgraded connection until the session ends; the connection is
// closed when it returns.
void serve_ws_session(WsUpgrade& up, const WsRoute& route, const WsLimits& limits, uint16_t port);

// The hub functions (ws_hub.cpp), rows of include/tavun/fn/http.def.
Pval ws_send(Pval id, Pval message);
Pval ws_close(Pval id, Pval code, Pval reason);
Pval ws_subscribe(Pval channel, Pval id);
Pval ws_unsubscribe(Pval channel, Pval id);
Pval ws_broadcast(Pval channel, Pval message);
Pval ws_count(Pval channel);
Pval ws_clear(Pval channel);

}  // namespace tavun::http
