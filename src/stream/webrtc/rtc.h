// stream/webrtc/rtc: in-process WebRTC sessions that a script negotiates
// with its own signalling (the tavun_rtc_* built-ins: create, offer, answer,
// accept, close), started by URL "rtc:<id>": a sending session as the
// output of a broadcast (`RtcSink`), a receive-only one as a live source
// (`open_receiver`). Starting takes the session out of the registry, so
// each starts at most once. The registry is one mutex-guarded map.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "stream/receive.h"
#include "stream/sink.h"
#include "stream/webrtc/peer.h"
#include "tavun.h"

namespace tavun::webrtc::rtc {

struct PendingSession {
    peer::Peer peer;
    std::optional<sdp::Remote> remote;
    bool offerer = false;
};

struct Taken {
    std::optional<PendingSession> pending;
    std::string error;
};
Taken take_session(const std::string& url);

support::TextResult<std::unique_ptr<stream::receive::Receive>> open_receiver(const std::string& url, std::chrono::milliseconds timeout);

class RtcSink final : public stream::Sink {
public:
    struct Made {
        std::unique_ptr<RtcSink> sink;
        std::string error;
    };
    static Made connect(const std::string& target);
    stream::SinkError video(const stream::VideoPacket& p) override;
    stream::SinkError audio(const stream::AudioPacket& p) override;
    bool keyframe_requested() override { return session_->take_keyframe_request(); }
    void close() override { session_->close(); }

private:
    explicit RtcSink(std::unique_ptr<peer::Session> s) : session_(std::move(s)) {}
    std::unique_ptr<peer::Session> session_;
};

// The destination of the local-address probe of new sessions (a setting;
// tests use 127.0.0.1).
void set_public_probe(const Address& probe);

// The built-ins (include/tavun/fn/stream.def).
Pval create_value(Pval video, Pval audio, Pval servers, Pval options);
Pval offer_value(Pval id);
Pval answer_value(Pval id, Pval sdp);
Pval accept_value(Pval id, Pval sdp);
Pval close_value(Pval id);

}  // namespace tavun::webrtc::rtc
