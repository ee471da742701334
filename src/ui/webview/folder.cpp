#include "ui/webview/folder.h"

#include <filesystem>
#include <fstream>
#include <iterator>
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

std::optional<std::string> scheme_url(const std::vector<Mapping>& maps, std::string_view url) {
    std::optional<Match> m = match(maps, url);
    if (!m) return std::nullopt;
    return std::string(SCHEME) + "://" + m->mapping->host + "/" + std::string(m->rest);
}

std::string reported_url(const std::vector<Mapping>& maps, std::string_view url) {
    if (url.starts_with("file://")) {
        std::string_view path = url.substr(7);
        for (const Mapping& m : maps) {
            if (!path.starts_with(m.root)) continue;
            std::string_view rest = path.substr(m.root.size());
            while (rest.starts_with('/')) rest.remove_prefix(1);
            return "https://" + m.host + "/" + std::string(rest);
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

const Mapping* serving_mapping(const std::vector<Mapping>& maps, std::string_view host, bool any) {
    for (const Mapping& m : maps)
        if ((any || m.isolated) && support::ascii_iequals(m.host, host)) return &m;
    return nullptr;
}

std::optional<std::string> confined_path(const std::string& root, std::string_view rel) {
    if (rel.starts_with('/') || rel.find('\\') != std::string_view::npos || rel.find('\0') != std::string_view::npos)
        return std::nullopt;
    for (size_t start = 0;;) {
        size_t end = rel.find('/', start);
        std::string_view part = rel.substr(start, end == std::string_view::npos ? end : end - start);
        if (part.empty() || part == "." || part == "..") return std::nullopt;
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
        if (byte == '.' || byte == '/' || byte == '\\' || byte == 0) return std::nullopt;
    }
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
    std::optional<std::string> real = confined_path(root, rel);
    std::error_code ec;
    if (!real || !fs::is_regular_file(*real, ec)) return std::nullopt;
    std::ifstream in(*real, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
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
