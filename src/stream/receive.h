// stream/receive: live inputs. Every receiver implements `Receive` and
// hands out `Es` records: decoder configurations (an avcC record, an AAC
// AudioSpecificConfig or an OpusHead) ahead of the media that depend on
// them, H.264 access units in AVCC form and raw audio frames, all timed in
// milliseconds on the receiver's own time line. `open` picks the receiver by
// URL, `probe` reads ahead until the codecs are known.
//
// Receivers here: RTMP play (`RtmpReceiver`), SRT (`SrtReceiver`, MPEG-TS
// through `TsDemuxer`), HLS (`HlsReceiver`, MPEG-TS segments through
// `TsDemuxer`, fragmented-MP4 segments parsed from memory).
// Receivers start no threads: they run on the thread that calls `next`.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/codec.h"
#include "stream/rtmp.h"
#include "stream/srt.h"
#include "support/result.h"

namespace tavun::stream::receive {

using Bytes = std::vector<uint8_t>;
using Duration = std::chrono::milliseconds;

struct AudioFormat {
    enum Kind : uint8_t { Aac, Opus };
    Kind kind = Aac;
    Bytes bytes;  // AudioSpecificConfig or OpusHead

    // Sample rate and channel count, when the configuration can be read.
    std::optional<std::pair<uint32_t, uint16_t>> format() const;
    support::TextResult<std::unique_ptr<codec::AudioDecoder>> decoder() const;
    // "Aac([12, 10])"
    std::string debug() const;
    bool operator==(const AudioFormat& o) const { return kind == o.kind && bytes == o.bytes; }
};

struct Es {
    enum Kind : uint8_t { VideoConfig, AudioConfig, Video, Audio };
    Kind kind = Video;
    Bytes data;  // avcC, AVCC access unit or raw audio frame
    AudioFormat audio;  // AudioConfig
    int64_t dts = 0, pts = 0;
    bool key = false;

    static Es video_config(Bytes avcc) { return {VideoConfig, std::move(avcc), {}, 0, 0, false}; }
    static Es audio_config(AudioFormat f) { return {AudioConfig, {}, std::move(f), 0, 0, false}; }
    static Es video(Bytes avcc, int64_t dts, int64_t pts, bool key) { return {Video, std::move(avcc), {}, dts, pts, key}; }
    static Es audio_frame(Bytes frame, int64_t pts) { return {Audio, std::move(frame), {}, pts, pts, false}; }
};

// A packet, the end of the stream (none), or an error text.
using Next = support::TextResult<std::optional<Es>>;

class Receive {
public:
    virtual ~Receive() = default;
    virtual Next next() = 0;
};

bool is_hls(std::string_view lower_url);
bool is_whep(std::string_view lower_url);
bool is_stream_url(std::string_view url);

// The receiver for `url`, wrapped in `Traced`, or its opening error.
support::TextResult<std::unique_ptr<Receive>> open(const std::string& url, Duration limit);

struct Probe {
    std::optional<AudioFormat> audio;
    std::optional<Bytes> video_config;
    uint32_t width = 0, height = 0;
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
    std::vector<Es> packets;
};

// Reads until the codecs are known (see receive.cpp for the stopping rules).
support::TextResult<Probe> probe(Receive& receiver, Duration limit);

// Prints every packet to standard error when TAVUN_RX_TRACE is set.
class Traced final : public Receive {
public:
    explicit Traced(std::unique_ptr<Receive> inner) : inner_(std::move(inner)) {}
    Next next() override;
    Receive& inner() { return *inner_; }

private:
    std::unique_ptr<Receive> inner_;
};
// The trace line of a packet.
std::string trace_line(const Es& packet);

struct AnnexB {
    Bytes avcc;
    bool key = false;
    std::optional<Bytes> config;
};
AnnexB es_from_annexb(const uint8_t* data, size_t len);
uint64_t pes_timestamp(const uint8_t* b);

// The most an HLS playlist or segment body may hold.
inline constexpr uint64_t MAX_HLS_BODY = uint64_t{256} << 20;
support::TextResult<std::string> http_get(const std::string& url, Duration limit);

// ---- MPEG-TS ---------------------------------------------------------------------

class TsDemuxer {
public:
    std::vector<Es> feed(const uint8_t* data, size_t len);
    std::vector<Es> flush();

    // A PES being collected beyond this is dropped (a peer that never starts
    // a new one must not grow it without end).
    static constexpr size_t MAX_PES = size_t{16} << 20;

private:
    void packet(const uint8_t* p, std::vector<Es>& out);
    void pes(uint16_t pid, const Bytes& data, std::vector<Es>& out);
    int64_t unwrap(uint64_t raw);

    bool clock_valid_ = false;
    uint64_t last_ = 0;
    int64_t offset_ = 0;
    Bytes buf_;
    std::optional<Bytes> video_config_, audio_config_;
    std::map<uint16_t, Bytes> collections_;
    std::optional<uint16_t> pmt_pid_, video_pid_, audio_pid_;
};

// ---- RTMP ------------------------------------------------------------------------

// The packets of one RTMP audio (8) or video (9) message body; empty for
// what is not AAC or AVC, and for every other type.
std::vector<Es> rtmp_media(uint8_t type, uint32_t timestamp, const Bytes& payload);

class RtmpReceiver final : public Receive {
public:
    static support::TextResult<std::unique_ptr<RtmpReceiver>> open(const std::string& url, Duration limit);
    explicit RtmpReceiver(std::unique_ptr<rtmp::Rtmp> connection) : rtmp_(std::move(connection)) {}
    Next next() override;

private:
    std::unique_ptr<rtmp::Rtmp> rtmp_;
    std::deque<Es> pending_;
};

// ---- SRT -------------------------------------------------------------------------

// A caller that plays an SRT stream: data packets put back in order, loss
// reports for the holes, an ACK every 10 ms, decryption under the URL's
// passphrase, the MPEG-TS payload through `TsDemuxer`. Packets are handed
// on as soon as they are in order (no latency window).
class SrtReceiver final : public Receive {
public:
    // The most packets held ahead of a hole. A hole the sender can no longer
    // fill would otherwise hold everything after it for good: when the map
    // is full, the hole is given up and delivery goes on from the first
    // packet held (the demuxer resynchronises on the next PES).
    static constexpr size_t MAX_REORDER = 8192;

    static support::TextResult<std::unique_ptr<SrtReceiver>> open(const std::string& url, Duration limit);
    SrtReceiver(srt::SrtConnection connection, Duration limit);
    ~SrtReceiver() override;
    Next next() override;

    // Handles one datagram as `next` does after receiving it (the tests'
    // and the fuzzer's way in); an error ends the stream.
    rtmp::Error handle(const uint8_t* data, size_t len);
    // The loss entries a report would carry now.
    std::vector<uint32_t> loss_entries() const;
    uint32_t expected() const { return expected_; }
    size_t held() const { return reorder_.size(); }
    uint32_t ack_number() const { return ack_number_; }
    void set_ack_number(uint32_t n) { ack_number_ = n; }
    bool ended() const { return ended_; }
    size_t queued() const { return queue_.size(); }

private:
    rtmp::Error data(const uint8_t* d, size_t len);
    void deliver();
    void send_control(uint16_t type, uint16_t subtype, uint32_t info, const Bytes& cif);
    void send_ack();
    void send_nak();

    TsDemuxer demux_;
    std::deque<Es> queue_;
    std::optional<srt_crypto::SrtCrypto> crypto_;
    std::string passphrase_;
    srt::Clock::time_point start_, last_ack_, last_nak_, last_recv_;
    Duration timeout_;
    std::map<uint32_t, Bytes> reorder_;
    uint64_t bytes_ = 0;
    srt::Socket socket_;
    uint32_t peer_socket_id_ = 0;
    uint32_t expected_ = 0;
    uint32_t ack_number_ = 1;
    bool ended_ = false;
};

// ---- HLS -------------------------------------------------------------------------

struct Segment {
    std::string uri;
    std::optional<std::string> map;
    uint64_t seq = 0;
};

class HlsReceiver final : public Receive {
public:
    static support::TextResult<std::unique_ptr<HlsReceiver>> open(const std::string& url, Duration limit);
    Next next() override;

    const std::string& media_url() const { return media_url_; }
    double target() const { return target_; }
    // The pause between reloads of a live playlist.
    double reload_interval() const;
    support::TextResult<std::vector<Segment>> load_playlist();

private:
    rtmp::Error fmp4(const Segment& segment, const std::string& body);

    std::optional<uint64_t> next_seq_;
    TsDemuxer demux_;
    std::string media_url_;
    std::deque<Es> queue_;
    // The initialization section and the URL it came from.
    std::optional<std::string> init_, init_url_;
    Duration timeout_{0};
    std::optional<std::chrono::steady_clock::time_point> last_reload_;
    double target_ = 2.0;
    // The configurations the fMP4 path emitted last: a segment under
    // another initialization section may carry new ones.
    std::optional<Bytes> video_config_, audio_config_;
    bool ended_ = false;
};

}  // namespace tavun::stream::receive
