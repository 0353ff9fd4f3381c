// The plug-in instance's defaults and the Corvane identity.
#include "plugin/plugin_instance.h"

#include <tinyxml.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "camera/corvane_device.h"
#include "net/fd_sets.h"
#include "net/text_util.h"
#include "plugin/host_interface.h"
#include "ptypes/clock.h"
#include "ptypes/ptypes.h"

namespace {
// The cameras' factory login, offered to the host as the default credentials.
// Overridable per installation through the environment.
const char kFactoryLogin[] = "tulvo";

std::string FromEnvironment(const char* name, const char* fallback) {
  const char* value = getenv(name);
  return value != nullptr ? value : fallback;
}

// RTP ports below this are left to the system's services.
constexpr uint64_t kLowestRtpPort = 1024;

// A number given as digits only, at most max.
bool WholeDecimal(const char* text, uint64_t max, uint64_t* value) {
  const std::string digits(text);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  return ReadUnsignedDecimal(digits, max, value);
}

// A camera sends a frame's datagrams back to back, a few microseconds
// apart, and the loop wakes at the first. Handled at once, each pass would
// read one or two of them: a dozen passes for a frame, each a wait, a read
// and a walk over every device. So a wait that slept (the loop was idle)
// is followed by a nap of this long before its pass when the loop carries
// media over UDP (a socket read datagrams in the last pass; over TCP a
// frame's bytes come in a few reads anyway), and while a burst is
// still coming in (a socket said so, ExpectBurstRest) a wait starts at least
// this long after the last one ended; one pass then takes what arrived
// meanwhile. A busy loop, whose waits end at once and whose passes take
// longer, never naps; a datagram waits at most this much longer to be read.
constexpr int64_t kBurstNapNs = 100000;

// With many descriptors the wait is the pass's largest fixed cost: select
// walks every descriptor below its count however few are ready, and with
// hundreds of cameras sending out of step some datagram is always ready. So
// a wait follows the last one's end by at least this much for each
// descriptor, and one pass reads what all the cameras brought meanwhile.
// With a handful of sockets the gap is a few tens of microseconds.
//
// The gap is at most kMaxGatherNs (reached at about 190 descriptors): a
// frame that arrives just after a wait is read after the next gap and in
// the pass that follows it, so the gap is most of a frame's latency. With
// 255 cameras at 5 Mbit/s each (the load table's recorder rows), a 4 ms gap
// took 16% of a core and gave frames from their last datagram to the host
// a p99 of 5.1 ms; 1 ms 28% and 1.9 ms; 0.75 ms 33% and 1.6 ms, within the
// 2 ms a recorder allows.
//
// A paced video socket leaves itself out of the sets until its next frame
// is due (RTPSocket::FillSets) and asks the wait to end by then; a socket
// whose time comes during the gap is read in the pass after that wait,
// which then ends at once, not a whole pass later.
constexpr int64_t kGatherNsPerDescriptor = 4000;
constexpr int64_t kMaxGatherNs = 750000;

// End of the last wait on this thread (the loop's); 0 before the first.
thread_local int64_t g_lastWaitEndNs = 0;

// Sleeps napNs when it is positive; true when it slept. Never on the tests'
// clock, which does not move while frozen: a nap there would be real.
bool Nap(int64_t napNs, int64_t longest = kBurstNapNs) {
  if (napNs <= 0 || Clock::IsFrozen()) return false;
  timespec nap{0, static_cast<long>(std::min(napNs, longest))};
  nanosleep(&nap, nullptr);  // cut short by a signal: the pass goes on
  return true;
}

int WaitOnSets(int count, FdSet* readSet, FdSet* writeSet, FdSet* exceptSet) {
  const int64_t askedWake = TakeWakeBy();
  const int64_t wakeBy = Clock::IsFrozen() ? 0 : askedWake;
  WaitStart start;
  start.descriptors = count;
  start.burstRest = TakeBurstRestExpected();
  start.datagramsWaiting = TakeDatagramsWaiting();
  if (g_lastWaitEndNs != 0) {
    const int64_t now = Clock::SteadyNs();
    start.sinceLastWaitNs = now - g_lastWaitEndNs;
    start.untilWakeByNs = wakeBy > 0 ? wakeBy - now : -1;
    Nap(NapBeforeWaitNs(start), kMaxGatherNs);
  }
  // A descriptor closed behind its owner's back would make select fail for
  // the whole pass (EBADF); here it is logged as that failure would be and
  // only its socket misses the pass.
  const bool datagrams = TakeDatagramsExpected();
  thread_local std::vector<int> notOpen;
  notOpen.clear();
  const int64_t waitStartNs = Clock::SteadyNs();
  constexpr int64_t kLongestWaitNs = 1000000000;
  int ready;
  if (wakeBy > 0) {
    const int64_t timeoutNs = std::min(kLongestWaitNs, std::max<int64_t>(0, wakeBy - waitStartNs));
    ready = SelectSetsNs(count, readSet, writeSet, exceptSet, timeoutNs, &notOpen, true);
  } else {
    ready = SelectSets(count, readSet, writeSet, exceptSet, 1000, &notOpen);
  }
  g_lastWaitEndNs = Clock::SteadyNs();
  for (int fd : notOpen) HostLog(kLogError, "select error %d (descriptor %d is not open)", EBADF, fd);
  // What is ready stays ready through the nap; what arrives meanwhile is
  // read along with it.
  if (ready > 0 && datagrams && g_lastWaitEndNs - waitStartNs >= kBurstNapNs && Nap(kBurstNapNs))
    g_lastWaitEndNs = Clock::SteadyNs();
  return ready;
}

}  // namespace

int64_t NapBeforeWaitNs(const WaitStart& start) {
  if (start.sinceLastWaitNs < 0) return 0;  // the first wait
  // A socket stopped at its limit with datagrams still queued: the wait
  // returns at once whatever the nap, which would only delay them.
  if (start.datagramsWaiting) return 0;
  const int64_t gather = std::min<int64_t>(kMaxGatherNs, int64_t{start.descriptors} * kGatherNsPerDescriptor);
  const int64_t gap = std::max(start.burstRest ? kBurstNapNs : 0, gather);
  const int64_t nap = gap - start.sinceLastWaitNs;
  if (nap <= 0) return 0;
  // A stream that read its frame whole asked to be woken for the next one,
  // later than the gap would end: the streams it gathers for are out of the
  // wait, and a nap before it would be a wake-up of its own. With enough
  // descriptors to reach the longest gap, some camera's datagrams end the
  // wait long before a paced time comes, and the loop gathers.
  if (!start.burstRest && gather < kMaxGatherNs && start.untilWakeByNs >= 0 && start.untilWakeByNs >= nap) return 0;
  return nap;
}

int ipPluginInstance::Select(int count, FdSet* readSet, FdSet* writeSet, FdSet* exceptSet) {
  pt::psleep(10);
  return WaitOnSets(count, readSet, writeSet, exceptSet);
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
      defaultPassword_(FromEnvironment("CORVANE_DEFAULT_PASSWORD", kFactoryLogin)) {
  const char* first = getenv("CORVANE_FIRST_RTP_PORT");
  const char* count = getenv("CORVANE_RTP_PORT_COUNT");
  if (first == nullptr && count == nullptr) return;
  uint64_t firstPort = firstRtpPort_;
  uint64_t pairs = static_cast<uint64_t>(rtpPortCount_);
  bool ok = (first == nullptr || WholeDecimal(first, 65534, &firstPort)) &&
            (count == nullptr || WholeDecimal(count, 32768, &pairs));
  firstPort &= ~uint64_t{1};
  // Every pair of the range must lie inside the port space.
  if (ok && firstPort >= kLowestRtpPort && pairs >= 1 && firstPort + 2 * pairs - 1 <= 65535) {
    firstRtpPort_ = static_cast<uint16_t>(firstPort);
    rtpPortCount_ = static_cast<int32_t>(pairs);
  } else {
    rtpPortsRefused_ = std::string(first != nullptr ? first : "(unset)").substr(0, 32) + "/" +
                       std::string(count != nullptr ? count : "(unset)").substr(0, 32);
  }
}

void CorvaneInstance::OnOpen() {
  if (rtpPortsRefused_.empty()) return;
  HostLog(kLogWarning, "RTP port range CORVANE_FIRST_RTP_PORT/CORVANE_RTP_PORT_COUNT %s refused; using %u and %d pairs",
          rtpPortsRefused_.c_str(), static_cast<unsigned>(firstRtpPort_), rtpPortCount_);
}

std::string CorvaneInstance::GetSettingsFileName() {
  return settingsFileName_.empty() ? "CorvanePI.xml" : settingsFileName_;
}

ipDevice* CorvaneInstance::CreateDevice(uint32_t deviceNumber) {
  if (deviceFactory_ != nullptr) return deviceFactory_(deviceNumber);
  return new CorvaneDevice(deviceNumber);
}

int CorvaneInstance::Select(int count, FdSet* readSet, FdSet* writeSet, FdSet* exceptSet) {
  return WaitOnSets(count, readSet, writeSet, exceptSet);
}

CorvaneInstance* GetPluginInstance() {
  static CorvaneInstance instance;
  return &instance;
}
