// ui/video methods: the script methods of a Video widget ("play", "seek",
// "onready" ...), matched on the lower-cased name. Every name is handled
// whether or not the widget has a player yet (the answers without one are
// the neutral ones: "idle", -1, false, null ...).
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "tavun.h"

namespace tavun::ui::video {

// The answer, or none when the name is not a Video method.
std::optional<Pval> call_method(uint64_t id, std::string_view lowered, const Pval* args, uint32_t count,
                                Pval receiver);
// The widget's `controls` flag (other kinds are left alone, and read false).
void set_controls(uint64_t id, bool on);
bool controls(uint64_t id);

}  // namespace tavun::ui::video
