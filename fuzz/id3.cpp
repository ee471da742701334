// ID3v1 and ID3v2 tags over arbitrary bytes: every value is valid UTF-8, not
// empty, and every key appears once.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "id3/id3.h"
#include "value/utf8.h"

using namespace tavun;

static void check(const id3::Tags& tags) {
    std::set<std::string> keys;
    for (const auto& [k, v] : tags) {
        if (v.empty() || !value::utf8::is_valid(v) || !keys.insert(k).second) std::abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> in(data, data + size);
    check(id3::parse_v2(in.data(), in.size()));
    check(id3::parse_v1(in.data(), in.size()));
    if (size >= 1) (void)id3::decode_text(in[0], in.data() + 1, in.size() - 1);
    return 0;
}
