// Fuzzes the audio depacketizer. Invariant: each non-empty payload is one
// complete frame of exactly its bytes; an empty payload completes nothing.
#include <cstring>

#include "depacketizer_fuzz_input.h"
#include "stream/audio_depacketizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in = fuzz::Split(data, size);
  AudioDepacketizer d(static_cast<CodecType>(7 + in.flags % 5), 256);
  for (const fuzz::Payload& p : in.payloads) {
    const bool complete = d.DepacketizePayload(p.View(), p.marker);
    fuzz::Check(complete == (p.size > 0));
    fuzz::Check(d.size() == p.size);
    fuzz::Check(p.size == 0 || std::memcmp(d.frame(), p.bytes.get(), p.size) == 0);
    fuzz::Check(d.frameType() == (complete ? FrameType::Audio : FrameType::UnknownFrame));
    d.Reset();
  }
  return 0;
}
