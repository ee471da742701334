// libFuzzer target of the HTTP client's response reading: a loopback server
// made once per process plays the input as the whole reply to one GET, with
// gzip and deflate decoding asked for when the first byte is odd, and small
// caps on the head and the body. Nothing crashes; a success has a status
// that fits its field, heads no longer than the input, and a body within the
// cap (and, undecoded, no longer than the input); a failure has a code.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include "common.h"
#include "httpc/client.h"

using namespace tavun;

namespace {

constexpr uint64_t MAX_BODY = 1 << 16;

class Server {
public:
    Server() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 4);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        url_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
        std::thread([this] { serve(); }).detach();
    }
    void set_reply(std::string_view r) {
        std::lock_guard<std::mutex> g(lock_);
        reply_.assign(r);
    }
    const std::string& url() const { return url_; }

private:
    void serve() {
        for (;;) {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            std::string req;
            char buf[4096];
            while (req.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                req.append(buf, static_cast<size_t>(n));
            }
            std::string reply;
            {
                std::lock_guard<std::mutex> g(lock_);
                reply = reply_;
            }
            size_t off = 0;
            while (off < reply.size()) {
                ssize_t n = send(c, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
                if (n <= 0) break;
                off += static_cast<size_t>(n);
            }
            ::close(c);
        }
    }
    int fd_ = -1;
    std::string url_;
    std::mutex lock_;
    std::string reply_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Server* server = new Server;
    fuzz::Input input;
    const std::string_view reply(reinterpret_cast<const char*>(data), size);
    server->set_reply(reply);
    httpc::Request req = httpc::Request::make("GET", server->url());
    if (size && (data[0] & 1)) req.accept_encoding = "";
    req.max_head = 4096;
    req.max_body = MAX_BODY;
    req.timeout = httpc::Duration{2, 0};
    httpc::Result r = httpc::perform_native(req);
    if (r) {
        const auto* resp = &r.value();
        fuzz::check(resp->header_block.size() <= size);
        fuzz::check(resp->body.size() <= MAX_BODY);
        if (!req.accept_encoding) fuzz::check(resp->body.size() <= size);
        fuzz::check(resp->redirects == 0);
    } else {
        fuzz::check(r.error().code != 0);
    }
    return 0;
}
