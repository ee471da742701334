// Exported dumps: var_dump, and print_r and var_export, the table's entries
// (include/tavun/fn/dump.def). Listing an object's
// properties may run its __debugInfo method (script code), so each entry
// point keeps its buffers inside the boundary's scope.
#include "callable/callable.h"
#include "dump/dump.h"
#include "dump/export.h"
#include "errors/errors.h"
#include "value/convert.h"
#include "output/output.h"
#include "tavun.h"

using namespace tavun;

namespace tavun::dump {

namespace {

// The return flag by the truth rule, looked at through reference cells (a
// bounded number, so a cell holding itself cannot loop): a by-reference
// variable passed as the flag counts by what it holds.
bool return_wanted(Pval flag) {
    for (int i = 0; i < 64 && type_code(flag) == TAVUN_T_REFERENCE; i++) {
        const RefCell* cell = reinterpret_cast<const RefCell*>(flag.payload);
        if (!cell) return false;
        flag = cell->value;
    }
    return value::is_truthy(flag);
}

// Printed dumps go to the output as they are written (dump::Flush); the
// last byte written is remembered for print_r's closing line feed.
struct Printer {
    char last = 0;
    dump::Flush flush = [this](std::string_view text) {
        if (!text.empty()) last = text.back();
        output::echo_bytes(text);
    };
    void finish(std::string_view rest) {
        if (!rest.empty()) flush(rest);
    }
};

}  // namespace

Pval print_r_builtin(Pval v, Pval return_flag) {
    uint32_t t = type_code(v);
    if (t == TAVUN_T_REFERENCE && v.payload) t = type_code(reinterpret_cast<const RefCell*>(v.payload)->value);
    const bool container = t == TAVUN_T_ARRAY || t == TAVUN_T_OBJECT;
    std::string text;
    if (return_wanted(return_flag)) {
        dump::print_r_into(text, v, 0);
        if (container && (text.empty() || text.back() != '\n')) text += '\n';
        return value::from_str(text);
    }
    Printer p;
    dump::print_r_into(text, v, 0, &p.flush);
    p.finish(text);
    if (container && p.last != '\n') p.finish("\n");
    return value::boolean(true);
}

Pval var_export_builtin(Pval v, Pval return_flag) {
    std::string text;
    if (return_wanted(return_flag)) {
        dump::var_export_value(text, v, 0);
        return value::from_str(text);
    }
    Printer p;
    dump::var_export_value(text, v, 0, &p.flush);
    p.finish(text);
    return value::null();
}

}  // namespace tavun::dump

extern "C" {

#include "module/rows_entries.h"
#include "tavun/fn/dump.def"
#include "tavun/rows_end.h"

TAVUN_API void tavun_var_dump(Pval v) {
    callable::boundary([&] {
        std::string text;
        dump::Printer p;
        dump::var_dump_into(text, v, 0, &p.flush);
        p.finish(text);
        return 0;
    });
}

}  // extern "C"
