/*
 * Runs serialize and unserialize inside a native borrow, both for calls by name and for the C
 * entry that takes only the text.
 */
#include "callable/callable.h"
#include "errors/errors.h"
#include "gc/native_borrow.h"
#include "objects/serialize/serialize.h"

using namespace tavun;

namespace tavun::objects {

Pval serialize_by_name(Pval v) {
    return gc::with_native_borrow([&] { return serialize(v); });
}

Pval unserialize_by_name(Pval text, Pval options) {
    return gc::with_native_borrow([&] { return unserialize(text, options); });
}

}  // namespace tavun::objects

extern "C" {

#include "module/rows_entries.h"
#include "tavun/fn/serialize.def"
#include "tavun/rows_end.h"

// The boundary is outermost, so it also encloses the start and end of the borrow.
TAVUN_API Pval tavun_fn_unserialize(Pval text) {
    return callable::boundary([&] { return gc::with_native_borrow([&] { return objects::unserialize(text); }); });
}

}  // extern "C"
