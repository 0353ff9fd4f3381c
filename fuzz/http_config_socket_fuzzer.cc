// Fuzzes the HTTP configuration connection through a queue of requests, as
// a camera answers them: each exchange opens its own connection to a
// listener of this target, which reads the request and answers with a reply
// the fuzzer chose, cut into reads at chosen points: 200 with a body framed
// by Content-Length (cookies set now and then), 200 with a body that runs to
// the close, a refusal (401, 403, 404, 503, ...), or a reply the camera cuts
// off by closing. The owner's answer is chosen too: done with the request,
// taken but asked again (the same request goes out once more), or not
// taken; and the owner may queue another request from its callback.
//
// The oracle is a model of the queue kept by this target: each connection
// carries the front request (its path and query, and the cookies the replies
// since the last failure set); the owner hears exactly the 200 replies, each
// with its kind, tag and body byte for byte, once the last byte of the reply
// has arrived (or, without Content-Length, at the close) and not before; a
// refusal, a cut reply or an answer not taken empties the queue (the owner
// is told once, and its cookies are gone); after each exchange the queue
// holds exactly the model's requests in order.
//
// Logins are checked as in fuzz/login_reference.h: every request carries
// Basic until the camera answers 401 with a Digest challenge, then Digest,
// read by that file's own parser and its response recomputed there; a 401
// with a usable challenge sends the front request again on the next
// connection, nothing heard and the queue kept, while a second 401 to a
// challenge just answered, and a 401 with no usable Digest, empty the queue;
// no log line holds the password, the Basic credentials or a response.
#include <arpa/inet.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/login_reference.h"
#include "fuzz/loopback_listener.h"
#include "net/http_config_socket.h"
#include "plugin/host_interface.h"
#include "ptypes/clock.h"

namespace {


constexpr int64_t kStartMs = 63835596800000LL;  // 2023-11-14 on the PTypes scale
constexpr uint16_t kPort = 58080;

int g_listener = -1;
std::string g_address;

void WaitReadable(int fd) {
  pollfd ready{fd, POLLIN, 0};
  Check(poll(&ready, 1, 5000) == 1);
}

int Capture(HostRecord* record, void*) {
  if (record->kind == kRecordLog && record->payload != 0 && record->payloadLength != 0) {
    const char* text = reinterpret_cast<const char*>(static_cast<uintptr_t>(record->payload));
    fuzz_login::CheckLogLine(std::string(text, strnlen(text, record->payloadLength)));
  }
  return 0;
}

struct Heard {
  uint32_t kind, tag;
  std::string body;
  bool operator==(const Heard& o) const { return kind == o.kind && tag == o.tag && body == o.body; }
};

struct Queued {
  std::string path;  // path and query
  uint32_t kind, tag;
};

class FuzzConnection : public HTTPConfigSocket {
 public:
  FuzzConnection() : HTTPConfigSocket(g_address, kPort, "admin", "secret", kHttp10) {}
  ResponseResult OnResponse(const HttpResponse& response, uint32_t kind, uint32_t tag) override {
    Check(response.statusCode == 200);
    heard.push_back({kind, tag, std::string(reinterpret_cast<const char*>(response.body), response.bodyLength)});
    if (!followUp.empty()) Add(followUp, 7, 70);
    return answer;
  }
  void OnQueueCleared() override {
    cleared += 1;
    if (!recovery.empty()) Add(recovery, 9, 90);
  }
  void Add(const std::string& query, uint32_t kind, uint32_t tag) {
    Url url("http://" + g_address + ":" + std::to_string(kPort) + "/cgi-bin/adm/param_set.cgi");
    url.SetQuery(query);
    url.user = fuzz_login::kUser;
    url.password = fuzz_login::kPassword;
    QueueRequest(url, kind, tag, kHttpGet);
  }
  std::vector<Heard> heard;
  int cleared = 0;
  ResponseResult answer = kResponseAccepted | kResponseRemove;
  std::string followUp;  // queued from OnResponse when set
  std::string recovery;  // queued from OnQueueCleared when set
};

std::string Query(FuzzedDataProvider& in) {
  std::string out = "API_MODE=m";
  for (char c : in.ConsumeRandomLengthString(12)) out += static_cast<char>('a' + static_cast<unsigned char>(c) % 26);
  return out + "&n=" + std::to_string(in.ConsumeIntegral<uint16_t>());
}

std::string PathOf(const std::string& query) { return "/cgi-bin/adm/param_set.cgi?" + query; }

// The request the connection sent, read whole by the camera.
std::string ReadRequest(int peer) {
  std::string text;
  while (text.find("\r\n\r\n") == std::string::npos) {
    WaitReadable(peer);
    char chunk[4096];
    const ssize_t n = recv(peer, chunk, sizeof chunk, 0);
    Check(n > 0);
    text.append(chunk, static_cast<size_t>(n));
  }
  Check(text.size() == text.find("\r\n\r\n") + 4);  // a GET has no body
  return text;
}

std::string HeaderOf(const std::string& request, const std::string& name) {
  const size_t at = request.find("\r\n" + name + ": ");
  if (at == std::string::npos) return std::string();
  const size_t start = at + 4 + name.size();
  return request.substr(start, request.find("\r\n", start) - start);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Clock::Freeze(kStartMs);
  SetHostCallback(&Capture);
  g_listener = fuzz_listener::Listen(kPort, &g_address);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  FuzzedDataProvider in(data, size);
  FuzzConnection connection;
  std::deque<Queued> model;
  std::map<std::string, std::string> cookies;  // set since the last failure
  std::vector<Heard> heard;
  int cleared = 0;
  int cookieNumber = 0;
  fuzz_login::LoginModel login;
  fuzz_login::Secrets().clear();
  uint32_t seed = in.ConsumeIntegral<uint32_t>();

  const int initial = in.ConsumeIntegralInRange<int>(1, 5);
  for (int i = 0; i < initial; ++i) {
    const std::string q = Query(in);
    connection.Add(q, static_cast<uint32_t>(i), static_cast<uint32_t>(100 + i));
    model.push_back({PathOf(q), static_cast<uint32_t>(i), static_cast<uint32_t>(100 + i)});
  }
  const int exchanges = in.ConsumeIntegralInRange<int>(1, 10);
  for (int e = 0; e < exchanges && !model.empty(); ++e) {
    connection.followUp = in.ConsumeBool() ? Query(in) : std::string();
    connection.recovery = in.ConsumeBool() ? Query(in) : std::string();
    const int answer = in.ConsumeIntegralInRange<int>(0, 3);
    connection.answer = answer == 0 ? kResponseAccepted : answer == 1 ? 0 : kResponseAccepted | kResponseRemove;

    connection.Open();
    Check(connection.IsOpen());
    const int peer = accept(g_listener, nullptr, nullptr);
    Check(peer >= 0);
    const int one = 1;
    setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (int steps = 0; steps < 100 && connection.sending && connection.IsOpen(); ++steps) {
      pollfd writable{connection.fd, POLLOUT, 0};
      poll(&writable, 1, 1000);
      connection.Send();
    }
    Check(connection.IsOpen() && !connection.sending);

    // The front request, with the cookies of the replies so far.
    const std::string request = ReadRequest(peer);
    const Queued front = model.front();
    Check(request.compare(0, 4 + front.path.size() + 11, "GET " + front.path + " HTTP/1.0\r\n") == 0);
    std::map<std::string, std::string> sent;
    const std::string cookieText = HeaderOf(request, "Cookie");
    for (size_t at = 0; at < cookieText.size();) {
      const size_t end = std::min(cookieText.find("; ", at), cookieText.size());
      const std::string item = cookieText.substr(at, end - at);
      const size_t equals = item.find('=');
      if (item.compare(0, 5, "Path=") != 0) sent[item.substr(0, equals)] = item.substr(equals + 1);
      at = end + 2;
    }
    Check(sent == cookies);
    {
      std::vector<std::pair<std::string, std::string>> headers;
      const size_t lineEnd = request.find("\r\n");
      for (size_t at = lineEnd + 2; at < request.size();) {
        const size_t end = request.find("\r\n", at);
        if (end == at) break;
        const std::string line = request.substr(at, end - at);
        const size_t colon = line.find(": ");
        Check(colon != std::string::npos);
        headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        at = end + 2;
      }
      fuzz_login::CheckAuthorization(request.substr(0, lineEnd), headers, login);
    }

    // The reply.
    const int kind = in.ConsumeIntegralInRange<int>(0, 8);
    const std::string body = in.ConsumeRandomLengthString(300);
    std::string reply;
    std::string newCookie;
    bool toClose = false;   // the body runs to the close
    bool good = false;      // a 200 the owner hears
    size_t cutAt = std::string::npos;
    bool challenged = false;    // a 401 with what fuzz_login::Challenge chose
    bool loginRefused = false;  // and the login counts as failed
    if (kind <= 3) {
      reply = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n";
      if (kind == 0) {
        newCookie = "c" + std::to_string(++cookieNumber);
        reply += "Set-Cookie: " + newCookie + "=v" + std::to_string(cookieNumber) + "; Path=/\r\n";
      }
      reply += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      good = true;
    } else if (kind == 4) {
      reply = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body;
      toClose = good = true;
    } else if (kind == 5) {
      static const int kRefusals[] = {502, 403, 404, 500, 503};
      reply = "HTTP/1.0 " + std::to_string(kRefusals[in.ConsumeIntegralInRange<int>(0, 4)]) +
              " No\r\nWWW-Authenticate: Digest realm=\"cam\", nonce=\"1\"\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body;
    } else if (kind == 8) {
      // A login asked for: answered on the next connection, or refused.
      reply = "HTTP/1.0 401 Unauthorized\r\n" + fuzz_login::Challenge(in, login, &loginRefused) +
              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      challenged = true;
    } else {
      // Cut off by the camera somewhere before its end.
      reply = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size() + 1) + "\r\n\r\n" + body;
      cutAt = in.ConsumeIntegralInRange<size_t>(0, reply.size());
    }
    const std::string wire = reply.substr(0, std::min(cutAt, reply.size()));
    size_t fed = 0;
    while (fed < wire.size()) {
      seed = seed * 1103515245u + 12345u;
      const size_t take = std::min<size_t>(wire.size() - fed, 1 + (seed >> 16) % ((seed & 1) ? 4 : 200));
      Check(send(peer, wire.data() + fed, take, MSG_NOSIGNAL) == static_cast<ssize_t>(take));
      fed += take;
      WaitReadable(connection.fd);
      connection.Receive();
      if (fed < wire.size() || toClose || cutAt != std::string::npos) {
        // Not yet: nothing heard, still waiting.
        Check(connection.IsOpen() && connection.heard.size() == heard.size() && connection.cleared == cleared);
      }
    }
    if (toClose || cutAt != std::string::npos) {
      close(peer);
      WaitReadable(connection.fd);
      connection.Receive();
    } else {
      close(peer);
    }
    Check(!connection.IsOpen());

    // The model's view of the same exchange.
    bool failed = !good && !(challenged && !loginRefused);
    // Any reply that is no 401, even one cut short, ends a run of stale
    // nonces; a close before any byte of it does not.
    if (!challenged && !wire.empty()) login.staleInRow = 0;
    if (good) {
      heard.push_back({front.kind, front.tag, body});
      if (!newCookie.empty()) cookies[newCookie] = "v" + std::to_string(cookieNumber);
      if (!connection.followUp.empty())
        model.push_back({PathOf(connection.followUp), 7, 70});
      if (connection.answer == 0) {
        failed = true;
      } else if (connection.answer & kResponseRemove) {
        model.pop_front();
      }
    }
    if (failed) {
      model.clear();
      cookies.clear();
      cleared += 1;
      if (!connection.recovery.empty()) model.push_back({PathOf(connection.recovery), 9, 90});
    }
    Check(connection.heard == heard);
    Check(connection.cleared == cleared);
    Check(connection.queue.requests.size() == model.size());
    for (size_t i = 0; i < model.size(); ++i) {
      const HTTPConfigRequest& r = connection.queue.requests[i];
      Check(r.url.PathAndQuery() == model[i].path && r.kind == model[i].kind && r.tag == model[i].tag);
    }
    // Whether a challenge that does not read still tells of Digest is left
    // open: what the next request carries is not known.
    if (challenged && login.unsure) return 0;
  }
  return 0;
}
