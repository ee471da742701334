// The temporary-file-and-rename writer shared by the local stores.
#include "storage/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sandbox/sandbox.h"
#include "stdlib_math/random.h"
#include "support/write_all.h"

namespace tavun::storage {

namespace {

// The error number comes in as an argument because building the text allocates memory and may
// change errno, so callers save it first.
std::string errno_text(std::string_view what, const std::string& path, int err) {
    return std::string(what) + " " + path + ": " + std::strerror(err);
}

}  // namespace

int write_in_place(const std::string& path, std::string_view bytes, unsigned create_bits) {
    // A script's path: opened through the place the sandbox walks (the
    // caller judged it), so a link swapped in after the check is never
    // followed; a refusal then is EACCES.
    const int fd = sandbox::open_path(path, sandbox::Access::Write, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, create_bits);
    if (fd < 0) return errno;
    int err = support::write_all(fd, bytes);
    // The first failure wins: an error from close is reported only when the write itself
    // succeeded, and EINTR from close does not count as one. The target was truncated when it was
    // opened, so a failure here can leave it partly written.
    if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
    return err;
}

std::optional<std::string> read_whole_file(const std::string& path, int& err) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        return std::nullopt;
    }
    // From here read_whole_fd owns the descriptor and closes it on success and on failure.
    return read_whole_fd(fd, err);
}

std::optional<std::string> read_script_file(const std::string& path, int& err) {
    const int fd = sandbox::open_path(path, sandbox::Access::Read, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        return std::nullopt;
    }
    return read_whole_fd(fd, err);
}

// An empty file gives an empty string, not none. On success err is left untouched, so callers must
// test the result and not err.
std::optional<std::string> read_whole_fd(int fd, int& err) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // An interrupted read delivered no bytes, so it is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved before close, which may overwrite errno.
            err = errno;
            ::close(fd);
            return std::nullopt;
        }
        // Only a read of 0 bytes means the end; a short read, as a pipe may give, just goes round
        // again.
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

std::optional<std::string> replace_file(const std::string& path, std::string_view text) {
    if (auto f = replace_file_reporting(path, text)) return std::move(f->text);
    return std::nullopt;
}

std::optional<ReplaceFailure> replace_file_reporting(const std::string& path, std::string_view text,
                                                     std::optional<unsigned> mode) {
    return replace_file_with(
        path,
        [text](int fd) { return support::write_all(fd, text); },
        mode);
}

std::optional<ReplaceFailure> replace_file_with(const std::string& path, const FillFile& fill,
                                                std::optional<unsigned> mode, unsigned create_bits) {
    return replace_file_at(AT_FDCWD, path, path, fill, mode, create_bits);
}

std::optional<ReplaceFailure> replace_file_at(int dir, const std::string& name, const std::string& shown,
                                              const FillFile& fill, std::optional<unsigned> mode,
                                              unsigned create_bits) {
    using Step = ReplaceFailure::Step;
    // A temporary name of our own, created exclusively, so no other writer
    // and no planted file or link is written through.
    std::string tmp, tmp_shown;
    int fd = -1;
    // Only a name that already exists earns another try with a fresh random part; any other error
    // returns at once. After 16 collisions the failure is reported as EEXIST.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        uint64_t r = 0;
        stdlib_math::os_random(&r, sizeof r);
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(r));
        const std::string suffix = ".tmp." + std::to_string(::getpid()) + "." + hex;
        // The suffix goes on the end of the whole name, so the temporary file lands in the
        // target's own directory and the later rename stays within it.
        tmp = name + suffix;
        tmp_shown = shown + suffix;
        fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                      static_cast<mode_t>(create_bits));
        if (fd < 0 && errno != EEXIST) {
            int e = errno;
            return ReplaceFailure{Step::Create, e, errno_text("cannot create", tmp_shown, e)};
        }
    }
    if (fd < 0) return ReplaceFailure{Step::Create, EEXIST, "cannot create a temporary file beside " + shown};
    int err = 0;
    // Set before the contents are written; when it fails, the fill is skipped and the temporary
    // file is removed below.
    if (mode && ::fchmod(fd, static_cast<mode_t>(*mode)) != 0) err = errno;
    if (err == 0) err = fill(fd);
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // an incomplete file.
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
        ::unlinkat(dir, tmp.c_str(), 0);
        return ReplaceFailure{Step::Write, err, errno_text("cannot write", tmp_shown, err)};
    }
    // Both names are resolved against the same directory descriptor. Readers see either the old
    // file or the new one, never a mixture.
    if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
        err = errno;
        ::unlinkat(dir, tmp.c_str(), 0);
        return ReplaceFailure{Step::Rename, err, errno_text("cannot replace", shown, err)};
    }
    int dfd;
    if (dir == AT_FDCWD) {
        // The parent of "a/b.txt" is "a" and that of "b.txt" is ".". For "/b.txt" the cut leaves
        // an empty string, which becomes "/".
        std::string parent = name.find('/') == std::string::npos ? "." : name.substr(0, name.rfind('/'));
        if (parent.empty()) parent = "/";
        dfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } else {
        // The directory is opened again through "." because fsync does not work on an O_PATH
        // descriptor, which dir may be.
        dfd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return std::nullopt;
}

}  // namespace tavun::storage
