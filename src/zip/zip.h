// zip: ZIP archives, read from bytes in memory or from an open file, and
// the ZipArchive class.
//
// The reader turns an archive into its members; the writer turns members
// into the bytes of an archive, whole in memory or handed piece by piece to
// a sink (a file). An archive is read through a Source: bytes held in
// memory, or an open file read at offsets (pread), so a file larger than
// memory opens with only its central directory read, and each member's
// bytes are read when the member is. Nothing here opens files by name (the
// ZipArchive class in zip_archive.h does, through the sandbox). The format
// handled: one disk, no ZIP64 records, no encryption, methods 0 (stored) and
// 8 (deflated, through src/deflate), names made here written as UTF-8 and
// flagged so, names read written back as they were recorded.
//
// Reading checks every member: the CRC-32 and the uncompressed size recorded
// in the central directory must match what the data gives, encrypted
// members and ZIP64 archives are refused. Names are read as they are,
// control bytes included (extractTo refuses to write one that holds a NUL:
// it ends the name the kernel sees, so "..\0/x" would pass a check of its
// components and still climb out). Members may not overlap
// (two central entries sharing one local header would inflate the same
// bytes twice). The strict reading holds the recorded uncompressed sizes
// against a bound per member, per archive, and proportional to the
// archive's length, before any member is inflated: deflate cannot expand
// distinct bytes more than about 1032 times, so a highly compressed archive
// is refused before its data is looked at. Every failure refuses the whole
// archive. The lenient reading (Checks::Lenient, for ZipArchive) differs:
// a member's CRC-32 is not compared; an encrypted member is indexed (its
// content cannot be read: contents answers Fault::Encrypted) and written
// back as it was read; no member is inflated or checked at opening, only
// when its content is read (a corrupt member fails its own reads); and no
// size is bounded at opening - a member larger than the bound of one member
// opens and is refused (Fault::TooLarge) when its content is read, where
// the memory would be needed.
//
// `index_entries` reads the directory and leaves the members compressed in
// the archive (its Source, shared by its entries); `contents` reads and
// inflates one when it is asked for, so memory stays near the directory's
// size plus the member in use. `read_entries` inflates them all at once.
// A file that shrank or changed since it was indexed gives Fault::Unreadable
// when a member is read, never data of another archive.
//
// Writing refuses (rather than truncates) what the classic format cannot
// hold: more than 65,535 members, a name longer than 65,535 bytes, or a
// size or offset that reaches 4 GiB. A member still compressed in the
// archive it was read from is copied as it was read (its compressed bytes,
// method, CRC-32 and sizes), in bounded pieces; the others are stored or
// deflated afresh.
//
// All operations are pure functions of their arguments and their sources.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"

namespace tavun::zip {

// Where an archive's bytes are read from.
class Source {
public:
    virtual ~Source() = default;
    // The archive's length when the source was made.
    virtual uint64_t size() const = 0;
    // Exactly `len` bytes from `offset` into `out`; false when they cannot
    // be read (the file failed, shrank, or changed since the source was made).
    virtual bool read(uint64_t offset, size_t len, char* out) const = 0;
    // The bytes themselves when they are held in memory, else none.
    virtual std::optional<std::string_view> view() const { return std::nullopt; }
    // The memory the source holds.
    virtual uint64_t held() const = 0;
};
// Bytes in memory, shared.
std::shared_ptr<const Source> memory_source(std::shared_ptr<const std::string> bytes);
// An open regular file, read at offsets; the source owns `fd` from now on
// (closed with its last reference; closed at once when none is made). None
// when fstat fails or the file is not a regular one. Every read first
// checks that the file's length and modification time are still those it
// had here.
std::shared_ptr<const Source> file_source(int fd);

// One member. Entries keep archive order; two may carry the same name.
struct Entry {
    std::string name;       // UTF-8; a name ending in "/" is a directory
    std::string data;       // the content, uncompressed
    uint64_t comp_size = 0; // as read: the recorded compressed size; made in memory: data length
    uint16_t mtime = 0;     // MS-DOS time
    uint16_t mdate = 0x21;  // MS-DOS date (1980-01-01)
    uint16_t method = 8;    // as read: the recorded method; made in memory: 8
    // A member indexed and not yet inflated: the archive it lies in, where
    // its data starts there, and its recorded size and CRC-32 (checked when
    // it is inflated). Null for a member made in memory or already loaded.
    std::shared_ptr<const Source> source;
    uint64_t offset = 0;
    uint64_t size = 0;
    uint32_t crc = 0;
    bool check_crc = true;     // whether inflating compares the CRC-32
    uint16_t crypt_flags = 0;  // an encrypted member: its recorded flag bits 0, 3 and 6, else 0
    // A member read whose name's bytes are not the UTF-8 `name` shows, or
    // were not flagged UTF-8: the bytes and the flag as recorded, which the
    // writer keeps. Whoever changes `name` resets this; the new name is
    // then written as UTF-8 and flagged so.
    struct RecordedName {
        std::string bytes;
        bool utf8 = false;
    };
    std::optional<RecordedName> recorded;

    // The content's length, without inflating.
    uint64_t length() const { return source ? size : data.size(); }
};

// Bounds of the reader on the recorded uncompressed sizes.
struct ReadLimits {
    uint64_t member = uint64_t{512} << 20;  // 512 MiB per member
    uint64_t total = uint64_t{1} << 30;     // 1 GiB for the whole archive
    uint64_t ratio = 1040;                  // the archive's length times this, for the whole archive
};

// Why an archive was refused.
enum class Fault {
    NotZip,        // no end record, a truncated or malformed header, corrupt data, method not 0 or 8, ZIP64
    Crc,           // a member's data does not give its recorded CRC-32
    Inconsistent,  // a member's data does not give its recorded uncompressed size
    Encrypted,     // a member is encrypted
    TooLarge,      // the recorded sizes pass the reader's bounds
    Overlap,       // two members share bytes of the archive
    Unreadable,    // the archive's file could not be read, or shrank or changed since it was indexed
};
struct ReadError {
    Fault fault;
    std::string text;  // says which member and what
};

enum class Checks { Strict, Lenient };

// Every member inflated and checked; without `check_crc` the CRC-32s are not
// compared (each entry keeps its recorded one in `crc`, for a caller that
// compares it later).
support::Result<std::vector<Entry>, ReadError> read_entries(std::string_view bytes, const ReadLimits& limits = {},
                                                            bool check_crc = true);
// The members left compressed in `source` (see Entry::source). With `verify`
// and the strict checks each member within the bound of one is inflated once
// and checked (CRC-32, size), one at a time, and the result dropped. The
// lenient checks read the directory and local headers only.
support::Result<std::vector<Entry>, ReadError> index_entries(std::shared_ptr<const Source> source,
                                                             const ReadLimits& limits = {}, bool verify = true,
                                                             Checks checks = Checks::Strict);
// The same over bytes in memory.
support::Result<std::vector<Entry>, ReadError> index_entries(std::shared_ptr<const std::string> bytes,
                                                             const ReadLimits& limits = {}, bool verify = true,
                                                             Checks checks = Checks::Strict);
// The content of an entry: its data, or the member read, inflated and checked.
support::Result<std::string, ReadError> contents(const Entry& e);
// The bytes of a member still compressed in its source, as they lie there
// (its data, for an entry made in memory).
support::Result<std::string, ReadError> stored_bytes(const Entry& e);
// read_entries with the default bounds, the reason dropped.
std::optional<std::vector<Entry>> parse_entries(std::string_view bytes);
// parse_entries keeping the name and data of each member, in order.
std::optional<std::vector<std::pair<std::string, std::string>>> read_files(std::string_view bytes);

// Bounds of the writer: the classic format's (tests lower them to reach the
// refusals without gigabytes of data).
struct WriteLimits {
    uint64_t entries = 0xFFFF;
    uint64_t size = 0xFFFFFFFFull;  // a size or offset must stay below this
};

// The bytes of the archive: each member stored when its name ends in "/"
// or its deflated form is not strictly shorter, deflated otherwise;
// comp_size and method of the entries are not read; a member still
// compressed in its source is copied as it was read (method, CRC-32, sizes,
// an encrypted one's flags, with the data descriptor its flags announce
// after its data). An error text when the format cannot hold the archive
// or a member's bytes cannot be read.
support::TextResult<std::string> encode_entries(const std::vector<Entry>& entries, const WriteLimits& limits = {});
// The same bytes handed to `sink` in pieces (none larger than a member
// made in memory, or than a bounded piece of a copied one); the sink answers
// false to stop the writing. None when the whole archive was handed over.
struct EncodeError {
    enum class Kind {
        Format,  // the classic format cannot hold the archive
        Member,  // a member's bytes could not be read from its source
        Sink,    // the sink refused a piece
    } kind;
    std::string text;
};
using Sink = std::function<bool(std::string_view)>;
std::optional<EncodeError> stream_entries(const std::vector<Entry>& entries, const Sink& sink,
                                          const WriteLimits& limits = {});
// One entry per pair (DOS time 0, date 1980-01-01), then encode_entries:
// the bytes depend only on the names, contents and their order.
support::TextResult<std::string> write_files(const std::vector<std::pair<std::string, std::string>>& files);

// The current time as DOS words (mtime, mdate), in the default time zone;
// seconds lose their lowest bit.
std::pair<uint16_t, uint16_t> dos_time_now();

// The timestamp of DOS words read as local time in the default zone.
int64_t dos_to_unix(uint16_t mtime, uint16_t mdate);

}  // namespace tavun::zip
