// Fuzzes the head parser of the text-protocol messages (status line and
// header lines). Invariants: an accepted status line begins with the
// expected protocol and has a protocol and a version; every stored header is
// trimmed; the header limit holds; a second parse of the same head into the
// same object gives the same headers; writing the headers back as a request
// either refuses or gives exactly one line per header.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/text_message.h"

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

class FuzzResponse : public CBaseResponse {
 public:
  FuzzResponse() : CBaseResponse("RTSP") {}
  bool Parse(const uint8_t*, uint64_t) override { return false; }
};

class FuzzRequest : public CBaseRequest {
 public:
  FuzzRequest() : CBaseRequest("OPTIONS", Url("rtsp://cam/"), "RTSP", "1.0", "HalvornDVR") {}
  std::string GetRequestUri() override { return url.ToString(); }
};

bool IsTrimChar(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsTrimmed(const std::string& s) { return s.empty() || (!IsTrimChar(s.front()) && !IsTrimChar(s.back())); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);

  FuzzResponse line;
  std::string firstLine = text.substr(0, text.find('\n'));
  if (line.ParseStatusLine(firstLine)) {
    Check(firstLine.compare(0, 4, "RTSP") == 0);
    Check(!line.protocol.empty());
    Check(!line.version.empty() && line.version.find(' ') == std::string::npos);
    Check(line.reasonPhrase.find('\n') == std::string::npos);
  } else {
    Check(line.statusCode == 0 && line.protocol.empty() && line.version.empty());
  }

  FuzzResponse block;
  bool ok = block.ParseHeaderBlock(text);
  Check(block.headers.size() <= kMaxHeaderLines);
  // Parsing the same head again into the same object changes nothing.
  const CBaseMessage::HeaderList once = block.headers;
  Check(block.ParseHeaderBlock(text) == ok);
  Check(block.headers == once);
  if (!ok) return 0;
  FuzzRequest request;
  for (const auto& header : block.headers) {
    Check(IsTrimmed(header.first) && IsTrimmed(header.second));
    Check(block.GetHeader(header.first).size() <= kMaxHeaderLineLength);
    request.AddHeader(header.first, header.second);
  }
  std::string written = request.Serialize();
  if (written.empty()) return 0;
  // One request line, one line per header, one empty line; no other breaks.
  size_t breaks = 0;
  for (size_t i = 0; i < written.size(); ++i) {
    if (written[i] == '\r') {
      Check(i + 1 < written.size() && written[i + 1] == '\n');
      ++breaks;
      ++i;
    } else {
      Check(written[i] != '\n' && written[i] != '\0');
    }
  }
  Check(breaks == block.headers.size() + 2);
  return 0;
}
