// WebSocket sessions (RFC 6455): the handshake with its Origin policy, the
// frame reader that assembles messages from fragments and answers control
// frames, the frame writer that many threads may share, the session loop
// with its idle time-out, and the registry of live sessions and their
// channels. The script dispatch of events sits on top of these.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"
#include "support/mapped_bytes.h"
#include "tls/tls.h"

namespace tavun::http {

// Close codes the server sends.
// WS_TRY_LATER: the server could not hold the session's message within its
// budget of buffered bytes (as an upload gets 503), or had no memory for it
// at all.
inline constexpr uint16_t WS_NORMAL = 1000, WS_GOING_AWAY = 1001, WS_PROTOCOL_ERROR = 1002,
                          WS_INVALID_DATA = 1007, WS_TOO_BIG = 1009, WS_TRY_LATER = 1013;
// No code (never on the wire): a Close frame with an empty payload.
inline constexpr uint16_t WS_NO_CODE = 1005;

// The Sec-WebSocket-Accept value of a key: Base64 of SHA-1 over the key and
// the protocol's fixed GUID (28 characters).
std::string make_ws_accept_key(std::string_view key);

// Which pages may open a session on a route: without an Origin header (a
// client that is not a browser), always; with one, when it names the same
// host and port as the request's Host header, or is listed, or the list
// holds "*". Browsers send the page's origin, so a page of another site
// cannot ride on the user's cookies.
struct OriginPolicy {
    std::vector<std::string> allowed;  // "https://app.example:8443", "*"
};
bool ws_origin_allowed(const HttpRequest& request, const OriginPolicy& policy);

// The handshake's answer: 101 with the accept key, 400 (with
// "Sec-WebSocket-Version: 13") for a request that is not a valid upgrade,
// 403 for a refused Origin. `accepted` only for 101.
struct WsHandshake {
    bool accepted = false;
    std::string response;
};
WsHandshake ws_handshake(const HttpRequest& request, const OriginPolicy& policy);

// A close reason cut to at most 123 bytes at the last whole UTF-8
// character, so the close payload stays within 125 bytes and valid text.
std::string cut_close_reason(std::string_view reason);
// A server frame (never masked, never fragmented).
std::string ws_frame(uint8_t opcode, std::string_view payload);
// WS_NO_CODE: an empty Close frame.
std::string ws_close_frame(uint16_t code, std::string_view reason = {});

// Reads client frames fed to it in any pieces and gives one event at a
// time: a whole message (fragments joined, control frames between them
// answered), a ping to answer, a pong, the peer's close, or a protocol
// fault with the close code to send. Its buffers and the messages it gives
// are mapped on their own once large (support::MappedString), so what a
// flood of large messages passes through leaves the process as each one is
// done with; and the buffer of a large frame is given back as the frame is
// taken, before its message is handled.
class WsReader {
public:
    explicit WsReader(uint64_t max_message) : max_message_(max_message) {}
    enum class Kind { None, Text, Binary, Ping, Pong, Close, Fault };
    struct Event {
        Kind kind = Kind::None;
        support::MappedString payload;  // message, ping/pong data or close reason
        uint16_t code = 0;     // Close: the peer's code (1005 when none); Fault: the code to send
    };
    // (The buffer grows by a quarter at a time, not doubling, so that what
    // it holds of a large frame stays close to what arrived.)
    void feed(std::string_view bytes);
    // None when more bytes are needed. After a Fault or Close, only None.
    // When the memory for what arrives cannot be had (the process is out
    // of address space), a Fault of WS_TRY_LATER, the reader's buffers
    // given back: that one session ends, not the server.
    Event next();
    size_t buffered() const { return buffer_.size() - pos_; }
    // The bytes of a message under way: its frames not yet whole and the
    // fragments already joined.
    size_t arriving() const { return buffered() + message_.size(); }
    // Of those, the message's own: the fragments joined and a data frame
    // not yet whole (not a control frame arriving between fragments).
    size_t message_arriving() const {
        const bool data_next = buffered() > 0 && !(static_cast<unsigned char>(buffer_[pos_]) & 0x08);
        return message_.size() + (data_next ? buffered() : 0);
    }
    // What the reader's buffers take of memory.
    size_t held() const { return buffer_.capacity() + message_.capacity(); }
    // Gives back the memory of bytes already taken (and of a buffer left
    // empty), so that a quiet session holds only a frame still arriving.
    void release_spare();

private:
    Event fault(uint16_t code);
    Event take();
    Event starved();
    support::MappedString buffer_;
    size_t pos_ = 0;
    support::MappedString message_;
    uint8_t message_op_ = 0;  // 0: no fragmented message under way
    uint64_t max_message_;
    bool done_ = false;
    bool starved_ = false;  // what was fed could not be held
};

// The byte stream of an upgraded connection: the plain socket or its TLS
// session, owned (closed when the transport goes). Reads wait in poll(),
// never holding a lock, so senders on other threads write between them; a
// TLS session's reads and writes take turns under one lock, since both go
// through one TLS object, and never wait on its non-blocking socket: a
// record that has only begun to arrive reads as nothing yet, so a peer
// that trickles one holds no thread (the record time-out of the second
// argument is no longer needed: the session's idle time-out ends a peer
// that never finishes its record; writes wait, when they must, in poll()
// for the time-out a call gives).
class WsTransport {
public:
    explicit WsTransport(int fd) : fd_(fd) {}
    WsTransport(tls::TlsStream stream, int record_timeout_ms, int write_timeout_ms);
    ~WsTransport();
    WsTransport(const WsTransport&) = delete;
    WsTransport& operator=(const WsTransport&) = delete;

    static constexpr long NOTHING_YET = -2;
    // Bytes read, 0 at the end of the stream, -1 on an error, NOTHING_YET
    // when nothing arrived within wait_ms. Runs parked.
    long read(char* into, size_t length, int wait_ms);
    // Waits up to wait_ms for bytes to read (at once when the TLS session
    // holds decrypted ones). Runs parked.
    void wait_readable(int wait_ms);
    // The whole of `bytes` within timeout_ms. Runs parked.
    bool write_all(std::string_view bytes, int timeout_ms);
    // What the socket takes of `bytes` now, without waiting: the count
    // written (0 when it has no room), -1 on an error. After a TLS write
    // that found no room, the next one starts with the bytes not taken.
    long write_now(std::string_view bytes);
    // Both directions shut, so a peer and a blocked reader see the end.
    void shutdown();
    int fd() const { return fd_; }
    bool is_tls() const { return tls_ != nullptr; }

private:
    int fd_;
    std::unique_ptr<tls::TlsStream> tls_;
    std::mutex tls_mu_;
};

// The sending side of a session: one frame is one locked write, so frames
// from several threads (broadcasts, the session's own answers) never
// interleave. A Close frame is sent at most once; after it, and after a
// failed write, every send answers false.
//
// With a watcher (the session driver's, watch_room), a send never waits for
// the peer: what the socket does not take now is queued behind the frames
// before it, and the watcher sends the rest as the peer reads. The queue
// is bounded (`queue_limit`): a peer that lets it pass the bound, or reads
// nothing of it for the write time-out, is not draining and its connection
// is shut (the send answers false). The queue is kept in pieces of at most
// QUEUE_PIECE bytes, each freed once sent, so a peer that reads but stays
// behind holds only what it has not taken yet (and the rest of one piece);
// the bound and queued() count the pieces' memory. The pieces are mappings
// of their own (support::MappedString), so the memory of a queue that is
// sent or dropped leaves the process at once; and a large frame is written
// from its payload as it is (its head apart), never copied whole first.
// Without a watcher a send writes whole, waiting up to the time-out.
class WsWriter : public std::enable_shared_from_this<WsWriter> {
public:
    WsWriter(std::shared_ptr<WsTransport> transport, int timeout_ms)
        : transport_(std::move(transport)), timeout_ms_(timeout_ms) {}
    bool send(uint8_t opcode, std::string_view payload);
    bool send_close(uint16_t code, std::string_view reason = {});
    bool closed() const;

    // Called (outside the writer's lock) when frames wait for room, and
    // each time more join them: the watcher calls flush() once the socket
    // can take more, and counts what waits in the run's budget.
    using RoomWatch = std::function<void(std::shared_ptr<WsWriter>)>;
    void watch_room(RoomWatch watch, size_t queue_limit);
    enum class Flushed { DONE, MORE, FAILED };
    // Sends what the socket takes of the queue now (the watcher's call).
    Flushed flush();
    // The queue has waited too long for the peer: the connection is shut.
    void abandon();
    // Shuts the connection once the queue is sent (at once when empty).
    void shutdown_after_queue();
    int fd() const { return transport_->fd(); }
    int timeout_ms() const { return timeout_ms_; }
    // The memory the waiting frames take (their pieces' capacity).
    size_t queued() const;
    // The bytes flush() has sent so far (the peer took some when it grew).
    uint64_t flushed() const;
    static constexpr size_t QUEUE_PIECE = 65536;

private:
    // The frame written or queued; false once failed or over the bound.
    // `watch` says whether the caller must hand the writer to the watcher.
    bool write_locked(std::string_view head, std::string_view body, bool& watch);
    bool deliver(std::string_view head, std::string_view body, bool close);
    void fail_locked();
    mutable std::mutex mu_;
    std::shared_ptr<WsTransport> transport_;
    int timeout_ms_;
    bool close_sent_ = false;
    bool failed_ = false;
    RoomWatch watch_;
    size_t queue_limit_ = 0;
    // Appends to the queue's pieces (the lock held).
    void enqueue_locked(std::string_view bytes);
    std::list<support::MappedString> queue_;
    size_t queue_at_ = 0;      // bytes of the first piece already sent
    size_t queue_bytes_ = 0;   // the pieces' capacity together
    uint64_t flushed_ = 0;
    bool watched_ = false;     // handed to the watcher, not flushed out yet
    bool shut_after_ = false;  // shut down once the queue is sent
};

// Whether a close code may be sent (RFC 6455 section 7.4): 1000 to 1014
// but 1004, 1005 and 1006, and 3000 to 4999.
bool ws_close_code_sendable(uint16_t code);

// The next session id: a process-wide count from 1, so an id is never
// used twice while the process runs.
uint64_t next_ws_id();

// Live sessions by id, and channels of session ids (a channel's name is
// its text, byte for byte; its members ascend). Any script code reaches any
// session by its id: a route handler of another path (POST /notify
// broadcasting to the sessions of /ws) as well as a session's own events.
// A session is removed with all its channel entries in one step under the
// registry's lock, and subscribing a session that is no longer live does
// nothing, so a channel never keeps a dead id and one left empty is gone.
// No frame is written under the lock: sends and broadcasts copy their
// targets first.
class WsRegistry {
public:
    void add(uint64_t id, std::shared_ptr<WsWriter> writer);
    void remove(uint64_t id);
    bool subscribe(uint64_t id, const std::string& channel);
    bool unsubscribe(uint64_t id, const std::string& channel);
    // The writer of a live session.
    std::shared_ptr<WsWriter> writer(uint64_t id) const;
    bool send(uint64_t id, uint8_t opcode, std::string_view payload);
    // The writers of the channel's sessions in ascending id order.
    std::vector<std::shared_ptr<WsWriter>> targets(const std::string& channel) const;
    // Frames to every session of the channel; the count of sessions
    // written to.
    size_t broadcast(const std::string& channel, uint8_t opcode, std::string_view payload);
    std::vector<uint64_t> members(const std::string& channel) const;
    size_t count(const std::string& channel) const;
    // Removes one channel, or (none) all of them.
    void clear(const std::optional<std::string>& channel);
    size_t size() const;
    size_t channel_count() const;

private:
    void drop_member(const std::string& channel, uint64_t id);
    struct Session {
        std::shared_ptr<WsWriter> writer;
        std::set<std::string> channels;
    };
    mutable std::mutex mu_;
    std::map<uint64_t, Session> sessions_;
    std::map<std::string, std::set<uint64_t>> channels_;
};

// The process-wide registry the server's sessions and the scripts' hub
// functions share.
WsRegistry& ws_hub();

// Session limits and time-outs. A session that hears nothing for
// ping_after_ms is pinged; one that still hears nothing by idle_timeout_ms
// is closed (1001), so a silent peer never holds a worker for good.
struct WsLimits {
    uint64_t max_message = 16u * 1024 * 1024;
    int ping_after_ms = 30000;
    int idle_timeout_ms = 60000;
    int write_timeout_ms = 30000;
};

// The reading side of one session between two reads, so that a session
// needs no thread of its own: a driver calls readable() when the socket has
// bytes (or at once, for bytes read past the handshake) and timer() at
// deadline(). Each message goes to on_message with the opcode (1 text, 2
// binary), which answers false to end the session; it may take the
// message's bytes (moving them out), so that they are freed before it
// handles them. Pings are answered,
// faults close with their code, a set `stopping` closes with 1001, the
// peer's close is echoed; silence past ping_after_ms sends a ping and past
// idle_timeout_ms closes (1001), as does a message under way that has not
// moved on for idle_timeout_ms (pings and pongs between its fragments do
// not keep it). ENDED: the session is over (its Close frame sent when one
// could be); the transport is not closed.
class WsPump {
public:
    using Clock = std::chrono::steady_clock;
    using OnMessage = std::function<bool(uint8_t opcode, support::MappedString&& payload)>;
    enum class Status { MORE, ENDED };
    WsPump(const WsLimits& limits, std::string buffered);
    // Handles what is buffered, then reads what the transport holds now,
    // at most `max_reads` reads (MORE with bytes left: call again).
    Status readable(WsTransport& transport, WsWriter& writer, const OnMessage& on_message,
                    const std::function<bool()>& stopping, size_t max_reads = 16);
    Status timer(WsWriter& writer, Clock::time_point now);
    // When timer() is due: the ping, or the idle close after it.
    Clock::time_point deadline() const;
    // The last byte from the peer (the start, before any).
    Clock::time_point heard() const { return heard_; }
    // What the reader holds of a message under way (nothing between
    // messages), and when it last grew or a message was whole (control
    // frames between fragments, a ping, do not count).
    size_t held() const { return reader_.arriving() > 0 ? reader_.held() : 0; }
    Clock::time_point progressed() const { return progressed_; }

private:
    Status handle(WsWriter& writer, const OnMessage& on_message);
    WsReader reader_;
    WsLimits limits_;
    Clock::time_point heard_;
    Clock::time_point progressed_;
    size_t reach_ = 0;  // the furthest the message under way has come (its own bytes)
    bool pinged_ = false;
};

// Runs a session on an upgraded connection until it ends: `buffered` holds
// bytes read past the handshake; each message goes to on_message with the
// opcode (1 text, 2 binary), which answers false to end the session.
// Pings are answered, faults close with their code, a set `stopping`
// closes with 1001, the peer's close is echoed. Does not close the
// transport.
void ws_run_session(WsTransport& transport, std::string buffered, WsWriter& writer, const WsLimits& limits,
                    const WsPump::OnMessage& on_message, const std::function<bool()>& stopping = {});

}  // namespace tavun::http
