// support/env: the process environment behind one process-wide lock.
//
// setenv and unsetenv may move or free the strings a concurrent getenv is
// reading, so every read and change of the environment the runtime makes -
// putenv and getenv, its own configuration readers, and starting a child
// (which copies the environment) - goes through this lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavun::support {

std::mutex& env_mutex();

// A copy of the variable's value, or nothing when it is not set.
std::optional<std::string> env_get(const char* name);
// A setting's decimal: an optional "+" and digits that fit in 64 bits;
// none otherwise (null, empty, a sign, other bytes, overflow).
std::optional<uint64_t> parse_count(const char* text);
// False when the name is empty or holds "=" or NUL, or the value holds NUL
// (the environment cannot hold them); nothing changes then.
bool env_set(const std::string& name, const std::string& value);
bool env_unset(const std::string& name);
// Every variable as (name, value), in the order the environment lists
// them; entries without "=" are not variables and are left out.
std::vector<std::pair<std::string, std::string>> env_all_assignments();
// The same, shared and kept: while the environment holds the same entries
// the same copy comes back, with no string copied again (what building
// $_ENV for every request asks).
using Assignments = std::vector<std::pair<std::string, std::string>>;
std::shared_ptr<const Assignments> env_assignments();

}  // namespace tavun::support
