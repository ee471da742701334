// A frame source for the player tests: pictures at fixed intervals with a
// known duration, every seek logged, optionally live (only 0 seeks), failing
// to open, or held back at opening until the test lets it go.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media_decode/source.h"
#include "ui/video/player.h"
#include "value/pval.h"

namespace vtest {

using namespace tavun;
using namespace tavun::ui::video;

struct Clip {
    uint64_t duration_ms = 1000;
    uint64_t frame_ms = 100;
    uint32_t width = 64, height = 36;
    std::string kind = "mp4";
    bool live = false;
    std::string open_error;  // non-empty: opening fails with it
    std::shared_future<void> gate;  // valid: opening waits for it
};

// A Clip with the fields `set` changes.
template <class F>
Clip clip_of(F set) {
    Clip s;
    set(s);
    return s;
}

struct Log {
    std::mutex lock;
    std::vector<uint64_t> seeks;
    std::vector<uint64_t> snapshot() {
        std::lock_guard g(lock);
        return seeks;
    }
};

class FakeSource : public media_decode::VideoSource {
public:
    FakeSource(Clip s, std::shared_ptr<Log> log) : clip_(std::move(s)), log_(std::move(log)) {
        info_.kind = clip_.live ? "stream" : clip_.kind;
        info_.duration_ms = clip_.live ? 0 : clip_.duration_ms;
        info_.frame_ms = clip_.frame_ms;
        info_.fps = 1000.0 / double(clip_.frame_ms);
        info_.width = clip_.width;
        info_.height = clip_.height;
        if (!clip_.live) info_.frames = clip_.duration_ms / clip_.frame_ms;
    }
    const media_decode::VideoInfo& info() const override { return info_; }
    support::TextResult<std::monostate> seek(uint64_t ms) override {
        {
            std::lock_guard g(log_->lock);
            log_->seeks.push_back(ms);
        }
        if (clip_.live && ms != 0) return support::fail("a live stream cannot seek");
        cursor_ = ms / clip_.frame_ms * clip_.frame_ms;
        return std::monostate{};
    }
    support::TextResult<std::optional<media_decode::VideoFrame>> next_frame() override {
        if (!clip_.live && cursor_ >= clip_.duration_ms) return std::optional<media_decode::VideoFrame>{};
        media_decode::VideoFrame f;
        auto img = image_codec::RgbaImage::create(clip_.width, clip_.height, 0xFF000000u | uint32_t(cursor_)).value();
        f.image = std::make_shared<const image_codec::RgbaImage>(std::move(img));
        f.pts_ms = cursor_;
        f.duration_ms = clip_.frame_ms;
        cursor_ += clip_.frame_ms;
        return std::optional<media_decode::VideoFrame>(std::move(f));
    }

private:
    Clip clip_;
    std::shared_ptr<Log> log_;
    media_decode::VideoInfo info_;
    uint64_t cursor_ = 0;
};

// Installs an opener that makes FakeSources of `clip` for every source
// name, and takes it away again at the end of the test.
struct Opener {
    std::shared_ptr<Log> log = std::make_shared<Log>();
    explicit Opener(Clip clip) {
        auto l = log;
        set_source_opener([clip, l](const std::string&, std::optional<double>)
                              -> support::TextResult<std::unique_ptr<media_decode::VideoSource>> {
            if (clip.gate.valid()) clip.gate.wait();
            if (!clip.open_error.empty()) return support::fail(clip.open_error);
            return std::unique_ptr<media_decode::VideoSource>(new FakeSource(clip, l));
        });
    }
    ~Opener() { set_source_opener({}); }
};

// Slots marked by small ints, so that the pending events read back as names.
inline const char* const SLOT_NAMES[] = {"state", "ready", "time", "ended", "error", "play", "pause"};

inline void mark_slots(Player& p) {
    Slot* slots[] = {&p.on_state_change, &p.on_ready, &p.on_time_update, &p.on_ended,
                     &p.on_error,        &p.on_play,  &p.on_pause};
    for (int i = 0; i < 7; ++i) *slots[i] = Slot{true, value::integer(100 + i)};
}

// The pending events as "name" or "name:argument", then emptied.
inline std::vector<std::string> take_events() {
    std::vector<std::string> out;
    for (const VideoEvent& e : pending_events()) {
        std::string s = SLOT_NAMES[value::int_of(e.callback) - 100];
        if (!e.args.empty() && s != "ready") s += ":" + value::to_string_lossy(e.args[0]);
        out.push_back(s);
    }
    flush_events();
    return out;
}

}  // namespace vtest
