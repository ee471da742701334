// The script side of the EXIF reader: the file read, the warnings reported
// through diag, and the result array built from the parsed sections.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "diag/diag.h"
#include "errors/errors.h"
#include "exif/exif.h"
#include "stdlib_io/files.h"
#include "storage/replace_file.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"
#include "value/utf8.h"

namespace tavun::exif {

namespace {

Pval scalar_or_list(const Value& v) {
    // No component at all (a count of 0) is null, as php-cli gives it.
    auto list = [](size_t n, auto&& make) {
        if (n == 0) return value::null();
        if (n == 1) return make(0);
        TavunArray a = TavunArray::with_capacity(n);
        for (size_t k = 0; k < n; k++) a.push(make(k));
        return value::from_array(a);
    };
    switch (v.kind) {
        case Value::None: return value::null();
        case Value::Bytes: return value::from_str(v.bytes);
        case Value::Ints: return list(v.ints.size(), [&](size_t k) { return value::integer(v.ints[k]); });
        case Value::Texts: return list(v.texts.size(), [&](size_t k) { return value::from_str(v.texts[k]); });
        case Value::Floats: return list(v.floats.size(), [&](size_t k) { return value::floating(v.floats[k]); });
    }
    return value::null();
}

bool required_found(const Parsed& p, const std::string& required) {
    std::string wrapped = "," + required + ",";
    for (char& c : wrapped)
        if (c == ' ') c = ',';
    bool any_required = false;
    for (int s = 0; s < SECTION_COUNT; s++) {
        std::string key = std::string(",") + section_name(s) + ",";
        if (wrapped.find(key) == std::string::npos) continue;
        any_required = true;
        if (p.found & (1u << s)) return true;
    }
    return !any_required;
}

}  // namespace

Pval to_value(const Parsed& p, const Options& o) {
    if (!p.ok) return value::boolean(false);
    if (o.required_sections && !required_found(p, *o.required_sections)) return value::boolean(false);
    static const struct {
        int section;
        bool always_sub;
    } ORDER[] = {{SECTION_FILE, false},    {SECTION_COMPUTED, true},  {SECTION_ANY_TAG, false},
                 {SECTION_IFD0, false},    {SECTION_THUMBNAIL, true}, {SECTION_COMMENT, true},
                 {SECTION_EXIF, false},    {SECTION_GPS, false},      {SECTION_INTEROP, false},
                 {SECTION_FPIX, false},    {SECTION_APP12, false},    {SECTION_WINXP, false},
                 {SECTION_MAKERNOTE, false}};
    TavunArray result = TavunArray::with_capacity(16);
    for (const auto& [s, always_sub] : ORDER) {
        const std::vector<Entry>& entries = p.sections[s];
        if (entries.empty()) continue;
        bool sub = always_sub || o.as_arrays;
        TavunArray inner = TavunArray::with_capacity(sub ? entries.size() : 0);
        TavunArray& target = sub ? inner : result;
        int64_t index = 0;
        for (const Entry& e : entries) {
            if (s == SECTION_COMMENT && e.value.kind != Value::None)
                target.set(value::integer(index++), scalar_or_list(e.value));
            else
                target.set(value::from_str(e.name), scalar_or_list(e.value));
        }
        if (sub) result.set(value::from_str(section_name(s)), value::from_array(inner));
    }
    return value::from_array(result);
}

Pval read_data(std::string_view path, const Options& o) {
    std::string p(path);
    // The sandbox judges the path before anything about it is looked at.
    if (stdlib_io::refused_with_warning(p, sandbox::Access::Read)) return value::boolean(false);
    // Opened through the place the sandbox walked (a link swapped in after
    // the check is never followed), non-blocking so that a FIFO does not
    // hold the call; what was opened is what is looked at.
    std::optional<std::string> refused;
    const int fd = sandbox::open_path(p, sandbox::Access::Read, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0, &refused);
    if (refused) {
        diag::warning(*refused);
        return value::boolean(false);
    }
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        if (fd >= 0) ::close(fd);
        diag::warning("exif_read_data(): Unable to open file");
        return value::boolean(false);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        diag::warning("exif_read_data(): Not a file");
        return value::boolean(false);
    }
    int err = 0;
    std::optional<std::string> read = storage::read_whole_fd(fd, err);
    if (!read) {
        diag::warning("exif_read_data(): Unable to open file");
        return value::boolean(false);
    }
    std::string bytes = std::move(*read);
    size_t slash = p.rfind('/');
    std::string name = value::utf8::lossy(slash == std::string::npos ? std::string_view(p) : std::string_view(p).substr(slash + 1));
    Parsed parsed = parse(bytes, name, static_cast<int64_t>(st.st_mtime), o);
    for (const std::string& w : parsed.warnings) diag::warning(w);
    return to_value(parsed, o);
}

Pval read_data_value(Pval file, Pval required_sections, Pval as_arrays, Pval read_thumbnail) {
    std::string path = value::string_arg(file);
    if (path.empty()) errors::throw_error("ValueError", "exif_read_data(): Argument #1 ($file) cannot be empty");
    // A path is handed to the file system as a C string: an embedded zero
    // byte would name another file, so it is refused as PHP refuses it.
    if (path.find('\0') != std::string::npos)
        errors::throw_error("ValueError", "exif_read_data(): Argument #1 ($file) must not contain any null bytes");
    Options o;
    uint32_t t = type_code(required_sections);
    if (t != TAVUN_T_ABSENT && t != TAVUN_T_NULL) o.required_sections = value::string_arg(required_sections);
    o.as_arrays = value::is_truthy(as_arrays);
    o.read_thumbnail = value::is_truthy(read_thumbnail);
    return read_data(path, o);
}

}  // namespace tavun::exif
