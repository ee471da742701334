// The RTMP chunk reader over arbitrary server bytes (after the handshake):
// reassembled messages fit the 24-bit length, the bytes counted never pass
// the input, and the peer-driven bounds hold; the answers to control
// messages go to a sink.
#include <algorithm>
#include <cstdint>
#include <memory>

#include "common.h"
#include "stream/rtmp.h"

using namespace tavun;

namespace {

class Bytes final : public stream::rtmp::Wire {
public:
    Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    net::IoResult<size_t> read(char* buffer, size_t length) override {
        // Small pieces, so chunks arrive split at every position.
        const size_t n = std::min({length, size_ - at_, size_t(5)});
        std::copy(data_ + at_, data_ + at_ + n, buffer);
        at_ += n;
        return n;
    }
    net::IoResult<size_t> write(const char*, size_t length) override { return length; }
    bool readable() override { return at_ < size_; }

private:
    const uint8_t* data_;
    size_t size_, at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input scope;
    stream::rtmp::Rtmp r(std::make_unique<Bytes>(data, size));
    for (int i = 0; i < 10000; i++) {
        auto m = i % 2 ? r.read_message() : [&]() -> support::TextResult<stream::rtmp::Message> {
            auto p = r.poll_message();
            if (!p) return support::fail(p.error());
            if (!*p) return stream::rtmp::Message{};
            return std::move(**p);
        }();
        if (!m) break;
        fuzz::check(m->payload.size() <= 0xFFFFFF);
        fuzz::check(r.bytes_read() <= size);
        fuzz::check(r.in_chunk_size() >= 1);
    }
    return 0;
}
