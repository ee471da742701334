#include "serialize/object_bridge.h"
#include "serialize/serialize.h"

using namespace tavun;

namespace {

// Runs `f`; a script exception thrown by a hook method is thrown on once the
// C++ frames are gone.
template <class F>
Pval with_hooks(F&& f) {
    Pval thrown{0, TAVUN_T_NULL};
    try {
        return f();
    } catch (const objbridge::ScriptThrow& t) {
        thrown = t.thrown;
    }
    objbridge::rethrow(thrown);
}

}  // namespace

extern "C" {

TAVUN_API Pval tavun_fn_serialize(Pval v) {
    return with_hooks([&] { return objects::serialize(v); });
}

TAVUN_API Pval tavun_fn_unserialize(Pval text) {
    return with_hooks([&] { return objects::unserialize(text); });
}

}  // extern "C"
