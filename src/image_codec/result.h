// image_codec::Result: the image decoders' outcome, a value or an error text
// (support/result.h, shared with the DEFLATE decoders).
#pragma once

#include "support/result.h"

namespace tavun::image_codec {

using support::Error;
using support::fail;
using support::Result;

}  // namespace tavun::image_codec
