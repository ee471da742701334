// The WebSocket hub functions of scripts: send to one session, close it,
// group sessions into channels and broadcast to a channel, from any script
// code on any thread (a route handler, any session's event). A session id
// is the integer its open event was given; a channel name is a text.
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

// A session id: the integer conversion of the argument (ids are never
// negative, so a negative one names no session).
uint64_t id_of(Pval id) { return static_cast<uint64_t>(value::to_int(id)); }

}  // namespace

Pval ws_send(Pval id, Pval message) {
    std::string m = bytes_of(message);
    return value::boolean(ws_hub().send(id_of(id), opcode_for(m), m));
}

Pval ws_close(Pval id, Pval code, Pval reason) {
    const uint64_t i = id_of(id);
    uint16_t c = WS_NORMAL;
    if (type_code(code) == TAVUN_T_INT) {
        // The low 16 bits of the int are the code (70000 is 4464).
        c = static_cast<uint16_t>(static_cast<uint64_t>(value::int_of(code)) & 0xFFFF);
        // A code the protocol forbids on the wire would make the client
        // fail the connection instead of closing it: refused.
        if (!ws_close_code_sendable(c)) return value::boolean(false);
    }
    std::string r = value::is_string(reason) ? std::string(value::string_bytes(reason)) : std::string();
    std::shared_ptr<WsWriter> w = ws_hub().writer(i);
    return value::boolean(w && w->send_close(c, r));
}

Pval ws_subscribe(Pval channel, Pval id) {
    const uint64_t i = id_of(id);
    if (!ws_hub().writer(i)) return value::boolean(false);
    std::string ch = value::to_string_lossy(channel);
    return value::boolean(ws_hub().subscribe(i, ch));
}

Pval ws_unsubscribe(Pval channel, Pval id) {
    std::string ch = value::to_string_lossy(channel);
    // The id is converted only for a channel that exists.
    if (ws_hub().count(ch) == 0) return value::boolean(false);
    return value::boolean(ws_hub().unsubscribe(id_of(id), ch));
}

Pval ws_broadcast(Pval channel, Pval message) {
    std::string ch = value::to_string_lossy(channel);
    std::string m = bytes_of(message);
    return value::integer(static_cast<int64_t>(ws_hub().broadcast(ch, opcode_for(m), m)));
}

Pval ws_count(Pval channel) {
    std::string ch = value::to_string_lossy(channel);
    return value::integer(static_cast<int64_t>(ws_hub().count(ch)));
}

Pval ws_clear(Pval channel) {
    // No name (absent or null) clears every channel; any other value names
    // the channel its string form names, as subscribe made it: clearing 42
    // removes the channel "42" that subscribing with 42 created.
    std::optional<std::string> ch;
    if (!is_absent(channel) && type_code(channel) != TAVUN_T_NULL) ch = value::to_string_lossy(channel);
    ws_hub().clear(ch);
    return value::null();
}

}  // namespace tavun::http
