// The native UI frame every phone host call runs in (see mobile.h).
#pragma once

#include <type_traits>

#include "errors/errors.h"
#include "ui/exceptions/exceptions.h"
#include "value/pval.h"

namespace tavun::ui::mobile {

template <class F>
auto host_call(F&& f) -> decltype(f()) {
    exceptions::Scope frame;
    try {
        return f();
    } catch (const errors::Raise& r) {
        // A runtime error (not a script's throw) becomes its exception object.
        Pval msg = value::from_str(r.message());
        exceptions::capture_thrown(r.has_thrown() ? r.thrown()
                                                       : errors::new_exception_of_class(r.class_name(), msg,
                                                                                        value::integer(0)));
    }
    using R = decltype(f());
    if constexpr (!std::is_void_v<R>) return R{};
}

}  // namespace tavun::ui::mobile
