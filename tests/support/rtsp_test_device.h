// A device whose video input streams over RTSP with connection information
// of its own (any codec, any stream path, UDP or TCP), for tests that run the
// streaming input against a real or scripted RTSP server through the device
// core's loop pass. Frames are kept as copies for the test to compare.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "stream/rtsp_input.h"
#include "support/test_device.h"

class RTSPTestDevice;

// One delivered frame, copied out of the depacketizer's buffer.
struct RTSPTestFrame {
  std::vector<uint8_t> data;
  FrameType frameType = FrameType::UnknownFrame;
  CodecType codec = CodecType::Unknown;
  int64_t time = -1;
};

class RTSPTestInput : public RTSPInput {
 public:
  // connection's deviceId and inputId are replaced by the device number and the
  // channel, the keys a camera input holds its port pairs under.
  RTSPTestInput(RTSPTestDevice* device, uint32_t channel, const RTSPConnectionInfo& connection);

  // Starts streaming with the input's own connection information.
  void Open() override;
  void OnVideoFrame(const FrameDescriptor& frame) override;
  void OnAudioFrame(const FrameDescriptor& frame) override;
  bool OnSessionDescription(const SDPSession& description) override;

  RTSPConnectionInfo connection;
  int openCount = 0;
  // Copies of the frames, unless keepFrames is false (then only counted).
  bool keepFrames = true;
  std::vector<RTSPTestFrame> videoFrames;
  std::vector<RTSPTestFrame> audioFrames;
  uint64_t videoFrameCount = 0;
  uint64_t audioFrameCount = 0;
  // Hands each frame to the host as the camera input does (DeliverFrame,
  // DeliverAudio to audio input 0), behind the key-frame wait; off, frames
  // are only kept and counted.
  bool deliverToHost = false;
  // Called with every frame before it is given back, when set.
  std::function<void(const FrameDescriptor&)> onVideoFrame;
  std::function<void(const FrameDescriptor&)> onAudioFrame;
  // What OnSessionDescription answers.
  bool acceptDescription = true;
  int descriptionCount = 0;
};

class RTSPTestDevice : public TestDevice {
 public:
  // An enabled device for the camera at host with one RTSP video input; the
  // RTSP port is always 554.
  RTSPTestDevice(uint32_t deviceNumber, const std::string& host, const RTSPConnectionInfo& connection,
                 const std::string& user = std::string(), const std::string& password = std::string());

  BaseInput* CreateVideoInput(uint32_t index) override;
  RTSPTestInput* RtspInput(int index = 0) const;

  // One pass of the loop over this device as the manager runs it: FillSets,
  // the wait (at most timeoutMs), HandleSets. The wait's result.
  int Pass(int timeoutMs = 20);
  // Passes until done() holds, at most maxPasses; whether it held.
  bool PassUntil(const std::function<bool()>& done, int maxPasses = 500, int timeoutMs = 20);

  RTSPConnectionInfo connection;
};
