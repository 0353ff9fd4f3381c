// The HTTP configuration connection to one camera: a first-in first-out queue
// of requests sent one at a time, each over a connection of its own, with the
// camera's cookies carried from response to request. A failure drops the
// whole queue and tells the owner, which decides what to ask again; only a
// request the camera refuses with a status of its own (not 401) and that the
// owner lets go is dropped alone, the queue going on.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <string>

#include "net/cookie_jar.h"
#include "net/digest_auth.h"
#include "net/http_codec.h"
#include "net/url.h"

class FdSet;

// One queued request.
struct HTTPConfigRequest {
  uint32_t tag = 0;   // handed back to OnResponse
  Url url;            // with the credentials the request authenticates with
  uint32_t kind = 0;  // the caller's request kind, handed back to OnResponse
  uint32_t method = kHttpGet;
};

struct HTTPRequestQueue {
  uint32_t versionSetting = kHttp10;  // kHttp10 or kHttp11
  std::deque<HTTPConfigRequest> requests;
  CookieJar cookies;  // collected from responses, sent with every request
};

// OnResponse answers a pair of bytes: low byte accepted, high byte done with
// the request (remove it from the queue).
typedef uint16_t ResponseResult;
constexpr ResponseResult kResponseAccepted = 0x0001;
constexpr ResponseResult kResponseRemove = 0x0100;

class HTTPConfigSocket {
 public:
  static constexpr uint64_t kBufferSize = 65536;
  static constexpr int32_t kReceiveTimeoutSeconds = 60;
  // The receive timeout measures only silence: a camera that sends a byte
  // every 59 seconds would hold its exchange, and every request queued behind
  // it, for as long as it likes. So one exchange (connect, request and whole
  // response) also ends this many receive timeouts after its open.
  static constexpr int32_t kExchangeDeadlineTimeouts = 3;

  HTTPConfigSocket(const std::string& host, uint16_t port, const std::string& user, const std::string& password,
                   uint32_t versionSetting);
  virtual ~HTTPConfigSocket();
  HTTPConfigSocket(const HTTPConfigSocket&) = delete;
  HTTPConfigSocket& operator=(const HTTPConfigSocket&) = delete;

  // Opens when a request waits and the pace allows; enters the descriptor
  // (write and exception sets while connecting or sending, else the read
  // set). The descriptor, or -1.
  virtual int FillSets(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet);
  // Receive, send, error and timeout handling; false.
  virtual bool HandleSets(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet);
  // Empties the queue and the cookie jar and forgets localAddress.
  virtual void Reset();
  virtual void Open();
  // Ends the connection; with clearQueue also Reset and OnQueueCleared.
  virtual void Close(bool clearQueue);
  virtual bool Send();
  virtual bool Receive();
  virtual bool IsOpen();
  virtual bool IsEnabled();
  // Disabling drops the connection and the queue, and lets the first open
  // after re-enabling happen at once.
  virtual void SetEnabled(bool enable);
  // The owner's handling of a good (200) response to the front request.
  virtual ResponseResult OnResponse(const HttpResponse& response, uint32_t kind, uint32_t tag) = 0;
  // Called after an error has emptied the queue.
  virtual void OnQueueCleared() = 0;
  // The camera refused the front request with a status other than 200 and
  // 401. True: drop that request alone and go on with the queue; false (the
  // default): the exchange failed, the queue is cleared.
  virtual bool DropRefused(const HttpResponse& /*response*/, uint32_t /*kind*/, uint32_t /*tag*/) { return false; }

  // Appends a request; dropped while disabled, refused (and the queue
  // cleared) for any scheme but "http". Does not open by itself.
  void QueueRequest(const Url& url, uint32_t kind, uint32_t tag, uint32_t method);
  bool HasQueuedRequests() const { return !queue.requests.empty(); }
  // No request waiting and no response awaited.
  bool IsIdle() const { return sending && queue.requests.empty(); }

  HTTPRequestQueue queue;
  bool sending = true;
  std::unique_ptr<uint8_t[]> buffer;
  uint64_t bufferSize = kBufferSize;
  uint64_t bufferPos = 0;
  uint64_t pendingSend = 0;
  int32_t receiveTimeout = kReceiveTimeoutSeconds;
  int32_t reconnectInterval = 300;
  time_t lastActivity = 0;
  time_t lastOpenAttempt = 0;  // 0: none
  time_t exchangeStart = 0;    // open of the exchange under way
  int fd = -1;
  uint16_t port;
  std::string host;
  std::string localAddress;
  std::string user;
  std::string password;
  bool enabled = true;
  sockaddr_in peerAddress{};
  // How the requests log in: Basic up front, Digest once the camera asks
  // for it (kept while the module runs, Reset leaves it).
  LoginClient login;

 private:
  // The response being received, kept across its reads.
  HttpResponse response_;
  // Counts Resets, so that Receive can tell whether the request it answered
  // is still the front one after the owner's callback ran.
  uint64_t generation_ = 0;
};
