// stream/srt: SRT version 5 as a caller. The srt:// URL with its query
// options, the connected UDP socket and the two-step caller handshake
// (induction, then conclusion with HSREQ, KMREQ and SID), the control
// packet header both directions use, and the publishing sink (`SrtSink`):
// MPEG-TS from stream/ts.h, seven TS packets to a datagram, retransmission
// on the server's loss reports from a bounded send buffer. The receiving
// side is `receive::SrtReceiver` (stream/receive.h); key material and
// payload encryption are stream/srt_crypto.h.
//
// Every failure is an English text beginning "SRT: " (the URL syntax
// errors excepted, which name the URL's parts).
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stream/sink.h"
#include "stream/srt_crypto.h"
#include "stream/ts.h"
#include "support/result.h"

namespace tavun::stream::srt {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using Error = std::optional<std::string>;

inline constexpr uint16_t HANDSHAKE = 0, KEEPALIVE = 1, ACK = 2, NAK = 3, SHUTDOWN = 5, ACKACK = 6,
                          USER = 0x7FFF;
inline constexpr uint16_t KMREQ = 3, KMRSP = 4;
inline constexpr uint32_t INDUCTION = 1, CONCLUSION = 0xFFFFFFFFu;
// Seven TS packets: a datagram stays under a 1500-byte MTU.
inline constexpr size_t PAYLOAD = 7 * 188;
inline constexpr size_t SEND_BUFFER = 8192;
// How long a datagram that finds the socket's send buffer full waits for
// room before it is left to the retransmission the server will ask for.
inline constexpr int WRITABLE_WAIT_MS = 20;
// The most datagrams from the server the sink reads between two packets.
inline constexpr size_t MAX_CONTROL_READS = 1024;

struct SrtUrl {
    std::string host;
    std::string streamid;
    uint16_t port = 0;
    uint16_t latency = 120;
};

struct CryptoParams {
    std::string passphrase;
    uint32_t pbkeylen = 16;
};

// Percent-decoding of one query value ("+" a space), read as UTF-8 with
// invalid sequences replaced.
std::string query_value(std::string_view raw);
support::TextResult<SrtUrl> parse_url(std::string_view url);
support::TextResult<std::optional<CryptoParams>> crypto_params(std::string_view url);

// The stream id padded to whole words, each word's bytes reversed.
Bytes sid_words(std::string_view id);
Bytes control_packet(uint16_t type, uint16_t subtype, uint32_t info, uint32_t timestamp, uint32_t destination,
                     const Bytes& payload);
Bytes handshake_cif(uint32_t isn, uint32_t socket_id, uint32_t version, uint16_t encryption, uint16_t extension,
                    uint32_t type, uint32_t cookie, const Bytes& extensions);

// What a datagram is while a handshake answer of type `awaited` is waited
// for: not one (ignored), the answer, or a rejection (its reason text).
struct Answer {
    enum Kind : uint8_t { Ignore, Match, Reject };
    Kind kind = Ignore;
    std::string reason;
};
Answer classify_answer(const uint8_t* data, size_t len, uint32_t awaited);
// The reason text of a rejection code (1000 and above).
std::string reject_reason(uint32_t code);

// The induction answer's cookie, or its error.
support::TextResult<uint32_t> check_induction(const uint8_t* data, size_t len);

struct Concluded {
    uint32_t peer_socket_id = 0;
    uint32_t peer_isn = 0;
};
// The conclusion answer's check; `encrypted` when a passphrase was set.
support::TextResult<Concluded> check_conclusion(const uint8_t* data, size_t len, bool encrypted);

// A UDP socket descriptor, closed when it goes.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket();
    Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Socket& operator=(Socket&& o) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// The packet sent, the answer awaited: at most 12 sends, 250 ms apart.
support::TextResult<Bytes> exchange(int fd, const Bytes& packet, uint32_t awaited, const std::string& peer);

struct SrtConnection {
    std::optional<srt_crypto::SrtCrypto> crypto;
    std::string passphrase;
    Clock::time_point start;
    Socket socket;
    uint32_t peer_socket_id = 0;
    uint32_t socket_id = 0;
    uint32_t isn = 0;
    uint32_t peer_isn = 0;
};

// The caller handshake with the URL's server; nothing stays open when it
// fails.
support::TextResult<SrtConnection> handshake(const std::string& url);

// Microseconds since `start`, truncated to 32 bits.
uint32_t timestamp(Clock::time_point start);

// True for the errors a connected UDP socket reports when the peer's port
// is closed (ECONNREFUSED on Linux and the BSDs, ECONNRESET elsewhere).
bool refused(int error);

class SrtSink final : public Sink {
public:
    static support::TextResult<std::unique_ptr<SrtSink>> connect(const std::string& url);
    explicit SrtSink(SrtConnection connection);

    SinkError start(const StreamInfo& info) override;
    SinkError video(const VideoPacket& packet) override;
    SinkError audio(const AudioPacket& packet) override;
    void close() override;

    // Answers one datagram from the server (ACK, NAK, shutdown ...).
    Error control(const uint8_t* data, size_t len);
    // Reads and answers what the server sent, without waiting; a keep-alive
    // after a second without sending. `video` and `audio` end with it.
    Error service();
    size_t buffered() const { return send_buffer_.size(); }
    uint32_t next_seq() const { return seq_; }
    uint32_t next_msgno() const { return msgno_; }
    // For the tests: where the numbering stands, and the socket.
    void set_numbers(uint32_t seq, uint32_t msgno) { seq_ = seq, msgno_ = msgno; }
    int socket_fd() const { return socket_.fd(); }

private:
    Error send_ts(const std::vector<ts::Packet>& packets);
    Error send_data(const uint8_t* payload, size_t len);
    // Sets `full` when the socket took no more.
    Error retransmit(uint32_t first, uint32_t last, bool& full);
    // One datagram out; nothing, "would block" or the failure.
    enum class Sent { Ok, Full, Failed };
    Sent send_raw(const Bytes& packet, std::string& error);
    void send_control(uint16_t type, uint32_t info, const Bytes& cif);

    std::optional<ts::Muxer> muxer_;
    Bytes pending_;
    struct Stored {
        uint32_t seq;
        Bytes packet;
    };
    std::deque<Stored> send_buffer_;
    std::optional<srt_crypto::SrtCrypto> crypto_;
    Clock::time_point start_, last_heard_, last_sent_;
    Socket socket_;
    uint32_t peer_socket_id_ = 0, socket_id_ = 0;
    uint32_t seq_ = 0, msgno_ = 1;
};

}  // namespace tavun::stream::srt
