// Exported request entry points: the table's entries
// (include/tavun/fn/request.def) and the one-argument header entry.
#include "errors/errors.h"
#include "request/request.h"
#include "tavun.h"
#include "value/convert.h"

using namespace tavun;

extern "C" {

#include "module/rows_entries.h"
#include "tavun/fn/request.def"
#include "tavun/rows_end.h"

TAVUN_API Pval tavun_header(Pval line) {
    return errors::boundary([&] {
        request::header_line(value::to_string_lossy(line), true, false);
        return value::null();
    });
}

}  // extern "C"
