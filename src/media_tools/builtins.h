// The media tools' built-in works (include/tavun/fn/media_tools.def).
#pragma once
#include "tavun.h"

namespace tavun::media_tools {

Pval waveform_value(Pval path, Pval points_per_second);
Pval loudness_value(Pval path);

}  // namespace tavun::media_tools
