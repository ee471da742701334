// The read-ahead source: one decoding thread, a bounded queue of results.
#include "media_decode/read_ahead.h"

#include <algorithm>
#include <exception>

#include "gc/parked_call.h"

namespace tavun::media_decode {

ReadAhead::ReadAhead(std::unique_ptr<VideoSource> inner, size_t frames)
    : inner_(std::move(inner)), limit_(std::max<size_t>(frames, 1)) {}

ReadAhead::~ReadAhead() {
    {
        std::lock_guard<std::mutex> lock(m_);
        stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void ReadAhead::run() {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
        cv_.wait(lock, [&] { return stopped_ || (!held_ && !ended_ && ready_.size() < limit_); });
        if (stopped_) return;
        busy_ = true;
        lock.unlock();
        Result r = support::fail(std::string("video decoding failed"));
        try {
            r = inner_->next_frame();
        } catch (const std::exception& e) {
            r = support::fail(std::string("video decoding failed: ") + e.what());
        } catch (...) {
            r = support::fail(std::string("video decoding failed"));
        }
        lock.lock();
        busy_ = false;
        ended_ = !r || !*r;
        ready_.push_back(std::move(r));
        cv_.notify_all();
    }
}

void ReadAhead::wait(std::unique_lock<std::mutex>& lock, const std::function<bool()>& until) {
    if (until()) return;
    // The thread parks without holding the lock; what `until` waits for
    // stays true until this caller acts on it.
    lock.unlock();
    gc::allocation::parked_call([&] {
        std::unique_lock<std::mutex> inner(m_);
        cv_.wait(inner, until);
    });
    lock.lock();
}

void ReadAhead::arm() {
    if (!armed_) armed_ = true, thread_ = std::thread([this] { run(); });
}

void ReadAhead::hold(std::unique_lock<std::mutex>& lock) {
    held_ = true;
    wait(lock, [&] { return !busy_; });
}

support::TextResult<std::optional<VideoFrame>> ReadAhead::next_frame() {
    std::unique_lock<std::mutex> lock(m_);
    arm();
    wait(lock, [&] { return !ready_.empty() || ended_; });
    if (ready_.empty()) {
        // Past the end or an error already handed on: the inner source is
        // asked directly, as a caller of it would ask it again.
        hold(lock);
        Result r = inner_->next_frame();
        held_ = false;
        return r;
    }
    Result r = std::move(ready_.front());
    ready_.pop_front();
    cv_.notify_all();
    return r;
}

support::TextResult<std::monostate> ReadAhead::seek(uint64_t ms) {
    std::unique_lock<std::mutex> lock(m_);
    arm();
    hold(lock);
    auto r = inner_->seek(ms);
    // A refused seek leaves the position where it was: what was read
    // ahead is still what follows.
    if (r) ready_.clear(), ended_ = false;
    held_ = false;
    cv_.notify_all();
    return r;
}

std::vector<AudioChunk> ReadAhead::take_audio() {
    std::unique_lock<std::mutex> lock(m_);
    hold(lock);
    auto out = inner_->take_audio();
    held_ = false;
    cv_.notify_all();
    return out;
}

}  // namespace tavun::media_decode
