// stream/receive: the MPEG-TS demuxer. The first program of the PAT, from
// its PMT the first H.264 (0x1B) and the first ADTS AAC (0x0F) stream; their
// PES packets become `Es` records, with configurations emitted when they
// first appear or change. Everything else is skipped; nothing fails.
#include <cmath>

#include "mp4/mp4.h"
#include "stream/receive.h"

namespace tavun::stream::receive {

namespace {

constexpr int64_t WRAP = int64_t{1} << 33;

// The section after the pointer field of a PSI payload; null when the
// pointer runs past the payload.
const uint8_t* section_start(const uint8_t* payload, size_t len, bool pusi, size_t& left) {
    // With `pusi` set the first payload byte counts the bytes to skip before the section, so a
    // pointer of 0 puts it at offset 1. `packet` passes at least one byte, which makes reading
    // `payload[0]` valid.
    size_t at = 0;
    if (pusi) {
        at = size_t(payload[0]) + 1;
        if (at >= len) return nullptr;
    }
    left = len - at;
    return payload + at;
}

}  // namespace

std::vector<Es> TsDemuxer::feed(const uint8_t* data, size_t len) {
    std::vector<Es> out;
    // The tail of the previous call stays in `buf_`, so packets may be split across calls at any
    // byte.
    buf_.insert(buf_.end(), data, data + len);
    size_t at = 0;
    while (buf_.size() - at >= 188) {
        if (buf_[at] == 0x47) {
            uint8_t packet_copy[188];
            std::copy(buf_.begin() + long(at), buf_.begin() + long(at + 188), packet_copy);
            packet(packet_copy, out);
            at += 188;
        } else {
            // Out of step with the packets: one byte is skipped at a time until a sync byte turns
            // up.
            at++;
        }
    }
    buf_.erase(buf_.begin(), buf_.begin() + long(at));
    return out;
}

void TsDemuxer::packet(const uint8_t* p, std::vector<Es>& out) {
    const uint16_t pid = uint16_t((p[1] & 0x1F) << 8 | p[2]);
    const bool pusi = p[1] & 0x40;
    if (!(p[3] & 0x10)) return;
    size_t start = 4;
    // The adaptation field is its length byte plus that many bytes: a length of 7 puts the payload
    // at 12, and 183 puts it at 188, past the packet, which is rejected next.
    if (p[3] & 0x20) start = 5 + size_t(p[4]);
    if (start > 187) return;
    const uint8_t* payload = p + start;
    const size_t len = 188 - start;

    if (pid == 0) {
        size_t left = 0;
        const uint8_t* s = section_start(payload, len, pusi, left);
        // Twelve bytes cover the 8-byte table header and one 4-byte program entry, whose PID is in
        // bytes 10 and 11.
        if (!s || left < 12 || s[0] != 0) return;
        pmt_pid_ = uint16_t((s[10] & 0x1F) << 8 | s[11]);
        return;
    }
    if (pmt_pid_ && pid == *pmt_pid_) {
        size_t left = 0;
        const uint8_t* s = section_start(payload, len, pusi, left);
        if (!s || left < 12 || s[0] != 2) return;
        const size_t section_length = size_t(s[1] & 0x0F) << 8 | s[2];
        // `section_length` counts from byte 3 on, hence the 3 added. The section is read from this
        // one packet, so `left` caps it, and `end` leaves out the 4 CRC bytes. With a length of 23
        // and no program descriptors, `end` is 22 and entries are read at 12 and 17.
        const size_t usable = std::min(section_length + 3, left);
        if (usable < 4) return;
        const size_t end = usable - 4;
        const size_t info = size_t(s[10] & 0x0F) << 8 | s[11];
        if (info + 17 > end) return;
        size_t e = 12 + info;
        while (e + 5 <= end) {
            const uint8_t type = s[e];
            const uint16_t es_pid = uint16_t((s[e + 1] & 0x1F) << 8 | s[e + 2]);
            // The first match is kept: a later PMT does not move a PID that is already set.
            if (type == 0x1B && !video_pid_) video_pid_ = es_pid;
            if (type == 0x0F && !audio_pid_) audio_pid_ = es_pid;
            e += 5 + (size_t(s[e + 3] & 0x0F) << 8 | s[e + 4]);
        }
        return;
    }
    if ((video_pid_ && pid == *video_pid_) || (audio_pid_ && pid == *audio_pid_)) {
        auto found = collections_.find(pid);
        if (pusi) {
            if (found != collections_.end()) {
                // A PES packet counts as complete when the next one starts on its PID, so output
                // runs one packet behind and `flush` delivers the last.
                Bytes complete = std::move(found->second);
                collections_.erase(found);
                pes(pid, complete, out);
            }
            collections_[pid].assign(payload, payload + len);
        } else if (found != collections_.end()) {
            if (found->second.size() + len > MAX_PES) {
                // Once the collection is gone, the rest of the oversized packet finds nothing to
                // join and is ignored until the next start.
                collections_.erase(found);
                return;
            }
            found->second.insert(found->second.end(), payload, payload + len);
        }
    }
}

int64_t TsDemuxer::unwrap(uint64_t raw) {
    const int64_t r = int64_t(raw);
    if (clock_valid_) {
        // A jump of more than half the range is taken as a wrap: after 8589934000, a raw 500 adds
        // 2^33 and gives 95443723 ms, 12 ms on. The opposite branch handles a stamp from just
        // before the wrap that arrives after one from behind it. Audio and video share this state.
        if (r < int64_t(last_) - (WRAP >> 1)) offset_ += WRAP;
        else if (r > int64_t(last_) + (WRAP >> 1)) offset_ -= WRAP;
    } else {
        offset_ = 0;
    }
    last_ = raw;
    clock_valid_ = true;
    return (r + offset_) / 90;
}

void TsDemuxer::pes(uint16_t pid, const Bytes& d, std::vector<Es>& out) {
    if (d.size() < 9 || d[0] != 0 || d[1] != 0 || d[2] != 1) return;
    const size_t header = 9 + size_t(d[8]);
    if (d.size() < header) return;
    std::optional<int64_t> pts, dts;
    // Each stamp takes 5 bytes, PTS at 9 and DTS at 14; the size tests make sure its last byte is
    // there.
    if ((d[7] & 0x80) && d.size() > 13) pts = unwrap(pes_timestamp(&d[9]));
    if ((d[7] & 0xC0) == 0xC0 && d.size() > 18) dts = unwrap(pes_timestamp(&d[14]));
    const uint8_t* es = d.data() + header;
    const size_t n = d.size() - header;

    if (video_pid_ && pid == *video_pid_) {
        AnnexB unit = es_from_annexb(es, n);
        if (unit.config && (!video_config_ || *video_config_ != *unit.config)) {
            // Stored before the move below, which empties `unit.config`.
            video_config_ = unit.config;
            out.push_back(Es::video_config(std::move(*unit.config)));
        }
        if (!unit.avcc.empty()) {
            const int64_t p = pts.value_or(0);
            out.push_back(Es::video(std::move(unit.avcc), dts ? *dts : p, p, unit.key));
        }
        return;
    }
    if (n <= 6) return;
    // Only the first frame has a stamp to go by; later ones add their length to `t`, kept as a
    // double so that rounding does not build up.
    double t = double(pts.value_or(0));
    size_t at = 0;
    while (n - at >= 7) {
        size_t sync = at;
        while (n - sync >= 7 && !(es[sync] == 0xFF && es[sync + 1] >= 0xF0)) sync++;
        if (n - sync < 7) return;
        const uint8_t* h = es + sync;
        // A clear protection bit means a 2-byte CRC follows the 7-byte header.
        const size_t header_len = (h[1] & 1) ? 7 : 9;
        const size_t frame_len = size_t(h[3] & 3) << 11 | size_t(h[4]) << 3 | size_t(h[5] >> 5);
        if (frame_len < header_len || frame_len > n - sync) return;
        const uint8_t profile = h[2] >> 6, index = (h[2] >> 2) & 0x0F;
        const uint8_t channels = uint8_t((h[2] & 1) << 2 | h[3] >> 6);
        // The two-byte AudioSpecificConfig is rebuilt from the header: profile 1, rate index 4 and
        // 2 channels give 0x12 0x10.
        Bytes asc = {uint8_t((profile + 1) << 3 | index >> 1), uint8_t((index & 1) << 7 | channels << 3)};
        if (!audio_config_ || *audio_config_ != asc) {
            audio_config_ = asc;
            out.push_back(Es::audio_config({AudioFormat::Aac, asc}));
        }
        out.push_back(Es::audio_frame(Bytes(h + header_len, h + frame_len), int64_t(std::round(t))));
        if (auto f = mp4::asc_format(*audio_config_)) {
            t += 1024000.0 / double(f->first == 0 ? 1 : f->first);
        } else {
            t += 23.219954648526077;
        }
        at = sync + frame_len;
    }
}

std::vector<Es> TsDemuxer::flush() {
    std::vector<Es> out;
    // Video goes out before audio. Collections are erased as they are taken, so a second flush
    // returns nothing new.
    for (const auto& pid : {video_pid_, audio_pid_}) {
        if (!pid) continue;
        auto found = collections_.find(*pid);
        if (found == collections_.end()) continue;
        Bytes complete = std::move(found->second);
        collections_.erase(found);
        pes(*pid, complete, out);
    }
    return out;
}

}  // namespace tavun::stream::receive
