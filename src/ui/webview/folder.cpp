#include "ui/webview/folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <deque>
#include <filesystem>
#include <system_error>

#include "sandbox/sandbox.h"
#include "support/ascii.h"
#include "value/utf8.h"

namespace tavun::ui::webview::folder {

namespace fs = std::filesystem;

namespace {

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%" and two hex digits become that byte; any other "%" stays.
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int h = hex(s[i + 1]), l = hex(s[i + 2]);
            if (h >= 0 && l >= 0) {
                out += static_cast<char>(h * 16 + l);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// The mapping and the rest of the address after "https://host" or
// "http://host", when the address is one of the mapping's.
struct Match {
    const Mapping* mapping;
    std::string_view rest;
};
std::optional<Match> match(const std::vector<Mapping>& maps, std::string_view url) {
    for (const Mapping& m : maps)
        for (std::string_view scheme : {"https://", "http://"}) {
            if (!url.starts_with(scheme) || !url.substr(scheme.size()).starts_with(m.host)) continue;
            const size_t end = scheme.size() + m.host.size();
            if (end != url.size() && url[end] != '/' && url[end] != '?') continue;
            std::string_view rest = url.substr(end);
            while (rest.starts_with('/')) rest.remove_prefix(1);
            return Match{&m, rest};
        }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> map(std::vector<Mapping>& maps, const std::string& host, const std::string& dir,
                               bool isolated) {
    std::error_code ec;
    fs::path root = fs::canonical(dir, ec);
    if (ec) return dir + ": " + ec.message() + " (os error " + std::to_string(ec.value()) + ")";
    clear(maps, host);
    maps.push_back({host, value::utf8::lossy(root.string()), isolated});
    return std::nullopt;
}

void clear(std::vector<Mapping>& maps, std::string_view host) {
    std::erase_if(maps, [&](const Mapping& m) { return support::ascii_iequals(m.host, host); });
}

std::optional<Target> resolve_mapped_url(const std::vector<Mapping>& maps, std::string_view url) {
    std::optional<Match> m = match(maps, url);
    if (!m) return std::nullopt;
    Target t;
    t.url = std::string(SCHEME) + "://" + m->mapping->host + "/" + std::string(m->rest);
    if (m->mapping->isolated) return t;
    std::string_view rest = m->rest.substr(0, m->rest.find_first_of("?#"));
    while (rest.starts_with('/')) rest.remove_prefix(1);
    // A path the folder rule refuses loads the scheme address instead, whose
    // request the scheme refuses as well: the page fails as "not served".
    std::optional<std::string> real =
        confined_path(m->mapping->root, rest.empty() ? std::string_view("index.html") : rest);
    if (!real) return t;
    t.url.clear();
    t.file = true;
    t.path = std::move(*real);
    t.root = m->mapping->root;
    return t;
}

std::string reported_url(const std::vector<Mapping>& maps, std::string_view url) {
    if (url.starts_with("file://")) {
        // The hosts load a file as a URL whose path is percent-encoded (a
        // space, a non-ASCII byte or a "%" of the name escaped); the roots
        // are plain paths, so the path is decoded before it is compared,
        // and it lies in a root only by whole components.
        std::string_view encoded = url.substr(7);
        const size_t tail = encoded.find_first_of("?#");
        const std::string path = percent_decode(encoded.substr(0, tail));
        const std::string_view suffix = tail == std::string_view::npos ? std::string_view() : encoded.substr(tail);
        for (const Mapping& m : maps) {
            if (!path.starts_with(m.root)) continue;
            std::string_view rest = std::string_view(path).substr(m.root.size());
            if (!rest.empty() && rest.front() != '/' && !m.root.ends_with('/')) continue;
            while (rest.starts_with('/')) rest.remove_prefix(1);
            return "https://" + m.host + "/" + std::string(rest) + std::string(suffix);
        }
        return std::string(url);
    }
    const std::string scheme = std::string(SCHEME) + "://";
    if (url.starts_with(scheme)) return "https://" + std::string(url.substr(scheme.size()));
    return std::string(url);
}

SchemeRequest split_scheme_url(std::string_view url) {
    const std::string scheme = std::string(SCHEME) + "://";
    if (!url.starts_with(scheme)) return {};
    std::string_view rest = url.substr(scheme.size());
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return {std::string(rest), {}};
    return {std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
}

const Mapping* serving_mapping(const std::vector<Mapping>& maps, std::string_view host) {
    for (const Mapping& m : maps)
        if (m.isolated && support::ascii_iequals(m.host, host)) return &m;
    return nullptr;
}

namespace {

// The spelling rule of the header: no leading "/", backslash, NUL, empty,
// "." or ".." component, nor an escape that a later decoding could turn
// into one of those.
bool spelled_inside(std::string_view rel) {
    if (rel.starts_with('/') || rel.find('\\') != std::string_view::npos || rel.find('\0') != std::string_view::npos)
        return false;
    for (size_t start = 0;;) {
        size_t end = rel.find('/', start);
        std::string_view part = rel.substr(start, end == std::string_view::npos ? end : end - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // An escape of a dot, a slash, a backslash or a NUL is what a later
    // decoding (the engine's reading of a file URL) could turn into one of
    // the refusals above.
    for (size_t i = 0; i + 2 < rel.size(); ++i) {
        if (rel[i] != '%') continue;
        const int h = hex(rel[i + 1]), l = hex(rel[i + 2]);
        if (h < 0 || l < 0) continue;
        const int byte = h * 16 + l;
        if (byte == '.' || byte == '/' || byte == '\\' || byte == 0) return false;
    }
    return true;
}

// Appends the components of a path to the front of `todo`, in order.
void push_front_components(std::deque<std::string>& todo, std::string_view path) {
    std::vector<std::string> parts;
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) parts.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_front(std::move(*it));
}

// The descriptors of the folders walked so far, the folder itself first,
// with their names below it.
struct Walk {
    std::vector<int> fds;
    std::vector<std::string> names;
    ~Walk() {
        for (int fd : fds) ::close(fd);
    }
    void pop() {
        ::close(fds.back());
        fds.pop_back();
        names.pop_back();
    }
};

// A chain of links longer than this is refused, as the system refuses one.
constexpr int MAX_LINKS = 40;

// Opens the regular file `rel` names under the canonical folder `base` by
// descriptor, one component at a time from the folder before it and never
// following a link by name: a link's text is read and walked in its turn
// (an absolute one from the folder when it names a path inside it, ".."
// never above the folder). What is opened is therefore what was checked,
// whatever the folder's writers change meanwhile: a component flipped
// between a folder and a link out of it yields that folder's file or a
// refusal, never the file outside. Gives the descriptor (-1 when refused)
// and in `real` the file's real path.
int open_beneath(const std::string& base, std::string_view rel, std::string& real) {
    Walk walk;
    const int top = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) return -1;
    walk.fds.push_back(top);
    walk.names.emplace_back();
    std::deque<std::string> todo;
    push_front_components(todo, rel);
    int links = 0;
    while (!todo.empty()) {
        const std::string name = std::move(todo.front());
        todo.pop_front();
        if (name == ".") continue;
        if (name == "..") {
            if (walk.fds.size() == 1) return -1;
            walk.pop();
            continue;
        }
        const bool last = todo.empty();
        const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK : O_DIRECTORY);
        const int fd = ::openat(walk.fds.back(), name.c_str(), flags);
        if (fd >= 0) {
            walk.fds.push_back(fd);
            walk.names.push_back(name);
            continue;
        }
        // A link: O_NOFOLLOW refuses it (ELOOP; EMLINK on some systems;
        // ENOTDIR where a folder was asked for). readlinkat tells a link
        // from a file that is no folder.
        if (errno != ELOOP && errno != EMLINK && errno != ENOTDIR) return -1;
        if (++links > MAX_LINKS) return -1;
        std::string target(4096, '\0');
        const ssize_t n = ::readlinkat(walk.fds.back(), name.c_str(), target.data(), target.size());
        if (n <= 0 || static_cast<size_t>(n) >= target.size()) return -1;
        target.resize(static_cast<size_t>(n));
        if (target.front() == '/') {
            // Absolute: it must name a path inside the folder by whole
            // components, walked again from the folder.
            if (!sandbox::path_within(target, base)) return -1;
            while (walk.fds.size() > 1) walk.pop();
            push_front_components(todo, std::string_view(target).substr(std::min(target.size(), base.size())));
        } else {
            push_front_components(todo, target);
        }
    }
    if (walk.fds.size() == 1) return -1;  // the folder itself
    struct stat st;
    if (::fstat(walk.fds.back(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    real = base;
    for (size_t i = 1; i < walk.names.size(); i++) real += "/" + walk.names[i];
    const int fd = walk.fds.back();
    walk.fds.pop_back();
    walk.names.pop_back();
    return fd;
}

}  // namespace

std::optional<std::string> confined_path(const std::string& root, std::string_view rel) {
    if (!spelled_inside(rel)) return std::nullopt;
    // Links are resolved (a missing end is taken as it stands), and the
    // result must stay inside the folder and be readable under the sandbox
    // (see the header).
    std::error_code ec;
    const fs::path base = fs::canonical(root, ec);
    if (ec) return std::nullopt;
    const fs::path real = fs::weakly_canonical(base / std::string(rel), ec);
    if (ec || !sandbox::path_within(real.string(), base.string())) return std::nullopt;
    if (sandbox::check_access(real.string(), sandbox::Access::Read)) return std::nullopt;
    return real.string();
}

std::optional<File> mapped_file(const std::string& root, std::string_view request) {
    const std::string path = value::utf8::lossy(percent_decode(request.substr(0, request.find_first_of("?#"))));
    const std::string rel = path.empty() ? "index.html" : path;
    if (!spelled_inside(rel)) return std::nullopt;
    std::error_code ec;
    const fs::path base = fs::canonical(root, ec);
    if (ec) return std::nullopt;
    // The file served is the one the walk opened (see open_beneath), not
    // one opened again by its name.
    std::string real;
    const int fd = open_beneath(base.string(), rel, real);
    if (fd < 0) return std::nullopt;
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } close_fd{fd};
    if (sandbox::check_access(real, sandbox::Access::Read)) return std::nullopt;
    std::string bytes;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    return File{mime_type(rel), std::move(bytes)};
}

std::string mime_type(std::string_view rel) {
    static const std::pair<const char*, const char*> TABLE[] = {
        {"html", "text/html; charset=utf-8"}, {"js", "text/javascript"}, {"json", "application/json"},
        {"wasm", "application/wasm"},         {"png", "image/png"},      {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},               {"svg", "image/svg+xml"},  {"txt", "text/plain; charset=utf-8"},
    };
    size_t dot = rel.rfind('.');
    std::string_view ext = dot == std::string_view::npos ? rel : rel.substr(dot + 1);
    for (auto [e, type] : TABLE)
        if (support::ascii_iequals(ext, e)) return type;
    return "application/octet-stream";
}

}  // namespace tavun::ui::webview::folder
