// stream/webrtc/sdp: the session descriptions of the WebRTC stack. The writer
// produces one fixed layout (BUNDLE over one transport, rtcp-mux and
// reduced-size RTCP, H.264 packetization-mode 1 and Opus, one payload type
// per sending section, fixed lists when only receiving); the reader is a
// line scanner over the subset this stack needs (ICE credentials, the
// sha-256 fingerprint, setup, UDP candidates of component 1, and per section
// the mid, direction and formats), skipping anything malformed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stream/webrtc/address.h"

namespace tavun::webrtc::sdp {

enum class Kind : uint8_t { Video, Audio };

struct Track {
    uint8_t payload_type = 0;
    uint32_t ssrc = 0;
};

struct Local {
    std::string ice_ufrag, ice_pwd;
    std::string fingerprint;  // upper-case hex pairs joined by colons
    std::vector<Address> candidates;
    std::string profile_level_id = "42e01f";
    std::string setup = "actpass";  // an answer's comes from ice::answer_setup
    std::optional<Track> video, audio;
    bool receive_only = false;
};

struct Format {
    std::string name;  // rtpmap encoding, ASCII upper case ("H264/90000")
    uint8_t payload_type = 0;
    std::string fmtp;  // ASCII lower case
};

struct Media {
    std::string mid, media, rest, direction;
    std::vector<Format> formats;
    bool rejected = false;
    std::optional<Kind> kind;
    // The payload type this side would send in the section.
    std::optional<uint8_t> payload_type() const;
};

struct Remote {
    std::string ice_ufrag, ice_pwd, setup;
    std::vector<Address> candidates;
    std::vector<Media> media;
    std::string fingerprint;
    bool ice_lite = false;
    std::optional<uint8_t> payload_type(Kind kind) const;
    // (payload type, encoding name before its "/") of what the remote sends.
    std::vector<std::pair<uint8_t, std::string>> receive_codecs(Kind kind) const;
};

// One m= section to write: without a kind it is written rejected, with the
// peer's media name and m= tail.
struct Section {
    std::string mid;
    std::optional<Kind> kind;
    std::string media, rest;
};

// The texts, with a session id from the system random source (raises when
// it cannot deliver). `relayed`: TURN relay candidates to add.
std::string offer(const Local& local, const std::vector<Address>& relayed);
std::string answer(const Local& local, const Remote& remote, const std::vector<Address>& relayed);
// The shared body of both.
std::string write(const Local& local, const std::vector<Section>& sections, uint64_t session,
                  const std::vector<Address>& relayed);

// The remote description, or nothing with the reason in `error`.
std::optional<Remote> parse(std::string_view text, std::string& error);

}  // namespace tavun::webrtc::sdp
