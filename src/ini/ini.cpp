// The ini defaults and the script thread's overrides.
#include "ini/ini.h"

#include <map>
#include <utility>

#include "datetime/datetime.h"
#include "support/script_local.h"

namespace tavun::ini {

namespace {

struct Default {
    const char* name;
    const char* value;
};

const Default DEFAULTS[] = {
    {"memory_limit", "128M"},
    {"max_execution_time", "0"},
    {"display_errors", "1"},
    {"error_reporting", "32767"},
    {"date.timezone", "Asia/Shanghai"},
    {"default_charset", "UTF-8"},
    {"upload_max_filesize", "16M"},
    {"post_max_size", "16M"},
    {"max_input_vars", "1000"},
    {"session.gc_maxlifetime", "1440"},
    {"session.name", "PHPSESSID"},
    {"precision", "14"},
    {"serialize_precision", "-1"},
    {"file_uploads", "1"},
    {"allow_url_fopen", "1"},
    // Where fopen and file_get_contents look for a relative name when asked
    // to use the include path; php-cli's default.
    {"include_path", ".:/usr/share/php"},
};

// One value per name, found in logarithmic time however many names a
// request sets; and the default zone as it was before the request first set
// date.timezone, put back with the overrides (the zone is the process's, so
// a request's setting must not reach the next one).
struct Overrides {
    std::map<std::string, std::string, std::less<>> values;
    std::optional<datetime::ZoneRef> zone_before;
};

// The script thread's: a fiber reads and sets the overrides of the thread
// that runs it.
const support::ScriptLocal<Overrides> OVERRIDES;

Overrides& overrides() { return *OVERRIDES; }

}  // namespace

std::optional<std::string> ini_lookup(std::string_view name) {
    const Overrides& o = overrides();
    if (auto it = o.values.find(name); it != o.values.end()) return it->second;
    for (const Default& d : DEFAULTS)
        if (name == d.name) return std::string(d.value);
    return std::nullopt;
}

std::optional<std::string> ini_set(std::string_view name, std::string_view value) {
    std::optional<std::string> old = ini_lookup(name);
    Overrides& o = overrides();
    if (name == "date.timezone" && !value.empty()) {
        datetime::ZoneRef before = datetime::current_zone();
        if (datetime::set_default_timezone(value) && !o.zone_before) o.zone_before = std::move(before);
    }
    if (auto it = o.values.find(name); it != o.values.end())
        it->second.assign(value);
    else
        o.values.emplace(std::string(name), std::string(value));
    return old;
}

void ini_reset() {
    Overrides gone;
    std::swap(gone, overrides());
    if (gone.zone_before) datetime::set_current_zone(std::move(*gone.zone_before));
}

size_t ini_override_count() { return overrides().values.size(); }

}  // namespace tavun::ini
