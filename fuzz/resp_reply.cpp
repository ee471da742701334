// libFuzzer target of the Redis reply parser: no crash, no reply past the
// caps, and a parsed reply never reads more bytes than were given.
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>

#include "redis/redis.h"

namespace {
struct Source : tavun::redis::ByteSource {
    const uint8_t* data;
    size_t size, at = 0;
    Source(const uint8_t* d, size_t s) : data(d), size(s) {}
    long read(char* buffer, size_t length) override {
        // Small pieces, so that replies cross the reader's refills.
        size_t n = std::min({length, size - at, size_t{7}});
        std::memcpy(buffer, data + at, n);
        at += n;
        return static_cast<long>(n);
    }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Source src(data, size);
    tavun::redis::Reader reader(src);
    tavun::redis::ReplyResult r = tavun::redis::read_reply(reader);
    if (r.value && r.value->text.size() > size) std::abort();
    if (!r.value && r.error.empty()) std::abort();
    return 0;
}
