// The exported entries of the UI capture scope. tavun_ui_native_enter's
// frame holds the native scope and the mutator borrow, so `fn` must not let
// a PHP throw leave it: script callbacks it runs are captured, not thrown,
// and the caller rethrows what tavun_ui_take_native_exception_for_php
// hands back.
#include "gc/world.h"
#include "ui/exceptions/exceptions.h"
#include "value/pval.h"

using namespace tavun;

namespace {
Pval call_borrowed(TavunUiNativeFn fn, void* user_data) {
    gc::world::NativeBorrow borrow = gc::current_mutator()->native_borrow();
    return fn(user_data);
}
}  // namespace

extern "C" {

TAVUN_API Pval tavun_ui_native_enter(TavunUiNativeFn fn, void* user_data) {
    Pval result;
    {
        ui::exceptions::Scope scope;
        result = gc::current_mutator() ? call_borrowed(fn, user_data) : fn(user_data);
    }
    return result;
}

TAVUN_API Pval tavun_ui_take_native_exception(void) {
    std::optional<Pval> v = ui::exceptions::take_outside_frames();
    return v ? *v : value::null();
}

TAVUN_API Pval tavun_ui_take_native_exception_for_php(void) {
    std::optional<Pval> v = ui::exceptions::take_pending();
    return v ? *v : value::null();
}

}  // extern "C"
