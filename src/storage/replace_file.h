// storage replace_file: the one way the local stores write their files.
// The text goes to a temporary file of our own beside the target (process
// id and a random part, created with O_EXCL and O_NOFOLLOW, mode 0600), is
// written whole and fsynced, and is renamed over the target; the directory
// is fsynced so the rename survives a crash. The target is never opened for
// writing, so a failed write leaves the old file as it was.
#pragma once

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

// The whole file; none with `err` set (errno) when it cannot be read.
std::optional<std::string> read_whole_file(const std::string& path, int& err);

}  // namespace tavun::storage
