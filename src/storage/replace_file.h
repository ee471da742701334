// storage replace_file: the one way the local stores write their files
// (and the in-place writer of the files a script names).
// The text (or what a fill routine streams in) goes to a temporary file of
// our own beside the target (process id and a random part, created with
// O_EXCL and O_NOFOLLOW, mode 0600 unless the caller asks for another), is
// written whole and fsynced, and is renamed over the target; the directory
// is fsynced so the rename survives a crash. The target is never opened for
// writing, so a failed write leaves the old file as it was.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavun::storage {

// None on success, else the error text ("cannot write {tmp}: No space left
// on device"). The temporary file is removed on failure.
std::optional<std::string> replace_file(const std::string& path, std::string_view text);

// The same with the failing step and its errno, for callers that report
// them apart (ZipArchive's status codes). `mode` is the new file's
// permission bits (0600 when not given; applied with fchmod, so the umask
// does not narrow them).
struct ReplaceFailure {
    enum class Step { Create, Write, Rename } step;
    int err;
    std::string text;
};
std::optional<ReplaceFailure> replace_file_reporting(const std::string& path, std::string_view text,
                                                     std::optional<unsigned> mode = std::nullopt);

// The same for contents that are not held in memory: `fill` writes them
// into the temporary file's descriptor and answers 0 or the errno of its
// failure (reported as the Write step). The temporary file is created with
// `create_bits`, narrowed by the umask as open narrows them; `mode`, when
// given, is then applied with fchmod.
using FillFile = std::function<int(int fd)>;
std::optional<ReplaceFailure> replace_file_with(const std::string& path, const FillFile& fill,
                                                std::optional<unsigned> mode = std::nullopt,
                                                unsigned create_bits = 0600);

// The same for the entry `name` of the directory descriptor `dir` (an
// O_PATH one will do; AT_FDCWD takes `name` as a path): the temporary file
// is made beside it in that directory and renamed over it there, so no name
// is looked up again from the root. `shown` is the path the failure texts
// name.
std::optional<ReplaceFailure> replace_file_at(int dir, const std::string& name, const std::string& shown,
                                              const FillFile& fill, std::optional<unsigned> mode = std::nullopt,
                                              unsigned create_bits = 0600);

// Writes `bytes` into the file at `path` itself, created or truncated as
// open(2) does it: through a symbolic link to its target, into a FIFO or a
// device, a missing file made with `create_bits` less the umask. For
// writers whose callers name where the bytes go (an image or a recording
// written as PHP's file functions write), not for stores, which
// replace_file keeps whole. Under a workspace the path is opened through
// the sandbox's walked place (a refusal is EACCES). 0 or the errno of the
// failing step.
int write_in_place(const std::string& path, std::string_view bytes, unsigned create_bits = 0666);

// The whole file; none with `err` set (errno) when it cannot be read.
std::optional<std::string> read_whole_file(const std::string& path, int& err);
// The same for a path a script named (the caller judged it): opened through
// the sandbox's walked place, so a link swapped in after the check is never
// followed; a refusal is EACCES. Without a workspace, read_whole_file.
std::optional<std::string> read_script_file(const std::string& path, int& err);
// The same from an open descriptor, which it closes.
std::optional<std::string> read_whole_fd(int fd, int& err);

}  // namespace tavun::storage
