#include "gc/protocol.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace tavun::gc {

void protocol_failure(std::string_view message) {
    // One write(2) of the whole line from a stack buffer: no allocation and no
    // lock, so it is safe whatever state the process is in. Messages longer
    // than the buffer are cut (every message of the protocol is far shorter).
    static constexpr std::string_view prefix = "[Tavun GC] root protocol error: ";
    char line[1024];
    size_t n = prefix.size();
    std::memcpy(line, prefix.data(), n);
    size_t room = sizeof(line) - n - 1;
    size_t take = message.size() < room ? message.size() : room;
    std::memcpy(line + n, message.data(), take);
    n += take;
    line[n++] = '\n';
    const char* p = line;
    while (n > 0) {
        ssize_t w = ::write(2, p, n);
        if (w <= 0) break;
        p += w;
        n -= static_cast<size_t>(w);
    }
    std::abort();
}

}  // namespace tavun::gc
