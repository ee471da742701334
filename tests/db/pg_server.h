// A PostgreSQL 15 server for the driver's tests and benchmark: initdb in a
// temporary folder, a private loopback port, TLS with a certificate
// authority made by openssl for the run, and one login per authentication
// method:
//   scram_user / scram-pass   scram-sha-256 (any connection)
//   md5_user   / md5-pass     md5, its password stored as MD5
//   pw_user    / pw-pass      password (clear text), over any connection
// The server runs as "nobody" when the tests run as root (initdb refuses
// root), its files owned by that user. Started once per process on first
// use and stopped when the process ends.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/oracle_process.h"

namespace pgtest {

inline const char* PG_BIN = "/usr/lib/postgresql/15/bin";

inline bool pg_installed() { return ::access((std::string(PG_BIN) + "/initdb").c_str(), X_OK) == 0; }

// Runs argv (as `uid` when it is not -1) with output appended to `log`;
// the exit status, or -1. With `wait` false, the child's pid.
inline int spawn(const std::vector<std::string>& argv, uid_t uid, gid_t gid, const std::string& log, bool wait,
                 pid_t* pid_out = nullptr) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        if (uid != static_cast<uid_t>(-1)) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(126);
        }
        // A server ends with the test process, however that ends (set
        // after setuid, which clears it).
        if (!wait) ::prctl(PR_SET_PDEATHSIG, SIGQUIT);
        std::vector<char*> args;
        for (const std::string& s : argv) args.push_back(const_cast<char*>(s.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    if (pid < 0) return -1;
    if (!wait) {
        if (pid_out) *pid_out = pid;
        return 0;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline int sh(const std::string& command) { return std::system(command.c_str()); }

class Server {
public:
    std::string dir;      // everything of the run
    std::string ca;       // the test CA's certificate
    std::string other_ca; // a CA that signed nothing of the server's
    int port = 0;
    std::string error;    // why it did not start

    bool ok() const { return pid_ > 0 && error.empty(); }

    // "pgsql:host=localhost;port=P;dbname=postgres" plus `extra`.
    std::string dsn(const std::string& extra = "", const std::string& host = "localhost") const {
        return "pgsql:host=" + host + ";port=" + std::to_string(port) + ";dbname=postgres" +
               (extra.empty() ? "" : ";" + extra);
    }
    // Runs SQL as the superuser over the Unix socket; psql's exit status.
    int psql(const std::string& sql) const {
        std::string file = dir + "/q.sql";
        std::ofstream(file) << sql;
        std::string cmd = "psql -X -q -v ON_ERROR_STOP=1 -h " + dir + " -p " + std::to_string(port) +
                          " -U postgres -d postgres -f " + file + " >>" + dir + "/psql.log 2>&1";
        return sh(cmd);
    }

    Server() { start(); }
    ~Server() { stop(); }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGQUIT);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (!dir.empty() && std::getenv("TAVUN_KEEP_PG") == nullptr) sh("rm -rf '" + dir + "'");
    }

private:
    pid_t pid_ = -1;

    void start() {
        if (!pg_installed()) {
            error = "PostgreSQL 15 is not installed (scripts/setup.sh installs postgresql)";
            return;
        }
        char tmpl[] = "/tmp/tavun-pg-XXXXXX";
        if (!::mkdtemp(tmpl)) {
            error = "mkdtemp failed";
            return;
        }
        dir = tmpl;
        ::chmod(dir.c_str(), 0755);
        const std::string log = dir + "/server.log";
        ca = dir + "/ca.pem";
        other_ca = dir + "/other-ca.pem";
        // The certificate authority, a second one, and the server's
        // certificate for "localhost" signed by the first.
        std::string d = "'" + dir + "'";
        std::string q = " >>" + d + "/openssl.log 2>&1";
        std::string cmds =
            "cd " + d + " && " +
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=tavun-test-ca" + q +
            " && openssl req -x509 -newkey rsa:2048 -nodes -keyout other-ca.key -out other-ca.pem -days 2 "
            "-subj /CN=tavun-other-ca" + q +
            " && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost" + q +
            " && printf 'subjectAltName=DNS:localhost\\n' > ext.cnf"
            " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
            "-extfile ext.cnf" + q;
        if (sh(cmds) != 0) {
            error = "openssl could not make the test certificates";
            return;
        }
        uid_t uid = static_cast<uid_t>(-1);
        gid_t gid = static_cast<gid_t>(-1);
        if (::geteuid() == 0) {
            passwd* pw = ::getpwnam("nobody");
            if (!pw) {
                error = "no user nobody to run the server as";
                return;
            }
            uid = pw->pw_uid;
            gid = pw->pw_gid;
            sh("chown -R nobody '" + dir + "'");
        }
        ::chmod((dir + "/server.key").c_str(), 0600);
        const std::string data = dir + "/data";
        if (spawn({std::string(PG_BIN) + "/initdb", "-D", data, "-U", "postgres", "--auth=trust", "-E", "UTF8",
                   "--no-locale", "--no-sync"},
                  uid, gid, log, true) != 0) {
            error = "initdb failed; see " + log;
            return;
        }
        {
            std::ofstream hba(data + "/pg_hba.conf");
            hba << "local all postgres trust\n"
                   "host all pw_user all password\n"
                   "host all md5_user all md5\n"
                   "host all all all scram-sha-256\n";
        }
        // postgres cannot take port 0: it runs on a port it came to hold
        // itself, tried again on another when its bind failed.
        port = net_test::start_on_free_port(
            [&](int p) {
                pid_t pid = -1;
                spawn({std::string(PG_BIN) + "/postgres", "-D", data, "-p", std::to_string(p), "-k", dir, "-c",
                       "listen_addresses=localhost", "-c", "ssl=on", "-c", "ssl_cert_file=" + dir + "/server.pem", "-c",
                       "ssl_key_file=" + dir + "/server.key", "-c", "fsync=off", "-c", "max_connections=60", "-c",
                       "password_encryption=scram-sha-256"},
                      uid, gid, log, false, &pid);
                pid_ = pid;
                return pid;
            },
            [&](int pid) {
                ::kill(pid, SIGQUIT);
                ::waitpid(pid, nullptr, 0);
                pid_ = -1;
            });
        if (port == 0) pid_ = -1;
        if (pid_ <= 0) {
            error = "postgres did not start; see " + log;
            return;
        }
        // The Unix socket may come a moment after the TCP port.
        for (int i = 0; i < 100 && ::access((dir + "/.s.PGSQL." + std::to_string(port)).c_str(), F_OK) != 0; i++)
            ::usleep(20000);
        if (psql("CREATE USER scram_user PASSWORD 'scram-pass';\n"
                 "SET password_encryption = 'md5';\n"
                 "CREATE USER md5_user PASSWORD 'md5-pass';\n"
                 "RESET password_encryption;\n"
                 "CREATE USER pw_user PASSWORD 'pw-pass';\n"
                 "CREATE DATABASE scram_user OWNER scram_user;\n"
                 "GRANT ALL ON SCHEMA public TO PUBLIC;\n") != 0)
            error = "psql could not create the test users; see " + dir + "/psql.log";
    }
};

inline Server*& server_slot() {
    static Server* s = nullptr;
    return s;
}

// The process's server, started on first use and stopped when the tests end.
inline Server& server() {
    if (!server_slot()) server_slot() = new Server;
    return *server_slot();
}

class StopServer final : public ::testing::Environment {
public:
    void TearDown() override {
        if (server_slot()) server_slot()->stop();
    }
};
inline const bool STOP_REGISTERED = (::testing::AddGlobalTestEnvironment(new StopServer), true);

}  // namespace pgtest

// The first statement of a test that needs the server: fails under CI (where
// setup.sh installs PostgreSQL), skips elsewhere when it is missing.
#define PG_REQUIRE()                                                                  \
    do {                                                                              \
        if (!pgtest::pg_installed()) {                                                \
            if (std::getenv("CI")) FAIL() << "PostgreSQL 15 is not installed";        \
            GTEST_SKIP() << "PostgreSQL 15 is not installed";                         \
        }                                                                             \
        ASSERT_TRUE(pgtest::server().ok()) << pgtest::server().error;                 \
    } while (0)
