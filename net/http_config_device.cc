// HTTPConfigDevice: the common device on its HTTP configuration connection.
#include "net/http_config_device.h"

#include "plugin/plugin_instance.h"

// Forwards the device's two connection calls to the socket base by qualified name and, on reset,
// clears the device's identity before the socket's state.
HTTPConfigDevice::HTTPConfigDevice(uint32_t deviceNumber, uint32_t versionSetting)
    : BaseDevice(deviceNumber),
      HTTPConfigSocket("127.0.0.1", 80, GetPluginInstance()->GetDefaultUsername(),
                       GetPluginInstance()->GetDefaultPassword(), versionSetting) {}

HTTPConfigDevice::~HTTPConfigDevice() = default;

int32_t HTTPConfigDevice::FillConnectionSets(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet) {
  return HTTPConfigSocket::FillSets(readSet, writeSet, exceptSet);
}

bool HTTPConfigDevice::HandleConnectionSets(FdSet* readSet, FdSet* writeSet, FdSet* exceptSet) {
  return HTTPConfigSocket::HandleSets(readSet, writeSet, exceptSet);
}

void HTTPConfigDevice::Reset() {
  ClearIdentity();
  // An open connection stays open; the raised generation keeps a Receive under way from removing a
  // request queued after this.
  HTTPConfigSocket::Reset();
}
