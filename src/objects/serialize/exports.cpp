#include "callable/callable.h"
#include "gc/native_borrow.h"
#include "objects/serialize/serialize.h"

using namespace tavun;

extern "C" {

TAVUN_API Pval tavun_fn_serialize(Pval v) {
    return callable::boundary([&] { return gc::with_native_borrow([&] { return objects::serialize(v); }); });
}

TAVUN_API Pval tavun_fn_unserialize(Pval text) {
    return callable::boundary([&] { return gc::with_native_borrow([&] { return objects::unserialize(text); }); });
}

TAVUN_API Pval tavun_fn_unserialize_options(Pval text, Pval options) {
    return callable::boundary(
        [&] { return gc::with_native_borrow([&] { return objects::unserialize(text, options); }); });
}

}  // extern "C"
