// process_control/process: process_run and process_spawn read one request
// record (`ProcessSpec`, `parse_spec`); process_run runs the program
// directly (no shell) in a session of its own with three pipes, a time-out
// and an output limit per stream, with the calling thread's mutator parked;
// process_spawn starts a background child that the reaper thread collects.
// None of them throws or warns: every outcome is a result array.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tavun.h"

namespace tavun::process_control {

struct ProcessSpec {
    std::string command;
    std::vector<std::string> args;
    std::string cwd;
    std::string stdout_path;
    std::string stderr_path;
    std::string input;
    std::string cgroup;
    std::string netns;
    std::string rootfs;
    std::map<std::string, std::string> env;
    uint64_t timeout_ms = 30000;
    uint64_t output_limit = 1048576;
    std::map<std::string, std::string> readonly_mounts;
    std::map<std::string, std::string> writable_mounts;
    std::map<std::string, std::string> files;
    uint32_t uid = 0;
    uint32_t gid = 0;
    bool clear_env = false;
};

// The request, or the error text of the whole call.
std::variant<ProcessSpec, std::string> parse_spec(Pval command, Pval args, Pval options);

struct RunOutcome {
    int32_t exit_code = 0;
    std::string out;
    std::string err;
    bool timed_out = false;
    bool truncated = false;
};

// Runs the request to its end; the error text when it could not.
std::variant<RunOutcome, std::string> run_spec(const ProcessSpec& spec);

// Starts the request in the background; its process id or the error text.
std::variant<int64_t, std::string> spawn_spec(const ProcessSpec& spec);

Pval process_run(Pval command, Pval args, Pval options);
Pval process_spawn(Pval command, Pval args, Pval options);
Pval process_info();
Pval process_signal();

// The number of background children the reaper still watches.
size_t watched_children();

}  // namespace tavun::process_control
