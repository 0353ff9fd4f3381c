// The host documents the manager builds and takes apart: the module
// announcement, the device list (BuildDeviceList; also the settings file's
// content) and its publishing, the configuration documents of IOCTL and the
// command documents of Write. Each device writes its own Device element
// and reads its own part of a configuration (device/base_device.cc, with its
// inputs' parts in device/base_input.cc); the queue and the loop are in
// manager.cc.
#include "plugin/manager_documents.h"

#include <tinyxml.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include "device/ip_device.h"
#include "plugin/host_interface.h"
#include "plugin/manager.h"
#include "plugin/plugin_instance.h"
#include "ptypes/clock.h"

const char kModuleVersion[] = "26.1.7.3";

TiXmlElement* StartHostDocument(TiXmlDocument& document) {
  document.LinkEndChild(new TiXmlDeclaration("", "", ""));
  return document.LinkEndChild(new TiXmlElement("Nexo"))->ToElement();
}

bool ReadIntAttribute(const TiXmlElement* element, const char* name, int* value) {
  if (element == nullptr) return false;
  int v = 0;
  if (element->QueryIntAttribute(name, &v) != TIXML_SUCCESS) return false;
  *value = v;
  return true;
}

bool ReadIdAttribute(const TiXmlElement* element, const char* name, uint32_t* value) {
  if (element == nullptr) return false;
  const char* text = element->Attribute(name);
  if (text == nullptr) return false;
  std::istringstream in(text);
  uint32_t v = 0;
  in >> v;
  if (in.fail()) return false;
  *value = v;
  return true;
}

bool HasId(const TiXmlElement* element, uint32_t id) {
  uint32_t value = 0;
  return ReadIdAttribute(element, "ID", &value) && value == id;
}

namespace {
std::string Decimal(uint32_t value) { return std::to_string(value); }

// The table index of a Device element's Number when it is a readable integer
// in 1..256, else -1. (Returned, not written through a pointer: GCC's
// sanitizer builds took the out-parameter for uninitialized.)
int DeviceIndex(const TiXmlElement* element) {
  int number = 0;
  if (!ReadIntAttribute(element, "Number", &number) || number < 1 || number > ipManager::kTableSize) return -1;
  return number - 1;
}
}  // namespace

void ipManager::AnnounceModule() {
  ipPluginInstance* instance = GetPluginInstance();
  TiXmlDocument document;
  TiXmlElement* root = StartHostDocument(document);
  root->SetAttribute("Delta", 0);
  TiXmlElement* modules = root->LinkEndChild(new TiXmlElement("Modules"))->ToElement();
  TiXmlElement* module = modules->LinkEndChild(new TiXmlElement("Module"))->ToElement();
  module->SetAttribute("Name", instance->GetName());
  module->SetAttribute("ID", Decimal(instance->GetID()));
  module->SetAttribute("Version", kModuleVersion);
  SendDocument(document, kRecordConfig);
}

std::unique_ptr<TiXmlDocument> ipManager::BuildDeviceList() {
  ipPluginInstance* instance = GetPluginInstance();
  std::unique_ptr<TiXmlDocument> built(new TiXmlDocument);
  TiXmlDocument& document = *built;
  TiXmlElement* root = StartHostDocument(document);
  root->SetAttribute("Delta", 0);
  TiXmlElement* list = root->LinkEndChild(new TiXmlElement("Devices"))->ToElement();
  list->SetAttribute("ID", Decimal(instance->GetID()));
  list->SetAttribute("Description", instance->GetDescription());
  list->SetAttribute("MaxDevices", kPublishedMaxDevices);
  list->SetAttribute("DefaultUsername", instance->GetDefaultUsername());
  list->SetAttribute("DefaultPassword", instance->GetDefaultPassword());
  list->SetAttribute("SupportsInitialInfo", instance->GetSupportsInitialInfo());
  list->SetAttribute("SupportsSerialPTZ", instance->GetSupportsSerialPTZ());
  list->SetAttribute("SupportsCertValidation", instance->SupportsCertValidation() ? 1 : 0);
  instance->AddHttpConfigOptions(list);
  if (instance->SupportsMetadata()) list->SetAttribute("SupportsMetadata", 1);
  if (instance->SupportsSecondsPerConnect()) list->SetAttribute("SecondsPerConnect", instance->secondsPerConnect);
  if (instance->GetDefaultPort() != 0) list->SetAttribute("DefaultPort", instance->GetDefaultPort());
  for (unsigned i = 0; i < instance->GetOemCount(); ++i) {
    TiXmlElement* oem = list->LinkEndChild(new TiXmlElement("OEM"))->ToElement();
    oem->SetAttribute("Description", instance->GetOemDescription(i, ""));
    oem->SetAttribute("DefaultUsername", instance->GetOemUsername(i, ""));
    oem->SetAttribute("DefaultPassword", instance->GetOemPassword(i, ""));
    oem->SetAttribute("SupportsInitialInfo", instance->GetOemSupportsInitialInfo(i, "-1"));
  }
  for (ipDevice* device : devices_)
    if (device != nullptr) device->WriteConfig(list);
  if (instance->SupportsAnalytics()) {
    TiXmlElement* analytics = root->LinkEndChild(new TiXmlElement("Analytics"))->ToElement();
    analytics->SetAttribute("ID", Decimal(instance->GetID()));
    for (ipDevice* device : devices_)
      if (device != nullptr) device->WriteAnalytics(analytics);
  }
  return built;
}

void ipManager::PublishDevices() {
  // This list is newer than one staged and not yet sent.
  staged_.reset();
  stagedText_ = std::string();
  publishPending_ = false;
  deferredInPass_ = 0;
  const int64_t start = Clock::SteadyNs();
  std::unique_ptr<TiXmlDocument> built = BuildDeviceList();
  // Sent first: once handed to the writer the document is its own. The save
  // is written on the writer's thread, so the loop never waits for the disk;
  // a failure is logged by a later pass, and the host has the list anyway.
  SendDocument(*built, kRecordConfig);
  settingsWriter_.Save(std::move(built), GetPluginInstance()->GetSettingsFileName());
  NotePublished(Clock::SteadyNs() - start);
}

void ipManager::StageDevices() {
  publishPending_ = false;
  deferredInPass_ = 0;
  const int64_t start = Clock::SteadyNs();
  staged_ = BuildDeviceList();
  stagedText_ = PrintDocument(*staged_);
  stagedNs_ = Clock::SteadyNs() - start;
}

void ipManager::DeliverStaged() {
  if (staged_ == nullptr) return;
  const int64_t start = Clock::SteadyNs();
  SendDocumentText(stagedText_, kRecordConfig);
  stagedText_ = std::string();
  settingsWriter_.Save(std::move(staged_), GetPluginInstance()->GetSettingsFileName());
  NotePublished(stagedNs_ + Clock::SteadyNs() - start);
}

void ipManager::NotePublished(int64_t costNs) {
  lastPublishEndNs_ = Clock::SteadyNs();
  lastPublishCostNs_ = costNs;
  publishSpacingNs_ = std::min(costNs * kPublishSpacingFactor, kMaxPublishSpacingNs);
}

void ipManager::ApplyConfig(TiXmlDocument& document, bool fromFile) {
  ipPluginInstance* instance = GetPluginInstance();
  if (document.Error()) {
    HostLog(kLogError, "config xml document error %s", document.ErrorDesc());
    return;
  }
  TiXmlElement* root = document.FirstChildElement("Nexo");
  if (root == nullptr) return;
  bool apply = true;
  if (!fromFile) {
    int delta = 0;
    if (!ReadIntAttribute(root, "Delta", &delta)) return;
    apply = delta != 0;
  }
  bool changed = false;
  const uint32_t id = instance->GetID();

  if (apply) {
    for (TiXmlElement* list = root->FirstChildElement("Devices"); list != nullptr;
         list = list->NextSiblingElement("Devices")) {
      if (!HasId(list, id)) continue;
      int seconds = 0;
      if (fromFile && instance->SupportsSecondsPerConnect() && ReadIntAttribute(list, "SecondsPerConnect", &seconds))
        instance->secondsPerConnect = seconds;
      for (TiXmlElement* element = list->FirstChildElement("Device"); element != nullptr;
           element = element->NextSiblingElement("Device")) {
        const int index = DeviceIndex(element);
        if (index < 0) continue;
        // An empty address is the host's way to remove a device. The file
        // holds only devices the plug-in kept, and one the host created
        // without an address is saved with an empty one: from the file it is
        // a device like any other.
        const char* address = element->Attribute("ipAddress");
        if (!fromFile && address != nullptr && address[0] == '\0') {
          if (devices_[index] == nullptr) continue;
          RemoveDevice(index);
          changed = true;
          continue;
        }
        // Decided element by element: the element that creates a device is
        // its first configuration; later elements for a device that exists
        // are changes to push to its camera.
        bool initial = fromFile;
        if (devices_[index] == nullptr) {
          ipDevice* created = instance->CreateDevice(static_cast<uint32_t>(index + 1));
          if (created == nullptr) continue;
          created->configMode = fromFile ? 0 : 2;
          devices_[index] = created;
          initial = true;
        }
        if (devices_[index]->ReadConfig(element, initial)) changed = true;
      }
    }
  }

  TiXmlElement* globals = nullptr;
  if (TiXmlElement* servers = root->FirstChildElement("Servers"))
    if (TiXmlElement* server = servers->FirstChildElement("Server")) globals = server->FirstChildElement("Globals");
  if (globals != nullptr && !apply) {
    const char* ntp = globals->Attribute("IPCameraNTPAddress");
    if (ntp != nullptr && instance->ntpAddress != ntp) {
      instance->ntpAddress = ntp;
      for (ipDevice* device : devices_)
        if (device != nullptr) device->NtpAddressChanged();
    }
    int seconds = 0;
    if (ReadIntAttribute(globals, "SecondsPerConnect", &seconds)) instance->secondsPerConnect = seconds;
  } else if (apply) {
    for (TiXmlElement* analytics = root->FirstChildElement("Analytics"); analytics != nullptr;
         analytics = analytics->NextSiblingElement("Analytics")) {
      if (!HasId(analytics, id)) continue;
      for (TiXmlElement* element = analytics->FirstChildElement("Device"); element != nullptr;
           element = element->NextSiblingElement("Device")) {
        const int index = DeviceIndex(element);
        if (index < 0 || devices_[index] == nullptr) continue;
        if (devices_[index]->ReadAnalytics(element, fromFile)) changed = true;
      }
    }
  }

  if (changed) RequestPublish();
}

void ipManager::HandleWriteDocument(TiXmlDocument& document) {
  ipPluginInstance* instance = GetPluginInstance();
  if (document.Error()) {
    HostLog(kLogError, "write xml document error %s", document.ErrorDesc());
    return;
  }
  TiXmlElement* root = document.FirstChildElement("Nexo");
  if (root == nullptr) return;
  const uint32_t id = instance->GetID();

  auto forEachDevice = [this](TiXmlElement* parent, void (ipDevice::*handler)(TiXmlElement*)) {
    for (TiXmlElement* element = parent->FirstChildElement("Device"); element != nullptr;
         element = element->NextSiblingElement("Device")) {
      const int index = DeviceIndex(element);
      if (index >= 0 && devices_[index] != nullptr) (devices_[index]->*handler)(element);
    }
  };

  if (instance->GetPtzMode() != 0) {
    for (TiXmlElement* ptz = root->FirstChildElement("PTZ"); ptz != nullptr; ptz = ptz->NextSiblingElement("PTZ")) {
      if (!HasId(ptz, id)) continue;
      for (TiXmlElement* list = ptz->FirstChildElement("Devices"); list != nullptr;
           list = list->NextSiblingElement("Devices"))
        if (HasId(list, id)) forEachDevice(list, &ipDevice::HandleWrite);
    }
  }
  for (TiXmlElement* list = root->FirstChildElement("Devices"); list != nullptr;
       list = list->NextSiblingElement("Devices"))
    if (HasId(list, id)) forEachDevice(list, &ipDevice::HandleWrite);
  for (TiXmlElement* services = root->FirstChildElement("WebServices"); services != nullptr;
       services = services->NextSiblingElement("WebServices"))
    forEachDevice(services, &ipDevice::HandleWebServices);
}
