// libFuzzer target of the request texts a client or a session file brings:
// the Cookie header, the session file format and the Range header. Cookie
// pieces never outnumber the ";"-separated pieces; a session file's content
// gives an array whose encoding reads back to the same encoding (decode,
// encode, decode again); a satisfiable range lies inside the file.
#include <cstdint>
#include <string>

#include "common.h"
#include "http/server.h"
#include "request/request.h"
#include "value/array.h"
#include "value/pval.h"

using namespace tavun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input input;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    size_t pieces = 1;
    for (char c : text) pieces += c == ';';
    fuzz::check(request::parse_cookie_header(text).size() <= pieces);

    const std::string once = request::encode_session(request::decode_session(text));
    const std::string twice = request::encode_session(request::decode_session(once));
    fuzz::check(once == twice);

    for (uint64_t file_size : {uint64_t{0}, uint64_t{1}, uint64_t{1000}, UINT64_MAX}) {
        std::optional<http::ByteRange> r = http::parse_range(text, file_size);
        if (r && r->satisfiable) fuzz::check(r->start <= r->end && r->end < file_size);
    }
    return 0;
}
