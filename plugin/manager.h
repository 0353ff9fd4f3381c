// The plug-in's manager: the device table, the queue through which host
// threads reach the plug-in, and the one I/O loop that runs on the thread the
// host lends through Read. Everything a device does happens on that thread.
// The loop and the queue are in manager.cc; the documents (announcement,
// device list, publishing, configuration and command documents) in
// manager_documents.cc.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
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
  // Descriptors one camera holds while it streams (configuration, RTSP,
  // event, RTP and RTCP of video and audio), rounded up.
  static constexpr int kDescriptorsPerDevice = 8;
  // A pass doing more work than this counts as slow in the loop statistics.
  static constexpr int64_t kSlowPassNs = 32000000;
  static constexpr int64_t kStatisticsWindowNs = int64_t{60} * 1000000000;
  // A device list due in a pass that has already worked this long is left
  // to the next pass, which starts little else before it, so that one long
  // pass does not also carry the list (building, printing and the host's
  // reading of it).
  static constexpr int64_t kPublishDeferNs = 4000000;
  // After a list, the next one waits this many times as long as the last
  // took (at most kMaxPublishSpacingNs), so that a burst of changes (a full
  // table being identified) costs the loop a tenth of its time in lists
  // rather than all of it; the last list always goes out.
  static constexpr int64_t kPublishSpacingFactor = 10;
  static constexpr int64_t kMaxPublishSpacingNs = 500000000;
  // A list whose last publish took this long or longer is built and printed
  // at the end of the pass that owes it and sent at the start of the next,
  // so that no pass carries both halves; a cheaper one goes out at once.
  static constexpr int64_t kSplitPublishNs = 2000000;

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
  // One pass; returns the nanoseconds spent waiting in the instance's Select,
  // or napping when there was nothing to wait on.
  int64_t RunPass();
  // Raw bytes for the device named by bits 8-15 of target.
  void DispatchData(const void* data, int32_t length, uint32_t target);

  // Host documents.
  void AnnounceModule();
  // Builds the device list, sends it and hands it to the settings writer.
  void PublishDevices();
  // A change the host must see: inside a pass the list goes out once for
  // the pass, when its work allows (at the latest early in the next pass);
  // outside a pass (Open, a direct call) at once.
  void RequestPublish();
  bool PublishPending() const { return publishPending_; }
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
  // The module closes: every open RTSP session is torn down on its
  // connection, the replies awaited RTSPSocket::kShutdownTeardownMs at most.
  void TeardownStreams();
  // Starts a pass (its clock and its budget) and sends the list the last
  // pass built; RunPass ends it.
  void BeginPass();
  void EndPass();
  // Publishes a list requested in this pass or deferred by an earlier one,
  // once the spacing since the last list has passed, and unless this pass
  // has already worked kPublishDeferNs and the list was not put off before.
  void PublishIfDue();
  bool PublishSpaced(int64_t nowNs) const;
  // The two halves of a split publish (kSplitPublishNs): build and print
  // at the end of a pass, send (then save) at the start of the next.
  void StageDevices();
  void DeliverStaged();
  // Sets the spacing after a list that took costNs.
  void NotePublished(int64_t costNs);
  std::unique_ptr<TiXmlDocument> BuildDeviceList();
  // Logs the saves the writer reports as failed since the last call.
  void LogSaveFailures();

  // Written by Close on a host thread, read by the loop after every pass.
  std::atomic<bool> closeRequested_{false};
  ipDevice* devices_[kTableSize] = {};
  bool hasDevices_ = false;
  FdSet readSet_, writeSet_, exceptSet_;
  // The pass under way: begun, its number, its start and its waiting so far.
  bool inPass_ = false;
  uint64_t passNumber_ = 0;
  int64_t passStartNs_ = 0;
  int64_t passWaitingNs_ = 0;
  // A list is owed to the host; deferredInPass_ is the pass that first put
  // it off (0: none did).
  bool publishPending_ = false;
  uint64_t deferredInPass_ = 0;
  // When the last list was done (steady clock) and the spacing it set.
  static constexpr int64_t kNeverPublished = INT64_MIN;
  int64_t lastPublishEndNs_ = kNeverPublished;
  int64_t lastPublishCostNs_ = 0;
  int64_t publishSpacingNs_ = 0;
  // The list built and printed, not yet sent, and what that took.
  std::unique_ptr<TiXmlDocument> staged_;
  std::string stagedText_;
  int64_t stagedNs_ = 0;
  // Always readable (one byte is kept in it): entered into the read set when
  // the budget put work off or a list is due, so that the next pass follows
  // without a wait. -1 when no pipe could be made; the next pass then comes
  // with the wait's timeout.
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  // The devices of the current pass, in table order; storage kept.
  std::vector<ipDevice*> passDevices_;
  // Pass times of this Read, kept only when CORVANE_LOOP_HISTOGRAM names a
  // file to write them to.
  std::unique_ptr<PassHistogram> histogram_;
  // Saves the published lists off the loop; destroyed (and so flushed) after
  // the devices.
  SettingsWriter settingsWriter_;
};
