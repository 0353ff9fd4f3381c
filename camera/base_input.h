// One video channel of a device as the host sees it. This holds what the
// device core relies on: the loop hooks, the receiving state, the per-input
// PTZ state and the input's elements in the device's documents. The streaming
// input derived from it supplies the connection and the settings.
#pragma once

#include <cstdint>
#include <string>

#include "device/ptz.h"
#include "plugin/host_interface.h"

class BaseDevice;
class FdSet;
class TiXmlElement;

class BaseInput {
 public:
  BaseInput(BaseDevice* device, uint32_t channel);
  virtual ~BaseInput() = default;
  BaseInput(const BaseInput&) = delete;
  BaseInput& operator=(const BaseInput&) = delete;

  // The connection, supplied by the streaming input.
  virtual int32_t FillSets(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet) = 0;
  virtual bool HandleSets(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet) = 0;
  virtual void Open() = 0;
  virtual void Close() = 0;
  virtual bool IsEnabled() = 0;
  virtual void SetEnabled(bool enabled) = 0;
  virtual bool IsOpen() = 0;
  virtual bool ReconnectDue() = 0;
  virtual void ResetReconnectTimer() = 0;
  virtual bool GetMotion() { return motion; }
  virtual void SetMotion(bool value) { motion = value; }

  // The input's elements in the published device list: its "Input" below
  // "Video", the capabilities on "Codec" (input 0 only) and its "Channel"
  // below "Codec"/"Encoder". The streaming input writes them; here nothing.
  virtual void WriteInputElement(TiXmlElement* /*parent*/) {}
  virtual void WriteCodecCapabilities(TiXmlElement* /*element*/) {}
  virtual void WriteChannelElement(TiXmlElement* /*parent*/) {}
  // The host's settings for this input from its "Video"/"Input" element and
  // its "Codec"/"Encoder"/"Channel" element; each answers the device core's
  // (republish, restart) pair. The streaming input applies them; here none.
  virtual uint16_t ReadInputElement(TiXmlElement* /*element*/, bool /*initial*/) { return 0; }
  virtual uint16_t ReadChannelElement(TiXmlElement* /*element*/, bool /*initial*/) { return 0; }

  // True once a key frame has arrived since the stream (re)started.
  bool IsReceiving() const { return receiving; }
  // The input's host address: plug-in byte, device number, channel.
  HostAddress StreamAddress() const;
  uint32_t DeviceNumber() const;

  BaseDevice* device;
  uint32_t channel;
  std::string name;
  bool receiving = false;
  bool motion = false;
  PtzState ptz;
};
