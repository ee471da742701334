// The shared output step of the image writers.
#include "media_image/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "stdlib_io/files.h"
#include "diag/diag.h"
#include "sandbox/sandbox.h"
#include "storage/replace_file.h"
#include "support/write_all.h"
#include "output/output.h"
#include "value/convert.h"
#include "value/pval.h"

namespace tavun::media_image {

Pval output_bytes(Pval destination, std::string_view bytes) {
    std::string path;
    if (!value::is_nullish(destination)) path = value::to_string_lossy(destination);
    if (path.empty()) {
        output::echo_bytes(bytes);
        return value::boolean(true);
    }
    return value::boolean(write_file(path, bytes));
}

bool write_file(const std::string& path, std::string_view bytes) {
    if (path.empty()) return false;
    // The target passes the sandbox's write check before it is opened; a
    // refusal is the sandbox's warning and false.
    if (stdlib_io::refused_with_warning(path, sandbox::Access::Write)) return false;
    // The path itself is created or truncated and written, as php-cli's
    // image writers open it: through a symbolic link, into a FIFO or a
    // device such as /dev/stdout (a file put beside it and renamed over it
    // would replace the link or the pipe instead).
    // Opened through the place the sandbox walked: a link swapped in after
    // the check is never followed.
    std::optional<std::string> refused;
    const int fd = sandbox::open_path(path, sandbox::Access::Write, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666, &refused);
    if (refused) {
        diag::warning(*refused);
        return false;
    }
    if (fd < 0) return false;
    int err = support::write_all(fd, bytes);
    if (::close(fd) != 0 && err == 0) err = errno;
    return err == 0;
}

}  // namespace tavun::media_image
