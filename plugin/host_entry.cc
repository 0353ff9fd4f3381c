// The exported functions' work: the acceptance rules of Write and IOCTL, the
// overload warning and the lifetime of the manager.
#include "plugin/host_entry.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>

#include "plugin/host_interface.h"
#include "plugin/manager.h"
#include "plugin/plugin_instance.h"

namespace {
std::atomic<ipManager*> g_manager{nullptr};
// Set by Load; the first overload clears it, so the warning comes once a load.
std::atomic<bool> g_stallWarningArmed{false};

// Messages waiting beyond this count mean the loop is not keeping up.
constexpr int kStallCount = 4000;

constexpr uint32_t kIoctlConfigCommand = 2;

void StallCheck(ipManager* manager) {
  if (manager->get_count() > kStallCount && g_stallWarningArmed.exchange(false))
    HostLog(kLogCritical, "The plug-in appears to have stalled.");
}

void SetTaken(void* result, size_t offset) {
  if (result == nullptr) return;
  uint32_t one = 1;
  memcpy(static_cast<uint8_t*>(result) + offset, &one, sizeof one);
}

const void* Address(uint64_t value) { return reinterpret_cast<const void*>(static_cast<uintptr_t>(value)); }
}  // namespace

ipManager* LoadedManager() { return g_manager.load(std::memory_order_acquire); }

int PluginLoad(void* hostInfo, void* loadInfo) {
  if (hostInfo != nullptr) {
    uint64_t callback = 0;
    memcpy(&callback, static_cast<uint8_t*>(hostInfo) + 16, sizeof callback);
    SetHostCallback(reinterpret_cast<HostCallbackFn>(static_cast<uintptr_t>(callback)));
  }
  ipPluginInstance* instance = GetPluginInstance();
  if (loadInfo != nullptr) {
    LoadInfo* info = static_cast<LoadInfo*>(loadInfo);
    info->id = instance->GetID();
    info->loadValue1 = instance->GetLoadValue1();
    info->loadValue2 = instance->GetLoadValue2();
    info->interface = 0x02000010;
    info->ptzMode = instance->GetPtzMode();
    info->flags = 0x0101;
  }
  g_stallWarningArmed.store(true);
  // A second Load without Unload keeps the manager a Read may still be using.
  if (g_manager.load() == nullptr) g_manager.store(new ipManager, std::memory_order_release);
  return 0;
}

int PluginUnload() {
  ipManager* manager = g_manager.exchange(nullptr, std::memory_order_acq_rel);
  delete manager;
  GetPluginInstance()->OnUnload();
  return 0;
}

int PluginOpen() {
  ipManager* manager = LoadedManager();
  if (manager == nullptr) return 0;
  // Nothing may unwind into the host, which calls through a C interface.
  try {
    manager->StartUp();
  } catch (const std::exception& e) {
    HostLog(kLogError, "Error '%s' while opening the plug-in.", e.what());
  } catch (...) {
    HostLog(kLogError, "Error '%s' while opening the plug-in.", "an unknown exception");
  }
  return 0;
}

int PluginClose() {
  ipManager* manager = LoadedManager();
  if (manager != nullptr) manager->RequestClose();
  return 0;
}

int PluginRead() {
  ipManager* manager = LoadedManager();
  if (manager == nullptr) return 0;
  try {
    manager->RunLoop();
  } catch (const std::exception& e) {
    HostLog(kLogCritical, "Plug-in Read thread exiting due to %s", e.what());
    return 0;
  } catch (...) {
    HostLog(kLogCritical, "Plug-in Read thread exiting due to %s", "an unknown exception");
    return 0;
  }
  HostLog(kLogTrace, "Plug-in Read thread exiting.");
  return 0;
}

bool WriteTargetAccepted(uint64_t target) {
  const uint32_t id = GetPluginInstance()->GetID();
  if (target == id) return false;
  // A device of another plug-in. Without a device number the plug-in byte is
  // not looked at, so a target of 0 reaches the manager.
  if (((target >> 8) & 0xFF) != 0 && (target & 0x00FF0000) != id) return false;
  return true;
}

int PluginWrite(void* record, void* result) {
  ipManager* manager = LoadedManager();
  if (record == nullptr) return 0;
  HostWriteRecord write;
  memcpy(&write, record, sizeof write);
  if (!WriteTargetAccepted(write.target) || write.length == 0 || manager == nullptr) return 0;
  try {
    manager->post(new Msg(kMsgWrite, Address(write.data), static_cast<int32_t>(write.length),
                          static_cast<uint32_t>(write.target)));
  } catch (const std::bad_alloc&) {
    return 0;  // not taken: the buffer stays with the host
  }
  StallCheck(manager);
  SetTaken(result, offsetof(HostWriteResult, taken));
  return 0;
}

int PluginIoctl(void* record, void* result) {
  ipManager* manager = LoadedManager();
  if (record == nullptr || manager == nullptr) return 0;
  HostIoctlRecord ioctl;
  memcpy(&ioctl, record, sizeof ioctl);
  if (ioctl.length == 0 || ioctl.command != kIoctlConfigCommand) return 0;
  try {
    manager->post(new Msg(kMsgIoctl, Address(ioctl.data), static_cast<int32_t>(ioctl.length), 0));
  } catch (const std::bad_alloc&) {
    return 0;
  }
  StallCheck(manager);
  SetTaken(result, offsetof(HostIoctlResult, taken));
  return 0;
}
