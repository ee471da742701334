// The shared output step of the image writers.
#include "media_image/output.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "stdlib_io/files.h"
#include "output/output.h"
#include "value/convert.h"
#include "value/pval.h"
#include "support/write_all.h"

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
    // The target passes the sandbox's write check before anything is made
    // beside it; a refusal is the sandbox's warning and false.
    if (stdlib_io::refused_with_warning(path, sandbox::Access::Write)) return false;
    // The bytes go to a new file beside the target, which replaces the
    // target only once it is complete: a failed write leaves no half file.
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string tmp = dir + "/.tavun-write-XXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) return false;
    bool ok = support::write_all(fd, bytes) == 0;
    // mkstemp makes the file 0600; a written file gets 0666 less the umask.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (ok && ::fchmod(fd, 0666 & ~mask) != 0) ok = false;
    if (::close(fd) != 0) ok = false;
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

}  // namespace tavun::media_image
