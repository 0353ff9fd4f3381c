// The RTSP test device and its input.
#include "support/rtsp_test_device.h"

#include "net/fd_sets.h"

namespace {

// Runs an RTSP input inside a test device and drives it without the real manager. Opening the
// input starts a session with its own connection data; each arriving frame is counted, copied if
// wanted, shown to the test's hook and, if wanted, offered to the host. Pass does one round of
// filling, waiting and handling, and PassUntil repeats it until a condition holds.
RTSPTestFrame Copy(const FrameDescriptor& frame) {
  RTSPTestFrame out;
  out.data.assign(frame.data, frame.data + frame.size);
  out.frameType = frame.frameType;
  out.codec = frame.codec;
  out.time = frame.time;
  return out;
}

}  // namespace

RTSPTestInput::RTSPTestInput(RTSPTestDevice* owner, uint32_t index, const RTSPConnectionInfo& newConnection)
    : RTSPInput(owner, index), connection(newConnection) {
  // Only the input's own copy changes, so the caller's connection value can serve further inputs.
  connection.deviceId = owner != nullptr ? owner->number : 0;
  connection.inputId = index;
}

void RTSPTestInput::Open() {
  ++openCount;
  OpenSession(&connection);
}

void RTSPTestInput::OnVideoFrame(const FrameDescriptor& frame) {
  ++videoFrameCount;
  if (keepFrames) videoFrames.push_back(Copy(frame));
  if (onVideoFrame) onVideoFrame(frame);
  // The copy and the hook come first, so a test also sees frames the host path refuses.
  if (deliverToHost && !DeliverFrame(frame, false)) FrameNotDelivered();
}

void RTSPTestInput::OnAudioFrame(const FrameDescriptor& frame) {
  ++audioFrameCount;
  if (keepFrames) audioFrames.push_back(Copy(frame));
  if (onAudioFrame) onAudioFrame(frame);
  if (deliverToHost && !DeliverAudio(0, frame)) FrameNotDelivered();
}

bool RTSPTestInput::OnSessionDescription(const SDPSession&) {
  ++descriptionCount;
  return acceptDescription;
}

RTSPTestDevice::RTSPTestDevice(uint32_t deviceNumber, const std::string& cameraHost, const RTSPConnectionInfo& newConnection,
                               const std::string& user, const std::string& secret)
    : TestDevice(deviceNumber), connection(newConnection) {
  host = cameraHost;
  username = user;
  password = secret;
  enabled = true;
  SetVideoInputCount(1);
}

BaseInput* RTSPTestDevice::CreateVideoInput(uint32_t index) { return new RTSPTestInput(this, index, connection); }

RTSPTestInput* RTSPTestDevice::RtspInput(int index) const {
  return static_cast<RTSPTestInput*>(GetVideoInput(index));
}

int RTSPTestDevice::Pass(int timeoutMs) {
  FdSet readSet, writeSet, exceptSet;
  int maxFd = FillSets(&readSet, &writeSet, &exceptSet);
  int ready = 0;
  // With no descriptor entered there is no wait, so 500 passes may end long before 500 x 20 ms.
  if (maxFd >= 0) ready = SelectSets(maxFd + 1, &readSet, &writeSet, &exceptSet, timeoutMs);
  HandleSets(&readSet, &writeSet, &exceptSet);
  return ready;
}

bool RTSPTestDevice::PassUntil(const std::function<bool()>& done, int maxPasses, int timeoutMs) {
  for (int i = 0; i < maxPasses; ++i) {
    if (done()) return true;
    Pass(timeoutMs);
  }
  // The last pass may have met the condition, so it is asked once more.
  return done();
}
