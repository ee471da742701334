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

// For tests: loads the root from the environment again (the process-wide
// root is otherwise fixed after its first load).
void reload_root_for_tests();

}  // namespace tavun::sandbox
