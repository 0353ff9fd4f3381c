// Limits every XML document must meet before TinyXML parses it: TinyXML
// descends one C++ call per nested element, so a deeply nested document
// overflows the stack of whichever thread parses it (the host may give Read a
// small one). The scan below follows TinyXML's own reading of the bytes.
#pragma once

#include <cstddef>
#include <string>

// No host document or settings file nests this deep: the deepest path the
// plug-in reads (Nexo/Devices/Device/Video/Input/Schedule/Entry) has seven
// levels, and the limit leaves room for the subtrees an input keeps for the
// host (osd, digPtz).
constexpr int kMaxDocumentDepth = 32;
// Far above the device list of 256 fully configured cameras.
constexpr size_t kMaxDocumentBytes = size_t{16} * 1024 * 1024;

enum class DocumentCheck {
  kFits,
  kTooLong,   // more than kMaxDocumentBytes
  kTooDeep,   // elements nested more than kMaxDocumentDepth deep
  kBadBytes,  // a UTF-8 lead byte whose character would swallow markup (below)
};

// Checks the bytes TinyXML would parse (up to the first NUL, if any) without
// parsing them. *depth, when given, receives the deepest nesting seen (the scan
// stops once the limit is passed).
DocumentCheck CheckDocument(const char* data, size_t length, int* depth = nullptr);
// A line for the log: "nested more than 32 elements deep", ...
std::string DocumentCheckText(DocumentCheck check);
