// Rebuilds MPEG-4 visual frames carried as RFC 3016 / RFC 6416 "MP4V-ES":
// the payloads of a frame are concatenated, the frame is typed from its VOP,
// and the stream's configuration headers go in front of every I-VOP so each
// key frame decodes by itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "stream/depacketizer.h"

class MPEG4Depacketizer : public BaseDepacketizer {
 public:
  explicit MPEG4Depacketizer(uint64_t initialCapacity = kFrameBufferSize);

  void Reset() override;
  bool Depacketize(const RTPPacket& packet) override;
  // Takes the configuration headers from the SDP's fmtp "config" (RFC 6416
  // section 7.1), hexadecimal.
  void Configure(const SDPSession& session) override;
  bool DepacketizePayload(ByteView payload, bool marker) override;
  // A frame begins with the start code of a header or a VOP (RFC 6416
  // section 5.1 puts them at the start of a packet); the rest of a VOP cannot
  // begin with one, since start codes never occur inside coded data.
  bool BeganAtStart() const override { return beganAtStart_; }

  // The same as Configure, for the value of config.
  void ConfigureHex(const std::string& config);

  // Stored headers, each from its start code up to the next one.
  ByteView visualObjectSequence() const { return View(visualObjectSequence_); }
  ByteView visualObject() const { return View(visualObject_); }
  ByteView videoObject() const { return View(videoObject_); }
  ByteView videoObjectLayer() const { return View(videoObjectLayer_); }
  ByteView groupOfVop() const { return View(groupOfVop_); }

 private:
  static ByteView View(const std::vector<uint8_t>& v) { return ByteView(v.data(), v.size()); }
  // Walks the units of data, storing configuration headers. With inFrame,
  // data is the frame buffer and a VOP types and rebuilds the frame.
  void Examine(ByteView data, bool inFrame);
  void RebuildFrame(size_t vopOffset, bool withHeaders);
  // Whether a payload begins with the start code of a header or a VOP.
  static bool BeginsFrame(ByteView payload);

  std::vector<uint8_t> visualObjectSequence_;
  std::vector<uint8_t> visualObject_;
  std::vector<uint8_t> videoObject_;
  std::vector<uint8_t> videoObjectLayer_;
  std::vector<uint8_t> groupOfVop_;
  // The first payload of the frame began with a header or VOP start code.
  bool beganAtStart_ = false;
};
