// PostgreSQL's connect time-out bounds the whole connect, the TLS handshake
// included: a server that agrees to TLS and then sends its handshake one
// byte every 1.5 seconds (trickle_tls_server.py) gives every single read
// something in time, so only a deadline over the whole start-up ends it.
// Beside php-cli (pdo_pgsql with libpq) connecting to the same server.
// (MySQL's PDO::ATTR_TIMEOUT bounds each connect attempt and each read of
// the start instead, tests/mysql/fake_server_test.cpp; mysqlnd ends such a
// handshake at the time-out, our driver when the server stops.)
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "db/script.h"
#include "support/oracle_process.h"

using namespace tavun;
using dbscript::Step;
using oracle::B;
using oracle::I;
using oracle::M;
using oracle::S;

namespace {

// trickle_tls_server.py for one protocol, on a port the system chose.
class TrickleServer {
public:
    explicit TrickleServer(const std::string& protocol) {
        char dir[] = "/tmp/tavun-trickle-XXXXXX";
        if (!::mkdtemp(dir)) return;
        ready_ = std::string(dir) + "/ready";
        dir_ = dir;
        child_ = std::make_unique<net_test::Child>(std::vector<std::string>{
            "python3", std::string(TAVUN_TEST_SOURCE_DIR) + "/db/trickle_tls_server.py", protocol, ready_, "120"});
        for (int i = 0; i < 1000 && port_ == 0; i++) {
            std::ifstream f(ready_);
            if (!(f >> port_)) {
                port_ = 0;
                ::usleep(10000);
            }
        }
    }
    ~TrickleServer() {
        child_.reset();
        std::remove(ready_.c_str());
        ::rmdir(dir_.c_str());
    }
    int port() const { return port_; }

private:
    std::string dir_, ready_;
    int port_ = 0;
    std::unique_ptr<net_test::Child> child_;
};

struct Case {
    std::string name;
    Step step;
    // php-cli's line where it differs from ours, with the reason.
    std::string php_line, reason;
};

}  // namespace

TEST(DbConnectDeadline, TrickledTlsHandshakesEndAtTheConnectTimeOut) {
    NET_REQUIRE("python3");
    TrickleServer pg("pgsql");
    ASSERT_GT(pg.port(), 0);
    const std::string pg_dsn = "pgsql:host=127.0.0.1;port=" + std::to_string(pg.port()) + ";user=app;password=secret";
    const std::string pg_timeout =
        "E PDOException:SQLSTATE[08006] [7] connection to server at \"127.0.0.1\", port " + std::to_string(pg.port()) +
        " failed: timeout expired:i7";
    const std::vector<Case> cases = {
        {"PostgreSQL, sslmode=require, PDO::ATTR_TIMEOUT 2",
         {"db", "new PDO", "", {S(pg_dsn + ";sslmode=require"), oracle::N(), oracle::N(), M({{I(2), I(2)}})}},
         pg_timeout, "libpq names the server it was connecting to before its message"},
        {"PostgreSQL, sslmode=require, connect_timeout=2",
         {"db", "new PDO", "", {S(pg_dsn + ";sslmode=require;connect_timeout=2")}}, "", ""},
    };
    const std::string expected[] = {
        "E PDOException:SQLSTATE[08006] [7] timeout expired:i7",
        "E PDOException:SQLSTATE[08006] [7] timeout expired:i7",
    };
    for (size_t i = 0; i < cases.size(); i++) {
        const Case& k = cases[i];
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::string> native = dbscript::run_native({k.step});
        const auto spent = std::chrono::steady_clock::now() - start;
        ASSERT_EQ(native.size(), 1u);
        EXPECT_EQ(native[0], expected[i]) << k.name;
        // A hang check only: without the deadline the connect lasts as long
        // as the server trickles (two minutes).
        EXPECT_LT(spent, std::chrono::seconds(30)) << k.name;
    }
    if (!tavun_test::php_oracle()) return;
    // php-cli: the first case. (pdo_pgsql puts PDO::ATTR_TIMEOUT, 30
    // seconds when not given, after the DSN's own connect_timeout, so the
    // second would wait 30 seconds there.)
    for (size_t i = 0; i < 1; i++) {
        std::vector<std::string> php = dbscript::run_php({cases[i].step});
        ASSERT_EQ(php.size(), 1u) << dbscript::php_text({cases[i].step});
        EXPECT_EQ(php[0], cases[i].php_line.empty() ? expected[i] : cases[i].php_line)
            << cases[i].name << (cases[i].reason.empty() ? "" : ": php-cli differs where " + cases[i].reason);
    }
}
