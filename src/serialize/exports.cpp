/*
 * Gives serialization and its reverse C-linkage entry points, each doing its work in a lambda
 * passed to callable::boundary.
 */
#include "callable/callable.h"
#include "serialize/serialize.h"

using namespace tavun;

extern "C" {

TAVUN_API Pval tavun_fn_serialize(Pval v) {
    return callable::boundary([&] { return objects::serialize(v); });
}

TAVUN_API Pval tavun_fn_unserialize(Pval text) {
    return callable::boundary([&] { return objects::unserialize(text); });
}

}  // extern "C"
