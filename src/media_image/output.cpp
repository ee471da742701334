// The shared output step of the image writers.
#include "media_image/output.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "stdlib_io/files.h"
#include "storage/replace_file.h"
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
    // The new file is made with 0666, which the process's umask narrows as
    // it narrows any open (the umask itself is never changed).
    return !storage::replace_file_with(
        path, [bytes](int fd) { return support::write_all(fd, bytes); }, std::nullopt, 0666);
}

}  // namespace tavun::media_image
