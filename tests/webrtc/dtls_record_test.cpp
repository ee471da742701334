// DTLS records: epoch-1 records checked against python3-cryptography's
// AES-GCM, datagrams of several records, the handshake header and the
// reassembly of fragmented, reordered and repeated handshake messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oracle.h"
#include "stream/webrtc/dtls_record.h"

using namespace tavun::webrtc;
using webrtc_test::hex;
using webrtc_test::unhex;

namespace {

// Drives the record layer in both directions and feeds its output, whole or damaged, back to the
// parser. One RecordLayer seals with the key and salt below and a second one opens with the same
// pair, so the tests control when a key is installed and when the epoch changes. The handshake
// tests work one level up: fragment builds raw handshake bytes, and a single Reassembly carries
// its state from call to call, so the order of those calls matters.
const std::string kKey = unhex("000102030405060708090a0b0c0d0e0f"), kSalt = unhex("a0a1a2a3");

TEST(DtlsRecord, SealedRecordsOpenWithAnIndependentGcm) {
    PY_REQUIRE("cryptography");
    dtls::RecordLayer w;
    const std::string plain0 = w.seal(dtls::kHandshake, "hello");
    EXPECT_EQ(hex(plain0), "16fefd" "0000" "000000000000" "0005" + hex("hello"));
    w.set_write(kKey, kSalt);
    w.set_write_epoch(1);
    (void)w.seal(dtls::kHandshake, "first at epoch 1");
    // Sequence numbers start again at 0 with the new epoch: the record before took 0, so this one
    // carries 1.
    const std::string rec = w.seal(23, "application data");
    // 13 bytes of header, 16 of text, then 24 of overhead: the 8-byte explicit nonce and the
    // 16-byte GCM tag.
    ASSERT_EQ(rec.size(), 13u + 16 + 24);
    EXPECT_EQ(hex(rec.substr(3, 8)), "0001000000000001");
    EXPECT_EQ(rec.substr(13, 8), rec.substr(3, 8)) << "the explicit nonce is the record's own sequence";
    // The nonce is the 4-byte salt plus the 8 explicit bytes. The additional data holds epoch and
    // sequence, type, version and the length of the plaintext, so the 24 bytes of overhead are
    // subtracted first.
    const auto out = webrtc_test::run_python(R"(
import sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key, salt, rec = (bytes.fromhex(a) for a in sys.argv[1:4])
frag = rec[13:]
aad = rec[3:11] + rec[0:1] + b'\xfe\xfd' + (len(frag) - 24).to_bytes(2, 'big')
print(AESGCM(key).decrypt(salt + frag[:8], frag[8:], aad).hex())
)", {hex(kKey), hex(kSalt), hex(rec)});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(unhex(out[0]), "application data");

    dtls::RecordLayer r;
    EXPECT_TRUE(dtls::parse_records(rec, r).empty()) << "no read key yet";
    r.set_read(kKey, kSalt);
    const auto got = dtls::parse_records(rec, r);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].epoch, 1);
    EXPECT_EQ(got[0].type, 23);
    EXPECT_EQ(got[0].payload, "application data");
}

TEST(DtlsRecord, DatagramsOfSeveralRecords) {
    dtls::RecordLayer w;
    const std::string a = w.seal(dtls::kHandshake, "one"), b = w.seal(dtls::kAlert, "\x02\x28");
    w.set_write(kKey, kSalt);
    w.set_write_epoch(1);
    std::string bad = w.seal(dtls::kHandshake, "tampered");
    // The last byte belongs to the GCM tag, so the record keeps its framing and fails only when it
    // is opened.
    bad.back() ^= 1;
    const std::string good = w.seal(dtls::kHandshake, "fine");
    std::string other_epoch = a;
    other_epoch[4] = 2;
    dtls::RecordLayer r;
    r.set_read(kKey, kSalt);
    const auto got = dtls::parse_records(a + bad + other_epoch + b + good + a.substr(0, a.size() - 1), r);
    // Of six records, the tampered one, the one at epoch 2 and the one cut short at the end are
    // dropped without stopping the parser from reaching the good ones after them.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].payload, "one");
    EXPECT_EQ(got[1].type, dtls::kAlert);
    EXPECT_EQ(got[2].payload, "fine");
    EXPECT_TRUE(dtls::parse_records(a.substr(0, 12), r).empty());
    // Epoch 1 with fewer than 24 fragment bytes is dropped.
    std::string tiny = a;
    tiny[4] = 1;
    EXPECT_TRUE(dtls::parse_records(tiny, r).empty());

    for (const auto& [first, want] : {std::pair<int, bool>{19, false}, {20, true}, {23, true}, {63, true}, {64, false}, {0, false}})
        EXPECT_EQ(dtls::is_dtls(std::string(1, static_cast<char>(first))), want) << first;
    EXPECT_FALSE(dtls::is_dtls(""));
    EXPECT_EQ(hex(dtls::handshake_header(1, 2, 0x010203)), "01010203" "0002" "000000" "010203");
}

// A fragment of message `seq` (type 2, length `length`) at `offset`.
std::string fragment(uint16_t seq, uint32_t length, uint32_t offset, const std::string& bytes, uint8_t type = 2) {
    std::string f = dtls::handshake_header(type, seq, length);
    // Bytes 6 to 8 hold the fragment offset and 9 to 11 the fragment length; handshake_header
    // filled them in for an unfragmented message, so both are overwritten.
    f[6] = static_cast<char>(offset >> 16), f[7] = static_cast<char>(offset >> 8), f[8] = static_cast<char>(offset);
    f[9] = static_cast<char>(bytes.size() >> 16), f[10] = static_cast<char>(bytes.size() >> 8),
    f[11] = static_cast<char>(bytes.size());
    return f + bytes;
}

TEST(DtlsRecord, ReassemblesFragments) {
    dtls::Reassembly st;
    // Three fragments in the order 2, 0, 1; a repeat; a wrong length.
    EXPECT_TRUE(dtls::reassemble(st, fragment(1, 9, 6, "ghi")).empty());
    EXPECT_EQ(st.next, 1) << "the first fragment fixes the numbering";
    EXPECT_TRUE(dtls::reassemble(st, fragment(1, 9, 0, "abc") + fragment(1, 9, 0, "abc")).empty());
    // The first fragment set the length to 9, so one that claims 10 is ignored; had XYZ been
    // stored, the message below would not read abcdefghi.
    EXPECT_TRUE(dtls::reassemble(st, fragment(1, 10, 3, "XYZ")).empty());
    auto got = dtls::reassemble(st, fragment(1, 9, 3, "def") + fragment(2, 0, 0, "", 14));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (dtls::Message{1, 2, "abcdefghi"}));
    EXPECT_EQ(got[1], (dtls::Message{2, 14, ""})) << "an empty message is complete at once";
    // Old sequences: one marker per fragment, before what the call completes.
    got = dtls::reassemble(st, fragment(1, 9, 0, "abc") + fragment(0, 9, 0, "abc") + fragment(3, 1, 0, "z"));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], (dtls::Message{1, 0, ""}));
    EXPECT_EQ(got[1], (dtls::Message{0, 0, ""}));
    EXPECT_EQ(got[2], (dtls::Message{3, 2, "z"}));
    // A fragment past its message or its record ends the call; earlier
    // stored fragments wait for the next call.
    EXPECT_TRUE(dtls::reassemble(st, fragment(4, 2, 0, "q") + fragment(4, 2, 1, "rs")).empty());
    // The 13-byte prefix is a 12-byte header and its one byte of body, so the datagram holds the
    // same fragment twice. Sequence 4 is not old until the call delivers it, hence one message and
    // no marker.
    got = dtls::reassemble(st, fragment(4, 2, 1, "r").substr(0, 13) + fragment(4, 2, 1, "r"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body, "qr");
    std::string cut = fragment(5, 4, 0, "abcd");
    EXPECT_TRUE(dtls::reassemble(st, cut.substr(0, cut.size() - 1)).empty());
    EXPECT_TRUE(dtls::reassemble(st, "short").empty());
    // Bounds: a huge announced length or a sequence far ahead is not stored.
    EXPECT_TRUE(dtls::reassemble(st, fragment(5, dtls::kMaxMessageLength + 1, 0, "x")).empty());
    EXPECT_TRUE(dtls::reassemble(st, fragment(5 + dtls::kMaxPendingAhead, 1, 0, "x")).empty());
    // Nothing is left over from the delivered messages, the cut fragment or the two that were out
    // of bounds.
    EXPECT_TRUE(st.pending.empty());
    // A server starting at 0 (no cookie exchange).
    dtls::Reassembly fresh;
    got = dtls::reassemble(fresh, fragment(0, 2, 0, "hi"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].sequence, 0);
}

}  // namespace
