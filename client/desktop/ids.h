// ids.h - the one form in which an id from a reply or a record becomes part
// of a request path in the release, market-listing and account pages: a
// text or an integer of 1 to 128 ASCII letters, digits, "_" or "-" (so no
// "/", "..", "?" or "%" can send a bearer-authenticated request elsewhere).
#pragma once

#include "export.h"
#include "std_lib.h"

namespace halvex::desktop::detail {

// The id as text, or null when it may not stand in a path.
inline Pval plain_id(Pval v) {
    using namespace tavun::std_lib;
    if (!is_str(v) && !is_int(v)) return null();
    tavun::compiled::Frame<1> f;
    f.enter_with({strval(v)});
    const bool ok = halvex::apps::valid_id(bytes(f[0]));
    return f.leave(ok ? f[0] : null());
}

}  // namespace halvex::desktop::detail
