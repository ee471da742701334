// stream/apple: the platform codecs, opened by name at run time through the
// Apple bridge's loader (device/apple/loader.h) and never linked: the H.264
// encoder on VideoToolbox (`VtH264`, behind stream::video_encoder), the AAC
// encoder on AudioToolbox's AudioConverter (`AtAac`, behind
// stream::aac_encoder), and the H.264 and AAC decoders (`VtDecoder`,
// `AtDecoder`) behind the codec::VideoDecoder and codec::AudioDecoder
// interfaces. A missing framework or symbol is the creating call's error
// text. The frameworks' callbacks meet their owner only in a mutex-guarded
// output state; every encode completes its frames and every decode waits for
// them, so the lists are whole when taken.
#pragma once
#include <memory>
#include <vector>

#include "codec/codec.h"
#include "stream/stream.h"

namespace tavun::stream::apple {

// The decoders on the loader's frameworks ("H.264 decoder: ...",
// "AAC decoder: ..." errors).
support::TextResult<std::unique_ptr<codec::VideoDecoder>> h264_decoder(const std::vector<uint8_t>& sps,
                                                                      const std::vector<uint8_t>& pps);
support::TextResult<std::unique_ptr<codec::AudioDecoder>> aac_decoder(const std::vector<uint8_t>& asc);

// The time of the n-th AAC packet after the first one's: first +
// floor(n * 1024 * 1000 / rate), so the stamps never drift from the audio.
uint64_t aac_packet_time(uint64_t first, uint64_t n, uint32_t rate);

}  // namespace tavun::stream::apple
