// stream/api: the broadcast built-ins' works (include/tavun/fn/stream.def).
#pragma once
#include "stream/publisher.h"
#include "tavun.h"

namespace tavun::stream::api {

Pval start_value(Pval url, Pval options);
Pval status_value(Pval id);
Pval stop_value(Pval id);
Pval keyframe_value(Pval id);

// stream_record(url, path, seconds = 10, limit = 10): the URL recorded into
// an MP4 file; ["video_frames" => V, "audio_frames" => A].
Pval record_value(Pval url, Pval path, Pval seconds, Pval limit);
// stream_snapshot(url, path, limit = 10): the first picture of the URL as a
// JPEG (a path ending .jpg or .jpeg, any case) or PNG file; [width, height].
Pval snapshot_value(Pval url, Pval path, Pval limit);

// The start options as the broadcast's settings; raises the refusals as
// RuntimeException. Every file they name asks the sandbox.
publisher::PublishConfig read_config(Pval url, Pval options);

}  // namespace tavun::stream::api
