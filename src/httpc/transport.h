// httpc/transport: the line format that carries HTTP requests and results
// between an applet and the native side. A message is one line of compact
// JSON describing the request or the result, a line feed, then the raw body
// bytes. The decoders never raise: an undecodable request is nothing, an
// undecodable response the HttpError 8 "Weird server reply (applet
// transport)". Also the URL-safe Base64 pair the applet side uses.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "httpc/client.h"

namespace tavun::httpc {

std::string encode_request(const Request& request);
std::optional<Request> decode_request(std::string_view message);
std::string encode_response(const Result& result);
Result decode_response(std::string_view message);

// Standard Base64 without padding, "+" as "-" and "/" as "_"; and back
// (strict: nothing for text that is not such Base64).
std::string base64url(std::string_view bytes);
std::optional<std::string> unbase64url(std::string_view text);

}  // namespace tavun::httpc
