// The video input of a Corvane camera: the RTSP stream it asks for by
// standard, with the camera's audio when the device's audio input is on, the
// camera's event channel run alongside the stream (motion marks each video
// frame, each sensor drives its trigger input), and the values read from the
// camera's status document.
#pragma once

#include <cstdint>
#include <string>

#include "camera/event_socket.h"
#include "camera/status_document.h"
#include "stream/rtsp_input.h"

class CorvaneInput : public RTSPInput {
 public:
  // Stream paths by standard.
  static const char* const kJpegPath;
  static const char* const kMpeg4Path;

  CorvaneInput(BaseDevice* device, uint32_t channel);
  ~CorvaneInput() override;

  // The session's sets and, while the stream is open, the event channel's;
  // after the event channel's handling, its sensor states to the device's
  // trigger inputs.
  int32_t FillSets(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet) override;
  bool HandleSets(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet) override;
  void ReportSensors();
  // Starts the stream of the current standard and the event channel, both
  // with the device's address and login.
  void Open() override;
  // The stream's close also closes the event channel.
  void OnClose() override;
  // The frame to the host with the motion state.
  void OnVideoFrame(const FrameDescriptor& frame) override;
  // Audio to the device's audio input 0.
  void OnAudioFrame(const FrameDescriptor& frame) override;

  // The session's connection information for the input's current standard
  // and the device's audio input 0.
  RTSPConnectionInfo ConnectionInfo() const;

  // The status document's parts, in the order the device applies them.
  bool ApplyVideoSettings(const ResponseMap& map);
  bool ApplyCodecSettings(const ResponseMap& map);
  bool ApplyMotionSettings(const ResponseMap& map);

  CorvaneEventSocket eventSocket;
  // The camera's basic frame rate (30, 25, 15 or 12.5); 0 until read.
  double basicFrameRate = 0;

 private:
  // Log prefix before the stream has its host: the device's address.
  std::string Prefix() const;
};
