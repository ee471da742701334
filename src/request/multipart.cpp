// Multipart form bodies: plain fields for $_POST, file parts stored in
// temporary files for $_FILES, and the two upload built-ins.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "datetime/datetime.h"
#include "diag/diag.h"
#include "errors/errors.h"
#include "request/request.h"
#include "sandbox/sandbox.h"
#include "stdlib_io/files.h"
#include "support/ascii.h"
#include "support/two_way.h"
#include "support/work_count.h"
#include "value/convert.h"
#include "value/utf8.h"
#include "support/write_all.h"

namespace tavun::request {

namespace {

std::string_view trim(std::string_view s) { return value::utf8::trim_white_space(s); }

std::string_view strip_quotes(std::string_view s) {
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    return s;
}

// The pieces of a header line split at ";" outside double quotes, so that a
// quoted file name may hold a semicolon.
std::vector<std::string_view> parameters(std::string_view line) {
    std::vector<std::string_view> out;
    bool quoted = false;
    size_t start = 0;
    for (size_t i = 0; i < line.size(); i++) {
        if (line[i] == '"') quoted = !quoted;
        else if (line[i] == ';' && !quoted) {
            out.push_back(trim(line.substr(start, i - start)));
            start = i + 1;
        }
    }
    out.push_back(trim(line.substr(start)));
    return out;
}

bool starts_with_lower(std::string_view line, std::string_view prefix) {
    if (line.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); i++)
        if (support::ascii_lower(line[i]) != prefix[i]) return false;
    return true;
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
    for (std::string_view piece : parameters(content_type)) {
        if (piece.rfind("boundary=", 0) != 0) continue;
        std::string_view b = strip_quotes(piece.substr(9));
        // An empty boundary would make "--" the delimiter, found everywhere.
        if (b.empty()) return std::nullopt;
        return std::string(b);
    }
    return std::nullopt;
}

std::string last_path_segment(std::string_view name) {
    size_t cut = name.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

std::vector<Part> split_multipart(std::string_view body, std::string_view content_type) {
    std::vector<Part> parts;
    std::optional<std::string> boundary = multipart_boundary(content_type);
    if (!boundary) return parts;
    const std::string delimiter = "--" + *boundary;
    // A two-way search: linear in the body however long the boundary (a
    // comparison at every position costs the body times the boundary), and
    // it finds the same delimiters.
    const support::TwoWay search(delimiter);
    uint64_t compared = 0;
    size_t at = search.find(body, 0, compared);
    while (at != std::string_view::npos) {
        size_t start = at + delimiter.size();
        if (body.size() - start >= 2 && body.substr(start, 2) == "--") break;
        if (body.size() - start >= 2 && body.substr(start, 2) == "\r\n") start += 2;
        size_t next = search.find(body, start, compared);
        std::string_view raw = body.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
        if (raw.size() >= 2 && raw.substr(raw.size() - 2) == "\r\n") raw.remove_suffix(2);
        at = next;

        size_t blank = raw.find("\r\n\r\n");
        if (raw.size() < 4 || blank == std::string_view::npos) continue;
        std::string head = value::utf8::lossy(raw.substr(0, blank));
        Part part;
        part.content = raw.substr(blank + 4);
        std::string_view lines = head;
        while (true) {
            size_t eol = lines.find("\r\n");
            std::string_view line = lines.substr(0, eol);
            if (line.size() >= 20 && starts_with_lower(line, "content-disposition:")) {
                for (std::string_view p : parameters(line)) {
                    if (p.rfind("name=", 0) == 0) part.name = std::string(strip_quotes(p.substr(5)));
                    else if (p.rfind("filename=", 0) == 0) part.file_name = std::string(strip_quotes(p.substr(9)));
                }
            } else if (line.size() >= 13 && starts_with_lower(line, "content-type:")) {
                part.content_type = std::string(trim(line.substr(13)));
            }
            if (eol == std::string_view::npos) break;
            lines.remove_prefix(eol + 2);
        }
        if (part.name.empty()) continue;
        parts.push_back(std::move(part));
    }
    support::work::add(support::work::MULTIPART_BYTES, compared);
    return parts;
}

std::string upload_dir() {
    std::string d = stdlib_io::platform_temp_dir();
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    return d;
}

std::optional<std::string> store_upload(std::string_view dir, std::string_view content, std::string& tried) {
    for (int attempt = 0; attempt < 16; attempt++) {
        std::string path;
        try {
            // Six characters as PHP's names have; O_EXCL below makes a name
            // that exists (or a link planted there) another draw.
            path = std::string(dir) + "/php" + random_token(6) + ".tmp";
        } catch (const errors::Raise&) {
            return std::nullopt;  // no random source: no name
        }
        tried = path;
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return std::nullopt;
        }
        bool ok = support::write_all(fd, content) == 0;
        if (::close(fd) != 0) ok = false;
        if (!ok) {
            ::unlink(path.c_str());
            return std::nullopt;
        }
        return path;
    }
    return std::nullopt;
}

Multipart parse_multipart(std::string_view body, std::string_view content_type) {
    Multipart out;
    std::string dir;
    for (Part& p : split_multipart(body, content_type)) {
        if (!p.file_name) {
            out.fields.emplace_back(std::move(p.name), std::string(p.content));
            continue;
        }
        Upload u;
        u.field = std::move(p.name);
        if (p.file_name->empty() && p.content.empty()) {
            u.error = UPLOAD_NO_FILE;
            out.uploads.push_back(std::move(u));
            continue;
        }
        u.client_name = last_path_segment(*p.file_name);
        u.content_type = std::move(p.content_type);
        u.size = static_cast<int64_t>(p.content.size());
        if (dir.empty()) dir = upload_dir();
        std::string tried;
        std::optional<std::string> path = store_upload(dir, p.content, tried);
        u.tmp_path = value::utf8::lossy(path ? *path : tried);
        u.error = path ? UPLOAD_OK : UPLOAD_CANT_WRITE;
        out.uploads.push_back(std::move(u));
    }
    return out;
}

namespace {

bool is_upload_path(std::string_view path) {
    for (const std::string& p : current().upload_paths)
        if (p == path) return true;
    return false;
}

// The mode a file created now takes: 0666 less the process's umask, read
// where the system shows it, since setting the umask to learn it would
// change it for every other thread meanwhile.
mode_t new_file_mode() {
    if (FILE* f = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned mask = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, f)) found = std::sscanf(line, "Umask: %o", &mask) == 1;
        std::fclose(f);
        if (found) return static_cast<mode_t>(0666 & ~mask);
    }
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
}

// Copies the upload open on `in` to `to`, through a descriptor of its own:
// a new file takes the mode of a new file, one that was there keeps its
// own, as php-cli's copy leaves them.
bool copy_file(int in, const std::string& to) {
    int out = sandbox::open_path(to, sandbox::Access::Write, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) return false;
    char buf[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        if (support::write_all(out, buf, static_cast<size_t>(n)) != 0) {
            ok = false;
            break;
        }
    }
    if (::close(out) != 0) ok = false;
    return ok;
}

}  // namespace

Pval is_uploaded_file_value(Pval path) { return value::boolean(is_upload_path(value::to_string_lossy(path))); }

Pval move_uploaded_file_value(Pval from_value, Pval to_value) {
    std::string from = value::to_string_lossy(from_value);
    if (!is_upload_path(from)) return value::boolean(false);
    std::string to = value::to_string_lossy(to_value);
    if (std::optional<std::string> refusal = sandbox::check_access(to, true)) {
        diag::warning(*refusal);
        return value::boolean(false);
    }
    // The temporary file is 0600, for no other user to read it; the moved
    // file takes the mode of a new file, as php-cli's does, so that a front
    // web server or a group can read what a script stored. A rename keeps
    // the upload's inode, whose mode is set through a descriptor opened on
    // it before it moves: the new name could by then be a link another
    // process put there. It moves into the directory the sandbox walked, so
    // a link swapped in after the check is never followed.
    sandbox::Place at = sandbox::place(to, sandbox::Access::Write, sandbox::Final::Entry);
    if (at.refused()) {
        diag::warning(*at.refused());
        return value::boolean(false);
    }
    const int upload = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    bool moved = false;
    if (upload >= 0) {
        if (at && ::renameat(AT_FDCWD, from.c_str(), at.dir(), at.name()) == 0) {
            moved = true;
            // Moved: a mode that cannot be set leaves the file's as it was.
            (void)::fchmod(upload, new_file_mode());
        } else if (copy_file(upload, to)) {
            moved = ::unlink(from.c_str()) == 0;
        }
        ::close(upload);
    }
    if (!moved) {
        diag::warning("move_uploaded_file(" + to + "): Failed to open stream: Permission denied");
        return value::boolean(false);
    }
    forget_upload_path(from);
    return value::boolean(true);
}

}  // namespace tavun::request
