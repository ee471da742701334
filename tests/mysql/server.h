// The servers the MySQL suites talk to: a MariaDB started once per test
// program in a temporary directory (its own port, Unix socket, TLS
// certificates made by openssl, general log on), and the scripted Python
// server of fake_server.py for what MariaDB does not do.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "support/oracle_process.h"

namespace mysql_test {

inline std::string read_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Runs a set-up command quietly; on failure its output goes to the test's.
inline bool run(const std::string& cmd) {
    const std::string out = std::string("/tmp/tavun-setup-") + std::to_string(::getpid()) + ".log";
    const bool ok = std::system((cmd + " >" + out + " 2>&1").c_str()) == 0;
    if (!ok) {
        std::fprintf(stderr, "set-up command failed: %s\n", cmd.c_str());
        std::ifstream in(out);
        std::string line;
        while (std::getline(in, line)) std::fprintf(stderr, "  %s\n", line.c_str());
    }
    std::remove(out.c_str());
    return ok;
}

inline std::string make_temp_dir(const char* tag) {
    std::string templ = std::string("/tmp/tavun-") + tag + "-XXXXXX";
    char* d = ::mkdtemp(templ.data());
    return d ? std::string(d) : std::string();
}

// One MariaDB for the whole test program. The user "app" with password
// "secret" may do everything; the database "shop" exists.
class MariaDb {
public:
    static MariaDb* get() {
        static MariaDb* instance = [] {
            auto* m = new MariaDb();
            if (!m->setup()) {
                delete m;
                return static_cast<MariaDb*>(nullptr);
            }
            std::atexit([] { delete get(); });
            return m;
        }();
        return instance;
    }
    ~MariaDb() {
        server_.reset();
        if (!dir_.empty()) run("rm -rf " + dir_);
    }

    // mariadbd takes no port 0: it runs on a port its process came to hold,
    // tried again on another when its bind fails. A restart tries the port
    // it had first.
    bool start() {
        auto launch = [&](int port) {
            server_ = std::make_unique<net_test::Child>(std::vector<std::string>{
                "mariadbd", "--no-defaults", "--datadir=" + dir_ + "/data", "--tmpdir=" + dir_ + "/tmp",
                "--socket=" + socket(), "--port=" + std::to_string(port), "--bind-address=127.0.0.1", "--user=" + user_,
                "--ssl-cert=" + dir_ + "/server.pem", "--ssl-key=" + dir_ + "/server.key", "--ssl-ca=" + dir_ + "/ca.pem",
                "--general-log=1", "--general-log-file=" + log(), "--pid-file=" + dir_ + "/pid",
                "--log-error=" + dir_ + "/error.log", "--innodb-buffer-pool-size=16M", "--innodb-use-native-aio=0",
                "--skip-name-resolve", "--init-file=" + dir_ + "/init.sql", "--max-allowed-packet=64M"});
            return server_->pid();
        };
        auto drop = [&](int) { server_.reset(); };
        if (!(port_ && net_test::held_port(launch(port_), port_, SOCK_STREAM, 60000) == port_)) {
            drop(0);
            port_ = net_test::start_on_free_port(launch, drop, SOCK_STREAM, 8, 60000);
        }
        return port_ > 0 && net_test::wait_unix_listening(socket(), 30000);
    }
    void stop() { server_.reset(); }

    int port() const { return port_; }
    std::string socket() const { return dir_ + "/sock"; }
    std::string ca() const { return dir_ + "/ca.pem"; }
    std::string log() const { return dir_ + "/general.log"; }
    std::string dir() const { return dir_; }
    std::string tcp_dsn(const std::string& extra = "") const {
        return "mysql:host=127.0.0.1;port=" + std::to_string(port_) + ";dbname=shop" + extra;
    }
    std::string socket_dsn() const { return "mysql:unix_socket=" + socket() + ";dbname=shop"; }

private:
    bool setup() {
        dir_ = make_temp_dir("mariadb");
        if (dir_.empty()) return false;
        user_ = ::geteuid() == 0 ? "root" : std::string(std::getenv("USER") ? std::getenv("USER") : "nobody");
        const std::string d = dir_;
        if (!run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/ca.key -out " + d +
                 "/ca.pem -days 2 -subj /CN=tavun-test-ca"))
            return false;
        if (!run("openssl req -newkey rsa:2048 -nodes -keyout " + d + "/server.key -out " + d +
                 "/server.csr -subj /CN=localhost"))
            return false;
        {
            std::ofstream ext(d + "/ext.cnf");
            ext << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
        }
        if (!run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
                 "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " + d + "/ext.cnf"))
            return false;
        {
            std::ofstream init(d + "/init.sql");
            init << "CREATE DATABASE IF NOT EXISTS shop;\n"
                    "CREATE USER IF NOT EXISTS 'app'@'%' IDENTIFIED BY 'secret';\n"
                    "CREATE USER IF NOT EXISTS 'app'@'localhost' IDENTIFIED BY 'secret';\n"
                    "GRANT ALL ON *.* TO 'app'@'%';\n"
                    "GRANT ALL ON *.* TO 'app'@'localhost';\n";
        }
        // A temporary directory of its own: servers set up side by side (ctest
        // runs the tests in parallel) otherwise collide on their temporary
        // table names in the shared /tmp.
        if (!run("mkdir -p " + d + "/tmp")) return false;
        if (!run("mariadb-install-db --no-defaults --datadir=" + d + "/data --tmpdir=" + d + "/tmp --user=" + user_ +
                 " --auth-root-authentication-method=socket --skip-test-db --skip-name-resolve"))
            return false;
        if (start()) return true;
        // Why it did not start: the server's own log, for the test's output.
        std::ifstream err(d + "/error.log");
        std::string line;
        while (std::getline(err, line)) std::fprintf(stderr, "mariadbd: %s\n", line.c_str());
        return false;
    }

    std::string dir_;
    std::string user_;
    int port_ = 0;
    std::unique_ptr<net_test::Child> server_;
};

// Fails under CI, skips elsewhere, when MariaDB cannot be started.
#define MARIADB_REQUIRE(var)                                                                  \
    mysql_test::MariaDb* var = nullptr;                                                       \
    do {                                                                                      \
        NET_REQUIRE("mariadbd");                                                              \
        NET_REQUIRE("openssl");                                                               \
        var = mysql_test::MariaDb::get();                                                     \
        if (!var) {                                                                           \
            if (std::getenv("CI")) FAIL() << "MariaDB did not start";                         \
            GTEST_SKIP() << "MariaDB did not start";                                          \
        }                                                                                     \
    } while (0)

// An RSA key pair made by openssl for the scripted server (private.pem,
// public.pem as SubjectPublicKeyInfo, rsa_public.pem as PKCS #1).
inline const std::string& key_dir() {
    // Kept for the whole program (never freed) and removed at its exit.
    static const std::string* dir = [] {
        auto* d = new std::string(make_temp_dir("mysqlkeys"));
        run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + *d + "/private.pem");
        run("openssl pkey -in " + *d + "/private.pem -pubout -out " + *d + "/public.pem");
        run("openssl rsa -in " + *d + "/private.pem -RSAPublicKey_out -out " + *d + "/rsa_public.pem");
        // A CA and a certificate for 127.0.0.1, for the server's TLS.
        run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + *d + "/ca.key -out " + *d +
            "/ca.pem -days 2 -subj /CN=tavun-fake-ca");
        run("openssl req -newkey rsa:2048 -nodes -keyout " + *d + "/server.key -out " + *d +
            "/server.csr -subj /CN=127.0.0.1");
        {
            std::ofstream ext(*d + "/ext.cnf");
            ext << "subjectAltName=IP:127.0.0.1\n";
        }
        run("openssl x509 -req -in " + *d + "/server.csr -CA " + *d + "/ca.pem -CAkey " + *d +
            "/ca.key -CAcreateserial -out " + *d + "/server.pem -days 2 -extfile " + *d + "/ext.cnf");
        std::atexit([] { run("rm -rf " + key_dir()); });
        return d;
    }();
    return *dir;
}

// fake_server.py playing one scenario for one connection.
class FakeServer {
public:
    // The stand-in listens on a port the system gives it and names it in its
    // ready file: a port chosen free beforehand could be reached first by a
    // connection of another test process, and the stand-in serves one.
    // With UNIX_SOCKET it listens on the Unix socket socket() names instead.
    enum Transport { TCP, UNIX_SOCKET };
    explicit FakeServer(const std::string& scenario, Transport transport = TCP) {
        static std::atomic<int> made{0};
        report_ = key_dir() + "/report-" + scenario + "-" + std::to_string(::getpid()) + "-" + std::to_string(made++);
        if (transport == UNIX_SOCKET) socket_ = report_ + ".sock";
        child_ = std::make_unique<net_test::Child>(std::vector<std::string>{
            "python3", std::string(TAVUN_TEST_SOURCE_DIR) + "/mysql/fake_server.py",
            transport == UNIX_SOCKET ? socket_ : "0", scenario, key_dir(), report_},
            false);
        // Up to 60 s while the stand-in runs: a loaded machine can take long
        // to start python.
        for (int i = 0; i < 6000 && !ok_; i++) {
            ok_ = ::access((report_ + ".ready").c_str(), F_OK) == 0;
            if (!ok_ && net_test::ports_detail::ended(child_->pid())) break;
            if (!ok_) ::usleep(10000);
        }
        if (ok_) port_ = std::atoi(read_text(report_ + ".ready").c_str());
        ok_ = ok_ && (port_ > 0 || transport == UNIX_SOCKET);
    }
    bool ok() const { return ok_; }
    int port() const { return port_; }
    const std::string& socket() const { return socket_; }
    std::string dsn(const std::string& extra = "") const {
        return "host=127.0.0.1;port=" + std::to_string(port_) + ";dbname=shop" + extra;
    }
    // The lines the server wrote, once it has ended.
    std::string report() {
        if (child_) {
            for (int i = 0; i < 500 && ::kill(child_->pid(), 0) == 0; i++) {
                int status;
                if (::waitpid(child_->pid(), &status, WNOHANG) == child_->pid()) break;
                ::usleep(10000);
            }
            child_.reset();
        }
        return read_text(report_);
    }

private:
    int port_ = 0;
    std::string report_, socket_;
    std::unique_ptr<net_test::Child> child_;
    bool ok_ = false;
};

}  // namespace mysql_test
