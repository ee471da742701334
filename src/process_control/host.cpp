// The environment and host facts (see host.h).
#include "process_control/host.h"

#include "applet/applet.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <optional>

#include "errors/errors.h"
#include "gc/native_borrow.h"
#include "process_control/host_name.h"
#include "support/env.h"
#include "support/processors.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/pval.h"
#include "value/utf8.h"

namespace tavun::process_control {

// A missing or null name returns the whole environment as an array; otherwise the result is the
// value as a string, or false.
Pval getenv(Pval name) {
    if (value::is_nullish(name)) {
        std::vector<std::pair<std::string, std::string>> all = support::env_all_assignments();
        return gc::with_native_borrow([&] {
            TavunArray a = TavunArray::with_capacity(all.size());
            for (const auto& [k, v] : all) a.set(value::from_str(k), value::from_str(v));
            return value::from_array(a);
        });
    }
    std::string key = value::to_string_lossy(name);
    // The lookup takes a C string, so a name like "PATH", NUL, "x" would be cut and answered with
    // the value of PATH.
    if (key.find('\0') != std::string::npos) return value::boolean(false);
    std::optional<std::string> v = support::env_get(key.c_str());
    // A value that is not valid UTF-8 is answered with false, the same as a variable that is not
    // set.
    if (!v || !value::utf8::is_valid(*v)) return value::boolean(false);
    return value::from_string(std::move(*v));
}

Pval putenv(Pval setting) {
    std::string text = value::to_string_lossy(setting);
    size_t eq = text.find('=');
    // Only the first "=" splits: "A=b=c" sets A to "b=c", "A=" sets it to an empty string, and "A"
    // without a sign removes it, since substr then takes the whole text.
    std::string name = text.substr(0, eq);
    // The environment cannot hold an empty name or a NUL byte: refused as
    // PHP refuses an empty name, instead of reporting a change not made.
    bool ok = eq == std::string::npos ? support::env_unset(name) : support::env_set(name, text.substr(eq + 1));
    if (!ok) errors::throw_error("ValueError", "putenv(): Argument #1 ($assignment) must have a valid syntax");
    return value::boolean(true);
}

std::string php_uname(Pval mode) {
    // An absent argument counts as "a". That letter, unknown letters and texts longer than one
    // character all end in the combined line at the bottom.
    std::string m = type_code(mode) == TAVUN_T_ABSENT ? std::string("a") : value::to_string_lossy(mode);
    if (m.size() == 1) {
        switch (m[0]) {
            case 's': return "Darwin";
            case 'n': return host_name();
            case 'r':
            case 'v': return "";
            case 'm': return "x86_64";
            default: break;
        }
    }
    return "Darwin " + host_name() + " x86_64";
}

std::string current_user() {
    // Being set is what counts: an empty USERNAME is returned as it is and USER is not tried. The
    // system's user database is not asked.
    if (std::optional<std::string> v = support::env_get("USERNAME")) return *v;
    if (std::optional<std::string> v = support::env_get("USER")) return *v;
    return "unknown";
}

int64_t my_inode() {
    char path[PATH_MAX];
    // readlink does not terminate the text, so one byte is held back for the NUL written below.
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return 0;
    path[n] = '\0';
    struct stat st;
    // The inode is that of the executable file the process runs. Any failure gives 0 instead of an
    // error.
    if (::stat(path, &st) != 0) return 0;
    return static_cast<int64_t>(st.st_ino);
}

int64_t process_elapsed_micros() {
    // The start instant is set by the first call, which therefore returns about 0; later calls
    // count real elapsed time from there, not processor time.
    static const auto start = std::chrono::steady_clock::now();
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
}

Pval getrusage() {
    int64_t us = process_elapsed_micros();
    return gc::with_native_borrow([&] {
        static const char* const KEYS[] = {
            "ru_oublock", "ru_inblock", "ru_msgsnd",        "ru_msgrcv",       "ru_maxrss",        "ru_ixrss",
            "ru_idrss",   "ru_minflt",  "ru_majflt",        "ru_nsignals",     "ru_nvcsw",         "ru_nivcsw",
            "ru_nswap",   "ru_utime.tv_usec", "ru_utime.tv_sec", "ru_stime.tv_usec", "ru_stime.tv_sec",
        };
        TavunArray a = TavunArray::with_capacity(17);
        for (const char* k : KEYS) {
            std::string_view key(k);
            // Every key starts at 0 and only the two user-time entries get a value: 2345678 us
            // gives tv_sec 2 and tv_usec 345678.
            int64_t v = 0;
            if (key == "ru_utime.tv_usec") v = us % 1000000;
            if (key == "ru_utime.tv_sec") v = us / 1000000;
            a.set(value::from_str(key), value::integer(v));
        }
        return value::from_array(a);
    });
}

const char* host_php_os(bool family) {
    // The family flag changes the answer for Windows alone. The results are string literals, so
    // the pointers stay valid after os is gone.
    std::string os = applet::host_os();
    if (os == "ios" || os == "macos") return "Darwin";
    if (os == "linux" || os == "android") return "Linux";
    if (os == "windows") return family ? "Windows" : "WINNT";
    return "Unknown";
}

int64_t cpu_count() { return static_cast<int64_t>(support::usable_processors()); }

// Microseconds since the Unix epoch by the system clock (the wall clock, not
// a monotonic one); 0 while the clock stands before the epoch.
int64_t monotonic_micros() {
    const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    return us < 0 ? 0 : us;
}

}  // namespace tavun::process_control
