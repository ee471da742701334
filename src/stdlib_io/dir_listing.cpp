// Directory listing and glob: opendir, readdir, rewinddir, closedir (a
// sorted snapshot per handle in the thread's directory table) and glob with
// the runtime's own matcher.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "diag/diag.h"
#include "value/utf8.h"
#include "value/convert.h"
#include "stdlib_io/files.h"
#include "value/array.h"
#include "value/pval.h"
#include "support/script_local.h"

namespace tavun::stdlib_io {

namespace {

// One opendir: the names and the next position. A closed slot has no names
// and is never reused, so a stale handle names nothing.
struct DirSlot {
    bool open = false;
    std::vector<std::string> names;
    size_t position = 0;
};

const support::ScriptLocal<std::vector<DirSlot>> t_dirs;

std::string join(std::string_view prefix, std::string_view name) {
    if (prefix.empty()) return std::string(name);
    std::string out(prefix);
    if (out.back() != '/') out += '/';
    out += name;
    return out;
}


// The same decision for many entries: an entry that is no symbolic link
// lies where its directory lies, so once a directory is allowed its plain
// entries are too (inside the workspace, or under the same read allowance);
// links, and entries of a directory that is not allowed, are judged whole.
class ListingFilter {
public:
    bool visible(const std::string& path) {
        if (!sandbox::is_sandbox_active()) return true;
        size_t slash = path.rfind('/');
        std::string parent = slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
        std::string_view name = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
        if (parent != parent_) {
            parent_ = parent;
            parent_allowed_ = !sandbox::check_access(parent_, sandbox::Access::Read);
        }
        struct stat st;
        if (parent_allowed_ && !name.empty() && name != "." && name != ".." && passable(path) &&
            ::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode))
            return true;
        return judged_whole(path);
    }

private:
    static bool judged_whole(const std::string& path) { return !sandbox::check_access(path, sandbox::Access::Read); }
    std::string parent_;
    bool parent_allowed_ = false;
};

bool exists_followed(const std::string& p, bool want_dir) {
    struct stat st;
    if (!passable(p) || ::stat(p.empty() ? "" : p.c_str(), &st) != 0) return false;
    return !want_dir || S_ISDIR(st.st_mode);
}

DirSlot* slot_of(Pval handle) {
    auto index = value::dir_handle_arg(handle);
    if (!index || *index >= t_dirs->size()) return nullptr;
    DirSlot& s = (*t_dirs)[*index];
    return s.open ? &s : nullptr;
}

// The code points of UTF-8 text.
// The code points of valid UTF-8 sequences; a byte that starts no valid
// sequence stands for itself above the Unicode range (0x110000 + byte), so
// malformed text can never decode to a wildcard or a class bracket
// ("\xE0j" is not "*") and matches only the same byte.
std::vector<uint32_t> code_points(std::string_view s) {
    std::vector<uint32_t> out;
    out.reserve(s.size());
    const char* cur = s.data();
    const char* end = cur + s.size();
    std::string again;
    while (cur < end) {
        const char* start = cur;
        uint32_t cp = 0;
        value::next_utf8_char(cur, end, cp);
        bool valid = cp < 0x110000 && !(cp >= 0xD800 && cp <= 0xDFFF);
        if (valid) {
            again.clear();
            value::utf8::append(again, cp);
            valid = again == std::string_view(start, static_cast<size_t>(cur - start));
        }
        if (!valid) {
            cur = start + 1;
            cp = 0x110000u + static_cast<unsigned char>(*start);
        }
        out.push_back(cp);
    }
    return out;
}

// Character sequences the matcher runs over: code points, or the bytes of
// ASCII text (the common case, matched without decoding).
struct Bytes {
    std::string_view s;
    size_t size() const { return s.size(); }
    uint32_t operator[](size_t i) const { return static_cast<unsigned char>(s[i]); }
};

bool is_ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// A class at pattern position `open` (the "["): the index of its "]", or
// nothing when it has none.
template <class Seq>
std::optional<size_t> class_end(const Seq& p, size_t open) {
    for (size_t i = open + 1; i < p.size(); i++)
        if (p[i] == ']') return i;
    return std::nullopt;
}

template <class Seq>
bool class_matches(const Seq& p, size_t open, size_t close, uint32_t c) {
    size_t i = open + 1;
    bool negated = false;
    if (i < close && (p[i] == '!' || p[i] == '^')) {
        negated = true;
        i++;
    }
    if (!negated && i == close) return false;  // "[]" never matches
    bool member = false;
    while (i < close) {
        if (i + 2 < close && p[i + 1] == '-') {
            if (c >= p[i] && c <= p[i + 2]) member = true;
            i += 3;
        } else {
            if (c == p[i]) member = true;
            i++;
        }
    }
    return member != negated;
}

}  // namespace

std::optional<std::vector<std::string>> list_directory(const std::string& dir) {
    if (!passable(dir)) {
        errno = ENOENT;
        return std::nullopt;
    }
    // Listed through the place the sandbox walked: a link swapped in after
    // the check is never followed.
    int fd = sandbox::open_path(dir.empty() ? std::string_view(".") : std::string_view(dir), sandbox::Access::Read,
                                O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return std::nullopt;
    }
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        struct dirent* e = ::readdir(d);
        if (!e) break;
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.push_back(value::utf8::lossy(e->d_name));
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

Pval fn_opendir(Pval path, Pval) {
    std::string p = path_text(path);
    if (refused_with_warning(p, sandbox::Access::Read)) return value::boolean(false);
    errno = ENOENT;
    auto names = p.empty() ? std::nullopt : list_directory(p);
    if (!names) {
        int err = errno ? errno : ENOENT;
        diag::warning("opendir(" + p + "): Failed to open directory: " + std::strerror(err));
        return value::boolean(false);
    }
    DirSlot slot;
    slot.open = true;
    slot.names.reserve(names->size() + 2);
    slot.names.push_back(".");
    slot.names.push_back("..");
    ListingFilter filter;
    for (std::string& n : *names)
        if (filter.visible(join(p, n))) slot.names.push_back(std::move(n));
    t_dirs->push_back(std::move(slot));
    return value::integer(DIR_HANDLE_BASE + static_cast<int64_t>(t_dirs->size() - 1));
}

Pval fn_readdir(Pval handle) {
    DirSlot* s = slot_of(handle);
    if (!s || s->position >= s->names.size()) return value::boolean(false);
    return value::from_str(s->names[s->position++]);
}

Pval fn_rewinddir(Pval handle) {
    if (DirSlot* s = slot_of(handle)) s->position = 0;
    return value::null();
}

Pval fn_closedir(Pval handle) {
    if (DirSlot* s = slot_of(handle)) {
        s->open = false;
        std::vector<std::string>().swap(s->names);
        s->position = 0;
    }
    return value::null();
}

std::optional<std::vector<std::string>> glob_expand_braces(std::string_view pattern, size_t limit) {
    // Depth first with an explicit stack, so that the results keep the order
    // of a left-to-right expansion and no pattern can exhaust the native
    // stack. Each entry is a text and the offset from which its first "{"
    // is searched (everything before it holds none).
    std::vector<std::pair<std::string, size_t>> stack;
    stack.emplace_back(std::string(pattern), 0);
    std::vector<std::string> out;
    while (!stack.empty()) {
        auto [text, from] = std::move(stack.back());
        stack.pop_back();
        size_t open = text.find('{', from);
        size_t close = open == std::string::npos ? std::string::npos : text.find('}', open + 1);
        if (close == std::string::npos) {
            if (out.size() >= limit) return std::nullopt;
            out.push_back(std::move(text));
            continue;
        }
        std::string_view t(text);
        std::string_view before = t.substr(0, open);
        std::string_view inner = t.substr(open + 1, close - open - 1);
        std::string_view after = t.substr(close + 1);
        std::vector<std::string_view> parts;
        size_t start = 0;
        for (;;) {
            size_t comma = inner.find(',', start);
            parts.push_back(inner.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
        if (out.size() + stack.size() + parts.size() > limit) return std::nullopt;
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
            std::string next;
            next.reserve(before.size() + it->size() + after.size());
            next += before;
            next += *it;
            next += after;
            stack.emplace_back(std::move(next), open);
        }
    }
    return out;
}

std::vector<std::string> glob_expand_braces(std::string_view pattern) {
    auto all = glob_expand_braces(pattern, SIZE_MAX);
    return all ? std::move(*all) : std::vector<std::string>();
}

namespace {

template <class P, class N>
bool match_sequence(const P& p, const N& n) {
    size_t pi = 0, ni = 0;
    size_t star_p = SIZE_MAX, star_n = 0;
    while (ni < n.size()) {
        if (pi < p.size()) {
            if (p[pi] == '*') {
                star_p = pi++;
                star_n = ni;
                continue;
            }
            if (p[pi] == '?') {
                pi++;
                ni++;
                continue;
            }
            if (p[pi] == '[') {
                auto close = class_end(p, pi);
                if (!close) return false;
                if (class_matches(p, pi, *close, n[ni])) {
                    pi = *close + 1;
                    ni++;
                    continue;
                }
            } else if (p[pi] == n[ni]) {
                pi++;
                ni++;
                continue;
            }
        }
        // Mismatch: let the last "*" take one more character.
        if (star_p == SIZE_MAX) return false;
        pi = star_p + 1;
        ni = ++star_n;
    }
    while (pi < p.size() && p[pi] == '*') pi++;
    if (pi < p.size() && p[pi] == '[' && !class_end(p, pi)) return false;
    return pi == p.size();
}

}  // namespace

bool glob_match(std::string_view piece, std::string_view name) {
    if (is_ascii(piece) && is_ascii(name)) return match_sequence(Bytes{piece}, Bytes{name});
    return match_sequence(code_points(piece), code_points(name));
}

bool glob_dir_matches(std::string_view piece, std::string_view name) {
    if (!name.empty() && name.front() == '.' && (piece.empty() || piece.front() != '.')) return false;
    return glob_match(piece, name);
}

std::vector<std::string> glob_paths(std::string_view pattern_text, int64_t flags) {
    std::vector<std::string> patterns;
    if (flags & GLOB_BRACE) {
        // A pattern whose braces multiply past the bound is a bad pattern.
        auto expanded = glob_expand_braces(pattern_text, GLOB_BRACE_LIMIT);
        if (!expanded) return {};
        patterns = std::move(*expanded);
    } else {
        patterns.emplace_back(pattern_text);
    }
    std::vector<std::string> result;
    std::unordered_set<std::string> seen;
    for (std::string& pattern : patterns) {
        std::replace(pattern.begin(), pattern.end(), '\\', '/');
        std::vector<std::string> pieces;
        size_t i = 0;
        for (;;) {
            size_t slash = pattern.find('/', i);
            pieces.push_back(pattern.substr(i, slash == std::string::npos ? std::string::npos : slash - i));
            if (slash == std::string::npos) break;
            i = slash + 1;
        }
        std::vector<std::string> prefixes{(!pattern.empty() && pattern[0] == '/') ? std::string("/") : std::string()};
        for (size_t k = 0; k < pieces.size(); k++) {
            const std::string& piece = pieces[k];
            if (piece.empty()) continue;
            const bool last = k + 1 == pieces.size();
            const bool wild = piece.find_first_of("*?[") != std::string::npos;
            std::vector<std::string> next;
            for (const std::string& prefix : prefixes) {
                if (!wild) {
                    std::string joined = join(prefix, piece);
                    if (exists_followed(joined, false)) next.push_back(std::move(joined));
                    continue;
                }
                auto names = list_directory(prefix.empty() ? std::string(".") : prefix);
                if (!names) continue;
                for (const std::string& name : *names) {
                    if (!glob_dir_matches(piece, name)) continue;
                    std::string joined = join(prefix, name);
                    if (last || exists_followed(joined, true)) next.push_back(std::move(joined));
                }
            }
            prefixes = std::move(next);
            if (prefixes.empty()) break;
        }
        const bool only_dirs = (flags & GLOB_ONLYDIR) || (flags & GLOB_ONLYDIR_ALT);
        const bool mark = (flags & GLOB_MARK) != 0;
        // One pattern's walk never meets a path twice (distinct prefixes,
        // distinct names); only the patterns of a brace expansion can.
        const bool dedupe = patterns.size() > 1;
        for (std::string& path : prefixes) {
            if (only_dirs || mark) {
                const bool is_dir = exists_followed(path, true);
                if (only_dirs && !is_dir) continue;
                if (mark && is_dir) path += '/';
            }
            if (!dedupe || seen.insert(path).second) result.push_back(std::move(path));
        }
    }
    return result;
}

Pval fn_glob(Pval pattern, Pval flags) {
    std::string p = path_text(pattern);
    if (refused_with_warning(p, sandbox::Access::Read)) return value::list_from_values({});
    int64_t f = (value::is_nullish(flags) || type_code(flags) == TAVUN_T_ARRAY) ? 0 : value::to_int(flags);
    std::vector<std::string> paths = glob_paths(p, f);
    std::vector<Pval> values;
    values.reserve(paths.size());
    ListingFilter filter;
    for (std::string& path : paths) {
        if (!filter.visible(path)) continue;
        values.push_back(value::from_string(std::move(path)));
    }
    return value::list_from_values(std::move(values));
}

}  // namespace tavun::stdlib_io
