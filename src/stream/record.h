// stream/record: a piece of a live stream kept. `record` copies a live URL
// into an MP4 file for a number of seconds; `snapshot` decodes its first
// picture. Both open the URL with `receive::open`, probe it and read on
// through the `Receive` interface, on the calling thread; the receiver is
// dropped when they return. A recording that fails after it started leaves
// no file at the path (the MP4 writer is dropped unfinished).
//
// The `_from` forms take a receiver that is already open (the tests' way in
// with a scripted stream); they probe it themselves.
#pragma once
#include <cstdint>
#include <string>
#include <utility>

#include "image_codec/image.h"
#include "stream/receive.h"
#include "support/result.h"

namespace tavun::stream::receive {

// (video samples written, audio samples written), or an error text.
using Recorded = support::TextResult<std::pair<uint64_t, uint64_t>>;

Recorded record(const std::string& url, const std::string& path, Duration limit, double seconds);
Recorded record_from(Receive& receiver, const std::string& path, Duration limit, double seconds);

support::TextResult<image_codec::RgbaImage> snapshot(const std::string& url, Duration limit);
support::TextResult<image_codec::RgbaImage> snapshot_from(Receive& receiver, Duration limit);

}  // namespace tavun::stream::receive
