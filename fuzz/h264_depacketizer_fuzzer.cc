// Fuzzes the H.264 depacketizer with sequences of RTP payloads, framed by
// their marker bits as the receiver frames them. Flags bit 0 makes the first
// payload the SDP's sprop-parameter-sets text instead.
// Invariants: a frame that holds bytes is an Annex B stream beginning with a
// four-byte start code and a NAL header; stored parameter sets begin with a
// start code; a frame grows by no more than its payloads can account for.
#include <string>

#include "depacketizer_fuzz_input.h"
#include "stream/h264_depacketizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint8_t kStartCode[4] = {0, 0, 0, 1};
  fuzz::Input in = fuzz::Split(data, size);
  H264Depacketizer d(4096);
  size_t first = 0;
  if ((in.flags & 1) && !in.payloads.empty()) {
    const fuzz::Payload& p = in.payloads[0];
    d.ConfigureParameterSets(std::string(reinterpret_cast<const char*>(p.bytes.get()), p.size));
    first = 1;
  }
  uint64_t bound = 0;
  for (size_t i = first; i < in.payloads.size(); ++i) {
    const fuzz::Payload& p = in.payloads[i];
    const bool complete = d.DepacketizePayload(p.View(), p.marker);
    fuzz::Check(complete == d.complete());
    fuzz::Check(d.sps().size == 0 || fuzz::StartsWith(d.sps(), kStartCode, 4));
    fuzz::Check(d.pps().size == 0 || fuzz::StartsWith(d.pps(), kStartCode, 4));
    // Each payload adds at most its bytes, a start code per two bytes of
    // aggregation header, and the parameter sets once.
    bound += 3 * p.size + 4 + d.sps().size + d.pps().size;
    fuzz::Check(d.size() <= bound);
    if (d.size() > 0) fuzz::Check(d.size() > 4 && fuzz::StartsWith(d.Frame(), kStartCode, 4));
    if (d.frameType() == FrameType::BFrame || d.frameType() == FrameType::Audio) abort();
    if (p.marker) {
      d.Reset();
      bound = 0;
      fuzz::Check(d.size() == 0 && !d.complete() && d.lastNalType() == 0);
    }
  }
  return 0;
}
