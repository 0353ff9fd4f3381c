// HTTPConfigSocket: the queued, one-connection-per-request HTTP client that
// configures and polls a camera.
#include "net/http_config_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "net/base_socket.h"
#include "net/fd_sets.h"
#include "net/memory_poison.h"
#include "net/pass_budget.h"
#include "plugin/host_interface.h"
#include "plugin/plugin_instance.h"
#include "ptypes/clock.h"

HTTPConfigSocket::HTTPConfigSocket(const std::string& host, uint16_t port, const std::string& user,
                                   const std::string& password, uint32_t versionSetting)
    : buffer(new uint8_t[kBufferSize]), port(port), host(host), user(user), password(password) {
  PoisonMemory(buffer.get(), bufferSize);
  queue.versionSetting = versionSetting;
}

HTTPConfigSocket::~HTTPConfigSocket() {
  // No virtual calls from here: the owner's part of the object is gone.
  if (fd != -1) close(fd);
}

int HTTPConfigSocket::FillSets(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet) {
  if (!IsEnabled()) {
    Close(false);
  } else if (sending && !IsOpen()) {
    reconnectInterval = GetPluginInstance()->secondsPerConnect;
    if (OpenAttemptAllowed(lastOpenAttempt, reconnectInterval)) Open();
  }
  if (!IsOpen()) return -1;
  return EnterSets(fd, sending, readSet, writeSet, exceptSet);
}

bool HTTPConfigSocket::HandleSets(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet) {
  bool result = false;
  // An answer over the pass's budget stays in the socket for a later pass.
  if (IsOpen() && readSet->IsSet(fd) && PassBudget::TakeConfigStep()) result = Receive();
  if (IsOpen() && writeSet->IsSet(fd)) {
    LearnLocalAddress(fd, localAddress);
    Send();
  }
  if (IsOpen() && exceptSet->IsSet(fd)) {
    HostLog(kLogWarning, "%s ConfigSocket error %d", host.c_str(), GetSocketError(fd));
    Close(true);
  }
  if (IsOpen() && !sending) {
    int elapsed = ReceiveTimeoutElapsed(lastActivity, receiveTimeout);
    if (elapsed >= 0) {
      HostLog(kLogWarning, "%s ConfigSocket receive timeout (%d secs).", host.c_str(), elapsed);
      Close(true);
    }
  }
  if (IsOpen()) {
    int elapsed = ReceiveTimeoutElapsed(exchangeStart, receiveTimeout * kExchangeDeadlineTimeouts);
    if (elapsed >= 0) {
      HostLog(kLogWarning, "%s ConfigSocket exchange timeout (%d secs).", host.c_str(), elapsed);
      Close(true);
    }
  }
  return result;
}

void HTTPConfigSocket::Reset() {
  queue.requests.clear();
  queue.cookies.Clear();
  localAddress.clear();
  ++generation_;
}

void HTTPConfigSocket::Open() {
  if (queue.requests.empty()) return;
  if (IsOpen()) Close(false);
  fd = ConnectSocket(host, port, true, &peerAddress);
  sending = true;
  bufferPos = pendingSend = 0;
  response_.Restart();
  exchangeStart = lastOpenAttempt = lastActivity = Clock::UnixSeconds();
}

void HTTPConfigSocket::Close(bool clearQueue) {
  if (IsOpen()) {
    if (close(fd) != 0) HostLog(kLogError, "%s ConfigSocket close error %d", host.c_str(), errno);
    fd = -1;
  }
  if (clearQueue) {
    Reset();
    OnQueueCleared();
  }
  sending = true;
  peerAddress = sockaddr_in{};
}

bool HTTPConfigSocket::Send() {
  if (!sending || !IsOpen() || queue.requests.empty()) return false;
  if (pendingSend == 0) {
    bufferPos = pendingSend = 0;
    UnpoisonMemory(buffer.get(), bufferSize);
    const HTTPConfigRequest& front = queue.requests.front();
    std::string authorization;
    std::string why;
    if (login.Authorize(host, HttpMethodText(front.method), HttpRequestTarget(front.url, front.method),
                        front.url.user, front.url.password, &authorization, &why) ==
        LoginClient::Credentials::kUnsendable) {
      HostLog(kLogWarning, "%s ConfigSocket login not sent: %s", host.c_str(), why.c_str());
      Close(true);
      return false;
    }
    HttpResult built = WriteRequest(&front.url, front.method, queue.cookies, queue.versionSetting, buffer.get(),
                                    bufferSize, &pendingSend, &authorization);
    if (built.code != kHttpOk) {
      HostLog(kLogWarning, "%s ConfigSocket %s", host.c_str(), built.message.c_str());
      Close(true);
      return false;
    }
  }
  // MSG_NOSIGNAL: a camera that has gone must cost an EPIPE, not the host
  // process to SIGPIPE.
  ssize_t n = send(fd, buffer.get() + bufferPos, pendingSend, MSG_NOSIGNAL);
  if (n < 0) {
    int error = errno;
    HostLog(kLogError, "%s ConfigSocket send error %d", host.c_str(), error);
    if (error != EAGAIN && error != EWOULDBLOCK) Close(true);
    return false;
  }
  if (n > 0) {
    bufferPos += static_cast<uint64_t>(n);
    pendingSend -= static_cast<uint64_t>(n);
    lastActivity = Clock::UnixSeconds();
    if (pendingSend == 0) {
      // The response is received from the start of the buffer.
      sending = false;
      bufferPos = pendingSend = 0;
      response_.Restart();
    }
  }
  return true;
}

bool HTTPConfigSocket::Receive() {
  if (sending || !IsOpen() || queue.requests.empty()) return false;
  if (bufferPos + 1 >= bufferSize) {
    HostLog(kLogWarning, "%s ConfigSocket recv buffer full", host.c_str());
    Close(true);
    return false;
  }
  UnpoisonMemory(buffer.get() + bufferPos, bufferSize - bufferPos - 1);
  ssize_t n = recv(fd, buffer.get() + bufferPos, bufferSize - bufferPos - 1, 0);
  // Only the bytes of the response received so far may be read.
  if (n > 0) bufferPos += static_cast<uint64_t>(n);
  PoisonMemory(buffer.get() + bufferPos, bufferSize - bufferPos);
  if (n < 0) {
    int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) return false;
    HostLog(kLogError, "%s ConfigSocket recv error %d", host.c_str(), error);
    Close(true);
    return false;
  }
  lastActivity = Clock::UnixSeconds();
  if (n == 0 && bufferPos == 0) {
    // Closed before a single byte: the descriptor would stay readable and
    // every empty read would hold off the timeout, so the exchange ends here
    // like any other failed one.
    HostLog(kLogWarning, "%s ConfigSocket connection closed before any response", host.c_str());
    Close(true);
    return false;
  }

  // response_ carries what earlier reads of this response found, so this
  // read costs only the bytes it added.
  HttpResult result = EvaluateResponse(&queue.requests.front().url, buffer.get(), bufferPos, n, response_);
  if (result.code == kHttpIncomplete) return false;
  // The owner's callback may queue, clear or close: keep what this answer
  // needs, and remove the front only if it is still the request answered.
  const HTTPConfigRequest front = queue.requests.front();
  const uint64_t generation = generation_;
  const HttpResponse& response = response_;
  if (result.code == kHttpBadStatus && response.statusCode == 401) {
    std::string asked;
    if (login.OnUnauthorized(host, response.GetHeaders("WWW-Authenticate"), &asked) == LoginClient::Verdict::kRetry) {
      // Not a failed login: the same request again at once, answering the
      // camera's challenge.
      HostLog(kLogTrace, "%s ConfigSocket camera asks for %s, answering its challenge", host.c_str(), asked.c_str());
      lastOpenAttempt = 0;
      Close(false);
      return false;
    }
    // Without a challenge the line stays as it always was.
    if (!asked.empty())
      result.message = "Received HTTP status 401 " + response.reasonPhrase + " (camera asks for " + asked +
                       "), expected 200 OK.";
  } else {
    login.OnAnswered();
  }
  if (result.code == kHttpBadStatus && response.statusCode != 401 &&
      DropRefused(response, front.kind, front.tag)) {
    // One setting the camera does not take must not cost the requests behind
    // it, nor what the camera has told about itself: a 401 (the login) and
    // any other failure still clear the queue.
    HostLog(kLogWarning, "%s ConfigSocket %s Request dropped: %s", host.c_str(), result.message.c_str(),
            front.url.ToString().c_str());
    if (generation == generation_ && !queue.requests.empty()) queue.requests.pop_front();
    lastOpenAttempt = 0;
    Close(false);
    return false;
  }
  if (result.code != kHttpOk) {
    HostLog(kLogWarning, "%s ConfigSocket %s", host.c_str(), result.message.c_str());
    Close(true);
    return false;
  }
  queue.cookies.Merge(response.cookies);
  ResponseResult answer = OnResponse(response, front.kind, front.tag);
  const std::string urlText = front.url.ToString();
  if ((answer & 0x00FF) == 0) {
    HostLog(kLogWarning, "%s ConfigSocket request failed: %s", host.c_str(), urlText.c_str());
    Close(true);
    return false;
  }
  if ((answer & 0xFF00) != 0 && generation == generation_ && !queue.requests.empty()) queue.requests.pop_front();
  lastOpenAttempt = 0;
  HostLog(kLogTrace, "%s ConfigSocket parsed %s", host.c_str(), urlText.c_str());
  Close(false);
  return false;
}

bool HTTPConfigSocket::IsOpen() { return fd != -1; }

bool HTTPConfigSocket::IsEnabled() { return enabled; }

void HTTPConfigSocket::SetEnabled(bool enable) {
  enabled = enable;
  if (!enable) {
    Close(true);
    lastOpenAttempt = 0;
  }
}

void HTTPConfigSocket::QueueRequest(const Url& url, uint32_t kind, uint32_t tag, uint32_t method) {
  if (!IsEnabled()) return;
  if (url.scheme != "http") {
    HostLog(kLogWarning, "%s ConfigSocket %s", host.c_str(), NotHttpResult(url.scheme).message.c_str());
    Close(true);
    return;
  }
  HTTPConfigRequest entry;
  entry.tag = tag;
  entry.url = url;
  entry.kind = kind;
  entry.method = method;
  queue.requests.push_back(entry);
  HostLog(kLogTrace, "%s ConfigSocket queued %s", host.c_str(), url.ToString().c_str());
}
