// Test support: a scripted stand-in for the client's backend service. A
// loopback server, plain HTTP or HTTPS (a certificate and key made by the
// test, for instance with its own CA through the openssl command), that
// serves connections concurrently, one request per connection, records
// every request's bytes, and answers each with what the test's script
// returns: the service's envelope {code, message, data} or any status and
// body, or a fault (the connection dropped before any answer or after the
// status line, a body sent slowly in pieces). The implementation is
// tests/support/scripted_backend.cpp, which a suite adds to its sources.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>


namespace testsupport {

struct BackendRequest {
    std::string raw;  // the request's bytes, head and body
    std::string method, path, body;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
};

struct BackendReply {
    enum Fault { NONE, DROP, CUT_AFTER_STATUS, SLOW };
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    Fault fault = NONE;
    int slow_pieces = 4;
    int slow_gap_ms = 100;
    // Header lines sent after Content-Type, each ending in CRLF.
    std::string extra_headers{};
    // When set, these bytes are sent as the whole answer instead (status
    // line, interim answers and all), and the connection closed.
    std::string wire{};
    // With a value, only that many body bytes are sent before the
    // connection is closed (the head still announces the whole body).
    long cut_body = -1;

    // The service's envelope: {"code":0,"message":"ok","data":<data_json>}.
    static BackendReply ok(const std::string& data_json = "{}") {
        return {200, "{\"code\":0,\"message\":\"ok\",\"data\":" + data_json + "}"};
    }
    // A refusal: {"code":<code>,"message":<message>} with the status.
    static BackendReply refusal(int status, const std::string& code_json, const std::string& message) {
        return {status, "{\"code\":" + code_json + ",\"message\":\"" + message + "\"}"};
    }
    static BackendReply raw(int status, std::string body, std::string type = "text/html") {
        BackendReply r{status, std::move(body)};
        r.content_type = std::move(type);
        return r;
    }
    static BackendReply dropped() {
        BackendReply r;
        r.fault = DROP;
        return r;
    }
};

class ScriptedBackend {
public:
    using Script = std::function<BackendReply(const BackendRequest&)>;

    // Plain HTTP; with `cert` and `key` (PEM files) HTTPS.
    explicit ScriptedBackend(Script script, const std::string& cert = "", const std::string& key = "");
    ~ScriptedBackend();
    ScriptedBackend(const ScriptedBackend&) = delete;
    ScriptedBackend& operator=(const ScriptedBackend&) = delete;

    bool tls_ready() const;
    uint16_t port() const;
    // The origin to configure: http://127.0.0.1:port, or https://<host>:port.
    std::string origin(const std::string& tls_host = "localhost") const;
    std::vector<BackendRequest> requests() const;
    // Drops the requests recorded so far (a long run keeps its log short).
    void forget_requests();
    size_t connections() const;
    // The most connections open at one moment.
    int peak_concurrency() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
