// A data folder that refuses chmod (a FAT volume, some network shares), for
// the tests of writers that must go on there. The test binary's own chmod
// stands in front of the C library's: while `refuse_chmod()` is set it
// fails with EPERM, otherwise it changes the mode as the library would.
// One file of a test binary defines CHMOD_REFUSAL_DEFINES_CHMOD before it
// includes this header, which then defines that chmod.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace chmod_refusal {
inline std::atomic<bool>& refuse_chmod() {
    static std::atomic<bool> on{false};
    return on;
}
// Refuses chmod for the scope's lifetime.
struct Refused {
    Refused() { refuse_chmod() = true; }
    ~Refused() { refuse_chmod() = false; }
};
}  // namespace chmod_refusal

#ifdef CHMOD_REFUSAL_DEFINES_CHMOD
extern "C" int chmod(const char* path, mode_t mode) {
    if (chmod_refusal::refuse_chmod().load()) {
        errno = EPERM;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_fchmodat, AT_FDCWD, path, mode));
}
#endif
