// The server side of an HTTP/2 connection over arbitrary client bytes
// after the preface: every request the connection hands to the handler has
// a method and a path that starts its target, every body stays within the
// limit, and the connection only ever writes whole frames of at most
// 16,384 payload octets, or the largest size the client's SETTINGS frames
// announce. Answers
// have bodies of up to 200,000 octets (by the path's length), beyond the
// default windows, so the connection reads the peer's frames while an
// answer waits; the queue of streams to answer costs constant work per
// frame.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common.h"
#include "http/h2.h"
#include "http/parse.h"
#include "http2/http2.h"
#include "support/work_count.h"

using namespace tavun::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input scope;
    std::string input(tavun::http2::PREFACE);
    input.append(reinterpret_cast<const char*>(data), size);
    size_t pos = 0;
    Reader reader;
    reader.fill = [&](char* into, size_t length) -> long {
        size_t n = std::min(length, input.size() - pos);
        std::memcpy(into, input.data() + pos, n);
        pos += n;
        return static_cast<long>(n);
    };
    reader.len = static_cast<size_t>(reader.fill(reader.buffer.data(), reader.buffer.size()));
    std::string out;
    auto write = [&](std::string_view bytes) {
        out.append(bytes);
        return true;
    };
    auto handler = [&](const HttpRequest& r) -> std::optional<HttpResponse> {
        fuzz::check(!r.method.empty() && !r.target.empty() && r.target.starts_with(r.path));
        fuzz::check(r.body.size() <= 4096);
        HttpResponse a;
        a.body = std::string((r.body.size() + 5000 * r.path.size()) % 200000, 'a');
        return a;
    };
    namespace work = tavun::support::work;
    const uint64_t visited = work::read(work::HTTP2_QUEUE);
    h2_serve(reader, write, handler, 4096, "127.0.0.1:1", false, [] { return false; });
    // A frame takes 9 octets at least and queues one stream at most.
    fuzz::check(work::read(work::HTTP2_QUEUE) - visited <= size / 9 + 1);
    // The largest SETTINGS_MAX_FRAME_SIZE among the client's frames (the
    // connection takes only announcements it accepts, so this is a bound).
    size_t allowed = 16384;
    std::string_view sent = std::string_view(input).substr(tavun::http2::PREFACE.size());
    while (auto f = tavun::http2::parse_frame(sent)) {
        const std::string& p = f->frame.payload;
        if (f->frame.type == 4 && !(f->frame.flags & 1))
            for (size_t at = 0; at + 6 <= p.size(); at += 6)
                if (p[at] == 0 && p[at + 1] == 5)
                    allowed = std::max<size_t>(allowed, (size_t{static_cast<unsigned char>(p[at + 2])} << 24) |
                                                            (size_t{static_cast<unsigned char>(p[at + 3])} << 16) |
                                                            (size_t{static_cast<unsigned char>(p[at + 4])} << 8) |
                                                            static_cast<unsigned char>(p[at + 5]));
        sent.remove_prefix(f->consumed);
    }
    std::string_view rest = out;
    while (auto f = tavun::http2::parse_frame(rest)) {
        fuzz::check(f->frame.payload.size() <= allowed);
        rest.remove_prefix(f->consumed);
    }
    fuzz::check(rest.empty());
    return 0;
}
