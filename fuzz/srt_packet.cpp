// SRT packets from a server, datagram after datagram (each behind a 2-byte
// big-endian length): the receiver (ordering, loss reports, key material,
// shutdown) and the sink's servicing (ACK, NAK ranges, shutdown) take them
// over a local datagram socket pair; their bounds hold whatever arrives.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "common.h"
#include "stdlib_math/random.h"
#include "stream/receive.h"
#include "stream/srt.h"

using namespace tavun;
namespace srt = tavun::stream::srt;

namespace {

// A fixed random source, so that an input always meets the same keys.
long fixed_source(void* buf, size_t n, unsigned) {
    std::memset(buf, 0x5A, n);
    return long(n);
}

srt::SrtConnection connection(int fd, bool keyed) {
    srt::SrtConnection c;
    c.socket = srt::Socket(fd);
    c.start = srt::Clock::now();
    c.peer_isn = 0x7FFFFFF0;
    c.isn = 0x7FFFFFF8;
    c.peer_socket_id = 7;
    if (keyed) {
        // The key derivation is slow by design: made once, copied after.
        static const stream::srt_crypto::SrtCrypto generated = [] {
            auto k = stream::srt_crypto::SrtCrypto::generate("fuzzing passphrase", 16);
            fuzz::check(k.ok());
            return k.take();
        }();
        c.crypto.emplace(generated);
        c.passphrase = "fuzzing passphrase";
    }
    return c;
}

void drain(int fd) {
    char buf[2048];
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input scope;
    stdlib_math::set_random_source(fixed_source);
    int rx[2], tx[2];
    fuzz::check(::socketpair(AF_UNIX, SOCK_DGRAM, 0, rx) == 0 && ::socketpair(AF_UNIX, SOCK_DGRAM, 0, tx) == 0);
    for (int fd : {rx[0], rx[1], tx[0], tx[1]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const bool keyed = size > 0 && (data[0] & 1);
    {
        stream::receive::SrtReceiver receiver(connection(rx[0], keyed), std::chrono::seconds(5));
        srt::SrtSink sink(connection(tx[0], keyed));
        stream::StreamInfo info;
        info.video = true;
        fuzz::check(!sink.start(info));
        stream::VideoPacket v;
        v.data.assign(3000, 0x33);
        v.key = true;
        fuzz::check(!sink.video(v));
        size_t at = size > 0 ? 1 : 0;
        while (at + 2 <= size) {
            const size_t n = std::min(size_t(data[at]) << 8 | data[at + 1], size - at - 2);
            const uint8_t* d = data + at + 2;
            at += 2 + n;
            (void)receiver.handle(d, n);
            fuzz::check(receiver.held() <= stream::receive::SrtReceiver::MAX_REORDER);
            fuzz::check(receiver.loss_entries().size() <= 128);
            (void)sink.control(d, n);
            fuzz::check(sink.buffered() <= srt::SEND_BUFFER);
            drain(rx[1]);
            drain(tx[1]);
        }
    }
    ::close(rx[1]);
    ::close(tx[1]);
    stdlib_math::set_random_source(nullptr);
    return 0;
}
