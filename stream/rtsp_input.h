// A video input whose stream comes from one RTSP session: the input
// operations the device core calls, mapped onto the session, and the
// session's close turned into the input's lost-video state and reconnect
// pace. The camera's own input derives from it and builds the session's
// connection information.
#pragma once

#include <cstdint>

#include "device/base_input.h"
#include "stream/rtsp_socket.h"

class BaseDevice;

// BaseInput's IsOpen asks whether the stream is up; BaseSocket's whether the
// descriptor is open. In a class with both bases one override would answer
// both, and the socket's own code would start asking about channels (and
// closing from inside Close). The input's question goes to IsStreamOpen.
class RTSPInputBase : public BaseInput {
 public:
  using BaseInput::BaseInput;
  bool IsOpen() final { return IsStreamOpen(); }
  virtual bool IsStreamOpen() = 0;
};

class RTSPInput : public RTSPInputBase, public RTSPSocket {
 public:
  // The port of every camera's RTSP URL.
  static constexpr uint16_t kRtspPort = 554;

  RTSPInput(BaseDevice* device, uint32_t channel);

  // One operation each for both bases.
  int32_t FillSets(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet) override;
  bool HandleSets(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet) override;
  void Close() override;
  bool IsEnabled() override;
  void SetEnabled(bool enabled) override;

  // The session's IsConnected.
  bool IsStreamOpen() override;
  // Due at once when no attempt was made since the last reset, else once
  // the plug-in's SecondsPerConnect have passed since the last one.
  bool ReconnectDue() override;
  void ResetReconnectTimer() override;
  void OnLoopEnd() override;

  // The input's own address for video; audio input 0's for audio, where
  // the inputs hand their audio (DeliverAudio).
  HostAddress HealthAddress(bool video) const override;

  // With the device's current host and login.
  void OpenSession(const RTSPConnectionInfo* info) override;
  // A stream that was delivering is retried at once; the input loses its
  // video; then the session closes.
  void OnClose() override;
};
