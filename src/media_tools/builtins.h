// The media tools' built-in works (include/tavun/fn/media_tools.def).
#pragma once
#include "tavun.h"

namespace tavun::media_tools {

Pval waveform_value(Pval path, Pval points_per_second);
Pval loudness_value(Pval path);

}  // namespace tavun::media_tools

namespace tavun::media_tools {

Pval info_value(Pval path);
Pval frame_value(Pval path, Pval time, Pval output, Pval width, Pval height);

}  // namespace tavun::media_tools
