// The device class that joins the common device with its camera's HTTP
// configuration connection: the device's connection operations run on the
// socket; the camera-specific operations are left to the camera driver.
#pragma once

#include <cstdint>
#include <string>

#include "device/base_device.h"
#include "net/http_config_socket.h"

// Both bases declare FillSets and HandleSets with one signature: a class
// below must not declare either, or it would override the device's and the
// socket's at once. The device's connection operations reach the socket's
// versions by name.
class HTTPConfigDevice : public BaseDevice, public HTTPConfigSocket {
 public:
  // Placeholder connection values until ReadConnection brings the real ones.
  HTTPConfigDevice(uint32_t deviceNumber, uint32_t versionSetting);
  ~HTTPConfigDevice() override;

  // BaseDevice's connection operations, on the socket.
  int32_t FillConnectionSets(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet) override;
  bool HandleConnectionSets(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet) override;
  bool ConfigBusy() override { return HasQueuedRequests(); }
  bool ConfigReady() override { return IsIdle(); }
  // The next FillSets opens at once if a request waits.
  void RestartConfigTimer() override { lastOpenAttempt = 0; }
  std::string GetHost() override { return host; }
  void SetHost(const std::string& newHost) override { host = newHost; }
  std::string GetLocalAddress() override { return localAddress; }
  void SetLocalAddress(const std::string& address) override { localAddress = address; }
  bool IsEnabled() override { return HTTPConfigSocket::IsEnabled(); }
  void SetEnabled(bool enable) override { HTTPConfigSocket::SetEnabled(enable); }
  std::string GetUsername() override { return user; }
  void SetUsername(const std::string& username) override { user = username; }
  std::string GetPassword() override { return password; }
  void SetPassword(const std::string& newPassword) override { password = newPassword; }
  uint16_t GetPort() override { return port; }
  void SetPort(uint16_t newPort, bool /*reconnect*/) override { port = newPort; }
  LoginMemory* SharedLoginMemory() override { return login.SharedMemory(); }

  // Forgets what the camera told about itself, then the queue and cookies.
  void Reset() override;
};
