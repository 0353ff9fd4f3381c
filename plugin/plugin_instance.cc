// The plug-in instance's defaults and the Corvane identity.
#include "plugin/plugin_instance.h"

#include <tinyxml.h>

#include <cstdlib>

#include "camera/corvane_device.h"
#include "net/fd_sets.h"
#include "ptypes/ptypes.h"

namespace {
// The cameras' factory login, offered to the host as the default credentials.
// Overridable per installation through the environment.
const char kFactoryLogin[] = "tulvo";

std::string FromEnvironment(const char* name, const char* fallback) {
  const char* value = getenv(name);
  return value != nullptr ? value : fallback;
}
}  // namespace

int ipPluginInstance::Select(int count, FdSet* readSet, FdSet* writeSet, FdSet* exceptSet) {
  pt::psleep(10);
  return SelectSets(count, readSet, writeSet, exceptSet, 1000);
}

void ipPluginInstance::AddHttpConfigOptions(TiXmlElement* devicesElement) {
  int32_t n = GetHttpConfigOption();
  if (n < 1 || devicesElement == nullptr) return;
  std::string text = std::to_string(n);
  for (int k = 1; k <= 4; ++k)
    if (k != n) text += "," + std::to_string(k);
  devicesElement->SetAttribute("HttpConfigOptions", text);
}

CorvaneInstance::CorvaneInstance()
    : defaultUsername_(FromEnvironment("CORVANE_DEFAULT_USERNAME", kFactoryLogin)),
      defaultPassword_(FromEnvironment("CORVANE_DEFAULT_PASSWORD", kFactoryLogin)) {}

std::string CorvaneInstance::GetSettingsFileName() {
  return settingsFileName_.empty() ? "CorvanePI.xml" : settingsFileName_;
}

ipDevice* CorvaneInstance::CreateDevice(uint32_t deviceNumber) {
  if (deviceFactory_ != nullptr) return deviceFactory_(deviceNumber);
  return new CorvaneDevice(deviceNumber);
}

int CorvaneInstance::Select(int count, FdSet* readSet, FdSet* writeSet, FdSet* exceptSet) {
  return SelectSets(count, readSet, writeSet, exceptSet, 1000);
}

CorvaneInstance* GetPluginInstance() {
  static CorvaneInstance instance;
  return &instance;
}
