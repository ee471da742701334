// media_decode read-ahead: a `VideoSource` that decodes the frames of
// another source on a thread of its own, up to a bounded number ahead of
// the caller, so that decoding overlaps the caller's work on the previous
// frames. It calls the inner source's `next_frame` in exactly the order a
// caller of the inner source would, and hands the results (frames, the end,
// errors) on in that order: what a caller sees is the inner source's
// sequence unchanged. The thread starts when the caller first asks for a
// frame or a position, so a source opened long before it is shown holds
// neither a thread nor frames meanwhile. `seek` waits for the decode in progress and seeks the
// inner source, then drops what was read ahead (a refused seek keeps it: the
// position stays). The caller's waits are parked
// calls (gc/parked_call.h); the decoding thread never touches script values.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "media_decode/source.h"

namespace tavun::media_decode {

class ReadAhead final : public VideoSource {
public:
    // `frames`: at most this many decoded frames wait (at least 1).
    ReadAhead(std::unique_ptr<VideoSource> inner, size_t frames);
    ~ReadAhead() override;
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    const VideoInfo& info() const override { return inner_->info(); }
    support::TextResult<std::monostate> seek(uint64_t ms) override;
    support::TextResult<std::optional<VideoFrame>> next_frame() override;
    std::vector<AudioChunk> take_audio() override;

private:
    void run();
    // Holding the lock: waits until the decoding thread is idle and will
    // not start another frame.
    void hold(std::unique_lock<std::mutex>& lock);
    // Holding the lock: the decoding thread is started once.
    void arm();
    // Holding the lock: until `until` holds, parked and without the lock.
    void wait(std::unique_lock<std::mutex>& lock, const std::function<bool()>& until);

    using Result = support::TextResult<std::optional<VideoFrame>>;
    std::unique_ptr<VideoSource> inner_;
    const size_t limit_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Result> ready_;
    // stopped_: the thread ends; held_: no new decode starts; busy_: a
    // decode runs outside the lock; ended_: the last result read ahead was
    // the end or an error, so the thread reads no further.
    // armed_: the caller has asked for something and the thread runs.
    bool stopped_ = false, held_ = false, busy_ = false, ended_ = false, armed_ = false;
    std::thread thread_;
};

}  // namespace tavun::media_decode
