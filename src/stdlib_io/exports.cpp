// The exported entry points of the stream table.
#include <algorithm>

#include "errors/errors.h"
#include "value/convert.h"
#include "stdlib_io/stream.h"
#include "value/pval.h"

using namespace tavun;

extern "C" {

TAVUN_API Pval tavun_stdio_stream(Pval index) {
    int64_t i = type_code(index) == TAVUN_T_ABSENT ? 0 : value::to_int(index);
    return stdlib_io::stream_handle(static_cast<uint64_t>(std::clamp<int64_t>(i, 0, 2)) + 1);
}

TAVUN_API Pval tavun_fn_tmpfile(void) { return stdlib_io::tmpfile(); }

TAVUN_API Pval tavun_fn_fclose(Pval stream) {
    return errors::boundary([&] { return value::boolean(stdlib_io::fclose(stream)); });
}

}  // extern "C"
