// The WebSocket hub functions of scripts: send to one session, close it,
// group sessions into channels and broadcast to a channel. They act in the
// calling thread's scope (the WebSocket route whose event runs, or the
// WebSocket route of the same pattern as the route request being served),
// so a request reaches only the sessions of its own route; elsewhere they
// reach no session. Ids are the sessions' unguessable texts.
#include <optional>

#include "http/ws_session.h"
#include "value/convert.h"
#include "value/utf8.h"

namespace tavun::http {

namespace {

bool is_absent(Pval v) { return type_code(v) == TAVUN_T_ABSENT; }

std::string bytes_of(Pval v) {
    if (value::is_string(v)) return std::string(value::string_bytes(v));
    return value::to_string_lossy(v);
}

// Text frames for valid UTF-8, binary frames for anything else.
uint8_t opcode_for(std::string_view message) { return value::utf8::is_valid(message) ? 1 : 2; }

}  // namespace

Pval ws_send(Pval id, Pval message) {
    std::string m = bytes_of(message);
    std::string i = value::to_string_lossy(id);
    return value::boolean(ws_hub().send(i, current_ws_scope(), opcode_for(m), m));
}

Pval ws_close(Pval id, Pval code, Pval reason) {
    std::string i = value::to_string_lossy(id);
    uint16_t c = WS_NORMAL;
    if (type_code(code) == TAVUN_T_INT) {
        int64_t n = value::int_of(code);
        // A code the protocol forbids on the wire would make the client
        // fail the connection instead of closing it: refused.
        if (n < 0 || n > 0xFFFF || !ws_close_code_sendable(static_cast<uint16_t>(n))) return value::boolean(false);
        c = static_cast<uint16_t>(n);
    }
    std::string r = value::is_string(reason) ? std::string(value::string_bytes(reason)) : std::string();
    std::shared_ptr<WsWriter> w = ws_hub().writer(i, current_ws_scope());
    return value::boolean(w && w->send_close(c, r));
}

Pval ws_subscribe(Pval channel, Pval id) {
    std::string ch = value::to_string_lossy(channel);
    std::string i = value::to_string_lossy(id);
    return value::boolean(ws_hub().subscribe(i, current_ws_scope(), ch));
}

Pval ws_unsubscribe(Pval channel, Pval id) {
    std::string ch = value::to_string_lossy(channel);
    std::string i = value::to_string_lossy(id);
    return value::boolean(ws_hub().unsubscribe(i, current_ws_scope(), ch));
}

Pval ws_broadcast(Pval channel, Pval message) {
    std::string ch = value::to_string_lossy(channel);
    std::string m = bytes_of(message);
    return value::integer(static_cast<int64_t>(ws_hub().broadcast(ch, current_ws_scope(), opcode_for(m), m)));
}

Pval ws_count(Pval channel) {
    std::string ch = value::to_string_lossy(channel);
    return value::integer(static_cast<int64_t>(ws_hub().count(ch, current_ws_scope())));
}

Pval ws_clear(Pval channel) {
    std::optional<std::string> ch;
    if (!is_absent(channel) && value::is_string(channel)) ch = std::string(value::string_bytes(channel));
    ws_hub().clear(current_ws_scope(), ch);
    return value::null();
}

}  // namespace tavun::http
