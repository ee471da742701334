// The stand-in of the class the controller reaches but whose own issue has
// not landed: the web-page reader. It answers the calls the controller makes
// of it and records what it was handed, so that the controller's side can be
// driven and checked.
#include "support.h"

namespace halvex::desktop {

using namespace detail;

// ---- Halvex\Client\Controller\WebReferenceController ----

Pval web_reader_initialize(Pval self) {
    put(self, W_TICKS, integer(0));
    put(self, W_DISPOSED, boolean(false));
    return null();
}
Pval web_reader_tick(Pval self) {
    put(self, W_TICKS, integer(intval(get(self, W_TICKS)) + 1));
    return null();
}
Pval web_reader_dispose(Pval self) {
    put(self, W_DISPOSED, boolean(true));
    return null();
}
// No web-reading results are cached until the reader exists.
Pval web_reader_clear_local(Pval) { return null(); }

}  // namespace halvex::desktop
