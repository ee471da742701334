// STUN messages: the bytes built against python3's struct, hmac and zlib
// computing the same message, the parser's acceptance rules, integrity,
// addresses and the ICE check helpers.
#include <gtest/gtest.h>

#include <string>

#include "oracle.h"
#include "stream/webrtc/stun.h"

using namespace tavun::webrtc;
using webrtc_test::hex;
using webrtc_test::unhex;

namespace {

// An RFC 5389 message from its type, transaction id and (type, value hex)
// attribute pairs, finished with MESSAGE-INTEGRITY under the key ("-" for
// none) and FINGERPRINT.
const char* kOracle = R"(
import hmac, hashlib, struct, sys, zlib
mtype, tid, key = int(sys.argv[1], 16), bytes.fromhex(sys.argv[2]), sys.argv[3]
body = b''
for pair in sys.argv[4:]:
    t, v = pair.split('=')
    v = bytes.fromhex(v)
    body += struct.pack('!HH', int(t, 16), len(v)) + v + b'\0' * (-len(v) % 4)
def header(n):
    return struct.pack('!HHI', mtype, n, 0x2112A442) + tid
if key != '-':
    mac = hmac.new(key.encode(), header(len(body) + 24) + body, hashlib.sha1).digest()
    body += struct.pack('!HH', 8, 20) + mac
crc = (zlib.crc32(header(len(body) + 8) + body) ^ 0x5354554E) & 0xffffffff
body += struct.pack('!HHI', 0x8028, 4, crc)
print((header(len(body)) + body).hex())
)";

// Arguments for the script are the type, transaction id and key, then one pair per attribute, so
// USERNAME with "abcde" becomes 6=6162636465. Values go without padding; the script adds it.
std::string oracle(uint16_t type, const stun::TransactionId& id, const std::string& key,
                   const std::vector<std::pair<uint16_t, std::string>>& attrs) {
    std::vector<std::string> args = {std::to_string(0) , hex(std::string(id.begin(), id.end())), key};
    char t[8];
    std::snprintf(t, sizeof t, "%x", type);
    args[0] = t;
    for (const auto& [at, v] : attrs) {
        std::snprintf(t, sizeof t, "%x", at);
        args.push_back(std::string(t) + "=" + hex(v));
    }
    const auto out = webrtc_test::run_python(kOracle, args);
    return out.empty() ? std::string() : unhex(out[0]);
}

// The fixed tie breaker lets a test write down its eight bytes, and controlling picks which of the
// two role attributes carries them.
stun::IceParams params(bool controlling) {
    stun::IceParams p;
    p.local_ufrag = "loc1";
    p.local_pwd = "local-password-0123456";
    p.remote_ufrag = "rem9";
    p.remote_pwd = "remote-password-654321";
    p.tie_breaker = 0x0102030405060708ull;
    p.controlling = controlling;
    return p;
}

stun::Address v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
    stun::Address x;
    x.ip[0] = a, x.ip[1] = b, x.ip[2] = c, x.ip[3] = d;
    x.port = port;
    return x;
}

const stun::TransactionId kId = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

TEST(Stun, ChecksMatchAnIndependentEncoder) {
    PY_REQUIRE("zlib");
    const std::string tie("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    const std::string prio("\x6e\xff\xff\xff", 4);
    struct Case {
        bool controlling, nominate;
        std::vector<std::pair<uint16_t, std::string>> attrs;
    };
    // USERNAME puts the receiver's fragment first: the check goes to rem9, so rem9:loc1. Messages
    // are compared byte for byte, so the order of the attributes counts.
    const Case cases[] = {
        {true, false, {{stun::kUsername, "rem9:loc1"}, {stun::kPriority, prio}, {stun::kIceControlling, tie}}},
        {true, true,
         {{stun::kUsername, "rem9:loc1"}, {stun::kPriority, prio}, {stun::kIceControlling, tie}, {stun::kUseCandidate, ""}}},
        // A controlled side asked to nominate still writes ICE-CONTROLLED only.
        {false, true, {{stun::kUsername, "rem9:loc1"}, {stun::kPriority, prio}, {stun::kIceControlled, tie}}},
    };
    for (const Case& c : cases) {
        // The id is random, so it is handed on to the oracle. The check is signed with the remote
        // password, the one the receiver knows as its own.
        const auto [id, bytes] = stun::check_request(params(c.controlling), c.nominate);
        EXPECT_EQ(hex(bytes), hex(oracle(stun::kBindingRequest, id, "remote-password-654321", c.attrs)));
        EXPECT_EQ(bytes.size() % 4, 0u);
        const auto m = stun::Message::parse(bytes);
        ASSERT_TRUE(m);
        EXPECT_TRUE(m->check_integrity("remote-password-654321"));
        EXPECT_FALSE(m->check_integrity("remote-password-65432"));
    }
    const auto a = stun::check_request(params(true), false), b = stun::check_request(params(true), false);
    EXPECT_NE(a.first, b.first) << "transaction ids are random";
}

TEST(Stun, KeylessMessageEndsWithFingerprintOnly) {
    PY_REQUIRE("zlib");
    // USERNAME of 5 bytes: length field 5, three zero bytes of padding.
    const std::string bytes = stun::Builder(stun::kBindingRequest, kId).attr(stun::kUsername, "abcde").finish(std::nullopt);
    EXPECT_EQ(hex(bytes), hex(oracle(stun::kBindingRequest, kId, "-", {{stun::kUsername, "abcde"}})));
    // 20 bytes of header, 12 for USERNAME (4 + 5 + 3 of padding) and 8 for FINGERPRINT.
    EXPECT_EQ(bytes.size(), 20u + 12 + 8);
    // 0x14 is 20: the attributes without the header.
    EXPECT_EQ(hex(bytes.substr(2, 2)), "0014");
    // The attribute's own length stays 5, while the header's length counts the padded 8.
    EXPECT_EQ(hex(bytes.substr(20, 12)), "0006000561626364650000" "00");
    const auto m = stun::Message::parse(bytes);
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->check_integrity("x")) << "no MESSAGE-INTEGRITY";
    EXPECT_EQ(m->attributes().back().type, stun::kFingerprint);
    // finish_plain: the header length only.
    const std::string plain = stun::Builder(stun::kSendIndication, kId).attr(stun::kData, "xyz").finish_plain();
    // 4 bytes of attribute header, 3 of value and 1 of padding.
    EXPECT_EQ(hex(plain.substr(2, 2)), "0008");
    EXPECT_EQ(plain.size(), 28u);
}

TEST(Stun, ParserAcceptsOnlyWellFormedMessages) {
    const std::string base = stun::Builder(stun::kBindingRequest, kId).attr(stun::kUsername, "abcde").finish_plain();
    EXPECT_TRUE(stun::Message::parse(base));
    // DTLS and RTP first bytes, short datagrams, a wrong cookie.
    for (uint8_t first : {0x04, 0x14, 0x3F, 0x80}) {
        // The base starts with 0x00. 0x04, 0x14 and 0x3F also have the top two bits clear, as STUN
        // demands, and are refused all the same, so the parser accepts a narrower range of first
        // bytes than that rule gives.
        std::string d = base;
        d[0] = static_cast<char>(first);
        EXPECT_FALSE(stun::Message::parse(d)) << int(first);
    }
    EXPECT_FALSE(stun::Message::parse(base.substr(0, 19)));
    std::string cookie = base;
    // The magic cookie takes bytes 4 to 7.
    cookie[5] ^= 1;
    EXPECT_FALSE(stun::Message::parse(cookie));
    // Length beyond the datagram.
    EXPECT_FALSE(stun::Message::parse(base.substr(0, base.size() - 1)));
    // An attribute announcing more than the message holds.
    std::string over = base;
    // Byte 23 is the low byte of the attribute's length. 9 bytes are one more than the 8 that
    // follow it.
    over[23] = 9;
    EXPECT_FALSE(stun::Message::parse(over));
    // A last attribute of 5 bytes without its padding.
    std::string unpadded = base.substr(0, base.size() - 3);
    // The header now says 4 + 5 = 9 bytes and the datagram is 29 long, so length and data agree;
    // the parser puts up with missing padding at the very end.
    unpadded[3] = 9;
    auto m = stun::Message::parse(unpadded);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->get(stun::kUsername), "abcde");
    // A 100-byte datagram whose header says length 40: only 60 bytes count.
    std::string big = stun::Builder(stun::kBindingRequest, kId).attr(0x7777, std::string(36, 'q')).finish_plain();
    ASSERT_EQ(big.size(), 60u);
    // Bytes past the announced length, which must be neither kept nor read as attributes.
    big.append(40, '\xee');
    m = stun::Message::parse(big);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->bytes().size(), 60u);
    EXPECT_EQ(m->attributes().size(), 1u);
    EXPECT_FALSE(m->has(stun::kUsername));
}

TEST(Stun, IntegrityOfSixteenBytesIsFalse) {
    // HMAC-SHA1 gives 20 bytes. With 16 the message still parses, and it is left to
    // check_integrity() to refuse the short value.
    std::string b = stun::Builder(stun::kBindingRequest, kId).attr(stun::kMessageIntegrity, std::string(16, 'a')).finish_plain();
    const auto m = stun::Message::parse(b);
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->check_integrity("key"));
}

TEST(Stun, XorAddressesRoundTripAndMatchTheirWireForm) {
    stun::Address six;
    six.v6 = true;
    // Sixteen different bytes, so that one in the wrong place shows. An IPv6 address is masked
    // with the cookie followed by the transaction id, an IPv4 address with the cookie alone.
    for (int i = 0; i < 16; ++i) six.ip[i] = static_cast<uint8_t>(0x20 + i);
    six.port = 40000;
    const stun::Address four = v4(192, 0, 2, 1, 32853);
    const std::string b = stun::Builder(stun::kBindingSuccess, kId)
                              .xor_address(four)
                              .xor_attr(stun::kXorPeerAddress, six)
                              .finish(std::string("k"));
    const auto m = stun::Message::parse(b);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->xor_mapped(), four);
    EXPECT_EQ(m->xor_addr(stun::kXorPeerAddress), six);
    // RFC 5769's IPv4 example: 192.0.2.1:32853 is 0001 a147 e112a643.
    EXPECT_EQ(hex(m->get(stun::kXorMappedAddress).value()), "0001a147e112a643");
    // Unknown family, short values.
    for (const std::string& v : {std::string("\0\3\1\1\1\1\1\1", 8), std::string("\0\1\1\1\1\1\1", 7),
                                 std::string("\0\2\1\1", 4) + std::string(15, '\0'), std::string("\0\1\1", 3)}) {
        // The builder writes these values as they are, well formed or not. An IPv4 value takes 8
        // bytes and an IPv6 one 20; these have family 3, 7 bytes, 19 bytes and 3 bytes.
        const std::string bad = stun::Builder(stun::kBindingSuccess, kId).attr(stun::kXorMappedAddress, v).finish_plain();
        EXPECT_FALSE(stun::Message::parse(bad)->xor_mapped()) << hex(v);
    }
}

TEST(Stun, ErrorCodes) {
    struct Case {
        std::string value;
        std::optional<uint16_t> code;
    };
    // The code is 100 times the low three bits of the third byte plus the fourth: 4 and 0x26 give
    // 438. In the third case 0xfc keeps just its low bits, 4, and so reads as 400.
    const Case cases[] = {{std::string("\0\0\4\1", 4), 401},
                          {std::string("\0\0\4\x26Stale Nonce", 15), 438},
                          {std::string("\0\0\xfc\x00", 4), 400},
                          {std::string("\0\0\4", 3), std::nullopt}};
    for (const Case& c : cases) {
        const std::string b = stun::Builder(stun::kAllocateError, kId).attr(stun::kErrorCode, c.value).finish_plain();
        EXPECT_EQ(stun::Message::parse(b)->error_code(), c.code) << hex(c.value);
    }
    EXPECT_FALSE(stun::Message::parse(stun::Builder(stun::kAllocateError, kId).finish_plain())->error_code());
}

TEST(Stun, AnswersOnlyValidChecks) {
    const stun::IceParams local = params(false);
    // The peer's view: its local is our remote.
    stun::IceParams peer;
    // The names swap sides, and the peer signs with our local password. Its own local_pwd stays
    // unset, since a check is signed with the remote one.
    peer.local_ufrag = local.remote_ufrag;
    peer.remote_ufrag = local.local_ufrag;
    peer.remote_pwd = local.local_pwd;
    peer.controlling = true;
    const stun::Address from = v4(10, 0, 0, 7, 5000);

    const auto [id, check] = stun::check_request(peer, true);
    const auto m = stun::Message::parse(check);
    ASSERT_TRUE(m);
    auto answer = stun::answer_check(local, *m, from, false);
    ASSERT_TRUE(answer);
    // USE-CANDIDATE from the controlling peer is passed on to the caller.
    EXPECT_TRUE(answer->use_candidate);
    const auto r = stun::Message::parse(answer->response);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->message_type(), stun::kBindingSuccess);
    // The transaction id is echoed, which is how the peer matches the answer to its check.
    EXPECT_EQ(r->transaction_id(), id);
    EXPECT_EQ(r->xor_mapped(), from);
    // Both directions of one check use the password of the side that answers.
    EXPECT_TRUE(r->check_integrity(local.local_pwd));

    // relay_only refuses a direct route, accepts a relayed one.
    stun::IceParams relay = local;
    relay.relay_only = true;
    // The last argument says whether the check came over a relay; nothing else differs between the
    // two calls.
    EXPECT_FALSE(stun::answer_check(relay, *m, from, false));
    EXPECT_TRUE(stun::answer_check(relay, *m, from, true));
    // Wrong password.
    stun::IceParams wrong = local;
    // The check was signed with the unchanged password, so its integrity fails and no answer goes
    // back.
    wrong.local_pwd += "x";
    EXPECT_FALSE(stun::answer_check(wrong, *m, from, false));
    // A response is not answered.
    EXPECT_FALSE(stun::answer_check(local, *r, from, false));

    // USERNAME prefix: "loc1x:rem9" is not ours; "loc1:" is.
    for (const auto& [user, answered] : {std::pair<std::string, bool>{"loc1x:rem9", false}, {"loc1:", true},
                                          {"loc1", false}, {"rem9:loc1", false}}) {
        // Signed correctly each time, so the USERNAME alone decides. The local fragment must be
        // followed by a colon; what comes after it is not compared, so "loc1:" with nothing behind
        // it is answered.
        const std::string b = stun::Builder(stun::kBindingRequest, kId).attr(stun::kUsername, user).finish(local.local_pwd);
        const auto x = stun::Message::parse(b);
        ASSERT_TRUE(x);
        const auto a = stun::answer_check(local, *x, from, false);
        EXPECT_EQ(a.has_value(), answered) << user;
        if (a) {
            // These requests carry no USE-CANDIDATE, so they do not nominate.
            EXPECT_FALSE(a->use_candidate);
        }
    }
}

}  // namespace
