// Small helpers of the inspection suite to run the outside tools it checks
// against (xmllint, python3, curl): under CI a missing tool fails the test.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace oracle {

inline bool have(const std::string& tool) {
    std::string cmd = "command -v " + tool + " > /dev/null 2>&1";
    bool found = std::system(cmd.c_str()) == 0;
    if (!found && std::getenv("CI")) ADD_FAILURE() << tool << " is missing";
    return found;
}

inline int run(const std::string& cmd) {
    int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Standard output of a command.
inline std::string output(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

inline std::string temp_prefix() {
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/tavun-ui-inspect-" + std::to_string(getpid()) + "-";
}

// The suite's temporary files go when the process ends.
struct TempCleanup {
    ~TempCleanup() { (void)std::system(("rm -rf " + temp_prefix() + "*").c_str()); }
};
inline TempCleanup temp_cleanup;

inline std::string temp_path(const std::string& name) { return temp_prefix() + name; }

inline std::string python(const std::string& script, const std::string& arg) {
    std::string path = temp_path("script.py");
    {
        std::ofstream f(path);
        f << script;
    }
    return output("python3 " + path + " " + arg);
}

}  // namespace oracle
