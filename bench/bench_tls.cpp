// TLS on loopback between this module's client and server: full handshakes
// per second and bulk throughput. The certificates are made with the openssl
// command at start-up (EC P-256, as in the tests). bench/compare_tls.sh runs
// openssl s_time beside it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>

#include "net/tcp.h"
#include "tls/tls.h"

using namespace tavun;

namespace {

// Holds what both TLS benchmarks share: a temporary directory with the certificates and a server
// loaded from them. ok stays false unless every step of the constructor succeeds, so callers check
// it before they touch server.
struct Fixture {
    std::string dir;
    std::shared_ptr<tls::TlsServer> server;
    bool ok = false;
    Fixture() {
        char tmpl[] = "/tmp/tavun_tls_bench_XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir = tmpl;
        // -nodes leaves the private keys unencrypted, so openssl asks for no passphrase during the
        // run.
        std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 ";
        // The order matters: the second command signs the leaf with the CA files that the first
        // one writes. The leaf's subjectAltName is the host name the clients pass to connect_with,
        // and ca.pem is the file they verify against.
        std::string cmd = "cd " + dir + " && openssl req -x509" + ec + "-keyout ca.key -out ca.pem -subj /CN=ca" +
                          " >/dev/null 2>&1 && openssl req -x509" + ec +
                          "-keyout leaf.key -out leaf.pem -subj /CN=bench.test -addext subjectAltName=DNS:bench.test" +
                          " -CA ca.pem -CAkey ca.key >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) return;
        auto s = tls::TlsServer::from_files(dir + "/leaf.pem", dir + "/leaf.key");
        if (!s) return;
        server = *s;
        ok = true;
    }
    ~Fixture() { (void)!std::system(("rm -rf " + dir).c_str()); }
};

// Built on the first call and reused after that, so the openssl commands run once, before a timed
// loop starts.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// Serves connections until the listener closes: each reads until the end of
// the stream, echoing nothing.
void sink(int listener, std::shared_ptr<tls::TlsServer> server) {
    // Connections are served one after another on this thread: the next accept waits until read
    // reports an error or zero bytes.
    for (;;) {
        auto fd = net::tcp_accept(listener);
        if (!fd) return;
        auto s = server->accept(*fd);
        // A failed handshake drops only that connection; the loop goes on accepting.
        if (!s) continue;
        char buf[65536];
        for (;;) {
            auto n = s->read(buf, sizeof buf);
            if (!n || *n == 0) break;
        }
    }
}

void BM_TlsHandshake(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ok) {
        state.SkipWithError("openssl could not make the certificates");
        return;
    }
    // Port 0 lets the system pick a free port, which local_port reads back for the client.
    int listener = *net::tcp_listen("127.0.0.1", 0);
    uint16_t port = net::local_port(listener);
    std::thread t(sink, listener, f.server);
    tls::TlsVerify verify = tls::TlsVerify::ca_file(f.dir + "/ca.pem");
    // Each iteration opens a new TCP connection too, so the measured time is connect plus
    // handshake.
    for (auto _ : state) {
        auto fd = net::tcp_connect("127.0.0.1", port, 5000);
        auto s = tls::TlsStream::connect_with(*fd, "bench.test", verify);
        if (!s) {
            state.SkipWithError(s.error().message.c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    // sink returns only when tcp_accept fails, which shutting down the listener brings about; the
    // join then completes.
    t.join();
}
BENCHMARK(BM_TlsHandshake)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_TlsBulkWrite(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ok) {
        state.SkipWithError("openssl could not make the certificates");
        return;
    }
    int listener = *net::tcp_listen("127.0.0.1", 0);
    uint16_t port = net::local_port(listener);
    std::thread t(sink, listener, f.server);
    {
        // The enclosing block ends the life of s before the join, because sink stays in its read
        // loop while this connection is open.
        auto fd = net::tcp_connect("127.0.0.1", port, 5000);
        auto s = tls::TlsStream::connect_with(*fd, "bench.test", tls::TlsVerify::ca_file(f.dir + "/ca.pem"));
        std::string chunk(static_cast<size_t>(state.range(0)), 'x');
        for (auto _ : state) {
            size_t done = 0;
            // A write may take fewer bytes than offered, so the loop resumes at done until the
            // whole chunk has gone out.
            while (done < chunk.size()) {
                auto n = s->write(chunk.data() + done, chunk.size() - done);
                if (!n) {
                    state.SkipWithError(n.error().message.c_str());
                    break;
                }
                done += *n;
            }
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    }
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    t.join();
}
BENCHMARK(BM_TlsBulkWrite)->Arg(16384)->Arg(1 << 20)->UseRealTime();

}  // namespace
