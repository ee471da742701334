// stream/api: the broadcast built-ins' works (include/tavun/fn/stream.def).
#pragma once
#include "stream/publisher.h"
#include "tavun.h"

namespace tavun::stream::api {

Pval start_value(Pval url, Pval options);
Pval status_value(Pval id);
Pval stop_value(Pval id);
Pval keyframe_value(Pval id);

// The start options as the broadcast's settings; raises the refusals as
// RuntimeException. Every file they name asks the sandbox.
publisher::PublishConfig read_config(Pval url, Pval options);

}  // namespace tavun::stream::api
