// The ZipArchive class (see zip_archive.h).
#include "zip/zip_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "deflate/deflate.h"
#include "diag/diag.h"
#include "errors/errors.h"
#include "gc/handles.h"
#include "objects/object.h"
#include "sandbox/sandbox.h"
#include "storage/replace_file.h"
#include "support/ascii.h"
#include "support/saturating.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"
#include "value/utf8.h"
#include "zip/zip.h"
#include "support/write_all.h"

namespace tavun::zip {

namespace {

// libzip's status codes, as PHP's ZipArchive::ER_* constants name them.
enum Status : int {
    ER_OK = 0,
    ER_RENAME = 2,
    ER_READ = 5,
    ER_WRITE = 6,
    ER_CRC = 7,
    ER_NOENT = 9,
    ER_EXISTS = 10,
    ER_OPEN = 11,
    ER_TMPOPEN = 12,
    ER_MEMORY = 14,
    ER_INVAL = 18,
    ER_NOZIP = 19,
    ER_INCONS = 21,
    ER_ENCRNOTSUPP = 24,
    ER_NOPASSWD = 26,
    ER_OPNOTSUPP = 28,
};

constexpr const char* STATUS_TEXTS[] = {
    "No error", "Multi-disk zip archives not supported", "Renaming temporary file failed", "Closing zip archive failed",
    "Seek error", "Read error", "Write error", "CRC error", "Containing zip archive was closed", "No such file",
    "File already exists", "Can't open file", "Failure to create temporary file", "Zlib error", "Malloc failure",
    "Entry has been changed", "Compression method not supported", "Premature end of file", "Invalid argument",
    "Not a zip archive", "Internal error", "Zip archive inconsistent", "Can't remove file", "Entry has been deleted",
    "Encryption method not supported", "Read-only archive", "No password provided", "Wrong password provided",
    "Operation not supported", "Resource still in use", "Tell error", "Compressed data invalid",
    "Operation cancelled",
};

// Codes whose text carries the system error as well.
bool carries_errno(int status) {
    switch (status) {
        case 2: case 3: case 4: case 5: case 6: case 11: case 12: case 22: case 30: return true;
        default: return false;
    }
}

constexpr int FLAG_CREATE = 1, FLAG_EXCL = 2, FLAG_OVERWRITE = 8;
constexpr int FL_NOCASE = 1;

struct Archive {
    std::vector<Entry> entries;
    std::optional<std::string> path;  // as open received it
    std::string filename;             // the canonical path the property shows
    bool dirty = false;
    bool password = false;  // setPassword was called (passwords are not used)
    int status = ER_OK;
    int status_sys = 0;
    // Made by unserialize: no archive behind it, as php-cli leaves such an
    // instance, until an open gives it one.
    bool uninitialized = false;
};

// The states by instance number, and the collector's link from an
// instance's block address to its number (only the proxy's release reads
// it; the address of a collected block may be reused, the number never is).
struct Table {
    std::mutex lock;
    std::unordered_map<uint64_t, Archive> states;
    std::unordered_map<uint64_t, uint64_t> by_block;
};
Table& table() {
    static Table* t = new Table;
    return *t;
}
std::atomic<uint64_t> next_number{1};

uint64_t number_of(Pval obj) {
    TavunObject* o = objects::instance_block(obj);
    return o ? static_cast<uint64_t>(o->slots[0].payload) : 0;
}

// Runs `f` on the instance's state under the lock, inserting an empty
// state when there is none.
template <class F>
auto with_state(uint64_t n, F&& f) {
    Table& t = table();
    std::lock_guard g(t.lock);
    return f(t.states[n]);
}

void fail_status(uint64_t n, int status, int sys = 0) {
    with_state(n, [&](Archive& a) {
        a.status = status;
        a.status_sys = sys;
    });
}

// The status of a read of an encrypted member: no password given, or one
// given that is of no use (passwords are accepted and not used).
void fail_encrypted(uint64_t n) {
    with_state(n, [&](Archive& a) {
        a.status = a.password ? ER_ENCRNOTSUPP : ER_NOPASSWD;
        a.status_sys = 0;
    });
}

// 56 for the archive and 64 per entry slot, with the capacities of its path
// and of each entry's buffers.
uint64_t state_bytes(const Archive& a) {
    uint64_t b = sat_add(56, sat_mul(64, a.entries.capacity()));
    if (a.path) b = sat_add(b, a.path->capacity());
    const Source* source = nullptr;  // the archive, shared by its members, counted once
    for (const Entry& e : a.entries) {
        b = sat_add(b, sat_add(e.name.capacity(), e.data.capacity()));
        if (e.recorded) b = sat_add(b, e.recorded->bytes.capacity());
        if (e.source && e.source.get() != source) {
            source = e.source.get();
            b = sat_add(b, source->held());
        }
    }
    return b;
}

// The process umask, read without changing it (umask(2) cannot be read
// without a write another thread could see).
unsigned current_umask() {
    FILE* f = std::fopen("/proc/self/status", "re");
    unsigned mask = 022;
    if (!f) return mask;
    char line[256];
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "Umask:", 6) == 0) {
            mask = static_cast<unsigned>(std::strtoul(line + 6, nullptr, 8));
            break;
        }
    std::fclose(f);
    return mask;
}

// The file a path names, its final component's links followed to the end,
// a dangling one included (the path of the file it would make); ELOOP in
// `err` when the links never end. Links on the way are left to the kernel.
std::string final_target(const std::string& path, int& err) {
    std::string p = path;
    for (int hops = 0; hops <= 40; ++hops) {
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
        char buf[PATH_MAX];
        ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
        if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return p;
        std::string target(buf, static_cast<size_t>(n));
        size_t slash = p.rfind('/');
        p = (!target.empty() && target.front() == '/') || slash == std::string::npos ? target
                                                                                     : p.substr(0, slash + 1) + target;
    }
    err = ELOOP;
    return path;
}

// Why an archive could not be written: the status code, errno and text.
struct WriteFailure {
    int status;
    int sys;
    std::string text;
    bool warn;  // the status alone does not say why (the temporary file's failures carry their errno)
};

// The entries encoded and written to `path` through a temporary file
// renamed over it, so a failure leaves the old archive as it was. The
// archive goes to the file as it is made: members still compressed in the
// old file are copied from it in bounded pieces, never held whole.
std::optional<WriteFailure> write_archive(const std::string& link_or_file, const std::vector<Entry>& entries) {
    if (auto refused = sandbox::check_access(link_or_file, sandbox::Access::Write))
        return WriteFailure{ER_TMPOPEN, EACCES, *refused, true};
    // A link at the path is written through, as php-cli writes the file it
    // names: the new archive replaces the link's target, or makes the file a
    // dangling link names, and the link stays.
    int loop = 0;
    std::string path = final_target(link_or_file, loop);
    if (loop) return WriteFailure{ER_TMPOPEN, loop, link_or_file + ": " + std::strerror(loop), false};
    if (path != link_or_file)
        if (auto refused = sandbox::check_access(path, sandbox::Access::Write))
            return WriteFailure{ER_TMPOPEN, EACCES, *refused, true};
    // The archive keeps its permission bits; a new one gets 0666 less the umask.
    struct stat st;
    unsigned mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : (0666 & ~current_umask());
    std::optional<EncodeError> encode_failed;
    auto fill = [&](int fd) {
        int err = 0;
        encode_failed = stream_entries(entries, [&](std::string_view piece) {
            err = support::write_all(fd, piece);
            return err == 0;
        });
        if (encode_failed && encode_failed->kind != EncodeError::Kind::Sink) return EINVAL;
        return err;
    };
    // The new archive is made beside the file and renamed over it in the
    // directory the sandbox walked: a link swapped in after the check is
    // never followed.
    sandbox::Place at = sandbox::place(path, sandbox::Access::Write, sandbox::Final::Entry);
    if (at.refused()) return WriteFailure{ER_TMPOPEN, EACCES, *at.refused(), true};
    if (at.error()) return WriteFailure{ER_TMPOPEN, at.error(), path + ": " + std::strerror(at.error()), false};
    auto f = storage::replace_file_at(at.dir(), at.name(), path, fill, mode);
    if (encode_failed && encode_failed->kind == EncodeError::Kind::Format)
        return WriteFailure{ER_OPNOTSUPP, 0, encode_failed->text, true};
    // The old file could not be read again (it shrank or changed under the
    // archive): the new one is not made.
    if (encode_failed && encode_failed->kind == EncodeError::Kind::Member)
        return WriteFailure{ER_READ, 0, encode_failed->text, true};
    if (f) {
        using Step = storage::ReplaceFailure::Step;
        int status = f->step == Step::Create ? ER_TMPOPEN : f->step == Step::Write ? ER_WRITE : ER_RENAME;
        return WriteFailure{status, f->err, f->text, false};
    }
    return std::nullopt;
}

// A collected instance with unsaved changes: its archive is written as
// close() would have written it; a failure is reported as a warning, since
// no script call is left to return it to.
class RetiredArchive final : public gc::finalize::NativeFinalizer {
public:
    explicit RetiredArchive(Archive a) : a_(std::move(a)) {}
    uint64_t gc_account() const override { return state_bytes(a_); }
    uint64_t order_key() const override { return 0; }
    void finalize() override {
        if (auto f = write_archive(*a_.path, a_.entries))
            diag::warning("Cannot destroy the zip context: " + status_text(f->status, f->sys));
        a_ = Archive{};
    }

private:
    Archive a_;
};

// ---- arguments ---------------------------------------------------------------

bool given(const Pval* args, uint32_t count, uint32_t i) {
    return i < count && type_code(args[i]) > TAVUN_T_NULL;
}
std::string text_arg(const Pval* args, uint32_t count, uint32_t i) {
    return i < count ? value::to_string_lossy(args[i]) : std::string();
}
int64_t int_arg(const Pval* args, uint32_t count, uint32_t i) { return i < count ? value::to_int(args[i]) : 0; }

// ---- properties ----------------------------------------------------------------

// lastId is php-cli's: -1 for a new instance, then the index of the entry
// the last add made or replaced; no other call changes it, open and close
// included.
void set_last_id(Pval obj, int64_t id) { objects::set_instance_property(obj, "lastId", value::integer(id)); }

void sync_properties(Pval obj, uint64_t n) {
    size_t count;
    int status, sys;
    std::string filename;
    with_state(n, [&](Archive& a) {
        count = a.entries.size();
        status = a.status;
        sys = a.status_sys;
        if (a.path) filename = a.filename;
    });
    objects::set_instance_property(obj, "status", value::integer(status));
    objects::set_instance_property(obj, "statusSys", value::integer(sys));
    objects::set_instance_property(obj, "numFiles", value::integer(static_cast<int64_t>(count)));
    objects::set_instance_property(obj, "filename", value::from_str(filename));
    objects::set_instance_property(obj, "comment", value::empty_string());
}

Pval stat_array(const Entry& e, size_t index) {
    TavunArray a = TavunArray::with_capacity(8);
    a.append_entry(value::from_str("name"), value::from_str(e.name));
    a.append_entry(value::from_str("index"), value::integer(static_cast<int64_t>(index)));
    // A member still compressed reports its recorded CRC-32, as php-cli does.
    a.append_entry(value::from_str("crc"), value::integer(e.source ? e.crc : deflate::crc32(e.data)));
    a.append_entry(value::from_str("size"), value::integer(static_cast<int64_t>(e.length())));
    a.append_entry(value::from_str("mtime"), value::integer(dos_to_unix(e.mtime, e.mdate)));
    a.append_entry(value::from_str("comp_size"), value::integer(static_cast<int64_t>(e.comp_size)));
    a.append_entry(value::from_str("comp_method"), value::integer(e.method));
    a.append_entry(value::from_str("encryption_method"), value::integer(0));
    return value::from_array(a);
}

// ---- files -----------------------------------------------------------------------

std::string parent_of(const std::string& p) {
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) return "";
    return slash == 0 ? "/" : p.substr(0, slash);
}

// The canonical absolute path of the archive file, or empty.
std::string canonical_filename(const std::string& path) {
    if (path.empty() || path.back() == '/') return "";
    std::string parent = parent_of(path);
    if (parent.empty()) parent = ".";
    char buf[PATH_MAX];
    if (!::realpath(parent.c_str(), buf)) return "";
    std::string dir = buf;
    std::string out = dir + (dir == "/" ? "" : "/") + path.substr(path.rfind('/') + 1);
    return value::utf8::lossy(out);
}

int status_of(Fault f) {
    switch (f) {
        case Fault::Crc: return ER_CRC;
        case Fault::Inconsistent: return ER_INCONS;
        case Fault::Encrypted: return ER_NOPASSWD;
        case Fault::TooLarge: return ER_MEMORY;
        case Fault::Overlap: return ER_INCONS;
        case Fault::Unreadable: return ER_READ;
        case Fault::NotZip: break;
    }
    return ER_NOZIP;
}

// ---- methods -------------------------------------------------------------------------

Pval m_open(Pval obj, uint64_t n, const Pval* args, uint32_t count) {
    std::string path = text_arg(args, count, 0);
    int flags = static_cast<int>(int_arg(args, count, 1));
    bool may_write = flags & (FLAG_CREATE | FLAG_OVERWRITE);
    std::optional<std::string> refused = sandbox::check_access(path, sandbox::Access::Read);
    if (!refused && may_write) refused = sandbox::check_access(path, sandbox::Access::Write);
    // A failed open answers its code and leaves the object as it was: its
    // archive, its properties and its status (a fresh object keeps 0).
    if (refused) {
        diag::warning("ZipArchive::open(): " + *refused);
        return value::integer(ER_OPEN);
    }
    auto failed = [](int status) { return value::integer(status); };
    std::vector<Entry> entries;
    struct stat st;
    bool found = false;
    int stat_err = ENOENT;
    if (!path.empty()) {
        found = ::stat(path.c_str(), &st) == 0;
        if (!found) stat_err = errno;
    }
    // Links that never end open nothing, whatever the flags, as php-cli
    // refuses them (with false and a warning).
    if (stat_err == ELOOP) {
        diag::warning("ZipArchive::open(): " + path + ": " + std::strerror(ELOOP));
        return value::boolean(false);
    }
    if (!found) {
        if (!(flags & FLAG_CREATE)) {
            std::string parent = parent_of(path);
            struct stat pst;
            if (!parent.empty() && ::stat(parent.c_str(), &pst) != 0) return failed(ER_READ);
            return failed(ER_NOENT);
        }
    } else if (!(flags & FLAG_OVERWRITE)) {
        if (flags & FLAG_EXCL) return failed(ER_EXISTS);
        // A regular file stays open and is read where it is needed: its
        // central directory now, each member's bytes when the member is
        // read, so its size is not bounded by memory. Anything else (a
        // pipe, a device) cannot be read at offsets and is read whole.
        std::shared_ptr<const Source> source;
        if (S_ISREG(st.st_mode)) {
            // Through the place the sandbox walked: a link swapped in
            // after the check is never followed.
            std::optional<std::string> walk_refused;
            int fd = sandbox::open_path(path, sandbox::Access::Read, O_RDONLY | O_CLOEXEC, 0, &walk_refused);
            if (walk_refused) {
                diag::warning("ZipArchive::open(): " + *walk_refused);
                return value::integer(ER_OPEN);
            }
            if (fd < 0) return failed(ER_OPEN);
            source = file_source(fd);
        }
        if (!source) {
            int err = 0;
            std::optional<std::string> bytes = storage::read_whole_file(path, err);
            if (!bytes) return failed(ER_OPEN);
            source = memory_source(std::make_shared<const std::string>(std::move(*bytes)));
        }
        // Members stay compressed in the archive until they are asked for,
        // and are inflated and checked only then: a corrupt member fails its
        // own reads, one whose CRC-32 is wrong reads as it is found, and an
        // encrypted one fails only its own reads.
        auto read = index_entries(std::move(source), ReadLimits{}, false, Checks::Lenient);
        if (!read) return failed(status_of(read.error().fault));
        entries = read.take();
    }
    std::string canonical = canonical_filename(path);
    // Where close writes: the name resolved against the working directory
    // now, as php-cli resolves it at open.
    std::string written = path;
    if (!path.empty() && path.front() != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd)) written = std::string(cwd) + (cwd[1] ? "/" : "") + path;
    }
    with_state(n, [&](Archive& a) {
        a = Archive{};
        a.entries = std::move(entries);
        a.path = std::move(written);
        a.filename = std::move(canonical);
        a.dirty = flags & FLAG_OVERWRITE;
    });
    sync_properties(obj, n);
    return value::boolean(true);
}

Pval m_close(Pval obj, uint64_t n) {
    struct Plan {
        std::optional<std::vector<Entry>> entries;  // copies share the members still compressed
        std::optional<std::string> path;
    };
    Plan plan = with_state(n, [&](Archive& a) {
        Plan p;
        p.path = a.path;
        if (a.path && a.dirty) p.entries = a.entries;
        return p;
    });
    std::optional<WriteFailure> failed;
    if (plan.entries) {
        failed = write_archive(*plan.path, *plan.entries);
        if (failed && failed->warn) diag::warning("ZipArchive::close(): " + failed->text);
    }
    // The state is forgotten whether or not the write succeeded: a failed
    // close loses the changes (the archive on disk stays as it was) and
    // leaves only its status behind.
    {
        Table& t = table();
        std::lock_guard g(t.lock);
        t.states.erase(n);
        if (failed) {
            Archive& fresh = t.states[n];
            fresh.status = failed->status;
            fresh.status_sys = failed->sys;
        }
    }
    sync_properties(obj, n);
    return value::boolean(plan.path.has_value() && !failed);
}

Pval put(Pval obj, uint64_t n, std::string name, std::string data) {
    const std::pair<uint16_t, uint16_t> stamp = dos_time_now();
    size_t index = with_state(n, [&](Archive& a) {
        Entry* target = nullptr;
        for (Entry& e : a.entries)
            if (e.name == name) {
                target = &e;
                break;
            }
        if (!target) target = &a.entries.emplace_back();
        target->name = std::move(name);
        target->recorded.reset();
        target->source.reset();
        target->crypt_flags = 0;
        target->check_crc = true;
        target->comp_size = data.size();
        target->data = std::move(data);
        target->mtime = stamp.first;
        target->mdate = stamp.second;
        target->method = 8;
        a.dirty = true;
        // An entry added clears the last failure, as php-cli's adds do.
        a.status = ER_OK;
        a.status_sys = 0;
        return static_cast<size_t>(target - a.entries.data());
    });
    set_last_id(obj, static_cast<int64_t>(index));
    sync_properties(obj, n);
    return value::boolean(true);
}

Pval m_add_file(Pval obj, uint64_t n, const Pval* args, uint32_t count) {
    std::string file = text_arg(args, count, 0);
    std::string name;
    if (given(args, count, 1) && !value::to_php_bytes(args[1]).bytes().empty()) {
        name = text_arg(args, count, 1);
    } else {
        name = file;
        for (char& c : name)
            if (c == '\\') c = '/';
    }
    // A file that cannot be read adds nothing and leaves the status as it was.
    if (auto refused = sandbox::check_access(file, sandbox::Access::Read)) {
        diag::warning("ZipArchive::addFile(): " + *refused);
        sync_properties(obj, n);
        return value::boolean(false);
    }
    // Read through the place the sandbox walked.
    std::optional<std::string> walk_refused;
    int fd = sandbox::open_path(file, sandbox::Access::Read, O_RDONLY | O_CLOEXEC, 0, &walk_refused);
    if (walk_refused) diag::warning("ZipArchive::addFile(): " + *walk_refused);
    int err = 0;
    std::optional<std::string> data;
    if (fd >= 0) data = storage::read_whole_fd(fd, err);
    if (!data) {
        sync_properties(obj, n);
        return value::boolean(false);
    }
    return put(obj, n, std::move(name), std::move(*data));
}

// One entry written at `target`, below the destination, as a file opened
// there would be: links on the way and at the end are followed, a missing
// parent is made with its own missing parents (a failure there shows when
// the file is opened). 0 on success, else the errno.
// The directories and the file are made through the sandbox's places of
// their paths: a link swapped into the destination after the check is
// never followed. A refusal there fills `refused`.
int write_entry(const std::string& target, bool is_dir, const std::string& data, std::optional<std::string>& refused) {
    if (is_dir) {
        sandbox::make_directories(target, 0777, &refused);
        return refused ? EACCES : 0;
    }
    size_t slash = target.rfind('/');
    if (slash != std::string::npos && slash > 0) sandbox::make_directories(target.substr(0, slash), 0777, &refused);
    if (refused) return EACCES;
    int out = sandbox::open_path(target, sandbox::Access::Write, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666, &refused);
    if (out < 0) return errno;
    int result = support::write_all(out, data);
    if (::close(out) != 0 && result == 0) result = errno;
    return result;
}

Pval m_extract_to(Pval obj, uint64_t n, const Pval* args, uint32_t count) {
    std::string dest = text_arg(args, count, 0);
    std::optional<std::vector<std::string>> filter;
    if (count > 1 && type_code(args[1]) == TAVUN_T_ARRAY) {
        filter.emplace();
        if (args[1].payload)
            for (const auto& e : value::array_block(args[1])->entries) filter->push_back(value::to_string_lossy(e.value));
    } else if (given(args, count, 1)) {
        filter = std::vector<std::string>{text_arg(args, count, 1)};
    }
    std::vector<Entry> entries = with_state(n, [&](Archive& a) { return a.entries; });
    if (dest.empty()) dest = ".";
    // A failed extraction answers false at once: the files already written
    // stay, and neither the status nor the other properties change.
    auto fail = [&](const std::string& why) {
        if (!why.empty()) diag::warning("ZipArchive::extractTo(): " + why);
        return value::boolean(false);
    };
    if (auto refused = sandbox::check_access(dest, sandbox::Access::Write)) return fail(*refused);
    // The destination may be missing, with its parents.
    std::optional<std::string> dest_refused;
    sandbox::make_directories(dest, 0777, &dest_refused);
    if (dest_refused) return fail(*dest_refused);
    for (const Entry& e : entries) {
        if (filter) {
            bool wanted = false;
            for (const std::string& f : *filter) wanted = wanted || f == e.name;
            if (!wanted) continue;
        }
        if (e.name.empty() || e.name.front() == '/') continue;
        // The kernel reads a name up to its first NUL: "..\0/x" would climb
        // out past the component check below. Every other byte is the
        // name's own and is written as it is.
        if (e.name.find('\0') != std::string::npos) return fail("an entry name holds a NUL byte; not extracted");
        bool dotdot = false;
        for (size_t s = 0; s <= e.name.size();) {
            size_t slash = e.name.find('/', s);
            if (slash == std::string::npos) slash = e.name.size();
            dotdot = dotdot || e.name.compare(s, slash - s, "..") == 0;
            s = slash + 1;
        }
        if (dotdot) continue;
        auto data = contents(e);
        if (!data && data.error().fault == Fault::Encrypted) {
            // As reading it would: the status says why, without a warning.
            fail_encrypted(n);
            sync_properties(obj, n);
            return value::boolean(false);
        }
        if (!data) return fail(data.error().text);
        // Judged where the file lands, links already in the destination
        // followed, just before the directories and the file are made.
        std::string target = dest + (dest.back() == '/' ? "" : "/") + e.name;
        if (auto refused = sandbox::check_access(target, sandbox::Access::Write)) return fail(*refused);
        std::optional<std::string> refused;
        if (write_entry(target, e.name.back() == '/', data.value(), refused) != 0) return fail(refused ? *refused : "");
    }
    sync_properties(obj, n);
    return value::boolean(true);
}

// The entry at the index argument: `pick` takes what the method needs under
// the lock (plain C++ data, or changes the state), `make` builds the script
// value afterwards (no script value is made while the lock is held: an
// allocation may start a collection, whose release takes this lock).
template <class Pick, class Make>
Pval at_index(Pval obj, uint64_t n, const Pval* args, uint32_t count, Pick&& pick, Make&& make) {
    uint64_t index = static_cast<uint64_t>(int_arg(args, count, 0));
    using T = decltype(pick(std::declval<Archive&>(), size_t{0}));
    std::optional<T> got = with_state(n, [&](Archive& a) -> std::optional<T> {
        if (index >= a.entries.size()) {
            a.status = ER_INVAL;
            a.status_sys = 0;
            return std::nullopt;
        }
        return pick(a, static_cast<size_t>(index));
    });
    sync_properties(obj, n);
    return got ? make(*got) : value::boolean(false);
}

// The first entry bearing exactly the name argument, likewise.
template <class Pick, class Make>
Pval by_name(Pval obj, uint64_t n, const Pval* args, uint32_t count, Pick&& pick, Make&& make) {
    std::string name = text_arg(args, count, 0);
    using T = decltype(pick(std::declval<Archive&>(), size_t{0}));
    std::optional<T> got = with_state(n, [&](Archive& a) -> std::optional<T> {
        for (size_t i = 0; i < a.entries.size(); ++i)
            if (a.entries[i].name == name) return pick(a, i);
        a.status = ER_NOENT;
        a.status_sys = 0;
        return std::nullopt;
    });
    sync_properties(obj, n);
    return got ? make(*got) : value::boolean(false);
}

Pval dispatch(Pval obj, uint64_t n, std::string_view method, const std::string& lower, const Pval* args,
              uint32_t count) {
    auto simple_true = [&] {
        sync_properties(obj, n);
        return value::boolean(true);
    };
    if (lower != "open" && lower != "getstatusstring" && with_state(n, [](Archive& a) { return a.uninitialized; }))
        errors::throw_error("ValueError", "Invalid or uninitialized Zip object");
    if (lower == "open") return m_open(obj, n, args, count);
    if (lower == "close") return m_close(obj, n);
    if (lower == "count") {
        size_t c = with_state(n, [](Archive& a) { return a.entries.size(); });
        sync_properties(obj, n);
        return value::integer(static_cast<int64_t>(c));
    }
    if (lower == "addfile") return m_add_file(obj, n, args, count);
    if (lower == "addfromstring") {
        std::string name = text_arg(args, count, 0);
        std::string data = count > 1 && type_code(args[1]) == TAVUN_T_STRING ? std::string(value::string_bytes(args[1]))
                                                                              : text_arg(args, count, 1);
        return put(obj, n, std::move(name), std::move(data));
    }
    if (lower == "addemptydir") {
        std::string name = text_arg(args, count, 0);
        if (name.empty() || name.back() != '/') name += '/';
        return put(obj, n, std::move(name), "");
    }
    // A copy of the entry (sharing the compressed bytes), inflated after the lock is released.
    auto data_of = [](Archive& a, size_t i) { return a.entries[i]; };
    auto name_of = [](Archive& a, size_t i) { return a.entries[i].name; };
    auto entry_of = [](Archive& a, size_t i) { return std::pair<Entry, size_t>{a.entries[i], i}; };
    auto text_value = [](const std::string& t) { return value::from_str(t); };
    // A member whose content cannot be read (an encrypted one) answers
    // false and sets the status, as php-cli's reads do.
    auto data_value = [&](const Entry& e) {
        auto data = contents(e);
        if (data) return value::from_str(data.value());
        if (data.error().fault == Fault::Encrypted) fail_encrypted(n);
        else fail_status(n, status_of(data.error().fault));
        sync_properties(obj, n);
        return value::boolean(false);
    };
    auto stat_value = [](const std::pair<Entry, size_t>& e) { return stat_array(e.first, e.second); };
    if (lower == "getfromname") return by_name(obj, n, args, count, data_of, data_value);
    if (lower == "getfromindex") return at_index(obj, n, args, count, data_of, data_value);
    if (lower == "getnameindex") return at_index(obj, n, args, count, name_of, text_value);
    if (lower == "statname") return by_name(obj, n, args, count, entry_of, stat_value);
    if (lower == "statindex") return at_index(obj, n, args, count, entry_of, stat_value);
    if (lower == "locatename") {
        std::string name = text_arg(args, count, 0);
        bool nocase = int_arg(args, count, 1) & FL_NOCASE;
        std::optional<size_t> at = with_state(n, [&](Archive& a) -> std::optional<size_t> {
            // A name found leaves the last failure as it was, but one found
            // ignoring case clears it: php-cli's lookups differ so.
            for (size_t i = 0; i < a.entries.size(); ++i)
                if (nocase ? support::ascii_iequals(a.entries[i].name, name) : a.entries[i].name == name) {
                    if (nocase) {
                        a.status = ER_OK;
                        a.status_sys = 0;
                    }
                    return i;
                }
            a.status = ER_NOENT;
            a.status_sys = 0;
            return std::nullopt;
        });
        sync_properties(obj, n);
        return at ? value::integer(static_cast<int64_t>(*at)) : value::boolean(false);
    }
    auto remove = [](Archive& a, size_t i) {
        a.entries.erase(a.entries.begin() + static_cast<std::ptrdiff_t>(i));
        a.dirty = true;
        return true;
    };
    auto done = [](bool) { return value::boolean(true); };
    if (lower == "deletename") return by_name(obj, n, args, count, remove, done);
    if (lower == "deleteindex") return at_index(obj, n, args, count, remove, done);
    if (lower == "renamename") {
        std::string to = text_arg(args, count, 1);
        auto rename = [&](Archive& a, size_t i) {
            a.entries[i].name = to;
            a.entries[i].recorded.reset();
            a.dirty = true;
            return true;
        };
        return by_name(obj, n, args, count, rename, done);
    }
    if (lower == "extractto") return m_extract_to(obj, n, args, count);
    if (lower == "getstatusstring") {
        const std::pair<int, int> st = with_state(n, [](Archive& a) { return std::pair{a.status, a.status_sys}; });
        sync_properties(obj, n);
        return value::from_string(status_text(st.first, st.second));
    }
    if (lower == "setpassword") {
        with_state(n, [](Archive& a) { a.password = true; });
        return simple_true();
    }
    if (lower == "unchangeall" || lower == "setarchivecomment" ||
        lower == "setcompressionname" || lower == "setcompressionindex")
        return simple_true();
    errors::throw_error("Error", "Call to undefined method ZipArchive::" + std::string(method) + "()");
}

}  // namespace

std::string status_text(int status, int sys) {
    std::string t = status >= 0 && status < static_cast<int>(std::size(STATUS_TEXTS)) ? STATUS_TEXTS[status]
                                                                                       : "Unknown error " + std::to_string(status);
    if (sys != 0 && carries_errno(status)) t += std::string(": ") + std::strerror(sys);
    return t;
}

Pval construct(const Pval*, uint32_t) {
    Pval obj = objects::new_object(0, 0, "ZipArchive", 10);
    obj.tag = make_tag(TAVUN_T_OBJECT, TAVUN_AUX_ZIP_ARCHIVE);
    uint64_t n = next_number.fetch_add(1);
    objects::object_block(obj)->slots[0] = value::integer(static_cast<int64_t>(n));
    std::optional<Archive> stale;
    {
        Table& t = table();
        std::lock_guard g(t.lock);
        t.states[n];
        // A block address left linked by an instance the collector never
        // reported (a thread without a heap) now names this instance.
        auto [it, fresh] = t.by_block.try_emplace(obj.payload, n);
        if (!fresh) {
            auto old = t.states.find(it->second);
            if (old != t.states.end()) {
                stale = std::move(old->second);
                t.states.erase(old);
            }
            it->second = n;
        }
    }
    if (stale && stale->dirty && stale->path) RetiredArchive(std::move(*stale)).finalize();
    gc::handles::register_resource(obj);
    set_last_id(obj, -1);
    sync_properties(obj, n);
    return obj;
}

bool is_zip(Pval v) {
    return type_code(v) == TAVUN_T_OBJECT && aux(v) == TAVUN_AUX_ZIP_ARCHIVE && v.payload != 0 &&
           support::ascii_iequals(objects::object_block(v)->class_name
                                      ? std::string_view(objects::object_block(v)->class_name,
                                                         objects::object_block(v)->class_name_len)
                                      : std::string_view(),
                                  "ZipArchive");
}

Pval unserialized() {
    Pval obj = construct(nullptr, 0);
    with_state(number_of(obj), [](Archive& a) { a.uninitialized = true; });
    return obj;
}

Pval call_method(Pval object, const char* name, size_t len, const Pval* args, uint32_t count) {
    std::string_view method(name, len);
    if (!is_zip(object)) errors::throw_error("Error", "Call to undefined method ZipArchive::" + std::string(method) + "()");
    uint64_t n = number_of(object);
    return dispatch(object, n, method, support::ascii_lower(method), args, count);
}

void release_collected(uint64_t block, const std::shared_ptr<gc::finalize::Queue>& queue) {
    std::optional<Archive> retired;
    {
        Table& t = table();
        std::lock_guard g(t.lock);
        auto link = t.by_block.find(block);
        if (link == t.by_block.end()) return;
        auto it = t.states.find(link->second);
        if (it != t.states.end()) {
            if (it->second.dirty && it->second.path) retired = std::move(it->second);
            t.states.erase(it);
        }
        t.by_block.erase(link);
    }
    if (retired && queue) queue->push(std::make_unique<RetiredArchive>(std::move(*retired)));
}

uint64_t held_bytes(uint64_t block) {
    Table& t = table();
    std::lock_guard g(t.lock);
    auto link = t.by_block.find(block);
    if (link == t.by_block.end()) return 0;
    auto it = t.states.find(link->second);
    return it == t.states.end() ? 0 : state_bytes(it->second);
}

size_t live_states() {
    Table& t = table();
    std::lock_guard g(t.lock);
    return t.states.size();
}

}  // namespace tavun::zip
