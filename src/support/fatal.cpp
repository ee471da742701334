#include "support/fatal.h"

#include <cstdlib>
#include <unistd.h>

namespace tavun {

void fatal(std::string_view message) {
    // write(2) directly: no allocation, no locks, safe whatever state the
    // process is in.
    const char* p = message.data();
    size_t left = message.size();
    while (left > 0) {
        ssize_t n = ::write(2, p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
    (void)!::write(2, "\n", 1);
    std::abort();
}

}  // namespace tavun
