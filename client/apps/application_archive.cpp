// Halvex\Shared\ApplicationArchive: the application package, a stored-only
// ZIP in one fixed profile ("tavun-app-zip-v1": "manifest.json" first, the
// application's files under "payload/"), and a plain stored ZIP with Unix
// modes. The writer writes exactly that profile; inspection walks the local
// entries in file order, hashes every entry's data as it streams past,
// rebuilds the central directory and end record a conforming writer would
// have written and compares the rest of the file with them byte for byte;
// extraction copies the inspected entries into a new directory.
//
// Every file is reached through the runtime's stream functions (so the
// sandbox decides what may be opened) and read or written in pieces of
// 64 KiB; only the manifest and the central directory are held whole.
#include <cstring>

#include "app.h"
#include "apps.h"
#include "std_lib.h"

namespace halvex::apps {

using namespace tavun::std_lib;
using halvex::app::throw_runtime;

namespace {

constexpr int64_t PIECE = 65536;
constexpr size_t MAX_NAME = 240;
constexpr int64_t MAX_FILES = 10000;
constexpr int64_t MAX_MANIFEST = 1048576;
constexpr int64_t MAX_ENTRY = 1073741824;
constexpr int64_t MAX_END = 2147483647;
constexpr int64_t JSON_UNESCAPED_SLASHES = 64, JSON_THROW_ON_ERROR = 4194304;
constexpr uint32_t LOCAL_SIG = 0x04034b50, CENTRAL_SIG = 0x02014b50, END_SIG = 0x06054b50;
constexpr uint16_t DOS_DATE = 33;  // 1980-01-01; the time is 00:00:00

bool is_false(Pval v) { return type_of(v) == TAVUN_T_BOOL && v.payload == 0; }
bool present(Pval v) { return type_of(v) != TAVUN_T_ABSENT && type_of(v) != TAVUN_T_NULL; }
Pval member(Pval array, std::string_view key) {
    return is_arr(array) ? tavun_array_get_quiet(array, str(key)) : absent();
}
Pval member_or(Pval array, std::string_view key, Pval fallback) {
    Pval v = member(array, key);
    return present(v) ? v : fallback;
}
[[noreturn]] void invalid_argument(const char* message) { throw_new("InvalidArgumentException", str(message)); }

uint16_t le16(std::string_view b, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
uint32_t le32(std::string_view b, size_t at) {
    return static_cast<uint32_t>(le16(b, at)) | static_cast<uint32_t>(le16(b, at + 2)) << 16;
}
// A little-endian record built field by field into a fixed buffer.
struct Packer {
    char bytes[64];
    size_t size = 0;
    Packer& v16(uint32_t x) {
        bytes[size++] = static_cast<char>(x & 0xFF);
        bytes[size++] = static_cast<char>((x >> 8) & 0xFF);
        return *this;
    }
    Packer& v32(uint32_t x) { return v16(x & 0xFFFF).v16(x >> 16); }
    std::string_view view() const { return {bytes, size}; }
};
static_assert(std::is_trivially_destructible_v<Packer>);

// The central directory record of an entry (the profile's fixed values).
Packer central_record(uint16_t made_by, uint16_t time, uint16_t date, uint32_t crc, uint32_t size, uint16_t name_len,
                      uint32_t mode, uint32_t offset) {
    Packer p;
    p.v32(CENTRAL_SIG).v16(made_by).v16(20).v16(0).v16(0).v16(time).v16(date).v32(crc).v32(size).v32(size)
        .v16(name_len).v16(0).v16(0).v16(0).v16(0).v32(mode << 16).v32(offset);
    return p;
}
Packer end_record(uint16_t entries, uint32_t directory_size, uint32_t directory_offset) {
    Packer p;
    p.v32(END_SIG).v16(0).v16(0).v16(entries).v16(entries).v32(directory_size).v32(directory_offset).v16(0);
    return p;
}

// A hex digest's value (the CRC-32 of hash "crc32b").
uint32_t hex_value(std::string_view hex) {
    uint32_t v = 0;
    for (char c : hex) v = v << 4 | static_cast<uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    return v;
}

std::string_view path_error(std::string_view p) {
    if (p.empty() || p.size() > MAX_NAME) return "Invalid archive path";
    bool fresh = true;  // at the start of a component
    for (char c : p) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '.' || c == '-';
        if (c == '/') {
            if (fresh) return "Invalid archive path";
            fresh = true;
        } else if (!plain) {
            return "Invalid archive path";
        } else {
            fresh = false;
        }
    }
    if (fresh) return "Invalid archive path";
    size_t start = 0;
    while (start <= p.size()) {
        size_t end = p.find('/', start);
        if (end == std::string_view::npos) end = p.size();
        const std::string_view c = p.substr(start, end - start);
        if (c == "." || c == ".." || c.back() == '.') return "Invalid archive component";
        char up[5] = {};
        for (size_t i = 0; i < 4 && i < c.size(); i++) up[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(c[i])));
        const std::string_view head(up, std::min<size_t>(4, c.size()));
        const auto device_at = [&](size_t n) { return c.size() == n || c[n] == '.'; };
        if ((head.substr(0, 3) == "CON" || head.substr(0, 3) == "PRN" || head.substr(0, 3) == "AUX" ||
             head.substr(0, 3) == "NUL") &&
            device_at(3))
            return "Invalid archive component";
        if ((head.substr(0, 3) == "COM" || head.substr(0, 3) == "LPT") && c.size() >= 4 && c[3] >= '1' && c[3] <= '9' &&
            device_at(4))
            return "Invalid archive component";
        start = end + 1;
    }
    return {};
}

std::string_view lower_ascii(std::string_view s, char* out) {
    for (size_t i = 0; i < s.size(); i++) out[i] = (s[i] >= 'A' && s[i] <= 'Z') ? static_cast<char>(s[i] | 0x20) : s[i];
    return {out, s.size()};
}

void silenced_unlink(Pval path) {
    tavun_silence_begin();
    tavun_silence_end(tavun_unlink(path, absent()));
}

}  // namespace

// ---- path, read, write ----

Pval application_archive_path(Pval path) {
    Frame<1> f;
    f.enter_with({strval(path)});
    const std::string_view why = path_error(bytes(f[0]));
    if (!why.empty()) invalid_argument(why.data());
    return f.leave(f[0]);
}

Pval application_archive_read(Pval stream, Pval count) {
    Frame<4> f;
    f.enter_with({stream, count});
    const int64_t want = intval(f[1]);
    f[2] = str("");
    while (static_cast<int64_t>(bytes(f[2]).size()) < want) {
        f[3] = tavun_fn_fread(f[0], integer(want - static_cast<int64_t>(bytes(f[2]).size())));
        if (is_false(f[3]) || bytes(f[3]).empty()) throw_runtime("Truncated archive");
        f[2] = bytes(f[2]).empty() ? f[3] : tavun_concat(f[2], f[3]);
    }
    return f.leave(f[2]);
}

Pval application_archive_write(Pval stream, Pval data) {
    Frame<3> f;
    f.enter_with({stream, strval(data)});
    while (!bytes(f[1]).empty()) {
        f[2] = tavun_fn_fwrite(f[0], f[1], null());
        if (is_false(f[2]) || intval(f[2]) == 0) throw_runtime("Archive write failed");
        f[1] = tavun_substr(f[1], f[2], absent());
    }
    return f.leave(null());
}

// ---- the writer ----

Pval application_archive_write_zip(Pval destination, Pval entries, Pval manifest, Pval executables) {
    // 0 destination, 1 entries, 2 manifest text, 3 executables, 4 stream,
    // 5 central directory, 6 name, 7 source, 8 scratch, 9 source stream,
    // 10 temporary path, 11 piece
    Frame<12> f;
    f.enter_with({strval(destination), entries, manifest, or_default(executables, tavun_new_array())});
    const bool standalone = type_of(f[2]) == TAVUN_T_NULL;
    // The package is written under a temporary name beside the destination
    // and renamed at the end, so a failure never leaves a partial package
    // under the final name. The destination must not exist, as before.
    if (truthy(tavun_file_exists(f[0])) || truthy(tavun_fn_is_link(f[0]))) throw_runtime("Cannot create package");
    f[10] = cat({bytes(f[0]), ".tmp.", bytes(tavun_fn_bin2hex(tavun_fn_random_bytes(integer(8))))});
    tavun_silence_begin();
    f[4] = tavun_silence_end(tavun_fn_fopen(f[10], str("xb")));
    if (is_false(f[4])) throw_runtime("Cannot create package");
    f[5] = str("");
    uint32_t count = 0;
    Try t;
    TAVUN_TRY(t) {
        const uint64_t n = tavun_array_iter_len(f[1]);
        for (uint64_t i = 0; i < n; i++) {
            f[6] = strval(tavun_array_iter_key(f[1], i));
            f[7] = strval(tavun_array_iter_val(f[1], i));
            const bool from_manifest = bytes(f[7]).empty();
            int64_t size;
            if (from_manifest) {
                size = static_cast<int64_t>(bytes(f[2]).size());
            } else {
                tavun_silence_begin();
                f[8] = tavun_silence_end(tavun_fn_filesize(f[7]));
                size = is_int(f[8]) ? int_of(f[8]) : -1;
            }
            const int64_t offset = intval(tavun_fn_ftell(f[4]));
            if (size < 0 || size > MAX_ENTRY || offset + size > MAX_END) throw_runtime("Package exceeds v1 size limit");
            f[8] = from_manifest ? tavun_fn_hash(str("crc32b"), f[2], boolean(false))
                                 : application_archive_digest(f[7], str("crc32b"));
            const uint32_t crc = hex_value(bytes(f[8]));
            const uint16_t name_len = static_cast<uint16_t>(bytes(f[6]).size());
            Packer local;
            local.v32(LOCAL_SIG).v16(20).v16(0).v16(0).v16(0).v16(DOS_DATE).v32(crc)
                .v32(static_cast<uint32_t>(size)).v32(static_cast<uint32_t>(size)).v16(name_len).v16(0);
            application_archive_write(f[4], cat({local.view(), bytes(f[6])}));
            if (from_manifest) {
                application_archive_write(f[4], f[2]);
            } else {
                f[9] = tavun_fn_fopen(f[7], str("rb"));
                if (is_false(f[9])) throw_runtime("Cannot read artifact");
                // The bytes copied must be the bytes the header announced:
                // a source that changed since its checksum pass is refused.
                int64_t copied = 0;
                while (!truthy(tavun_fn_feof(f[9]))) {
                    f[11] = tavun_fn_fread(f[9], integer(PIECE));
                    if (is_false(f[11])) {
                        tavun_fn_fclose(f[9]);
                        throw_runtime("Artifact read failed");
                    }
                    copied += static_cast<int64_t>(bytes(f[11]).size());
                    if (copied > size) break;
                    application_archive_write(f[4], f[11]);
                }
                tavun_fn_fclose(f[9]);
                if (copied != size) throw_runtime("Artifact changed while packaging");
            }
            uint32_t mode = 0;
            if (standalone) mode = truthy(tavun_in_array(f[6], f[3], boolean(true))) ? 0100755 : 0100644;
            const Packer central = central_record(standalone ? 788 : 20, 0, DOS_DATE, crc, static_cast<uint32_t>(size),
                                                  name_len, mode, static_cast<uint32_t>(offset));
            f[5] = tavun_concat(f[5], cat({central.view(), bytes(f[6])}));
            count++;
        }
        const int64_t directory_offset = intval(tavun_fn_ftell(f[4]));
        application_archive_write(f[4], f[5]);
        const Packer end =
            end_record(static_cast<uint16_t>(count), static_cast<uint32_t>(bytes(f[5]).size()),
                       static_cast<uint32_t>(directory_offset));
        application_archive_write(f[4], str(end.view()));
        if (is_false(tavun_fn_fflush(f[4]))) throw_runtime("Archive write failed");
        t.close();
    } else {
        f[8] = t.caught();
        tavun_fn_fclose(f[4]);
        silenced_unlink(f[10]);
        rethrow(f[8]);
    }
    const bool closed = truthy(tavun_fn_fclose(f[4]));
    if (!closed || is_false(tavun_fn_rename(f[10], f[0], absent()))) {
        silenced_unlink(f[10]);
        throw_runtime(closed ? "Cannot create package" : "Archive write failed");
    }
    return f.leave(null());
}

namespace {

// Every name checked with the path rule, the whole entry name at most 240
// bytes, and no two names equal without regard to case: the writer refuses
// what inspection would refuse.
void check_names(Pval files, std::string_view prefix) {
    Frame<4> f;
    f.enter_with({files, tavun_new_array()});
    const uint64_t n = tavun_array_iter_len(f[0]);
    for (uint64_t i = 0; i < n; i++) {
        f[2] = application_archive_path(tavun_array_iter_key(f[0], i));
        if (prefix.size() + bytes(f[2]).size() > MAX_NAME) invalid_argument("Invalid archive path");
        char low[MAX_NAME];
        f[3] = str(lower_ascii(bytes(f[2]), low));
        if (tavun_array_isset(f[1], f[3])) invalid_argument("Duplicate archive path");
        f[1] = tavun_array_set(f[1], f[3], boolean(true));
    }
    f.leave();
}

}  // namespace

Pval application_archive_create(Pval destination, Pval manifest, Pval files) {
    // 0 destination, 1 manifest, 2 files, 3 manifest text, 4 entries, 5 name
    Frame<6> f;
    f.enter_with({destination, manifest, files});
    if (static_cast<int64_t>(tavun_array_count(f[2])) > MAX_FILES) invalid_argument("Too many files");
    f[3] = tavun_json_encode_flags(f[1], integer(JSON_UNESCAPED_SLASHES | JSON_THROW_ON_ERROR));
    if (static_cast<int64_t>(bytes(f[3]).size()) > MAX_MANIFEST) invalid_argument("Manifest too large");
    check_names(f[2], "payload/");
    f[4] = tavun_array_set(tavun_new_array(), str("manifest.json"), str(""));
    const uint64_t n = tavun_array_iter_len(f[2]);
    for (uint64_t i = 0; i < n; i++) {
        f[5] = cat({"payload/", bytes(strval(tavun_array_iter_key(f[2], i)))});
        f[4] = tavun_array_set(f[4], f[5], tavun_share(tavun_array_iter_val(f[2], i)));
    }
    application_archive_write_zip(f[0], f[4], f[3], tavun_new_array());
    return f.leave(null());
}

Pval application_archive_create_standalone(Pval destination, Pval files, Pval executables) {
    Frame<3> f;
    f.enter_with({destination, files, executables});
    check_names(f[1], "");
    application_archive_write_zip(f[0], f[1], null(), f[2]);
    return f.leave(null());
}

// ---- inspection ----

namespace {

struct Limits {
    int64_t max_bytes;
    int64_t max_files;
};

// The scan of the container: every local entry, the central directory and
// the end record. Fills the file records and the manifest; the stream is
// the caller's.
void scan_container(Pval stream, Pval* records, Pval* manifest, int64_t* total, Limits limits) {
    // 0 stream, 1 signature, 2 header, 3 name, 4 key, 5 sha context,
    // 6 crc context, 7 piece, 8 manifest text, 9 expected directory,
    // 10 scratch, 11 record
    Frame<12> f;
    f.enter_with({stream});
    f[9] = str("");
    int64_t offset = 0;
    int64_t entries = 0;
    for (;;) {
        offset = intval(tavun_fn_ftell(f[0]));
        f[1] = application_archive_read(f[0], integer(4));
        if (le32(bytes(f[1]), 0) != LOCAL_SIG) break;
        f[2] = application_archive_read(f[0], integer(26));
        const std::string_view h = bytes(f[2]);
        const uint16_t flags = le16(h, 2), method = le16(h, 4), time = le16(h, 6), date = le16(h, 8);
        const uint32_t crc = le32(h, 10), compressed = le32(h, 14), size = le32(h, 18);
        const uint16_t name_len = le16(h, 22), extra = le16(h, 24);
        if (flags != 0 || method != 0 || extra != 0 || name_len < 1 || name_len > MAX_NAME || compressed != size)
            throw_runtime("Unsupported deployment ZIP profile");
        f[3] = application_archive_path(application_archive_read(f[0], integer(name_len)));
        char low[MAX_NAME];
        f[4] = str(lower_ascii(bytes(f[3]), low));
        if (tavun_array_isset(*records, f[4]) || entries >= limits.max_files + 1)
            throw_runtime("Duplicate path or file limit");
        *total += size;
        if (*total > limits.max_bytes) throw_runtime("Expanded size exceeds limit");
        const bool is_manifest = bytes(f[3]) == "manifest.json";
        if (!is_manifest && bytes(f[3]).substr(0, 8) != "payload/") throw_runtime("Unexpected archive entry");
        if (is_manifest && (size > MAX_MANIFEST || entries > 0)) throw_runtime("Manifest must be first and bounded");
        const int64_t data_offset = intval(tavun_fn_ftell(f[0]));
        f[5] = tavun_fn_hash_init(str("sha256"), integer(0), str(""));
        f[6] = tavun_fn_hash_init(str("crc32b"), integer(0), str(""));
        f[8] = str("");
        int64_t remaining = size;
        while (remaining > 0) {
            f[7] = application_archive_read(f[0], integer(std::min<int64_t>(PIECE, remaining)));
            remaining -= static_cast<int64_t>(bytes(f[7]).size());
            tavun_fn_hash_update(f[5], f[7]);
            tavun_fn_hash_update(f[6], f[7]);
            if (is_manifest) f[8] = tavun_concat(f[8], f[7]);
        }
        if (hex_value(bytes(tavun_fn_hash_final(f[6], boolean(false)))) != crc) throw_runtime("ZIP checksum mismatch");
        f[11] = tavun_new_array();
        f[11] = tavun_array_set(f[11], str("name"), f[3]);
        f[11] = tavun_array_set(f[11], str("offset"), integer(data_offset));
        f[11] = tavun_array_set(f[11], str("size"), integer(size));
        f[11] = tavun_array_set(f[11], str("sha256"), tavun_fn_hash_final(f[5], boolean(false)));
        *records = tavun_array_set(*records, f[4], f[11]);
        entries++;
        if (is_manifest)
            *manifest = tavun_fn_json_decode(f[8], boolean(true), integer(512), integer(JSON_THROW_ON_ERROR));
        const Packer central = central_record(20, time, date, crc, size, name_len, 0, static_cast<uint32_t>(offset));
        f[9] = tavun_concat(f[9], cat({central.view(), bytes(f[3])}));
    }
    // The central directory: what the writer would have written for these
    // entries, byte for byte.
    const std::string_view expected = bytes(f[9]);
    if (expected.size() < 4 || bytes(f[1]) != expected.substr(0, 4)) throw_runtime("ZIP directory mismatch");
    f[10] = application_archive_read(f[0], integer(static_cast<int64_t>(expected.size()) - 4));
    if (bytes(f[10]) != bytes(f[9]).substr(4)) throw_runtime("ZIP directory mismatch");
    const Packer end = end_record(static_cast<uint16_t>(entries), static_cast<uint32_t>(bytes(f[9]).size()),
                                  static_cast<uint32_t>(offset));
    f[10] = application_archive_read(f[0], integer(22));
    if (bytes(f[10]) != end.view()) throw_runtime("Invalid ZIP footer");
    f[10] = tavun_fn_fread(f[0], integer(1));
    if (!identical(f[10], str(""))) throw_runtime("Invalid ZIP footer");
    f.leave();
}

// The manifest against the entries: every payload entry listed once with
// its exact name, size and digest, and the entry file among them.
void check_manifest(Pval manifest, Pval records) {
    // 0 manifest, 1 records, 2 files, 3 item, 4 listed, 5 key, 6 record, 7 seen
    Frame<8> f;
    f.enter_with({manifest, records});
    if (!is_arr(f[0]) || !identical(member_or(f[0], "schema_version", integer(0)), integer(1)))
        throw_runtime("Invalid manifest");
    f[2] = member(f[0], "files");
    if (!is_arr(f[2])) throw_runtime("Invalid manifest");
    f[7] = tavun_array_set(tavun_new_array(), str("manifest.json"), boolean(true));
    const uint64_t n = tavun_array_iter_len(f[2]);
    for (uint64_t i = 0; i < n; i++) {
        f[3] = tavun_array_iter_val(f[2], i);
        f[4] = cat({"payload/", bytes(application_archive_path(strval(member_or(f[3], "path", str("")))))});
        char low[MAX_NAME + 8];
        f[5] = str(lower_ascii(bytes(f[4]), low));
        f[6] = tavun_array_get_quiet(f[1], f[5]);
        if (tavun_array_isset(f[7], f[5]) || !is_arr(f[6]) || !identical(member(f[6], "name"), f[4]) ||
            !identical(member(f[6], "size"), member_or(f[3], "size", null())) ||
            !truthy(tavun_fn_hash_equals(member(f[6], "sha256"), strval(member_or(f[3], "sha256", str(""))))))
            throw_runtime("Manifest file mismatch");
        f[7] = tavun_array_set(f[7], f[5], boolean(true));
    }
    if (tavun_array_count(f[7]) != tavun_array_count(f[1])) throw_runtime("Unlisted package files");
    f[4] = application_archive_path(strval(member_or(f[0], "entry_file", str(""))));
    f[4] = cat({"payload/", bytes(f[4])});
    // The entry file is found without regard to case, but it must be named
    // as stored: a start file named in other case could not be started
    // where names are case-sensitive.
    char low[MAX_NAME + 8];
    f[6] = tavun_array_get_quiet(f[1], str(lower_ascii(bytes(f[4]), low)));
    if (!is_arr(f[6]) || !identical(member(f[6], "name"), f[4])) throw_runtime("Entry file missing");
    f.leave();
}

}  // namespace

Pval application_archive_inspect(Pval archive, Pval max_bytes, Pval max_files) {
    // 0 archive, 1 stream, 2 records, 3 manifest, 4 result, 5 caught
    Frame<6> f;
    f.enter_with({strval(archive)});
    const Limits limits{intval(max_bytes), intval(max_files)};
    f[1] = tavun_fn_fopen(f[0], str("rb"));
    if (is_false(f[1])) throw_runtime("Package missing");
    f[2] = tavun_new_array();
    f[3] = null();
    int64_t total = 0;
    Try t;
    TAVUN_TRY(t) {
        scan_container(f[1], &f[2], &f[3], &total, limits);
        check_manifest(f[3], f[2]);
        t.close();
    } else {
        f[5] = t.caught();
        tavun_fn_fclose(f[1]);
        rethrow(f[5]);
    }
    tavun_fn_fclose(f[1]);
    f[4] = tavun_new_array();
    f[4] = tavun_array_set(f[4], str("manifest"), tavun_share(f[3]));
    f[4] = tavun_array_set(f[4], str("files"), tavun_share(f[2]));
    f[4] = tavun_array_set(f[4], str("size"), integer(total));
    return f.leave(f[4]);
}

// ---- extraction ----

namespace {

// The stored bytes of one entry copied into the open target, which is
// closed on every way out.
void copy_entry(Pval package, Pval target, int64_t offset, int64_t size) {
    Frame<4> f;
    f.enter_with({package, target});
    Try t;
    TAVUN_TRY(t) {
        tavun_fn_fseek(f[0], integer(offset), integer(0));
        int64_t remaining = size;
        while (remaining > 0) {
            f[2] = application_archive_read(f[0], integer(std::min<int64_t>(PIECE, remaining)));
            remaining -= static_cast<int64_t>(bytes(f[2]).size());
            application_archive_write(f[1], f[2]);
        }
        t.close();
    } else {
        f[3] = t.caught();
        tavun_fn_fclose(f[1]);
        rethrow(f[3]);
    }
    tavun_fn_fclose(f[1]);
    f.leave();
}

}  // namespace

Pval application_archive_extract(Pval archive, Pval directory, Pval inspection) {
    // 0 archive, 1 directory, 2 inspection, 3 package stream, 4 files,
    // 5 record, 6 target, 7 target stream, 8 caught, 9 executables,
    // 10 payload path, 11 name, 12 parent or piece
    Frame<13> f;
    f.enter_with({strval(archive), strval(directory), inspection});
    if (truthy(tavun_file_exists(f[1])) || truthy(tavun_fn_is_link(f[1])))
        throw_runtime("Extraction directory already exists");
    if (!truthy(tavun_mkdir(f[1], integer(0700), boolean(false), absent())))
        throw_runtime("Cannot create release directory");
    f[3] = tavun_fn_fopen(f[0], str("rb"));
    if (is_false(f[3])) throw_runtime("Package missing");
    f[4] = member(f[2], "files");
    Try t;
    TAVUN_TRY(t) {
        const uint64_t n = is_arr(f[4]) ? tavun_array_iter_len(f[4]) : 0;
        for (uint64_t i = 0; i < n; i++) {
            f[5] = tavun_array_iter_val(f[4], i);
            f[11] = strval(member(f[5], "name"));
            if (bytes(f[11]) == "manifest.json") continue;
            f[10] = tavun_substr(f[11], integer(8), absent());
            f[6] = cat({bytes(f[1]), "/", bytes(f[10])});
            f[12] = tavun_dirname(f[6], integer(1));
            if (!truthy(tavun_is_dir(f[12])) && !truthy(tavun_mkdir(f[12], integer(0700), boolean(true), absent())))
                throw_runtime("Cannot create payload directory");
            tavun_silence_begin();
            f[7] = tavun_silence_end(tavun_fn_fopen(f[6], str("xb")));
            if (is_false(f[7])) throw_runtime("Cannot create payload");
            copy_entry(f[3], f[7], intval(member(f[5], "offset")), intval(member(f[5], "size")));
            f[9] = member(member(f[2], "manifest"), "executables");
            if (!present(f[9]))
                f[9] = tavun_array_push(tavun_new_array(), tavun_share(member(member(f[2], "manifest"), "entry_file")));
            const bool executable = is_arr(f[9]) && truthy(tavun_in_array(f[10], f[9], boolean(true)));
            tavun_fn_chmod(f[6], integer(executable ? 0500 : 0400));
        }
        t.close();
    } else {
        f[8] = t.caught();
        tavun_fn_fclose(f[3]);
        rethrow(f[8]);
    }
    tavun_fn_fclose(f[3]);
    return f.leave(null());
}

}  // namespace halvex::apps
