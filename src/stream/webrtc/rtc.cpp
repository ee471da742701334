/*
 * Keeps WebRTC sessions that are set up but not yet started, and exposes them to scripts by
 * integer id. `create_value` registers a peer, then `offer_value`, `answer_value` and
 * `accept_value` negotiate on it in place. `take_session` removes it for good when `open_receiver`
 * or `RtcSink::connect` starts the media, which needs a stored remote description. One mutex
 * guards the table and the probe address. Inner functions report failure by filling `refusal` and
 * returning nothing, and the outer built-ins raise it once their own objects are gone.
 */
#include "stream/webrtc/rtc.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "diag/diag.h"
#include "media_tools/media_tools.h"
#include "stream/webrtc/recv.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"
#include "support/ascii.h"

namespace tavun::webrtc::rtc {

namespace {

// `lock` guards both `sessions` and `probe`; hold it for as long as an iterator or reference into
// the map is in use.
struct Registry {
    std::mutex lock;
    std::unordered_map<int64_t, PendingSession> sessions;
    std::optional<Address> probe;
};
Registry& registry() {
    static Registry r;
    return r;
}
// Ids start at 1 and only count up, so the id of a closed or started session does not come to mean
// another one.
std::atomic<int64_t> next_id{1};

constexpr const char* kUnknown = "RtcSession: unknown or already started connection";

// A null value counts the same as a missing key, and a container that is not an array has no
// fields.
std::optional<Pval> field(Pval container, const char* key) {
    if (type_code(container) != TAVUN_T_ARRAY) return std::nullopt;
    const Pval v = value::array_block(container)->get(value::from_str(key));
    if (value::is_nullish(v)) return std::nullopt;
    return v;
}

std::vector<Pval> items(Pval list) {
    std::vector<Pval> out;
    if (type_code(list) != TAVUN_T_ARRAY) return out;
    const TavunArray* a = value::array_block(list);
    // Slots with an absent key are passed over, so the result can be shorter than `entries.len`.
    for (uint64_t i = 0; i < a->entries.len; ++i)
        if (type_code(a->entries.ptr[i].key) != TAVUN_T_ABSENT) out.push_back(a->entries.ptr[i].value);
    return out;
}

// The message of a refusal, kept until the throw in a frame that holds only
// trivial objects.
thread_local std::string refusal;
[[noreturn]] void raise_refusal() { media_tools::throw_runtime(refusal); }

// The work of each built-in: its result, or false with `refusal` set.
std::optional<int64_t> create(Pval video, Pval audio, Pval servers, Pval options) {
    const bool receive = field(options, "receive") && value::is_truthy(*field(options, "receive"));
    const bool relay = field(options, "relay") && value::is_truthy(*field(options, "relay"));
    std::optional<Address> probe;
    {
        // The probe is copied out so that the lock is not held while the peer is created and
        // servers are contacted.
        std::lock_guard<std::mutex> g(registry().lock);
        probe = registry().probe;
    }
    // A receiving session ignores the `video` and `audio` arguments.
    peer::Peer::Made made = receive ? peer::Peer::create(false, false, true, std::nullopt, probe.value_or(net::default_public_probe()))
                                    : peer::Peer::create(value::is_truthy(video), value::is_truthy(audio), false, std::nullopt,
                                                         probe.value_or(net::default_public_probe()));
    if (!made.peer) {
        refusal = made.error;
        return std::nullopt;
    }
    std::optional<net::TurnServer> turn;
    if (type_code(servers) == TAVUN_T_ARRAY) {
        for (Pval entry : items(servers)) {
            std::vector<std::string> urls;
            std::string user, credential;
            if (type_code(entry) == TAVUN_T_ARRAY) {
                // `urls` may be one string or a list and wins over `url`, which is read only when
                // `urls` is missing or null. An entry that is not an array is itself taken as the
                // URL.
                if (auto u = field(entry, "urls")) {
                    if (type_code(*u) == TAVUN_T_ARRAY)
                        for (Pval x : items(*u)) urls.push_back(value::to_string_lossy(x));
                    else
                        urls.push_back(value::to_string_lossy(*u));
                } else if (auto u1 = field(entry, "url")) {
                    urls.push_back(value::to_string_lossy(*u1));
                }
                if (auto x = field(entry, "username")) user = value::to_string_lossy(*x);
                if (auto x = field(entry, "credential")) credential = value::to_string_lossy(*x);
            } else {
                urls.push_back(value::to_string_lossy(entry));
            }
            for (const std::string& url : urls) {
                const std::string l = support::ascii_lower(url);
                if (l.size() >= 5 && l.compare(0, 5, "stun:") == 0) {
                    // A failing STUN server only warns, since the session may still connect
                    // through its other candidates.
                    if (auto e = made.peer->gather_srflx(url)) diag::warning("RtcSession: STUN " + *e);
                } else if (l.compare(0, 5, "turn:") == 0 && !turn && l.find("transport=tcp") == std::string::npos) {
                    // Only the first `turn:` URL without `transport=tcp` is kept, with its entry's
                    // credentials. Prefixes are matched in lower case, but the URL is passed on as
                    // written.
                    turn = net::TurnServer{url, user, credential};
                }
            }
        }
    }
    if (turn) {
        if (auto e = made.peer->add_turn(*turn, relay)) {
            // With `relay` set there is no other path to fall back on, so a TURN failure refuses
            // the session; otherwise it is only a warning.
            if (relay) {
                refusal = "RtcSession: " + *e;
                return std::nullopt;
            }
            diag::warning("RtcSession: " + *e);
        }
    } else if (relay) {
        refusal = "RtcSession: iceTransportPolicy 'relay' needs a turn: server in iceServers";
        return std::nullopt;
    }
    // The id is drawn once nothing can refuse the session any more, and the lock is needed just
    // for the insertion.
    const int64_t id = next_id.fetch_add(1);
    std::lock_guard<std::mutex> g(registry().lock);
    registry().sessions.emplace(id, PendingSession{std::move(*made.peer), std::nullopt, false});
    return id;
}

std::optional<std::string> offer(int64_t id) {
    // Held during the peer's work too, so no other thread can take or close the session while `it`
    // is in use.
    std::lock_guard<std::mutex> g(registry().lock);
    auto it = registry().sessions.find(id);
    if (it == registry().sessions.end()) {
        refusal = kUnknown;
        return std::nullopt;
    }
    return it->second.peer.offer();
}

// answer (true) or accept (false).
std::optional<std::string> negotiate(int64_t id, const std::string& text, bool answering) {
    std::lock_guard<std::mutex> g(registry().lock);
    auto it = registry().sessions.find(id);
    if (it == registry().sessions.end()) {
        refusal = kUnknown;
        return std::nullopt;
    }
    std::string error;
    auto remote = sdp::parse(text, error);
    if (!remote) {
        refusal = error;
        return std::nullopt;
    }
    std::string out = "1";
    if (answering) {
        auto a = it->second.peer.answer(*remote, error);
        if (!a) {
            refusal = error;
            return std::nullopt;
        }
        out = std::move(*a);
    } else if (auto e = it->second.peer.accept_answer(*remote)) {
        refusal = *e;
        return std::nullopt;
    }
    // Stored only after the peer has accepted the description, so a refused one leaves the earlier
    // `remote` and `offerer` as they were. Answering means the other side made the offer.
    it->second.remote = std::move(*remote);
    it->second.offerer = !answering;
    return out;
}

}  // namespace

void set_public_probe(const Address& probe) {
    std::lock_guard<std::mutex> g(registry().lock);
    registry().probe = probe;
}

// Drops the first four characters whatever they are, reads the rest as the id and moves the
// session out of the table. A session can therefore be taken once; a second attempt with the same
// URL gets `kUnknown`.
Taken take_session(const std::string& url) {
    std::string_view rest(url);
    rest.remove_prefix(std::min<size_t>(4, rest.size()));
    // A signed 64-bit decimal: an optional sign, then digits only, leading
    // zeros allowed, checked against the range as it is read.
    size_t at = 0;
    const bool negative = at < rest.size() && rest[at] == '-';
    if (at < rest.size() && (rest[at] == '+' || rest[at] == '-')) ++at;
    bool ok = at < rest.size();
    uint64_t magnitude = 0;
    // A negative number may reach 2^63, one more than a positive one.
    const uint64_t most = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    for (size_t i = at; ok && i < rest.size(); ++i) {
        ok = rest[i] >= '0' && rest[i] <= '9';
        const uint64_t digit = uint64_t(rest[i] - '0');
        // Tests for overflow before multiplying: after 922337203685477580 a positive number may go
        // on with 7, since (most - 7) / 10 equals it, but not with 8, where the quotient is one
        // lower.
        ok = ok && magnitude <= (most - digit) / 10;
        if (ok) magnitude = magnitude * 10 + digit;
    }
    if (!ok) return {std::nullopt, "bad RtcSession url " + url};
    // Negating as unsigned avoids signed overflow for the lowest 64-bit value.
    const int64_t id = negative ? int64_t(0 - magnitude) : int64_t(magnitude);
    std::lock_guard<std::mutex> g(registry().lock);
    auto it = registry().sessions.find(id);
    if (it == registry().sessions.end()) return {std::nullopt, kUnknown};
    PendingSession p = std::move(it->second);
    registry().sessions.erase(it);
    return {std::move(p), {}};
}

// The session leaves the table before the checks below, so a refusal here also ends it and the URL
// cannot be opened again.
support::TextResult<std::unique_ptr<stream::receive::Receive>> open_receiver(const std::string& url, std::chrono::milliseconds timeout) {
    Taken t = take_session(url);
    if (!t.pending) return support::fail(t.error);
    if (!t.pending->peer.receive_only()) return support::fail("RtcSession: this session sends; start() it instead");
    if (!t.pending->remote) return support::fail("RtcSession: no remote description yet (setRemoteDescription())");
    const sdp::Remote remote = *t.pending->remote;
    // Linking gets at least 10 seconds even when `timeout` is shorter; the receiver is given
    // `timeout` itself as its silence limit.
    auto linked = peer::Peer::link(std::move(t.pending->peer), remote, t.pending->offerer,
                                   std::max<std::chrono::milliseconds>(timeout, std::chrono::seconds(10)));
    if (!linked.linked) return support::fail(linked.error);
    return std::unique_ptr<stream::receive::Receive>(std::make_unique<recv::RtcReceiver>(std::move(*linked.linked), remote, timeout));
}

// The sending counterpart of `open_receiver`: it takes the session in the same one-time way,
// refuses receive-only ones and allows 20 seconds to connect.
RtcSink::Made RtcSink::connect(const std::string& target) {
    Taken t = take_session(target);
    if (!t.pending) return {nullptr, t.error};
    if (t.pending->peer.receive_only())
        return {nullptr, "RtcSession: this session receives; open its url() with StreamReceiver or Video"};
    if (!t.pending->remote) return {nullptr, "RtcSession: no remote description yet (answer() or setRemoteDescription())"};
    const sdp::Remote remote = *t.pending->remote;
    auto c = peer::Peer::connect(std::move(t.pending->peer), remote, t.pending->offerer, std::chrono::seconds(20));
    if (!c.session) return {nullptr, c.error};
    return {std::unique_ptr<RtcSink>(new RtcSink(std::move(c.session))), {}};
}

stream::SinkError RtcSink::video(const stream::VideoPacket& p) {
    // The packet's bytes are passed as a view without a copy, so `p` must stay alive during the
    // call.
    return session_->video(std::string_view(reinterpret_cast<const char*>(p.data.data()), p.data.size()), p.pts_ms);
}
stream::SinkError RtcSink::audio(const stream::AudioPacket& p) {
    return session_->audio(std::string_view(reinterpret_cast<const char*>(p.data.data()), p.data.size()), p.pts_ms);
}

// Each built-in holds nothing but trivial values when it raises.
Pval create_value(Pval video, Pval audio, Pval servers, Pval options) {
    const std::optional<int64_t> id = create(video, audio, servers, options);
    if (!id) raise_refusal();
    return value::integer(*id);
}

Pval offer_value(Pval id) {
    Pval out = value::null();
    bool ok = false;
    // `text` lives only inside this statement, so no string is left in the frame when
    // `raise_refusal` runs.
    if (auto text = offer(value::to_int(id))) out = value::from_str(*text), ok = true;
    if (!ok) raise_refusal();
    return out;
}

namespace {
Pval negotiate_value(Pval id, Pval sdp, bool answering) {
    Pval out = value::null();
    bool ok = false;
    {
        const int64_t n = value::to_int(id);
        const std::string text = value::to_string_lossy(sdp);
        // The inner block destroys `text` and the result before any raise. Accepting returns plain
        // true, and the placeholder "1" from `negotiate` is not passed on.
        if (auto r = negotiate(n, text, answering)) out = answering ? value::from_str(*r) : value::boolean(true), ok = true;
    }
    if (!ok) raise_refusal();
    return out;
}
}  // namespace

Pval answer_value(Pval id, Pval sdp) { return negotiate_value(id, sdp, true); }
Pval accept_value(Pval id, Pval sdp) { return negotiate_value(id, sdp, false); }

Pval close_value(Pval id) {
    // Declared outside the locked block so that the peer is destroyed after the lock is released
    // and its teardown does not hold up other sessions.
    std::optional<PendingSession> dropped;
    {
        std::lock_guard<std::mutex> g(registry().lock);
        auto it = registry().sessions.find(value::to_int(id));
        // Unknown ids give false rather than an error, as do sessions already closed or started.
        if (it == registry().sessions.end()) return value::boolean(false);
        dropped = std::move(it->second);
        registry().sessions.erase(it);
    }
    return value::boolean(true);
}

}  // namespace tavun::webrtc::rtc
