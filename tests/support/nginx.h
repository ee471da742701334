// Test support: a real nginx on loopback ports of its own, with a configuration
// of the test's own, started in the foreground (no daemon, no master
// process) and stopped when the object goes. Header-only; needs
// /usr/sbin/nginx (scripts/setup.sh installs it).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ports.h"

namespace testsupport {

class Nginx {
public:
    struct Options {
        // Lines inside `http { }` and inside its one `server { }`.
        std::string http_conf;
        std::string server_conf;
        // With a name, a second listener speaks TLS with a self-signed EC
        // certificate for that DNS name only (cert()).
        std::string tls_name;
    };

    explicit Nginx(const Options& o) {
        char tmpl[] = "/tmp/tavun_nginx_XXXXXX";
        dir_ = mkdtemp(tmpl);
        chmod(dir_.c_str(), 0755);
        if (!o.tls_name.empty()) {
            std::string cmd = "cd " + dir_ +
                              " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                              " -keyout key.pem -out cert.pem -subj /CN=" + o.tls_name +
                              " -addext subjectAltName=DNS:" + o.tls_name + " >/dev/null 2>&1 && chmod 0644 key.pem";
            if (std::system(cmd.c_str()) != 0) return;
        }
        mkdir(www().c_str(), 0755);
        mkdir((dir_ + "/logs").c_str(), 0755);
        // nginx takes no port 0: it runs on ports its process came to hold,
        // tried again on others when a bind fails.
        const std::vector<int> ports = net_test::start_on_free_ports(
            o.tls_name.empty() ? 1 : 2,
            [&](const std::vector<int>& p) {
                port_ = static_cast<uint16_t>(p[0]);
                tls_port_ = p.size() > 1 ? static_cast<uint16_t>(p[1]) : 0;
                write_conf(o);
                return start();
            },
            [&](int) { end(); });
        ready_ = !ports.empty();
    }
    ~Nginx() {
        end();
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    bool ready() const { return ready_; }
    uint16_t port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string url(const std::string& path) const { return origin() + path; }
    std::string tls_url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(tls_port_) + path;
    }
    std::string cert() const { return dir_ + "/cert.pem"; }
    // The served folder (the server's root), to put files into.
    std::string www() const { return dir_ + "/www"; }

private:
    void write_conf(const Options& o) {
        std::ofstream conf(dir_ + "/nginx.conf");
        conf << "pid " << dir_ << "/nginx.pid;\nerror_log " << dir_ << "/logs/error.log;\n"
             << "worker_processes 1;\nevents { worker_connections 64; }\n"
             << "http {\n  access_log off;\n  client_body_temp_path " << dir_ << "/tmp;\n"
             << "  proxy_temp_path " << dir_ << "/tmp;\n  fastcgi_temp_path " << dir_ << "/tmp;\n"
             << "  uwsgi_temp_path " << dir_ << "/tmp;\n  scgi_temp_path " << dir_ << "/tmp;\n"
             << o.http_conf << "\n  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << www() << ";\n";
        if (tls_port_)
            conf << "    listen 127.0.0.1:" << tls_port_ << " ssl;\n    ssl_certificate " << dir_
                 << "/cert.pem;\n    ssl_certificate_key " << dir_ << "/key.pem;\n";
        conf << o.server_conf << "\n  }\n}\n";
    }
    int start() {
        pid_ = fork();
        if (pid_ == 0) {
            std::string conf_path = dir_ + "/nginx.conf", log_path = dir_ + "/logs/error.log";
            execl("/usr/sbin/nginx", "nginx", "-e", log_path.c_str(), "-p", dir_.c_str(), "-c", conf_path.c_str(), "-g",
                  "daemon off; master_process off;", static_cast<char*>(nullptr));
            _exit(127);
        }
        return pid_;
    }
    void end() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

    std::string dir_;
    uint16_t port_ = 0, tls_port_ = 0;
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace testsupport
