// The EXIF reader: JPEG segments and TIFF directories into sections of
// entries. Positions are offsets into the file's bytes; every read goes
// through `has` (the bytes lie inside the buffer) and every sum of file
// values is formed in 64 bits, so a bad offset or count ends in a warning
// and never in a read outside the buffer. Directory recursion is bounded by
// the nesting level (at most 11 deep) and the tag counter (1001 entries and
// directories), so a loop of directories ends too.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "exif/exif.h"

namespace tavun::exif {

namespace {

constexpr int FMT_BYTE = 1, FMT_ASCII = 2, FMT_SHORT = 3, FMT_LONG = 4, FMT_RATIONAL = 5, FMT_SBYTE = 6,
              FMT_UNDEFINED = 7, FMT_SSHORT = 8, FMT_SLONG = 9, FMT_SRATIONAL = 10, FMT_SINGLE = 11,
              FMT_DOUBLE = 12;
// Size in bytes of one component, indexed by format code. Slot 0 is not reached, because callers
// first confine the code to 1..13. Code 13 counts as one byte per component, and decode() returns
// it as raw bytes.
constexpr uint32_t FORMAT_BYTES[14] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 1};

// These numbers are also output: finish() writes them as FileType and Thumbnail.FileType, so
// changing one changes the result as well as the branches here.
constexpr int FILETYPE_JPEG = 2, FILETYPE_TIFF_II = 7, FILETYPE_TIFF_MM = 8;
// Time guard: real files carry a few hundred tags; more is a crafted directory loop.
constexpr uint32_t MAX_TAGS = 1000;
// Depth guard: EXIF nests IFD0, EXIF, GPS, interoperability and makernotes, never ten deep.
constexpr uint32_t MAX_NESTING = 10;

// The separate declaration carries the attribute, which lets the compiler check the arguments
// against the format string; GCC does not accept it in this position on a definition.
std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
    // vsnprintf cuts longer output to 511 characters and still ends it with a zero byte, so an
    // overlong message is shortened and does not overrun the array.
    char buf[512];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

const char* mime_of(int type) {
    if (type == FILETYPE_JPEG) return "image/jpeg";
    if (type == FILETYPE_TIFF_II || type == FILETYPE_TIFF_MM) return "image/tiff";
    return "application/octet-stream";
}

// Filled in two steps: special() collects offset, size and dimensions from the thumbnail
// directory, then jpeg_thumbnail() or tiff_thumbnail() copies the bytes. In a JPEG the offset
// counts from the TIFF header inside the segment, in a TIFF from the start of the file.
struct Thumbnail {
    int filetype = 0;
    int64_t offset = 0, size = 0, width = 0, height = 0;
    // Once set, special() ignores further thumbnail tags and both copy functions return at once,
    // so the first thumbnail copied is the one kept.
    bool has_data = false;
    std::string data;
};

// Works on one buffer, once: run() walks the bytes and gathers state, then finish() turns that
// state into the FILE and COMPUTED entries. parse() calls finish() only after run() returned true.
class Reader {
public:
    // Bytes, options and result are held by pointer or reference and must outlive the reader; the
    // name is copied.
    Reader(std::string_view bytes, std::string_view name, const Options& o, Parsed& out)
        : d_(reinterpret_cast<const uint8_t*>(bytes.data())), len_(bytes.size()), name_(name), opt_(o), out_(out) {}

    bool run();
    void finish(int64_t mtime);

private:
    const uint8_t* d_;
    uint64_t len_;
    std::string name_;
    const Options& opt_;
    Parsed& out_;

    int filetype_ = 0;
    // Byte order used by u16() and u32(). It must be set from the II or MM mark before the first
    // directory field is read, or counts and offsets come out swapped.
    bool motorola_ = false;
    bool tiff_header_read_ = false;
    int64_t width_ = 0, height_ = 0, is_color_ = 0;
    // Kept with the two focal plane fields until the directories are done, since their tags may
    // come in a different order; app1() then combines the three into ccd_width_.
    int64_t exif_image_width_ = 0;
    double focalplane_x_res_ = 0, focalplane_units_ = 0;
    // Zero means "not given" in these four: finish() leaves out a zero, and special() lets an APEX
    // value fill exposure_ or aperture_ only while it is still zero.
    float ccd_width_ = 0, aperture_ = 0, exposure_ = 0, distance_ = 0;
    // An optional keeps "tag absent" apart from "tag present but empty": finish() writes no entry
    // for the first and may write an entry without a value or an empty text for the second.
    std::optional<std::string> user_comment_, user_comment_encoding_, copyright_, photographer_, editor_;
    Thumbnail thumb_;
    std::vector<std::pair<uint16_t, std::string>> winxp_;
    // tag_count_ only grows over the whole parse, so it bounds the total work; nesting_ goes up
    // and down with the recursion and bounds its depth.
    uint32_t tag_count_ = 0, nesting_ = 0;

    // ---- bytes ----
    bool has(uint64_t pos, uint64_t n) const { return pos <= len_ && n <= len_ - pos; }
    // The caller must have checked both bytes with has() or an equivalent bound; the same goes for
    // u32(), be16() and view(). For bytes 01 02 the result is 0x0102 under Motorola order and
    // 0x0201 otherwise.
    uint32_t u16(uint64_t p) const {
        return motorola_ ? (d_[p] << 8 | d_[p + 1]) : (d_[p] | d_[p + 1] << 8);
    }
    // The bytes are widened to uint32_t before the shift, because a byte of 0x80 or more promoted
    // to int and shifted by 24 would land in the sign bit.
    uint32_t u32(uint64_t p) const {
        return motorola_ ? (uint32_t{d_[p]} << 24 | uint32_t{d_[p + 1]} << 16 | uint32_t{d_[p + 2]} << 8 | d_[p + 3])
                         : (uint32_t{d_[p]} | uint32_t{d_[p + 1]} << 8 | uint32_t{d_[p + 2]} << 16 |
                            uint32_t{d_[p + 3]} << 24);
    }
    // JPEG segment lengths and frame sizes are big-endian whatever the byte order of the embedded
    // TIFF data, so the JPEG walk must not use u16().
    uint32_t be16(uint64_t p) const { return d_[p] << 8 | d_[p + 1]; }
    std::string_view view(uint64_t p, uint64_t n) const { return {reinterpret_cast<const char*>(d_ + p), n}; }

    // One bit per section number. Bits are often set before a directory is read, so a set bit
    // means the section was met, not that it has entries.
    void mark(int s) { out_.found |= 1u << s; }
    bool found(int s) const { return out_.found & (1u << s); }
    void warn(const std::string& m) { out_.warnings.push_back("exif_read_data(" + name_ + "): " + m); }
    void add(int s, std::string name, Value v) { out_.sections[s].push_back({std::move(name), std::move(v)}); }

    bool jpeg_walk();
    void app1(uint64_t i, uint32_t n);
    // `base` is the position of the TIFF header, from which directory offsets count, and `area` is
    // the number of bytes from there to the end of the segment. `pointer_tag` is the tag that led
    // here, or 0 for a directory reached otherwise.
    bool ifd_jpeg(uint64_t dir, uint64_t base, uint64_t area, int section, int pointer_tag);
    bool ifd_tiff(uint64_t offset, int section);
    // `displacement` is the origin for a value that does not fit inside `area` but may still lie
    // in the file. `follow` tells special() to descend into pointer tags; ifd_tiff() passes false
    // because it descends by itself.
    bool tag(uint64_t entry, uint64_t base, uint64_t area, uint64_t displacement, int section, bool follow);
    bool special(uint16_t t, int fmt, uint64_t components, uint64_t vp, uint64_t vlen, uint64_t base,
                 uint64_t area, int section, bool follow, bool& fail, Value& value);
    Value decode(uint16_t t, int fmt, uint64_t components, uint64_t vp, uint64_t vlen);
    double as_double(uint64_t vp, uint64_t vlen, int fmt) const;
    int64_t as_int(uint64_t vp, uint64_t vlen, int fmt, bool unsigned_read) const;
    std::string ucs2_to_latin9(uint64_t p, uint64_t n, bool motorola) const;
    void user_comment(uint64_t vp, uint64_t vlen, Value& value);
    void copyright(uint64_t vp, uint64_t vlen);
    void jpeg_thumbnail(uint64_t base, uint64_t area);
    void tiff_thumbnail();
    void thumbnail_size();
};

// ---- numeric values -------------------------------------------------------

double Reader::as_double(uint64_t vp, uint64_t vlen, int f) const {
    // Format 13 and values shorter than one component give 0, so an entry with count 0 is not
    // read. ASCII passes this test but has no case below and ends in the final return, also as 0.
    if (f < 1 || f > 12 || vlen < FORMAT_BYTES[f]) return 0;
    switch (f) {
        case FMT_BYTE:
        case FMT_UNDEFINED: return d_[vp];
        case FMT_SBYTE: return static_cast<int8_t>(d_[vp]);
        case FMT_SHORT: return u16(vp);
        case FMT_SSHORT: return static_cast<int16_t>(u16(vp));
        case FMT_LONG: return u32(vp);
        case FMT_SLONG: return static_cast<int32_t>(u32(vp));
        case FMT_RATIONAL: {
            // A zero denominator yields 0 instead of a division by zero. For most callers that
            // equals an absent value: an exposure of 1/0 is left out by finish().
            uint32_t den = u32(vp + 4);
            return den == 0 ? 0 : static_cast<double>(u32(vp)) / den;
        }
        case FMT_SRATIONAL: {
            int32_t den = static_cast<int32_t>(u32(vp + 4));
            return den == 0 ? 0 : static_cast<double>(static_cast<int32_t>(u32(vp))) / den;
        }
        case FMT_SINGLE: {
            uint32_t b = uint32_t{d_[vp]} | uint32_t{d_[vp + 1]} << 8 | uint32_t{d_[vp + 2]} << 16 |
                         uint32_t{d_[vp + 3]} << 24;
            float x;
            // The bits are copied rather than read through a cast pointer, which would break the
            // aliasing rules and might be misaligned.
            std::memcpy(&x, &b, 4);
            return x;
        }
        case FMT_DOUBLE: {
            uint64_t b = 0;
            for (int k = 7; k >= 0; k--) b = b << 8 | d_[vp + k];
            double x;
            std::memcpy(&x, &b, 8);
            return x;
        }
    }
    return 0;
}

int64_t Reader::as_int(uint64_t vp, uint64_t vlen, int f, bool unsigned_read) const {
    // Reads signed formats as their unsigned twins, so an SSHORT holding 0xFFFF gives 65535 and
    // not -1. Sizes, widths and offsets are read this way.
    if (unsigned_read) {
        if (f == FMT_SBYTE) f = FMT_BYTE;
        else if (f == FMT_SSHORT) f = FMT_SHORT;
        else if (f == FMT_SLONG) f = FMT_LONG;
        else if (f == FMT_SRATIONAL) f = FMT_RATIONAL;
    }
    // Rationals are divided as integers and truncate toward zero: 7/2 gives 3.
    if ((f == FMT_RATIONAL || f == FMT_SRATIONAL) && vlen >= 8) {
        if (f == FMT_RATIONAL) {
            uint32_t den = u32(vp + 4);
            return den == 0 ? 0 : u32(vp) / den;
        }
        // Both parts are held in 64 bits, since INT32_MIN divided by -1 does not fit in 32.
        int64_t num = static_cast<int32_t>(u32(vp)), den = static_cast<int32_t>(u32(vp + 4));
        return den == 0 ? 0 : num / den;
    }
    double x = as_double(vp, vlen, f);
    // Converting a NaN or an out-of-range double to an integer is undefined, so these are handled
    // first. The limit 9.2e18 lies just under 2^63, about 9.223e18.
    if (std::isnan(x)) return 0;
    if (x >= 9.2e18) return INT64_MAX;
    if (x <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(x);
}

// ---- texts ----------------------------------------------------------------

// ISO-8859-15 differs from Latin-1 in eight places; those Latin-1 points
// have no ISO-8859-15 code, and the eight characters that replaced them map
// back to them.
int latin9_of(uint32_t u) {
    switch (u) {
        case 0x20AC: return 0xA4;
        case 0x0160: return 0xA6;
        case 0x0161: return 0xA8;
        case 0x017D: return 0xB4;
        case 0x017E: return 0xB8;
        case 0x0152: return 0xBC;
        case 0x0153: return 0xBD;
        case 0x0178: return 0xBE;
        case 0xA4: case 0xA6: case 0xA8: case 0xB4: case 0xB8: case 0xBC: case 0xBD: case 0xBE: return -1;
    }
    // The other Latin-1 points map to themselves, so 0xE9 stays 0xE9, while 0x4E2D has no code and
    // gives -1, which ucs2_to_latin9() turns into a question mark.
    return u < 0x100 ? static_cast<int>(u) : -1;
}

// Works on 16-bit units, not on characters: a surrogate pair becomes two question marks. In
// little-endian order the bytes 41 00 AC 20 give 'A' followed by 0xA4, the euro sign.
std::string Reader::ucs2_to_latin9(uint64_t p, uint64_t n, bool motorola) const {
    std::string o;
    o.reserve(n / 2 + 1);
    uint64_t k = 0;
    for (; k + 1 < n; k += 2) {
        uint32_t u = motorola ? (d_[p + k] << 8 | d_[p + k + 1]) : (d_[p + k] | d_[p + k + 1] << 8);
        int c = latin9_of(u);
        o += c < 0 ? '?' : static_cast<char>(c);
    }
    // An odd last byte is half a unit and is shown as one question mark rather than read past the
    // end.
    if (k < n) o += '?';
    return o;
}

std::string up_to_zero(std::string_view s) {
    size_t z = s.find('\0');
    return std::string(z == std::string_view::npos ? s : s.substr(0, z));
}

// The first eight bytes name the character set. For UNICODE and JIS `value` is left alone, so the
// entry itself is later decoded as its raw format while the converted or stripped text goes to
// COMPUTED only.
void Reader::user_comment(uint64_t vp, uint64_t vlen, Value& value) {
    std::string_view v = view(vp, vlen);
    size_t prefix = 0;
    if (vlen >= 8) {
        std::string_view head = v.substr(0, 8);
        // The explicit length matters: built from a plain C string, the view would stop at the
        // first zero byte and the eight-byte comparison would fail.
        if (head == std::string_view("UNICODE\0", 8)) {
            user_comment_encoding_ = "UNICODE";
            uint64_t p = vp + 8, n = vlen - 8;
            bool mm = motorola_;
            // A byte order mark overrides the order of the TIFF header and is removed from the
            // text. The n >= 2 test comes first so that an empty comment is not read.
            if (n >= 2 && d_[p] == 0xFF && d_[p + 1] == 0xFE) mm = false, p += 2, n -= 2;
            else if (n >= 2 && d_[p] == 0xFE && d_[p + 1] == 0xFF) mm = true, p += 2, n -= 2;
            user_comment_ = ucs2_to_latin9(p, n, mm);
            return;
        }
        if (head == std::string_view("JIS\0\0\0\0\0", 8)) {
            user_comment_encoding_ = "JIS";
            user_comment_ = std::string(v.substr(8));
            return;
        }
        if (head == std::string_view("ASCII\0\0\0", 8)) user_comment_encoding_ = "ASCII", prefix = 8;
        else if (head == std::string_view("\0\0\0\0\0\0\0\0", 8)) user_comment_encoding_ = "UNDEFINED", prefix = 8;
    }
    std::string text(v.substr(prefix));
    // Trailing spaces become zero bytes, but the first character is never touched, so a text of
    // spaces alone keeps one. "Hi" plus two spaces becomes "Hi" plus two zeros, and up_to_zero()
    // then yields "Hi".
    for (size_t k = text.size(); k > 1 && text[k - 1] == ' '; k--) text[k - 1] = '\0';
    user_comment_ = up_to_zero(text);
    value.kind = Value::Bytes;
    // The entry keeps the prefix and the zeroed padding, so its length is still vlen; only the
    // computed text is cut.
    value.bytes = std::string(v.substr(0, prefix)) + text;
}

void Reader::copyright(uint64_t vp, uint64_t vlen) {
    std::string_view v = view(vp, vlen);
    size_t z = v.find('\0');
    size_t n = z == std::string_view::npos ? v.size() : z;
    if (vlen < 2 || n == 0) return;
    // A zero byte before the last position separates photographer from editor. The four bytes
    // "A\0B\0" have n = 1 < 3 and give "A", "B" and "A, B"; the three bytes "AB\0" have n = 2, not
    // below 2, and give only "AB". The vlen < 2 test above keeps vlen - 1 from wrapping.
    if (n < vlen - 1) {
        photographer_ = std::string(v.substr(0, n));
        editor_ = up_to_zero(v.substr(n + 1));
        copyright_ = *photographer_ + ", " + *editor_;
    } else {
        copyright_ = std::string(v.substr(0, n));
    }
}

// ---- one entry --------------------------------------------------------------

Value Reader::decode(uint16_t t, int f, uint64_t count, uint64_t vp, uint64_t vlen) {
    // Returned in its default state, this stands for an entry without a value, as happens for
    // empty ASCII text or a raw value of count 0. A numeric format with count 0 gives an empty
    // list instead.
    Value v;
    switch (f) {
        case FMT_SHORT:
        case FMT_LONG:
        case FMT_SSHORT:
        case FMT_SLONG:
        case FMT_RATIONAL:
        case FMT_SRATIONAL:
        case FMT_SINGLE:
        case FMT_DOUBLE: {
            uint32_t size = FORMAT_BYTES[f];
            // Rationals are kept as unreduced text such as "72/1", so numerator and denominator
            // survive; single and double become floats, the other numeric formats integers.
            v.kind = (f == FMT_RATIONAL || f == FMT_SRATIONAL) ? Value::Texts
                     : (f == FMT_SINGLE || f == FMT_DOUBLE)    ? Value::Floats
                                                               : Value::Ints;
            for (uint64_t k = 0; k < count; k++) {
                // The product cannot overflow: tag() refuses entries of more than 2147483647 bytes
                // and passes exactly count times size as vlen.
                uint64_t off = k * size;
                if (off + size > vlen) {
                    warn("Value too short");
                    break;
                }
                uint64_t p = vp + off;
                switch (f) {
                    case FMT_SHORT: v.ints.push_back(u16(p)); break;
                    case FMT_SSHORT: v.ints.push_back(static_cast<int16_t>(u16(p))); break;
                    // LONG goes through int32_t just like SLONG, so 0xFFFFFFFF is stored as -1
                    // here, whereas as_int() with unsigned_read gives 4294967295.
                    case FMT_LONG:
                    case FMT_SLONG: v.ints.push_back(static_cast<int32_t>(u32(p))); break;
                    case FMT_RATIONAL: v.texts.push_back(fmt("%u/%u", u32(p), u32(p + 4))); break;
                    case FMT_SRATIONAL:
                        v.texts.push_back(fmt("%d/%d", static_cast<int32_t>(u32(p)), static_cast<int32_t>(u32(p + 4))));
                        break;
                    default: v.floats.push_back(as_double(p, size, f)); break;
                }
            }
            return v;
        }
        case FMT_ASCII: {
            if (vlen < count) return v;
            std::string s = up_to_zero(view(vp, count));
            if (s.empty()) return v;
            v.kind = Value::Bytes;
            v.bytes = std::move(s);
            return v;
        }
        // BYTE, SBYTE, UNDEFINED and code 13 end here as one raw byte string, zero bytes included.
        default: {
            if (count == 0) return v;
            if (vlen < count) {
                warn(fmt("length > value_len: %llu > %llu", static_cast<unsigned long long>(count),
                         static_cast<unsigned long long>(vlen)));
                return v;
            }
            std::string s(view(vp, count));
            // MakerNote is the exception among the raw values: it is cut at its first zero byte,
            // and nothing is stored if that leaves it empty.
            if (t == 0x927C) {
                s = up_to_zero(s);
                if (s.empty()) return v;
            }
            v.kind = Value::Bytes;
            v.bytes = std::move(s);
            return v;
        }
    }
}

// Handles one 12-byte entry: tag, format, count, then four bytes holding either the value or its
// offset. The caller has checked that the twelve bytes lie in the buffer. Returning false makes
// the calling directory stop at this entry.
bool Reader::tag(uint64_t entry, uint64_t base, uint64_t area, uint64_t displacement, int section, bool follow) {
    uint16_t t = static_cast<uint16_t>(u16(entry));
    int f = static_cast<int>(u16(entry + 2));
    uint64_t count = u32(entry + 4);
    if (f < 1 || f > 13) {
        warn(fmt("Process tag(x%04X=%s): Illegal format code 0x%04X, suppose BYTE", t, tag_name(t, section).c_str(), f));
        f = FMT_BYTE;
    }
    uint64_t byte_count = count * FORMAT_BYTES[f];  // at most 2^32 * 8: no overflow in 64 bits
    // The limit is INT32_MAX. A count of 0x20000000 doubles, for instance, is 4294967296 bytes and
    // is refused before an address is formed.
    if (byte_count > 2147483647u) {
        warn(fmt("Process tag(x%04X=%s): Illegal byte_count", t, tag_name(t, section).c_str()));
        return false;
    }
    uint64_t vp;
    // Values of up to four bytes sit in the entry itself: two SHORTs do, while a single RATIONAL
    // needs eight bytes and is found through an offset.
    if (byte_count <= 4) {
        vp = entry + 8;
    } else {
        uint64_t o = u32(entry + 8);
        // The normal case is a value inside the segment. In a JPEG one that runs past the segment
        // but not past the file is still taken below: with base 12, area 100, offset 90 and 20
        // bytes, 110 exceeds the area, so in a 5000-byte file the value is read at 102.
        if (o + byte_count <= area && has(base + o, byte_count)) {
            vp = base + o;
        } else if (o + byte_count > len_) {
            warn(fmt("Process tag(x%04X=%s): Illegal pointer offset(x%04llX + x%04llX = x%04llX > x%04llX)", t,
                     tag_name(t, section).c_str(), static_cast<unsigned long long>(o),
                     static_cast<unsigned long long>(byte_count),
                     static_cast<unsigned long long>((o + byte_count) & 0xFFFFFFFFu),
                     static_cast<unsigned long long>(len_)));
            return false;
        } else {
            // The test above compared the offset without its origin, so the sum has to be checked
            // again. With 200 bytes, displacement 12 and 15 bytes at offset 180, 195 passes there
            // but 207 is past the end.
            if (!has(displacement + o, byte_count)) {
                warn("Unexpected end of file reached");
                return false;
            }
            vp = displacement + o;
        }
    }
    mark(SECTION_ANY_TAG);
    Value value;
    bool fail = false;
    // special() must run before decode(), because it may supply the value itself. For a pointer
    // tag it also reads the whole subdirectory, whose entries are therefore added before the
    // pointer's own.
    bool replaced = special(t, f, count, vp, byte_count, base, area, section, follow, fail, value);
    if (fail) return false;
    if (!replaced) value = decode(t, f, count, vp, byte_count);
    add(section, tag_name(t, section), std::move(value));
    mark(section);
    return true;
}

// The tags with an effect beyond their entry. Returns true when `value`
// was set here (UserComment); sets `fail` for an entry that fails.
bool Reader::special(uint16_t t, int f, uint64_t count, uint64_t vp, uint64_t vlen, uint64_t base, uint64_t area,
                     int section, bool follow, bool& fail, Value& value) {
    // Turns an empty value into a failed entry. Without it the numeric readers would quietly
    // deliver 0, which the fields take for "not given".
    auto require = [&]() {
        if (vlen != 0) return true;
        warn(fmt("Process tag(x%04X=%s): Cannot be empty", t, tag_name(t, section).c_str()));
        fail = true;
        return false;
    };
    (void)count;
    // Thumbnail entries fill only thumb_ and return here, so a tag in that directory cannot alter
    // exposure, aperture or the comment, nor lead into another directory.
    if (section == SECTION_THUMBNAIL) {
        if (thumb_.has_data) return false;
        if (!require()) return false;
        switch (t) {
            case 0x0100:
            case 0xA002: thumb_.width = as_int(vp, vlen, f, true); break;
            case 0x0101:
            case 0xA003: thumb_.height = as_int(vp, vlen, f, true); break;
            case 0x0111:
            case 0x0201: thumb_.offset = as_int(vp, vlen, f, true); break;
            case 0x0117:
                thumb_.size = as_int(vp, vlen, f, true);
                // A strip thumbnail takes the container's own TIFF type, or 8 inside a JPEG. This
                // assignment is unconditional while the one for 0x0202 needs a type of 0, so the
                // strip type wins in either tag order.
                thumb_.filetype = (filetype_ == FILETYPE_TIFF_II || filetype_ == FILETYPE_TIFF_MM) ? filetype_ : 8;
                break;
            case 0x0202:
                thumb_.size = as_int(vp, vlen, f, true);
                if (thumb_.filetype == 0) thumb_.filetype = FILETYPE_JPEG;
                break;
        }
        return false;
    }
    // Outside these two directories a tag number has no side effect; GPS and interoperability
    // entries are only decoded.
    if (section != SECTION_IFD0 && section != SECTION_EXIF) return false;
    switch (t) {
        case 0x829A: exposure_ = static_cast<float>(as_double(vp, vlen, f)); break;
        case 0x829D:
            if (!require()) return false;
            aperture_ = static_cast<float>(as_double(vp, vlen, f));
            break;
        case 0x8298: copyright(vp, vlen); break;
        case 0x8769:
        case 0x8825:
        case 0xA005: {
            if (!follow) break;
            if (!require()) return false;
            int sub = t == 0x8769 ? SECTION_EXIF : t == 0x8825 ? SECTION_GPS : SECTION_INTEROP;
            // Marked before the descent, so SectionsFound can name a section whose directory held
            // no entries.
            mark(sub);
            uint64_t off = vlen >= 4 ? u32(vp) : 0;
            if (off > area) {
                warn("Illegal IFD Pointer");
                fail = true;
                return false;
            }
            // A failure in the subdirectory fails this entry too, and so ends the directories
            // above it one after another.
            if (!ifd_jpeg(base + off, base, area, sub, t)) fail = true;
            break;
        }
        case 0x9201:
            // APEX shutter speed: the time is 2 to the power -v, with 0.6931472 as ln 2. A value
            // of 5 gives 0.03125 s, or 1/32. It is used only while no exposure time is known; tag
            // 0x829A overwrites it whenever it comes.
            if (exposure_ == 0) {
                if (!require()) return false;
                exposure_ = static_cast<float>(std::exp(-as_double(vp, vlen, f) * 0.6931472));
            }
            break;
        case 0x9202:
        case 0x9205:
            // APEX aperture: the f-number is 2 to the power v/2, so 4 gives f/4. As with the
            // exposure, the direct tag 0x829D takes precedence in either order.
            if (aperture_ == 0) {
                if (!require()) return false;
                aperture_ = static_cast<float>(std::exp(as_double(vp, vlen, f) * 0.6931472 * 0.5));
            }
            break;
        case 0x9206:
            if (!require()) return false;
            distance_ = static_cast<float>(as_double(vp, vlen, f));
            break;
        case 0x9286:
            user_comment(vp, vlen, value);
            // False for UNICODE and JIS comments, which sends the entry on to decode().
            return value.kind != Value::None;
        case 0x9C9B:
        case 0x9C9C:
        case 0x9C9D:
        case 0x9C9E:
        case 0x9C9F:
            mark(SECTION_WINXP);
            mark(SECTION_ANY_TAG);
            // The converted text is held back for finish(), which adds it under WINXP. The entry
            // itself still goes through decode() and stays in its own directory's section with its
            // undecoded value.
            winxp_.push_back({t, up_to_zero(ucs2_to_latin9(vp, vlen, motorola_))});
            break;
        case 0xA002:
            if (!require()) return false;
            exif_image_width_ = as_int(vp, vlen, f, true);
            break;
        case 0xA20E:
            if (!require()) return false;
            focalplane_x_res_ = as_double(vp, vlen, f);
            break;
        case 0xA210: {
            if (!require()) return false;
            int64_t u = as_int(vp, vlen, f, false);
            // Millimetres per resolution unit: inch, centimetre, millimetre, micrometre. An
            // unknown unit leaves the earlier value, which is 0 at the start.
            if (u == 1 || u == 2) focalplane_units_ = 25.4;
            else if (u == 3) focalplane_units_ = 10;
            else if (u == 4) focalplane_units_ = 1;
            else if (u == 5) focalplane_units_ = 0.001;
            break;
        }
    }
    return false;
}

// ---- directories ------------------------------------------------------------

bool Reader::ifd_jpeg(uint64_t dir, uint64_t base, uint64_t area, int section, int pointer_tag) {
    mark(SECTION_IFD0);
    uint64_t end = base + area;  // the APP1 segment's end: inside the buffer
    if (dir < base || dir + 2 > end) {
        warn("Illegal IFD size");
        return false;
    }
    uint64_t n = u16(dir);
    // The count takes 2 bytes and an entry 12, so two entries need 26 bytes. This one test covers
    // the entry reads in the loop; the 4-byte link behind them is checked later, since a thumbnail
    // directory may do without it.
    if (dir + 2 + 12 * n > end) {
        uint64_t a = dir + 2 - base;
        warn(fmt("Illegal IFD size: x%04llX + 2 + x%04llX*12 = x%04llX > x%04llX", static_cast<unsigned long long>(a),
                 static_cast<unsigned long long>(n), static_cast<unsigned long long>(a + 12 * n),
                 static_cast<unsigned long long>(area)));
        return false;
    }
    for (uint64_t k = 0; k < n; k++) {
        if (tag_count_ > MAX_TAGS) {
            warn("corrupt EXIF header: maximum IFD tag count reached");
            return false;
        }
        tag_count_++;
        if (nesting_ > MAX_NESTING) {
            warn("corrupt EXIF header: maximum directory nesting level reached");
            return false;
        }
        // Counted around tag() because the descent into subdirectories happens inside it. The
        // level is restored before the result is tested, so a failed entry does not leave it
        // raised.
        nesting_++;
        bool ok = tag(dir + 2 + 12 * k, base, area, base, section, true);
        nesting_--;
        if (!ok) return false;
    }
    // Ends the chain of directories: the link behind a thumbnail directory is not read, so the
    // recursion further down goes one step at most.
    if (section == SECTION_THUMBNAIL) return true;
    uint64_t next = dir + 2 + 12 * n;
    if (next + 4 > end) {
        warn("Illegal IFD size");
        return false;
    }
    // EXIF and GPS directories must still have room for the link, as tested above, but its value
    // is ignored.
    if (pointer_tag == 0x8769 || pointer_tag == 0x8825) return true;
    uint64_t off = u32(next);
    if (off == 0) return true;
    if (off > area) {
        warn("Illegal IFD offset");
        return false;
    }
    if (!ifd_jpeg(base + off, base, area, SECTION_THUMBNAIL, 0)) return false;
    // Has to follow the thumbnail directory, which supplies the type, size and offset tested here.
    if (thumb_.filetype && thumb_.size && thumb_.offset && opt_.read_thumbnail) jpeg_thumbnail(base, area);
    return true;
}

bool Reader::ifd_tiff(uint64_t offset, int section) {
    if (tag_count_ > MAX_TAGS) {
        warn("corrupt EXIF header: maximum IFD tag count reached");
        return false;
    }
    tag_count_++;
    if (nesting_ > MAX_NESTING) {
        warn("corrupt EXIF header: maximum directory nesting level reached");
        return false;
    }
    // The destructor lowers the level on every way out, including the early returns below.
    struct Level {
        uint32_t& n;
        explicit Level(uint32_t& x) : n(x) { n++; }
        ~Level() { n--; }
    } level(nesting_);

    if (offset == 0 || offset + 2 > len_) {
        warn(fmt("Error in TIFF: filesize(x%04llX) less than start of IFD dir(x%04llX)",
                 static_cast<unsigned long long>(len_), static_cast<unsigned long long>(offset + 2)));
        return false;
    }
    mark(section);
    uint64_t n = u16(offset);
    // The 6 is the 2-byte count plus the 4-byte link after the entries: ten entries need 126 bytes
    // from `offset`. It covers the reads of both passes over the directory.
    if (offset + 12 * n + 6 > len_) {
        warn(fmt("Error in TIFF: filesize(x%04llX) less than size of IFD dir(x%04llX)",
                 static_cast<unsigned long long>(len_), static_cast<unsigned long long>(offset + 12 * n + 6)));
        return false;
    }
    uint64_t next_off = u32(offset + 2 + 12 * n);
    // The first pass picks out dimensions and colour before the entries are decoded, so they are
    // recorded even when a later entry ends the second pass.
    for (uint64_t k = 0; k < n; k++) {
        uint64_t e = offset + 2 + 12 * k;
        uint16_t t = static_cast<uint16_t>(u16(e));
        int f = static_cast<int>(u16(e + 2));
        uint64_t size = (f >= 1 && f <= 13) ? FORMAT_BYTES[f] : 1;
        // Only values stored in the entry itself are looked at; for a longer one the four bytes
        // would be an offset, not a dimension.
        if (uint64_t{u32(e + 4)} * size > 4) continue;
        bool integer = f == FMT_SHORT || f == FMT_LONG || f == FMT_SSHORT || f == FMT_SLONG;
        int64_t v = 0;
        if (integer) v = (f == FMT_SHORT || f == FMT_SSHORT) ? u16(e + 8) : u32(e + 8);
        switch (t) {
            case 0x0100:
            case 0xA002: width_ = v; break;
            case 0x0101:
            case 0xA003: height_ = v; break;
            case 0x0106:
                // In TIFF terms RGB, palette, CMYK, YCbCr and CIELab count as colour, greyscale
                // and mask do not. Other numbers leave the earlier answer as it was.
                if (!integer) is_color_ = 0;
                else if (v == 2 || v == 3 || v == 5 || v == 6 || v == 8) is_color_ = 1;
                else if (v == 0 || v == 1 || v == 4) is_color_ = 0;
                break;
        }
    }
    for (uint64_t k = 0; k < n; k++) {
        uint64_t e = offset + 2 + 12 * k;
        uint16_t t = static_cast<uint16_t>(u16(e));
        int sub = t == 0x014A ? SECTION_THUMBNAIL
                  : t == 0x8769 ? SECTION_EXIF
                  : t == 0x8825 ? SECTION_GPS
                  : t == 0xA005 ? SECTION_INTEROP
                                : -1;
        // The pointer is followed but not stored as an entry. The result is ignored, so a bad
        // subdirectory leaves its warning and the loop goes on, unlike in ifd_jpeg(), where it
        // fails the parent.
        if (sub >= 0) {
            mark(sub);
            (void)ifd_tiff(u32(e + 8), sub);
            if (t == 0x014A && section != SECTION_THUMBNAIL) tiff_thumbnail();
            continue;
        }
        if (tag_count_ > MAX_TAGS) {
            warn("corrupt EXIF header: maximum IFD tag count reached");
            return false;
        }
        tag_count_++;
        if (nesting_ > MAX_NESTING) {
            warn("corrupt EXIF header: maximum directory nesting level reached");
            return false;
        }
        // Offsets count from the start of the file here, hence base and displacement 0 and the
        // whole file as area.
        if (!tag(e, 0, len_, 0, section, false)) return false;
    }
    // The directory linked after a non-thumbnail one is read as the thumbnail; a link behind a
    // thumbnail directory is not followed.
    if (section != SECTION_THUMBNAIL && next_off != 0) {
        (void)ifd_tiff(next_off, SECTION_THUMBNAIL);
        tiff_thumbnail();
    }
    return true;
}

// ---- thumbnails --------------------------------------------------------------

void Reader::jpeg_thumbnail(uint64_t base, uint64_t area) {
    if (thumb_.has_data || !opt_.read_thumbnail) return;
    // A JPEG segment length has 16 bits, so a thumbnail inside one cannot exceed 65535 bytes. The
    // test for positive values must precede the casts to unsigned below.
    if (thumb_.size < 1 || thumb_.size > 65535 || thumb_.offset <= 0) {
        warn("Illegal thumbnail size/offset");
        return;
    }
    uint64_t o = static_cast<uint64_t>(thumb_.offset), s = static_cast<uint64_t>(thumb_.size);
    if (o + s > area || !has(base + o, s)) {
        warn("Thumbnail goes IFD boundary or end of file reached");
        return;
    }
    thumb_.data.assign(view(base + o, s));
    thumb_.has_data = true;
}

void Reader::tiff_thumbnail() {
    // Missing or non-positive values return without a warning here, and there is no 65535 limit,
    // because the data is not confined to a segment.
    if (!thumb_.filetype || thumb_.has_data || thumb_.offset <= 0 || thumb_.size <= 0 || !opt_.read_thumbnail) return;
    uint64_t o = static_cast<uint64_t>(thumb_.offset), s = static_cast<uint64_t>(thumb_.size);
    if (!has(o, s)) {
        warn("Thumbnail goes IFD boundary or end of file reached");
        return;
    }
    thumb_.data.assign(view(o, s));
    thumb_.has_data = true;
}

// Start-of-frame markers. C4, C8 and CC fall in the same range but are not frames (C4 carries
// Huffman tables), so their payload must not be read as a size.
bool is_frame_marker(uint8_t m) {
    return (m >= 0xC0 && m <= 0xC3) || (m >= 0xC5 && m <= 0xC7) || (m >= 0xC9 && m <= 0xCB) || (m >= 0xCD && m <= 0xCF);
}

// Looks for the frame header in the copied thumbnail when its tags gave no complete size. The data
// must have at least three bytes, since the first three are read unchecked; finish() calls it only
// with four or more.
void Reader::thumbnail_size() {
    const std::string& t = thumb_.data;
    auto b = [&](size_t k) { return static_cast<uint8_t>(t[k]); };
    if (b(0) != 0xFF || b(1) != 0xD8 || b(2) != 0xFF) {
        if (thumb_.width == 0 && thumb_.height == 0) warn("Thumbnail is not a JPEG image");
        return;
    }
    size_t p = 2;
    for (;;) {
        while (p < t.size() && b(p) == 0xFF) p++;
        if (p >= t.size()) return;
        uint8_t m = b(p);
        if (m == 0xD9 || m == 0xDA) return;
        if (p + 2 >= t.size()) return;
        // The length counts its own two bytes but not the marker, so the next segment starts 1 + n
        // after this marker byte.
        size_t n = size_t{b(p + 1)} << 8 | b(p + 2);
        if (n < 2 || p + 1 + n > t.size()) return;
        // The bound above gives p + 1 + n <= size, so with n of at least 8 the reads up to p + 7
        // stay inside. Height comes before width, after one precision byte.
        if (is_frame_marker(m) && n > 7) {
            thumb_.height = size_t{b(p + 4)} << 8 | b(p + 5);
            thumb_.width = size_t{b(p + 6)} << 8 | b(p + 7);
            return;
        }
        p += 1 + n;
    }
}

// ---- JPEG segments ---------------------------------------------------------

void Reader::app1(uint64_t i, uint32_t n) {
    // `i` is the marker byte and `n` the segment length, so the payload starts at i + 3. Nine is
    // the smallest length with the identifier and one more byte; 10 is needed for the two-byte
    // order mark.
    if (n < 9 || view(i + 3, 6) != std::string_view("Exif\0\0", 6)) {
        warn("Incorrect APP1 Exif Identifier Code");
        return;
    }
    if (n == 9) {
        warn("Missing TIFF alignment marker");
        return;
    }
    uint64_t h = i + 9;
    if (d_[h] == 'I' && d_[h + 1] == 'I') motorola_ = false;
    else if (d_[h] == 'M' && d_[h + 1] == 'M') motorola_ = true;
    else {
        warn("Invalid TIFF alignment marker");
        return;
    }
    tiff_header_read_ = true;
    // Length 2, identifier 6 and TIFF header 8 make 16. The byte order is already set, as u16()
    // and u32() depend on it. An offset below 8 would place the directory inside the header.
    if (n < 16 || u16(h + 2) != 42 || u32(h + 4) < 8) {
        warn("Invalid TIFF start (1)");
        return;
    }
    uint64_t ifd0 = u32(h + 4);
    // The segment ends at i + 1 + n and the header starts at i + 9, which leaves n - 8 bytes; the
    // same number is passed on as `area`.
    if (ifd0 > uint64_t{n} - 8) {
        warn("Invalid IFD start");
        return;
    }
    mark(SECTION_IFD0);
    (void)ifd_jpeg(h + ifd0, h, n - 8, SECTION_IFD0, 0);
    // Width in pixels times millimetres per unit, divided by pixels per unit: 6000 * 10 / 2500
    // gives 24 mm. A directory that failed part way does not stop this, and does not stop the JPEG
    // walk either.
    if (focalplane_x_res_ != 0)
        ccd_width_ = static_cast<float>(exif_image_width_ * focalplane_units_ / focalplane_x_res_);
}

bool Reader::jpeg_walk() {
    auto corrupted = [&] {
        warn("File structure corrupted");
        return false;
    };
    // Skips the two-byte start marker already matched by run(). From here each round takes one
    // marker with its segment, until the image data begins or the structure breaks.
    uint64_t pos = 2;
    for (;;) {
        while (pos < len_ && d_[pos] == 0xFF) pos++;
        if (pos >= len_) return corrupted();
        uint64_t i = pos;
        uint8_t m = d_[i];
        if (!has(i + 1, 2)) return corrupted();
        uint32_t n = be16(i + 1);
        if (n < 2) return corrupted();
        if (i + 1 + n > len_) {
            // Cannot wrap: has() established that i + 3 is not past the end, and n is at least 2.
            uint64_t got = len_ - i - 3, need = n - 2;
            warn(fmt("Error reading from file: got=x%04llX(=%llu) != itemlen-2=x%04llX(=%llu)",
                     static_cast<unsigned long long>(got), static_cast<unsigned long long>(got),
                     static_cast<unsigned long long>(need), static_cast<unsigned long long>(need)));
            return false;
        }
        std::string_view payload = view(i + 3, n - 2);
        switch (m) {
            case 0xD9: {
                warn("No image in jpeg!");
                // An end marker before image data still counts as success if some section other
                // than COMPUTED was met.
                return (out_.found & ~(1u << SECTION_COMPUTED)) != 0;
            }
            // Compressed image data follows the scan header, so the walk ends here with success.
            case 0xDA: return true;
            case 0xE1:
                // Once IFD0 is marked, further APP1 segments are skipped. One without the Exif
                // identifier only gives a warning and marks nothing, so the next is still tried.
                if (!found(SECTION_IFD0)) app1(i, n);
                break;
            case 0xEC: {
                size_t z = payload.find('\0');
                // Company and info are separated by a zero byte. Without one, z is npos and
                // substr() takes the whole payload as the company.
                std::string_view company = payload.substr(0, z);
                if (!company.empty()) {
                    Value v;
                    v.kind = Value::Bytes;
                    v.bytes = std::string(company);
                    add(SECTION_APP12, "Company", std::move(v));
                    mark(SECTION_APP12);
                }
                if (z != std::string_view::npos && z + 1 < payload.size()) {
                    std::string info = up_to_zero(payload.substr(z + 1));
                    Value v;
                    // An empty info text still adds an entry, but without a value, while an empty
                    // company adds none.
                    if (!info.empty()) v.kind = Value::Bytes, v.bytes = std::move(info);
                    add(SECTION_APP12, "Info", std::move(v));
                    mark(SECTION_APP12);
                }
                break;
            }
            case 0xFE: {
                std::string c = up_to_zero(payload);
                Value v;
                if (!c.empty()) v.kind = Value::Bytes, v.bytes = std::move(c);
                add(SECTION_COMMENT, "Comment", std::move(v));
                mark(SECTION_COMMENT);
                break;
            }
            default:
                if (is_frame_marker(m)) {
                    // A length of 8 makes i + 8, the component count, the last byte needed inside
                    // the segment. The failure has no message of its own; run() reports the file
                    // as invalid.
                    if (n < 8) return false;
                    height_ = be16(i + 4);
                    width_ = be16(i + 6);
                    is_color_ = d_[i + 8] == 3 ? 1 : 0;
                }
                break;
        }
        pos = i + 1 + n;
        if (pos >= len_) return corrupted();
    }
}

bool Reader::run() {
    if (len_ < 2) {
        warn(fmt("File too small (%llu)", static_cast<unsigned long long>(len_)));
        return false;
    }
    if (d_[0] == 0xFF && d_[1] == 0xD8) {
        filetype_ = FILETYPE_JPEG;
        if (!jpeg_walk()) {
            warn("Invalid JPEG file");
            return false;
        }
        return true;
    }
    // The TIFF header has 8 bytes and its last four are read below. Shorter input fails without a
    // warning.
    if (len_ <= 7) return false;
    // The byte order has to be set here, before u32(4) reads the offset of the first directory.
    if (std::memcmp(d_, "II\x2A\x00", 4) == 0) filetype_ = FILETYPE_TIFF_II, motorola_ = false;
    else if (std::memcmp(d_, "MM\x00\x2A", 4) == 0) filetype_ = FILETYPE_TIFF_MM, motorola_ = true;
    else {
        warn("File not supported");
        return false;
    }
    tiff_header_read_ = true;
    mark(SECTION_IFD0);
    if (!ifd_tiff(u32(4), SECTION_IFD0)) {
        warn("Invalid TIFF file");
        return false;
    }
    return true;
}

Value int_value(int64_t i) {
    Value v;
    v.kind = Value::Ints;
    v.ints.push_back(i);
    return v;
}
Value text_value(std::string s) {
    Value v;
    v.kind = Value::Bytes;
    v.bytes = std::move(s);
    return v;
}
// An empty text becomes an entry without a value rather than an empty string.
Value text_or_none(const std::string& s) { return s.empty() ? Value{} : text_value(s); }

// Adds the derived entries in output order. It relies on run() having succeeded and is meant to be
// called once, since a second call would append everything again.
void Reader::finish(int64_t mtime) {
    auto file = [&](const char* k, Value v) { add(SECTION_FILE, k, std::move(v)); };
    auto comp = [&](const char* k, Value v) { add(SECTION_COMPUTED, k, std::move(v)); };
    file("FileName", text_or_none(name_));
    file("FileDateTime", int_value(static_cast<int32_t>(mtime)));
    file("FileSize", int_value(static_cast<int32_t>(len_)));
    file("FileType", int_value(filetype_));
    file("MimeType", text_value(mime_of(filetype_)));
    // The list is built before FILE and COMPUTED are marked below, so it names only what the walk
    // itself met.
    std::string found;
    for (int s = 0; s < SECTION_COUNT; s++)
        if (out_.found & (1u << s)) {
            if (!found.empty()) found += ", ";
            found += section_name(s);
        }
    file("SectionsFound", text_value(found));
    mark(SECTION_FILE);
    mark(SECTION_COMPUTED);

    if (width_ > 0 && height_ > 0) {
        comp("html", text_value(fmt("width=\"%lld\" height=\"%lld\"", static_cast<long long>(width_),
                                    static_cast<long long>(height_))));
        comp("Height", int_value(height_));
        comp("Width", int_value(width_));
    }
    comp("IsColor", int_value(is_color_));
    if (tiff_header_read_) comp("ByteOrderMotorola", int_value(motorola_ ? 1 : 0));
    if (ccd_width_ != 0) {
        // Truncated to a 32-bit integer; an infinite, NaN or out-of-range width
        // gives INT32_MIN, the integer php-cli prints for it.
        const double w = ccd_width_;
        const int32_t mm = w > -2147483649.0 && w < 2147483648.0 ? static_cast<int32_t>(w) : INT32_MIN;
        comp("CCDWidth", text_value(fmt("%dmm", mm)));
    }
    if (exposure_ > 0) {
        // The 0.5 rounds the reciprocal: 0.008 s gives 125.5, cut to "0.008 s (1/125)". Times
        // above half a second are shown without a fraction, and the upper bound keeps the cast to
        // int in range.
        double t = exposure_, inv = 1 / t + 0.5;
        if (t <= 0.5 && inv < 2147483648.0) comp("ExposureTime", text_value(fmt("%0.3F s (1/%d)", t, static_cast<int>(inv))));
        else comp("ExposureTime", text_value(fmt("%0.3F s", t)));
    }
    if (aperture_ != 0) comp("ApertureFNumber", text_value(fmt("f/%.1F", double{aperture_})));
    if (distance_ != 0) {
        // A negative distance can only come from a signed or floating-point format and is shown as
        // infinite.
        if (distance_ < 0) comp("FocusDistance", text_value("Infinite"));
        else comp("FocusDistance", text_value(fmt("%0.2Fm", double{distance_})));
    }
    if (user_comment_) comp("UserComment", text_or_none(*user_comment_));
    if (user_comment_encoding_) comp("UserCommentEncoding", text_value(*user_comment_encoding_));
    if (copyright_) comp("Copyright", text_value(*copyright_));
    if (photographer_) comp("Copyright.Photographer", text_value(*photographer_));
    if (editor_) comp("Copyright.Editor", text_value(*editor_));

    for (auto& [t, text] : winxp_) add(SECTION_WINXP, tag_name(t, SECTION_WINXP), text_value(text));

    if (thumb_.size != 0) {
        // The entry appears even when the bytes could not be copied, then without a value.
        if (opt_.read_thumbnail) add(SECTION_THUMBNAIL, "THUMBNAIL", thumb_.has_data ? text_value(thumb_.data) : Value{});
        // Dimensions from the tags are preferred; the thumbnail's own header is searched only when
        // one is missing. This must come before the width and height are written below.
        if ((thumb_.width == 0 || thumb_.height == 0) && thumb_.data.size() >= 4) thumbnail_size();
        comp("Thumbnail.FileType", int_value(thumb_.filetype));
        comp("Thumbnail.MimeType", text_value(mime_of(thumb_.filetype)));
    }
    if (thumb_.width > 0 && thumb_.height > 0) {
        comp("Thumbnail.Height", int_value(thumb_.height));
        comp("Thumbnail.Width", int_value(thumb_.width));
    }
}

}  // namespace

const char* section_name(int s) {
    // Indexed by section number, so the order must match the SECTION_ constants, and a new section
    // needs its name at the same position.
    static const char* const NAMES[SECTION_COUNT] = {"FILE", "COMPUTED", "ANY_TAG", "IFD0",  "THUMBNAIL",
                                                     "COMMENT", "APP0", "EXIF",    "FPIX",  "GPS",
                                                     "INTEROP", "APP12", "WINXP",  "MAKERNOTE"};
    return s >= 0 && s < SECTION_COUNT ? NAMES[s] : "";
}

// On failure the result still carries the warnings and the entries read so far, but finish() has
// not run, so it has no FILE or COMPUTED entries. The reader lives only for this call, and the
// texts it stores are copies, so the result does not depend on `bytes` afterwards.
Parsed parse(std::string_view bytes, std::string_view file_name, int64_t mtime, const Options& options) {
    Parsed out;
    Reader r(bytes, file_name, options, out);
    out.ok = r.run();
    if (out.ok) r.finish(mtime);
    return out;
}

}  // namespace tavun::exif
