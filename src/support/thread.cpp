/*
 * Starts POSIX threads whose stack is armed before their body runs, and gives the handle the
 * ownership rules of std::thread. start() passes the body to run_body through a raw pointer, so
 * its ownership crosses from one thread to the other. joinable_ is true only while this object
 * still owes a join or detach: start() sets it last, and a successful join or detach, or a move
 * away, clears it.
 */
#include "support/thread.h"

#include "support/stack_guard.h"

#include <exception>
#include <memory>
#include <system_error>

namespace tavun::support {

namespace {

void* run_body(void* arg) noexcept {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    stack::arm_thread();
    (*body)();
    return nullptr;
}

}  // namespace

void Thread::start(size_t stack_bytes, std::function<void()> body) {
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) throw std::system_error(rc, std::generic_category());
    if (stack_bytes > 0) rc = pthread_attr_setstacksize(&attr, stack_bytes);
    if (rc == 0) rc = pthread_create(&handle_, &attr, run_body, owned.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) throw std::system_error(rc, std::generic_category());
    // run_body's unique_ptr frees the body once the thread exists; before that, a throw frees it
    // here.
    owned.release();
    joinable_ = true;
}

Thread& Thread::operator=(Thread&& o) noexcept {
    if (joinable_) std::terminate();
    handle_ = o.handle_;
    joinable_ = std::exchange(o.joinable_, false);
    return *this;
}

Thread::~Thread() {
    if (joinable_) std::terminate();
}

void Thread::join() {
    if (!joinable_) throw std::system_error(std::make_error_code(std::errc::invalid_argument));
    if (int rc = pthread_join(handle_, nullptr)) throw std::system_error(rc, std::generic_category());
    joinable_ = false;
}

void Thread::detach() {
    if (!joinable_) throw std::system_error(std::make_error_code(std::errc::invalid_argument));
    if (int rc = pthread_detach(handle_)) throw std::system_error(rc, std::generic_category());
    joinable_ = false;
}

}  // namespace tavun::support
