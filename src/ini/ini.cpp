// The ini defaults and the script thread's override list.
#include "ini/ini.h"

#include <utility>
#include <vector>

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

using Overrides = std::vector<std::pair<std::string, std::string>>;

// The script thread's: a fiber reads and sets the overrides of the thread
// that runs it.
const support::ScriptLocal<Overrides> OVERRIDES;

Overrides& overrides() { return *OVERRIDES; }

}  // namespace

std::optional<std::string> ini_lookup(std::string_view name) {
    for (const auto& [n, v] : overrides())
        if (n == name) return v;
    for (const Default& d : DEFAULTS)
        if (name == d.name) return std::string(d.value);
    return std::nullopt;
}

std::optional<std::string> ini_set(std::string_view name, std::string_view value) {
    std::optional<std::string> old = ini_lookup(name);
    if (name == "date.timezone" && !value.empty()) datetime::set_default_timezone(value);
    Overrides& list = overrides();
    for (auto& entry : list) {
        if (entry.first == name) {
            entry.second.assign(value);
            return old;
        }
    }
    // The bound holds unknown names back only: every built-in setting can
    // always be overridden, so the list never exceeds the bound plus the
    // table. A refused unknown name had no value, so the answer stays none.
    if (list.size() >= INI_MAX_OVERRIDES && !old) return std::nullopt;
    list.emplace_back(std::string(name), std::string(value));
    return old;
}

void ini_reset() { Overrides().swap(overrides()); }

size_t ini_override_count() { return overrides().size(); }

}  // namespace tavun::ini
