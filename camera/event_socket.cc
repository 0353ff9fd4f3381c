// CorvaneEventSocket: login dialogue, line framing with the wire transform,
// and the motion and sensor events of a Corvane camera's event service.
#include "camera/event_socket.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "net/fd_sets.h"
#include "net/text_util.h"
#include "plugin/host_interface.h"
#include "ptypes/clock.h"

namespace {

const char kUserPrompt[] = "id:";
const char kPasswordPrompt[] = "pass:";
const char kLoginOk[] = "event msg server login ok";

time_t ElapsedSeconds(time_t now, time_t then) { return now >= then ? now - then : then - now; }

// CR or LF would end the answer early on the camera's side and NUL would cut
// it short: the rest would be read as a line of its own.
bool BreaksLine(const std::string& text) { return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

}  // namespace

CorvaneEventSocket::CorvaneEventSocket(const std::string& host, const std::string& user, const std::string& password)
    : BaseSocket(host, kEventPort, true, false, user, password, kLoginTimeoutSeconds, kReconnectSeconds) {
  AllocBuffer(kBufferSize);
  Reset();
}

CorvaneEventSocket::~CorvaneEventSocket() = default;

int CorvaneEventSocket::FillSets(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet) {
  int result = BaseSocket::FillSets(readSet, writeSet, exceptSet);
  if (IsOpen()) {
    time_t now = Clock::UnixSeconds();
    if (ElapsedSeconds(now, motionTime) >= motionHold) motion = false;
    for (SensorState& state : sensors_)
      if (state.held && ElapsedSeconds(now, state.time) >= sensorHold) state.held = false;
    UpdateSensor();
  }
  return result;
}

bool CorvaneEventSocket::HandleSets(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet) {
  bool result = false;
  if (IsOpen() && readSet->IsSet(fd)) {
    // BaseSocket reopens at once after a receive error. This client is
    // reading from the moment it connects, so a camera that refuses or
    // resets the connection would be tried again on every pass of the loop:
    // the attempt keeps its time and the pace holds.
    const time_t attempt = lastOpenAttempt;
    result = Receive();
    if (!IsOpen() && lastOpenAttempt == 0) lastOpenAttempt = attempt;
  }
  if (IsOpen() && writeSet->IsSet(fd)) {
    LearnLocalAddress(fd, localAddress);
    Send();
  }
  if (IsOpen() && exceptSet->IsSet(fd)) {
    HostLog(kLogWarning, "%s config socket error %d", host.c_str(), GetSocketError(fd));
    Close();
  }
  // A camera that accepts the connection and never prompts, or stops halfway
  // through the dialogue, is closed and tried again at the pace. Logged in,
  // the camera is silent until something happens.
  if (IsOpen() && !sending && loginState != LoggedIn) {
    int elapsed = ReceiveTimeoutElapsed(lastActivity, receiveTimeout);
    if (elapsed >= 0) {
      HostLog(kLogWarning, "%s Socket receive timeout (%d secs).", host.c_str(), elapsed);
      Close();
    }
  }
  return result;
}

void CorvaneEventSocket::Reset() {
  sending = false;
  loginState = AwaitUserPrompt;
  motion = sensor = false;
  sensors_.fill(SensorState());
  scanned_ = 0;
  skipping_ = false;
  afterPrompt_.clear();
  BaseSocket::Reset();
}

void CorvaneEventSocket::Open() {
  BaseSocket::Open();
  HostLog(kLogTrace, "%s Corvane event msg socket open", host.c_str());
  Reset();
  // Without a descriptor there is nothing to read from: FillSets must see
  // the socket as waiting to open, or it would never try again.
  if (!IsOpen()) sending = true;
}

bool CorvaneEventSocket::Send() {
  bool result = BaseSocket::Send();
  if (IsOpen() && !sending && !afterPrompt_.empty()) {
    // The answer has gone and the buffer is free again: what the camera sent
    // after its prompt is taken up as if it had just arrived.
    memcpy(buffer, afterPrompt_.data(), afterPrompt_.size());
    bufferPos = afterPrompt_.size();
    afterPrompt_.clear();
    scanned_ = 0;
    const bool kept = ProcessReceived(buffer, bufferPos, Clock::NowMs());
    PoisonUnheld();
    if (!kept) {
      Close();
      return false;
    }
  }
  return result;
}

bool CorvaneEventSocket::FillSendBuffer(uint8_t* out, uint64_t outSize, uint64_t& pendingSend) {
  pendingSend = 0;
  const std::string* text = nullptr;
  const char* sentLine = nullptr;
  if (loginState == AwaitPasswordPrompt) {
    text = &user;
    sentLine = "%s Corvane event msg server sent username";
  } else if (loginState == AwaitLoginOk) {
    text = &password;
    sentLine = "%s Corvane event msg server sent password";
  }
  if (text == nullptr) {
    // Logged in: the next command, and there is none. Back to reading, or
    // the socket would wait to write with nothing to say.
    sending = HasCommand();
    return true;
  }
  if (text->size() + 1 > outSize) {
    HostLog(kLogError, "%s Corvane event msg command string too long", host.c_str());
    return false;
  }
  for (size_t i = 0; i < text->size(); ++i) out[i] = EventWireByte(static_cast<uint8_t>((*text)[i]));
  out[text->size()] = kEventWireLineEnd;
  pendingSend = text->size() + 1;
  HostLog(kLogTrace, sentLine, host.c_str());
  return true;
}

bool CorvaneEventSocket::ProcessReceived(uint8_t* data, uint64_t& held, int64_t nowMs) {
  const time_t now = static_cast<time_t>((nowMs - kUnixEpochMs) / 1000);
  uint64_t start = 0;
  uint64_t from = std::min(scanned_, held);
  while (from < held) {
    const void* found = memchr(data + from, kEventWireLineEnd, held - from);
    if (found == nullptr) break;
    const uint64_t end = static_cast<uint64_t>(static_cast<const uint8_t*>(found) - data);
    const uint64_t length = end - start;
    if (skipping_) {
      // The end of a line too long to keep: the stream goes on after it.
      skipping_ = false;
    } else if (length > kMaxLineLength) {
      if (!LineTooLong()) return false;
    } else {
      std::string line(length, '\0');
      for (uint64_t i = 0; i < length; ++i) line[i] = static_cast<char>(EventWireByte(data[start + i]));
      if (!HandleLine(line, now)) return false;
    }
    start = from = end + 1;
    if (sending) {
      // An answer is due. It is written into this same buffer, so whatever
      // came after the prompt waits aside until the answer has gone, and the
      // dialogue keeps its order however the camera's bytes were cut.
      afterPrompt_.assign(reinterpret_cast<const char*>(data + start), held - start);
      held = 0;
      scanned_ = 0;
      return true;
    }
  }
  uint64_t rest = held - start;
  if (rest > kMaxLineLength) {
    // Already too long without its end: drop what is held of it.
    if (!skipping_) {
      if (!LineTooLong()) return false;
      skipping_ = true;
    }
    start = held;
    rest = 0;
  }
  if (start > 0 && rest > 0) memmove(data, data + start, rest);
  held = rest;
  scanned_ = rest;
  return true;
}

bool CorvaneEventSocket::LineTooLong() {
  HostLog(kLogWarning, "%s Corvane event msg line over %llu bytes", host.c_str(),
          static_cast<unsigned long long>(kMaxLineLength));
  if (loginState == LoggedIn) return true;
  // No prompt is that long.
  LogLoginFailure();
  return false;
}

void CorvaneEventSocket::LogLoginFailure() {
  switch (loginState) {
    case AwaitUserPrompt:
      HostLog(kLogError, "%s Corvane event msg server could not find username prompt", host.c_str());
      break;
    case AwaitPasswordPrompt:
      HostLog(kLogError, "%s Corvane event msg server could not find password prompt", host.c_str());
      break;
    case AwaitLoginOk:
      HostLog(kLogError, "%s Corvane event msg server could not login successfully", host.c_str());
      break;
    case LoggedIn:
      break;
  }
}

bool CorvaneEventSocket::HandleLine(const std::string& line, time_t now) {
  switch (loginState) {
    case AwaitUserPrompt:
      if (line != kUserPrompt) break;
      HostLog(kLogTrace, "%s Corvane event msg server successfully received username prompt", host.c_str());
      // Neither answer may carry a line break into the dialogue; checked
      // before anything is sent, so a bad password does not follow a good
      // user name. The values themselves are never logged.
      if (BreaksLine(user) || BreaksLine(password)) {
        HostLog(kLogError, "%s Corvane event msg login not sent: the %s holds a CR, LF or NUL", host.c_str(),
                BreaksLine(user) ? "user name" : "password");
        return false;
      }
      sending = true;
      loginState = AwaitPasswordPrompt;
      return true;
    case AwaitPasswordPrompt:
      if (line != kPasswordPrompt) break;
      HostLog(kLogTrace, "%s Corvane event msg server successfully received password prompt", host.c_str());
      sending = true;
      loginState = AwaitLoginOk;
      return true;
    case AwaitLoginOk:
      if (line != kLoginOk) break;
      HostLog(kLogTrace, "%s Corvane event msg server successully logged in", host.c_str());
      sending = HasCommand();
      loginState = LoggedIn;
      return true;
    case LoggedIn:
      HandleEventLine(line, now);
      return true;
  }
  LogLoginFailure();
  return false;
}

void CorvaneEventSocket::HandleEventLine(const std::string& line, time_t now) {
  std::vector<std::string> tokens = Split(line, " ", -1);
  if (tokens.size() >= 2 && tokens[0] == "event" && tokens[1] == "motion_detection") {
    motion = true;
    motionTime = now;
  } else if (StartsWith(line, "event sensor")) {
    HostLog(kLogTrace, "%s Corvane event server received %s", host.c_str(), line.c_str());
    // "event sensor N [on|off]". A line that names no input (the bare
    // prefix, "event sensorless") stands for the first one, held.
    int32_t index = 0;
    if (tokens.size() >= 3 && tokens[1] == "sensor") {
      int32_t number = 0;
      const std::string& text = tokens[2];
      bool digits = !text.empty() && text.size() <= 3;
      for (char c : text) digits = digits && c >= '0' && c <= '9';
      if (digits) number = std::stoi(text);
      if (!digits || number < 1 || number > std::min(sensorCount, kMaxSensors)) {
        if (!unknownSensorLogged_) {
          HostLog(kLogWarning, "%s Corvane event sensor %s is not one of the camera's %d sensor inputs; ignored",
                  host.c_str(), text.substr(0, 16).c_str(), std::max(0, std::min(sensorCount, kMaxSensors)));
          unknownSensorLogged_ = true;
        }
        return;
      }
      index = number - 1;
    }
    SensorState& state = sensors_[static_cast<size_t>(index)];
    const std::string word = tokens.size() >= 4 && tokens[1] == "sensor" ? tokens[3] : std::string();
    if (word == "on") {
      state.on = true;
    } else if (word == "off") {
      state.on = false;
      state.held = false;
    } else {
      state.held = true;
      state.time = now;
    }
    UpdateSensor();
  }
}

void CorvaneEventSocket::UpdateSensor() {
  sensor = false;
  for (const SensorState& state : sensors_) sensor = sensor || state.on || state.held;
}

bool CorvaneEventSocket::SensorActive(int32_t index) const {
  if (index < 0 || index >= kMaxSensors) return false;
  const SensorState& state = sensors_[static_cast<size_t>(index)];
  return state.on || state.held;
}

void CorvaneEventSocket::OnClose() {
  HostLog(kLogTrace, "%s Corvane event msg socket closed", host.c_str());
  Reset();
}

bool CorvaneEventSocket::HasCommand() { return false; }
