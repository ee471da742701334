// SDP offers and answers in one fixed layout, and the reader of remote ones.
#include "stream/webrtc/sdp.h"

#include <array>
#include <cstring>
#include <unordered_set>

#include "net/dns.h"
#include "stdlib_math/random.h"
#include "support/ascii.h"
#include "support/work_count.h"
#include "value/keyed_hash.h"

namespace tavun::webrtc::sdp {

namespace {

using support::ascii_iequals;
using support::ascii_lower;
using support::ascii_upper;

// Payload types and H.264 profile-level-ids a receive-only description lists, in this order. write
// announces the numbers on the m= line and looks the profile up here again, so each number must
// stay unique.
constexpr std::pair<uint8_t, const char*> kReceiveVideo[] = {
    {102, "42e01f"}, {104, "42001f"}, {106, "4d001f"}, {108, "64001f"}};
// write labels 0 as PCMU and any other number as Opus, so a further codec here needs its own
// rtpmap branch there.
constexpr uint8_t kReceiveAudio[] = {111, 0};

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Length of the Unicode white space character (UTF-8) ending s, or 0.
size_t trailing_space(std::string_view s) {
    if (s.empty()) return 0;
    const char c = s.back();
    if (ascii_space(c)) return 1;
    // The whole byte sequence is compared, because a last byte such as 0x80 also ends characters
    // that are not white space.
    static const char* const kSpaces[] = {"\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
                                          "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85",
                                          "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89",
                                          "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf",
                                          "\xe2\x81\x9f", "\xe3\x80\x80"};
    for (const char* sp : kSpaces) {
        const size_t n = std::strlen(sp);
        if (s.size() >= n && s.substr(s.size() - n) == sp) return n;
    }
    return 0;
}

std::string_view trim_end(std::string_view s) {
    while (size_t n = trailing_space(s)) s.remove_suffix(n);
    return s;
}
// The front loses ASCII white space only, while the end also loses Unicode spaces through
// trim_end. The result is a view into the caller's text.
std::string_view trim(std::string_view s) {
    while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
    return trim_end(s);
}

// Runs of white space give no empty tokens, so callers can address fields by position. The views
// point into s and must not outlive it.
std::vector<std::string_view> tokens(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && ascii_space(s[i])) ++i;
        const size_t start = i;
        while (i < s.size() && !ascii_space(s[i])) ++i;
        if (i > start) out.push_back(s.substr(start, i - start));
    }
    return out;
}

// An unsigned decimal of at most `max` (a leading "+" allowed).
std::optional<uint32_t> parse_unsigned(std::string_view s, uint32_t max) {
    // One sign is dropped; a lone "+" then fails as empty, and "++1" fails at the second sign.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint32_t>(c - '0');
        // Checking after every digit stops v from overflowing: callers pass at most 65535, so the
        // next step reaches at most 655359. With max 255, "256" goes 2, 25, 256 and is refused.
        if (v > max) return std::nullopt;
    }
    return v;
}

// Empty when either the address or the port cannot be read; the port may be 0 to 65535. The byte
// count of the parsed address, 16 or not, decides the family.
std::optional<Address> parse_address(std::string_view ip, std::string_view port) {
    const auto bytes = net::address_bytes(ip);
    const auto p = parse_unsigned(port, 0xFFFF);
    if (!bytes || !p) return std::nullopt;
    Address a;
    a.v6 = bytes->size() == 16;
    std::memcpy(a.ip.data(), bytes->data(), bytes->size());
    a.port = static_cast<uint16_t>(*p);
    return a;
}

std::string address_text(const Address& a) {
    return net::address_text(std::string(reinterpret_cast<const char*>(a.ip.data()), a.v6 ? 16 : 4)).value_or("");
}

uint64_t session_id() {
    uint8_t b[8];
    stdlib_math::os_random(b, sizeof b);
    uint64_t v = 0;
    for (uint8_t x : b) v = (v << 8) | x;
    // Dropping two bits keeps the id below 2^62, so it also fits a signed 64-bit reader.
    return v >> 2;
}

const char* media_name(Kind k) { return k == Kind::Video ? "video" : "audio"; }

// substr clamps to the length of s, so a text shorter than the prefix compares unequal instead of
// throwing.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Candidates seen, by a hash under the process's secret key (an offer
// cannot choose addresses that meet in one bucket); each comparison of two
// addresses counts as a probe.
struct AddressHash {
    size_t operator()(const Address& a) const {
        uint64_t w[2];
        // All 16 bytes enter the hash for IPv4 too, where parse_address fills just four, so equal
        // addresses must agree in the rest as well. Port and family are mixed in below.
        std::memcpy(w, a.ip.data(), sizeof w);
        const KeyedHash h;
        return h(h(h((uint64_t{a.port} << 1) | (a.v6 ? 1 : 0)) ^ w[0]) ^ w[1]);
    }
};
struct AddressEqual {
    // Points at the counter of the Parser that owns the set. A copied or moved Parser would go on
    // counting in the old object, so it has to stay in place while parsing.
    uint64_t* probes;
    bool operator()(const Address& a, const Address& b) const { return ++*probes, a == b; }
};

}  // namespace

// Shared by offer and answer: one m= section is written per entry, in the given order. An entry
// without a kind becomes a refused section; the others take codec, SSRC and direction from the
// local description.
std::string write(const Local& l, const std::vector<Section>& sections, uint64_t session,
                  const std::vector<Address>& relayed) {
    std::string o;
    auto line = [&o](std::string_view s) {
        o += s;
        o += "\r\n";
    };
    line("v=0");
    line("o=- " + std::to_string(session) + " 2 IN IP4 127.0.0.1");
    line("s=-");
    line("t=0 0");
    // Only accepted sections join the bundle: with mids 0, 1 and 2 and the middle one refused, the
    // line reads "BUNDLE 0 2".
    std::string mids;
    for (const Section& s : sections)
        if (s.kind) mids += (mids.empty() ? "" : " ") + s.mid;
    line("a=group:BUNDLE " + mids);
    line("a=msid-semantic: WMS tavun");
    // Marks the first accepted section, the only one that carries candidates, since bundled
    // sections share one transport. If all are refused, no candidate is written.
    bool first = true;
    for (const Section& s : sections) {
        if (!s.kind) {
            // Port 0 refuses the section. The media name and the rest of the line are repeated
            // from the remote description, so the refused section still matches the one it
            // answers.
            line("m=" + s.media + " 0 " + s.rest);
            line("c=IN IP4 0.0.0.0");
            line("a=mid:" + s.mid);
            line("a=inactive");
            continue;
        }
        const std::string media = media_name(*s.kind);
        const std::optional<Track>& track = *s.kind == Kind::Video ? l.video : l.audio;
        std::vector<uint8_t> pts;
        if (l.receive_only) {
            if (*s.kind == Kind::Video)
                for (const auto& [pt, plid] : kReceiveVideo) pts.push_back(pt);
            else
                pts.assign(std::begin(kReceiveAudio), std::end(kReceiveAudio));
        } else {
            // A sending section announces just the one type its track uses. offer and answer
            // accept a section for a sender only if that track exists, so the 0 is not reached
            // through them.
            pts.push_back(track ? track->payload_type : 0);
        }
        std::string list;
        for (uint8_t pt : pts) list += (list.empty() ? "" : " ") + std::to_string(pt);
        line("m=" + media + " 9 UDP/TLS/RTP/SAVPF " + list);
        line("c=IN IP4 0.0.0.0");
        line("a=rtcp:9 IN IP4 0.0.0.0");
        line("a=ice-ufrag:" + l.ice_ufrag);
        line("a=ice-pwd:" + l.ice_pwd);
        line("a=fingerprint:sha-256 " + l.fingerprint);
        line("a=setup:" + l.setup);
        line("a=mid:" + s.mid);
        line(l.receive_only ? "a=recvonly" : "a=sendonly");
        if (!l.receive_only) line("a=msid:tavun " + media + "0");
        line("a=rtcp-mux");
        line("a=rtcp-rsize");
        for (uint8_t pt : pts) {
            const std::string p = std::to_string(pt);
            if (*s.kind == Kind::Audio) {
                // Type 0 means PCMU only in the receive list; a sending audio track is always
                // described as Opus, whatever its number.
                if (l.receive_only && pt == 0) {
                    line("a=rtpmap:" + p + " PCMU/8000");
                } else {
                    line("a=rtpmap:" + p + " opus/48000/2");
                    line("a=fmtp:" + p + " minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1");
                }
            } else {
                std::string plid = l.profile_level_id;
                if (l.receive_only) {
                    // The starting value is replaced in the loop, because in receive-only mode pt
                    // itself came from the same table.
                    plid = "42e01f";
                    for (const auto& [rpt, rplid] : kReceiveVideo)
                        if (rpt == pt) plid = rplid;
                }
                line("a=rtpmap:" + p + " H264/90000");
                line("a=rtcp-fb:" + p + " nack");
                line("a=rtcp-fb:" + p + " nack pli");
                line("a=rtcp-fb:" + p + " ccm fir");
                line("a=fmtp:" + p + " level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=" + plid);
            }
        }
        // Announces the SSRC under which the track's packets will arrive, so it must be the one
        // the track's RTP really uses. A receive-only session has none to announce.
        if (!l.receive_only && track) {
            const std::string ssrc = std::to_string(track->ssrc);
            line("a=ssrc:" + ssrc + " cname:tavun");
            line("a=ssrc:" + ssrc + " msid:tavun " + media + "0");
        }
        if (first) {
            first = false;
            size_t i = 0;
            for (const Address& a : l.candidates) {
                // ICE priority for a host candidate: type preference 126 in the top byte, then a
                // falling local preference, and 255 for component 1. The first gets 0x7EFFFFFF =
                // 2130706431, the second 256 less, so list order is preference order.
                const uint32_t priority = 0x7E0000FFu | (0xFFFF00u - 256u * static_cast<uint32_t>(i));
                line("a=candidate:" + std::to_string(i + 1) + " 1 udp " + std::to_string(priority) + " " +
                     address_text(a) + " " + std::to_string(a.port) + " typ host");
                ++i;
            }
            const size_t h = l.candidates.size();
            for (size_t j = 0; j < relayed.size(); ++j) {
                // Relay candidates have type preference 0, so each ranks below every host
                // candidate. Numbering and local preference continue after the hosts: with two of
                // them, the first relay is candidate 3 with priority 16777215 - 512 = 16776703.
                const uint32_t priority = 0xFFFFFFu - 256u * static_cast<uint32_t>(h + j);
                line("a=candidate:" + std::to_string(h + 1 + j) + " 1 udp " + std::to_string(priority) + " " +
                     address_text(relayed[j]) + " " + std::to_string(relayed[j].port) + " typ relay");
            }
            // Tells the remote side that the list is complete and no candidates will follow
            // separately.
            line("a=end-of-candidates");
        }
    }
    return o;
}

// The mid is the section's position at the time it is added: video "0" and audio "1", or audio "0"
// when there is no video. A receive-only session asks for both kinds even without local tracks.
std::string offer(const Local& l, const std::vector<Address>& relayed) {
    std::vector<Section> sections;
    if (l.video || l.receive_only) sections.push_back({std::to_string(sections.size()), Kind::Video, "", ""});
    if (l.audio || l.receive_only) sections.push_back({std::to_string(sections.size()), Kind::Audio, "", ""});
    return write(l, sections, session_id(), relayed);
}

// Gives one section per remote section in the same order, as an SDP answer must. write takes the
// payload type from the local track, so the caller must have set it beforehand to the one
// Remote::payload_type picks, which comes from the same section accepted here.
std::string answer(const Local& l, const Remote& r, const std::vector<Address>& relayed) {
    std::vector<Section> sections;
    bool video_taken = false, audio_taken = false;
    for (const Media& m : r.media) {
        // Starts out refused; only the first usable section of each kind that has a local track is
        // accepted, and a second video or audio section stays refused.
        Section s{m.mid, std::nullopt, m.media, m.rest};
        if (m.kind == Kind::Video && l.video && !video_taken && m.payload_type()) {
            s.kind = Kind::Video;
            video_taken = true;
        } else if (m.kind == Kind::Audio && l.audio && !audio_taken && m.payload_type()) {
            s.kind = Kind::Audio;
            audio_taken = true;
        }
        sections.push_back(std::move(s));
    }
    return write(l, sections, session_id(), relayed);
}

// The remote payload type to send with, or nothing if the section is refused, is of another kind,
// or only sends and so would not receive. The literal comparisons rely on finish_media having put
// names in upper case and parameters in lower case.
std::optional<uint8_t> Media::payload_type() const {
    if (rejected || direction == "sendonly" || !kind) return std::nullopt;
    if (*kind == Kind::Audio) {
        for (const Format& f : formats)
            if (starts_with(f.name, "OPUS/48000")) return f.payload_type;
        return std::nullopt;
    }
    std::optional<uint8_t> first;
    for (const Format& f : formats) {
        // Mode 1 is required because Packetizer::h264 splits long units into FU-A fragments, which
        // mode 0 does not allow.
        if (!starts_with(f.name, "H264/90000") || f.fmtp.find("packetization-mode=1") == std::string::npos) continue;
        // A baseline profile wins wherever it stands; otherwise the first usable H.264 entry is
        // taken. With 108 at 64001f listed before 102 at 42e01f, the result is 102.
        if (f.fmtp.find("profile-level-id=42e0") != std::string::npos ||
            f.fmtp.find("profile-level-id=4200") != std::string::npos)
            return f.payload_type;
        if (!first) first = f.payload_type;
    }
    return first;
}

std::optional<uint8_t> Remote::payload_type(Kind k) const {
    for (const Media& m : media)
        if (m.kind == k)
            if (auto pt = m.payload_type()) return pt;
    return std::nullopt;
}

// Lists what the remote side may send, so sections that only receive are passed over. The name is
// cut at the slash, "H264/90000" giving "H264", and is empty for a type that had no rtpmap and no
// built-in name.
std::vector<std::pair<uint8_t, std::string>> Remote::receive_codecs(Kind k) const {
    std::vector<std::pair<uint8_t, std::string>> out;
    for (const Media& m : media) {
        if (m.kind != k || m.rejected || m.direction == "recvonly") continue;
        for (const Format& f : m.formats) out.emplace_back(f.payload_type, f.name.substr(0, f.name.find('/')));
    }
    return out;
}

namespace {

// Collects a description line by line. Payload numbers come on the m= line but their rtpmap and
// fmtp lines follow later, so they wait in lists until finish_media joins them, at the next m=
// line or at the end of the text.
struct Parser {
    Remote remote;
    std::optional<Media> current;
    // Changed only by a direction line before the first m= line; each later section starts with
    // this value.
    std::string session_direction = "sendrecv";
    std::vector<uint8_t> pts;
    std::vector<std::pair<uint8_t, std::string>> rtpmap, fmtp;
    uint64_t probes = 0;  // entries compared, for the work count
    std::unordered_set<Address, AddressHash, AddressEqual> seen{16, AddressHash{}, AddressEqual{&probes}};

    // The first rtpmap and fmtp entry of each payload type in this
    // section: (section number, index) pairs, so a section starts afresh
    // without clearing them.
    struct First {
        uint64_t section = 0;
        size_t index = 0;
    };
    std::array<First, 256> first_map{}, first_fmtp{};
    uint64_t section = 0;

    void index_first(const std::vector<std::pair<uint8_t, std::string>>& list, std::array<First, 256>& first) {
        // Runs backwards so that the earliest entry is written last and wins: with type 96 at
        // indexes 0 and 2, the slot ends up holding 0.
        for (size_t i = list.size(); i-- > 0;) first[list[i].first] = First{section, i};
        probes += list.size();
    }
    const std::string* first_of(const std::vector<std::pair<uint8_t, std::string>>& list,
                                const std::array<First, 256>& first, uint8_t pt) {
        ++probes;
        // A slot filled for an earlier section carries an older number and counts as absent, so
        // its index is never applied to the current list.
        return first[pt].section == section ? &list[first[pt].index].second : nullptr;
    }

    // Closes the open section, if there is one, and empties the lists in any case, so rtpmap and
    // fmtp lines before the first m= line have no effect.
    void finish_media() {
        if (current) {
            current->formats.clear();
            // Raised before indexing, so the first section is 1 and never matches the zero in
            // untouched slots.
            ++section;
            index_first(rtpmap, first_map);
            index_first(fmtp, first_fmtp);
            for (uint8_t pt : pts) {
                Format f;
                f.payload_type = pt;
                if (const std::string* text = first_of(rtpmap, first_map, pt)) f.name = ascii_upper(*text);
                // Types 8 and 0 are statically assigned in RTP, so a description may list them
                // without an rtpmap line.
                if (f.name.empty() && pt == 8) f.name = "PCMA/8000";
                if (f.name.empty() && pt == 0) f.name = "PCMU/8000";
                if (const std::string* text = first_of(fmtp, first_fmtp, pt)) f.fmtp = ascii_lower(*text);
                current->formats.push_back(std::move(f));
            }
            remote.media.push_back(std::move(*current));
            current.reset();
        }
        pts.clear();
        rtpmap.clear();
        fmtp.clear();
    }

    void media_line(std::string_view rest) {
        // The previous section must be closed before pts gets new numbers, or they would be mixed
        // into it.
        finish_media();
        const auto t = tokens(rest);
        Media m;
        if (!t.empty()) m.media = std::string(t[0]);
        if (m.media == "video") m.kind = Kind::Video;
        if (m.media == "audio") m.kind = Kind::Audio;
        m.rejected = t.size() >= 2 && t[1] == "0";
        // Keeps protocol and formats for a refusal in an answer: "video 9 UDP/TLS/RTP/SAVPF 102
        // 104" leaves "UDP/TLS/RTP/SAVPF 102 104".
        for (size_t i = 2; i < t.size(); ++i) m.rest += (i > 2 ? " " : "") + std::string(t[i]);
        m.direction = session_direction;
        // Formats start at the fourth token. Those that are not numbers up to 255, such as
        // "webrtc-datachannel", are skipped here but remain in m.rest.
        for (size_t i = 3; i < t.size(); ++i)
            if (auto pt = parse_unsigned(t[i], 255)) pts.push_back(static_cast<uint8_t>(*pt));
        current = std::move(m);
    }

    // Splits at the first space: "111 opus/48000/2" is stored as 111 and "opus/48000/2". Without a
    // space, or with an unreadable number, nothing is added.
    static bool payload_pair(std::string_view value, std::vector<std::pair<uint8_t, std::string>>& list) {
        const size_t sp = value.find(' ');
        if (sp == std::string_view::npos || sp == 0) return false;
        const auto pt = parse_unsigned(value.substr(0, sp), 255);
        if (!pt) return false;
        list.emplace_back(static_cast<uint8_t>(*pt), std::string(value.substr(sp + 1)));
        return true;
    }

    void attribute_line(std::string_view rest) {
        const size_t colon = rest.find(':');
        // Without a colon the position is npos and substr returns the whole text, which is how
        // flags such as "ice-lite" and "recvonly" are matched.
        const std::string_view name = rest.substr(0, colon);
        const std::string_view value = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (name == "mid") {
            if (current) current->mid = std::string(value);
        } else if (name == "rtpmap") {
            payload_pair(value, rtpmap);
        } else if (name == "fmtp") {
            payload_pair(value, fmtp);
        } else if (name == "setup") {
            // Setup, ufrag and password are kept once for the whole description, at whatever level
            // they occur; a later line replaces an earlier one.
            remote.setup = std::string(value);
        } else if (name == "ice-ufrag") {
            remote.ice_ufrag = std::string(value);
        } else if (name == "ice-pwd") {
            remote.ice_pwd = std::string(value);
        } else if (name == "ice-lite") {
            remote.ice_lite = true;
        } else if (name == "inactive" || name == "sendonly" || name == "recvonly" || name == "sendrecv") {
            if (!current) {
                session_direction = std::string(name);
            } else {
                current->direction = std::string(name);
                // An inactive section is handled like one with port 0, so payload_type and
                // receive_codecs both pass over it.
                if (name == "inactive") current->rejected = true;
            }
        } else if (name == "candidate") {
            const auto t = tokens(value);
            // The tokens are foundation, component, transport, priority, address, port, "typ" and
            // the type. Only component 1 over UDP is kept; RTCP shares that component when
            // multiplexed.
            if (t.size() < 8 || t[1] != "1" || !ascii_iequals(t[2], "udp")) return;
            const auto a = parse_address(t[4], t[5]);
            if (!a) return;
            // Counts the lookup itself; AddressEqual adds one for each comparison made during the
            // insert.
            ++probes;
            // A repeated address and port is dropped, so remote.candidates holds each once, in
            // order of first appearance.
            if (!seen.insert(*a).second) return;
            remote.candidates.push_back(*a);
        } else if (name == "fingerprint") {
            const size_t sp = value.find(' ');
            // Position 7 is the length of "sha-256"; fingerprints under another hash are ignored.
            // The value is put in upper case, so whoever compares it must use upper-case hex.
            if (sp == 7 && ascii_iequals(value.substr(0, 7), "sha-256"))
                remote.fingerprint = ascii_upper(trim(value.substr(sp + 1)));
        }
    }
};

}  // namespace

// Returns nothing and sets error if credentials or fingerprint are missing; on success error is
// left untouched. Unknown or malformed lines are skipped rather than refused.
std::optional<Remote> parse(std::string_view text, std::string& error) {
    Parser p;
    size_t start = 0;
    // Ends for certain: a last line without a newline sets end to the text size, so start becomes
    // size + 1. An empty text passes once with an empty line.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (end < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trim_end(line);
        start = end + 1;
        if (line.size() < 2) continue;
        if (starts_with(line, "m=")) p.media_line(line.substr(2));
        else if (starts_with(line, "a=")) p.attribute_line(line.substr(2));
    }
    // No m= line follows the last section, so it has to be closed here or it would be missing from
    // the result.
    p.finish_media();
    // Recorded before the checks below, so descriptions that are refused count as work too.
    support::work::add(support::work::SDP_PROBES, p.probes);
    if (p.remote.ice_ufrag.empty() || p.remote.ice_pwd.empty()) {
        error = "SDP: the description has no ice-ufrag / ice-pwd";
        return std::nullopt;
    }
    if (p.remote.fingerprint.empty()) {
        error = "SDP: the description has no sha-256 fingerprint";
        return std::nullopt;
    }
    // The move is needed because remote is a member of p, which a plain return would copy.
    return std::move(p.remote);
}

}  // namespace tavun::webrtc::sdp
