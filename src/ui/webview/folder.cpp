#include "ui/webview/folder.h"

#include <cctype>
#include <filesystem>
#include <system_error>

#include "sandbox/sandbox.h"

namespace tavun::ui::webview::folder {

namespace fs = std::filesystem;

namespace {
int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> percent_decode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size()) return std::nullopt;
        int h = hex(s[i + 1]);
        int l = hex(s[i + 2]);
        if (h < 0 || l < 0) return std::nullopt;
        out += static_cast<char>(h * 16 + l);
        i += 2;
    }
    return out;
}

// Whether `inner` is `root` or lies below it, component by component.
bool within(const fs::path& root, const fs::path& inner) {
    auto r = root.begin(), i = inner.begin();
    for (; r != root.end(); ++r, ++i) {
        if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator
        if (i == inner.end() || *r != *i) return false;
    }
    return true;
}
}  // namespace

std::variant<std::string, Refusal> resolve(const std::string& dir, std::string_view request_path) {
    std::optional<std::string> decoded = percent_decode(request_path);
    if (!decoded) return Refusal{404, "bad path"};
    const std::string& p = *decoded;
    if (p.find('\0') != std::string::npos || p.find('\\') != std::string::npos) return Refusal{403, "bad path"};
    fs::path rel;
    size_t start = 0;
    while (start <= p.size()) {
        size_t end = p.find('/', start);
        if (end == std::string::npos) end = p.size();
        std::string part = p.substr(start, end - start);
        if (part == "..") return Refusal{403, "path leaves the folder"};
        if (!part.empty() && part != ".") rel /= part;
        start = end + 1;
    }
    std::error_code ec;
    fs::path root = fs::canonical(dir, ec);
    if (ec || !fs::is_directory(root, ec)) return Refusal{404, "folder not found"};
    fs::path target = root / rel;
    if (rel.empty() || fs::is_directory(target, ec)) target /= "index.html";
    fs::path real = fs::canonical(target, ec);
    if (ec) return Refusal{404, "not found"};
    if (!within(root, real)) return Refusal{403, "path leaves the folder"};
    if (!fs::is_regular_file(real, ec)) return Refusal{404, "not found"};
    if (std::optional<std::string> refused = sandbox::check_access(real.string(), false))
        return Refusal{403, *refused};
    return real.string();
}

std::string mime_type(std::string_view path) {
    static const std::pair<const char*, const char*> table[] = {
        {".html", "text/html"},       {".htm", "text/html"},         {".js", "text/javascript"},
        {".mjs", "text/javascript"},  {".css", "text/css"},          {".json", "application/json"},
        {".png", "image/png"},        {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},        {".svg", "image/svg+xml"},     {".webp", "image/webp"},
        {".wasm", "application/wasm"}, {".txt", "text/plain"},       {".woff2", "font/woff2"},
        {".mp3", "audio/mpeg"},       {".mp4", "video/mp4"},         {".ico", "image/x-icon"},
    };
    size_t dot = path.rfind('.');
    if (dot != std::string_view::npos) {
        std::string ext;
        for (char c : path.substr(dot)) ext += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (auto [e, m] : table)
            if (ext == e) return m;
    }
    return "application/octet-stream";
}

}  // namespace tavun::ui::webview::folder
