// SRTP and SRTCP: RFC 3711's key derivation and keystream vectors, packets
// cross-checked with an independent protector in python3 (the cryptography
// package's AES-CTR and the standard hmac), rollover counters, tampering and
// replays.
#include <gtest/gtest.h>

#include <string>

#include "oracle.h"
#include "stream/webrtc/srtp.h"

using namespace tavun::webrtc;
using webrtc_test::hex;
using webrtc_test::unhex;

namespace {

// RFC 3711 appendix B.3.
const std::string kMasterKey = unhex("e13e0484609dadb8701888a725ca3713");
const std::string kMasterSalt = unhex("0ec675ad498afeebb6960b3aabe6");

// Labels 0, 1 and 2 give the cipher key, the authentication key and the salt. The last argument of
// derive() picks these for RTP and, when true, labels 3 to 5 for RTCP.
TEST(Srtp, KeyDerivationMatchesRfc3711) {
    const srtp::SessionKeys k = srtp::SessionKeys::derive(kMasterKey, kMasterSalt, false);
    EXPECT_EQ(hex(srtp::kdf(kMasterKey, kMasterSalt, 0, 16)), "c617d7d9a8c66b8fb01db5818865570e");
    EXPECT_EQ(hex(k.salt), "30cbbc08863d8c85d49db34a9ae1");
    EXPECT_EQ(hex(k.authentication), "cebe321f6ff7716b6fd4ab49af256a156d38baa4");
    // The derivation's keystream continues past the first block.
    EXPECT_EQ(srtp::kdf(kMasterKey, kMasterSalt, 1, 20).substr(0, 14), srtp::kdf(kMasterKey, kMasterSalt, 1, 14));
}

// An RTP packet: version 2, sequence, SSRC, payload.
std::string rtp(uint16_t seq, uint32_t ssrc, const std::string& payload, uint8_t b0 = 0x80) {
    // 0x80 is version 2 with no extension and no CSRCs; tests pass another b0 to change these. The
    // second byte is payload type 96 without the marker, and the timestamp is fixed at 3000.
    std::string p = {static_cast<char>(b0), '\x60', static_cast<char>(seq >> 8), static_cast<char>(seq),
                     '\0', '\0', '\x0b', '\xb8'};
    for (int i = 3; i >= 0; --i) p += static_cast<char>(ssrc >> (8 * i));
    return p + payload;
}

// Independent protector: mode rtp|rtcp, master key, master salt, packet,
// then the rollover counter (rtp) or index (rtcp).
const char* kOracle = R"(
import hmac, hashlib, struct, sys
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
def ctr(key, iv, data):
    e = Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()
    return e.update(data) + e.finalize()
def kdf(mk, ms, label, n):
    x = bytearray(ms); x[7] ^= label
    return ctr(mk, bytes(x) + b'\0\0', b'\0' * n)
mode, mk, ms, pkt, n = sys.argv[1], bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3]), bytes.fromhex(sys.argv[4]), int(sys.argv[5])
base = 0 if mode == 'rtp' else 3
ek, ak, salt = kdf(mk, ms, base, 16), kdf(mk, ms, base + 1, 20), kdf(mk, ms, base + 2, 14)
def iv(ssrc, index):
    v = int.from_bytes(salt + b'\0\0', 'big') ^ (ssrc << 64) ^ (index << 16)
    return v.to_bytes(16, 'big')
if mode == 'rtp':
    cc = pkt[0] & 15; h = 12 + 4 * cc
    if pkt[0] & 0x10: h += 4 + 4 * struct.unpack('!H', pkt[h + 2:h + 4])[0]
    seq, ssrc = struct.unpack('!H', pkt[2:4])[0], struct.unpack('!I', pkt[8:12])[0]
    out = pkt[:h] + ctr(ek, iv(ssrc, (n << 16) | seq), pkt[h:])
    out += hmac.new(ak, out + struct.pack('!I', n), hashlib.sha1).digest()[:10]
else:
    ssrc = struct.unpack('!I', pkt[4:8])[0]
    out = pkt[:8] + ctr(ek, iv(ssrc, n), pkt[8:]) + struct.pack('!I', n | 0x80000000)
    out += hmac.new(ak, out, hashlib.sha1).digest()[:10]
print(out.hex())
)";

// Uses the same master pair as the tests. When Python prints nothing the result is empty, so the
// comparison in the test fails rather than the index below running off the list.
std::string oracle(const char* mode, const std::string& packet, uint32_t n) {
    const auto out = webrtc_test::run_python(kOracle, {mode, hex(kMasterKey), hex(kMasterSalt), hex(packet), std::to_string(n)});
    return out.empty() ? std::string() : unhex(out[0]);
}

TEST(Srtp, RtpMatchesAnIndependentProtectorAcrossARollover) {
    PY_REQUIRE("cryptography");
    srtp::Sender sender(kMasterKey, kMasterSalt);
    srtp::RtpReceiver receiver(kMasterKey, kMasterSalt);
    // Sequence 65534, 65535, 0, 1: rollover counters 0, 0, 1, 1.
    const std::pair<uint16_t, uint32_t> steps[] = {{65534, 0}, {65535, 0}, {0, 1}, {1, 1}};
    // Neither side is told the rollover counter: each has to infer it from the step from 65535 to
    // 0. The oracle gets it as an argument.
    for (const auto& [seq, roc] : steps) {
        const std::string plain = rtp(seq, 0xcafebabe, "payload of packet " + std::to_string(seq) + std::string(20, 'z'));
        const auto sealed = sender.protect_rtp(plain);
        ASSERT_TRUE(sealed);
        // The tag takes 10 bytes. The rollover counter goes into it but is not sent.
        EXPECT_EQ(sealed->size(), plain.size() + 10);
        EXPECT_EQ(hex(*sealed), hex(oracle("rtp", plain, roc))) << seq;
        const auto opened = receiver.unprotect(*sealed);
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->packet, plain);
        EXPECT_EQ(opened->index, (uint64_t{roc} << 16) | seq);
    }
    // CSRCs and a header extension stay in the clear.
    std::string ext = rtp(7, 1, "");
    ext[0] = static_cast<char>(0x91);
    // One CSRC, then an extension whose length field says one word, "abcd". Encryption starts
    // after 12 + 4 + 4 + 4 = 24 bytes, at "secret payload".
    ext += std::string("\0\0\0\0", 4) + std::string("\xbe\xde\x00\x01", 4) + "abcd" + "secret payload";
    // SSRC 1 is new to the sender and starts at rollover counter 0, although the other stream has
    // already reached 1: the counters are kept per SSRC.
    EXPECT_EQ(hex(sender.protect_rtp(ext).value()), hex(oracle("rtp", ext, 0)));
}

TEST(Srtp, RtpRefusesMalformedPackets) {
    srtp::Sender sender(kMasterKey, kMasterSalt);
    // One byte short of the fixed 12-byte header.
    EXPECT_FALSE(sender.protect_rtp(rtp(1, 1, "").substr(0, 11)));
    EXPECT_FALSE(sender.protect_rtp(rtp(1, 1, "xx", 0x40)));
    EXPECT_FALSE(sender.protect_rtp(rtp(1, 1, "xx", 0xC0)));
    EXPECT_FALSE(sender.protect_rtp(rtp(1, 1, "xxxx", 0x82))) << "two CSRCs do not fit";
    EXPECT_FALSE(sender.protect_rtp(rtp(1, 1, "ab", 0x90))) << "extension header beyond the packet";
    // The length field announces two words, 8 bytes, and 4 follow.
    EXPECT_FALSE(sender.protect_rtp(rtp(1, 1, std::string("\xbe\xde\x00\x02", 4) + "abcd", 0x90)));
    EXPECT_TRUE(sender.protect_rtp(rtp(1, 1, "")));
    srtp::RtpReceiver receiver(kMasterKey, kMasterSalt);
    // The least is a 12-byte header and a 10-byte tag, 22 bytes.
    EXPECT_FALSE(receiver.unprotect(std::string(21, '\x80')));
    // The extension must fit before the tag.
    const auto sealed = sender.protect_rtp(rtp(2, 1, std::string("\xbe\xde\x00\x00", 4), 0x90));
    ASSERT_TRUE(sealed);
    // 12 bytes of header, 4 of an extension without words, and the tag: the payload is empty, and
    // the extension ends exactly where the tag begins.
    EXPECT_TRUE(receiver.unprotect(*sealed));
}

TEST(Srtp, TamperingAndOldRolloversLeaveTheReceiverAlone) {
    srtp::RtpReceiver wrapped(kMasterKey, kMasterSalt);
    srtp::Sender s2(kMasterKey, kMasterSalt);
    std::string late;
    // A 32-bit counter, so that the cast yields 65534, 65535, 0, 1 and 2. The second is sealed in
    // its turn but held back in late.
    for (uint32_t i = 65534; i <= 65536 + 2; ++i) {
        const auto s = s2.protect_rtp(rtp(static_cast<uint16_t>(i), 9, "data"));
        if (i == 65535) late = *s;
        else ASSERT_TRUE(wrapped.unprotect(*s));
    }
    // Seen 2 with ROC 1: 65535 decrypts with ROC 0 and changes nothing.
    const auto old = wrapped.unprotect(late);
    ASSERT_TRUE(old);
    EXPECT_EQ(old->index, 65535u);
    EXPECT_EQ(old->packet, rtp(65535, 9, "data"));
    const auto next = s2.protect_rtp(rtp(3, 9, "data"));
    // Sequence 3 still counts under rollover 1, so the late packet did not take the receiver's
    // state back.
    EXPECT_EQ(wrapped.unprotect(*next)->index, 65536u + 3);

    // One changed byte anywhere: refused, and the rollover state is the same.
    const auto good = s2.protect_rtp(rtp(4, 9, "data"));
    // Covers the header, the ciphertext and the tag. A changed sequence byte makes the receiver
    // guess another index, and that guess must not be kept when the tag fails.
    for (size_t i = 0; i < good->size(); ++i) {
        std::string bad = *good;
        bad[i] ^= 0x01;
        EXPECT_FALSE(wrapped.unprotect(bad)) << i;
    }
    // The intact packet still opens, so none of the refused copies marked its index as seen or
    // moved the counter.
    EXPECT_EQ(wrapped.unprotect(*good)->index, 65536u + 4);
}

TEST(Srtcp, MatchesAnIndependentProtectorAndRefusesReplays) {
    PY_REQUIRE("cryptography");
    srtp::Sender sender(kMasterKey, kMasterSalt);
    srtp::RtcpReceiver receiver(kMasterKey, kMasterSalt);
    const std::string rr = unhex("81c90007deadbeef") + "report block bytes......";
    for (uint32_t i = 0; i < 3; ++i) {
        const auto sealed = sender.protect_rtcp(rr);
        ASSERT_TRUE(sealed);
        // 4 bytes for the index with its E bit and 10 for the tag.
        EXPECT_EQ(sealed->size(), rr.size() + 14);
        // The sender's index starts at 0 and grows by one per packet, so the same report seals
        // differently each time.
        EXPECT_EQ(hex(*sealed), hex(oracle("rtcp", rr, i)));
        EXPECT_EQ(receiver.unprotect(*sealed), rr);
        EXPECT_FALSE(receiver.unprotect(*sealed)) << "a replay";
        std::string bad = *sealed;
        bad[9] ^= 4;
        EXPECT_FALSE(receiver.unprotect(bad));
    }
    // The first 8 bytes stay in the clear and must be there; a sealed packet needs at least 8 + 4
    // + 10 = 22.
    EXPECT_FALSE(sender.protect_rtcp(rr.substr(0, 7)));
    EXPECT_FALSE(receiver.unprotect(std::string(21, '\0')));
}

// An SRTCP packet with E = 0 and the given index, tagged by hand.
std::string clear_srtcp(const std::string& rtcp, uint32_t index) {
    const srtp::SessionKeys k = srtp::SessionKeys::derive(kMasterKey, kMasterSalt, true);
    std::string out = rtcp;
    // Big-endian, and the top bit of this word is the E flag, so an index below 2^31 leaves it
    // clear.
    for (int i = 3; i >= 0; --i) out += static_cast<char>(index >> (8 * i));
    return out + srtp::auth_tag(k.authentication, out);
}

TEST(Srtcp, ClearPacketsAndTheReplayFloor) {
    srtp::RtcpReceiver receiver(kMasterKey, kMasterSalt);
    const std::string rtcp = unhex("80c80006000000010203040506070809");
    EXPECT_EQ(receiver.unprotect(clear_srtcp(rtcp, 5)), rtcp) << "E = 0 copies the payload";
    // Far ahead, then many more: indices below (highest - window) are
    // refused for good, whether or not they were ever seen.
    for (uint32_t i = 10000; i < 10000 + 5000; ++i) ASSERT_TRUE(receiver.unprotect(clear_srtcp(rtcp, i)));
    EXPECT_FALSE(receiver.unprotect(clear_srtcp(rtcp, 5)));
    EXPECT_FALSE(receiver.unprotect(clear_srtcp(rtcp, 10000))) << "seen, then pruned";
    EXPECT_FALSE(receiver.unprotect(clear_srtcp(rtcp, 14999 - srtp::kRtcpReplayWindow - 1)));
    EXPECT_TRUE(receiver.unprotect(clear_srtcp(rtcp, 20000)));
    // With 20000 the highest, the floor itself is still inside the window and was not used before,
    // so it opens; one lower is refused.
    EXPECT_TRUE(receiver.unprotect(clear_srtcp(rtcp, 20000 - srtp::kRtcpReplayWindow)));
    EXPECT_FALSE(receiver.unprotect(clear_srtcp(rtcp, 20000 - srtp::kRtcpReplayWindow - 1)));
}

}  // namespace
