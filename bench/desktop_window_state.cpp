// bench_desktop's look at the UI context (kept apart from the compiled-code
// headers, which define a TAVUN_TRY of their own): whether a window's frame
// is stale, so that a tick that should not lay out can be caught doing it.
#include <cstdint>

#include "ui/mod/present.h"
#include "ui/mod/frame.h"
#include "ui/mod/tree.h"

bool bench_desktop_window_stale(uint64_t window) {
    return tavun::ui::with_context(
        [&](tavun::ui::UiContext& ctx) { return tavun::ui::present::stale(ctx, window); });
}
