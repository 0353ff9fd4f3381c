// RTP header parsing (RFC 3550 section 5.1). Every length taken from the
// header (CSRC count, extension, padding) is checked against the bytes held
// before anything points into them.
#include "stream/rtp_packet.h"

#include <cstdlib>
#include <cstring>

#include "net/memory_poison.h"
#include "stream/byte_reader.h"

RTPPacket::~RTPPacket() {
  UnpoisonMemory(data, static_cast<size_t>(capacity));
  std::free(data);
}

bool RTPPacket::Allocate(size_t newCapacity) {
  if (newCapacity <= capacity && data != nullptr) return true;
  uint8_t* grown = static_cast<uint8_t*>(std::malloc(newCapacity == 0 ? 1 : newCapacity));
  if (grown == nullptr) return false;
  UnpoisonMemory(data, static_cast<size_t>(capacity));
  std::free(data);
  data = grown;
  capacity = newCapacity;
  length = 0;
  PoisonMemory(data, static_cast<size_t>(capacity));
  return true;
}

bool RTPPacket::Assign(const uint8_t* bytes, size_t n) {
  if (!Allocate(n)) return false;
  SetLength(n);
  if (n != 0) std::memcpy(data, bytes, n);
  return true;
}

void RTPPacket::SetLength(size_t n) {
  if (n > capacity) n = static_cast<size_t>(capacity);
  UnpoisonMemory(data, n);
  PoisonMemory(data + n, static_cast<size_t>(capacity) - n);
  length = n;
}

void RTPPacket::OpenForWrite() { UnpoisonMemory(data, static_cast<size_t>(capacity)); }

//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |V=2|P|X|  CC   |M|     PT      |       sequence number         |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                           timestamp                           |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |           synchronization source (SSRC) identifier            |
// +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
// |            contributing source (CSRC) identifiers             |
// |                             ....                              |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |      defined by profile       |           length              |  (X = 1,
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+   RFC 3550
// |                        header extension                       |   5.3.1)
// |                             ....                              |
bool RTPPacket::Parse() { return ParseBytes(data, length); }

bool RTPPacket::ParseBorrowed(const uint8_t* bytes, size_t n) { return ParseBytes(bytes, n); }

bool RTPPacket::ParseBytes(const uint8_t* bytes, uint64_t n) {
  ByteReader reader(bytes, static_cast<size_t>(n));
  uint8_t b0 = 0;
  uint8_t b1 = 0;
  if (n < 12 || !reader.ReadU8(&b0) || !reader.ReadU8(&b1) || !reader.ReadU16(&sequence) ||
      !reader.ReadU32(&timestamp) || !reader.ReadU32(&ssrc)) {
    return false;
  }
  version = b0 >> 6;
  if (version != 2) return false;
  padding = (b0 & 0x20) != 0;
  extension = (b0 & 0x10) != 0;
  csrcCount = b0 & 0x0F;
  marker = (b1 & 0x80) != 0;
  payloadType = b1 & 0x7F;

  extensionData = nullptr;
  extensionLength = 0;
  payload = bytes + n;
  payloadLength = 0;

  // A header that claims more than the packet holds (CSRC list or extension
  // running past the end) leaves an empty payload and no extension rather
  // than pointers past the bytes.
  if (!reader.Skip(4u * csrcCount)) return true;
  if (extension) {
    uint16_t profile = 0;
    uint16_t words = 0;
    ByteView body;
    if (!reader.ReadU16(&profile) || !reader.ReadU16(&words) || !reader.ReadView(4u * words, &body)) return true;
    extensionData = body.data;
    extensionLength = body.size;
  }
  ByteView rest = reader.Rest();
  payload = rest.data;
  payloadLength = rest.size;
  if (padding) {
    // RFC 3550 5.1: the last octet counts the padding, itself included. A
    // count larger than the payload leaves nothing rather than wrapping.
    uint8_t pad = bytes[n - 1];
    payloadLength = pad > payloadLength ? 0 : payloadLength - pad;
  }
  return true;
}
