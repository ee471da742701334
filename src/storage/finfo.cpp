// finfo_open, finfo_buffer, finfo_file, finfo_close: a finfo value is the
// plain int 2^40 + flags; nothing is allocated and nothing needs closing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "stdlib_io/files.h"
#include "storage/finfo.h"
#include "storage/codecs.h"
#include "storage/replace_file.h"
#include "value/convert.h"
#include "value/pval.h"

namespace tavun::storage {

namespace {
constexpr int64_t FINFO_MARK = int64_t{1} << 40;

bool given(Pval v) { return type_code(v) != TAVUN_T_ABSENT && type_code(v) != TAVUN_T_NULL; }

int64_t chosen_flags(Pval finfo, Pval flags) {
    int64_t f = given(flags) ? value::to_int(flags) : 0;
    if (f == 0) f = given(finfo) ? value::to_int(finfo) : 0;
    return f & 0xFFFF;
}
}  // namespace

Pval finfo_open(Pval flags) { return value::integer(FINFO_MARK + (given(flags) ? value::to_int(flags) : 0)); }

Pval finfo_buffer(Pval finfo, Pval data, Pval flags) {
    return value::from_bytes(sniff_mime(chosen_flags(finfo, flags), value::string_arg(data)));
}

Pval finfo_file(Pval finfo, Pval filename, Pval flags) {
    std::string path = value::to_string_lossy(filename);
    if (path.empty() || path.find('\0') != std::string::npos) return value::boolean(false);
    // A path the sandbox refuses answers false, silently.
    if (sandbox::check_access(path, sandbox::Access::Read)) return value::boolean(false);
    // Read through the place the sandbox walked: a link swapped in after
    // the check is never followed. Non-blocking, so that a FIFO put there
    // meanwhile does not hold the call; only a regular file is read.
    const int fd = sandbox::open_path(path, sandbox::Access::Read, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return value::boolean(false);
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return value::boolean(false);
    }
    int err = 0;
    std::optional<std::string> content = read_whole_fd(fd, err);
    if (!content) return value::boolean(false);
    return value::from_bytes(sniff_mime(chosen_flags(finfo, flags), *content));
}

}  // namespace tavun::storage
