// The SDP reader over arbitrary text: an accepted description has its
// credentials and fingerprint, and an answer written to it parses back with
// one section per remote section and this side's credentials. Dropping
// repeated candidates and finding each payload type's rtpmap and fmtp
// compares entries in proportion to the text.
#include <cstdint>
#include <string>
#include <string_view>

#include "common.h"
#include "stream/webrtc/sdp.h"
#include "support/work_count.h"

using namespace tavun::webrtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input scope;
    std::string error;
    namespace work = tavun::support::work;
    const uint64_t probes = work::read(work::SDP_PROBES);
    const auto r = sdp::parse(std::string_view(reinterpret_cast<const char*>(data), size), error);
    // A listed payload type takes two bytes at least, and costs two probes.
    fuzz::check(work::read(work::SDP_PROBES) - probes <= 2 * size + 16);
    if (!r) {
        fuzz::check(!error.empty());
        return 0;
    }
    fuzz::check(!r->ice_ufrag.empty() && !r->ice_pwd.empty() && !r->fingerprint.empty());
    (void)r->receive_codecs(sdp::Kind::Video);
    (void)r->receive_codecs(sdp::Kind::Audio);
    sdp::Local l;
    l.ice_ufrag = "fuzz";
    l.ice_pwd = "fuzzfuzzfuzzfuzzfuzzfu";
    l.fingerprint = "AA:BB";
    if (auto pt = r->payload_type(sdp::Kind::Video)) l.video = sdp::Track{*pt, 1};
    if (auto pt = r->payload_type(sdp::Kind::Audio)) l.audio = sdp::Track{*pt, 2};
    const std::string answer = sdp::answer(l, *r, {});
    // Credentials are written only in accepted sections.
    if (!l.video && !l.audio) return 0;
    const auto back = sdp::parse(answer, error);
    fuzz::check(back && back->ice_ufrag == "fuzz" && back->fingerprint == "AA:BB");
    return 0;
}
