// media_tools filters: the clip filters of the timeline render, applied in
// list order to a clip's prepared picture (after crop and fit, before it is
// drawn): colour adjustment, a three-pass box blur, vignette, chroma key and
// .cube tables. Every filter works in place and cannot fail.
#pragma once
#include <vector>

#include "image_codec/image.h"
#include "media_tools/timeline.h"

namespace tavun::media_tools {

void apply_filters(image_codec::RgbaImage& image, const std::vector<Filter>& filters);

// One filter; the list form calls it in order.
void apply_filter(image_codec::RgbaImage& image, const Filter& filter);

}  // namespace tavun::media_tools
