// The shared output step of the image writers.
#include "media_image/output.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "stdlib_misc/output.h"
#include "value/convert.h"
#include "value/pval.h"

namespace tavun::media_image {

Pval output_bytes(Pval destination, std::string_view bytes) {
    std::string path;
    if (!value::is_nullish(destination)) path = value::to_string_lossy(destination);
    if (path.empty()) {
        stdlib_misc::echo_bytes(bytes);
        return value::boolean(true);
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return value::boolean(false);
    size_t done = 0;
    bool ok = true;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) ok = false;
    return value::boolean(ok);
}

}  // namespace tavun::media_image
