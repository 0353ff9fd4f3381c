// One received RTP packet (RFC 3550 section 5.1): the bytes as they came, and
// the header fields and payload view read out of them once, up front.
#pragma once

#include <cstddef>
#include <cstdint>

struct RTPPacket {
  // Bytes a UDP datagram is read into; longer datagrams are truncated.
  static constexpr size_t kDatagramCapacity = 1500;

  RTPPacket() = default;
  ~RTPPacket();
  RTPPacket(const RTPPacket&) = delete;
  RTPPacket& operator=(const RTPPacket&) = delete;

  // Makes room for capacity bytes (contents not kept); false when the
  // allocation fails.
  bool Allocate(size_t capacity);
  // Replaces the packet's bytes with a copy of bytes; false when it cannot
  // allocate them.
  bool Assign(const uint8_t* bytes, size_t n);
  // The packet holds its first n bytes (at most capacity), written or about
  // to be written by the caller. Under AddressSanitizer the rest of the
  // buffer is unreadable, so a header that claims more than arrived is
  // caught even though the read stays inside the allocation.
  void SetLength(size_t n);
  // The whole buffer may be written (a read into it is about to happen);
  // SetLength then says how far it was.
  void OpenForWrite();
  // Reads the header of the length bytes held. False for anything that is not
  // an RTP version 2 packet of at least the fixed header; the fields are then
  // not to be used.
  bool Parse();
  // The same for n bytes held elsewhere (an interleaved frame in the RTSP
  // connection's buffer): the fields are read from them and payload and
  // extensionData point into them, so they are good only while those bytes
  // are; data and length are not touched.
  bool ParseBorrowed(const uint8_t* bytes, size_t n);

  uint8_t payloadType = 0;
  bool marker = false;
  uint64_t key = 0;  // extended sequence number, set by the receiver
  uint32_t timestamp = 0;
  uint8_t version = 0;
  bool padding = false;
  bool extension = false;
  uint8_t csrcCount = 0;
  uint16_t sequence = 0;
  uint32_t ssrc = 0;
  int64_t arrivalTime = -1;       // ms on the PTypes date-time scale
  int64_t presentationTime = -1;  // ms on the same scale; -1 when unknown
  const uint8_t* extensionData = nullptr;
  uint64_t extensionLength = 0;
  const uint8_t* payload = nullptr;
  uint64_t payloadLength = 0;
  uint8_t* data = nullptr;
  uint64_t length = 0;
  uint64_t capacity = 0;
  // The payload went to the depacketizer when the packet arrived: the
  // packet stands in the list for its place in the sequence and holds no
  // bytes to be read.
  bool taken = false;
  // Bytes the packet came as, held or taken: what the receiver's limit on
  // the bytes waiting in its list counts.
  uint64_t wireLength = 0;

 private:
  bool ParseBytes(const uint8_t* bytes, uint64_t n);
};
