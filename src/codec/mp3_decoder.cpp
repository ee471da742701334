// The MP3 frame decoder behind the audio decoder interface: a packet may
// hold several frames, each decoded in turn; undecodable bytes give fewer or
// no samples, never an error.
#include "codec/codec.h"
#include "mp3/mp3.h"

namespace tavun::codec {

namespace {

class Mp3AudioDecoder final : public AudioDecoder {
public:
    support::TextResult<std::vector<int16_t>> decode(const uint8_t* data, size_t len) override {
        return decoder_.decode_packet(data, len);
    }
    uint32_t sample_rate() const override { return decoder_.sample_rate(); }
    uint16_t channels() const override { return decoder_.channels() ? decoder_.channels() : 1; }

private:
    mp3::Mp3Decoder decoder_;
};

}  // namespace

std::unique_ptr<AudioDecoder> mp3_decoder() { return std::make_unique<Mp3AudioDecoder>(); }

}  // namespace tavun::codec
