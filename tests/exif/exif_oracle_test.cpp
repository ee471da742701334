// exif_read_data against php-cli 8.2 (its exif extension) on files crafted
// here: JPEG and TIFF files in both byte orders, with sub-directories,
// thumbnails, the COMPUTED values and files broken on purpose (bad offsets,
// loops of directories, byte counts that overflow, too many tags, too deep a
// nesting). Each case is written to a file once; php-cli and this runtime
// read it with the same arguments, and the result (tdump form) and the
// warnings, in order, must agree. A case where this runtime deliberately
// answers otherwise carries its reason and the answer expected instead.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "exif/exif.h"
#include "support/php_oracle.h"

namespace {

using namespace tavun;

// ---- TIFF structure builder ------------------------------------------------

struct Ifd;

// One directory entry. The count is kept apart from the data so that a case can state a count that
// its bytes do not match. Cases fill this struct by position, so the order of the fields matters.
struct Ent {
    uint16_t tag;
    uint16_t fmt;
    uint32_t count;
    std::string data;           // value bytes in the file's byte order
    // When set, build() writes the offset of that directory and ignores the data.
    Ifd* sub = nullptr;         // the value is this directory's offset
    // A value of 0 or more overrides both the data's real position and sub. The type is 64 bits
    // wide so that -1 can mean unset while every 32-bit offset, such as 0xFFFFFF00, stays usable.
    int64_t raw_offset = -1;    // the value/offset field as given
};

// A directory is linked to others by address, so two entries may share one target and a directory
// may even point to itself.
struct Ifd {
    std::vector<Ent> ents;
    Ifd* next = nullptr;
    // When 0 or more, this is written as the link to the next directory in place of the position
    // of `next`.
    int64_t raw_next = -1;
    std::string tail;  // bytes placed right after the directory's data (thumbnails)
    // build() fills this in, so it is only meaningful after one build with the same layout.
    int64_t tail_at = -1;  // offset of `tail` from the TIFF header, after layout
};

// Builds TIFF bytes in one byte order: big-endian (MM) when mm_ is true, little-endian (II)
// otherwise. Entries must be made by the same object that builds the file, since their values are
// encoded at once and copied unchanged later.
class Tiff {
public:
    explicit Tiff(bool mm) : mm_(mm) {}
    bool mm_;

    std::string u16s(std::initializer_list<uint32_t> v) const {
        std::string o;
        for (uint32_t x : v) put16(o, x);
        return o;
    }
    std::string u32s(std::initializer_list<uint32_t> v) const {
        std::string o;
        for (uint32_t x : v) put32(o, x);
        return o;
    }
    // Each pair becomes two 32-bit numbers, numerator first, so a rational takes 8 bytes and does
    // not fit inside an entry.
    std::string rats(std::initializer_list<std::pair<uint32_t, uint32_t>> v) const {
        std::string o;
        for (auto [n, d] : v) put32(o, n), put32(o, d);
        return o;
    }
    void put16(std::string& o, uint32_t v) const {
        if (mm_) o += char(v >> 8), o += char(v);
        else o += char(v), o += char(v >> 8);
    }
    // The halves are ordered here and the bytes within them by put16. 0x01020304 becomes 01 02 03
    // 04 for MM and 04 03 02 01 for II.
    void put32(std::string& o, uint32_t v) const {
        if (mm_) put16(o, v >> 16), put16(o, v & 0xFFFF);
        else put16(o, v & 0xFFFF), put16(o, v >> 16);
    }

    // Entry helpers.
    Ent ascii(uint16_t t, std::string s) const { return {t, 2, uint32_t(s.size() + 1), s + std::string(1, '\0')}; }
    Ent shrt(uint16_t t, std::initializer_list<uint32_t> v) const { return {t, 3, uint32_t(v.size()), u16s(v)}; }
    Ent lng(uint16_t t, std::initializer_list<uint32_t> v) const { return {t, 4, uint32_t(v.size()), u32s(v)}; }
    // Passing 10 as the format marks the same bits as a signed rational, so uint32_t(-1) then
    // stands for -1.
    Ent rat(uint16_t t, uint32_t n, uint32_t d, uint16_t fmt = 5) const { return {t, fmt, 1, rats({{n, d}})}; }
    // Unlike ascii(), this adds no closing NUL, so the count is exactly the number of bytes given.
    Ent undef(uint16_t t, std::string s) const { return {t, 7, uint32_t(s.size()), s}; }
    // The target's position is unknown here. The entry carries the address, and build() turns it
    // into an offset.
    Ent ptr(uint16_t t, Ifd* sub) const { return {t, 4, 1, "", sub}; }

    // The TIFF bytes (header first) with IFD0 = root.
    std::string build(Ifd* root) const {
        // Directories are collected breadth first from the root. The seen set writes each one
        // once, which ends the walk when directories form a loop and still leaves the loop in the
        // offsets.
        std::vector<Ifd*> order;
        std::set<Ifd*> seen;
        std::vector<Ifd*> todo{root};
        while (!todo.empty()) {
            Ifd* d = todo.front();
            todo.erase(todo.begin());
            if (!d || seen.count(d)) continue;
            seen.insert(d);
            order.push_back(d);
            for (auto& e : d->ents)
                if (e.sub) todo.push_back(e.sub);
            if (d->next) todo.push_back(d->next);
        }
        // The first pass only assigns positions, because an entry may point to a directory written
        // later. The second pass must add up the same sizes, or the written offsets would be
        // wrong.
        std::map<Ifd*, uint32_t> at;
        // The header takes 8 bytes: the 4-byte mark and the offset of the first directory. A first
        // directory with two entries takes 2 + 24 + 4 = 30 bytes, so its data starts at 38.
        uint32_t pos = 8;
        for (Ifd* d : order) {
            at[d] = pos;
            pos += 2 + 12 * uint32_t(d->ents.size()) + 4;
            for (auto& e : d->ents)
                if (!e.sub && e.data.size() > 4) pos += uint32_t(e.data.size());
            // The tail follows the out-of-line data, and its position is stored in the caller's
            // directory although build() is const.
            d->tail_at = pos;
            pos += uint32_t(d->tail.size());
        }
        std::string o = mm_ ? std::string("MM\0\x2A", 4) : std::string("II\x2A\0", 4);
        put32(o, at[root]);
        for (Ifd* d : order) {
            std::string data;
            uint32_t data_at = at[d] + 2 + 12 * uint32_t(d->ents.size()) + 4;
            put16(o, uint32_t(d->ents.size()));
            for (auto& e : d->ents) {
                put16(o, e.tag);
                put16(o, e.fmt);
                put32(o, e.count);
                // The given offset is written in place of the real one. Data longer than 4 bytes
                // is still appended, since the first pass reserved room for it.
                if (e.raw_offset >= 0) {
                    put32(o, uint32_t(e.raw_offset));
                    if (e.data.size() > 4) data += e.data;
                    if (e.data.size() > 4) data_at += uint32_t(e.data.size());
                } else if (e.sub) {
                    put32(o, at[e.sub]);
                } else if (e.data.size() > 4) {
                    put32(o, data_at);
                    data += e.data;
                    data_at += uint32_t(e.data.size());
                } else {
                    // Values of up to 4 bytes sit in the entry itself, left-justified and padded
                    // with zeros. A single short 1 in MM order gives 00 01 00 00.
                    std::string v = e.data;
                    v.resize(4, '\0');
                    o += v;
                }
            }
            // A given raw link wins over a linked directory, and 0 ends the chain.
            put32(o, d->raw_next >= 0 ? uint32_t(d->raw_next) : d->next ? at[d->next] : 0);
            o += data;
            o += d->tail;
        }
        return o;
    }
};

// JPEG lengths and sizes are big-endian whatever byte order the TIFF data inside uses.
std::string be16(uint32_t v) { return {char(v >> 8), char(v)}; }

// A JPEG: SOI, the given segments (marker, payload), a 3-component SOF0 of
// w x h and a SOS.
std::string segment(uint8_t marker, const std::string& payload) {
    // The length counts its own two bytes but not the marker, so the 7-byte payload "comment" is
    // stored with length 9.
    return std::string("\xFF", 1) + char(marker) + be16(uint32_t(payload.size() + 2)) + payload;
}
std::string sof(uint32_t w, uint32_t h, int comps = 3) {
    // Height comes before width in a frame header. With three components the payload is 6 + 9 = 15
    // bytes.
    std::string p = std::string(1, 8) + be16(h) + be16(w) + char(comps);
    for (int c = 0; c < comps; c++) p += std::string{char(c + 1), 0x11, 0};
    return segment(0xC0, p);
}
// The header is followed by two bytes of scan data and the end-of-image marker.
std::string sos() { return segment(0xDA, std::string("\x01\x01\x00\x00\x3F\x00", 6)) + "\x12\x34\xFF\xD9"; }
// TIFF offsets count from the TIFF header, so the six identifier bytes in front do not shift them.
std::string app1(const std::string& tiff) { return segment(0xE1, std::string("Exif\0\0", 6) + tiff); }
std::string jpeg(const std::vector<std::string>& segs, bool frame = true) {
    std::string o = "\xFF\xD8";
    for (auto& s : segs) o += s;
    if (frame) o += sof(64, 48) + sos();
    return o;
}
// A tiny complete JPEG used as an embedded thumbnail (only its frame header
// is read).
std::string thumb_jpeg() { return "\xFF\xD8" + sof(16, 12) + sos(); }

// One file together with the arguments it is read with. The first five fields are filled by
// position in add(), and the rest are set afterwards through v.back().
struct Case {
    std::string name;
    std::string bytes;
    const char* sections = nullptr;  // null: the argument is null
    bool as_arrays = false;
    bool thumbnail = false;
    // Where this runtime answers otherwise on purpose: the reason, and the
    // edits that turn php-cli's answer into ours.
    const char* departure = nullptr;
    // Each pair is a piece of php-cli's answer and its replacement. Only the first match is
    // replaced, and a pair that matches nothing fails the case.
    std::vector<std::pair<std::string, std::string>> php_to_ours = {};
    bool mask_thumbnail = false;  // thumbnail bytes compared apart (see the TIFF cases)
};

// tdump fragments: a string key and a string value.
std::string hx(std::string_view s) { return oracle::hexs(s); }
// Key and value carry their type prefix and the closing comma, so a replacement covers a whole
// entry and cannot stop in the middle of a value.
std::string kv(std::string_view k, std::string_view v) { return "s" + hx(k) + "=s" + hx(v) + ","; }

// Each input byte gets a zero high byte, so this covers code points up to 0xFF: the byte A4
// becomes A4 00.
std::string ucs2le(const std::string& s) {
    std::string o;
    for (char c : s) o += c, o += '\0';
    return o;
}

// Both ExifOracle and ExifBounds call this. The static directories keep their contents between
// calls, so each block assigns its entries afresh rather than adding to old ones.
std::vector<Case> cases() {
    std::vector<Case> v;
    Tiff ii(false), mm(true);
    auto add = [&](std::string name, std::string bytes, const char* sections = nullptr, bool arrays = false,
                   bool thumb = false) { v.push_back({std::move(name), std::move(bytes), sections, arrays, thumb}); };

    // Plain JPEGs.
    add("frame_only", jpeg({}));
    // Built by hand because jpeg() appends a frame with three components.
    add("gray_frame", "\xFF\xD8" + sof(5, 7, 1) + sos());
    // The explicit length 11 keeps the NUL inside the first comment. The second comment is empty,
    // so its stored length is just 2.
    add("comment", jpeg({segment(0xFE, std::string("hello\0world", 11)), segment(0xFE, "")}));
    add("app1_not_exif", jpeg({segment(0xE1, std::string("http://ns.adobe.com/xap/1.0/\0<x/>", 33))}));
    add("app12", jpeg({segment(0xEC, std::string("Ducky\0Info text\0", 16))}));
    add("app12_company_only", jpeg({segment(0xEC, "Company")}));

    // IFD0 in both byte orders.
    for (Tiff* t : {&ii, &mm}) {
        static Ifd d0[2];
        Ifd& d = d0[t->mm_];
        // The values cover both storage forms: "EOS" with its NUL is 4 bytes and stays in the
        // entry, while "Canon" (6 bytes) and the three shorts (6 bytes) are stored outside it.
        d.ents = {t->ascii(0x010F, "Canon"), t->ascii(0x0110, "EOS"), t->shrt(0x0112, {1}),
                  t->rat(0x011A, 72, 1),     t->rat(0x011B, 300, 1),  t->shrt(0x0128, {2}),
                  t->ascii(0x0132, "2024:01:02 03:04:05"), t->shrt(0x0102, {8, 8, 8}),
                  t->lng(0x1234, {0xFFFFFFFFu, 7})};
        add(std::string("ifd0_") + (t->mm_ ? "mm" : "ii"), jpeg({app1(t->build(&d))}));
        add(std::string("ifd0_arrays_") + (t->mm_ ? "mm" : "ii"), jpeg({app1(t->build(&d))}), nullptr, true);
    }

    // EXIF sub-directory and the COMPUTED values.
    {
        static Ifd d0, ex;
        ex.ents = {ii.rat(0x829D, 28, 10), ii.shrt(0x8827, {400}),
                   ii.undef(0x9000, "0230"), ii.rat(0x9206, 1234, 100), ii.lng(0xA002, {4000}),
                   ii.rat(0xA20E, 4000, 22), ii.shrt(0xA210, {2}), ii.lng(0x1234, {5})};
        // Tag 0x1234 is in both directories, with 9 here and 5 in the sub-directory, so the flat
        // and the array results show how equal names from two directories are treated.
        d0.ents = {ii.ascii(0x010F, "Nikon"), ii.lng(0x1234, {9}), ii.ptr(0x8769, &ex)};
        // The cases below share these bytes and differ only in the arguments, so a difference
        // between their results comes from the section list or the array form.
        std::string f = jpeg({app1(ii.build(&d0))});
        add("exif_computed", f);
        add("exif_computed_arrays", f, nullptr, true);
        add("required_exif_gps", f, "EXIF GPS");
        add("required_gps", f, "GPS");
        add("required_file", f, "FILE");
        add("required_comma_list", f, "IFD0,COMMENT");
    }
    {
        // A focal-plane resolution so small that CCDWidth leaves the 32-bit
        // range (and one whose width is infinite): truncated as php-cli does.
        static Ifd d0[2], ex[2];
        // With the first value, 4000 pixels divided by a resolution of 1/4000000000 is
        // 16,000,000,000,000 even before the unit is applied, far above the 32-bit limit.
        const uint32_t den[2] = {4000000000u, 0xFFFFFFFFu};
        for (int k = 0; k < 2; k++) {
            ex[k].ents = {ii.lng(0xA002, {k == 0 ? 4000u : 0xFFFFFFFFu}), ii.rat(0xA20E, 1, den[k]),
                          ii.shrt(0xA210, {2})};
            d0[k].ents = {ii.ascii(0x010F, "Nikon"), ii.ptr(0x8769, &ex[k])};
            add(std::string("ccd_width_out_of_range_") + char('0' + k), jpeg({app1(ii.build(&d0[k]))}));
        }
    }
    {
        static Ifd d0, ex;
        ex.ents = {mm.rat(0x829A, 2, 1), mm.rat(0x9201, 7, 1, 10), mm.rat(0x9202, 4, 1)};
        d0.ents = {mm.ptr(0x8769, &ex)};
        add("exposure_two_seconds", jpeg({app1(mm.build(&d0))}));
        v.back().departure = "the ExposureTime tag fills COMPUTED ExposureTime as described; php-cli 8.2 leaves it out";
        // The key of the following entry is the anchor: it is replaced by the new entry plus
        // itself, so the place of ExposureTime in the result is checked as well.
        v.back().php_to_ours = {{"s" + hx("ApertureFNumber") + "=", kv("ExposureTime", "2.000 s") + "s" + hx("ApertureFNumber") + "="}};
    }
    {
        static Ifd d0, ex;
        ex.ents = {ii.rat(0x829A, 1, 125), ii.rat(0x829D, 56, 10)};
        d0.ents = {ii.ptr(0x8769, &ex)};
        add("exposure_1_125", jpeg({app1(ii.build(&d0))}));
        v.back().departure = "the ExposureTime tag fills COMPUTED ExposureTime as described; php-cli 8.2 leaves it out";
        // 1/125 is 0.008, and the fraction is expected beside the decimal for this exposure below
        // one second.
        v.back().php_to_ours = {{"s" + hx("ApertureFNumber") + "=", kv("ExposureTime", "0.008 s (1/125)") + "s" + hx("ApertureFNumber") + "="}};
    }
    {
        static Ifd d0, ex;
        // The bits are 0xFFFFFFFF. Read unsigned that is 4294967295, which shows as 4294967296.00
        // in php-cli's answer because single precision rounds it up to 2^32.
        ex.ents = {ii.rat(0x9206, uint32_t(-1), 1, 10)};
        d0.ents = {ii.ptr(0x8769, &ex)};
        add("subject_distance_negative", jpeg({app1(ii.build(&d0))}));
        v.back().departure = "a signed rational keeps its sign, so -1/1 is an infinite distance; php-cli 8.2 reads it unsigned";
        v.back().php_to_ours = {{kv("FocusDistance", "4294967296.00m"), kv("FocusDistance", "Infinite")}};
    }
    {
        static Ifd d0, ex;
        ex.ents = {ii.rat(0x9201, 7, 1, 10), ii.rat(0x9205, 4, 1), ii.rat(0x9206, 1234, 100)};
        d0.ents = {ii.ptr(0x8769, &ex)};
        add("shutter_and_aperture_values", jpeg({app1(ii.build(&d0))}));
    }

    // GPS and interoperability directories (tags 0x1001, 0x1002 included).
    {
        static Ifd d0, ex, gps, iop;
        // Tag 0x829A is a known name in the EXIF section but undefined in GPS, so this entry shows
        // that names are looked up by section.
        gps.ents = {mm.undef(0x0000, std::string("\x02\x02\x00\x00", 4)), mm.ascii(0x0001, "N"),
                    {0x0002, 5, 3, mm.rats({{52, 1}, {30, 1}, {1234, 100}})}, mm.ascii(0x0003, "E"),
                    mm.rat(0x829A, 1, 2)};
        iop.ents = {mm.ascii(0x0001, "R98"), mm.undef(0x0002, "0100"), mm.ascii(0x1000, "JPEG"),
                    mm.lng(0x1001, {640}), mm.shrt(0x1002, {480})};
        ex.ents = {mm.ptr(0xA005, &iop), mm.shrt(0x8827, {100})};
        // The same number 0x0001 now occurs in IFD0, GPS and the interoperability directory, with
        // a different name in each.
        d0.ents = {mm.ptr(0x8769, &ex), mm.ptr(0x8825, &gps), mm.shrt(0x0001, {3})};
        std::string f = jpeg({app1(mm.build(&d0))});
        add("gps_interop", f);
        add("gps_interop_arrays", f, nullptr, true);
    }

    // Thumbnails in IFD1.
    {
        static Ifd d0, d1;
        d1.tail = thumb_jpeg();
        // The thumbnail's offset is not known until a layout exists, so 0 holds its place. The
        // real value has the same size, so the second build puts the tail where the first one did.
        d1.ents = {ii.shrt(0x0103, {6}), ii.lng(0x0201, {0}), ii.lng(0x0202, {uint32_t(d1.tail.size())})};
        d0.ents = {ii.ascii(0x010F, "Sony")};
        d0.next = &d1;
        ii.build(&d0);  // lays out d1.tail_at
        d1.ents[1] = ii.lng(0x0201, {uint32_t(d1.tail_at)});
        std::string f = jpeg({app1(ii.build(&d0))});
        add("thumbnail_read", f, nullptr, false, true);
        add("thumbnail_not_read", f, nullptr, false, false);
        add("thumbnail_arrays", f, nullptr, true, true);
    }
    {
        static Ifd d0, d1;
        // The offset points far past the small TIFF data, so the claimed 100 bytes of thumbnail do
        // not exist.
        d1.ents = {ii.lng(0x0201, {0x7000}), ii.lng(0x0202, {100})};
        d0.ents = {ii.ascii(0x010F, "Sony")};
        d0.next = &d1;
        add("thumbnail_beyond_area", jpeg({app1(ii.build(&d0))}), nullptr, false, true);
    }
    {
        static Ifd d0, d1;
        // Offset and length are valid here. Only the content fails to be a JPEG, which separates
        // this case from the one above.
        d1.tail = "not a jpeg at all";
        d1.ents = {ii.lng(0x0201, {0}), ii.lng(0x0202, {uint32_t(d1.tail.size())})};
        d0.ents = {ii.ascii(0x010F, "Sony")};
        d0.next = &d1;
        ii.build(&d0);
        d1.ents[0] = ii.lng(0x0201, {uint32_t(d1.tail_at)});
        add("thumbnail_not_jpeg", jpeg({app1(ii.build(&d0))}), nullptr, false, true);
    }
    {
        static Ifd d0, d1;
        // IFD1 states a size for the thumbnail but gives neither offset nor length.
        d1.ents = {ii.lng(0x0100, {160}), ii.lng(0x0101, {120})};
        d0.ents = {ii.ascii(0x010F, "Sony")};
        d0.next = &d1;
        add("thumbnail_size_no_data", jpeg({app1(ii.build(&d0))}), nullptr, false, true);
    }

    // Texts with their own rules.
    {
        static Ifd d0, ex;
        // The first 8 bytes of this comment name its character set and the text follows. The
        // trailing blanks are there to show how the end of the text is handled.
        ex.ents = {ii.undef(0x9286, std::string("ASCII\0\0\0hello   ", 16)), ii.undef(0x927C, std::string("Mk\0xy", 5))};
        d0.ents = {ii.undef(0x8298, std::string("Photographer\0Editor\0", 20)), ii.ptr(0x8769, &ex),
                   {0x9C9B, 1, 12, ucs2le("Title\xA4")}};
        add("comments_and_copyright", jpeg({app1(ii.build(&d0))}));
    }
    {
        static Ifd d0, ex;
        // The text after the 8-byte character set name is two-byte little-endian, matching the II
        // order of the file, and has no byte order mark.
        ex.ents = {ii.undef(0x9286, std::string("UNICODE\0", 8) + ucs2le("hi there"))};
        d0.ents = {ii.ascii(0x8298, "Only Me"), ii.ptr(0x8769, &ex)};
        add("unicode_comment", jpeg({app1(ii.build(&d0))}));
    }
    {
        static Ifd d0;
        // This comment has no character set name in front, and it sits in IFD0 instead of the EXIF
        // directory.
        d0.ents = {ii.undef(0x9286, "  plain  "), {0x9C9F, 1, 6, ucs2le("abc")}};
        add("plain_comment_in_ifd0", jpeg({app1(ii.build(&d0))}));
    }

    // Formats.
    {
        static Ifd d0;
        // The rows include formats outside the defined range (0 and 20), signed values at their
        // edges (0xFFFE is -2, 0x80000000 is -2147483648), a text that starts with a NUL and an
        // entry with count 0.
        d0.ents = {{0x1111, 0, 3, "abc"},
                   {0x1112, 6, 2, "\xFF\x01"},
                   {0x1113, 8, 2, ii.u16s({0xFFFE, 3})},
                   {0x1114, 9, 2, ii.u32s({0x80000000u, 1})},
                   {0x1115, 11, 1, std::string("\x00\x00\xC0\x3F", 4)},
                   {0x1116, 12, 1, std::string("\x00\x00\x00\x00\x00\x00\x04\x40", 8)},
                   {0x1117, 10, 2, ii.rats({{uint32_t(-3), 4}, {5, uint32_t(-6)}})},
                   {0x1118, 2, 4, std::string("\0bc\0", 4)},
                   {0x1119, 3, 0, ""},
                   {0x111A, 20, 2, "zz"}};
        add("formats", jpeg({app1(ii.build(&d0))}));
        v.back().departure = "warnings name an unknown tag as its entry is named (UndefinedTag:0x....); php-cli 8.2 drops the number";
        // Only the entries with formats 0 and 20 need an edit, since these are the two whose tag
        // name appears in a warning.
        v.back().php_to_ours = {{"x1111=UndefinedTag)", "x1111=UndefinedTag:0x1111)"}, {"x111A=UndefinedTag)", "x111A=UndefinedTag:0x111A)"}};
    }

    // Broken files.
    {
        static Ifd d0;
        Ent big = ii.lng(0x1234, {1});
        // 0x80000000 values of 4 bytes are 2^33 bytes, which is 0 in 32-bit arithmetic. A size
        // check done in 32 bits would accept the entry.
        big.count = 0x80000000u;
        d0.ents = {ii.ascii(0x010F, "X"), big};
        add("byte_count_overflow", jpeg({app1(ii.build(&d0))}));
        v.back().departure = "warnings name an unknown tag as its entry is named (UndefinedTag:0x....); php-cli 8.2 drops the number";
        v.back().php_to_ours = {{"x1234=UndefinedTag)", "x1234=UndefinedTag:0x1234)"}};
    }
    {
        static Ifd d0;
        Ent e = ii.ascii(0x010E, "a long description");
        // The bytes are still in the file, but the entry points elsewhere. The 19-byte value would
        // end at 0xFFFFFF13, so the sum stays within 32 bits here.
        e.raw_offset = 0xFFFFFF00u;
        d0.ents = {ii.ascii(0x010F, "X"), e};
        add("pointer_past_file", jpeg({app1(ii.build(&d0))}));
    }
    {
        static Ifd d0;
        Ent e = ii.ascii(0x010E, "a long description");
        // The TIFF data is only 45 bytes long, so offset 512 lies outside it. The 1024 zero bytes
        // appended below still put that position inside the file.
        e.raw_offset = 0x200;
        d0.ents = {e};
        // Past the APP1 area but inside the file (padding after the frame).
        add("pointer_past_area", jpeg({app1(ii.build(&d0))}) + std::string(0x400, '\0'));
    }
    {
        static Ifd d0;
        // A plain long is used because ptr() would be resolved to the position of a real
        // directory.
        Ent e = ii.lng(0x8769, {0x7FFF});
        d0.ents = {ii.ascii(0x010F, "X"), e};
        add("exif_pointer_past_area", jpeg({app1(ii.build(&d0))}));
    }
    {
        static Ifd d0;
        d0.ents = {ii.ascii(0x010F, "X")};
        d0.raw_next = 0x9000;
        add("next_ifd_past_area", jpeg({app1(ii.build(&d0))}));
    }
    {
        // Written by hand, since build() derives the count from the entries. A count of 50 needs
        // 600 bytes and only 24 follow.
        std::string tiff = std::string("II\x2A\0\x08\0\0\0", 8) + ii.u16s({50}) + std::string(24, '\0');
        add("entry_count_past_area", jpeg({app1(tiff)}));
    }
    {
        static Ifd d0, ex;
        // The directory's own entry points back to itself. build() writes it once, so the file
        // holds a true self-reference that a reader must notice in order to stop.
        ex.ents = {ii.shrt(0x8827, {1}), ii.ptr(0x8769, &ex)};
        d0.ents = {ii.ptr(0x8769, &ex)};
        add("exif_directory_loop", jpeg({app1(ii.build(&d0))}));
    }
    for (int depth : {9, 10, 11}) {
        static Ifd chains[3][12];
        Ifd* c = chains[depth - 9];
        for (int k = 0; k < depth; k++) {
            // Every level has a tag number of its own, so the result shows how many levels were
            // read. The assignment also drops the pointer entry left by an earlier call.
            c[k].ents = {ii.shrt(0x1000 + k, {uint32_t(k)})};
            if (k + 1 < depth) c[k].ents.push_back(ii.ptr(0x8769, &c[k + 1]));
        }
        add("nesting_" + std::to_string(depth), jpeg({app1(ii.build(&c[0]))}), nullptr, true);
    }
    for (int n : {1001, 1002}) {
        static Ifd many[2];
        Ifd& d = many[n - 1001];
        // The entries are appended one by one, so without clearing, a second call of cases() would
        // double them.
        d.ents.clear();
        for (int k = 0; k < n; k++) d.ents.push_back(ii.shrt(uint16_t(0x2000 + k), {uint32_t(k)}));
        add("tags_" + std::to_string(n), jpeg({app1(ii.build(&d))}));
    }
    {
        static Ifd d0;
        // A rational with count 0 has no value to compute an f-number from.
        d0.ents = {{0x829D, 5, 0, ""}};
        add("fnumber_empty", jpeg({app1(ii.build(&d0))}));
    }

    // APP1 header problems and a second APP1.
    add("app1_short", jpeg({segment(0xE1, "Exif")}));
    // One byte follows the identifier, too few for a byte order mark.
    add("app1_no_alignment", jpeg({segment(0xE1, std::string("Exif\0\0X", 7))}));
    // This case and the next two each spoil one header field: the byte order mark, the magic
    // number, and the offset of the first directory (255 in a 12-byte area).
    add("app1_bad_alignment", jpeg({segment(0xE1, std::string("Exif\0\0XX\x2A\0\x08\0\0\0\0\0\0\0", 18))}));
    add("app1_bad_magic", jpeg({segment(0xE1, std::string("Exif\0\0II\x2B\0\x08\0\0\0\0\0\0\0", 18))}));
    add("app1_bad_ifd_start", jpeg({segment(0xE1, std::string("Exif\0\0II\x2A\0\xFF\0\0\0\0\0\0\0", 18))}));
    {
        // Both segments are valid and both define 0x010F, so the result tells which one was used.
        static Ifd a, b;
        a.ents = {ii.ascii(0x010F, "First")};
        b.ents = {ii.ascii(0x010F, "Second"), ii.ascii(0x0110, "M")};
        add("second_app1_ignored", jpeg({app1(ii.build(&a)), app1(ii.build(&b))}));
    }

    // JPEG structure problems.
    add("too_small", "\xFF");
    add("empty_file", "");
    add("tiff_five_bytes", "II\x2A\0\x08");
    add("not_supported", "GIF89a\x01\x00\x01\x00");
    // Six bytes remain of the segment: marker, length 9 and two letters of the payload, where the
    // length promises seven.
    add("truncated_segment", "\xFF\xD8" + segment(0xFE, "comment").substr(0, 6));
    add("no_scan", "\xFF\xD8" + segment(0xFE, "comment"));
    // The bytes after the end marker look like a segment length of 2, so a reader that treats this
    // marker like any other finds something to read.
    add("eoi_without_sections", std::string("\xFF\xD8\xFF\xD9\x00\x02\x00", 7));
    add("eoi_after_comment", "\xFF\xD8" + segment(0xFE, "c") + std::string("\xFF\xD9\x00\x02\x00", 5));
    // The frame payload has 3 bytes, fewer than the 6 that precision, height, width and component
    // count need.
    add("short_frame", "\xFF\xD8" + segment(0xC0, "abc") + sos());
    add("only_fill_bytes", std::string("\xFF\xD8\xFF\xFF\xFF", 5));

    // TIFF files.
    for (Tiff* t : {&ii, &mm}) {
        static Ifd d0[2], d1[2], ex[2];
        int k = t->mm_;
        ex[k].ents = {t->rat(0x829D, 4, 1), t->shrt(0x8827, {200})};
        d1[k].tail = thumb_jpeg();
        // In a TIFF file the thumbnail is an ordinary strip, given by 0x0111 and 0x0117 instead of
        // the pair 0x0201 and 0x0202 used in the JPEG cases.
        d1[k].ents = {t->shrt(0x0100, {16}), t->shrt(0x0101, {12}), t->lng(0x0111, {0}),
                      t->lng(0x0117, {uint32_t(d1[k].tail.size())})};
        d0[k].ents = {t->lng(0x0100, {300}), t->lng(0x0101, {200}), t->shrt(0x0106, {2}),
                      t->ascii(0x010F, "Scanner"), t->ptr(0x8769, &ex[k])};
        d0[k].next = &d1[k];
        t->build(&d0[k]);
        // Index 2 is the place of the 0x0111 entry in the list above, so the two must change
        // together.
        d1[k].ents[2] = t->lng(0x0111, {uint32_t(d1[k].tail_at)});
        std::string f = t->build(&d0[k]);
        add(std::string("tiff_") + (k ? "mm" : "ii"), f, nullptr, false, true);
        v.back().departure = "a TIFF thumbnail is the strip's bytes as stored; php-cli 8.2 wraps them in a TIFF header of its own";
        v.back().mask_thumbnail = true;
        add(std::string("tiff_arrays_") + (k ? "mm" : "ii"), f, nullptr, true, false);
    }
    add("tiff_bad_ifd0", std::string("II\x2A\0\xF0\0\0\0\0\0", 10));
    // The directory claims 9 entries, which take 108 bytes, but the file ends 2 bytes after the
    // count.
    add("tiff_dir_past_end", std::string("II\x2A\0\x08\0\0\0\x09\0\0\0", 12));
    {
        static Ifd d0, ex;
        ex.ents = {ii.shrt(0x8827, {1}), ii.ptr(0x8769, &ex)};
        d0.ents = {ii.ptr(0x8769, &ex), ii.ascii(0x010F, "Loop")};
        // The chain of directories loops as well as the sub-directory, so both ways of following a
        // link must end.
        d0.next = &d0;
        add("tiff_loops", ii.build(&d0));
    }
    {
        static Ifd d0;
        Ent e = ii.ascii(0x010E, "a long description");
        // 0xFFFFFFF0 plus the 19 bytes of the value wraps to 3 in 32 bits, so an end-of-value
        // check done in 32 bits would accept it.
        e.raw_offset = 0xFFFFFFF0u;
        d0.ents = {e};
        add("tiff_pointer_past_file", ii.build(&d0));
    }
    return v;
}

// The warnings and result of this runtime for one case.
std::string ours(const std::string& path, const Case& c) {
    // The output has the same form as run_case() in the PHP setup below: one W: line for each
    // warning in order, then the dump. A change to one needs the same change to the other.
    exif::Options o;
    if (c.sections) o.required_sections = c.sections;
    o.as_arrays = c.as_arrays;
    o.read_thumbnail = c.thumbnail;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return "no file";
    std::string name = path.substr(path.rfind('/') + 1);
    // The bytes come from memory, but name and modification time are taken from the written file,
    // so that both sides describe the same file.
    exif::Parsed p = exif::parse(c.bytes, name, static_cast<int64_t>(st.st_mtime), o);
    std::string out;
    for (const auto& w : p.warnings) out += "W:" + w + "\n";
    return out + oracle::typed_dump(exif::to_value(p, o));
}

TEST(ExifOracle, CraftedFilesAgreeWithPhp) {
    TAVUN_REQUIRE_PHP();
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tavun_exif_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    std::vector<Case> all = cases();
    std::vector<std::string> exprs;
    std::vector<std::string> paths;
    for (const Case& c : all) {
        std::string path = dir + "/" + c.name + (c.bytes.rfind("II", 0) == 0 || c.bytes.rfind("MM", 0) == 0 ? ".tif" : ".jpg");
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before php-cli reads it.
        std::ofstream(path, std::ios::binary) << c.bytes;
        paths.push_back(path);
        // One expression is added per case in the order of `all`. The comparison below relies on
        // equal indexes.
        exprs.push_back("run_case(" + oracle::php_literal(path) + ", " +
                        (c.sections ? oracle::php_literal(c.sections) : std::string("null")) + ", " +
                        (c.as_arrays ? "true" : "false") + ", " + (c.thumbnail ? "true" : "false") + ")");
    }
    // The PHP handler collects each warning and returns true, which keeps PHP from also printing
    // it into the output.
    const char* setup = R"PHP(
function run_case($path, $sections, $arrays, $thumb) {
    $w = [];
    set_error_handler(function ($no, $str) use (&$w) { $w[] = $str; return true; });
    $r = exif_read_data($path, $sections, $arrays, $thumb);
    restore_error_handler();
    $o = '';
    foreach ($w as $x) $o .= "W:" . $x . "\n";
    return $o . tdump($r);
}
)PHP";
    // TAVUN_EXIF_SEED_DIR=DIR also keeps a copy of every file there (the
    // fuzz target's seed corpus fuzz/corpus/exif was made so).
    if (const char* seeds = std::getenv("TAVUN_EXIF_SEED_DIR"))
        for (const Case& c : all) std::ofstream(std::string(seeds) + "/" + c.name, std::ios::binary) << c.bytes;
    std::vector<std::string> php = oracle::php_eval(exprs, setup);
    ASSERT_EQ(php.size(), all.size());
    const std::string thumb_key = "s" + hx("THUMBNAIL") + "=s";
    // Replaces what lies between the thumbnail key and the next comma with dots, on both sides
    // alike, so the rest of the two dumps can still be compared exactly.
    auto mask = [&](std::string s) {
        for (size_t at = s.find(thumb_key); at != std::string::npos; at = s.find(thumb_key, at + 1))
            s.replace(at + thumb_key.size(), s.find(',', at) - at - thumb_key.size(), "...");
        return s;
    };
    for (size_t k = 0; k < all.size(); k++) {
        const Case& c = all[k];
        std::string expected = php[k], got = ours(paths[k], c);
        for (const auto& [from, to] : c.php_to_ours) {
            // A missing match is reported as a failure, so a departure that php-cli no longer
            // shows does not pass unnoticed.
            size_t at = expected.find(from);
            EXPECT_NE(at, std::string::npos) << "case " << c.name << ": php-cli no longer answers " << from;
            if (at != std::string::npos) expected.replace(at, from.size(), to);
        }
        if (c.mask_thumbnail) {
            // Our thumbnail bytes are checked in full before masking, since the comparison
            // afterwards can no longer see them.
            EXPECT_NE(got.find(thumb_key + hx(thumb_jpeg()) + ","), std::string::npos) << "case " << c.name;
            expected = mask(expected);
            got = mask(got);
        }
        EXPECT_EQ(got, expected) << "case " << c.name << (c.departure ? std::string(" (departure: ") + c.departure + ")" : "");
        // Files are removed one by one because rmdir only deletes an empty directory.
        std::remove(paths[k].c_str());
    }
    rmdir(dir.c_str());
}

}  // namespace

namespace {

// Tag names by section (the tables' own edge rows).
TEST(ExifTagNames, TablesBySection) {
    // The same number appears under several sections where its name differs, and some rows expect
    // the UndefinedTag form with four hex digits.
    struct Row {
        uint16_t tag;
        int section;
        const char* name;
    } rows[] = {
        {0x0001, exif::SECTION_INTEROP, "InterOperabilityIndex"}, {0x0001, exif::SECTION_GPS, "GPSLatitudeRef"},
        {0x0001, exif::SECTION_IFD0, "UndefinedTag:0x0001"},      {0x1000, exif::SECTION_INTEROP, "RelatedFileFormat"},
        {0x1000, exif::SECTION_EXIF, "RelatedImageFileFormat"},   {0x829A, exif::SECTION_EXIF, "ExposureTime"},
        {0x829A, exif::SECTION_GPS, "UndefinedTag:0x829A"},       {0x920B, exif::SECTION_EXIF, "FlashEnergy"},
        {0xA20B, exif::SECTION_EXIF, "FlashEnergy"},              {0x1001, exif::SECTION_INTEROP, "RelatedImageWidth"},
        {0x1002, exif::SECTION_INTEROP, "RelatedImageHeight"},    {0x001E, exif::SECTION_GPS, "GPSDifferential"},
        {0xA420, exif::SECTION_THUMBNAIL, "ImageUniqueID"},       {0xABCD, exif::SECTION_IFD0, "UndefinedTag:0xABCD"},
        {0x83BB, exif::SECTION_IFD0, "IPTC/NAA"},                 {0x000B, exif::SECTION_IFD0, "ACDComment"},
    };
    for (const Row& r : rows) EXPECT_EQ(exif::tag_name(r.tag, r.section), r.name) << std::hex << r.tag;
}

// Every crafted file cut at every length, and with single bytes changed,
// reads without touching bytes outside the buffer (the sanitizer build
// checks the reads) and always ends: a read either fails or gives an
// array.
TEST(ExifBounds, TruncatedAndDamagedFilesEnd) {
    exif::Options o;
    o.read_thumbnail = true;
    for (const Case& c : cases()) {
        // A file of n bytes is parsed n + 1 times for the cuts alone, so large files such as the
        // ones with 1001 and 1002 tags are left out to keep the time bounded.
        if (c.bytes.size() > 4096) continue;
        for (size_t n = 0; n <= c.bytes.size(); n++) {
            // Copied so that a read past the cut lands outside the allocation.
            std::string cut(c.bytes.substr(0, n));
            exif::Parsed p = exif::parse(cut, "f", 0, o);
            // Fewer than two bytes cannot hold a JPEG or TIFF signature, so these reads must fail.
            // Longer cuts may succeed or fail.
            if (n < 2) {
                EXPECT_FALSE(p.ok) << c.name;
            }
        }
        // Every third byte is changed, each in a fresh copy, so there is one damaged byte at a
        // time. XOR with 0xFF flips all its bits, so the value is sure to differ.
        for (size_t at = 0; at < c.bytes.size(); at += 3) {
            std::string bad = c.bytes;
            bad[at] = static_cast<char>(bad[at] ^ 0xFF);
            (void)exif::parse(bad, "f", 0, o);
        }
    }
}

// The absent value stands for an argument left out of the call, which is kept distinct from
// passing null.
Pval call_exif(Pval file, Pval sections = value::absent()) {
    return tavun_fn_exif_read_data(file, sections, value::absent(), value::absent());
}

TEST(ExifEntry, RefusedPathsAndFiles) {
    // The entry raises through the PHP throw protocol; here only the
    // non-raising outcomes are called: a directory and a missing file.
    char tmpl[] = "/tmp/tavun_exif_dir_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    Pval r = call_exif(oracle::S(tmpl));
    // The dump "b0" is the boolean false.
    EXPECT_EQ(oracle::typed_dump(r), "b0");
    r = call_exif(oracle::S(std::string(tmpl) + "/missing.jpg"));
    EXPECT_EQ(oracle::typed_dump(r), "b0");
    // The missing file was not created, so the directory is still empty and can be removed.
    rmdir(tmpl);
}

}  // namespace
