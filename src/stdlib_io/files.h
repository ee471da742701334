// stdlib_io/files: the path and file built-ins: taking paths apart, file
// information, file and directory changes, directory listing and glob.
//
// Every path argument becomes text through to_string_lossy. Built-ins that
// open, create, change, list or stat a path ask the sandbox first
// (src/sandbox); trouble is a warning and false, the predicates and
// realpath answer false silently. A path holding a NUL byte reaches no
// system call (the system would see a shorter path than the one judged): it
// fails like a missing path.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/sandbox.h"
#include "tavun.h"

namespace tavun::stdlib_io {

// ---- shared by the file built-ins --------------------------------------------

// The path text of an argument.
std::string path_text(Pval v);
// The sandbox's refusal reported as a warning: true when refused.
bool refused_with_warning(std::string_view path, sandbox::Access mode,
                          sandbox::Final final = sandbox::Final::Follow);
// The same without reporting.
bool refused_silently(std::string_view path, sandbox::Access mode, sandbox::Final final = sandbox::Final::Follow);
// False for a path holding a NUL byte, which no system call may see.
inline bool passable(const std::string& p) { return p.find('\0') == std::string::npos; }

// ---- path and file information -------------------------------------------------

// Path rules: repeated separators and a trailing one are ignored, "."
// components other than a leading one are dropped.
std::string basename_of(std::string_view path, std::optional<std::string_view> suffix);
std::string dirname_of(std::string_view path, int64_t levels);

// The 26-entry stat array (keys 0 to 12, then dev ... blocks).
Pval stat_array(const struct stat& st);
// statvfs of the path: free (available to unprivileged users) or total
// bytes; nothing on failure.
std::optional<double> disk_space(const std::string& path, bool total);

Pval fn_basename(Pval path, Pval suffix);
Pval fn_dirname(Pval path, Pval levels);
Pval fn_realpath(Pval path);
Pval fn_readlink(Pval path);
Pval fn_file_exists(Pval path);
Pval fn_is_file(Pval path);
Pval fn_is_dir(Pval path);
Pval fn_is_link(Pval path);
Pval fn_is_readable(Pval path);
Pval fn_is_writable(Pval path);
Pval fn_is_executable(Pval path);
// stat follows a final link, lstat does not.
enum class Stat { stat, lstat };
Pval fn_stat(Stat which, Pval path);
// fileatime, filectime, filemtime.
enum class FileTime : char { atime = 'a', ctime = 'c', mtime = 'm' };
Pval fn_filetime(FileTime which, Pval path);
// fileowner, filegroup, fileinode, fileperms.
enum class FileAttr : char { owner = 'u', group = 'g', inode = 'i', perms = 'p' };
Pval fn_fileattr(FileAttr which, Pval path);
Pval fn_filesize(Pval path);
Pval fn_filetype(Pval path);
Pval fn_getlastmod();
enum class DiskSpace { free_space, total_space };
Pval fn_disk_space(DiskSpace which, Pval path);
// clearstatcache(clear_realpath_cache, filename): nothing is cached; null.
Pval fn_clearstatcache(Pval clear_realpath_cache, Pval filename);
Pval fn_getcwd();
Pval fn_chdir(Pval path);

// ---- file and directory changes -------------------------------------------------

// The trailing context of mkdir, rmdir, unlink, rename and copy (and of
// opendir) is PHP's; it is never read.
Pval fn_mkdir(Pval path, Pval mode, Pval recursive, Pval context);
Pval fn_rmdir(Pval path, Pval context);
Pval fn_unlink(Pval path, Pval context);
Pval fn_rename(Pval from, Pval to, Pval context);
Pval fn_copy(Pval from, Pval to, Pval context);
// link makes a hard link, symlink a symbolic one.
enum class Link { link, symlink };
Pval fn_link(Link which, Pval target, Pval link);
Pval fn_touch(Pval path, Pval mtime, Pval atime);
Pval fn_chmod(Pval path, Pval mode);
Pval fn_umask(Pval mask);
Pval fn_tempnam(Pval dir, Pval prefix);
Pval fn_sys_get_temp_dir();
// The platform's temporary directory as the platform gives it.
std::string platform_temp_dir();

// ---- directory listing and glob ---------------------------------------------------

inline constexpr int64_t DIR_HANDLE_BASE = int64_t{1} << 41;

Pval fn_opendir(Pval path, Pval context);
Pval fn_readdir(Pval handle);
Pval fn_rewinddir(Pval handle);
Pval fn_closedir(Pval handle);
Pval fn_glob(Pval pattern, Pval flags);

// The sorted entry names of a directory ("." and ".." not among them);
// nothing when it cannot be listed.
std::optional<std::vector<std::string>> list_directory(const std::string& dir);

// glob's pieces. Brace expansion gives at most `limit` patterns (nothing
// when the braces multiply past it); glob bounds it by GLOB_BRACE_LIMIT and
// treats a pattern beyond it as matching nothing.
inline constexpr size_t GLOB_BRACE_LIMIT = 65536;
std::optional<std::vector<std::string>> glob_expand_braces(std::string_view pattern, size_t limit);
std::vector<std::string> glob_expand_braces(std::string_view pattern);
bool glob_match(std::string_view piece, std::string_view name);
bool glob_dir_matches(std::string_view piece, std::string_view name);
inline constexpr int64_t GLOB_MARK = 2;
inline constexpr int64_t GLOB_BRACE = 1024;
inline constexpr int64_t GLOB_ONLYDIR = 8192;
inline constexpr int64_t GLOB_ONLYDIR_ALT = 1073741824;
std::vector<std::string> glob_paths(std::string_view pattern, int64_t flags);

}  // namespace tavun::stdlib_io
