// The manager's queue handling and I/O loop, with the loop statistics that
// report every 60 seconds how long the passes took.
#include "plugin/manager.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <tinyxml.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <string>

#include "device/ip_device.h"
#include "net/pass_budget.h"
#include "plugin/document_limits.h"
#include "plugin/host_interface.h"
#include "plugin/pass_histogram.h"
#include "plugin/plugin_instance.h"
#include "plugin/settings_file.h"
#include "ptypes/clock.h"
#include "stream/rtsp_socket.h"

namespace {
// Returns the buffer to the host when the handler leaves, also by exception:
// a buffer the host never gets back is lost to it.
class ReleaseOnExit {
 public:
  explicit ReleaseOnExit(const void* buffer) : buffer_(buffer) {}
  ~ReleaseOnExit() { Release(); }
  void Release() {
    if (pending_) ReleaseBuffer(buffer_);
    pending_ = false;
  }

 private:
  const void* buffer_;
  bool pending_ = true;
};
}  // namespace

namespace {
// Grows the process's descriptor table now, while no pass runs, to what a
// full table of devices may open above the descriptors already in use: the
// kernel grows it by doubling, and each growth waits for an RCU grace period
// (tens of milliseconds) inside whichever socket() call crosses the size.
void ReserveDescriptors() {
  int probe = dup(0);
  if (probe < 0) probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (probe < 0) return;
  rlimit limit{};
  long target = probe + static_cast<long>(ipManager::kTableSize) * ipManager::kDescriptorsPerDevice;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      static_cast<rlim_t>(target) >= limit.rlim_cur)
    target = static_cast<long>(limit.rlim_cur) - 1;
  if (target > probe) {
    int high = fcntl(probe, F_DUPFD_CLOEXEC, static_cast<int>(target));
    if (high >= 0) close(high);
  }
  close(probe);
}
}  // namespace

ipManager::ipManager() : pt::msgqueue(kQueueLimit) {
  ReserveDescriptors();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    if (write(fds[1], "w", 1) == 1) {
      wakeRead_ = fds[0];
      wakeWrite_ = fds[1];
    } else {
      close(fds[0]);
      close(fds[1]);
    }
  }
}

ipManager::~ipManager() {
  for (ipDevice*& device : devices_) {
    delete device;
    device = nullptr;
  }
  if (wakeRead_ != -1) close(wakeRead_);
  if (wakeWrite_ != -1) close(wakeWrite_);
  // Messages still queued are deleted unhandled by the queue, and their
  // buffers get no release record: the host is unloading the module and
  // expects no callback from it; the buffers are its own to reclaim.
}

ipDevice* ipManager::GetDevice(uint32_t number) const {
  if (number < 1 || number > kTableSize) return nullptr;
  return devices_[number - 1];
}

void ipManager::StartUp() {
  ipPluginInstance* instance = GetPluginInstance();
  AnnounceModule();
  instance->OnOpen();
  // A save still being written is the newest state: read after it.
  settingsWriter_.Flush();
  TiXmlDocument settings;
  if (LoadSettings(settings, instance->GetSettingsFileName())) ApplyConfig(settings, true);
  PublishDevices();
  // Open already blocks: it returns with the first list on disk (a host that
  // looks, or stops, right after Open finds the file written), and a failed
  // save is logged from here.
  FlushSettings();
}

void ipManager::RequestClose() {
  closeRequested_.store(true, std::memory_order_release);
  GetPluginInstance()->OnClose();
}

void ipManager::msghandler(pt::message& message) {
  Msg* msg = nullptr;
  if (message.id == kMsgIoctl || message.id == kMsgWrite) msg = dynamic_cast<Msg*>(&message);
  if (msg == nullptr) {
    defhandler(message);
    return;
  }
  ReleaseOnExit release(msg->data);
  if (((msg->target >> 8) & 0xFF) != 0) {
    DispatchData(msg->data, msg->length, msg->target);
    return;
  }
  const char* what = msg->id == kMsgIoctl ? "config" : "write";
  // A negative length (a host length above 2 GiB) reads nothing, and the
  // empty document reports itself as an error.
  const size_t length = msg->data != nullptr && msg->length > 0 ? static_cast<size_t>(msg->length) : 0;
  const DocumentCheck check = CheckDocument(static_cast<const char*>(msg->data), length);
  if (check != DocumentCheck::kFits) {
    release.Release();
    HostLog(kLogError, "%s xml document error %s", what, DocumentCheckText(check).c_str());
    return;
  }
  // The host buffer carries no terminating NUL: parse a copy of exactly its
  // bytes.
  std::string text;
  if (length != 0) text.assign(static_cast<const char*>(msg->data), length);
  TiXmlDocument document;
  document.Parse(text.c_str());
  release.Release();
  if (msg->id == kMsgIoctl)
    ApplyConfig(document, false);
  else
    HandleWriteDocument(document);
}

void ipManager::DispatchData(const void* data, int32_t length, uint32_t target) {
  uint32_t number = (target >> 8) & 0xFF;
  if (number == 0 || devices_[number - 1] == nullptr) return;
  devices_[number - 1]->HandleData(data, length, target & 0xFF);
}

void ipManager::RemoveDevice(int index) {
  // A camera keeps sending to a client that left without a TEARDOWN until
  // its session times out.
  std::vector<RTSPSocket*> sessions;
  devices_[index]->CollectStreams(&sessions);
  RTSPSocket::TeardownAll(sessions, RTSPSocket::kTeardownReplyMs);
  GetPluginInstance()->OnDeviceRemoved(static_cast<uint32_t>(index + 1), static_cast<uint32_t>(index));
  delete devices_[index];
  devices_[index] = nullptr;
}

void ipManager::LogSaveFailures() {
  settingsWriter_.FreeDone();
  for (const SettingsWriter::Failure& failure : settingsWriter_.TakeFailures())
    HostLog(kLogError, "Settings file %s not saved: %s", failure.fileName.c_str(), failure.description.c_str());
}

void ipManager::FlushSettings() {
  settingsWriter_.Flush();
  LogSaveFailures();
}

void ipManager::RequestPublish() {
  if (inPass_)
    publishPending_ = true;
  else
    PublishDevices();
}

void ipManager::BeginPass() {
  inPass_ = true;
  ++passNumber_;
  passStartNs_ = Clock::SteadyNs();
  passWaitingNs_ = 0;
  // A pass that owes the host a list starts little before it: the list is
  // the pass's work.
  const int64_t work = deferredInPass_ != 0 ? 0 : PassBudget::kWorkNs;
  PassBudget::Begin(passStartNs_, PassBudget::kOpensPerPass, PassBudget::kConfigStepsPerPass, work);
  // Before the messages: the list the last pass built goes out first.
  DeliverStaged();
}

bool ipManager::PublishSpaced(int64_t now) const {
  return lastPublishEndNs_ == kNeverPublished || now - lastPublishEndNs_ >= publishSpacingNs_;
}

void ipManager::PublishIfDue() {
  if (!publishPending_ || staged_ != nullptr) return;
  const int64_t now = Clock::SteadyNs();
  if (!PublishSpaced(now)) return;
  const bool owed = deferredInPass_ != 0 && deferredInPass_ != passNumber_;
  if (!owed && now - passStartNs_ - passWaitingNs_ >= kPublishDeferNs) {
    if (deferredInPass_ == 0) deferredInPass_ = passNumber_;
    return;
  }
  if (lastPublishCostNs_ >= kSplitPublishNs)
    StageDevices();
  else
    PublishDevices();
}

int64_t ipManager::RunPass() {
  ipPluginInstance* instance = GetPluginInstance();
  if (!inPass_) BeginPass();
  LogSaveFailures();
  readSet_.Zero();
  writeSet_.Zero();
  exceptSet_.Zero();
  int32_t maxFd = instance->FillExtraSets(&readSet_, &writeSet_, &exceptSet_);
  if (maxFd < 0) maxFd = -1;
  // The devices of this pass, from one sweep of the table: the table only
  // changes while messages are handled, between passes, and the walks below
  // (sets, handling, tick) then touch no empty entry.
  passDevices_.clear();
  for (ipDevice* device : devices_)
    if (device != nullptr) passDevices_.push_back(device);
  const size_t deviceCount = passDevices_.size();
  if (deviceCount != 0) hasDevices_ = true;
  for (ipDevice* device : passDevices_) {
    int32_t fd = device->FillSets(&readSet_, &writeSet_, &exceptSet_);
    if (fd > maxFd) maxFd = fd;
  }
  // Work put off by the budget, and a list the host is owed, are done
  // without a wait.
  const bool listDue = publishPending_ && PublishSpaced(Clock::SteadyNs());
  if ((PassBudget::Refused() || listDue) && wakeRead_ != -1) {
    readSet_.Set(wakeRead_);
    if (wakeRead_ > maxFd) maxFd = wakeRead_;
  }

  int64_t waiting = 0;
  if (maxFd == -1) {
    // Nothing to wait on: a short nap while unconfigured, otherwise the pace
    // the select timeout would have given.
    PublishIfDue();
    int64_t napStart = Clock::SteadyNs();
    pt::psleep(deviceCount == 0 ? 1 : 1000);
    // The nap is waiting, as select's would be: an idle loop is not slow.
    waiting = Clock::SteadyNs() - napStart;
    passWaitingNs_ = waiting;
    PassBudget::AddWaiting(waiting);
  } else {
    int64_t waitStart = Clock::SteadyNs();
    int rc = instance->Select(maxFd + 1, &readSet_, &writeSet_, &exceptSet_);
    int error = errno;
    waiting = Clock::SteadyNs() - waitStart;
    passWaitingNs_ = waiting;
    PassBudget::AddWaiting(waiting);
    if (rc < 0) {
      if (error != EINTR) HostLog(kLogError, "select error %d", error);
    } else {
      bool changed = instance->HandleExtraSets(&readSet_, &writeSet_, &exceptSet_);
      for (ipDevice* device : passDevices_)
        if (device->HandleSets(&readSet_, &writeSet_, &exceptSet_)) changed = true;
      if (changed) publishPending_ = true;
    }
  }
  PublishIfDue();

  int64_t now = pt::now();
  uint32_t seconds = static_cast<uint32_t>((now - kUnixEpochMs) / 1000);
  uint16_t milliseconds = static_cast<uint16_t>(now % 1000);
  for (ipDevice* device : passDevices_) device->Tick(seconds, milliseconds);
  EndPass();
  return waiting;
}

void ipManager::EndPass() {
  PassBudget::End();
  inPass_ = false;
}

void ipManager::RunLoop() {
  // Read once: a load measurement names the file before the host starts.
  const char* variable = getenv(kLoopHistogramVariable);
  const std::string histogramPath = variable != nullptr ? variable : "";
  if (!histogramPath.empty()) histogram_.reset(new PassHistogram);
  if (!CloseRequested()) {
    RunPasses();
    // Once: a second Read after Close runs no pass and says nothing again.
    for (ipDevice* device : devices_)
      if (device != nullptr) device->OnLoopEnd();
  }
  TeardownStreams();
  // A list still owed goes out before Read returns, and so reaches the file.
  DeliverStaged();
  if (publishPending_) PublishDevices();
  if (histogram_ != nullptr && !WritePassHistogram(*histogram_, histogramPath))
    HostLog(kLogError, "Loop histogram %s not written: %s", histogramPath.c_str(), strerror(errno));
  histogram_.reset();
  // The last list published reaches the disk before Read returns (Unload
  // destroys the manager after it), and a failure is still logged from the
  // loop thread.
  FlushSettings();
}

void ipManager::TeardownStreams() {
  std::vector<RTSPSocket*> sessions;
  for (ipDevice* device : devices_)
    if (device != nullptr) device->CollectStreams(&sessions);
  RTSPSocket::TeardownAll(sessions, RTSPSocket::kShutdownTeardownMs);
}

void ipManager::RunPasses() {
  const int64_t kNoPass = std::numeric_limits<int64_t>::min();
  int64_t windowStart = Clock::SteadyNs();
  uint32_t passes = 0;
  uint32_t slowPasses = 0;
  int64_t busyTotal = 0;
  int64_t longest = kNoPass;
  for (;;) {
    try {
      int64_t passStart = Clock::SteadyNs();
      ++passes;
      BeginPass();
      processmsgs();
      int64_t waiting = RunPass();
      if (hasDevices_) {
        int64_t busy = (Clock::SteadyNs() - passStart) - waiting;
        busyTotal += busy;
        if (histogram_ != nullptr) histogram_->Add(busy);
        if (busy > kSlowPassNs) {
          ++slowPasses;
          if (busy > longest) longest = busy;
        }
        if (passStart - windowStart >= kStatisticsWindowNs) {
          if (slowPasses != 0)
            HostLog(kLogNotice,
                    "The processing loop has taken too long %u times. The longest time was %ums for %u passes.",
                    slowPasses, static_cast<unsigned>(longest / 1000000), passes);
          else
            HostLog(kLogNotice, "The processing loop performed %u passes and took %ums to process the data.",
                    passes, static_cast<unsigned>(busyTotal / 1000000));
          windowStart = passStart;
          passes = 0;
          slowPasses = 0;
          busyTotal = 0;
          longest = kNoPass;
        }
      }
    } catch (const std::exception& e) {
      HostLog(kLogError, "Error '%s' in the I/O service loop. Attempting to continue processing.", e.what());
      EndPass();
    }
    if (CloseRequested()) return;
  }
}
