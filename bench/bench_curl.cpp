// curl transfers against a local nginx: requests per second of sequential
// GETs (10^4 per run; 100 in the brief run every test run ends with, which
// sets TAVUN_BENCH_BRIEF) and of three threads in parallel, over plain HTTP and
// over TLS. Each request is one whole curl_init / curl_setopt / curl_exec /
// curl_close round, a new connection every time (the client sends
// "Connection: close"). The nginx configuration and an EC P-256 certificate
// for 127.0.0.1 are made in a temporary folder at start-up;
// bench/compare_php_curl.sh runs php-cli's curl extension beside it.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "tavun.h"
#include "value/pval.h"

using namespace tavun;

namespace {

constexpr size_t PAGE = 1024;

uint16_t free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

bool accepts(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return up;
}

struct Nginx {
    std::string dir;
    uint16_t plain = 0, tls = 0;
    pid_t pid = -1;
    bool ok = false;
    Nginx() {
        if (access("/usr/sbin/nginx", X_OK) != 0) return;
        char tmpl[] = "/tmp/tavun_curl_bench_XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir = tmpl;
        chmod(dir.c_str(), 0755);
        std::string cmd = "cd " + dir +
                          " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                          " -keyout leaf.key -out leaf.pem -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1"
                          " >/dev/null 2>&1 && mkdir -p www logs tmp && chmod 0644 leaf.key";
        if (std::system(cmd.c_str()) != 0) return;
        std::ofstream(dir + "/www/page") << std::string(PAGE, 'x');
        plain = free_port();
        tls = free_port();
        std::ofstream conf(dir + "/nginx.conf");
        conf << "pid " << dir << "/nginx.pid;\nworker_processes 2;\nevents { worker_connections 256; }\n"
             << "http {\n  access_log off;\n  client_body_temp_path " << dir << "/tmp;\n"
             << "  proxy_temp_path " << dir << "/tmp;\n  fastcgi_temp_path " << dir << "/tmp;\n"
             << "  uwsgi_temp_path " << dir << "/tmp;\n  scgi_temp_path " << dir << "/tmp;\n"
             << "  server {\n    listen 127.0.0.1:" << plain << ";\n    listen 127.0.0.1:" << tls << " ssl;\n"
             << "    ssl_certificate " << dir << "/leaf.pem;\n    ssl_certificate_key " << dir << "/leaf.key;\n"
             << "    root " << dir << "/www;\n  }\n}\n";
        conf.close();
        pid = fork();
        if (pid == 0) {
            std::string c = dir + "/nginx.conf", e = dir + "/logs/error.log";
            execl("/usr/sbin/nginx", "nginx", "-e", e.c_str(), "-p", dir.c_str(), "-c", c.c_str(), "-g",
                  "daemon off;", static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int k = 0; k < 200 && !ok; k++) {
            ok = accepts(plain) && accepts(tls);
            if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    ~Nginx() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (!dir.empty()) (void)!std::system(("rm -rf " + dir).c_str());
    }
    std::string url(bool over_tls) const {
        return std::string(over_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(over_tls ? tls : plain) +
               "/page";
    }
};

Nginx& server() {
    static Nginx n;
    return n;
}

Pval str(const std::string& s) { return value::from_bytes(s); }

void get(benchmark::State& state, bool over_tls) {
    Nginx& n = server();
    if (!n.ok) {
        state.SkipWithError("nginx could not be started");
        return;
    }
    const std::string url = n.url(over_tls), ca = n.dir + "/leaf.pem";
    for (auto _ : state) {
        Pval h = tavun_fn_curl_init(str(url));
        tavun_fn_curl_setopt(h, value::integer(19913), value::boolean(true));
        if (over_tls) tavun_fn_curl_setopt(h, value::integer(10065), str(ca));
        Pval body = tavun_fn_curl_exec(h);
        if (type_code(body) != TAVUN_T_STRING || value::string_bytes(body).size() != PAGE) {
            Pval error = tavun_fn_curl_error(h);
            state.SkipWithError(("transfer failed: " + std::string(value::string_bytes(error))).c_str());
            tavun_fn_curl_close(h);
            break;
        }
        tavun_fn_curl_close(h);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_CurlGetPlain(benchmark::State& state) { get(state, false); }
void BM_CurlGetTls(benchmark::State& state) { get(state, true); }

}  // namespace

// The requests of a run: 10^4, or 100 in a brief run, whose figures mean
// nothing (it only shows the benchmark still runs).
static int64_t requests() {
    const char* brief = std::getenv("TAVUN_BENCH_BRIEF");
    return brief && *brief && std::string(brief) != "0" ? 100 : 10000;
}

// The requests one after another; the same requests spread over three threads.
BENCHMARK(BM_CurlGetPlain)->Iterations(requests())->UseRealTime();
BENCHMARK(BM_CurlGetPlain)->Iterations((requests() + 2) / 3)->Threads(3)->UseRealTime();
BENCHMARK(BM_CurlGetTls)->Iterations(requests())->UseRealTime();
BENCHMARK(BM_CurlGetTls)->Iterations((requests() + 2) / 3)->Threads(3)->UseRealTime();
