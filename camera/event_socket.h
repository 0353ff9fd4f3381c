// The client of a Corvane camera's event-message service (TCP port 58011): a
// prompt-and-answer login, then event lines that set a motion flag, held for
// a few seconds after its last event, and the state of each sensor input:
// "event sensor N on" and "event sensor N off" set and clear input N, a
// sensor line without a state holds its input on for a few seconds. Lines
// end in LF and every byte travels through a fixed transform in both
// directions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "net/base_socket.h"

// Where the login dialogue stands, by the line awaited.
enum EventLoginState : int32_t {
  AwaitUserPrompt = 0,      // "id:"
  AwaitPasswordPrompt = 1,  // "pass:" (the user name goes out on entering)
  AwaitLoginOk = 2,         // "event msg server login ok" (the password goes out on entering)
  LoggedIn = 3,             // event lines
};

// The byte transform of the wire, its own inverse: the bitwise NOT of the
// byte with its two 4-bit halves swapped.
constexpr uint8_t EventWireByte(uint8_t byte) {
  return static_cast<uint8_t>(~((byte << 4) | (byte >> 4)));
}
// A plain LF as it travels: the terminator searched for in received bytes.
constexpr uint8_t kEventWireLineEnd = EventWireByte('\n');

// What the camera input uses: host, user and password (copied in before each
// Open), Open, Close, IsOpen, FillSets and HandleSets in the loop pass, the
// motion flag read at each delivered frame, and the sensor states read after
// every pass.
class CorvaneEventSocket : public BaseSocket {
 public:
  static constexpr uint16_t kEventPort = 58011;
  static constexpr uint64_t kBufferSize = 65536;
  // Longest received line taken as a line. A longer one cannot be a prompt
  // and is no event this client reads: once logged in it is skipped up to its
  // end, the stream going on after it.
  static constexpr uint64_t kMaxLineLength = 1024;
  static constexpr int32_t kHoldSeconds = 5;
  // Silence allowed while the login dialogue runs; once logged in the camera
  // speaks only when something happens, and silence is normal.
  static constexpr int32_t kLoginTimeoutSeconds = 10;
  static constexpr int32_t kReconnectSeconds = 300;
  // Sensor inputs a camera of this family can have.
  static constexpr int32_t kMaxSensors = 8;

  CorvaneEventSocket(const std::string& host, const std::string& user, const std::string& password);
  ~CorvaneEventSocket() override;

  // BaseSocket's, then the flags expire (only while open).
  int FillSets(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet) override;
  // BaseSocket's receive, send and error handling; the receive timeout only
  // until logged in. A failed receive keeps the reconnect pace.
  bool HandleSets(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet) override;
  // Back to awaiting the user prompt, reading, both flags clear.
  void Reset() override;
  // Connects and waits, reading, for the camera's prompt.
  void Open() override;
  // BaseSocket's; once the answer has gone, the lines that came with its
  // prompt are taken up.
  bool Send() override;
  // The transformed answer for the state entered: the user name, the
  // password, or (logged in) the next command.
  bool FillSendBuffer(uint8_t* buffer, uint64_t bufferSize, uint64_t& pendingSend) override;
  // Cuts the held bytes into lines at each transformed LF and runs the login
  // state machine or the event vocabulary over them.
  bool ProcessReceived(uint8_t* buffer, uint64_t& bufferPos, int64_t nowMs) override;
  void OnClose() override;
  // Whether the logged-in client has a command to send; it never has.
  virtual bool HasCommand();

  // Whether sensor input index (0-based) is active: set by its "on" line
  // until its "off" line, or within sensorHold seconds of a line without a
  // state.
  bool SensorActive(int32_t index) const;

  int32_t motionHold = kHoldSeconds;
  time_t motionTime = 0;  // last motion event
  int32_t sensorHold = kHoldSeconds;
  bool motion = false;    // a motion event within motionHold seconds
  bool sensor = false;    // any sensor input active
  // The camera's sensor count, kept by the owner: lines for other numbers
  // are ignored.
  int32_t sensorCount = kMaxSensors;
  EventLoginState loginState = AwaitUserPrompt;

 private:
  // One received line, plain text without its LF. False closes.
  bool HandleLine(const std::string& line, time_t now);
  void HandleEventLine(const std::string& line, time_t now);
  // A received line over kMaxLineLength. False closes.
  bool LineTooLong();
  // The failure line of the login state awaited.
  void LogLoginFailure();

  // Bytes of the held partial line already searched for the terminator.
  uint64_t scanned_ = 0;
  // Skipping the rest of a line over kMaxLineLength.
  bool skipping_ = false;
  // What arrived after a prompt, held while the answer is in the buffer.
  std::string afterPrompt_;

  struct SensorState {
    bool on = false;    // an "on" line, until its "off" line
    bool held = false;  // a line without a state, until sensorHold has passed
    time_t time = 0;    // of the line that set held
  };
  std::array<SensorState, kMaxSensors> sensors_{};
  // sensor from the states.
  void UpdateSensor();
  // A line naming a sensor the camera does not have is logged once.
  bool unknownSensorLogged_ = false;
};
