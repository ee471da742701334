// The HPACK decoder over arbitrary blocks, two blocks on one context so the
// second works on the table the first left: a decoded list re-encoded on a
// fresh context decodes to the same list; the table never passes its limit
// nor what a context holds, whatever size an update names;
// Huffman decoding of the raw input, when it succeeds, re-encodes to octets
// that decode to the same text.
#include <cstdint>
#include <string>
#include <string_view>

#include "common.h"
#include "http2/http2.h"

using namespace tavun::http2;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input scope;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    size_t cut = size ? data[0] % (size + 1) : 0;
    HpackContext ctx;
    for (std::string_view block : {in.substr(0, cut), in.substr(cut)}) {
        auto r = ctx.decode(block);
        fuzz::check(ctx.size() <= ctx.max_size() && ctx.size() <= HPACK_TABLE_HOLD);
        if (auto* list = std::get_if<HeaderList>(&r)) {
            fuzz::check(list->size() <= HPACK_MAX_FIELDS);
            HpackContext enc, dec;
            auto back = dec.decode(enc.encode(*list));
            fuzz::check(std::holds_alternative<HeaderList>(back) && std::get<HeaderList>(back) == *list);
        }
    }
    std::string text;
    if (huffman_decode(in, text)) {
        std::string coded, again;
        huffman_encode(text, coded);
        fuzz::check(huffman_decode(coded, again) && again == text);
    }
    return 0;
}
