// The ZIP reader and writer (see zip.h). All multi-byte fields are
// little-endian.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "datetime/datetime.h"
#include "deflate/deflate.h"
#include "support/saturating.h"
#include "value/utf8.h"
#include "zip/zip.h"

namespace tavun::zip {

namespace {

constexpr uint32_t LOCAL_SIG = 0x04034B50;
constexpr uint32_t CENTRAL_SIG = 0x02014B50;
constexpr uint32_t END_SIG = 0x06054B50;
constexpr uint32_t ZIP64_LOCATOR_SIG = 0x07064B50;
constexpr size_t END_SIZE = 22;
constexpr size_t CENTRAL_SIZE = 46;
constexpr size_t LOCAL_SIZE = 30;
constexpr uint16_t FLAG_ENCRYPTED = 0x0001;
// What decrypting an encrypted member needs of its flags: encrypted, the
// data descriptor bit (traditional encryption then checks the password
// against the time instead of the CRC-32) and strong encryption.
constexpr uint16_t FLAGS_OF_CIPHER = 0x0049;
constexpr uint16_t FLAG_DESCRIPTOR = 0x0008;
constexpr uint32_t DESCRIPTOR_SIG = 0x08074B50;
constexpr uint16_t FLAG_UTF8 = 0x0800;

uint16_t u16(std::string_view b, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
uint32_t u32(std::string_view b, size_t at) { return u16(b, at) | static_cast<uint32_t>(u16(b, at + 2)) << 16; }

void put16(std::string& out, uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, uint64_t v) {
    put16(out, static_cast<uint32_t>(v & 0xFFFF));
    put16(out, static_cast<uint32_t>((v >> 16) & 0xFFFF));
}

ReadError refuse(Fault f, std::string text) { return ReadError{f, std::move(text)}; }

// The header of one member, local or central (the two layouts share their
// fields from the version needed on).
void write_header(std::string& out, const Entry& e, bool central, uint16_t method, uint32_t crc,
                  uint64_t payload_len, uint64_t data_len, uint64_t local_offset) {
    put32(out, central ? CENTRAL_SIG : LOCAL_SIG);
    if (central) put16(out, 20);  // version made by: 2.0, MS-DOS attributes
    put16(out, 20);               // version needed to extract
    put16(out, FLAG_UTF8 | e.crypt_flags);
    put16(out, method);
    put16(out, e.mtime);
    put16(out, e.mdate);
    put32(out, crc);
    put32(out, payload_len);
    put32(out, data_len);
    put16(out, static_cast<uint32_t>(e.name.size()));
    put16(out, 0);  // extra field length
    if (central) {
        put16(out, 0);  // comment length
        put16(out, 0);  // disk number start
        put16(out, 0);  // internal attributes
        bool dir = !e.name.empty() && e.name.back() == '/';
        put32(out, dir ? 0x10 : 0);
        put32(out, local_offset);
    }
    out += e.name;
}

}  // namespace

bool safe_name(std::string_view name) {
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    return true;
}

namespace {

ReadError too_large(const Entry& r, const ReadLimits& limits) {
    return refuse(Fault::TooLarge, r.name + ": " + std::to_string(r.size) + " bytes uncompressed, more than " +
                                       std::to_string(limits.member) + " allowed for one member");
}

// The central directory read and checked against every bound: the entries
// carry their names, recorded fields and where their data starts, no data.
support::Result<std::vector<Entry>, ReadError> index_of(std::string_view b, const ReadLimits& limits, Checks checks) {
    if (b.size() < END_SIZE) return refuse(Fault::NotZip, "shorter than an end-of-central-directory record");
    // The end record nearest the end; a comment of any length is passed over.
    size_t end = b.size() - END_SIZE;
    for (;;) {
        if (u32(b, end) == END_SIG) break;
        if (end == 0) return refuse(Fault::NotZip, "no end-of-central-directory record");
        --end;
    }
    uint32_t total = u16(b, end + 10);
    uint64_t cd = u32(b, end + 16);
    // A ZIP64 archive whose classic record holds placeholders keeps its real
    // counts elsewhere: refused, never read as the placeholders say. One
    // whose classic fields are real (Info-ZIP adds the ZIP64 records when it
    // writes from a pipe) reads by them.
    bool locator = end >= 20 && u32(b, end - 20) == ZIP64_LOCATOR_SIG;
    if (cd == 0xFFFFFFFFu || u32(b, end + 12) == 0xFFFFFFFFu || (locator && total == 0xFFFF))
        return refuse(Fault::NotZip, "ZIP64 archives are not supported");
    if (total == 0) return std::vector<Entry>{};

    // The whole archive may not inflate past its length times the ratio
    // (nor past the absolute bound).
    uint64_t budget = std::min<uint64_t>(limits.total, sat_mul(limits.ratio, b.size()));
    std::vector<Entry> members;
    members.reserve(total);
    std::vector<std::pair<uint64_t, uint64_t>> spans;  // [local header, end of data) per member
    spans.reserve(total);
    uint64_t pos = cd;
    uint64_t sum = 0;
    for (uint32_t i = 0; i < total; ++i) {
        if (pos > b.size() || b.size() - pos < CENTRAL_SIZE || u32(b, pos) != CENTRAL_SIG)
            return refuse(Fault::NotZip, "central directory header " + std::to_string(i) + " is missing or truncated");
        Entry r;
        uint16_t flags = u16(b, pos + 8);
        r.method = u16(b, pos + 10);
        r.mtime = u16(b, pos + 12);
        r.mdate = u16(b, pos + 14);
        r.crc = u32(b, pos + 16);
        r.comp_size = u32(b, pos + 20);
        r.size = u32(b, pos + 24);
        uint64_t n = u16(b, pos + 28), m = u16(b, pos + 30), k = u16(b, pos + 32);
        uint64_t lo = u32(b, pos + 42);
        if (b.size() - pos - CENTRAL_SIZE < n)
            return refuse(Fault::NotZip, "the name of member " + std::to_string(i) + " is truncated");
        // A name is read as it is, control bytes and all: what a name may
        // do is its user's rule (extraction, a package's names).
        r.name = value::utf8::lossy(b.substr(pos + CENTRAL_SIZE, n));
        if (r.comp_size == 0xFFFFFFFFu || r.size == 0xFFFFFFFFu || lo == 0xFFFFFFFFu)
            return refuse(Fault::NotZip, r.name + ": ZIP64 members are not supported");
        if (flags & FLAG_ENCRYPTED) {
            if (checks == Checks::Strict)
                return refuse(Fault::Encrypted, r.name + ": encrypted members are not supported");
            r.crypt_flags = flags & FLAGS_OF_CIPHER;
        }
        r.check_crc = checks == Checks::Strict;
        if (r.method != 0 && r.method != 8)
            return refuse(Fault::NotZip, r.name + ": compression method " + std::to_string(r.method) + " is not supported");
        // (An encrypted member's data begins with the cipher's own header.)
        if (r.method == 0 && !r.crypt_flags && r.comp_size != r.size)
            return refuse(Fault::Inconsistent, r.name + ": stored size differs from the recorded size");
        // The strict reading inflates every member at once: the sizes are
        // bounded here, before any of it. The lenient one bounds a member
        // only when it is read (see load).
        if (checks == Checks::Strict) {
            if (r.size > limits.member) return too_large(r, limits);
            sum += r.size;
            if (sum > budget)
                return refuse(Fault::TooLarge, "more than " + std::to_string(budget) +
                                                   " bytes uncompressed in an archive of " + std::to_string(b.size()) +
                                                   " bytes");
        }
        if (lo > b.size() || b.size() - lo < LOCAL_SIZE)
            return refuse(Fault::NotZip, r.name + ": the local header lies outside the archive");
        uint64_t start = lo + LOCAL_SIZE + u16(b, lo + 26) + u16(b, lo + 28);
        if (start > b.size() || b.size() - start < r.comp_size)
            return refuse(Fault::NotZip, r.name + ": the data runs past the end of the archive");
        r.offset = start;
        spans.emplace_back(lo, start + r.comp_size);
        members.push_back(std::move(r));
        pos += CENTRAL_SIZE + n + m + k;
    }
    std::sort(spans.begin(), spans.end());
    for (size_t i = 1; i < spans.size(); ++i)
        if (spans[i].first < spans[i - 1].second)
            return refuse(Fault::Overlap, "two members share the bytes at offset " + std::to_string(spans[i].first));
    return members;
}

// One indexed member's data from the archive's bytes, inflated and checked;
// a member larger than the bound of one member is refused here, where the
// memory would be needed.
support::Result<std::string, ReadError> load(std::string_view b, const Entry& r) {
    if (r.crypt_flags) return refuse(Fault::Encrypted, r.name + ": the member is encrypted");
    const ReadLimits limits;
    if (r.size > limits.member) return too_large(r, limits);
    std::string_view raw = b.substr(r.offset, r.comp_size);
    std::string data;
    if (r.method == 0) {
        data.assign(raw);
    } else {
        auto inflated = deflate::inflate(raw, r.size);
        if (!inflated) {
            if (inflated.error() == "deflate: output too large")
                return refuse(Fault::Inconsistent, r.name + ": inflates past its recorded size");
            return refuse(Fault::NotZip, r.name + ": " + inflated.error());
        }
        data = inflated.take();
        if (data.size() != r.size)
            return refuse(Fault::Inconsistent, r.name + ": inflates to " + std::to_string(data.size()) +
                                                   " bytes, not the recorded " + std::to_string(r.size));
    }
    if (r.check_crc && deflate::crc32(data) != r.crc) return refuse(Fault::Crc, r.name + ": CRC-32 mismatch");
    return data;
}

}  // namespace

support::Result<std::vector<Entry>, ReadError> read_entries(std::string_view b, const ReadLimits& limits,
                                                            bool check_crc) {
    auto index = index_of(b, limits, Checks::Strict);
    if (!index) return index.error();
    std::vector<Entry> out = index.take();
    for (Entry& e : out) {
        e.check_crc = check_crc;
        auto data = load(b, e);
        if (!data) return data.error();
        e.data = data.take();
    }
    return out;
}

support::Result<std::vector<Entry>, ReadError> index_entries(std::shared_ptr<const std::string> bytes,
                                                             const ReadLimits& limits, bool verify, Checks checks) {
    auto index = index_of(*bytes, limits, checks);
    if (!index) return index.error();
    std::vector<Entry> out = index.take();
    for (Entry& e : out) {
        // A member too large to read is checked when it is read (and
        // refused then).
        if (verify && !e.crypt_flags && e.size <= limits.member) {
            auto data = load(*bytes, e);
            if (!data) return data.error();
        }
        e.source = bytes;
    }
    return out;
}

support::Result<std::string, ReadError> contents(const Entry& e) {
    if (!e.source) return e.data;
    return load(*e.source, e);
}

std::optional<std::vector<Entry>> parse_entries(std::string_view bytes) {
    auto r = read_entries(bytes);
    if (!r) return std::nullopt;
    return r.take();
}

std::optional<std::vector<std::pair<std::string, std::string>>> read_files(std::string_view bytes) {
    auto entries = parse_entries(bytes);
    if (!entries) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(entries->size());
    for (Entry& e : *entries) out.emplace_back(std::move(e.name), std::move(e.data));
    return out;
}

support::TextResult<std::string> encode_entries(const std::vector<Entry>& entries, const WriteLimits& limits) {
    if (entries.size() > limits.entries)
        return support::fail("too many entries for a ZIP archive without ZIP64: " + std::to_string(entries.size()) +
                             ", at most " + std::to_string(limits.entries));
    std::string body, central;
    for (const Entry& e : entries) {
        if (e.name.size() > 0xFFFF) return support::fail("entry name longer than 65535 bytes");
        if (e.length() >= limits.size) return support::fail(e.name + ": too large for a ZIP archive without ZIP64");
        if (e.source && e.crypt_flags) {
            uint64_t offset = body.size();
            if (offset >= limits.size) return support::fail("archive too large for a ZIP archive without ZIP64");
            std::string_view raw = std::string_view(*e.source).substr(e.offset, e.comp_size);
            write_header(body, e, false, e.method, e.crc, raw.size(), e.size, 0);
            body += raw;
            // The flags announce a data descriptor after the data (the
            // cipher checks its password against the time then, so the bit
            // stays): it follows, as readers look for it there.
            if (e.crypt_flags & FLAG_DESCRIPTOR) {
                put32(body, DESCRIPTOR_SIG);
                put32(body, e.crc);
                put32(body, raw.size());
                put32(body, e.size);
            }
            write_header(central, e, true, e.method, e.crc, raw.size(), e.size, offset);
            continue;
        }
        auto loaded = contents(e);
        if (!loaded) return support::fail(loaded.error().text);
        const std::string data = loaded.take();
        uint32_t crc = deflate::crc32(data);
        bool dir = !e.name.empty() && e.name.back() == '/';
        std::string deflated;
        if (!dir && !data.empty()) deflated = deflate::deflate(data);
        bool stored = dir || deflated.size() >= data.size();
        std::string_view payload = stored ? std::string_view(data) : std::string_view(deflated);
        uint64_t offset = body.size();
        if (offset >= limits.size) return support::fail("archive too large for a ZIP archive without ZIP64");
        uint16_t method = stored ? 0 : 8;
        write_header(body, e, false, method, crc, payload.size(), data.size(), 0);
        body += payload;
        write_header(central, e, true, method, crc, payload.size(), data.size(), offset);
    }
    uint64_t cd_offset = body.size();
    if (cd_offset >= limits.size || central.size() >= limits.size)
        return support::fail("archive too large for a ZIP archive without ZIP64");
    body += central;
    put32(body, END_SIG);
    put16(body, 0);
    put16(body, 0);
    put16(body, static_cast<uint32_t>(entries.size()));
    put16(body, static_cast<uint32_t>(entries.size()));
    put32(body, central.size());
    put32(body, cd_offset);
    put16(body, 0);
    return body;
}

support::TextResult<std::string> write_files(const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<Entry> entries;
    entries.reserve(files.size());
    for (const auto& [name, data] : files) {
        Entry e;
        e.name = name;
        e.data = data;
        e.comp_size = data.size();
        entries.push_back(std::move(e));
    }
    return encode_entries(entries);
}

std::pair<uint16_t, uint16_t> dos_time_now() {
    int64_t now = datetime::now();
    if (now < 0) now = 0;
    std::string t = datetime::format("Y n j G i s", now, 0, false);
    long long y = 1980, mo = 1, d = 1, h = 0, mi = 0, s = 0;
    std::sscanf(t.c_str(), "%lld %lld %lld %lld %lld %lld", &y, &mo, &d, &h, &mi, &s);
    uint16_t mtime = static_cast<uint16_t>(h * 2048 + mi * 32 + s / 2);
    long long year = y < 1980 ? 0 : y - 1980;
    uint16_t mdate = static_cast<uint16_t>(year * 512 + mo * 32 + d);
    return {mtime, mdate};
}

int64_t dos_to_unix(uint16_t mtime, uint16_t mdate) {
    std::optional<int64_t> f[6] = {mtime / 2048,      (mtime / 32) % 64, (mtime % 32) * 2,
                                   (mdate / 32) % 16, mdate % 32,        mdate / 512 + 1980};
    return datetime::mktime_parts(f, false).value_or(0);
}

}  // namespace tavun::zip
