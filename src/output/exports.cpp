// Exported output entry points: echo, print, flush and the ob_ functions.
// ob_flush, ob_end_flush and ob_end_clean run the level's handler, which is
// script code: an exception it throws reaches the caller after the level has
// been removed.
#include "callable/callable.h"
#include "diag/diag.h"
#include "value/convert.h"
#include "output/output.h"
#include "tavun.h"
#include "value/array.h"

using namespace tavun;

namespace {

void echo_value(Pval v) { output::echo_bytes(value::to_php_bytes(v).bytes()); }

}  // namespace

extern "C" {

TAVUN_API void tavun_echo(Pval v) { echo_value(v); }

TAVUN_API Pval tavun_fn_print(Pval v) {
    echo_value(v);
    return value::integer(1);
}

TAVUN_API Pval tavun_fn_flush(void) {
    output::flush_stdout();
    return value::null();
}

TAVUN_API Pval tavun_fn_ob_start(Pval handler) {
    output::ob_start(handler);
    return value::boolean(true);
}

TAVUN_API Pval tavun_fn_ob_get_contents(void) {
    std::string bytes;
    if (!output::ob_contents(bytes)) return value::boolean(false);
    return value::from_str(bytes);
}

TAVUN_API Pval tavun_fn_ob_get_level(void) { return value::integer(static_cast<int64_t>(output::ob_level())); }

TAVUN_API Pval tavun_fn_ob_clean(void) {
    if (!output::ob_clean()) {
        diag::notice("ob_clean(): Failed to delete buffer. No buffer to delete");
        return value::boolean(false);
    }
    return value::boolean(true);
}

TAVUN_API Pval tavun_fn_ob_flush(void) {
    if (output::ob_level() == 0) {
        diag::notice("ob_flush(): Failed to flush buffer. No buffer to flush");
        return value::boolean(false);
    }
    return callable::boundary([] {
        output::ob_flush_top();
        return value::boolean(true);
    });
}

TAVUN_API Pval tavun_fn_ob_end_flush(void) {
    if (output::ob_level() == 0) {
        diag::notice("ob_end_flush(): Failed to delete and flush buffer. No buffer to delete and flush");
        return value::boolean(false);
    }
    return callable::boundary([] {
        std::string out = output::ob_take_and_run(output::PHASE_FINAL);
        output::echo_bytes(out);
        return value::boolean(true);
    });
}

TAVUN_API Pval tavun_fn_ob_end_clean(void) {
    if (output::ob_level() == 0) {
        diag::notice("ob_end_clean(): Failed to delete buffer. No buffer to delete");
        return value::boolean(false);
    }
    return callable::boundary([] {
        output::ob_take_and_run(output::PHASE_FINAL_CLEAN);
        return value::boolean(true);
    });
}

// ob_get_clean: the innermost level's bytes, then the level ended as
// ob_end_clean ends it; false (and no notice) without a level.
TAVUN_API Pval tavun_fn_ob_get_clean(void) {
    // No destructor-bearing local in this frame: the PHP throw of a handler
    // passes it.
    return callable::boundary([] {
        std::string bytes;
        if (!output::ob_contents(bytes)) return value::boolean(false);
        Pval contents = value::from_str(bytes);
        output::ob_take_and_run(output::PHASE_FINAL_CLEAN);
        return contents;
    });
}

TAVUN_API Pval tavun_fn_ob_implicit_flush(void) { return value::null(); }

TAVUN_API Pval tavun_fn_ob_list_handlers(void) {
    std::vector<Pval> names;
    for (bool has : output::ob_handler_flags())
        names.push_back(value::from_str(has ? "Closure::__invoke" : "default output handler"));
    return value::list_from_values(std::move(names));
}

}  // extern "C"
