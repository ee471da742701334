// HTTP/2 on the HTTP listener (RFC 9113), for clients that open the
// connection with the client preface ("prior knowledge"). The connection
// handler hands the connection over once the 24 preface octets are in its
// buffer. Requests are answered one after another on the connection's
// worker, in the order their streams end, through the same request handler
// as HTTP/1.1; responses respect the peer's flow-control windows and frame
// size, and request bodies are bounded by the server's body limit.
//
// Bounds a peer cannot move: frames above 16,384 octets, more than 100
// streams open at once (refused), header blocks above HPACK_MAX_LIST
// octets, and every protocol fault ends the connection with GOAWAY and the
// RFC's error code, or the stream with RST_STREAM.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.h"

namespace tavun::http {

struct Reader;

// Whether `bytes` (the start of a connection) can still become the client
// preface: 0 no, 1 a proper prefix so far, 2 the whole preface.
int h2_preface_state(std::string_view bytes);

// Serves the connection whose buffered bytes start with the preface until
// it ends. `write` sends bytes (false on failure); `handler` answers a
// request or gives none when the server is stopping; `before_read` runs
// before each blocking read and answers true when the server stops.
void h2_serve(Reader& reader, const std::function<bool(std::string_view)>& write,
              const std::function<std::optional<HttpResponse>(const HttpRequest&)>& handler, uint64_t max_body,
              const std::string& peer, bool tls, const std::function<bool()>& before_read);

}  // namespace tavun::http
