// Rebuilds H.264 access units from RTP payloads packetized as RFC 6184
// describes (single NAL units, STAP-A/B, FU-A/B) into an Annex B byte stream,
// with the parameter sets put in front of every IDR picture, once per access
// unit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "stream/depacketizer.h"

class H264Depacketizer : public BaseDepacketizer {
 public:
  // Parameter sets from the SDP are decoded into at most this many bytes.
  static constexpr size_t kMaxParameterSetSize = 4096;

  explicit H264Depacketizer(uint64_t initialCapacity = kFrameBufferSize);

  void Reset() override;
  bool Depacketize(const RTPPacket& packet) override;
  // Takes sprop-parameter-sets (RFC 6184 section 8.1) from the SDP.
  void Configure(const SDPSession& session) override;
  bool DepacketizePayload(ByteView payload, bool marker) override;
  // True when the first slice of the frame is its picture's first
  // (first_mb_in_slice 0), whole or as the start of a fragmentation unit.
  // Parameter sets, SEI and delimiters before it do not count: a sender may
  // repeat the sets in front of every slice, and they are put in anyway.
  bool BeganAtStart() const override { return firstSlice_ == FirstSlice::kPicturesFirst; }

  // The same as Configure, for the value of sprop-parameter-sets.
  void ConfigureParameterSets(const std::string& spropParameterSets);

  // Start code + the last sequence / picture parameter set; empty when none.
  ByteView sps() const { return ByteView(sps_.data(), sps_.size()); }
  ByteView pps() const { return ByteView(pps_.data(), pps_.size()); }
  uint32_t lastNalType() const { return lastNalType_; }

 private:
  // Puts the stored parameter sets at the start of the access unit (behind
  // its delimiter, if it has one) unless it has them already; false when
  // none are known.
  bool InsertParameterSets();
  void AppendAggregation(ByteReader reader);
  void AppendFragment(uint8_t indicator, ByteReader reader);
  static void StoreParameterSet(ByteView unit, std::vector<uint8_t>* out);

  std::vector<uint8_t> sps_;
  std::vector<uint8_t> pps_;
  uint32_t lastNalType_ = 0;
  // A fragmented unit has been started and not yet ended.
  bool fragmentOpen_ = false;
  // The stored parameter sets are in the access unit being built.
  bool parameterSetsInserted_ = false;
  // What the first slice of the frame being built was.
  enum class FirstSlice { kNone, kPicturesFirst, kLater };
  FirstSlice firstSlice_ = FirstSlice::kNone;
  // Notes the first slice of the frame: its type, and the byte after its
  // header (absent for the tail of a fragmented unit).
  void NoteSlice(uint32_t type, ByteReader rest, bool unitStart);
};
