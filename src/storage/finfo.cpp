// finfo_open, finfo_buffer, finfo_file, finfo_close: a finfo value is the
// plain int 2^40 + flags; nothing is allocated and nothing needs closing.
#include <fstream>
#include <iterator>
#include <sys/stat.h>

#include "stdlib_io/files.h"
#include "storage/finfo.h"
#include "storage/codecs.h"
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
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return value::boolean(false);
    std::ifstream in(path, std::ios::binary);
    if (!in) return value::boolean(false);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return value::boolean(false);
    return value::from_bytes(sniff_mime(chosen_flags(finfo, flags), content));
}

}  // namespace tavun::storage
