// The receiving side's jitter buffer (arrival-order tables, gap give-up,
// NACK lists), the RTP header reader, the RTP clock and the H.264
// depacketiser, fed both by hand-made packets and by the sending side's own
// packetiser.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stream/h264.h"
#include "stream/webrtc/recv.h"
#include "stream/webrtc/rtp.h"

using namespace tavun;
using namespace tavun::webrtc;
using recv::Entry;
using recv::Instant;
using recv::JitterBuffer;
using stream::receive::Es;
using std::chrono::milliseconds;

namespace {

// The clock's epoch serves as a fixed start and every time handed to the buffer is an offset from
// it, so hold times are exact and no test sleeps or reads the real clock.
const Instant T0{};

// A packet whose payload is its index in text, so pops are easy to read.
std::string tagged(uint64_t i) { return "p" + std::to_string(i); }

// The popped entries as "p<i>" and "gap".
std::string show(const std::vector<Entry>& es) {
    // A pop that hands out nothing gives an empty string, which is how the tables below write
    // "nothing ready yet". One gap entry prints one "gap", however many indexes it stands for.
    std::string s;
    for (const Entry& e : es) s += (s.empty() ? "" : " ") + (e.gap ? std::string("gap") : e.packet);
    return s;
}

TEST(JitterBuffer, ArrivalOrderTables) {
    // Each step inserts the listed indexes at `at` ms, then pops.
    struct Step {
        // Counted from T0, not from the previous step, so the steps of a case must be in rising
        // order.
        int at;
        std::vector<uint64_t> insert;
        std::string popped;
    };
    struct Case {
        const char* name;
        int hold;
        std::vector<Step> steps;
    };
    // The hold's boundary is inclusive: with a hold of 250, the pop at 0 hands out p1 and first
    // sees 2 missing, the pop at 249 still waits, and the pop at 250 gives up. In "two gaps in one
    // pop" the gap before 6 is seen only once p3 has gone out at 80, so it lasts until 160, and
    // the two indexes 4 and 5 come out as a single gap.
    const Case cases[] = {
        {"in order", 250, {{0, {1, 2, 3}, "p1 p2 p3"}}},
        {"1 3 2 within the hold", 250, {{0, {1, 3}, "p1"}, {100, {}, ""}, {200, {2}, "p2 p3"}}},
        {"2 never comes (video)", 250, {{0, {1, 3}, "p1"}, {249, {}, ""}, {250, {}, "gap p3"}}},
        {"2 never comes (audio)", 80, {{0, {1, 3}, "p1"}, {79, {}, ""}, {80, {}, "gap p3"}}},
        // The hold counts from when the gap was first seen, not from the
        // first packet behind it.
        {"hold from the first pop that saw the gap", 250, {{0, {1}, "p1"}, {100, {3}, ""}, {349, {}, ""}, {350, {}, "gap p3"}}},
        {"late packet after its gap was given up", 80, {{0, {1, 3}, "p1"}, {80, {}, "gap p3"}, {90, {2, 4}, "p4"}}},
        {"duplicate replaces", 250, {{0, {5, 7, 7}, "p5"}, {10, {6}, "p6 p7"}}},
        {"two gaps in one pop", 80, {{0, {1, 3, 6}, "p1"}, {80, {}, "gap p3"}, {160, {}, "gap p6"}}},
        {"first packet sets the start", 250, {{0, {100, 99}, "p100"}}},
    };
    for (const Case& c : cases) {
        // A new buffer for each case, because the next expected index and the running hold would
        // otherwise carry over.
        JitterBuffer jb{milliseconds(c.hold)};
        for (const Step& s : c.steps) {
            // Inserting takes no time argument; only the pop that follows can start or end a hold.
            for (uint64_t i : s.insert) jb.insert(i, tagged(i));
            EXPECT_EQ(show(jb.pop(T0 + milliseconds(s.at))), s.popped) << c.name << " at " << s.at;
        }
    }
}

// Until a first packet sets the start index there is no next index to wait for, so an empty buffer
// reports neither packets nor missing indexes.
TEST(JitterBuffer, NothingBeforeTheFirstPacket) {
    JitterBuffer jb{milliseconds(250)};
    EXPECT_TRUE(jb.pop(T0).empty());
    EXPECT_TRUE(jb.missing(T0).empty());
    EXPECT_FALSE(jb.started());
}

TEST(JitterBuffer, TooManyWaitingGivesTheGapUpAtOnce) {
    JitterBuffer jb{milliseconds(250)};
    jb.insert(0, tagged(0));
    EXPECT_EQ(show(jb.pop(T0)), "p0");
    // Index 1 stays missing while exactly kMaxWaiting packets, from index 2 on, queue up behind
    // it. That is the limit itself and does not yet force the gap.
    for (uint64_t i = 2; i < 2 + JitterBuffer::kMaxWaiting; ++i) jb.insert(i, tagged(i));
    EXPECT_TRUE(jb.pop(T0).empty()) << "600 waiting still wait";
    jb.insert(2 + JitterBuffer::kMaxWaiting, "last");
    // Still T0, so no hold time has passed: the count alone ends the wait. The result is one gap,
    // the kMaxWaiting packets and "last", hence kMaxWaiting + 2 entries.
    const auto out = jb.pop(T0);
    ASSERT_EQ(out.size(), JitterBuffer::kMaxWaiting + 2);
    EXPECT_TRUE(out[0].gap);
    EXPECT_EQ(out[1].packet, "p2");
    EXPECT_EQ(out.back().packet, "last");
    EXPECT_EQ(jb.waiting(), 0u);
}

TEST(JitterBuffer, MissingLists) {
    JitterBuffer jb{milliseconds(250)};
    jb.insert(10, tagged(10));
    jb.insert(14, tagged(14));
    // Handing out p10 moves the next expected index to 11, where the missing list starts.
    jb.pop(T0);
    EXPECT_EQ(jb.missing(T0), (std::vector<uint64_t>{11, 12, 13}));
    EXPECT_TRUE(jb.missing(T0 + milliseconds(100)).empty()) << "asked again only after more than 100 ms";
    jb.insert(12, tagged(12));
    // 12 has arrived and drops out of the list; 11 and 13 were last asked for at 0 ms, so at 101
    // ms they are due again.
    EXPECT_EQ(jb.missing(T0 + milliseconds(101)), (std::vector<uint64_t>{11, 13}));
    // A far-ahead packet: only 256 indexes past `next` are listed.
    jb.insert(1000, tagged(1000));
    // The 250 ms hold is over by now, but only a pop gives a gap up. None has run since T0, so 11
    // is still the next index and the window is 11 to 266.
    const auto far = jb.missing(T0 + milliseconds(300));
    ASSERT_FALSE(far.empty());
    EXPECT_EQ(far.front(), 11u);
    EXPECT_EQ(far.back(), 11u + 255u);
    EXPECT_EQ(far.size(), 256u - 2u);  // 12 and 14 are there
}

TEST(JitterBuffer, GivenUpIndexesAreForgotten) {
    JitterBuffer jb{milliseconds(80)};
    jb.insert(1, tagged(1));
    jb.insert(3, tagged(3));
    jb.pop(T0);
    EXPECT_EQ(jb.missing(T0), (std::vector<uint64_t>{2}));
    // This pop moves the next index past 2 and 3 to 4, so the list below can no longer contain 2.
    EXPECT_EQ(show(jb.pop(T0 + milliseconds(80))), "gap p3");
    jb.insert(5, tagged(5));
    // 2 lies below `next` now; 4 is new and listed at once.
    EXPECT_EQ(jb.missing(T0 + milliseconds(81)), (std::vector<uint64_t>{4}));
}

// ---- RTP header -----------------------------------------------------------------

std::string header(uint8_t b0, uint8_t b1, uint16_t seq, uint32_t ts, uint32_t ssrc) {
    // Builds the fixed 12-byte RTP header, with b0 and b1 passed raw so that a case can set any
    // version, flag or count bits. Multi-byte fields go out high byte first; each cast to char
    // keeps just the low 8 bits.
    std::string h;
    h += char(b0), h += char(b1), h += char(seq >> 8), h += char(seq);
    for (uint32_t v : {ts, ssrc})
        for (int s = 24; s >= 0; s -= 8) h += char(v >> s);
    return h;
}

TEST(RtpHeader, Reading) {
    struct Case {
        const char* name;
        std::string packet;
        bool ok;
        std::string payload;
    };
    const std::string h = header(0x80, 0xE6, 7, 0x01020304, 0xAABBCCDD);
    // In the first byte, 0x80 is version 2, the low four bits count CSRCs of 4 bytes each (0x82
    // means 8 bytes to skip), 0x10 announces an extension and 0x20 padding. The extension's length
    // is in 4-byte words, so 1 skips "wxyz". The last padding byte counts itself: 3 removes three
    // bytes and leaves "pl", while 32 or 255 in a 13-byte packet is refused. Strings holding NUL
    // bytes need their explicit length, or they would end at the first one.
    const Case cases[] = {
        {"plain", h + "abc", true, "abc"},
        {"short", h.substr(0, 11), false, ""},
        {"version 1", header(0x40, 0x66, 1, 1, 1) + "x", false, ""},
        {"two CSRCs", header(0x82, 0x66, 1, 1, 1) + std::string(8, 'c') + "pl", true, "pl"},
        {"CSRCs past the end", header(0x82, 0x66, 1, 1, 1) + "abc", false, ""},
        {"extension of one word", header(0x90, 0x66, 1, 1, 1) + std::string("\xBE\xDE\0\1", 4) + "wxyz" + "pl", true, "pl"},
        {"extension header cut", header(0x90, 0x66, 1, 1, 1) + "ab", false, ""},
        {"extension longer than the packet", header(0x90, 0x66, 1, 1, 1) + std::string("\xBE\xDE\0\5", 4) + "ab", false, ""},
        {"padding", header(0xA0, 0x66, 1, 1, 1) + "pl" + std::string("\0\0\3", 3), true, "pl"},
        {"padding eats the header", header(0xA0, 0x66, 1, 1, 1) + std::string("\x20", 1), false, ""},
        {"padding past the packet", header(0xA0, 0x66, 1, 1, 1) + std::string("\xff", 1), false, ""},
    };
    for (const Case& c : cases) {
        const auto v = recv::read_rtp(c.packet);
        ASSERT_EQ(v.has_value(), c.ok) << c.name;
        if (v) {
            EXPECT_EQ(v->payload, c.payload) << c.name;
        }
    }
    // A bare header with no payload is readable too. Its second byte, 0xE6, splits into the marker
    // bit 0x80 and payload type 0x66.
    const auto v = recv::read_rtp(h);
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->marker);
    EXPECT_EQ(v->payload_type, 0x66);
    EXPECT_EQ(v->sequence, 7);
    EXPECT_EQ(v->timestamp, 0x01020304u);
    EXPECT_EQ(v->ssrc, 0xAABBCCDDu);
}

TEST(RtpClock, ConvertsAndUnwraps) {
    recv::RtpClock c(90000);
    // The first call ties tick 1000 to 500 ms. Later calls measure from that pair and ignore their
    // second argument, as the 9999 and 0 below show.
    EXPECT_EQ(c.convert(1000, 500), 500);
    EXPECT_EQ(c.convert(4000, 9999), 533) << "the base stays; 3000 ticks are 33 ms";
    EXPECT_EQ(c.convert(1000, 0), 500) << "backwards";
    recv::RtpClock w(90000);
    EXPECT_EQ(w.convert(0xFFFFFF00u, 0), 0);
    // The sum overflows 32 bits and comes out as a small number. The clock must read it as 90000
    // ticks forward, which is one second, rather than as a large step back.
    EXPECT_EQ(w.convert(0xFFFFFF00u + 90000u, 0), 1000) << "past the wrap";
    recv::RtpClock a(48000);
    a.convert(0, 0);
    EXPECT_EQ(a.convert(960, 0), 20);
    EXPECT_EQ(a.convert(0, 0), 0);
    // The unsigned subtraction gives 2^32 - 47, which must be read as 47 ticks before the base.
    // Rounding down would give -1.
    EXPECT_EQ(a.convert(0u - 47u, 0), 0) << "truncation toward zero: -0.98 ms is 0";
}

// ---- depacketiser -----------------------------------------------------------------

const std::string kSps("\x67\x42\xc0\x1f\xda\x01", 6);
const std::string kPps("\x68\xce\x3c\x80", 4);
// The low five bits of a unit's first byte are its type: 5 here for a key picture, 1 for the plain
// slice below, 7 and 8 for the SPS and PPS above.
const std::string kIdr = std::string("\x65\x88\x84", 3) + std::string(40, 'i');
const std::string kSlice = std::string("\x41\x9a", 2) + std::string(30, 's');

// Every packet made without a seq carries 0, and the depacketiser tests still expect whole units:
// loss reaches the depacketiser as gap entries, not as jumps in the sequence number.
std::string rtp(uint32_t ts, bool marker, const std::string& payload, uint16_t seq = 0) {
    return header(0x80, uint8_t((marker ? 0x80 : 0) | 102), seq, ts, 0x1234) + payload;
}
// Type 24 (0x18) packs several units into one payload, each behind a 16-bit size, high byte first.
std::string stap(const std::vector<std::string>& units) {
    std::string s("\x18", 1);
    for (const std::string& u : units) s += char(u.size() >> 8), s += char(u.size()), s += u;
    return s;
}
// The unit cut into `parts` FU-A fragments.
std::vector<std::string> fua(const std::string& unit, size_t parts) {
    // The unit's header byte is not sent as such: its top three bits go into the first byte of
    // each fragment and its type into the second, from which the receiver rebuilds it.
    std::vector<std::string> out;
    const std::string body = unit.substr(1);
    // Rounds up so that `parts` pieces cover the whole body: 42 bytes in 3 parts are 14 each, 31
    // bytes in 2 parts are 16 and 15. The last piece must start within the body, since substr
    // throws beyond its end.
    const size_t step = (body.size() + parts - 1) / parts;
    for (size_t i = 0; i < parts; ++i) {
        std::string f;
        f += char((unit[0] & 0xE0) | 28);
        // 0x80 marks the first fragment and 0x40 the last. For kIdr (0x65, type 5) in three parts
        // this byte is 0x85, 0x05 and 0x45.
        f += char((unit[0] & 0x1F) | (i == 0 ? 0x80 : 0) | (i + 1 == parts ? 0x40 : 0));
        f += body.substr(i * step, step);
        out.push_back(f);
    }
    return out;
}
// The form in which the depacketiser hands out pictures: each unit behind a 32-bit length, high
// byte first, instead of a start code.
std::vector<uint8_t> avcc_of(const std::vector<std::string>& units) {
    std::vector<uint8_t> b;
    for (const std::string& u : units) {
        for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(u.size() >> s));
        b.insert(b.end(), u.begin(), u.end());
    }
    return b;
}

// `plis` counts the fed entries for which the depacketiser asked for a key picture, at most one
// per entry.
struct Fed {
    std::vector<Es> out;
    int plis = 0;
};
Fed feed(recv::Depacketizer& d, const std::vector<Entry>& entries, int64_t elapsed = 0) {
    Fed f;
    for (const Entry& e : entries) f.plis += d.feed(e, elapsed, f.out) ? 1 : 0;
    return f;
}
Entry pk(std::string p) { return {false, std::move(p)}; }
// A gap carries no packet and does not tell how many were lost.
const Entry kGap{true, {}};

TEST(Depacketizer, StapAKeyUnitGivesConfigOnce) {
    recv::Depacketizer d;
    auto f = feed(d, {pk(rtp(3000, true, stap({kSps, kPps, kIdr})))}, 40);
    ASSERT_EQ(f.out.size(), 2u);
    EXPECT_EQ(f.out[0].kind, Es::VideoConfig);
    // The parameter sets travel only in the configuration; the picture that follows holds the key
    // slice alone.
    EXPECT_EQ(f.out[0].data, stream::h264::avcc_record({kSps.begin(), kSps.end()}, {kPps.begin(), kPps.end()}));
    EXPECT_EQ(f.out[1].kind, Es::Video);
    EXPECT_TRUE(f.out[1].key);
    EXPECT_EQ(f.out[1].data, avcc_of({kIdr}));
    EXPECT_EQ(f.out[1].pts, 40);
    EXPECT_EQ(f.plis, 0);
    // Same parameter sets again: no new configuration; 3000 ticks later is 33 ms.
    f = feed(d, {pk(rtp(6000, true, stap({kSps, kPps, kIdr})))});
    // `elapsed` is 0 in this call, yet the time is 40 + 33: the first unit fixed the base.
    ASSERT_EQ(f.out.size(), 1u);
    EXPECT_EQ(f.out[0].pts, 73);
    EXPECT_EQ(f.out[0].dts, 73);
    // Changed parameter sets: a new configuration ahead of the unit.
    const std::string sps2 = kSps + "\x10";
    f = feed(d, {pk(rtp(9000, true, stap({sps2, kPps, kIdr})))});
    ASSERT_EQ(f.out.size(), 2u);
    EXPECT_EQ(f.out[0].kind, Es::VideoConfig);
}

TEST(Depacketizer, DamageAndKeyRules) {
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        std::vector<bool> keys;  // the Es::Video handed out, by key flag
        int plis;
    };
    const auto idr_fu = fua(kIdr, 3);
    const auto slice_fu = fua(kSlice, 2);
    // Shares timestamp 1 and has no marker, so it leaves the unit open and the following packets
    // with timestamp 1 join it.
    const Entry sps_pps = pk(rtp(1, false, stap({kSps, kPps})));
    // Requests add up per entry. In "gap inside a key unit" the gap, the packet that ends the
    // damaged unit and the slice with no key before it ask once each, giving 3. In the last case
    // one packet hands out two pictures: its new timestamp closes the key unit, and its own marker
    // closes the slice.
    const Case cases[] = {
        {"non-key before the first key unit", {pk(rtp(1, true, kSlice)), pk(rtp(2, true, kSlice))}, {}, 2},
        {"key unit then slices", {pk(rtp(1, false, kSps)), pk(rtp(1, false, kPps)), pk(rtp(1, true, kIdr)), pk(rtp(2, true, kSlice))}, {true, false}, 0},
        {"key unit without parameter sets", {pk(rtp(1, true, kIdr))}, {}, 1},
        {"FU-A reassembled", {sps_pps, pk(rtp(1, false, idr_fu[0])), pk(rtp(1, false, idr_fu[1])), pk(rtp(1, true, idr_fu[2]))}, {true}, 0},
        {"FU-A without its start", {sps_pps, pk(rtp(1, false, idr_fu[1])), pk(rtp(1, true, idr_fu[2]))}, {}, 1},
        {"FU-A start twice", {sps_pps, pk(rtp(1, false, idr_fu[0])), pk(rtp(1, false, idr_fu[0])), pk(rtp(1, false, idr_fu[1])), pk(rtp(1, true, idr_fu[2]))}, {}, 1},
        // Damage ending with an unfinished fragment leaves nothing behind:
        // the next unit's start fragment is no damage, but a key is needed.
        {"damaged unit with a pending fragment, then a key unit",
         {sps_pps, pk(rtp(1, false, idr_fu[0])), pk(rtp(2, false, stap({kSps, kPps}))), pk(rtp(2, false, idr_fu[0])),
          pk(rtp(2, false, idr_fu[1])), pk(rtp(2, true, idr_fu[2]))},
         {true},
         1},
        {"gap inside a key unit, then slices", {pk(rtp(1, false, stap({kSps, kPps, kIdr}))), kGap, pk(rtp(1, true, kIdr)), pk(rtp(2, true, kSlice))}, {}, 3},
        // The lost packets may have been the next unit's start: it is damaged
        // too, and the one after it is whole.
        {"gap between key units",
         {pk(rtp(1, true, stap({kSps, kPps, kIdr}))), kGap, pk(rtp(5, true, stap({kSps, kPps, kIdr}))), pk(rtp(9, true, stap({kSps, kPps, kIdr})))},
         {true, true},
         2},
        {"STAP-A with a zero size", {pk(rtp(1, true, stap({kSps, kPps, kIdr}) + std::string("\0\0", 2)))}, {}, 1},
        {"STAP-A unit past the end", {pk(rtp(1, true, stap({kSps, kPps}) + std::string("\0\x50", 2) + "x"))}, {}, 1},
        {"unit of only parameter sets", {pk(rtp(1, true, stap({kSps, kPps})))}, {}, 1},
        {"ignored types and empty payloads", {sps_pps, pk(rtp(1, false, "\x1e" "x")), pk(rtp(1, false, "")), pk(rtp(1, true, kIdr))}, {true}, 0},
        {"unreadable packets are skipped", {sps_pps, pk("\x40short"), pk(rtp(1, true, kIdr))}, {true}, 0},
        {"timestamp change completes a unit without a marker", {sps_pps, pk(rtp(1, false, kIdr)), pk(rtp(2, true, kSlice))}, {true, false}, 0},
    };
    for (const Case& c : cases) {
        // Parameter sets and the need for a key picture persist between feeds, so each case starts
        // with a new depacketiser.
        recv::Depacketizer d;
        const Fed f = feed(d, c.entries);
        std::vector<bool> keys;
        for (const Es& e : f.out)
            if (e.kind == Es::Video) keys.push_back(e.key);
        EXPECT_EQ(keys, c.keys) << c.name;
        EXPECT_EQ(f.plis, c.plis) << c.name;
    }
}

TEST(Depacketizer, BackwardsTimestampGetsDtsPlusOne) {
    recv::Depacketizer d;
    // Measured from 90000, the slices lie at 3000 and 1000 ticks, or 33 and 11 ms. The pts may
    // step back, but the dts must keep rising, so the last one becomes 33 + 1.
    auto f = feed(d, {pk(rtp(90000, true, stap({kSps, kPps, kIdr}))), pk(rtp(93000, true, kSlice)), pk(rtp(91000, true, kSlice))});
    ASSERT_EQ(f.out.size(), 4u);
    EXPECT_EQ(f.out[2].pts, 33);
    EXPECT_EQ(f.out[3].pts, 11);
    EXPECT_EQ(f.out[3].dts, 34);
}

TEST(Depacketizer, WrappingTimestampKeepsIncreasing) {
    recv::Depacketizer d;
    // This lies 4096 ticks before the 32-bit wrap: the first slice is 3000 ticks on and still
    // before it, the second, at 6000, is past it. The fourth, at 12000 ticks, gives the final 133
    // ms.
    feed(d, {pk(rtp(0xFFFFF000u, true, stap({kSps, kPps, kIdr})))});
    int64_t last = 0;
    for (uint32_t i = 1; i < 5; ++i) {
        const auto f = feed(d, {pk(rtp(0xFFFFF000u + i * 3000u, true, kSlice))});
        ASSERT_EQ(f.out.size(), 1u);
        EXPECT_GT(f.out[0].pts, last);
        last = f.out[0].pts;
    }
    EXPECT_EQ(last, 133);
}

// The sending side's packetiser as the producer: whole access units with
// long slices (FU-A) come back as they went, through a shuffled jitter buffer.
TEST(Depacketizer, RoundTripThroughPacketizerAndJitterBuffer) {
    rtp::Packetizer sender(102);
    sender.set_sequence(65530);  // crosses the 16-bit wrap; indexes go on
    const std::string sc("\0\0\0\1", 4);
    const std::string big_idr = std::string("\x65\x88", 2) + std::string(5000, 'k');
    const std::string big_slice = std::string("\x41\x9a", 2) + std::string(2500, 'q');
    std::vector<std::string> packets;
    // The sender takes units separated by start codes, whereas the receiver gives length prefixes,
    // so the checks below compare against avcc_of and not against this input. The timestamps 1000
    // and 4000 are the 33 ms apart checked at the end.
    const auto a = sender.h264(sc + kSps + sc + kPps + sc + big_idr, 1000);
    const auto b = sender.h264(sc + big_slice, 4000);
    packets.insert(packets.end(), a.begin(), a.end());
    packets.insert(packets.end(), b.begin(), b.end());
    ASSERT_GT(packets.size(), 6u);

    JitterBuffer jb{milliseconds(250)};
    // Swap neighbours after the first: out of order, nothing lost.
    std::vector<size_t> order{0};
    // Yields 0, 2, 1, 4, 3 and so on. Packet 0 must stay first because the first insert sets the
    // buffer's start, and anything below it would be dropped. With an even number of packets the
    // last has no partner and is added after the loop.
    for (size_t i = 1; i + 1 < packets.size(); i += 2) order.push_back(i + 1), order.push_back(i);
    if (order.size() < packets.size()) order.push_back(packets.size() - 1);
    recv::Depacketizer d;
    Fed f;
    // The buffer's indexes are 64-bit and continue with 65536 where the packets' own sequence
    // numbers return to 0.
    uint64_t index_base = 65530;
    for (size_t i : order) {
        jb.insert(index_base + i, packets[i]);
        // Each pop is at T0, so no hold can run out: a swapped pair comes out as soon as its
        // earlier half arrives, and no gap reaches the depacketiser.
        for (const Entry& e : jb.pop(T0)) f.plis += d.feed(e, 0, f.out) ? 1 : 0;
    }
    EXPECT_EQ(f.plis, 0);
    ASSERT_EQ(f.out.size(), 3u);
    EXPECT_EQ(f.out[0].kind, Es::VideoConfig);
    EXPECT_EQ(f.out[1].data, avcc_of({big_idr}));
    EXPECT_TRUE(f.out[1].key);
    EXPECT_EQ(f.out[2].data, avcc_of({big_slice}));
    EXPECT_EQ(f.out[2].pts - f.out[1].pts, 33);
}

}  // namespace
