// image_codec::Result: the image decoders' outcome, a value or an error text
// (support::TextResult, shared with the DEFLATE decoders).
#pragma once

#include "support/result.h"

namespace tavun::image_codec {

using Error = support::TextError;
template <class T>
using Result = support::TextResult<T>;
using support::fail;

}  // namespace tavun::image_codec
