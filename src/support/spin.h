// support/spin: the pause of a spin-wait loop.
//
// Tells the processor the loop is waiting on memory another thread writes:
// it yields pipeline resources to the other hardware thread of its core and
// leaves the loop without a memory-order mis-speculation when the write
// comes.
#pragma once

namespace tavun::support {

inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace tavun::support
