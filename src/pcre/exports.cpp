// The exported entry points of the preg_* built-ins.
#include "errors/errors.h"
#include "gc/native_borrow.h"
#include "pcre/builtins.h"
#include "pcre/pcre.h"
#include "tavun.h"
#include "value/pval.h"

using namespace tavun;
namespace b = tavun::pcre::builtins;

extern "C" {

TAVUN_API Pval tavun_fn_preg_match(Pval pattern, Pval subject, Pval, Pval flags, Pval offset) {
    return errors::boundary(
        [&] { return gc::with_native_borrow([&] { return b::preg_match(pattern, subject, flags, offset); }); });
}

TAVUN_API Pval tavun_fn_preg_match_all(Pval pattern, Pval subject, Pval, Pval flags, Pval offset) {
    return errors::boundary([&] {
        return gc::with_native_borrow([&] { return b::preg_match_all(pattern, subject, flags, offset); });
    });
}

TAVUN_API Pval tavun_fn_preg_replace(Pval pattern, Pval replacement, Pval subject, Pval limit, Pval) {
    return errors::boundary([&] {
        return gc::with_native_borrow([&] { return b::preg_replace(pattern, replacement, subject, limit); });
    });
}

// The callback runs script code: no native borrow is held across it.
TAVUN_API Pval tavun_fn_preg_replace_callback(Pval pattern, Pval callback, Pval subject, Pval limit, Pval,
                                              Pval flags) {
    return errors::boundary([&] { return b::preg_replace_callback(pattern, callback, subject, limit, flags); });
}

TAVUN_API Pval tavun_fn_preg_split(Pval pattern, Pval subject, Pval limit, Pval flags) {
    return errors::boundary(
        [&] { return gc::with_native_borrow([&] { return b::preg_split(pattern, subject, limit, flags); }); });
}

TAVUN_API Pval tavun_fn_preg_grep(Pval pattern, Pval input, Pval flags) {
    return errors::boundary(
        [&] { return gc::with_native_borrow([&] { return b::preg_grep(pattern, input, flags); }); });
}

TAVUN_API Pval tavun_fn_preg_last_error(void) { return value::integer(pcre::last_error()); }

}  // extern "C"
