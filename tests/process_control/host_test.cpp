// getenv and putenv (also from many threads at once), the host facts, the
// PHP_OS names, getrusage's shape and clock, and exit in a child process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "errors/errors.h"
#include "process_control/host.h"
#include "support/child.h"
#include "support/php_oracle.h"
#include "tavun.h"

using namespace tavun;
using namespace oracle;
namespace pc = tavun::process_control;

namespace {

// Runs f and turns a thrown errors::Raise into "Class: message", so one string comparison checks
// both the class and the text. An empty result means that f returned normally; an exception of
// another type passes through.
template <class F>
std::string raised(F&& f) {
    try {
        f();
    } catch (const errors::Raise& r) {
        return r.class_name() + ": " + r.message();
    }
    return "";
}

// The typed dump keeps false ("b0") apart from an empty string, so a removed variable cannot pass
// for an emptied one.
std::string getenv_dump(const char* name) { return typed_dump(tavun_fn_getenv(S(name))); }

// The rows run in order on one variable, each starting from what the row before left.
// "TAVUN_T_A=b=c" splits at the first '=' and stores "b=c", a trailing '=' stores an empty string,
// and a bare name removes the variable.
TEST(Environment, PutenvSetsEmptiesAndRemoves) {
    struct Case {
        const char* setting;
        const char* name;
        std::string after;  // typed dump of getenv(name)
    } cases[] = {
        {"TAVUN_T_A=b=c", "TAVUN_T_A", typed_dump(S("b=c"))},
        {"TAVUN_T_A=", "TAVUN_T_A", typed_dump(S(""))},
        {"TAVUN_T_A", "TAVUN_T_A", "b0"},
        {"TAVUN_T_A", "TAVUN_T_A", "b0"},  // removing a missing variable
    };
    for (const Case& c : cases) {
        EXPECT_EQ(typed_dump(tavun_fn_putenv(S(c.setting))), "b1") << c.setting;
        EXPECT_EQ(getenv_dump(c.name), c.after) << c.setting;
    }
    // The C function sets this directly, past putenv. The variable then exists, yet getenv answers
    // false because the byte 0xff cannot be given back as a string.
    setenv("TAVUN_T_B", "\xff", 1);  // set from outside, not valid UTF-8
    EXPECT_EQ(getenv_dump("TAVUN_T_B"), "b0");
    // Programs started afterwards inherit the change.
    tavun_fn_putenv(S("TAVUN_T_C=seen by children"));
    EXPECT_EQ(typed_dump(tavun_fn_shell_exec(S("printf %s \"$TAVUN_T_C\""))), typed_dump(S("seen by children")));
    tavun_fn_putenv(S("TAVUN_T_B"));
    tavun_fn_putenv(S("TAVUN_T_C"));
}

// Departure from php-cli for a NUL byte: php-cli answers true and cuts the
// setting at the NUL; the environment cannot hold it, so it is refused as
// the empty name is.
TEST(Environment, PutenvRefusesWhatTheEnvironmentCannotHold) {
    const std::string want = "ValueError: putenv(): Argument #1 ($assignment) must have a valid syntax";
    // The explicit length 5 keeps the bytes after the NUL. Without it the two literals would end
    // there and become "A" and "A=x", both valid settings. One has the NUL in the name, the other
    // in the value.
    for (std::string bad : {std::string("=x"), std::string(""), std::string("A\0B=1", 5), std::string("A=x\0y", 5)})
        EXPECT_EQ(raised([&] { pc::putenv(S(bad)); }), want) << hexs(bad);
    // A refused setting must leave nothing behind: a cut "A=x" would show here as the string "x".
    EXPECT_EQ(getenv_dump("A"), "b0");
}

TEST(Environment, GetenvWithoutANameListsEveryVariable) {
    tavun_fn_putenv(S("TAVUN_T_ALL=1"));
    tavun_fn_putenv(S("123=numeric"));
    // An argument left out and an explicit null both have to ask for the whole list.
    for (Pval none : {value::absent(), value::null()}) {
        Pval all = tavun_fn_getenv(none);
        ASSERT_EQ(type_code(all), TAVUN_T_ARRAY);
        const TavunArray* a = value::array_block(all);
        EXPECT_EQ(typed_dump(a->get(S("TAVUN_T_ALL"))), typed_dump(S("1")));
        EXPECT_EQ(typed_dump(a->get(I(123))), typed_dump(S("numeric")));  // a numeric name is an int key
        // The value of PATH depends on the machine, so the list is compared with the read by name
        // and not with a fixed text.
        EXPECT_EQ(typed_dump(a->get(S("PATH"))), getenv_dump("PATH"));
    }
    tavun_fn_putenv(S("TAVUN_T_ALL"));
    tavun_fn_putenv(S("123"));
}

// Readers and writers on many threads at once: every read sees a whole value
// or nothing, and nothing crashes.
TEST(Environment, ConcurrentPutenvAndGetenvAreSafe) {
    // The workers only raise this flag, and it is checked after they have all been joined.
    std::atomic<bool> bad{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([t, &bad] {
            for (int i = 0; i < 2000; i++) {
                // Eight names are shared by four threads. At i = 5, thread 0 uses name 5 and
                // thread 3 uses name (5 + 3) % 8 = 0, so the threads keep meeting on the same
                // names as they drift apart.
                std::string name = "TAVUN_T_RACE" + std::to_string((i + t) % 8);
                // The value is 0 to 49 times 'v'. The changing length makes each write replace a
                // value of another size; at i % 50 = 0 the variable is set but empty.
                tavun_fn_putenv(S(name + "=" + std::string(static_cast<size_t>(i % 50), 'v')));
                Pval v = tavun_fn_getenv(S(name));
                // False is a valid answer, since another thread may just have removed the name.
                // The length is not compared either, because another thread may have written in
                // between; only a byte other than 'v' proves a mixed or stale read.
                if (value::is_string(v) && str(v).find_first_not_of('v') != std::string::npos) bad = true;
                if (i % 7 == 0) tavun_fn_putenv(S(name));
                // Listing everything walks the whole environment while the other threads change
                // it.
                if (i % 100 == 0) (void)tavun_fn_getenv(value::null());
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(bad);
    // Which names are still set depends on how the threads interleaved, so all eight are removed.
    for (int i = 0; i < 8; i++) tavun_fn_putenv(S("TAVUN_T_RACE" + std::to_string(i)));
}

// Only a single known letter selects one part. Null, an empty string, an unknown letter and the
// two-letter "mm" all give the full form, which has three parts because release and version are
// empty.
TEST(Host, UnameModesAndHostName) {
    setenv("COMPUTERNAME", "box", 1);
    struct Case {
        Pval mode;
        std::string want;
    } cases[] = {
        {value::absent(), "Darwin box x86_64"}, {S("a"), "Darwin box x86_64"}, {S("x"), "Darwin box x86_64"},
        {S("mm"), "Darwin box x86_64"},         {N(), "Darwin box x86_64"},    {S(""), "Darwin box x86_64"},
        {S("s"), "Darwin"},                     {S("n"), "box"},               {S("r"), ""},
        {S("v"), ""},                           {S("m"), "x86_64"},
    };
    for (const Case& c : cases) EXPECT_EQ(str(tavun_fn_php_uname(c.mode)), c.want) << typed_dump(c.mode);
    setenv("COMPUTERNAME", "", 1);
    EXPECT_EQ(str(tavun_fn_php_uname(S("n"))), "");  // set but empty
    // HOSTNAME supplies the name once COMPUTERNAME is removed; a COMPUTERNAME that is set but
    // empty has just been taken as the answer.
    unsetenv("COMPUTERNAME");
    setenv("HOSTNAME", "h2", 1);
    EXPECT_EQ(str(tavun_fn_php_uname(S("n"))), "h2");
    unsetenv("HOSTNAME");
}

TEST(Host, UserAndOsNames) {
    const char* saved_user = getenv("USER");
    // Copied, because the pointer from getenv may no longer be valid after setenv or unsetenv
    // changes the variable.
    std::string user = saved_user ? saved_user : "";
    // With both set USERNAME wins; removing them one at a time then shows the fall back to USER
    // and last to "unknown".
    setenv("USERNAME", "un", 1);
    setenv("USER", "u", 1);
    EXPECT_EQ(str(tavun_fn_get_current_user()), "un");
    unsetenv("USERNAME");
    EXPECT_EQ(str(tavun_fn_get_current_user()), "u");
    unsetenv("USER");
    EXPECT_EQ(str(tavun_fn_get_current_user()), "unknown");
    if (saved_user) setenv("USER", user.c_str(), 1);

    struct Case {
        const char* os;  // nullptr: unset
        const char* php_os;
        const char* family;
    } cases[] = {
        {nullptr, "Unknown", "Unknown"}, {"", "Unknown", "Unknown"},     {"browser", "Unknown", "Unknown"},
        {"ios", "Darwin", "Darwin"},     {"macos", "Darwin", "Darwin"},  {"linux", "Linux", "Linux"},
        {"android", "Linux", "Linux"},   {"windows", "WINNT", "Windows"}, {"MacOS", "Unknown", "Unknown"},
    };
    // The flag selects the family instead of the PHP_OS name; the two differ only for windows,
    // "WINNT" against "Windows". Names match by exact case, so "MacOS" is unknown while "macos" is
    // Darwin.
    for (const Case& c : cases) {
        if (c.os)
            setenv("TAVUN_HOST_OS", c.os, 1);
        else
            unsetenv("TAVUN_HOST_OS");
        EXPECT_EQ(str(tavun_host_php_os(false)), c.php_os) << (c.os ? c.os : "unset");
        EXPECT_EQ(str(tavun_host_php_os(true)), c.family) << (c.os ? c.os : "unset");
    }
    unsetenv("TAVUN_HOST_OS");
    EXPECT_EQ(str(tavun_fn_php_sapi_name()), "cli");
}

TEST(Host, ProcessFacts) {
    EXPECT_EQ(value::int_of(tavun_fn_getmypid()), getpid());
    EXPECT_EQ(value::int_of(tavun_fn_getmyuid()), static_cast<int64_t>(getuid()));
    EXPECT_EQ(value::int_of(tavun_fn_getmygid()), static_cast<int64_t>(getgid()));
    struct stat st;
    // stat follows the link to the running program's own file, whose inode getmyinode has to
    // report.
    ASSERT_EQ(stat("/proc/self/exe", &st), 0);
    EXPECT_EQ(value::int_of(tavun_fn_getmyinode()), static_cast<int64_t>(st.st_ino));
    EXPECT_EQ(str(tavun_system_get_architecture()), "x86_64");
    // A fixed 16 * 1024^3 bytes is expected, whatever the machine has.
    EXPECT_EQ(value::int_of(tavun_system_get_total_memory()), 17179869184LL);
    EXPECT_GE(value::int_of(tavun_system_get_cpu_count()), 1);
    // The system clock's microseconds since the Unix epoch, as time() reads
    // it (not a count from boot).
    const int64_t before = static_cast<int64_t>(::time(nullptr));
    // Read between two calls of time(), so it must fall in their range: with before = 100 and
    // after = 101, whole seconds from 99 to 102 pass.
    const int64_t micros = value::int_of(tavun_system_monotonic_time_micros());
    const int64_t after = static_cast<int64_t>(::time(nullptr));
    // time() may read a coarse clock a tick behind: a second either side.
    EXPECT_GE(micros / 1000000, before - 1);
    EXPECT_LE(micros / 1000000, after + 1);
}

TEST(Host, GetrusageHasPhpsKeysAndCountsTimeFromFirstUse) {
    if (!php_available()) GTEST_SKIP() << "no php-cli";
    std::string keys = php_eval({"(function(){ $k = array_keys(getrusage()); sort($k); return implode(',', $k); })()"})[0];
    Pval r = tavun_fn_getrusage(value::absent());
    const TavunArray* a = value::array_block(r);
    std::vector<std::string> ours;
    // Walking the entries gives the keys in insertion order, which the first and last key are
    // checked against before the sort below loses it.
    for (uint64_t i = 0; i < a->count(); i++) ours.push_back(str(a->entries[i].key));
    EXPECT_EQ(ours.front(), "ru_oublock");
    EXPECT_EQ(ours.back(), "ru_stime.tv_sec");
    // php-cli has the same 17 keys, in an order of its own.
    std::sort(ours.begin(), ours.end());
    std::string sorted;
    for (const std::string& k : ours) sorted += (sorted.empty() ? "" : ",") + k;
    EXPECT_EQ(sorted, keys);
    int64_t s1 = value::int_of(a->get(S("ru_utime.tv_sec")));
    // Sleeping uses almost no processor time, so a rise in ru_utime shows that it counts elapsed
    // time. 1.1 s always crosses at least one whole second: 0.95 becomes 2.05, and 0.0 becomes
    // 1.1.
    usleep(1100000);
    Pval r2 = tavun_fn_getrusage(value::absent());
    const TavunArray* a2 = value::array_block(r2);
    int64_t s2 = value::int_of(a2->get(S("ru_utime.tv_sec")));
    EXPECT_GE(s2, s1 + 1);
    EXPECT_LT(value::int_of(a2->get(S("ru_utime.tv_usec"))), 1000000);
    EXPECT_EQ(value::int_of(a2->get(S("ru_maxrss"))), 0);
}

// Each exit runs in a child, as it would otherwise end the test program. Only an int sets the
// code, and the system keeps its low eight bits: 256 + 5 = 261 arrives as 5. A string is a message
// and a float is no code, so both end with 0.
TEST(Host, ExitEndsTheProcessWithItsCode) {
    struct Case {
        Pval status;
        int code;
    } cases[] = {{I(3), 3}, {S("bye"), 0}, {value::absent(), 0}, {F(2.0), 0}, {I(256 + 5), 5}};
    for (const Case& c : cases) {
        tavun_test::ChildEnd end = tavun_test::run_in_child([&] { tavun_fn_exit(c.status); }, 1);
        EXPECT_TRUE(end.exited) << typed_dump(c.status);
        EXPECT_EQ(end.status, c.code) << typed_dump(c.status);
        if (value::is_string(c.status)) {
            EXPECT_EQ(end.err, "bye");
        }
    }
}

}  // namespace
