// support/memory_relief: what gives way when an allocation the runtime
// cannot do without fails (a script's string or array, an arena's block).
//
// Parts of the process that hold memory they can let go of (the HTTP
// server's buffers of uploads, answers and WebSocket messages still under
// way, which its buffer budget bounds) register a relief. An allocation that
// fails runs every relief and is tried again for a moment while what they let
// go of is freed; only one that still fails ends the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace tavun::support {

// Asked to let go of about `wanted` bytes (or all it can): starts freeing
// and returns at once; true when it holds anything to free.
using MemoryRelief = std::function<bool(size_t wanted)>;

// Registers a relief until remove_memory_relief with the number it gives.
uint64_t add_memory_relief(MemoryRelief relief);
// After it returns, the relief is not running and is not called again.
void remove_memory_relief(uint64_t id);

// After a failed allocation of `wanted` bytes: runs the reliefs and calls
// `attempt` again (a few times over about a second, while what they let go
// of is freed) until it gives memory; null when none is registered, none
// holds anything, or every attempt failed. A relief's own failed
// allocation asks no relief again.
void* retry_after_relief(size_t wanted, const std::function<void*()>& attempt);

}  // namespace tavun::support
