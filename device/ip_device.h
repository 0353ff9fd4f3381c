// The device interface the manager and the host documents talk to: one object
// per configured camera, held in the manager's table under its number.
#pragma once

#include <cstdint>
#include <string>

#include <vector>

class FdSet;
class RTSPSocket;
class TiXmlElement;

// Where a device's configuration came from: 0 the settings file, 2 a host document.
class ConfigMode {
 public:
  uint32_t configMode = 0;
};

class ipDevice : public ConfigMode {
 public:
  explicit ipDevice(uint32_t deviceNumber) : number(deviceNumber) {}
  virtual ~ipDevice() = default;
  ipDevice(const ipDevice&) = delete;
  ipDevice& operator=(const ipDevice&) = delete;

  // Enters the device's sockets into the sets; the highest descriptor or -1.
  virtual int32_t FillSets(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet) = 0;
  // Acts on what the wait found; true when the published configuration changed.
  virtual bool HandleSets(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet) = 0;
  virtual void Tick(uint32_t seconds, uint16_t milliseconds) = 0;
  virtual void WriteConfig(TiXmlElement* devicesElement) = 0;
  virtual bool ReadConfig(TiXmlElement* deviceElement, bool initial) = 0;
  virtual void HandleWrite(TiXmlElement* deviceElement) = 0;
  virtual void HandleWebServices(TiXmlElement* /*deviceElement*/) {}
  virtual void WriteAnalytics(TiXmlElement* /*analyticsElement*/) {}
  virtual bool ReadAnalytics(TiXmlElement* /*deviceElement*/, bool /*initial*/) { return false; }
  virtual void HandleData(const void* /*data*/, int32_t /*length*/, uint32_t /*channel*/) {}
  virtual void NtpAddressChanged() = 0;
  // The RTSP sessions of the device's inputs, to be torn down when the
  // device goes or the module closes.
  virtual void CollectStreams(std::vector<RTSPSocket*>* /*sessions*/) {}
  // Read is about to return after the host's Close: the last call on the loop
  // thread before Unload destroys the device.
  virtual void OnLoopEnd() {}
  virtual std::string GetGroupKey() { return std::string(); }
  virtual uint8_t GetGroupIndex() { return 0; }

  uint32_t number;
  std::string serial;
  std::string firmware;
  std::string name;
};
