// stream/files: the local outputs. `HlsSink` writes HTTP Live Streaming
// (MPEG-TS segments "{stem}_{index}.ts" beside an M3U8 playlist replaced by
// rename after every finished segment); `RecordSink` records into an MP4
// file through mp4::Mp4Muxer; `Tee` feeds several sinks in order. Close
// errors become warnings ("LiveBroadcaster: ..."); everything else is the
// failing call's message.
#pragma once
#include <fcntl.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mp4/mp4.h"
#include "stream/sink.h"
#include "stream/ts.h"

namespace tavun::stream::files {

class HlsSink final : public Sink {
public:
    // target: path[?segment=S&window=N]; makes the playlist's directory.
    static support::TextResult<std::unique_ptr<HlsSink>> open(const std::string& target);

    SinkError start(const StreamInfo& info) override;
    SinkError video(const VideoPacket& packet) override;
    SinkError audio(const AudioPacket& packet) override;
    void close() override;

    struct Segment {
        std::string name;
        uint64_t index = 0;
        double duration = 0;
    };
    const std::vector<Segment>& segments() const { return segments_; }
    double target_duration() const { return target_; }
    uint64_t window() const { return window_; }
    const std::string& playlist_path() const { return playlist_; }

private:
    HlsSink() = default;
    SinkError cut_if_due(uint64_t t, bool allowed);
    SinkError begin_segment(uint64_t t);
    SinkError end_segment(uint64_t end, bool final);
    SinkError write_playlist(bool final);
    SinkError write_packets(const std::vector<ts::Packet>& packets);
    std::string segment_path(uint64_t index) const;
    // What the *at calls name in folder_ for a file of the output's folder:
    // its last component under a workspace, else the path as it stands.
    std::string at_name(const std::string& path) const;

    enum class Started { No, WithoutAudio, WithAudio };
    std::optional<uint64_t> segment_start_;
    std::optional<ts::Muxer> muxer_;
    std::string playlist_, dir_, stem_;
    std::vector<uint8_t> asc_;
    Started started_ = Started::No;
    bool has_video_ = false;
    std::vector<Segment> segments_;
    double target_ = 2.0;
    uint64_t window_ = 6;
    uint64_t next_index_ = 0, open_index_ = 0;
    int fd_ = -1;
    // Under a workspace, the output's folder as the sandbox walked it when
    // the output opened: every segment and playlist is made, replaced and
    // removed in it, never looked up by name again. AT_FDCWD otherwise.
    int folder_ = AT_FDCWD;
    uint64_t latest_ = 0;

public:
    ~HlsSink() override;
};

class RecordSink final : public Sink {
public:
    explicit RecordSink(std::string path) : path_(std::move(path)) {}
    SinkError start(const StreamInfo& info) override;
    SinkError video(const VideoPacket& packet) override;
    SinkError audio(const AudioPacket& packet) override;
    void close() override;

private:
    std::optional<mp4::Mp4Muxer> writer_;
    std::string path_;
    bool audio_enabled_ = false, video_started_ = false;
};

class Tee final : public Sink {
public:
    explicit Tee(std::vector<std::unique_ptr<Sink>> sinks) : sinks_(std::move(sinks)) {}
    SinkError start(const StreamInfo& info) override;
    SinkError video(const VideoPacket& packet) override;
    SinkError audio(const AudioPacket& packet) override;
    bool keyframe_requested() override;
    void close() override;

private:
    std::vector<std::unique_ptr<Sink>> sinks_;
};

}  // namespace tavun::stream::files
