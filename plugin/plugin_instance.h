// The plug-in instance: identity values the host sees, the plug-in-wide
// settings (NTP address, reconnect pace) and the hooks around the I/O loop.
// One process-wide object, reached through GetPluginInstance().
#pragma once

#include <cstdint>
#include <string>

class FdSet;
class ipDevice;
class TiXmlElement;

// What the loop's wait is started with, for the nap before it.
struct WaitStart {
  int descriptors = 0;
  // Since the end of the last wait; negative before the first.
  int64_t sinceLastWaitNs = -1;
  // Until the earliest time a stream asked the wait to end (WakeBy); -1
  // when none asked.
  int64_t untilWakeByNs = -1;
  // A socket read the start of a burst whose rest is on its way
  // (ExpectBurstRest).
  bool burstRest = false;
  // A socket stopped at its per-pass limit with datagrams still queued
  // (ExpectDatagramsWaiting).
  bool datagramsWaiting = false;
};
// How long the loop naps before its wait, so that the wait follows the last
// one's end by a gap: 100 us while a burst comes in, 4 us per descriptor
// (at most 4 ms) so that one pass reads what many cameras sent meanwhile.
// 0 when a nap would gather nothing.
int64_t NapBeforeWaitNs(const WaitStart& start);

class ipPluginInstance {
 public:
  std::string ntpAddress;
  int32_t secondsPerConnect = 300;

  virtual uint32_t GetID() = 0;
  virtual std::string GetName() = 0;
  virtual std::string GetDescription() = 0;
  virtual std::string GetSettingsFileName() = 0;
  virtual uint32_t GetLoadValue1() = 0;
  virtual uint32_t GetLoadValue2() = 0;
  virtual uint32_t GetPtzMode() = 0;
  // A new device for the number, owned by the caller; null when none can be made.
  virtual ipDevice* CreateDevice(uint32_t deviceNumber) = 0;
  virtual uint16_t GetDefaultPort() = 0;
  virtual std::string GetDefaultUsername() = 0;
  virtual std::string GetDefaultPassword() = 0;
  virtual std::string GetSupportsInitialInfo() { return "-1"; }
  virtual std::string GetSupportsSerialPTZ() { return "-1"; }
  virtual int32_t GetHttpConfigOption() { return -1; }
  // select(2) semantics over the loop's sets with a 1-second timeout; a
  // descriptor that is not open is logged ("select error 9 ...") and left
  // out of the sets instead of failing the whole wait.
  virtual int Select(int count, FdSet* readSet, FdSet* writeSet, FdSet* exceptSet);
  virtual bool SupportsAnalytics() { return false; }
  virtual bool SupportsMetadata() { return false; }
  virtual unsigned GetOemCount() { return 0; }
  virtual std::string GetOemDescription(unsigned, const std::string&) { return ""; }
  virtual std::string GetOemUsername(unsigned, const std::string&) { return ""; }
  virtual std::string GetOemPassword(unsigned, const std::string&) { return ""; }
  virtual std::string GetOemSupportsInitialInfo(unsigned, const std::string&) { return "-1"; }
  virtual bool SupportsSecondsPerConnect() { return false; }
  virtual bool SupportsCertValidation() { return false; }
  virtual int32_t FillExtraSets(FdSet*, FdSet*, FdSet*) { return -1; }
  virtual bool HandleExtraSets(FdSet*, FdSet*, FdSet*) { return false; }
  virtual void OnOpen() {}
  virtual void OnClose() {}
  virtual void OnUnload() {}
  virtual int32_t Reserved1() { return 0; }
  virtual void Reserved2() {}
  virtual int32_t Reserved3() { return 0; }
  virtual void OnDeviceRemoved(uint32_t /*deviceNumber*/, uint32_t /*tableIndex*/) {}
  virtual void AddHttpConfigOptions(TiXmlElement* devicesElement);

 protected:
  ipPluginInstance() = default;
  ~ipPluginInstance() = default;
};

// Adds the local RTP port range that RTSP-streaming plug-ins draw from.
class RTSPInstance : public ipPluginInstance {
 public:
  virtual uint16_t GetFirstRtpPort() = 0;
  virtual int32_t GetRtpPortCount() { return 1000; }

 protected:
  ~RTSPInstance() = default;
};

class CorvaneInstance : public RTSPInstance {
 public:
  // Reads the default camera credentials from CORVANE_DEFAULT_USERNAME and
  // CORVANE_DEFAULT_PASSWORD; unset, they keep the cameras' factory login.
  // CORVANE_FIRST_RTP_PORT and CORVANE_RTP_PORT_COUNT move the local RTP
  // port range (for hosts that run other streaming plug-ins beside this one).
  CorvaneInstance();
  ~CorvaneInstance() = default;

  uint32_t GetID() override { return 0x00290000; }
  std::string GetName() override { return "CorvanePI"; }
  std::string GetDescription() override { return "Corvane"; }
  std::string GetSettingsFileName() override;
  uint32_t GetLoadValue1() override { return 0x01000028; }
  uint32_t GetLoadValue2() override { return 0x01000080; }
  uint32_t GetPtzMode() override { return 0; }
  ipDevice* CreateDevice(uint32_t deviceNumber) override;
  uint16_t GetDefaultPort() override { return 80; }
  std::string GetDefaultUsername() override { return defaultUsername_; }
  std::string GetDefaultPassword() override { return defaultPassword_; }
  int Select(int count, FdSet* readSet, FdSet* writeSet, FdSet* exceptSet) override;
  uint16_t GetFirstRtpPort() override { return firstRtpPort_; }
  int32_t GetRtpPortCount() override { return rtpPortCount_; }
  // A port range from the environment that could not be taken is logged.
  void OnOpen() override;

  // Test seams: where the settings file lives and which devices get made.
  // Production leaves both alone.
  void SetSettingsFileName(const std::string& name) { settingsFileName_ = name; }
  typedef ipDevice* (*DeviceFactory)(uint32_t deviceNumber);
  void SetDeviceFactory(DeviceFactory factory) { deviceFactory_ = factory; }

 private:
  std::string defaultUsername_;
  std::string defaultPassword_;
  std::string settingsFileName_;
  uint16_t firstRtpPort_ = 50000;
  int32_t rtpPortCount_ = 1000;
  std::string rtpPortsRefused_;  // the environment's range text, when refused
  DeviceFactory deviceFactory_ = nullptr;
};

// The process-wide instance, created on first call.
CorvaneInstance* GetPluginInstance();
