// Test support: nginx with its RTMP module on loopback ports of its own, started
// in the foreground by the test and stopped with it; and a background
// command (ffmpeg pushing a stream) ended with the test.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/nginx.h"

namespace stream_test {

inline constexpr const char* RTMP_MODULE = "/usr/lib/nginx/modules/ngx_rtmp_module.so";
inline constexpr const char* STREAM_MODULE = "/usr/lib/nginx/modules/ngx_stream_module.so";

class NginxRtmp {
public:
    // With `tls`, a second listener terminates TLS (a certificate for
    // 127.0.0.1 issued by a test CA of its own, ca()) in front of the RTMP one.
    // With `publish_notify`, players hear "NetStream.Play.UnpublishNotify"
    // when the publisher leaves (nginx otherwise tells them nothing).
    explicit NginxRtmp(bool tls = false, bool publish_notify = false) {
        char tmpl[] = "/tmp/tavun_rtmp_XXXXXX";
        dir_ = mkdtemp(tmpl);
        mkdir((dir_ + "/logs").c_str(), 0755);
        if (tls) {
            const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
            const std::string cmd =
                "cd '" + dir_ + "' && printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && openssl req -x509" + ec +
                "-days 2 -keyout ca.key -out ca.pem -subj /CN=TavunTestCA -addext "
                "basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign >/dev/null 2>&1 && "
                "openssl req" + ec + "-keyout key.pem -out srv.csr -subj /CN=127.0.0.1 >/dev/null 2>&1 && "
                "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf "
                "-out cert.pem >/dev/null 2>&1";
            if (std::system(cmd.c_str()) != 0) return;
        }
        // nginx takes no port 0: it runs on ports its process came to hold,
        // tried again on others when a bind fails.
        ready_ = !net_test::start_on_free_ports(
                      tls ? 2 : 1,
                      [&](const std::vector<int>& p) {
                          port_ = static_cast<uint16_t>(p[0]);
                          tls_port_ = tls ? static_cast<uint16_t>(p[1]) : 0;
                          write_conf(tls, publish_notify);
                          return start();
                      },
                      [&](int) { end(); })
                      .empty();
    }
    ~NginxRtmp() {
        end();
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    NginxRtmp(const NginxRtmp&) = delete;
    NginxRtmp& operator=(const NginxRtmp&) = delete;

    bool ready() const { return ready_; }
    std::string url(const std::string& key) const {
        return "rtmp://127.0.0.1:" + std::to_string(port_) + "/live/" + key;
    }
    std::string tls_url(const std::string& key) const {
        return "rtmps://127.0.0.1:" + std::to_string(tls_port_) + "/live/" + key;
    }
    std::string ca() const { return dir_ + "/ca.pem"; }
    // The server's log, at the level where it notes each play and publish
    // ("play: name='{key}' ...").
    std::string log() const {
        std::ifstream f(dir_ + "/logs/error.log");
        std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        return text;
    }

private:
    void write_conf(bool tls, bool publish_notify) {
        std::ofstream conf(dir_ + "/nginx.conf");
        conf << "load_module " << RTMP_MODULE << ";\n";
        if (tls) conf << "load_module " << STREAM_MODULE << ";\n";
        conf << "pid " << dir_ << "/nginx.pid;\nerror_log " << dir_
             << "/logs/error.log info;\nworker_processes 1;\nevents { worker_connections 64; }\n"
             << "rtmp {\n  server {\n    listen 127.0.0.1:" << port_ << ";\n    chunk_size 4096;\n"
             << "    application live {\n      live on;\n      record off;\n"
             << (publish_notify ? "      publish_notify on;\n" : "") << "    }\n  }\n}\n";
        if (tls)
            conf << "stream {\n  server {\n    listen 127.0.0.1:" << tls_port_ << " ssl;\n    ssl_certificate " << dir_
                 << "/cert.pem;\n    ssl_certificate_key " << dir_ << "/key.pem;\n    proxy_pass 127.0.0.1:" << port_
                 << ";\n  }\n}\n";
    }
    int start() {
        pid_ = fork();
        if (pid_ == 0) {
            const std::string c = dir_ + "/nginx.conf", log = dir_ + "/logs/error.log";
            execl("/usr/sbin/nginx", "nginx", "-e", log.c_str(), "-p", dir_.c_str(), "-c", c.c_str(), "-g",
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

// A shell command in its own process group, ended (SIGKILL to the group)
// when the object goes.
class Background {
public:
    explicit Background(const std::string& command) {
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        if (pid_ > 0) setpgid(pid_, pid_);
    }
    int pid() const { return pid_; }
    ~Background() {
        if (pid_ > 0) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

private:
    pid_t pid_ = -1;
};

}  // namespace stream_test
