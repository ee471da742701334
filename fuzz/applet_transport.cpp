// libFuzzer target of the applet transport line format: any bytes decode to
// a request or nothing and to a response or an error without a crash, and
// what decodes survives its own encoding: encoding it and decoding again
// gives the same fields.
#include <cstdint>
#include <string>
#include <variant>

#include "common.h"
#include "httpc/transport.h"

using namespace tavun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input input;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto r = httpc::decode_request(bytes)) {
        auto again = httpc::decode_request(httpc::encode_request(*r));
        fuzz::check(again.has_value());
        fuzz::check(again->method == r->method && again->url == r->url && again->headers == r->headers);
        fuzz::check(again->body == r->body && again->follow == r->follow && again->verify == r->verify);
        fuzz::check(again->max_redirects == r->max_redirects && again->userpwd == r->userpwd);
        fuzz::check(again->timeout.has_value() == r->timeout.has_value());
        if (r->timeout) fuzz::check(again->timeout->millis() == r->timeout->millis());
    }
    httpc::Result res = httpc::decode_response(bytes);
    httpc::Result back = httpc::decode_response(httpc::encode_response(res));
    fuzz::check(res.ok() == back.ok());
    if (!res) {
        const auto* e = &res.error();
        fuzz::check(back.error().code == e->code);
        fuzz::check(back.error().message == e->message);
    } else {
        const auto& a = res.value();
        const auto& b = back.value();
        fuzz::check(a.status == b.status && a.headers == b.headers && a.body == b.body);
        fuzz::check(a.header_block == b.header_block && a.request_size == b.request_size);
    }
    return 0;
}
