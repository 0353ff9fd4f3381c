// The plug-in's manager: the device table, the queue through which host
// threads reach the plug-in, and the one I/O loop that runs on the thread the
// host lends through Read. Everything a device does happens on that thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "net/fd_sets.h"
#include "plugin/pass_histogram.h"
#include "plugin/settings_writer.h"
#include "ptypes/ptypes.h"

class ipDevice;
class ipPluginInstance;
class TiXmlDocument;

// Message ids of the host's posts.
enum MsgId : int {
  kMsgIoctl = 1,
  kMsgWrite = 2,
};

// One host buffer handed over by Write or IOCTL. The buffer stays the host's;
// the loop returns it with a release record once it no longer reads it.
class Msg : public pt::message {
 public:
  Msg(int messageId, const void* buffer, int32_t bufferLength, uint32_t hostTarget)
      : pt::message(messageId, 0), data(buffer), length(bufferLength), target(hostTarget) {}

  const void* data;
  int32_t length;
  uint32_t target;  // low 32 bits of the Write target; 0 for IOCTL
};

class ipManager : public pt::msgqueue {
 public:
  static constexpr int kQueueLimit = 5000;
  static constexpr int kTableSize = 256;
  // A pass doing more work than this counts as slow in the loop statistics.
  static constexpr int64_t kSlowPassNs = 32000000;
  static constexpr int64_t kStatisticsWindowNs = int64_t{60} * 1000000000;

  ipManager();
  // Destroys every device; messages still waiting are deleted unhandled,
  // without a release record. The last list published is written first.
  ~ipManager() override;

  // What Open does: announce, apply the settings file, publish the list.
  void StartUp();
  // What Close does; returns at once. The loop stops after its current pass.
  void RequestClose();
  bool CloseRequested() const { return closeRequested_.load(std::memory_order_acquire); }
  // What Read does: passes until RequestClose, then FlushSettings.
  void RunLoop();
  // One pass; returns the nanoseconds spent waiting in the instance's Select.
  int64_t RunPass();
  // Raw bytes for the device named by bits 8-15 of target.
  void DispatchData(const void* data, int32_t length, uint32_t target);

  // Host documents.
  void AnnounceModule();
  void PublishDevices();
  void ApplyConfig(TiXmlDocument& document, bool fromFile);
  void HandleWriteDocument(TiXmlDocument& document);
  // Waits until the settings file holds the last list published, then logs
  // the saves that failed. On the loop thread, or the Open thread: it calls
  // the host.
  void FlushSettings();

  // The device with this number (1..256), or null.
  ipDevice* GetDevice(uint32_t number) const;

 protected:
  void msghandler(pt::message& message) override;

 private:
  // Removes the device of a table entry, telling the instance first.
  void RemoveDevice(int index);
  void RunPasses();
  // Logs the saves the writer reports as failed since the last call.
  void LogSaveFailures();

  // Written by Close on a host thread, read by the loop after every pass.
  std::atomic<bool> closeRequested_{false};
  ipDevice* devices_[kTableSize] = {};
  bool hasDevices_ = false;
  FdSet readSet_, writeSet_, exceptSet_;
  // The devices of the current pass, in table order; storage kept.
  std::vector<ipDevice*> passDevices_;
  // Pass times of this Read, kept only when CORVANE_LOOP_HISTOGRAM names a
  // file to write them to.
  std::unique_ptr<PassHistogram> histogram_;
  // Saves the published lists off the loop; destroyed (and so flushed) after
  // the devices.
  SettingsWriter settingsWriter_;
};
