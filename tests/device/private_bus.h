// A private message bus for the D-Bus tests: dbus-daemon with a
// configuration of its own, listening on a socket in the test's temporary
// folder, ended with the test; and the python3 the D-Bus oracles run under.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/oracle_process.h"

namespace devtest {

// The system python3 (where the Debian packages python3-jeepney and
// python3-dbusmock install their modules).
inline const char* const PY = "/usr/bin/python3";

inline bool have_py_module(const char* module) {
    return std::system((std::string(PY) + " -c 'import " + module + "' >/dev/null 2>&1").c_str()) == 0;
}

// Fails under CI (where setup.sh installs the module), skips elsewhere.
#define REQUIRE_PY(module)                                                                 \
    do {                                                                                   \
        if (!devtest::have_py_module(module)) {                                            \
            if (std::getenv("CI")) FAIL() << "python3 module " module " is not installed";  \
            GTEST_SKIP() << "python3 module " module " is not installed";                  \
        }                                                                                  \
    } while (0)

struct PrivateBus {
    pid_t pid = -1;
    std::string address;
    std::string dir;
    // With `service_dir`, the bus starts the services its .service files
    // name when they are called.
    explicit PrivateBus(const std::string& name, const std::string& service_dir = "") {
        dir = ::testing::TempDir() + name + std::to_string(::getpid());
        std::system(("rm -rf " + dir + " && mkdir -p " + dir).c_str());
        std::string conf = dir + "/bus.conf", sock = dir + "/bus.sock";
        std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                               "<busconfig><type>session</type><listen>unix:path=" + sock + "</listen>"
                               "<auth>EXTERNAL</auth>" +
                                   (service_dir.empty() ? "" : "<servicedir>" + service_dir + "</servicedir>") +
                               "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        pid = ::fork();
        if (pid == 0) {
            ::execlp("dbus-daemon", "dbus-daemon", "--nofork", ("--config-file=" + conf).c_str(), nullptr);
            ::_exit(127);
        }
        address = "unix:path=" + sock;
        net_test::wait_unix_listening(sock);
    }
    ~PrivateBus() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        std::system(("rm -rf " + dir).c_str());
    }
};

// A service on a private system bus (a session bus when `session`) served by
// python3-dbusmock (run with `args`), DBUS_SYSTEM_BUS_ADDRESS (or
// DBUS_SESSION_BUS_ADDRESS) pointing at the bus while it lives. `py`
// runs a python step against it once the object `root` of the bus name
// answers; a step sees `bus`, `obj(path, interface)` (the mock interface by
// default) and whatever `prelude` sets.
struct MockService {
    PrivateBus bus;
    pid_t mock = -1;
    std::string name, root, prelude;
    bool session;
    MockService(const std::string& tag, const std::vector<std::string>& args, std::string bus_name,
                std::string root_path, std::string prelude_text = "", bool session_bus = false)
        : bus(tag), name(std::move(bus_name)), root(std::move(root_path)), prelude(std::move(prelude_text)),
          session(session_bus) {
        setenv(env_name(), bus.address.c_str(), 1);
        mock = ::fork();
        if (mock == 0) {
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            std::vector<const char*> argv = {PY, "-m", "dbusmock", session ? "--session" : "--system"};
            for (const std::string& a : args) argv.push_back(a.c_str());
            argv.push_back(nullptr);
            ::execv(PY, const_cast<char* const*>(argv.data()));
            ::_exit(127);
        }
    }
    bool py(const std::string& body) {
        std::string path = bus.dir + "/step.py";
        std::ofstream(path) << "import dbus, time\n"
                            << (session ? "bus = dbus.SessionBus()\n" : "bus = dbus.SystemBus()\n") <<
                               "def obj(p, i='org.freedesktop.DBus.Mock'):\n"
                               "    return dbus.Interface(bus.get_object('" << name << "', p), i)\n"
                               "for i in range(100):\n"
                               "    try:\n"
                               "        obj('" << root << "', 'org.freedesktop.DBus.Introspectable').Introspect()\n"
                               "        break\n"
                               "    except Exception:\n"
                               "        time.sleep(0.05)\n"
                            << prelude << body;
        return std::system((std::string(PY) + " " + path).c_str()) == 0;
    }
    ~MockService() {
        if (mock > 0) {
            ::kill(mock, SIGTERM);
            ::waitpid(mock, nullptr, 0);
        }
        unsetenv(env_name());
    }
    const char* env_name() const { return session ? "DBUS_SESSION_BUS_ADDRESS" : "DBUS_SYSTEM_BUS_ADDRESS"; }
};

}  // namespace devtest
