// The ZIP reader and writer (see zip.h). All multi-byte fields are
// little-endian.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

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
    const bool utf8 = !e.recorded || e.recorded->utf8;
    const std::string& name = e.recorded ? e.recorded->bytes : e.name;
    put16(out, (utf8 ? FLAG_UTF8 : 0) | e.crypt_flags);
    put16(out, method);
    put16(out, e.mtime);
    put16(out, e.mdate);
    put32(out, crc);
    put32(out, payload_len);
    put32(out, data_len);
    put16(out, static_cast<uint32_t>(name.size()));
    put16(out, 0);  // extra field length
    if (central) {
        put16(out, 0);  // comment length
        put16(out, 0);  // disk number start
        put16(out, 0);  // internal attributes
        bool dir = !e.name.empty() && e.name.back() == '/';
        put32(out, dir ? 0x10 : 0);
        put32(out, local_offset);
    }
    out += name;
}

}  // namespace

namespace {

ReadError too_large(const Entry& r, const ReadLimits& limits) {
    return refuse(Fault::TooLarge, r.name + ": " + std::to_string(r.size) + " bytes uncompressed, more than " +
                                       std::to_string(limits.member) + " allowed for one member");
}

// Bytes in memory: shared and owned, or viewed for the length of one call.
class MemorySource final : public Source {
public:
    MemorySource(std::shared_ptr<const std::string> owned, std::string_view bytes)
        : owned_(std::move(owned)), bytes_(bytes) {}
    uint64_t size() const override { return bytes_.size(); }
    bool read(uint64_t offset, size_t len, char* out) const override {
        if (offset > bytes_.size() || bytes_.size() - offset < len) return false;
        if (len) std::memcpy(out, bytes_.data() + offset, len);
        return true;
    }
    std::optional<std::string_view> view() const override { return bytes_; }
    uint64_t held() const override { return owned_ ? owned_->size() : 0; }

private:
    std::shared_ptr<const std::string> owned_;
    std::string_view bytes_;
};

// An open file read at offsets. Not mapped: a file truncated under a
// mapping would kill the process at the first touch past its new end.
class FileSource final : public Source {
public:
    FileSource(int fd, const struct stat& st) : fd_(fd), st_(st) {}
    ~FileSource() override { ::close(fd_); }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;
    uint64_t size() const override { return static_cast<uint64_t>(st_.st_size); }
    bool read(uint64_t offset, size_t len, char* out) const override {
        if (offset > size() || size() - offset < len) return false;
        // A file rewritten in place since it was indexed would give another
        // archive's bytes under the old directory.
        struct stat now;
        if (::fstat(fd_, &now) != 0 || now.st_size != st_.st_size || now.st_mtim.tv_sec != st_.st_mtim.tv_sec ||
            now.st_mtim.tv_nsec != st_.st_mtim.tv_nsec)
            return false;
        while (len > 0) {
            ssize_t n = ::pread(fd_, out, len, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;  // an error, or the file shrank under the check
            out += n;
            len -= static_cast<size_t>(n);
            offset += static_cast<uint64_t>(n);
        }
        return true;
    }
    uint64_t held() const override { return 0; }

private:
    int fd_;
    struct stat st_;
};

ReadError unreadable() {
    return refuse(Fault::Unreadable, "the archive could not be read, or it shrank or changed since it was opened");
}

// How much of an archive the reader holds at a time while it walks the
// central directory (a header and its name fit, 46 + 65,535 bytes).
constexpr size_t WINDOW = size_t{1} << 17;

// Sequential reads of a source through one window of bytes.
class Window {
public:
    explicit Window(const Source& s) : s_(s), view_(s.view()) {}
    // The `len` bytes at `offset`, which the caller has checked lie inside
    // the archive; none when they cannot be read.
    std::optional<std::string_view> at(uint64_t offset, size_t len) {
        if (view_) return view_->substr(offset, len);
        if (offset < base_ || offset - base_ > buf_.size() || buf_.size() - (offset - base_) < len) {
            size_t want = static_cast<size_t>(std::min<uint64_t>(std::max(len, WINDOW), s_.size() - offset));
            buf_.resize(want);
            base_ = offset;
            if (!s_.read(offset, want, buf_.data())) {
                buf_.clear();
                return std::nullopt;
            }
        }
        return std::string_view(buf_).substr(offset - base_, len);
    }

private:
    const Source& s_;
    std::optional<std::string_view> view_;
    std::string buf_;
    uint64_t base_ = 0;
};

// A few bytes at one place (a local header, the end record), read alone.
std::optional<std::string> bytes_at(const Source& s, uint64_t offset, size_t len) {
    std::string out(len, '\0');
    if (!s.read(offset, len, out.data())) return std::nullopt;
    return out;
}

// The offset of the end record nearest the end, the source read backwards
// a window at a time; a comment of any length is passed over.
support::Result<uint64_t, ReadError> find_end(const Source& s) {
    uint64_t hi = s.size() - END_SIZE;  // the highest place a record can start
    std::string buf;
    for (;;) {
        uint64_t lo = hi >= WINDOW ? hi - WINDOW : 0;
        size_t len = static_cast<size_t>(hi - lo) + 4;
        std::string_view b;
        if (auto v = s.view()) {
            b = v->substr(lo, len);
        } else {
            buf.resize(len);
            if (!s.read(lo, len, buf.data())) return unreadable();
            b = buf;
        }
        for (uint64_t at = hi;; --at) {
            if (u32(b, at - lo) == END_SIG) return at;
            if (at == lo) break;
        }
        if (lo == 0) return refuse(Fault::NotZip, "no end-of-central-directory record");
        hi = lo - 1;
    }
}

// The central directory read and checked against every bound: the entries
// carry their names, recorded fields and where their data starts, no data.
support::Result<std::vector<Entry>, ReadError> index_of(const Source& s, const ReadLimits& limits, Checks checks) {
    const uint64_t size = s.size();
    if (size < END_SIZE) return refuse(Fault::NotZip, "shorter than an end-of-central-directory record");
    auto found = find_end(s);
    if (!found) return found.error();
    const uint64_t end = found.value();
    auto record = bytes_at(s, end, END_SIZE);
    if (!record) return unreadable();
    uint32_t total = u16(*record, 10);
    uint64_t cd = u32(*record, 16);
    // A ZIP64 archive whose classic record holds placeholders keeps its real
    // counts elsewhere: refused, never read as the placeholders say. One
    // whose classic fields are real (Info-ZIP adds the ZIP64 records when it
    // writes from a pipe) reads by them.
    bool locator = false;
    if (end >= 20) {
        auto before = bytes_at(s, end - 20, 4);
        if (!before) return unreadable();
        locator = u32(*before, 0) == ZIP64_LOCATOR_SIG;
    }
    if (cd == 0xFFFFFFFFu || u32(*record, 12) == 0xFFFFFFFFu || (locator && total == 0xFFFF))
        return refuse(Fault::NotZip, "ZIP64 archives are not supported");
    if (total == 0) return std::vector<Entry>{};

    // The whole archive may not inflate past its length times the ratio
    // (nor past the absolute bound).
    uint64_t budget = std::min<uint64_t>(limits.total, sat_mul(limits.ratio, size));
    std::vector<Entry> members;
    members.reserve(total);
    std::vector<std::pair<uint64_t, uint64_t>> spans;  // [local header, end of data) per member
    spans.reserve(total);
    Window window(s);
    uint64_t pos = cd;
    uint64_t sum = 0;
    for (uint32_t i = 0; i < total; ++i) {
        if (pos > size || size - pos < CENTRAL_SIZE)
            return refuse(Fault::NotZip, "central directory header " + std::to_string(i) + " is missing or truncated");
        auto got = window.at(pos, CENTRAL_SIZE);
        if (!got) return unreadable();
        std::string_view h = *got;
        if (u32(h, 0) != CENTRAL_SIG)
            return refuse(Fault::NotZip, "central directory header " + std::to_string(i) + " is missing or truncated");
        Entry r;
        uint16_t flags = u16(h, 8);
        r.method = u16(h, 10);
        r.mtime = u16(h, 12);
        r.mdate = u16(h, 14);
        r.crc = u32(h, 16);
        r.comp_size = u32(h, 20);
        r.size = u32(h, 24);
        uint64_t n = u16(h, 28), m = u16(h, 30), k = u16(h, 32);
        uint64_t lo = u32(h, 42);
        if (size - pos - CENTRAL_SIZE < n)
            return refuse(Fault::NotZip, "the name of member " + std::to_string(i) + " is truncated");
        auto name = window.at(pos + CENTRAL_SIZE, static_cast<size_t>(n));
        if (!name) return unreadable();
        // A name is read as it is, control bytes and all: what a name may
        // do is its user's rule (extraction, a package's names).
        r.name = value::utf8::lossy(*name);
        // Written back as recorded while the name stays (see Entry::recorded).
        const bool utf8 = flags & FLAG_UTF8;
        if (!utf8 || r.name != *name) r.recorded = Entry::RecordedName{std::string(*name), utf8};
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
                                                   " bytes uncompressed in an archive of " + std::to_string(size) +
                                                   " bytes");
        }
        if (lo > size || size - lo < LOCAL_SIZE)
            return refuse(Fault::NotZip, r.name + ": the local header lies outside the archive");
        auto local = bytes_at(s, lo, LOCAL_SIZE);
        if (!local) return unreadable();
        uint64_t start = lo + LOCAL_SIZE + u16(*local, 26) + u16(*local, 28);
        if (start > size || size - start < r.comp_size)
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

// The most compressed bytes a member within the bound of one may take, when
// they must be read into memory first: deflate's stored blocks add 5 bytes
// to every 65,535.
uint64_t compressed_bound(uint64_t member) { return member + member / 8192 + 1024; }

// A member's bytes as they lie in its source: a view when the source is in
// memory, else read into `buf`.
support::Result<std::string_view, ReadError> raw_of(const Source& s, const Entry& r, std::string& buf) {
    if (auto v = s.view()) return v->substr(r.offset, r.comp_size);
    try {
        buf.resize(r.comp_size);
    } catch (const std::bad_alloc&) {
        return refuse(Fault::TooLarge, r.name + ": no memory for " + std::to_string(r.comp_size) + " bytes");
    }
    if (!s.read(r.offset, r.comp_size, buf.data())) return unreadable();
    return std::string_view(buf);
}

// One indexed member's data from its source, inflated and checked; a member
// larger than the bound of one member is refused here, where the memory
// would be needed.
support::Result<std::string, ReadError> load(const Source& s, const Entry& r) {
    if (r.crypt_flags) return refuse(Fault::Encrypted, r.name + ": the member is encrypted");
    const ReadLimits limits;
    if (r.size > limits.member) return too_large(r, limits);
    if (!s.view() && r.comp_size > compressed_bound(limits.member))
        return refuse(Fault::TooLarge, r.name + ": " + std::to_string(r.comp_size) +
                                           " compressed bytes, more than one member may take");
    std::string data, buf;
    auto raw = raw_of(s, r, buf);
    if (!raw) return raw.error();
    if (r.method == 0) {
        if (buf.empty()) data.assign(raw.value());
        else data = std::move(buf);
    } else {
        auto inflated = deflate::inflate(raw.value(), r.size);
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

std::shared_ptr<const Source> memory_source(std::shared_ptr<const std::string> bytes) {
    std::string_view view = *bytes;
    return std::make_shared<MemorySource>(std::move(bytes), view);
}

std::shared_ptr<const Source> file_source(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    return std::make_shared<FileSource>(fd, st);
}

support::Result<std::vector<Entry>, ReadError> read_entries(std::string_view b, const ReadLimits& limits,
                                                            bool check_crc) {
    const MemorySource s(nullptr, b);
    auto index = index_of(s, limits, Checks::Strict);
    if (!index) return index.error();
    std::vector<Entry> out = index.take();
    for (Entry& e : out) {
        e.check_crc = check_crc;
        auto data = load(s, e);
        if (!data) return data.error();
        e.data = data.take();
    }
    return out;
}

support::Result<std::vector<Entry>, ReadError> index_entries(std::shared_ptr<const Source> source,
                                                             const ReadLimits& limits, bool verify, Checks checks) {
    auto index = index_of(*source, limits, checks);
    if (!index) return index.error();
    std::vector<Entry> out = index.take();
    for (Entry& e : out) {
        // A member too large to read is checked when it is read (and
        // refused then). The lenient reading checks every member only when
        // it is read: opening costs the directory, whatever the members hold.
        bool readable = e.size <= limits.member &&
                        (source->view() || e.comp_size <= compressed_bound(limits.member));
        if (verify && checks == Checks::Strict && readable) {
            auto data = load(*source, e);
            if (!data) return data.error();
        }
        e.source = source;
    }
    return out;
}

support::Result<std::vector<Entry>, ReadError> index_entries(std::shared_ptr<const std::string> bytes,
                                                             const ReadLimits& limits, bool verify, Checks checks) {
    return index_entries(memory_source(std::move(bytes)), limits, verify, checks);
}

support::Result<std::string, ReadError> contents(const Entry& e) {
    if (!e.source) return e.data;
    return load(*e.source, e);
}

support::Result<std::string, ReadError> stored_bytes(const Entry& e) {
    if (!e.source) return e.data;
    std::string buf;
    auto raw = raw_of(*e.source, e, buf);
    if (!raw) return raw.error();
    if (buf.empty()) return std::string(raw.value());
    return buf;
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

namespace {

// How much of a copied member is held at a time.
constexpr size_t COPY_PIECE = size_t{1} << 20;

// A member still compressed in its source, handed to the sink a bounded
// piece at a time, as it lies there.
std::optional<EncodeError> copy_member(const Entry& e, const Sink& sink) {
    if (auto v = e.source->view()) {
        if (!sink(v->substr(e.offset, e.comp_size))) return EncodeError{EncodeError::Kind::Sink, "the output refused"};
        return std::nullopt;
    }
    std::string buf(static_cast<size_t>(std::min<uint64_t>(e.comp_size, COPY_PIECE)), '\0');
    for (uint64_t done = 0; done < e.comp_size;) {
        size_t len = static_cast<size_t>(std::min<uint64_t>(e.comp_size - done, COPY_PIECE));
        if (!e.source->read(e.offset + done, len, buf.data()))
            return EncodeError{EncodeError::Kind::Member, e.name + ": " + unreadable().text};
        if (!sink(std::string_view(buf.data(), len))) return EncodeError{EncodeError::Kind::Sink, "the output refused"};
        done += len;
    }
    return std::nullopt;
}

}  // namespace

std::optional<EncodeError> stream_entries(const std::vector<Entry>& entries, const Sink& sink,
                                          const WriteLimits& limits) {
    auto format = [](std::string text) { return EncodeError{EncodeError::Kind::Format, std::move(text)}; };
    if (entries.size() > limits.entries)
        return format("too many entries for a ZIP archive without ZIP64: " + std::to_string(entries.size()) +
                      ", at most " + std::to_string(limits.entries));
    for (const Entry& e : entries)
        if ((e.recorded ? e.recorded->bytes : e.name).size() > 0xFFFF)
            return format("entry name longer than 65535 bytes");
    const EncodeError refused{EncodeError::Kind::Sink, "the output refused"};
    std::string central;
    uint64_t offset = 0;  // the body's length so far
    auto emit = [&](std::string_view piece) {
        offset += piece.size();
        return sink(piece);
    };
    for (const Entry& e : entries) {
        if (e.length() >= limits.size) return format(e.name + ": too large for a ZIP archive without ZIP64");
        if (offset >= limits.size) return format("archive too large for a ZIP archive without ZIP64");
        std::string header;
        if (e.source) {
            // Copied as it was read: its method, CRC-32 and sizes, and an
            // encrypted member's flags.
            if (e.comp_size >= limits.size) return format(e.name + ": too large for a ZIP archive without ZIP64");
            write_header(header, e, false, e.method, e.crc, e.comp_size, e.size, 0);
            write_header(central, e, true, e.method, e.crc, e.comp_size, e.size, offset);
            if (!emit(header)) return refused;
            if (auto failed = copy_member(e, sink)) return failed;
            offset += e.comp_size;
            // The flags announce a data descriptor after the data (the
            // cipher checks its password against the time then, so the bit
            // stays): it follows, as readers look for it there.
            if (e.crypt_flags & FLAG_DESCRIPTOR) {
                std::string descriptor;
                put32(descriptor, DESCRIPTOR_SIG);
                put32(descriptor, e.crc);
                put32(descriptor, e.comp_size);
                put32(descriptor, e.size);
                if (!emit(descriptor)) return refused;
            }
            continue;
        }
        const std::string& data = e.data;
        uint32_t crc = deflate::crc32(data);
        bool dir = !e.name.empty() && e.name.back() == '/';
        std::string deflated;
        if (!dir && !data.empty()) deflated = deflate::deflate(data);
        bool stored = dir || deflated.size() >= data.size();
        std::string_view payload = stored ? std::string_view(data) : std::string_view(deflated);
        uint16_t method = stored ? 0 : 8;
        write_header(header, e, false, method, crc, payload.size(), data.size(), 0);
        write_header(central, e, true, method, crc, payload.size(), data.size(), offset);
        if (!emit(header) || !emit(payload)) return refused;
    }
    uint64_t cd_offset = offset;
    if (cd_offset >= limits.size || central.size() >= limits.size)
        return format("archive too large for a ZIP archive without ZIP64");
    std::string end;
    put32(end, END_SIG);
    put16(end, 0);
    put16(end, 0);
    put16(end, static_cast<uint32_t>(entries.size()));
    put16(end, static_cast<uint32_t>(entries.size()));
    put32(end, central.size());
    put32(end, cd_offset);
    put16(end, 0);
    if (!emit(central) || !emit(end)) return refused;
    return std::nullopt;
}

support::TextResult<std::string> encode_entries(const std::vector<Entry>& entries, const WriteLimits& limits) {
    std::string out;
    auto failed = stream_entries(
        entries,
        [&](std::string_view piece) {
            out += piece;
            return true;
        },
        limits);
    if (failed) return support::fail(failed->text);
    return out;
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
