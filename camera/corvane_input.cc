// The Corvane camera's video input.
#include "camera/corvane_input.h"

#include <algorithm>

#include "camera/motion_grid.h"
#include "camera/status_document_input.h"
#include "device/audio_base.h"
#include "device/base_device.h"
#include "plugin/plugin_instance.h"
#include "ptypes/clock.h"
#include "stream/depacketizer.h"

namespace {
// Until streaming starts the event channel points nowhere useful.
const char* const kPlaceholderHost = "127.0.0.1";
}  // namespace

const char* const CorvaneInput::kJpegPath = "/jpeg/media.asp";
const char* const CorvaneInput::kMpeg4Path = "/mpeg4/media.asp";

CorvaneInput::CorvaneInput(BaseDevice* owner, uint32_t index)
    : RTSPInput(owner, index),
      eventSocket(kPlaceholderHost, GetPluginInstance()->GetDefaultUsername(),
                  GetPluginInstance()->GetDefaultPassword()) {
  // Four include and four exclude windows on the camera.
  SetMotionWindowMode(false, 2 * kCameraWindowsPerKind);
  SetMaxResolution(640, 480);
  name = "Corvane";
  // ConnectionInfo has a stream path for these two standards only; with another value streamPath
  // keeps its default.
  minStandard = static_cast<int32_t>(CodecType::JPEG);
  maxStandard = static_cast<int32_t>(CodecType::MPEG4);
}

CorvaneInput::~CorvaneInput() = default;

int32_t CorvaneInput::FillSets(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet) {
  int32_t maxFd = RTSPInput::FillSets(readSet, writeSet, exceptSet);
  if (IsStreamOpen()) {
    // Refreshed on each pass before HandleSets parses event lines, because the event socket
    // ignores sensor numbers above this count: with 2 inputs, "event sensor 3 on" changes nothing.
    if (device != nullptr) eventSocket.sensorCount = device->GetTriggerInputCount();
    // This call also ends the motion and sensor holds that have run out, so it is needed on each
    // pass even when the camera is silent; ReportSensors then passes the ended hold on.
    maxFd = std::max<int32_t>(maxFd, eventSocket.FillSets(readSet, writeSet, exceptSet));
  }
  return maxFd;
}

bool CorvaneInput::HandleSets(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet) {
  bool result = RTSPInput::HandleSets(readSet, writeSet, exceptSet);
  // Asked again rather than remembered from FillSets, since the base class may have closed the
  // stream while handling its own sockets.
  if (IsStreamOpen()) {
    eventSocket.HandleSets(readSet, writeSet, exceptSet);
    ReportSensors();
  }
  return result;
}

void CorvaneInput::ReportSensors() {
  // Reported as the event arrives (or its hold ends), whether or not video
  // frames are flowing; each input only when its state changes.
  const int32_t count = device != nullptr ? device->GetTriggerInputCount() : 0;
  // Index i is 0-based while event lines count from 1, so "event sensor 1 on" drives trigger input
  // 0.
  for (int32_t i = 0; i < count && i < CorvaneEventSocket::kMaxSensors; ++i)
    SetTriggerInputState(static_cast<uint32_t>(i), eventSocket.SensorActive(i), Clock::NowMs());
}

RTSPConnectionInfo CorvaneInput::ConnectionInfo() const {
  RTSPConnectionInfo connection;
  connection.videoCodec = static_cast<CodecType>(standard);
  if (standard == static_cast<int32_t>(CodecType::JPEG))
    connection.streamPath = kJpegPath;
  else if (standard == static_cast<int32_t>(CodecType::MPEG4))
    connection.streamPath = kMpeg4Path;
  AudioBase* audio = device != nullptr ? device->GetAudioInput(0) : nullptr;
  // OnAudioFrame delivers to input 0 as well, so the two must keep naming the same input.
  connection.audioCodec = audio != nullptr && audio->IsEnabled() ? CodecType::AnyAudio : CodecType::Unknown;
  connection.useTCP = false;
  connection.useRTCP = true;
  connection.deviceId = DeviceNumber();
  connection.inputId = channel;
  return connection;
}

void CorvaneInput::Open() {
  RTSPConnectionInfo connection = ConnectionInfo();
  OpenSession(&connection);
  // The event channel runs only beside a stream: without a session it would
  // be left connected and unserviced until the next attempt.
  if (!IsStreamOpen()) return;
  // Copied at every open, so a changed address or login takes effect with the next stream.
  if (device != nullptr) {
    eventSocket.host = device->GetHost();
    eventSocket.user = device->GetUsername();
    eventSocket.password = device->GetPassword();
  }
  eventSocket.Open();
}

void CorvaneInput::OnClose() {
  RTSPInput::OnClose();
  eventSocket.Close();
}

void CorvaneInput::OnVideoFrame(const FrameDescriptor& frame) {
  // The motion flag outlives its event by motionHold seconds: with a hold of 5, an event at second
  // 100 marks frames until the first FillSets pass at second 105 or later.
  if (!DeliverFrame(frame, eventSocket.motion)) FrameNotDelivered();
}

void CorvaneInput::OnAudioFrame(const FrameDescriptor& frame) {
  if (!DeliverAudio(0, frame)) FrameNotDelivered();
}

std::string CorvaneInput::Prefix() const { return device != nullptr ? device->GetHost() : std::string(); }

// The leading :: is required: inside the class the plain name finds this one-argument member,
// which hides the free function.
bool CorvaneInput::ApplyVideoSettings(const ResponseMap& map) { return ::ApplyVideoSettings(this, map, Prefix()); }

bool CorvaneInput::ApplyCodecSettings(const ResponseMap& map) {
  return ::ApplyCodecSettings(this, &basicFrameRate, map, Prefix());
}

bool CorvaneInput::ApplyMotionSettings(const ResponseMap& map) { return ::ApplyMotionSettings(this, map, Prefix()); }
