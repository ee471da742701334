// sandbox: the workspace boundary every file built-in asks before it opens,
// creates, changes or lists a path, and the refusal of external commands
// while a workspace is set.
//
// The workspace root comes from TAVUN_SANDBOX_DIR, read once per process.
// Without it every check allows. With it, a path is judged where it really
// lands: its symbolic links are resolved component by component as the
// kernel resolves them (a ".." after a link is taken from the link's target,
// a relative link target is read against the link's own directory), and for
// a path that does not exist yet the longest existing prefix is resolved and
// the rest is judged lexically. Every decision is either nothing (allowed) or
// the refusal text; the caller decides whether the text becomes a warning.
//
// A root that is set but cannot be canonicalised stays as written and keeps
// the sandbox on: the sandbox itself never fails, start-up goes on, and
// accesses the root does not hold are refused.
#pragma once

#include <fcntl.h>

#include <optional>
#include <string>
#include <string_view>

namespace tavun::sandbox {

enum class Access : bool { Read = false, Write = true };

// Whether the final component of the path is followed when it is a
// symbolic link. Operations on a directory entry itself (unlink, rename,
// lstat-like) judge the link where it stands; everything that opens or
// creates through the path follows it.
enum class Final : bool { Follow = true, Entry = false };

// Nothing when allowed, else the refusal text. `path` is the argument as the
// caller passed it; the refusal names it exactly so.
std::optional<std::string> check_access(std::string_view path, Access mode, Final final = Final::Follow);
inline std::optional<std::string> check_access(std::string_view path, bool write) {
    return check_access(path, write ? Access::Write : Access::Read);
}

// Nothing when no root is set; else always the command refusal text.
std::optional<std::string> check_exec(std::string_view command);

// Nothing when no root is set; else the link path as a write (judged as an
// entry: the new name itself), then the target as a write. A relative
// target of a symbolic link is judged against the link's directory, where
// the link will read it, not against the working directory (a hard link's
// target is a path of the caller, read against the working directory).
std::optional<std::string> check_link(std::string_view target, std::string_view link, bool symbolic = true);

// check_access of the path as a read.
std::optional<std::string> check_chdir(std::string_view path);

// The workspace root (canonical when it could be canonicalised), or nothing.
std::optional<std::string> get_sandbox_root();
bool is_sandbox_active();

// When a root is set, changes the working directory into it. False when a
// root is set and that failed (the caller decides what a failure means).
bool activate();

// The physical form of a path: made absolute against the working directory,
// symbolic links resolved as above. A relative result (the working
// directory unreadable) is within no workspace; so is an empty one, a path
// whose links could not be followed to the end (a resolved form past
// PATH_MAX, a loop, a directory that cannot be searched).
std::string normalize_path(std::string_view path, Final final = Final::Follow);

// True when p equals root or lies under it, compared by whole components.
bool path_within(std::string_view p, std::string_view root);

// The read allowances outside the workspace (fonts, shared libraries, time
// zones): plain prefixes of the lower-case path, or a user font folder
// anywhere in it.
bool read_allowed_outside(std::string_view p);

// A path made ready for one system call on it while a workspace is set:
// resolved from "/" one component at a time by descriptor, each component
// opened without following it, each link read and walked here, so that the
// call made through dir() and name() reaches exactly what was judged. A link
// swapped in after the judgement is never followed by the kernel: the *at
// calls are made on the final name's parent with the final link left
// unfollowed. Without a workspace (and for the always-allowed names) dir()
// is AT_FDCWD and name() the path as passed, so nothing is walked.
//
// The walk judges what it reaches as check_access does (inside the
// workspace; for a read, also under a read allowance) and refuses with the
// same texts. A path whose rest does not exist is judged lexically past the
// missing component, as check_access judges it; when that is allowed the
// walk fails with the system's error (ENOENT, ENOTDIR) instead.
class Place {
public:
    Place() = default;
    Place(Place&& o) noexcept;
    Place& operator=(Place&& o) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place();

    int dir() const { return dir_; }
    const char* name() const { return name_.c_str(); }
    // The refusal text, or nothing.
    const std::optional<std::string>& refused() const { return refused_; }
    // The errno of a walk that failed without a refusal, else 0.
    int error() const { return error_; }
    explicit operator bool() const { return !refused_ && error_ == 0; }

    // The names beside the final one in the same walked folder: the final
    // name with `suffix` added (a writer's spool or part file). They are
    // made, opened, removed and renamed over the final name in that folder,
    // so a writer that holds its place keeps working where the walk judged
    // even when a link on the way is swapped later. Under a workspace a link
    // standing at such a name is not followed (the walk judged the folder,
    // not where a name in it might lead). Each answers as its system call
    // does: a descriptor or 0, else -1 with errno set.
    int open_beside(std::string_view suffix, int flags, unsigned perm = 0) const;
    int unlink_beside(std::string_view suffix) const;
    // Renames the name with `suffix` over the final name.
    int rename_beside(std::string_view suffix) const;

private:
    friend Place place(std::string_view path, Access mode, Final final);
    int dir_ = AT_FDCWD;
    std::string name_;
    std::optional<std::string> refused_;
    int error_ = 0;
};

// The place of a path for an operation of the given kind. Final::Entry
// leaves a final link where it stands (unlink, rename, mkdir, the link
// calls); Final::Follow walks through it (what opens or changes the file).
Place place(std::string_view path, Access mode, Final final = Final::Follow);

// open(2) of a path through its place: never through a link the walk did
// not judge. O_CREAT with O_EXCL does not follow a final link, as the
// kernel's own open does not. Gives the descriptor, or -1 with errno set;
// on a refusal errno is EACCES and `refused` (when given) holds the text.
int open_path(std::string_view path, Access mode, int flags, unsigned perm = 0,
              std::optional<std::string>* refused = nullptr);

// mkdir -p through places: every missing directory along the path (those
// already there are passed by), each made with mkdirat on its walked
// parent. 0, else the errno (EACCES on a refusal, whose text goes to
// `refused` when given).
int make_directories(std::string_view path, unsigned mode, std::optional<std::string>* refused = nullptr);

// For tests: loads the root from the environment again (the process-wide
// root is otherwise fixed after its first load).
void reload_root_for_tests();

}  // namespace tavun::sandbox
