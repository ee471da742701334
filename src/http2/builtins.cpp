// The script built-ins tavun_http2_*: frame pack and unpack, HPACK encode
// and decode with a fresh context per call, and the connection preface.
// None raises: malformed input gives false.
#include "http2/builtins.h"

#include "http2/http2.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"

namespace tavun::http2 {
namespace {
// Absent and null both become empty text before string_arg is reached, so an omitted payload packs
// as a frame with no body.
std::string text_of(Pval v) {
    return type_code(v) == TAVUN_T_ABSENT || type_code(v) == TAVUN_T_NULL ? std::string() : value::string_arg(v);
}
// A missing key gives null, which text_of turns into empty text: a header pair with a name but no
// "value" is encoded with an empty value.
Pval field(const TavunArray* a, std::string_view key) {
    Pval k = value::from_str(key);
    TavunArray::Found f = a->find(value::to_array_key(k));
    return f.found ? a->entries.ptr[f.position].value : value::null();
}
}  // namespace

Pval frame_pack(Pval type, Pval flags, Pval stream_id, Pval payload) {
    Frame f;
    // Out-of-range integers wrap instead of being refused: type 260 becomes 4, and a stream id of
    // -1 becomes 2147483647, since only 31 bits are kept.
    f.type = static_cast<uint8_t>(value::to_int(type) & 0xFF);
    f.flags = static_cast<uint8_t>(value::to_int(flags) & 0xFF);
    f.stream_id = static_cast<uint32_t>(value::to_int(stream_id) & 0x7FFFFFFF);
    f.payload = text_of(payload);
    return value::from_str(serialize_frame(f));
}

Pval frame_unpack(Pval data) {
    std::string buf = text_of(data);
    std::optional<Parsed> p = parse_frame(buf);
    if (!p) return value::boolean(false);
    TavunArray a = TavunArray::with_capacity(5);
    a.set(value::from_str("type"), value::integer(p->frame.type));
    a.set(value::from_str("flags"), value::integer(p->frame.flags));
    a.set(value::from_str("stream_id"), value::integer(p->frame.stream_id));
    a.set(value::from_str("payload"), value::from_str(p->frame.payload));
    // Lets a script walk a buffer holding several frames: with a 3-byte payload it is 12, the
    // offset at which the next frame starts.
    a.set(value::from_str("consumed"), value::integer(static_cast<int64_t>(p->consumed)));
    return value::from_array(a);
}

// Takes two shapes, which may be mixed: "a" => "b" gives the header (a, b), and an inner array
// with a non-empty "name" gives (name, value) while its own key is ignored. The inner form can
// repeat a header name, and entry order is kept. Anything but an array encodes an empty list.
Pval hpack_encode(Pval headers) {
    HeaderList list;
    if (type_code(headers) == TAVUN_T_ARRAY) {
        if (const TavunArray* a = value::array_block(headers)) {
            for (uint64_t i = 0; i < a->entries.len; ++i) {
                const auto& e = a->entries.ptr[i];
                if (type_code(e.value) == TAVUN_T_ABSENT) continue;  // a removed entry
                std::string key = value::to_string_lossy(e.key);
                if (type_code(e.value) == TAVUN_T_ARRAY) {
                    const TavunArray* inner = value::array_block(e.value);
                    std::string name = inner ? text_of(field(inner, "name")) : std::string();
                    if (!name.empty()) {
                        list.emplace_back(std::move(name), text_of(field(inner, "value")));
                        continue;
                    }
                }
                list.emplace_back(std::move(key), text_of(e.value));
            }
        }
    }
    HpackContext ctx;
    return value::from_str(ctx.encode(list));
}

Pval hpack_decode(Pval block) {
    // The dynamic table starts empty, so a block that refers to entries added by an earlier block
    // of a connection cannot be resolved here.
    HpackContext ctx;
    auto r = ctx.decode(text_of(block));
    if (!std::holds_alternative<HeaderList>(r)) return value::boolean(false);
    const HeaderList& list = std::get<HeaderList>(r);
    TavunArray a = TavunArray::with_capacity(list.size());
    for (const auto& [n, v] : list) a.set(value::from_str(n), value::from_str(v));
    return value::from_array(a);
}

Pval preface() { return value::from_str(PREFACE); }

}  // namespace tavun::http2
