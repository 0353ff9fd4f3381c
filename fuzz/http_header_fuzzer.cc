// Fuzzes the head parser of the text-protocol messages (status line and
// header lines).
//
// An input that begins with 0xFF chooses a head: a status code and reason,
// header lines "name" ":" optional white space, value, optional white space
// (RFC 7230 section 3.2) with values full of ":" and ": ", a line without a
// colon now and then (dropped). This target writes it; the parsed status
// and headers must be exactly those written, in order, each found again by
// its name in another case.
//
// Any other input is a head as it comes. Invariants: an accepted status line begins with the
// expected protocol and has a protocol and a version; every stored header is
// trimmed; the header limit holds; a second parse of the same head into the
// same object gives the same headers; writing the headers back as a request
// either refuses or gives exactly one line per header.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz/fuzz_check.h"
#include "net/text_message.h"

namespace {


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

std::string Chars(FuzzedDataProvider& in, const std::string& alphabet, size_t least, size_t most) {
  std::string out;
  const size_t n = in.ConsumeIntegralInRange<size_t>(least, most);
  for (size_t i = 0; i < n; ++i) out += alphabet[in.ConsumeIntegralInRange<size_t>(0, alphabet.size() - 1)];
  return out;
}

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return text;
}

std::string OtherCase(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return text;
}

void RoundTrip(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string token = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.!#$%&'*+^`|~";
  const std::string visible = token + "\"(),/:;<=>?@[]{}";
  const int code = in.ConsumeIntegralInRange<int>(100, 599);
  const std::string reason = Chars(in, visible + " ", 0, 20);
  std::string head = "RTSP/1.0 " + std::to_string(code) + " " + reason + "\r\n";
  CBaseMessage::HeaderList expected;
  const int count = in.ConsumeIntegralInRange<int>(0, 20);
  for (int i = 0; i < count; ++i) {
    if (in.ConsumeIntegralInRange<int>(0, 9) == 0) {
      head += Chars(in, token, 1, 12) + "\r\n";  // no colon: no header
      continue;
    }
    const std::string name = Chars(in, token, 1, 16);
    // A value: visible characters, ":" and ": " among them, with inner white space.
    std::string value = Chars(in, visible, 1, 4);
    const int words = in.ConsumeIntegralInRange<int>(0, 4);
    for (int w = 0; w < words; ++w) value += (in.ConsumeBool() ? ": " : in.ConsumeBool() ? " " : "\t") + Chars(in, visible, 1, 8);
    head += name + ":" + Chars(in, " \t", 0, 2) + value + Chars(in, " \t", 0, 2) + "\r\n";
    expected.emplace_back(name, value);
  }
  head += "\r\n";
  FuzzResponse response;
  Check(response.ParseHeaderBlock(head));
  Check(response.statusCode == code && response.reasonPhrase == reason);
  Check(response.protocol == "RTSP" && response.version == "1.0");
  Check(response.headers == expected);
  for (const auto& header : expected) {
    std::string first;
    for (const auto& h : expected) {
      if (first.empty() && Lower(h.first) == Lower(header.first)) first = h.second;
    }
    Check(response.GetHeader(OtherCase(header.first)) == first);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  if (size > 0 && data[0] == 0xFF) {
    RoundTrip(data + 1, size - 1);
    return 0;
  }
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
