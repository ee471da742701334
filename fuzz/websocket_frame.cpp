// The WebSocket frame reader over arbitrary client bytes, fed in two pieces
// at a point the input picks: it gives the same events as when fed whole,
// messages stay within the limit, text messages are valid UTF-8, and after
// a fault or a close it gives nothing more. What it holds stays within
// twice what is arriving, and a message's own bytes are part of those.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common.h"
#include "http/websocket.h"
#include "value/utf8.h"

using tavun::http::WsReader;

namespace {
std::vector<WsReader::Event> events(std::string_view a, std::string_view b) {
    WsReader r(4096);
    std::vector<WsReader::Event> out;
    for (std::string_view piece : {a, b}) {
        r.feed(piece);
        for (auto e = r.next(); e.kind != WsReader::Kind::None; e = r.next()) out.push_back(e);
        r.release_spare();
        fuzz::check(r.message_arriving() <= r.arriving());
        fuzz::check(r.held() <= 2 * r.arriving() + 128);
    }
    return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input scope;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    size_t cut = size ? data[0] % (size + 1) : 0;
    auto whole = events(in, {});
    auto split = events(in.substr(0, cut), in.substr(cut));
    fuzz::check(whole.size() == split.size());
    for (size_t i = 0; i < whole.size(); ++i) {
        const auto& e = whole[i];
        fuzz::check(e.kind == split[i].kind && e.payload == split[i].payload && e.code == split[i].code);
        fuzz::check(e.payload.size() <= 4096);
        if (e.kind == WsReader::Kind::Text) fuzz::check(tavun::value::utf8::is_valid(e.payload));
        if (e.kind == WsReader::Kind::Fault || e.kind == WsReader::Kind::Close) fuzz::check(i + 1 == whole.size());
    }
    return 0;
}
