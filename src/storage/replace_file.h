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

// The whole file; none with `err` set (errno) when it cannot be read.
std::optional<std::string> read_whole_file(const std::string& path, int& err);

}  // namespace tavun::storage
