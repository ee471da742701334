// support/malloc_tuning: how the system allocator keeps memory it was given
// back, for a process the runtime runs.
//
// Array storage, string buffers and the other native storage of values come
// from malloc. Left at its defaults, glibc returns the top of its heap to the
// system as soon as 128 KiB of it is free, and serves every block of 128 KiB
// or more with a mapping of its own, until frees teach it otherwise. A
// program that builds and drops arrays of a few thousand entries then gives
// the same pages back and faults them in again over and over: a third of the
// time of such a loop went to page faults and brk calls.
#pragma once

namespace tavun::support {

// Keeps up to 32 MiB of freed memory at the top of malloc's heap and serves
// blocks below 4 MiB from the heap (larger array storage is mapped by the
// arrays themselves, on huge-page boundaries), and makes at most two arenas
// (unless MALLOC_ARENA_MAX says otherwise), so that threads started one after
// another share one instead of each growing its own. Once per process; does
// nothing when the environment already sets glibc's malloc tunables (the
// user's choice stands) or the C library is not glibc.
void keep_freed_memory();

// Hands the free memory of every malloc arena back to the system (glibc's
// malloc_trim): the top of each heap beyond its padding, and the whole pages
// inside its free blocks. The next use of those pages faults them in again.
// Nothing where the C library is not glibc.
void return_freed_memory();

}  // namespace tavun::support
