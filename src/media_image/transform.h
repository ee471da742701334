// The GD built-ins that move pixels between images or make new images from
// old ones (copies, merges, resizes, scale, crop, flip, rotation, affine
// maps) and the in-place filters (imagefilter, convolution, gamma, mosaic,
// region blur). Exported by exports.cpp.
#pragma once

#include <vector>

#include "tavun.h"

namespace tavun::media_image {

// The values of an array in insertion order by value::to_float (keys
// ignored); empty for a non-array.
std::vector<double> float_list(Pval v);
// A packed array of six floats.
Pval affine_array(const double m[6]);

Pval imagecopy(Pval, Pval, Pval, Pval, Pval, Pval, Pval, Pval);
Pval imagecopymerge(Pval, Pval, Pval, Pval, Pval, Pval, Pval, Pval, Pval);
Pval imagecopymergegray(Pval, Pval, Pval, Pval, Pval, Pval, Pval, Pval, Pval);
Pval imagecopyresized(Pval, Pval, Pval, Pval, Pval, Pval, Pval, Pval, Pval, Pval);
Pval imagecopyresampled(Pval, Pval, Pval, Pval, Pval, Pval, Pval, Pval, Pval, Pval);
Pval imagescale(Pval image, Pval width, Pval height);
Pval imagecrop(Pval, Pval);
Pval imagecropauto(Pval, Pval, Pval, Pval);
Pval imageflip(Pval, Pval);
Pval imagerotate(Pval, Pval, Pval, Pval);
Pval imageaffine(Pval, Pval, Pval);
Pval imageaffinematrixget(Pval, Pval);
Pval imageaffinematrixconcat(Pval, Pval);
Pval imagesetinterpolation(Pval, Pval);
Pval imagegetinterpolation(Pval);
// The filter's own arguments follow the filter (absent when omitted).
Pval imagefilter(Pval, Pval, Pval, Pval, Pval, Pval);
Pval imageconvolution(Pval, Pval, Pval, Pval);
Pval imagegammacorrect(Pval, Pval, Pval);
Pval imagemosaic(Pval, Pval, Pval, Pval, Pval, Pval);
Pval imageblurregion(Pval, Pval, Pval, Pval, Pval, Pval);

}  // namespace tavun::media_image
