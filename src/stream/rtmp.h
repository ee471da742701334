// stream/rtmp: the program's own RTMP client over a byte stream (plain TCP
// for rtmp://, TLS for rtmps://): the simple handshake, chunked messages in
// and out with the automatic answers to the protocol control messages, the
// command exchanges that publish (`Rtmp::connect`) and play (`Rtmp::play`),
// and the publishing sink (`RtmpSink`) that turns encoded packets into FLV
// tag bodies (stream/flv.h).
//
// Peer-driven sizes are bounded: at most MAX_CHUNK_STREAMS incoming chunk
// streams and MAX_BUFFERED bytes of messages being reassembled across them.
// Every failure is an English text ("RTMP: ...", "RTMPS: ...",
// "RTMP handshake: ..."); `connect` and `play` put the server and the
// application in front of theirs ("RTMP: rtmp://host:port/app: ...").
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/io.h"
#include "stream/flv.h"
#include "stream/sink.h"
#include "support/result.h"

namespace tavun::stream::rtmp {

inline constexpr uint32_t OUT_CHUNK_SIZE = 4096;
inline constexpr size_t MAX_CHUNK_STREAMS = 64;
inline constexpr uint64_t MAX_BUFFERED = uint64_t{32} << 20;
// How long the publisher lets a server message that has begun to arrive
// take to complete before the connection counts as lost.
inline constexpr int POLL_DEADLINE_MS = 1000;

// Nothing, or the failure's text.
using Error = std::optional<std::string>;

struct RtmpUrl {
    std::string host;
    uint16_t port = 1935;
    bool tls = false;
    std::string app, key, tc_url;
};

support::TextResult<RtmpUrl> parse_url(std::string_view url);

// "{code} {description}" of a refusal's info object, or the debug text of
// the whole reply.
std::string describe_reply(const std::vector<flv::Amf>& reply);

// The byte stream under a connection. Reads return at least one byte, 0 at
// the end of the stream, or an error.
class Wire {
public:
    virtual ~Wire() = default;
    virtual net::IoResult<size_t> read(char* buffer, size_t length) = 0;
    virtual net::IoResult<size_t> write(const char* data, size_t length) = 0;
    // Whether a read would find bytes now (decrypted or on the socket).
    virtual bool readable() = 0;
    // The read time-out in milliseconds (0: none).
    virtual void set_read_timeout(int) {}
};

struct Message {
    uint32_t stream_id = 0;
    uint8_t type = 0;
    std::vector<uint8_t> payload;
};

struct Media {
    uint32_t timestamp = 0;
    uint8_t type = 0;  // 8 audio, 9 video, 18 data
    std::vector<uint8_t> payload;
};

struct InChunk {
    std::vector<uint8_t> buffer;
    uint64_t length = 0;
    uint32_t timestamp = 0;
    uint32_t delta = 0;
    uint32_t stream_id = 0;
    uint8_t type = 0;
    // The last full header carried an extended timestamp, so format-3 chunks
    // of the stream carry it too.
    bool extended = false;
};

class Rtmp {
public:
    explicit Rtmp(std::unique_ptr<Wire> wire) : wire_(std::move(wire)) {}

    // Publishing and playing connections; `timeout_ms` bounds connecting and
    // every wait for the server until publishing starts (playing keeps it).
    static support::TextResult<std::unique_ptr<Rtmp>> connect(const std::string& url, int timeout_ms);
    static support::TextResult<std::unique_ptr<Rtmp>> play(const std::string& url, int timeout_ms);

    Error handshake();
    Error send_message(uint32_t chunk_stream, uint8_t type, uint32_t message_stream, uint32_t timestamp,
                       const std::vector<uint8_t>& payload);
    Error send_command(const std::vector<flv::Amf>& values, uint32_t message_stream);
    // The next message that is not a protocol control message handled here.
    support::TextResult<Message> read_message();
    // Without waiting for a server that sends nothing: when bytes are there,
    // the chunks that arrive within POLL_DEADLINE_MS are taken in and the
    // first complete message is handled; a control message is answered and
    // gives none, as does having nothing to read.
    support::TextResult<std::optional<Message>> poll_message();
    // The reply to transaction `id`.
    support::TextResult<std::vector<flv::Amf>> await_result(double id);
    // The next media or data message of a playing connection; none when the
    // server ended the stream.
    support::TextResult<std::optional<Media>> read_media();

    uint32_t last_timestamp() const { return last_timestamp_; }
    uint32_t stream_id() const { return stream_id_; }
    uint64_t in_chunk_size() const { return in_chunk_size_; }
    uint64_t window() const { return window_; }
    uint64_t bytes_read() const { return bytes_read_; }
    Wire& wire() { return *wire_; }
    // Sees every protocol control message handled here, after its answer
    // went out (a peer's diagnostics; the tests' scripted servers).
    std::function<void(const Message&)> control_observer;

private:
    enum class Step { NeedMore, Chunk, Message };
    Step take_chunk(Message& out, std::string& error);
    Error fill();
    // Answers or applies a control message; false for every other message.
    support::TextResult<bool> control(const Message& m);
    static support::TextResult<std::unique_ptr<Rtmp>> open(const RtmpUrl& url, int timeout_ms);
    Error publish(const RtmpUrl& url);
    Error start_play(const RtmpUrl& url);
    void set_read_timeout(int ms);

    std::unique_ptr<Wire> wire_;
    std::vector<uint8_t> in_;
    size_t in_pos_ = 0;
    std::map<uint32_t, InChunk> chunks_;
    uint64_t buffered_ = 0;
    uint64_t in_chunk_size_ = 128;
    uint64_t bytes_read_ = 0;
    uint64_t acknowledged_ = 0;
    uint64_t window_ = 2500000;
    uint32_t last_timestamp_ = 0;
    uint32_t stream_id_ = 0;
};

// The publishing sink of rtmp:// and rtmps:// targets: onMetaData, then the
// sequence headers and the packets as FLV bodies; FCUnpublish and
// deleteStream on close.
class RtmpSink final : public Sink {
public:
    explicit RtmpSink(std::unique_ptr<Rtmp> connection) : rtmp_(std::move(connection)) {}
    static support::TextResult<std::unique_ptr<RtmpSink>> open(const std::string& url, int timeout_ms);

    SinkError start(const StreamInfo& info) override;
    SinkError video(const VideoPacket& packet) override;
    SinkError audio(const AudioPacket& packet) override;
    void close() override;

    Rtmp& connection() { return *rtmp_; }

private:
    Error send_metadata();
    uint32_t stamp(uint64_t pts_ms);

    std::unique_ptr<Rtmp> rtmp_;
    std::optional<StreamInfo> info_;
    std::optional<uint64_t> time_base_;
    std::optional<std::vector<uint8_t>> video_header_;
    bool metadata_sent_ = false;
    bool audio_header_sent_ = false;
};

}  // namespace tavun::stream::rtmp
