// secure_storage: the built-in class SecureStorage, a small per-user set of
// named values kept in one file ("secure.dat") that only the owning user can
// read, every value sealed with AES-256-GCM.
//
// The file holds one line per entry: Base64 of the key, a tab, Base64 of the
// sealed value, a line feed, entries in ascending byte order of the keys. A
// sealed value is SEALED_MAGIC, a 12-byte random nonce and the GCM output;
// the magic and the key's bytes are the additional data, so a value cannot
// be moved to another key unnoticed. A value field without the magic is a
// plain value from an older file: it is read as it stands and sealed at the
// next save; nothing is ever written in plain.
//
// The sealing key is 32 random bytes, one per key directory: a directory of
// mode 0700 owned by the user, apart from the store, TAVUN_SECURE_KEY_DIR
// when set, else {HOME}/.tavun/keys, the home being the password database's
// when HOME is not set or empty (a directory that another user owns,
// that others can enter, or that is the store's own directory is refused).
// Where a desktop keyring (the Secret Service) answers on the session bus
// the key is kept there (secure_storage/keyring.h), and KEYRING_MARKER in
// the directory records that; elsewhere it is its own file (KEY_FILE_NAME,
// a private regular file of the user, mode 0600) in the directory. A key
// file is moved into the keyring when one answers: stored, read back equal,
// the marker written, and only then the file removed. Once the marker is
// there, a keyring that cannot be reached or has lost the key makes every
// call that needs the key fail (a read finds the sealed values missing, a
// change returns false) instead of making a new key
// that would leave the stored values unreadable; removing the marker is the
// user's way to start over. A key read from the keyring is kept for the
// process, so a keyring that stops later does not stop a running program.
//
// No stored data is lost: the file is rewritten through storage::replace_file
// (unique O_EXCL 0600 temporary file, fsync, rename); a failed save returns
// false, silently (no warning, no exception); every line that cannot be
// read (no tab, bad Base64, a sealed value that does not open) is written
// back unchanged, until a change of that same key replaces it; a store file
// that exists but cannot be read is never replaced by a change of one key
// (`clear`, which reads nothing, empties it). An empty
// TAVUN_SECURE_DIR names "secure.dat" in the working directory.
//
// Every call loads the file again. Changing calls of one process follow each
// other under a process-wide lock; the store takes no file lock, so of two
// processes' overlapping changes the one whose rename comes last stands.
// The store's folder is made when missing with the default permission (0777
// less the umask).
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavun.h"

namespace tavun::secure_storage {

inline constexpr std::string_view SEALED_MAGIC{"\0tvss1", 6};
inline constexpr const char* KEY_FILE_NAME = "secure-storage.key";
inline constexpr const char* KEYRING_MARKER = "secure-storage.key.in-keyring";

// The store file, or none when there is none (TAVUN_SECURE_DIR not set and
// no HOME or executable stem); `why` receives the reason then.
// Without TAVUN_SECURE_DIR it is {stem}/secure.dat in the user's data
// folder: ~/Library/Application Support on macOS; $XDG_DATA_HOME, else
// ~/.local/share, elsewhere.
std::optional<std::string> store_path(std::string* why = nullptr);
// Where builds before the data-folder convention kept the store outside
// macOS (~/Library/Application Support/{stem}/secure.dat), or none (macOS,
// TAVUN_SECURE_DIR set, no HOME). A call that finds no file at store_path
// and one here moves it over first.
std::optional<std::string> legacy_store_path();
// The key file's directory, or none (no TAVUN_SECURE_KEY_DIR, no HOME and
// no home in the password database).
std::optional<std::string> key_dir();

// The store as one call sees it.
struct KeptLine {
    std::string raw;                 // the line as it was, without its line feed
    std::optional<std::string> key;  // its key, when that part decodes
};
struct Store {
    std::map<std::string, std::string> entries;  // ascending byte order
    std::vector<KeptLine> kept;                  // lines that could not be read, in file order
    std::string read_error;                      // the file exists but cannot be read
};
// The file's text read: entries from lines that decode (sealed ones opened
// with `sealing_key`, 32 bytes), every other non-empty line kept.
Store parse_store(std::string_view text, const std::optional<std::string>& sealing_key);
// The file's text: the entries sealed with `sealing_key` (any 32 bytes when
// there are none), then the kept lines.
std::string store_text(const Store& s, const std::string& sealing_key);

// Performs SecureStorage::{method}(args) with the method name in lower
// case; false when the method is not one of the class's. `result` is
// pre-filled by the caller and keeps its value when `get` finds nothing.
bool call_static(std::string_view method, const Pval* args, size_t count, Pval& result);
// The names call_static takes, lower case: the one at `index`, null past the last.
const char* static_method_at(size_t index);

}  // namespace tavun::secure_storage
