// SecureStorage: the store file, the sealing key and the class's methods.
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "crypto/crypto.h"
#include "gc/parked_call.h"
#include "module/module.h"
#include "secure_storage/keyring.h"
#include "secure_storage/secure_storage.h"
#include "stdlib_math/random.h"
#include "stdlib_sec/aes.h"
#include "storage/replace_file.h"
#include "support/env.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"
#include "value/utf8.h"

namespace tavun::secure_storage {

namespace {

std::mutex store_lock;

// An exclusive lock on a lock file of the key folder while the sealing key
// is moved or made, so two processes end up with one key. The wait runs
// parked. Without a lock file (a folder that cannot be written) the step
// goes on unlocked. (The store itself takes no lock: each change is a
// read-modify-write of the whole file ended by an atomic rename.)
class FileLock {
public:
    explicit FileLock(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) return;
        const int fd = fd_;
        gc::allocation::parked_call([fd] {
            while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
            }
            return 0;
        });
    }
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_ = -1;
};

std::string errno_text(std::string_view what, const std::string& path, int err) {
    return std::string(what) + " " + path + ": " + std::strerror(err);
}

std::string parent_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Creates `dir` and its missing parents with `mode` (less the umask); an
// existing one is left as it is. Failures show up when the directory is
// used.
void make_dirs(const std::string& dir, mode_t mode) {
    if (dir.empty()) return;
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) return;
    std::string parent = parent_of(dir);
    if (parent != dir) make_dirs(parent, mode);
    ::mkdir(dir.c_str(), mode);
}

// The store's folder has the default permission; the file itself is 0600.
constexpr mode_t STORE_DIR_MODE = 0777;
// The key folder is the user's alone (check_key_dir).
constexpr mode_t KEY_DIR_MODE = 0700;

std::string executable_stem() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "";
    std::string path(buf, static_cast<size_t>(n));
    std::string name = path.substr(path.rfind('/') + 1);
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0) name.resize(dot);
    return value::utf8::lossy(name);
}

// ---- the sealing key ----

struct KeyResult {
    std::optional<std::string> key;  // 32 bytes
    std::string error;               // why there is none
};

void sync_dir(const std::string& dir) {
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

// Checks that the key directory is a private directory of the user, apart
// from the store's own directory.
std::optional<std::string> check_key_dir(const std::string& dir, const std::string& store_dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return errno_text("cannot use the key directory", dir, errno);
    if (!S_ISDIR(st.st_mode)) return "the key directory " + dir + " is not a directory";
    if (st.st_uid != ::geteuid()) return "the key directory " + dir + " belongs to another user";
    if ((st.st_mode & 077) != 0) return "the key directory " + dir + " is open to other users (it must be 0700)";
    struct stat sd {};
    if (::stat(store_dir.c_str(), &sd) == 0 && sd.st_dev == st.st_dev && sd.st_ino == st.st_ino)
        return "the key directory " + dir + " is the store's own directory";
    return std::nullopt;
}

// Reads the key file: none with `error` set when it is missing (ENOENT
// left in `err`) or not a private 32-byte file of the user.
std::optional<std::string> read_key_file(const std::string& path, int& err, std::string& error) {
    err = 0;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        err = errno;
        error = errno_text("cannot read the key file", path, err);
        return std::nullopt;
    }
    struct stat st {};
    std::string key;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        ::close(fd);
        error = "the key file " + path + " is not a private file of this user (it must be 0600)";
        return std::nullopt;
    }
    char buf[64];
    ssize_t n;
    do n = ::read(fd, buf, sizeof buf);
    while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n != 32) {
        error = "the key file " + path + " does not hold a key";
        return std::nullopt;
    }
    return std::string(buf, 32);
}

// A new key file made from `fresh` (32 bytes): written to a temporary file
// and linked to its name, so two processes making one at once end up with
// the same key (the second link fails and reads the first).
KeyResult make_key_file(const std::string& dir, const std::string& path, const char* fresh) {
    KeyResult r;
    uint64_t tag = 0;
    stdlib_math::os_random(&tag, sizeof tag);
    std::string tmp = path + ".new." + std::to_string(::getpid()) + "." + std::to_string(tag);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        r.error = errno_text("cannot create the key file", tmp, errno);
        return r;
    }
    bool ok = ::write(fd, fresh, 32) == 32 && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    int link_err = ok && ::link(tmp.c_str(), path.c_str()) != 0 ? errno : 0;
    if (!ok) link_err = errno ? errno : EIO;
    ::unlink(tmp.c_str());
    if (link_err != 0 && link_err != EEXIST) {
        r.error = errno_text("cannot create the key file", path, link_err);
        return r;
    }
    sync_dir(dir);
    int err = 0;
    r.key = read_key_file(path, err, r.error);
    return r;
}

// Keys read from the keyring, by key directory: the keyring is asked once
// per process and directory, so a keyring that goes away later does not
// stop a running program.
std::mutex keyring_cache_lock;
std::map<std::string, std::string>& keyring_cache() {
    static auto* cache = new std::map<std::string, std::string>;
    return *cache;
}

// The keyring's key for `dir`, checked: none with `error` set when the item
// does not hold a Base64 32-byte key.
std::optional<std::string> keyring_key(const keyring::Lookup& found, const std::string& dir, std::string& error) {
    std::optional<std::string> key = crypto::base64_decode_bytes(found.secret);
    if (key && key->size() == 32) return key;
    error = "the desktop keyring's sealing key for " + dir + " is damaged";
    return std::nullopt;
}

// Puts `key` into the keyring for `dir` and reads it back; true only when the
// keyring holds exactly that key.
bool keyring_holds(const std::string& dir, const std::string& key, std::string& error) {
    std::string secret = crypto::base64_encode_str(key);
    std::optional<std::string> failed = keyring::store(dir, secret);
    if (failed) {
        error = "the desktop keyring did not take the sealing key: " + *failed;
        return false;
    }
    keyring::Lookup back = keyring::lookup(dir);
    const bool same = back.status == keyring::Lookup::Found && back.secret == secret;
    if (!same) error = "the desktop keyring did not give the sealing key back as stored";
    return same;
}

// The key, made on first need when `create` is set.
//
// Where a keyring (the Secret Service) answers on the session bus, the key
// lives there: a key file found beside it is moved in (stored, read back
// equal, the marker file KEYRING_MARKER written, and only then the file
// removed), and a new key is made there. Without a keyring the key file
// serves, as before. Once the marker says that the key is in the keyring,
// no new key is ever made while the keyring cannot be reached or has lost
// the item: that would leave every sealed value unreadable. The call fails
// with the reason instead, until the keyring is back or the user removes
// the marker to start over.
KeyResult sealing_key(const std::string& store_dir, bool create) {
    KeyResult r;
    std::optional<std::string> dir = key_dir();
    if (!dir) {
        r.error = "no key directory (TAVUN_SECURE_KEY_DIR and HOME are not set)";
        return r;
    }
    {
        std::lock_guard<std::mutex> g(keyring_cache_lock);
        if (auto it = keyring_cache().find(*dir); it != keyring_cache().end()) {
            r.key = it->second;
            return r;
        }
    }
    if (create) make_dirs(*dir, KEY_DIR_MODE);
    if (auto bad = check_key_dir(*dir, store_dir)) {
        r.error = *bad;
        return r;
    }
    const std::string path = *dir + "/" + KEY_FILE_NAME;
    const std::string marker = *dir + "/" + KEYRING_MARKER;
    // One process at a time moves or makes the key.
    FileLock lock(path + ".lock");
    struct stat st {};
    const bool marked = ::lstat(marker.c_str(), &st) == 0;

    int err = 0;
    std::string file_error;
    std::optional<std::string> file_key = read_key_file(path, err, file_error);
    const bool no_file = !file_key && err == ENOENT;
    // A read where neither a key file nor the marker is there: no key has
    // been made for this folder, in the keyring or out of it.
    if (!create && no_file && !marked) return r;
    keyring::Lookup found = keyring::lookup(*dir);
    auto remember = [&](const std::string& key) {
        std::lock_guard<std::mutex> g(keyring_cache_lock);
        keyring_cache()[*dir] = key;
    };
    auto mark = [&] {
        if (marked) return true;
        int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return false;
        static constexpr std::string_view note = "The sealing key of this folder is in the desktop keyring.\n";
        const bool ok = ::write(fd, note.data(), note.size()) == static_cast<ssize_t>(note.size()) && ::fsync(fd) == 0;
        return ::close(fd) == 0 && ok;
    };
    if (found.status == keyring::Lookup::Found) {
        r.key = keyring_key(found, *dir, r.error);
        if (!r.key) return r;
        if (file_key && *file_key != *r.key) {
            r.key.reset();
            r.error = "the desktop keyring and the key file " + path + " hold different sealing keys; "
                      "remove the one that does not open the stored values";
            return r;
        }
        // A move that stopped before its end is finished.
        if (mark() && file_key) {
            ::unlink(path.c_str());
            sync_dir(*dir);
        }
        remember(*r.key);
        return r;
    }
    if (found.status == keyring::Lookup::Missing) {
        if (file_key) {
            // Moved in only when the keyring holds the same key; else the
            // file serves and the move is tried again next time.
            std::string why;
            if (keyring_holds(*dir, *file_key, why) && mark()) {
                ::unlink(path.c_str());
                sync_dir(*dir);
                remember(*file_key);
            }
            r.key = file_key;
            return r;
        }
        if (!no_file) {
            r.error = file_error;
            return r;
        }
        if (marked) {
            r.error = "the desktop keyring no longer holds the sealing key of " + *dir +
                      "; a new key would leave the stored values unreadable, so none is made (remove " + marker +
                      " to start over with a new key)";
            return r;
        }
        if (!create) return r;
        char fresh[32];
        stdlib_math::os_random(fresh, sizeof fresh);
        const std::string key(fresh, sizeof fresh);
        ::explicit_bzero(fresh, sizeof fresh);
        std::string why;
        if (keyring_holds(*dir, key, why) && mark()) {
            remember(key);
            r.key = key;
            return r;
        }
        // The keyring would not take it: the key file serves.
        return make_key_file(*dir, path, key.data());
    }
    // No keyring answers (or it failed): the key file, unless the key is
    // known to be in the keyring.
    if (file_key || !no_file) {
        r.key = file_key;
        r.error = file_error;
        return r;
    }
    if (marked) {
        r.error = "the sealing key of " + *dir + " is in the desktop keyring, which cannot be reached (" +
                  found.error + "); start the keyring (sign in to the desktop session) to use the stored values, "
                  "or remove " + marker + " to start over with a new key";
        return r;
    }
    r.error = file_error;
    if (!create) return r;
    char fresh[32];
    stdlib_math::os_random(fresh, sizeof fresh);
    r = make_key_file(*dir, path, fresh);
    ::explicit_bzero(fresh, sizeof fresh);
    return r;
}

std::string aad_for(std::string_view key) {
    std::string aad(SEALED_MAGIC);
    aad.append(key);
    return aad;
}

std::string seal(const std::string& sealing_key, std::string_view key, std::string_view value) {
    char nonce[12];
    stdlib_math::os_random(nonce, sizeof nonce);
    stdlib_sec::AesKey aes(sealing_key);
    std::string out(SEALED_MAGIC);
    out.append(nonce, sizeof nonce);
    out += aes.gcm_seal(std::string_view(nonce, sizeof nonce), aad_for(key), value);
    return out;
}

std::optional<std::string> open_sealed(const std::string& sealing_key, std::string_view key, std::string_view field) {
    if (field.size() < SEALED_MAGIC.size() + 12 + 16) return std::nullopt;
    stdlib_sec::AesKey aes(sealing_key);
    std::string_view nonce = field.substr(SEALED_MAGIC.size(), 12);
    return aes.gcm_open(nonce, aad_for(key), field.substr(SEALED_MAGIC.size() + 12));
}

// ---- the store ----

}  // namespace

Store parse_store(std::string_view text, const std::optional<std::string>& sealing_key) {
    Store s;
    std::string_view rest = text;
    while (!rest.empty()) {
        size_t lf = rest.find('\n');
        std::string_view raw = rest.substr(0, lf);
        rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
        std::string_view line = raw;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        size_t tab = line.find('\t');
        std::optional<std::string> key_bytes, field;
        if (tab != std::string_view::npos) {
            key_bytes = crypto::base64_decode_bytes(line.substr(0, tab));
            field = crypto::base64_decode_bytes(line.substr(tab + 1));
        }
        std::optional<std::string> key;
        if (key_bytes) key = value::utf8::lossy(*key_bytes);
        std::optional<std::string> value;
        if (key && field) {
            if (std::string_view(*field).substr(0, SEALED_MAGIC.size()) != SEALED_MAGIC) value = std::move(*field);
            else if (sealing_key) value = open_sealed(*sealing_key, *key, *field);
        }
        if (value) s.entries[*key] = std::move(*value);
        else s.kept.push_back(KeptLine{std::string(raw), key});
    }
    return s;
}

std::string store_text(const Store& s, const std::string& sealing_key) {
    std::string text;
    for (const auto& [key, value] : s.entries) {
        text += crypto::base64_encode_str(key);
        text += '\t';
        text += crypto::base64_encode_str(seal(sealing_key, key, value));
        text += '\n';
    }
    for (const KeptLine& line : s.kept) {
        text += line.raw;
        text += '\n';
    }
    return text;
}

namespace {

Store load(const std::optional<std::string>& path, const std::optional<std::string>& sealing_key) {
    if (!path) return Store{};
    int err = 0;
    std::optional<std::string> text = storage::read_whole_file(*path, err);
    if (!text) {
        Store s;
        if (err != ENOENT) s.read_error = errno_text("cannot read", *path, err);
        return s;
    }
    return parse_store(*text, sealing_key);
}

// Writes the store; the error text, or none.
std::optional<std::string> save(const std::optional<std::string>& path, const std::string& why_no_path,
                                const Store& s) {
    if (!path) return why_no_path;
    if (!s.read_error.empty()) return s.read_error + "; it is kept and not overwritten";
    const std::string dir = parent_of(*path);
    make_dirs(dir, STORE_DIR_MODE);
    std::string key;
    if (!s.entries.empty()) {
        KeyResult k = sealing_key(dir, true);
        if (!k.key) return k.error;
        key = *k.key;
    }
    return storage::replace_file(*path, store_text(s, key));
}

void drop_kept(Store& s, const std::string& key) {
    std::erase_if(s.kept, [&](const KeptLine& l) { return l.key && *l.key == key; });
}

std::string key_text(Pval v) {
    if (tavun::type_code(v) == TAVUN_T_NULL) return "";
    return value::utf8::lossy(value::string_arg(v));
}

bool given(const Pval* args, size_t count, size_t i) {
    return i < count && tavun::type_code(args[i]) != TAVUN_T_ABSENT;
}

// The store file to use: `path`, after a store that earlier builds kept at
// the old place (legacy_store_path) has been moved there when `path` has no
// file yet; the old file itself when it cannot be moved (another file
// system), so its values stay readable and writable.
std::optional<std::string> carried_over(std::optional<std::string> path) {
    const std::optional<std::string> old = legacy_store_path();
    if (!path || !old || *old == *path) return path;
    struct stat st {};
    if (::lstat(path->c_str(), &st) == 0 || errno != ENOENT) return path;
    if (::lstat(old->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return path;
    make_dirs(parent_of(*path), STORE_DIR_MODE);
    if (::rename(old->c_str(), path->c_str()) == 0) {
        ::unlink((*old + ".lock").c_str());
        return path;
    }
    return errno == ENOENT ? path : old;
}

}  // namespace

std::optional<std::string> store_path(std::string* why) {
    if (std::optional<std::string> dir = support::env_get("TAVUN_SECURE_DIR");
        dir && value::utf8::is_valid(*dir)) {
        if (dir->empty()) return std::string("secure.dat");  // the working directory
        return *dir + (dir->back() == '/' ? "" : "/") + "secure.dat";
    }
    std::optional<std::string> home = support::env_get("HOME");
    std::string stem = executable_stem();
    if (stem.empty()) {
        if (why) *why = "no store directory (neither TAVUN_SECURE_DIR nor HOME is set)";
        return std::nullopt;
    }
#if defined(__APPLE__)
    if (!home || home->empty()) {
        if (why) *why = "no store directory (neither TAVUN_SECURE_DIR nor HOME is set)";
        return std::nullopt;
    }
    return *home + "/Library/Application Support/" + stem + "/secure.dat";
#else
    // The user's data folder: XDG_DATA_HOME when it names an absolute
    // folder (a relative one is to be ignored), else ~/.local/share.
    std::optional<std::string> data = support::env_get("XDG_DATA_HOME");
    if (data && !data->empty() && (*data)[0] == '/' && value::utf8::is_valid(*data))
        return *data + (data->back() == '/' ? "" : "/") + stem + "/secure.dat";
    if (!home || home->empty()) {
        if (why) *why = "no store directory (neither TAVUN_SECURE_DIR nor HOME is set)";
        return std::nullopt;
    }
    return *home + "/.local/share/" + stem + "/secure.dat";
#endif
}

std::optional<std::string> legacy_store_path() {
#if defined(__APPLE__)
    return std::nullopt;
#else
    if (support::env_get("TAVUN_SECURE_DIR")) return std::nullopt;
    std::optional<std::string> home = support::env_get("HOME");
    std::string stem = executable_stem();
    if (!home || home->empty() || stem.empty()) return std::nullopt;
    return *home + "/Library/Application Support/" + stem + "/secure.dat";
#endif
}

namespace {
// The user's home folder from the password database, or empty when the
// database knows none (a service account without an entry).
std::string home_of_user() {
    std::vector<char> buf(16384);
    passwd pw {};
    passwd* found = nullptr;
    while (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    return found && found->pw_dir ? std::string(found->pw_dir) : std::string();
}
}  // namespace

std::optional<std::string> key_dir() {
    if (std::optional<std::string> dir = support::env_get("TAVUN_SECURE_KEY_DIR"); dir && !dir->empty()) return *dir;
    std::optional<std::string> home = support::env_get("HOME");
    // A program started without HOME (a service, a bare environment) still
    // has a home: the key stays there, apart from the store, rather than
    // beside it in TAVUN_SECURE_DIR.
    std::string folder = home && !home->empty() ? *home : home_of_user();
    if (folder.empty()) return std::nullopt;
    return folder + "/.tavun/keys";
}

namespace {
enum class Op { Set, Get, Has, Keys, Clear, Delete };
const module::StaticMethod<Op> OP_ROWS[] = {
    {"set", Op::Set},     {"put", Op::Set},       {"get", Op::Get},       {"has", Op::Has},
    {"keys", Op::Keys},   {"clear", Op::Clear},   {"delete", Op::Delete}, {"remove", Op::Delete},
    {"forget", Op::Delete},
};
constexpr module::StaticMethods<Op> OPS{OP_ROWS};
}  // namespace

const char* static_method_at(size_t index) { return OPS.name_at(index); }

bool call_static(std::string_view method, const Pval* args, size_t count, Pval& result) {
    const auto* row = OPS.find(method);
    if (!row) return false;
    const Op op = row->run;

    const bool has_key = given(args, count, 0);
    if ((op == Op::Set && (!has_key || !given(args, count, 1))) || (op == Op::Delete && !has_key)) {
        result = value::boolean(false);
        return true;
    }
    if ((op == Op::Get || op == Op::Has) && !has_key) {
        if (op == Op::Has) result = value::boolean(false);
        return true;
    }
    const std::string key = has_key ? key_text(args[0]) : std::string();
    const std::string new_value = op == Op::Set ? value::string_arg(args[1]) : std::string();

    std::string why_no_path;
    // A failed save answers false, without a warning; values sealed with a
    // key that cannot be had are simply missing.
    std::optional<std::string> save_error;
    {
        std::unique_lock lock(store_lock, std::defer_lock);
        gc::allocation::parked_call([&lock] {
            lock.lock();
            return 0;
        });
        const std::optional<std::string> path = carried_over(store_path(&why_no_path));
        KeyResult sealing_result;
        if (path && op != Op::Clear) sealing_result = sealing_key(parent_of(*path), false);
        const std::optional<std::string>& sealing = sealing_result.key;
        if (op == Op::Clear) {
            // Emptying asks for nothing the old file holds: a store that
            // cannot be read is replaced too.
            save_error = save(path, why_no_path, Store{});
            result = value::boolean(!save_error);
        } else {
            Store s = load(path, sealing);
            switch (op) {
                case Op::Get: {
                    auto it = s.entries.find(key);
                    if (it != s.entries.end()) result = value::from_bytes(it->second);
                    break;
                }
                case Op::Has: result = value::boolean(s.entries.count(key) != 0); break;
                case Op::Keys: {
                    std::vector<Pval> keys;
                    keys.reserve(s.entries.size());
                    for (const auto& e : s.entries) keys.push_back(value::from_str(e.first));
                    result = value::list_from_values(std::move(keys));
                    break;
                }
                case Op::Set:
                    s.entries[key] = new_value;
                    drop_kept(s, key);
                    save_error = save(path, why_no_path, s);
                    result = value::boolean(!save_error);
                    break;
                case Op::Delete: {
                    const bool present = s.entries.erase(key) != 0;
                    if (!present) {
                        result = value::boolean(false);
                        break;
                    }
                    drop_kept(s, key);
                    save_error = save(path, why_no_path, s);
                    result = value::boolean(!save_error);
                    break;
                }
                case Op::Clear: break;
            }
        }
    }
    return true;
}

}  // namespace tavun::secure_storage
