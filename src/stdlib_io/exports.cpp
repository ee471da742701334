// The exported entry points of the stream table and the path, file and
// directory built-ins: the table's entries (include/tavun/fn/stdlib_io.def),
// the standard streams and the URL reads' header lines.
#include <algorithm>

#include "errors/errors.h"
#include "value/convert.h"
#include "stdlib_io/files.h"
#include "stdlib_io/stream.h"
#include "value/pval.h"

using namespace tavun;

extern "C" {

#include "module/rows_entries.h"
#include "tavun/fn/stdlib_io.def"
#include "tavun/rows_end.h"

TAVUN_API Pval tavun_fn_fopen(Pval filename, Pval mode) {
    return errors::boundary([&] { return stdlib_io::fn_fopen(filename, mode); });
}

TAVUN_API Pval tavun_file_get_contents(Pval filename) {
    return errors::boundary([&] { return stdlib_io::file_get_contents(filename); });
}

TAVUN_API Pval tavun_stdio_stream(Pval index) {
    int64_t i = type_code(index) == TAVUN_T_ABSENT ? 0 : value::to_int(index);
    return stdlib_io::stream_handle(static_cast<uint64_t>(std::clamp<int64_t>(i, 0, 2)) + 1);
}

TAVUN_API Pval tavun_last_http_headers(void) {
    return errors::boundary([&] { return stdlib_io::last_http_headers(); });
}

TAVUN_API Pval tavun_http_headers_after(Pval path, Pval current) {
    return errors::boundary([&] { return stdlib_io::http_headers_after(path, current); });
}

}  // extern "C"
