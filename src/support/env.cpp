// The process environment under one lock (see env.h).
#include "support/env.h"

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace tavun::support {

std::mutex& env_mutex() {
    static std::mutex m;
    return m;
}

std::optional<std::string> env_get(const char* name) {
    std::lock_guard<std::mutex> lock(env_mutex());
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

static bool valid_name(const std::string& name) {
    return !name.empty() && name.find('=') == std::string::npos && name.find('\0') == std::string::npos;
}

bool env_set(const std::string& name, const std::string& value) {
    if (!valid_name(name) || value.find('\0') != std::string::npos) return false;
    std::lock_guard<std::mutex> lock(env_mutex());
    return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

bool env_unset(const std::string& name) {
    if (!valid_name(name)) return false;
    std::lock_guard<std::mutex> lock(env_mutex());
    return ::unsetenv(name.c_str()) == 0;
}

std::vector<std::pair<std::string, std::string>> env_all_assignments() {
    std::vector<std::pair<std::string, std::string>> out;
    std::lock_guard<std::mutex> lock(env_mutex());
    for (char** p = environ; p && *p; p++) {
        const char* eq = std::strchr(*p, '=');
        if (eq) out.emplace_back(std::string(*p, static_cast<size_t>(eq - *p)), std::string(eq + 1));
    }
    return out;
}

}  // namespace tavun::support
