// support/processors: how many processors the calling thread may run on.
//
// Its affinity mask, not the machine's count: a process pinned to one
// processor gets 1, so work split across threads, spinning hand-offs and
// the reported processor count all follow what can really run at once.
#pragma once

#include <cstdint>

namespace tavun::support {

// The processors in the calling thread's affinity mask; the machine's
// count when the mask cannot be read, and 4 when that is unknown too.
// Never 0.
uint64_t usable_processors();

}  // namespace tavun::support
