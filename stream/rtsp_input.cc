// The RTSP-fed video input.
#include "stream/rtsp_input.h"

#include "device/base_device.h"
#include "net/base_socket.h"
#include "net/pass_budget.h"
#include "plugin/plugin_instance.h"

namespace {
// Audio inputs take the channel numbers from 16 on (AudioBase::Address).
constexpr uint32_t kAudioChannelBase = 16;
// Until the device names the camera, the session points nowhere useful.
const char* const kPlaceholderHost = "127.0.0.1";
}  // namespace

RTSPInput::RTSPInput(BaseDevice* owner, uint32_t index)
    : RTSPInputBase(owner, index), RTSPSocket(kPlaceholderHost, kRtspPort, std::string(), std::string()) {}

int32_t RTSPInput::FillSets(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet) {
  return RTSPSocket::FillSets(readSet, writeSet, exceptSet);
}

bool RTSPInput::HandleSets(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet) {
  return RTSPSocket::HandleSets(readSet, writeSet, exceptSet);
}

void RTSPInput::Close() { RTSPSocket::Close(); }

void RTSPInput::OnLoopEnd() {
  // Unload destroys the session without closing it on the loop thread; its
  // streams' lines at close come now, so every run ends with each stream's
  // health.
  if (state == RTSPState::Playing) LogHealth(true);
}

bool RTSPInput::IsEnabled() { return RTSPSocket::IsEnabled(); }

void RTSPInput::SetEnabled(bool value) { RTSPSocket::SetEnabled(value); }

// This is more than a query: while playing over UDP, IsConnected closes the session when it finds
// a channel's socket closed, so OnClose can run inside this call.
bool RTSPInput::IsStreamOpen() { return IsConnected(); }

bool RTSPInput::ReconnectDue() {
  // Read again on each check, so a changed setting applies to the wait already running.
  reconnectInterval = GetPluginInstance()->secondsPerConnect;
  return OpenAttemptAllowed(lastOpenAttempt, reconnectInterval);
}

void RTSPInput::ResetReconnectTimer() { lastOpenAttempt = 0; }

HostAddress RTSPInput::HealthAddress(bool video) const {
  return video ? StreamAddress() : MakeHostAddress(PluginID, DeviceNumber(), kAudioChannelBase);
}

void RTSPInput::OpenSession(const RTSPConnectionInfo* newInfo) {
  if (device != nullptr) {
    host = device->GetHost();
    user = device->GetUsername();
    password = device->GetPassword();
    SetLoginMemory(device->SharedLoginMemory());
  }
  RTSPSocket::OpenSession(newInfo);
}

void RTSPInput::OnClose() {
  // Otherwise the attempt keeps its time, so a camera that fails before delivering is retried at
  // the reconnect pace.
  if (IsReceiving()) lastOpenAttempt = 0;
  LostVideo();
  // Sends TEARDOWN if a session id is held, then releases the port pairs and channels.
  RTSPSocket::OnClose();
}
