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

std::optional<uint64_t> parse_count(const char* text) {
    if (!text) return std::nullopt;
    const char* p = text;
    if (*p == '+') p++;
    if (!*p) return std::nullopt;
    uint64_t v = 0;
    for (; *p; p++) {
        if (*p < '0' || *p > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(*p - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

namespace {

// The last copy env_assignments made, with the environment's entries it was
// made from (their addresses). setenv and putenv put a new entry in place of
// a changed one and unsetenv moves the ones after it, so while the
// environment lists the same entries the copy stands (a string handed to
// the C library's putenv and then changed in place would not be seen; the
// runtime's putenv goes through setenv). Guarded by env_mutex().
struct Snapshot {
    std::vector<const char*> entries;
    std::shared_ptr<const Assignments> copy;
};

Snapshot& snapshot() {
    static Snapshot s;
    return s;
}

}  // namespace

std::shared_ptr<const Assignments> env_assignments() {
    std::lock_guard<std::mutex> lock(env_mutex());
    Snapshot& s = snapshot();
    size_t n = 0;
    bool same = s.copy != nullptr;
    for (char** p = environ; p && *p; p++, n++)
        if (same && (n >= s.entries.size() || s.entries[n] != *p)) same = false;
    if (same && n == s.entries.size()) return s.copy;
    auto copy = std::make_shared<Assignments>();
    s.entries.clear();
    for (char** p = environ; p && *p; p++) {
        s.entries.push_back(*p);
        const char* eq = std::strchr(*p, '=');
        if (eq) copy->emplace_back(std::string(*p, static_cast<size_t>(eq - *p)), std::string(eq + 1));
    }
    s.copy = std::move(copy);
    return s.copy;
}

std::vector<std::pair<std::string, std::string>> env_all_assignments() { return *env_assignments(); }

}  // namespace tavun::support
