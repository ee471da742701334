// Test support for the TLS suite: the openssl command as the peer, a
// scratch directory of test certificates made with `openssl req`, and
// background openssl processes on loopback.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/php_cli.h"

namespace tls_test {

inline bool openssl_available() {
    static const bool ok = std::system("openssl version >/dev/null 2>&1") == 0;
    return ok;
}

// The first statement of a test that needs the openssl command: without it
// the test skips, or fails under CI (scripts/setup.sh installs it).
#define TLS_REQUIRE_OPENSSL()                                                                  \
    do {                                                                                       \
        if (!::tls_test::openssl_available()) {                                                \
            if (::tavun_test::php_required()) FAIL() << "openssl is not installed but CI is set"; \
            GTEST_SKIP() << "openssl not installed";                                           \
        }                                                                                      \
    } while (0)

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A scratch directory with a test CA, a second CA nobody trusts, and leaf
// certificates: good.test and sni.test from the CA, good.test from the
// other CA; each leaf.pem beside its leaf.key.
struct Certs {
    std::string dir;
    bool made = false;

    std::string path(const std::string& name) const { return dir + "/" + name; }

    static bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

    bool make_ca(const std::string& name) {
        return run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                   path(name + ".key") + " -out " + path(name + ".pem") + " -days 2 -subj '/CN=" + name + "'");
    }
    bool make_leaf(const std::string& name, const std::string& host, const std::string& ca) {
        return run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                   path(name + ".key") + " -out " + path(name + ".pem") + " -days 2 -subj '/CN=" + host +
                   "' -addext 'subjectAltName=DNS:" + host + "' -addext 'basicConstraints=critical,CA:FALSE'" +
                   " -CA " + path(ca + ".pem") + " -CAkey " + path(ca + ".key"));
    }

    Certs() {
        char tmpl[] = "/tmp/tavun_tls_XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir = tmpl;
        made = make_ca("ca") && make_ca("other_ca") && make_leaf("good", "good.test", "ca") &&
               make_leaf("sni", "sni.test", "ca") && make_leaf("stranger", "good.test", "other_ca");
    }
    ~Certs() {
        if (!dir.empty()) run("rm -rf '" + dir + "'");
    }
};

// An openssl process started in the background with its output in a file;
// killed (SIGKILL) and reaped when the object goes.
struct OpensslProcess {
    pid_t pid = -1;
    std::string out_path;
    int stdin_fd = -1;

    // `args` after "openssl"; with `feed_stdin` the process reads a pipe the
    // test writes to (send()), otherwise /dev/null.
    OpensslProcess(const std::vector<std::string>& args, const std::string& out, bool feed_stdin = false)
        : out_path(out) {
        int in[2] = {-1, -1};
        if (feed_stdin && pipe(in) != 0) return;
        pid = fork();
        if (pid == 0) {
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(o, 1);
            dup2(o, 2);
            if (feed_stdin) {
                dup2(in[0], 0);
                close(in[1]);
            } else {
                int n = open("/dev/null", O_RDONLY);
                dup2(n, 0);
            }
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>("openssl"));
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execvp("openssl", argv.data());
            _exit(127);
        }
        if (feed_stdin) {
            close(in[0]);
            stdin_fd = in[1];
        }
    }
    ~OpensslProcess() { stop(); }

    void send(const std::string& text) {
        if (stdin_fd >= 0) (void)!write(stdin_fd, text.data(), text.size());
    }
    void stop() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
        if (stdin_fd >= 0) close(stdin_fd);
        stdin_fd = -1;
    }
    std::string output() const { return read_file(out_path); }

    // The port of an s_server started with "-accept 127.0.0.1:0", from its
    // "ACCEPT 127.0.0.1:PORT" line; 0 when it does not come within 5 s.
    uint16_t wait_for_port() const {
        for (int i = 0; i < 500; i++) {
            std::string text = output();
            size_t at = text.find("ACCEPT ");
            if (at != std::string::npos) {
                size_t colon = text.find(':', at);
                size_t nl = text.find('\n', at);
                if (colon != std::string::npos && nl != std::string::npos)
                    return static_cast<uint16_t>(std::stoi(text.substr(colon + 1, nl - colon - 1)));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return 0;
    }
};

}  // namespace tls_test
