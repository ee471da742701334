// support/thread: a joinable thread as std::thread is, whose stack size is
// chosen when it starts (std::thread always takes the system's default).
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <utility>

namespace tavun::support {

class Thread {
public:
    Thread() = default;
    // Runs `body` on a new thread with a stack of `stack_bytes` (0: the
    // system's default). Throws std::system_error when no thread can be
    // made; an exception leaving `body` ends the process, as it does on a
    // std::thread.
    template <class F>
    Thread(size_t stack_bytes, F&& body) {
        start(stack_bytes, std::function<void()>(std::forward<F>(body)));
    }
    Thread(Thread&& o) noexcept : handle_(o.handle_), joinable_(std::exchange(o.joinable_, false)) {}
    // Like std::thread, a joinable thread is never dropped silently: moving
    // onto one, or destroying one, ends the process.
    Thread& operator=(Thread&& o) noexcept;
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    bool joinable() const noexcept { return joinable_; }
    // Whether this is the calling thread (never for a thread not joinable).
    bool is_current() const noexcept { return joinable_ && pthread_equal(handle_, pthread_self()); }
    void join();
    void detach();

private:
    void start(size_t stack_bytes, std::function<void()> body);
    pthread_t handle_{};
    bool joinable_ = false;
};

}  // namespace tavun::support
