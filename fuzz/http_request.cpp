// libFuzzer target of the HTTP server's request reader: the input after its
// first byte is read as a connection's byte stream, handed over in pieces
// of 1 to 256 bytes (the first byte says how long), and requests are read
// one after another as on a keep-alive connection. Nothing crashes; every
// failure is one of the server's answers; a request's body stays within the
// limit; no request reads more bytes than arrived; and the answer written
// for a response carrying the parsed headers back has no line break the
// server did not put there. The event loop's request scanner, fed the same
// stream piece by piece, agrees with the reader: a request it calls complete
// is exactly as long as the one the reader takes from those bytes.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "common.h"
#include "http/parse.h"

using namespace tavun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    fuzz::Input input;
    const size_t piece = static_cast<size_t>(data[0]) + 1;
    std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
    size_t pos = 0;
    http::Reader reader;
    reader.fill = [&](char* into, size_t length) -> long {
        size_t n = std::min({length, piece, stream.size() - pos});
        std::memcpy(into, stream.data() + pos, n);
        pos += n;
        return static_cast<long>(n);
    };
    constexpr uint64_t MAX_BODY = 4096;
    {
        http::RequestScanner scan(MAX_BODY);
        http::RequestScanner::Extent e{http::RequestScanner::State::MORE, 0, false};
        size_t fed = 0;
        while (fed < stream.size() && e.state == http::RequestScanner::State::MORE) {
            fed = std::min(stream.size(), fed + piece);
            e = scan.feed(stream.substr(0, fed));
        }
        // The reader over exactly the bytes the scanner looked at, then the
        // end of the stream.
        size_t at = 0;
        http::Reader first;
        first.fill = [&](char* into, size_t length) -> long {
            size_t n = std::min({length, piece, fed - at});
            std::memcpy(into, stream.data() + at, n);
            at += n;
            return static_cast<long>(n);
        };
        http::HttpRequest request;
        std::optional<http::ParseError> err = http::read_request(first, request, MAX_BODY);
        if (e.state == http::RequestScanner::State::COMPLETE) {
            fuzz::check(e.length <= fed);
            if (!err) fuzz::check(first.request_bytes == e.length);
        }
        // A stream that ends while the scanner waits is the reader's to
        // answer (the loop hands it over at the end): no check there.
    }
    size_t consumed = 0;
    for (int i = 0; i < 64; i++) {
        http::HttpRequest request;
        reader.request_bytes = 0;
        std::optional<http::ParseError> err = http::read_request(reader, request, MAX_BODY);
        consumed += reader.request_bytes;
        fuzz::check(consumed <= stream.size());
        if (err) {
            const uint16_t s = err->status;
            fuzz::check(s == 0 || s == 400 || s == 408 || s == 413 || s == 431);
            break;
        }
        fuzz::check(request.body.size() <= MAX_BODY);
        fuzz::check(request.version.rfind("HTTP/", 0) == 0);
        http::HttpResponse response;
        response.headers = request.headers;
        response.body = request.body;
        std::string out = http::serialize_response(response, true, false);
        std::string_view head(out.data(), out.find("\r\n\r\n"));
        for (size_t k = 0; k < head.size(); k++) {
            if (head[k] == '\n') fuzz::check(k > 0 && head[k - 1] == '\r');
            if (head[k] == '\r') fuzz::check(k + 1 < head.size() && head[k + 1] == '\n');
        }
    }
    return 0;
}
