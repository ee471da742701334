// Test support: a file size limit (RLIMIT_FSIZE) for the calling process
// while the object lives, with SIGXFSZ ignored, so that a write past it
// fails with EFBIG after the bytes that fit, as on a full file system.
#pragma once

#include <sys/resource.h>

#include <csignal>
#include <cstddef>

namespace tavun_test {

class FileSizeLimit {
public:
    explicit FileSizeLimit(size_t bytes) {
        ok_ = ::getrlimit(RLIMIT_FSIZE, &old_) == 0;
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = old_;
        small.rlim_cur = bytes;
        ok_ = ok_ && ::setrlimit(RLIMIT_FSIZE, &small) == 0;
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, previous_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    // Whether the limit is in force.
    bool ok() const { return ok_; }

private:
    rlimit old_{};
    void (*previous_)(int) = SIG_DFL;
    bool ok_ = false;
};

}  // namespace tavun_test
