// SDP: the fixed layout written for offers and answers, line by line, and
// the reader over a browser-style offer and its malformed variants.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stream/webrtc/sdp.h"
#include "support/work_count.h"

using namespace tavun::webrtc;

namespace {

// Splits on CR LF and returns the lines without it, so tests can compare whole descriptions as
// lists. A tail with no CR LF records a test failure and is left out of the result. The check is
// an EXPECT because an ASSERT cannot be used in a function that returns a value.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find("\r\n", start);
        EXPECT_NE(end, std::string::npos) << "every line ends with CR LF";
        // Leaving the loop here matters: npos + 2 wraps round to 1, so start would jump back near
        // the beginning and the loop would never end.
        if (end == std::string::npos) break;
        out.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return out;
}

// Fills only the first four bytes of ip and the port; v6 and the other bytes keep whatever Address
// starts with.
Address v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
    Address x;
    x.ip[0] = a, x.ip[1] = b, x.ip[2] = c, x.ip[3] = d;
    x.port = port;
    return x;
}

// The part shared by the tests: credentials, fingerprint and one host candidate. No track, setup
// or receive_only is set, so each test adds the ones that decide which sections get written.
sdp::Local local() {
    sdp::Local l;
    l.ice_ufrag = "uF1x";
    l.ice_pwd = "pwdpwdpwdpwdpwdpwdpwdp";
    l.fingerprint = "AB:CD:EF";
    l.candidates = {v4(192, 168, 1, 5, 50000)};
    return l;
}

// A browser's offer of one audio and one video section plus a data channel.
const char* kBrowserOffer =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1 2\r\n"
    "a=extmap-allow-mixed\r\n"
    "a=msid-semantic: WMS\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=candidate:1 1 udp 2122260223 10.0.0.8 54400 typ host generation 0\r\n"
    "a=candidate:2 1 UDP 1686052607 203.0.113.9 54400 typ srflx raddr 10.0.0.8 rport 54400\r\n"
    "a=candidate:1 2 udp 2122260222 10.0.0.8 54401 typ host generation 0\r\n"
    "a=candidate:3 1 tcp 1518280447 10.0.0.8 9 typ host tcptype active\r\n"
    "a=candidate:4 1 udp 2122260223 host.local 54402 typ host generation 0\r\n"
    "a=candidate:5 1 udp 2122262783 2001:db8::1 54403 typ host\r\n"
    "a=candidate:6 1 udp 2122260223 10.0.0.8 54400 typ host generation 0\r\n"
    "a=candidate:7 1 udp 1 10.0.0.9 54404\r\n"
    "a=ice-ufrag:EsAw\r\n"
    "a=ice-pwd:bP+XJMM09aR8AiX1jdukzR6Y\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-1 00:11:22\r\n"
    "a=fingerprint:sha-256 d2:fa:0e:c3:22:59:5e:14 \r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=sendrecv\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
    "a=rtpmap:63 red/48000/2\r\n"
    "a=rtpmap:9 G722/8000\r\n"
    "a=rtpmap:110 telephone-event/48000\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97 98 99\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=mid:1\r\n"
    "a=sendrecv\r\n"
    "a=rtpmap:96 VP8/90000\r\n"
    "a=rtpmap:97 H264/90000\r\n"
    "a=fmtp:97 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f\r\n"
    "a=rtpmap:98 H264/90000\r\n"
    "a=fmtp:98 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640c1f\r\n"
    "a=rtpmap:99 H264/90000\r\n"
    "a=fmtp:99 level-asymmetry-allowed=1;Packetization-Mode=1;profile-level-id=42E01F\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=mid:2\r\n"
    "a=sctp-port:5000\r\n";

// Reads one realistic offer and checks the session values, the candidates and then the three
// sections. The ASSERTs guard the dereference of r and the indexing after them.
TEST(Sdp, ReadsABrowserOffer) {
    std::string error;
    const auto r = sdp::parse(kBrowserOffer, error);
    ASSERT_TRUE(r) << error;
    EXPECT_EQ(r->ice_ufrag, "EsAw");
    EXPECT_EQ(r->ice_pwd, "bP+XJMM09aR8AiX1jdukzR6Y");
    EXPECT_EQ(r->setup, "actpass");
    EXPECT_EQ(r->fingerprint, "D2:FA:0E:C3:22:59:5E:14") << "sha-256 after sha-1, trimmed and upper-cased";
    EXPECT_FALSE(r->ice_lite);
    // Component 2, tcp, a host name, fewer than 8 tokens and a repeat are skipped.
    ASSERT_EQ(r->candidates.size(), 3u);
    EXPECT_EQ(r->candidates[0], v4(10, 0, 0, 8, 54400));
    EXPECT_EQ(r->candidates[1], v4(203, 0, 113, 9, 54400));
    EXPECT_TRUE(r->candidates[2].v6);
    EXPECT_EQ(r->candidates[2].ip[0], 0x20);
    EXPECT_EQ(r->candidates[2].port, 54403);

    ASSERT_EQ(r->media.size(), 3u);
    const sdp::Media& audio = r->media[0];
    EXPECT_EQ(audio.mid, "0");
    EXPECT_EQ(audio.kind, sdp::Kind::Audio);
    // rest is the m= line after the port. An answer needs it to repeat the protocol and formats of
    // a section it refuses.
    EXPECT_EQ(audio.rest, "UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126");
    ASSERT_EQ(audio.formats.size(), 8u);
    // Formats follow the order of the m= line, and codec names are upper-cased. Types 0 and 8 have
    // no rtpmap in this offer, so their names come from the static assignments; 13 has no rtpmap
    // either and its name stays empty.
    EXPECT_EQ(audio.formats[0].name, "OPUS/48000/2");
    EXPECT_EQ(audio.formats[0].fmtp, "minptime=10;useinbandfec=1");
    EXPECT_EQ(audio.formats[3].name, "PCMU/8000");
    EXPECT_EQ(audio.formats[4].name, "PCMA/8000");
    EXPECT_EQ(audio.formats[5].name, "");
    EXPECT_EQ(audio.payload_type(), 111);
    // Video: 97 lacks packetization-mode=1; 99 (lower-cased fmtp) has the
    // preferred profile and wins over the earlier 98.
    EXPECT_EQ(r->media[1].payload_type(), 99);
    EXPECT_EQ(r->payload_type(sdp::Kind::Video), 99);
    EXPECT_EQ(r->media[2].media, "application");
    EXPECT_FALSE(r->media[2].kind);
    EXPECT_EQ(r->media[2].rest, "UDP/DTLS/SCTP webrtc-datachannel");
    // Unlike payload_type, this lists every format of the section, even 97 with
    // packetization-mode=0, and cuts the name at the slash: VP8/90000 becomes VP8.
    const auto codecs = r->receive_codecs(sdp::Kind::Video);
    ASSERT_EQ(codecs.size(), 4u);
    EXPECT_EQ(codecs[0], (std::pair<uint8_t, std::string>{96, "VP8"}));
    EXPECT_EQ(codecs[3], (std::pair<uint8_t, std::string>{99, "H264"}));
}

TEST(Sdp, AnswersTheBrowserOffer) {
    std::string error;
    const auto r = sdp::parse(kBrowserOffer, error);
    ASSERT_TRUE(r);
    // The payload types must be ones the offer listed, here the two that the parser test above
    // selects. The SSRC 0x01020304 shows up in the answer in decimal, as 16909060.
    sdp::Local l = local();
    l.setup = "active";  // what an answer to actpass says
    l.video = sdp::Track{99, 0x01020304};
    l.audio = sdp::Track{111, 7};
    // The last argument holds the relay addresses. They are written after the host candidates and
    // continue their numbering, so this one becomes candidate:2.
    const auto a = lines(sdp::answer(l, *r, {v4(198, 51, 100, 2, 3478)}));
    // The session number in the o= line is not known beforehand, so a[1] stands for itself here
    // and its form is checked below. Mids are copied from the offer, candidates appear only in the
    // first accepted section, and the data channel is refused with port 0 and left out of the
    // BUNDLE group.
    const std::vector<std::string> want = {
        "v=0", a[1], "s=-", "t=0 0", "a=group:BUNDLE 0 1", "a=msid-semantic: WMS tavun",
        "m=audio 9 UDP/TLS/RTP/SAVPF 111", "c=IN IP4 0.0.0.0", "a=rtcp:9 IN IP4 0.0.0.0", "a=ice-ufrag:uF1x",
        "a=ice-pwd:pwdpwdpwdpwdpwdpwdpwdp", "a=fingerprint:sha-256 AB:CD:EF", "a=setup:active", "a=mid:0",
        "a=sendonly", "a=msid:tavun audio0", "a=rtcp-mux", "a=rtcp-rsize", "a=rtpmap:111 opus/48000/2",
        "a=fmtp:111 minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1", "a=ssrc:7 cname:tavun",
        "a=ssrc:7 msid:tavun audio0", "a=candidate:1 1 udp 2130706431 192.168.1.5 50000 typ host",
        "a=candidate:2 1 udp 16776959 198.51.100.2 3478 typ relay", "a=end-of-candidates",
        "m=video 9 UDP/TLS/RTP/SAVPF 99", "c=IN IP4 0.0.0.0", "a=rtcp:9 IN IP4 0.0.0.0", "a=ice-ufrag:uF1x",
        "a=ice-pwd:pwdpwdpwdpwdpwdpwdpwdp", "a=fingerprint:sha-256 AB:CD:EF", "a=setup:active", "a=mid:1",
        "a=sendonly", "a=msid:tavun video0", "a=rtcp-mux", "a=rtcp-rsize", "a=rtpmap:99 H264/90000",
        "a=rtcp-fb:99 nack", "a=rtcp-fb:99 nack pli", "a=rtcp-fb:99 ccm fir",
        "a=fmtp:99 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
        "a=ssrc:16909060 cname:tavun", "a=ssrc:16909060 msid:tavun video0",
        "m=application 0 UDP/DTLS/SCTP webrtc-datachannel", "c=IN IP4 0.0.0.0", "a=mid:2", "a=inactive"};
    EXPECT_EQ(a, want);
    ASSERT_GE(a.size(), 2u);
    EXPECT_TRUE(a[1].starts_with("o=- ") && a[1].ends_with(" 2 IN IP4 127.0.0.1"));
    // Skips the four characters "o=- "; stoull then stops at the space after the number. A value
    // below 2^62 also fits a signed 64-bit integer.
    const uint64_t session = std::stoull(a[1].substr(4));
    EXPECT_LT(session, uint64_t{1} << 62);
}

// Section v0 offers only packetization-mode=0 and cannot be used, v1 is the first that can, and v2
// could be used but comes second. Only v1 may be accepted.
TEST(Sdp, AnswerAcceptsTheFirstUsableVideoSectionOnly) {
    const std::string offer =
        "a=ice-ufrag:u\na=ice-pwd:p\na=fingerprint:SHA-256 aa\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 96\na=mid:v0\na=rtpmap:96 H264/90000\na=fmtp:96 packetization-mode=0\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 97\na=mid:v1\na=rtpmap:97 H264/90000\na=fmtp:97 packetization-mode=1\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 98\na=mid:v2\na=rtpmap:98 H264/90000\na=fmtp:98 packetization-mode=1\n";
    std::string error;
    const auto r = sdp::parse(offer, error);
    ASSERT_TRUE(r) << error;
    // The hash name is matched without regard to case: the offer says SHA-256.
    EXPECT_EQ(r->fingerprint, "AA");
    sdp::Local l = local();
    l.video = sdp::Track{97, 1};
    const std::string text = sdp::answer(l, *r, {});
    EXPECT_NE(text.find("a=group:BUNDLE v1\r\n"), std::string::npos);
    // A refused section is still written in its place, because an answer must have as many m=
    // sections as the offer, in the same order. Port 0 marks the refusal, and mid and format list
    // are those offered.
    EXPECT_NE(text.find("m=video 0 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:v0\r\na=inactive\r\n"),
              std::string::npos);
    EXPECT_NE(text.find("m=video 0 UDP/TLS/RTP/SAVPF 98\r\nc=IN IP4 0.0.0.0\r\na=mid:v2\r\na=inactive\r\n"),
              std::string::npos);
    // Nothing accepted (this side sends audio only): an empty BUNDLE group
    // and no candidates.
    sdp::Local audio_only = local();
    audio_only.audio = sdp::Track{111, 1};
    const std::string none = sdp::answer(audio_only, *r, {});
    EXPECT_NE(none.find("a=group:BUNDLE \r\n"), std::string::npos);
    // local() does supply a host candidate, but candidates are written inside the first accepted
    // section, and here there is none.
    EXPECT_EQ(none.find("a=candidate"), std::string::npos);
    EXPECT_EQ(none.find("end-of-candidates"), std::string::npos);
}

// With receive_only the offer needs no track: it lists fixed payload types, video before audio,
// with mids numbered by position. No msid or ssrc lines appear within the sections, since nothing
// is sent. setup was left unset and comes out as actpass.
TEST(Sdp, ReceiveOnlyOfferHasTheFixedLists) {
    sdp::Local l = local();
    l.receive_only = true;
    // Even with no candidates, the first section still ends with a=end-of-candidates.
    l.candidates = {};
    const auto a = lines(sdp::offer(l, {}));
    const std::vector<std::string> want = {
        "v=0", a[1], "s=-", "t=0 0", "a=group:BUNDLE 0 1", "a=msid-semantic: WMS tavun",
        "m=video 9 UDP/TLS/RTP/SAVPF 102 104 106 108", "c=IN IP4 0.0.0.0", "a=rtcp:9 IN IP4 0.0.0.0",
        "a=ice-ufrag:uF1x", "a=ice-pwd:pwdpwdpwdpwdpwdpwdpwdp", "a=fingerprint:sha-256 AB:CD:EF", "a=setup:actpass",
        "a=mid:0", "a=recvonly", "a=rtcp-mux", "a=rtcp-rsize",
        "a=rtpmap:102 H264/90000", "a=rtcp-fb:102 nack", "a=rtcp-fb:102 nack pli", "a=rtcp-fb:102 ccm fir",
        "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
        "a=rtpmap:104 H264/90000", "a=rtcp-fb:104 nack", "a=rtcp-fb:104 nack pli", "a=rtcp-fb:104 ccm fir",
        "a=fmtp:104 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f",
        "a=rtpmap:106 H264/90000", "a=rtcp-fb:106 nack", "a=rtcp-fb:106 nack pli", "a=rtcp-fb:106 ccm fir",
        "a=fmtp:106 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f",
        "a=rtpmap:108 H264/90000", "a=rtcp-fb:108 nack", "a=rtcp-fb:108 nack pli", "a=rtcp-fb:108 ccm fir",
        "a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=64001f",
        "a=end-of-candidates",
        "m=audio 9 UDP/TLS/RTP/SAVPF 111 0", "c=IN IP4 0.0.0.0", "a=rtcp:9 IN IP4 0.0.0.0", "a=ice-ufrag:uF1x",
        "a=ice-pwd:pwdpwdpwdpwdpwdpwdpwdp", "a=fingerprint:sha-256 AB:CD:EF", "a=setup:actpass", "a=mid:1",
        "a=recvonly", "a=rtcp-mux", "a=rtcp-rsize", "a=rtpmap:111 opus/48000/2",
        "a=fmtp:111 minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1", "a=rtpmap:0 PCMU/8000"};
    EXPECT_EQ(a, want);
    // A sender of audio only: one section with mid 0.
    sdp::Local audio = local();
    // With a track set, only its payload type is offered, so the m= line ends after 111 without
    // the 0 of the receive-only list.
    audio.audio = sdp::Track{111, 5};
    const std::string text = sdp::offer(audio, {});
    EXPECT_NE(text.find("a=group:BUNDLE 0\r\na=msid-semantic: WMS tavun\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"), std::string::npos);
    EXPECT_EQ(text.find("m=video"), std::string::npos);
}

// The priority is type preference * 2^24 + local preference * 256 + 255, with type 126 for host
// and 0 for relay. The local preference starts at 65535 and falls by one per candidate across both
// lists. The third candidate, the first relay, thus gets 65533 * 256 + 255 = 16776703.
TEST(Sdp, CandidatePrioritiesAndIpv6Text) {
    sdp::Local l = local();
    Address six;
    six.v6 = true;
    // Written as 2001:db8::1: the leading zero of 0db8 goes and the run of zero groups shrinks to
    // a double colon.
    six.ip = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    six.port = 9;
    l.candidates = {v4(10, 0, 0, 1, 1000), six};
    l.video = sdp::Track{96, 1};
    const std::string text = sdp::offer(l, {v4(1, 2, 3, 4, 5), v4(5, 6, 7, 8, 9)});
    // The last text runs on into a=end-of-candidates, which proves that nothing follows the fourth
    // candidate.
    for (const char* want : {"a=candidate:1 1 udp 2130706431 10.0.0.1 1000 typ host\r\n",
                             "a=candidate:2 1 udp 2130706175 2001:db8::1 9 typ host\r\n",
                             "a=candidate:3 1 udp 16776703 1.2.3.4 5 typ relay\r\n",
                             "a=candidate:4 1 udp 16776447 5.6.7.8 9 typ relay\r\na=end-of-candidates\r\n"})
        EXPECT_NE(text.find(want), std::string::npos) << want;
}

TEST(Sdp, ParserEdgeCases) {
    std::string error;
    // Missing credentials, then a missing sha-256 fingerprint.
    EXPECT_FALSE(sdp::parse("a=ice-pwd:p\na=fingerprint:sha-256 AA\n", error));
    // One missing credential is enough to fail: the password was given here, only the ufrag was
    // not.
    EXPECT_EQ(error, "SDP: the description has no ice-ufrag / ice-pwd");
    EXPECT_FALSE(sdp::parse("a=ice-ufrag:u\na=ice-pwd:p\na=fingerprint:sha-1 AA\n", error));
    EXPECT_EQ(error, "SDP: the description has no sha-256 fingerprint");

    // sha-256 then sha-1 keeps the sha-256 one; LF, CR LF and trailing
    // spaces parse the same.
    const std::string body =
        "a=ice-ufrag:u\na=ice-pwd:p\na=fingerprint:sha-256 ab:cd\na=fingerprint:sha-1 11\n"
        "a=rtpmap:0 opus/48000/2\n"
        "a=sendonly\n"
        "m=audio 9 RTP 96 abc 300 +97 0\na=rtpmap:96 opus/48000/2\na=rtpmap:+97 L16/8000\na=rtpmap:5\n"
        "a=fmtp:96 StereO=1\n"
        "m=video 0 RTP 100\na=mid:x\na=recvonly\n"
        "m=audio 9 RTP 111\na=inactive\na=rtpmap:111 opus/48000/2\n"
        "a=ice-lite\n";
    // crlf turns each LF of body into CR LF, and spaced puts a space and a tab before it. All
    // three texts must then meet the same expectations.
    std::string crlf, spaced;
    for (char c : body) {
        if (c == '\n') crlf += "\r\n", spaced += " \t\n";
        else crlf += c, spaced += c;
    }
    for (const std::string& text : {body, crlf, spaced}) {
        const auto r = sdp::parse(text, error);
        ASSERT_TRUE(r) << error;
        EXPECT_EQ(r->fingerprint, "AB:CD");
        // The flag belongs to the whole description, although a=ice-lite stands after the last m=
        // line.
        EXPECT_TRUE(r->ice_lite);
        ASSERT_EQ(r->media.size(), 3u);
        const sdp::Media& m = r->media[0];
        // Of "96 abc 300 +97 0", abc is not a number and 300 is out of range, so both are dropped.
        // The sign in +97 is tolerated, in the list and in the rtpmap alike, which leaves 96, 97
        // and 0.
        ASSERT_EQ(m.formats.size(), 3u);
        EXPECT_EQ(m.formats[0].payload_type, 96);
        EXPECT_EQ(m.formats[0].fmtp, "stereo=1");
        EXPECT_EQ(m.formats[1].payload_type, 97);
        EXPECT_EQ(m.formats[1].name, "L16/8000");
        // The rtpmap before the m= line is lost: 0 falls back to PCMU.
        EXPECT_EQ(m.formats[2].name, "PCMU/8000");
        // a=sendonly at session level: every section starts sendonly, so
        // nothing would be sent.
        EXPECT_EQ(m.direction, "sendonly");
        // Type 96 is opus and would otherwise qualify; it is the direction that rules it out.
        EXPECT_FALSE(m.payload_type());
        // Port 0 marks the section as rejected, yet its mid and direction are still read. Its own
        // recvonly replaces the sendonly set at session level.
        EXPECT_TRUE(r->media[1].rejected);
        EXPECT_EQ(r->media[1].mid, "x");
        EXPECT_EQ(r->media[1].direction, "recvonly");
        EXPECT_TRUE(r->media[2].rejected) << "a=inactive";
        // Neither audio section qualifies: the first is sendonly and the other is rejected.
        EXPECT_FALSE(r->payload_type(sdp::Kind::Audio));
        // receive_codecs skips rejected and recvonly sections.
        EXPECT_EQ(r->receive_codecs(sdp::Kind::Audio).size(), 3u);
        EXPECT_TRUE(r->receive_codecs(sdp::Kind::Video).empty());
    }
}


// The entries the reader compares to drop repeated candidates and to find
// each payload type's rtpmap and fmtp, counted by the reader, for offers of
// two sizes: the count grows with the offer in proportion, and what is read
// is what a comparison with every earlier entry gives.
TEST(Sdp, CandidatesAndPayloadTypesCostWorkInProportionToTheOffer) {
    namespace work = tavun::support::work;
    uint64_t spent[2] = {};
    for (int k = 0; k < 2; k++) {
        // The second offer is eight times the first. Linear work grows about 8 times, quadratic
        // work about 64 times, and the final check allows 10.
        const size_t n = k == 0 ? 1000 : 8000;
        std::string text = "v=0\r\na=ice-ufrag:u\r\na=ice-pwd:p\r\na=fingerprint:sha-256 AB\r\nm=video 9 RTP";
        // Payload types 0 to 127 over and over; their rtpmap and fmtp lines
        // come after as many lines for a type the section never lists.
        for (size_t i = 0; i < n; i++) text += " " + std::to_string(i % 128);
        text += "\r\n";
        // A reader that searched all attribute lines for each listed payload type would pass these
        // 2n useless lines n times.
        for (size_t i = 0; i < n; i++) text += "a=rtpmap:200 X/1\r\na=fmtp:200 x=1\r\n";
        for (int pt = 0; pt < 128; pt++)
            text += "a=rtpmap:" + std::to_string(pt) + " h264/" + std::to_string(pt) + "\r\na=rtpmap:" +
                    std::to_string(pt) + " later/1\r\na=fmtp:" + std::to_string(pt) + " Packetization-Mode=1\r\n";
        // n distinct candidates, then each of them again, newest first, and
        // IPv6 ones that differ only in the family.
        auto candidate = [](size_t i, bool v6) {
            // Each i gives its own address: 5000 is 0x1388, so the IPv4 text is 10.0.19.136. In
            // the IPv6 text the decimal digits are read as hex, which still keeps the addresses
            // distinct.
            std::string ip = v6 ? "::a" + std::to_string(i >> 16) + ":" + std::to_string(i & 0xFFFF)
                                : "10.0." + std::to_string((i >> 8) & 0xFF) + "." + std::to_string(i & 0xFF);
            return "a=candidate:1 1 udp 1 " + ip + " " + std::to_string(1000 + (i >> 16)) + " typ host\r\n";
        };
        for (size_t i = 0; i < n; i++) text += candidate(i, false);
        // The condition tests i before lowering it, so the body sees n - 1 down to 0 without the
        // unsigned index wrapping.
        for (size_t i = n; i-- > 0;) text += candidate(i, false);
        for (size_t i = 0; i < n; i += 4) text += candidate(i, true);
        std::string error;
        std::optional<sdp::Remote> r;
        // Only the parse is counted, as the text is built beforehand. The lambda stores its result
        // in r for the checks below.
        spent[k] = work::of(work::SDP_PROBES, [&] { r = sdp::parse(text, error); });
        ASSERT_TRUE(r) << error;
        // The n repeats add nothing; every fourth i adds an IPv6 entry. That makes 1250 candidates
        // for n = 1000 and 10000 for n = 8000.
        ASSERT_EQ(r->candidates.size(), n + n / 4);
        for (size_t i = 0; i < n; i++) {
            EXPECT_FALSE(r->candidates[i].v6);
            EXPECT_EQ(r->candidates[i].ip[2], (i >> 8) & 0xFF);
            EXPECT_EQ(r->candidates[i].ip[3], i & 0xFF);
        }
        for (size_t i = n; i < r->candidates.size(); i++) EXPECT_TRUE(r->candidates[i].v6);
        ASSERT_EQ(r->media.size(), 1u);
        const auto& formats = r->media[0].formats;
        // Repeated payload types in the m= line are kept, unlike repeated candidates. Entry 133 is
        // type 5 again and must carry the same name and fmtp as entry 5.
        ASSERT_EQ(formats.size(), n);
        for (size_t i = 0; i < n; i++) {
            ASSERT_EQ(formats[i].payload_type, i % 128);
            EXPECT_EQ(formats[i].name, "H264/" + std::to_string(i % 128)) << "the first rtpmap of the type";
            EXPECT_EQ(formats[i].fmtp, "packetization-mode=1");
        }
        // The offer holds about 5.25 n entries, so this allows roughly three probes for each.
        // Comparing every new candidate with all earlier ones would take 499500 probes for the
        // first 1000 alone, far over the 16000 allowed.
        EXPECT_LE(spent[k], 16 * n) << n << " entries";
    }
    EXPECT_LE(spent[1], 10 * spent[0]);
}

}  // namespace
