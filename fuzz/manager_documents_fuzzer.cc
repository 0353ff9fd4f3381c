// Feeds arbitrary bytes as IOCTL and Write documents, through the manager's
// queue, to a manager holding recording test devices, and checks what comes
// back: every buffer released once, every report and device list well formed,
// every listed device numbered 1..256 in table order with counts 0..8.
//
// Input: chunks separated by NUL bytes. A chunk starting with 'W' is a Write
// document, 'D' is Write data for the device numbered by its next byte (the
// rest of the chunk), 'T' advances the clock by the decimal milliseconds that
// follow, 'R' builds a long IOCTL document from "R<count>|<unit>|<tail>" (the
// unit repeated up to 100,000 times, then the tail: deep nesting in a few
// bytes), 'S' chooses devices from the rest of the chunk and writes a
// configuration document of them here (XML-escaped by this target), after
// which the device list the host gets must hold each of them with exactly
// the address, port, user and video input count written; 'I' or anything
// else is an IOCTL document (without its 'I'). A loop pass runs after every
// chunk.
//
// Every document is also checked against the nesting scan: one the scan lets
// through must not parse deeper than the scan said (TinyXML's own tree).
#include <tinyxml.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "plugin/document_limits.h"
#include "plugin/host_interface.h"
#include "plugin/manager.h"
#include "plugin/plugin_instance.h"
#include "ptypes/clock.h"
#include "support/test_device.h"

namespace {

constexpr int64_t kStartMs = kUnixEpochMs + 1798545600000LL;

const char kSetup[] =
    "<Nexo Delta=\"1\"><Devices ID=\"2686976\">"
    "<Device Number=\"1\" ipAddress=\"10.1.1.5\" Port=\"80\" username=\"op\" password=\"pw\" Enabled=\"1\">"
    "<Video Inputs=\"2\"/><Audio Inputs=\"2\"/><Trigger Inputs=\"2\" Outputs=\"2\"/>"
    "<PTZ><Presets Input=\"0\" MaxPresets=\"8\" TourEnabled=\"1\" TourDwell=\"1\" TourIdle=\"2\">"
    "<Preset Number=\"1\" Name=\"A\"><Tour Position=\"1\"/></Preset>"
    "<Preset Number=\"2\" Name=\"B\"><Tour Position=\"5\"/></Preset></Presets></PTZ></Device>"
    "<Device Number=\"256\" ipAddress=\"10.1.1.6\" Enabled=\"1\"><Video Inputs=\"1\"/>"
    "<Trigger Outputs=\"1\"/></Device>"
    "</Devices></Nexo>";

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  fprintf(stderr, "invariant broken: %s\n%s\n", what, detail.c_str());
  abort();
}

struct Observed {
  std::string lastList;
  std::map<const void*, int> released;
};
Observed* g_observed = nullptr;

void CheckReport(const std::string& text) {
  TiXmlDocument document;
  document.Parse(text.c_str());
  if (document.Error()) Fail("report does not parse", text);
  TiXmlElement* root = document.FirstChildElement("Nexo");
  if (root == nullptr || root->FirstAttribute() != nullptr) Fail("report root", text);
  TiXmlElement* devices = root->FirstChildElement("Devices");
  TiXmlElement* device = devices != nullptr ? devices->FirstChildElement("Device") : nullptr;
  int number = 0;
  if (device == nullptr || device->QueryIntAttribute("Number", &number) != TIXML_SUCCESS || number < 1 ||
      number > 256)
    Fail("report device", text);
}

int Callback(HostRecord* record, void*) {
  if (g_observed == nullptr || record == nullptr) return 0;
  if (record->kind == kRecordRelease) {
    ++g_observed->released[reinterpret_cast<const void*>(static_cast<uintptr_t>(record->payload))];
  } else if (record->kind == kRecordConfig || record->kind == kRecordReport) {
    std::string text(reinterpret_cast<const char*>(static_cast<uintptr_t>(record->payload)), record->payloadLength);
    if (record->kind == kRecordReport)
      CheckReport(text);
    else
      g_observed->lastList = text;
  }
  return 0;
}

int CountAttribute(const TiXmlElement* element, const char* name, const std::string& text) {
  int value = -1;
  if (element == nullptr || element->QueryIntAttribute(name, &value) != TIXML_SUCCESS || value < 0 || value > 8)
    Fail(name, text);
  return value;
}

int CountChildren(const TiXmlElement* element, const char* name) {
  int n = 0;
  for (const TiXmlElement* c = element->FirstChildElement(name); c != nullptr; c = c->NextSiblingElement(name)) ++n;
  return n;
}

void CheckList(const std::string& text, const ipManager& manager) {
  TiXmlDocument document;
  document.Parse(text.c_str());
  if (document.Error()) Fail("device list does not parse", text);
  TiXmlElement* root = document.FirstChildElement("Nexo");
  TiXmlElement* devices = root != nullptr ? root->FirstChildElement("Devices") : nullptr;
  if (devices == nullptr) Fail("device list envelope", text);
  int previous = 0;
  int listed = 0;
  for (TiXmlElement* d = devices->FirstChildElement("Device"); d != nullptr; d = d->NextSiblingElement("Device")) {
    int number = 0;
    if (d->QueryIntAttribute("Number", &number) != TIXML_SUCCESS || number < 1 || number > 256 ||
        number <= previous)
      Fail("device number out of range or order", text);
    previous = number;
    ++listed;
    if (manager.GetDevice(static_cast<uint32_t>(number)) == nullptr) Fail("listed device not in the table", text);
    TiXmlElement* video = d->FirstChildElement("Video");
    TiXmlElement* audio = d->FirstChildElement("Audio");
    TiXmlElement* trigger = d->FirstChildElement("Trigger");
    if (CountAttribute(video, "Inputs", text) != CountChildren(video, "Input")) Fail("video inputs", text);
    if (CountAttribute(audio, "Inputs", text) != CountChildren(audio, "Input")) Fail("audio inputs", text);
    if (CountAttribute(trigger, "Inputs", text) != CountChildren(trigger, "Input") ||
        CountAttribute(trigger, "Outputs", text) != CountChildren(trigger, "Output"))
      Fail("trigger children", text);
    TiXmlElement* ptz = d->FirstChildElement("PTZ");
    if (ptz == nullptr || CountChildren(ptz, "Presets") != CountChildren(video, "Input")) Fail("PTZ presets", text);
  }
  int tabled = 0;
  for (uint32_t n = 1; n <= 256; ++n)
    if (manager.GetDevice(n) != nullptr) ++tabled;
  if (tabled != listed) Fail("table and list differ", text);
}

// The deepest element nesting of a parsed tree, walked without recursion.
int TreeDepth(const TiXmlNode* root) {
  int deepest = 0;
  std::vector<std::pair<const TiXmlNode*, int>> stack{{root, 0}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (node->ToElement() != nullptr) deepest = std::max(deepest, depth);
    for (const TiXmlNode* child = node->FirstChild(); child != nullptr; child = child->NextSibling())
      stack.push_back({child, node->ToElement() != nullptr || depth > 0 ? depth + 1 : 1});
  }
  return deepest;
}

// What the scan lets through, TinyXML parses no deeper than the scan counted.
void CheckScan(const std::string& bytes) {
  int depth = 0;
  if (CheckDocument(bytes.data(), bytes.size(), &depth) != DocumentCheck::kFits) return;
  TiXmlDocument document;
  document.Parse(bytes.c_str());
  if (TreeDepth(&document) > depth) Fail("document parses deeper than the scan counted", bytes.substr(0, 4096));
}

// Text for an attribute, XML-escaped here (the five predefined entities).
std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// Printable text without white space (which XML may fold), with the
// characters that need escaping among it.
std::string AttributeText(FuzzedDataProvider& in, size_t least, size_t most) {
  static const std::string kChars = "abcdefghijklmnopqrstuvwxyz0123456789.-_:/&<>\"'=;!?#%";
  std::string out;
  const size_t n = in.ConsumeIntegralInRange<size_t>(least, most);
  for (size_t i = 0; i < n; ++i) out += kChars[in.ConsumeIntegralInRange<size_t>(0, kChars.size() - 1)];
  return out;
}

struct WrittenDevice {
  int number, port, videoInputs;
  std::string address, user;
};

// A configuration document written here from chosen devices: after it is
// applied, the device list the host gets holds each of them with exactly the
// address, port, user and video input count written.
std::vector<WrittenDevice> ConfigurationDocument(const std::string& chunk, std::string* document) {
  FuzzedDataProvider in(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
  std::vector<WrittenDevice> devices;
  *document = "<Nexo Delta=\"1\"><Devices ID=\"2686976\">";
  const int count = in.ConsumeIntegralInRange<int>(1, 4);
  for (int i = 0; i < count; ++i) {
    WrittenDevice d;
    d.number = in.ConsumeIntegralInRange<int>(2, 255);
    bool seen = false;
    for (const WrittenDevice& other : devices) seen = seen || other.number == d.number;
    if (seen) continue;
    d.port = in.ConsumeIntegralInRange<int>(1, 65535);
    d.videoInputs = in.ConsumeIntegralInRange<int>(0, 8);
    d.address = AttributeText(in, 1, 24);
    d.user = AttributeText(in, 1, 16);
    *document += "<Device Number=\"" + std::to_string(d.number) + "\" ipAddress=\"" + Escape(d.address) + "\" Port=\"" +
                 std::to_string(d.port) + "\" username=\"" + Escape(d.user) + "\" password=\"" +
                 Escape(AttributeText(in, 1, 16)) + "\" Enabled=\"1\"><Video Inputs=\"" + std::to_string(d.videoInputs) +
                 "\"/></Device>";
    devices.push_back(d);
  }
  *document += "</Devices></Nexo>";
  return devices;
}

void CheckWritten(const std::vector<WrittenDevice>& written, const std::string& list) {
  TiXmlDocument document;
  document.Parse(list.c_str());
  TiXmlElement* root = document.FirstChildElement("Nexo");
  TiXmlElement* devices = root != nullptr ? root->FirstChildElement("Devices") : nullptr;
  if (devices == nullptr) Fail("device list envelope", list);
  for (const WrittenDevice& w : written) {
    TiXmlElement* found = nullptr;
    for (TiXmlElement* d = devices->FirstChildElement("Device"); d != nullptr; d = d->NextSiblingElement("Device")) {
      int number = 0;
      if (d->QueryIntAttribute("Number", &number) == TIXML_SUCCESS && number == w.number) found = d;
    }
    if (found == nullptr) Fail("a device written is not listed", list);
    const char* address = found->Attribute("ipAddress");
    const char* user = found->Attribute("username");
    int port = 0;
    if (address == nullptr || address != w.address) Fail("address not as written", w.address + "\n" + list);
    if (user == nullptr || user != w.user) Fail("user not as written", w.user + "\n" + list);
    if (found->QueryIntAttribute("Port", &port) != TIXML_SUCCESS || port != w.port) Fail("port not as written", list);
    TiXmlElement* video = found->FirstChildElement("Video");
    int inputs = -1;
    if (video == nullptr || video->QueryIntAttribute("Inputs", &inputs) != TIXML_SUCCESS || inputs != w.videoInputs)
      Fail("video inputs not as written", list);
  }
}

void Post(ipManager& manager, int id, const std::string& bytes, uint32_t target = 0) {
  // Like the host, hand over a buffer of exactly its bytes, without a
  // terminating NUL, so that a read past its end is caught.
  if (target == 0) CheckScan(bytes);
  std::unique_ptr<char[]> buffer(new char[bytes.size()]);
  memcpy(buffer.get(), bytes.data(), bytes.size());
  manager.post(new Msg(id, buffer.get(), static_cast<int32_t>(bytes.size()), target));
  manager.processmsgs();
  if (g_observed->released[buffer.get()] != 1) Fail("host buffer not released exactly once", bytes);
  g_observed->released.erase(buffer.get());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Saves fail at once in a folder that does not exist: no disk work per input.
  GetPluginInstance()->SetSettingsFileName("/nonexistent-corvane-fuzz/CorvanePI.xml");
  GetPluginInstance()->SetDeviceFactory(&CreateTestDevice);
  SetHostCallback(&Callback);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Observed observed;
  g_observed = &observed;
  Clock::Freeze(kStartMs);
  GetPluginInstance()->ntpAddress.clear();
  GetPluginInstance()->secondsPerConnect = 300;
  {
    ipManager manager;
    Post(manager, kMsgIoctl, kSetup);
    for (uint32_t n : {1u, 256u})
      if (auto* device = dynamic_cast<TestDevice*>(manager.GetDevice(n)))
        for (int i = 0; i < device->GetVideoInputCount(); ++i) device->Input(i)->receiving = true;

    size_t at = 0;
    while (at <= size) {
      const uint8_t* end = static_cast<const uint8_t*>(memchr(data + at, 0, size - at));
      size_t length = end != nullptr ? static_cast<size_t>(end - (data + at)) : size - at;
      std::string chunk(reinterpret_cast<const char*>(data + at), length);
      at += length + 1;
      if (!chunk.empty() && chunk[0] == 'W') {
        Post(manager, kMsgWrite, chunk.substr(1));
      } else if (chunk.size() >= 2 && chunk[0] == 'D') {
        Post(manager, kMsgWrite, chunk.substr(2), static_cast<uint32_t>(static_cast<uint8_t>(chunk[1])) << 8);
      } else if (!chunk.empty() && chunk[0] == 'R') {
        const size_t unitStart = chunk.find('|');
        const size_t tailStart = unitStart == std::string::npos ? std::string::npos : chunk.find('|', unitStart + 1);
        if (tailStart != std::string::npos) {
          const long count = strtol(chunk.c_str() + 1, nullptr, 10);
          const std::string unit = chunk.substr(unitStart + 1, tailStart - unitStart - 1);
          std::string document;
          for (long i = 0; i < count && i < 100000 && document.size() < 4000000; ++i) document += unit;
          Post(manager, kMsgIoctl, document + chunk.substr(tailStart + 1));
        }
      } else if (!chunk.empty() && chunk[0] == 'S') {
        std::string document;
        const std::vector<WrittenDevice> written = ConfigurationDocument(chunk.substr(1), &document);
        Post(manager, kMsgIoctl, document);
        manager.RunPass();
        manager.PublishDevices();
        CheckWritten(written, observed.lastList);
      } else if (!chunk.empty() && chunk[0] == 'T') {
        Clock::Advance(strtoll(chunk.c_str() + 1, nullptr, 10) % 100000000);
      } else {
        Post(manager, kMsgIoctl, !chunk.empty() && chunk[0] == 'I' ? chunk.substr(1) : chunk);
      }
      manager.RunPass();
    }
    manager.PublishDevices();
    CheckList(observed.lastList, manager);
  }
  g_observed = nullptr;
  return 0;
}
