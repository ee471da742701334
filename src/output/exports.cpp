// Exported output entry points: echo and print, and flush and the ob_
// functions, the entries of the table include/tavun/fn/output.def.
// ob_flush, ob_end_flush and ob_end_clean run the level's handler, which is
// script code: an exception it throws reaches the caller after the level has
// been removed, as a PHP throw from the entry's boundary once the work's
// locals are gone.
#include "callable/callable.h"
#include "errors/errors.h"
#include "diag/diag.h"
#include "value/convert.h"
#include "output/output.h"
#include "tavun.h"
#include "value/array.h"

using namespace tavun;

namespace {

void echo_value(Pval v) { output::echo_bytes(value::to_php_bytes(v).bytes()); }

}  // namespace

namespace tavun::output {

Pval flush_builtin() {
    flush_stdout();
    return value::null();
}

Pval ob_start_builtin(Pval handler) {
    ob_start(handler);
    return value::boolean(true);
}

Pval ob_get_contents_builtin() {
    std::string bytes;
    if (!ob_contents(bytes)) return value::boolean(false);
    return value::from_str(bytes);
}

Pval ob_get_level_builtin() { return value::integer(static_cast<int64_t>(ob_level())); }

Pval ob_clean_builtin() {
    if (!ob_clean()) {
        diag::notice("ob_clean(): Failed to delete buffer. No buffer to delete");
        return value::boolean(false);
    }
    return value::boolean(true);
}

Pval ob_flush_builtin() {
    if (ob_level() == 0) {
        diag::notice("ob_flush(): Failed to flush buffer. No buffer to flush");
        return value::boolean(false);
    }
    ob_flush_top();
    return value::boolean(true);
}

Pval ob_end_flush_builtin() {
    if (ob_level() == 0) {
        diag::notice("ob_end_flush(): Failed to delete and flush buffer. No buffer to delete and flush");
        return value::boolean(false);
    }
    std::string out = ob_take_and_run(PHASE_FINAL);
    echo_bytes(out);
    return value::boolean(true);
}

Pval ob_end_clean_builtin() {
    if (ob_level() == 0) {
        diag::notice("ob_end_clean(): Failed to delete buffer. No buffer to delete");
        return value::boolean(false);
    }
    ob_take_and_run(PHASE_FINAL_CLEAN);
    return value::boolean(true);
}

// ob_get_clean: the innermost level's bytes, then the level ended as
// ob_end_clean ends it; false (and no notice) without a level.
Pval ob_get_clean_builtin() {
    std::string bytes;
    if (!ob_contents(bytes)) return value::boolean(false);
    Pval contents = value::from_str(bytes);
    ob_take_and_run(PHASE_FINAL_CLEAN);
    return contents;
}

Pval ob_implicit_flush_builtin() { return value::null(); }

Pval ob_list_handlers_builtin() {
    std::vector<Pval> names;
    for (bool has : ob_handler_flags())
        names.push_back(value::from_str(has ? "Closure::__invoke" : "default output handler"));
    return value::list_from_values(std::move(names));
}

}  // namespace tavun::output

extern "C" {

#include "module/rows_entries.h"
#include "tavun/fn/output.def"
#include "tavun/rows_end.h"

// A string is written as it is; any other value's string form may run
// script code (an object's string conversion), so it is taken under the
// boundary and a throw reaches the script as its exception.
TAVUN_API void tavun_echo(Pval v) {
    if (type_code(v) == TAVUN_T_STRING) {
        output::echo_bytes(value::string_bytes(v));
        return;
    }
    errors::boundary([&] {
        echo_value(v);
        return 0;
    });
}

TAVUN_API Pval tavun_fn_print(Pval v) {
    tavun_echo(v);
    return value::integer(1);
}

}  // extern "C"
