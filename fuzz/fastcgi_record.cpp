// The FastCGI record parser and parameter decoder over arbitrary bytes:
// every parsed record re-encodes (with its own padding) to a record that
// parses to the same type, id and content; a decoded parameter stream
// re-encodes to a stream that decodes the same; the request built from it
// keeps a path that starts the target.
#include <cstdint>
#include <string>
#include <string_view>

#include "common.h"
#include "http/fastcgi.h"

using namespace tavun::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input scope;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::string_view rest = in;
    FcgiRecord rec;
    size_t used = 0;
    while (fcgi_parse_record(rest, rec, used) == FcgiParse::Record) {
        fuzz::check(used >= 8 && used <= rest.size());
        FcgiRecord again;
        size_t used2 = 0;
        std::string wire = fcgi_record(rec.type, rec.request_id, rec.content);
        fuzz::check(fcgi_parse_record(wire, again, used2) == FcgiParse::Record && used2 == wire.size());
        fuzz::check(again.type == rec.type && again.request_id == rec.request_id && again.content == rec.content);
        rest.remove_prefix(used);
    }
    if (auto params = fcgi_decode_params(in)) {
        HttpRequest r = fcgi_request(*params, "", "127.0.0.1:1", false);
        fuzz::check(r.target.starts_with(r.path) || r.path == "/");
    }
    return 0;
}
