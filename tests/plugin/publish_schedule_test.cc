// When the loop sends the device list and how much new work a pass starts:
// one list per pass for any number of changes, a list put off by a pass that
// is already long, lists spaced after an expensive one, the expensive list
// split over two passes, opens spread over passes without a wait between
// them, and nothing owed left unsent when Read returns. Time is the frozen
// clock: fake devices advance it to stand for work done.
#include <gtest/gtest.h>
#include <tinyxml.h>
#include <unistd.h>

#include <deque>
#include <set>
#include <string>
#include <vector>

#include "net/pass_budget.h"
#include "plugin/manager.h"
#include "plugin_env.h"

namespace {

const int64_t kStart = kUnixEpochMs + 1700000000123LL;
const int64_t kMs = 1000000;

class PublishSchedule : public PluginEnv {
 protected:
  PublishSchedule() { Clock::Freeze(kStart); }

  void AddDevices(std::initializer_list<int> numbers) {
    TiXmlDocument document;
    document.Parse(DevicesDocument(numbers, "h").c_str());
    manager_->ApplyConfig(document, false);
    host_.Clear();
  }
  static std::string DevicesDocument(std::initializer_list<int> numbers, const std::string& address) {
    std::string text = "<Nexo Delta=\"1\"><Devices ID=\"2686976\">";
    for (int n : numbers)
      text += "<Device Number=\"" + std::to_string(n) + "\" ipAddress=\"" + address + "\" />";
    return text + "</Devices></Nexo>";
  }
  void Post(int id, const std::string& bytes, uint32_t target = 0) {
    buffers_.push_back(bytes);
    manager_->post(new Msg(id, buffers_.back().data(), static_cast<int32_t>(buffers_.back().size()), target));
  }
  // The Device elements of a list: number -> ipAddress.
  static std::map<int, std::string> Listed(const std::string& list) {
    TiXmlDocument document;
    document.Parse(list.c_str());
    std::map<int, std::string> out;
    const TiXmlElement* devices = document.FirstChildElement("Nexo")->FirstChildElement("Devices");
    for (const TiXmlElement* d = devices->FirstChildElement("Device"); d != nullptr;
         d = d->NextSiblingElement("Device")) {
      int number = 0;
      d->QueryIntAttribute("Number", &number);
      out[number] = d->Attribute("ipAddress") != nullptr ? d->Attribute("ipAddress") : "";
    }
    return out;
  }
  void CloseAfterTicks(int ticks) {
    Fakes().script.onTick = [this, ticks](FakeDevice& d) {
      if (d.ticks >= ticks) manager_->RequestClose();
    };
  }

  ReadablePipe pipe_;
  std::unique_ptr<ipManager> manager_{new ipManager};
  std::deque<std::string> buffers_;
};

// Three host documents and a device's own change in one pass: one list, after
// every buffer came back, showing the state at the end of the pass.
TEST_F(PublishSchedule, BurstOfChangesInOnePassGivesOneListWithTheLastState) {
  Fakes().script.fd = pipe_.fd();
  AddDevices({1});
  Post(kMsgIoctl, DevicesDocument({2}, "b"));
  Post(kMsgIoctl, DevicesDocument({3}, "c"));
  Post(kMsgIoctl, DevicesDocument({2}, "b2"));
  Fakes().script.changing = {1};
  Fakes().script.onHandle = [](FakeDevice& d) {
    if (d.number == 1) d.address = "a2";
  };
  CloseAfterTicks(1);
  manager_->RunLoop();

  ASSERT_EQ(Documents().size(), 1u);
  EXPECT_EQ(Listed(Documents()[0]), (std::map<int, std::string>{{1, "a2"}, {2, "b2"}, {3, "c"}}));
  const std::vector<CapturedRecord> records = host_.Records();
  size_t releases = 0;
  for (const CapturedRecord& r : records) {
    if (r.kind() == kRecordConfig) break;
    if (r.kind() == kRecordRelease) ++releases;
  }
  EXPECT_EQ(releases, 3u);
  // The file holds the list the host got.
  EXPECT_NE(ReadWholeFile(settings_).find("ipAddress=\"b2\""), std::string::npos);
}

// A change in a pass that has already worked kPublishDeferNs goes out in the
// next pass, however long that one is; a pass that owes a list starts only
// the few opens every pass may make.
TEST_F(PublishSchedule, ListOfALongPassGoesOutInTheNextPass) {
  Fakes().script.fd = pipe_.fd();
  AddDevices({1});
  int opens = 0;
  Fakes().script.onFill = [&opens](FakeDevice&) {
    for (int i = 0; i < 10; ++i)
      if (PassBudget::TakeOpen()) ++opens;
  };
  Fakes().script.onHandle = [](FakeDevice& d) {
    Clock::AdvanceNs(ipManager::kPublishDeferNs);
    d.address = "pass" + std::to_string(d.handles);
  };
  Fakes().script.changing = {1};
  manager_->RunPass();
  EXPECT_TRUE(Documents().empty());
  EXPECT_TRUE(manager_->PublishPending());
  EXPECT_EQ(opens, 10);

  Fakes().script.changing.clear();
  opens = 0;
  manager_->RunPass();
  ASSERT_EQ(Documents().size(), 1u);
  EXPECT_EQ(Listed(Documents()[0]).at(1), "pass2");
  EXPECT_FALSE(manager_->PublishPending());
  EXPECT_EQ(opens, PassBudget::kAlwaysPerPass);
}

// After a list that took T, the next waits until kPublishSpacingFactor * T
// has passed; changes meanwhile are gathered into it.
TEST_F(PublishSchedule, ListsAreSpacedByTheCostOfTheLast) {
  Fakes().script.fd = pipe_.fd();
  AddDevices({1});
  constexpr int64_t cost = kMs;  // under the split threshold: sent at once
  static_assert(cost < ipManager::kSplitPublishNs, "a list sent whole");
  Fakes().script.onWriteConfig = [](FakeDevice&) { Clock::AdvanceNs(cost); };
  Fakes().script.changing = {1};
  int pass = 0;
  Fakes().script.onHandle = [&pass](FakeDevice& d) { d.address = "v" + std::to_string(pass); };

  pass = 1;
  manager_->RunPass();
  ASSERT_EQ(Documents().size(), 1u);

  const int64_t spacing = cost * ipManager::kPublishSpacingFactor;
  pass = 2;
  manager_->RunPass();
  pass = 3;
  Clock::AdvanceNs(spacing / 2);
  manager_->RunPass();
  EXPECT_EQ(Documents().size(), 1u);
  EXPECT_TRUE(manager_->PublishPending());

  Fakes().script.changing.clear();
  Clock::AdvanceNs(spacing);
  manager_->RunPass();
  ASSERT_EQ(Documents().size(), 2u);
  EXPECT_EQ(Listed(Documents()[1]).at(1), "v3");
}

// An expensive list is built at the end of the pass that owes it and sent at
// the start of the next, before that pass's messages; the file gets it too.
TEST_F(PublishSchedule, ExpensiveListIsSentAtTheStartOfTheNextPass) {
  Fakes().script.fd = pipe_.fd();
  AddDevices({1});
  Fakes().script.onWriteConfig = [](FakeDevice&) { Clock::AdvanceNs(ipManager::kSplitPublishNs); };
  Fakes().script.changing = {1};
  Fakes().script.onHandle = [](FakeDevice& d) { d.address = "first"; };
  manager_->RunPass();  // costly list sent whole: the first measure of its cost
  ASSERT_EQ(Documents().size(), 1u);
  host_.Clear();

  // Past the spacing, a change: built now, not yet sent.
  Clock::AdvanceNs(ipManager::kMaxPublishSpacingNs);
  Fakes().script.onHandle = [](FakeDevice& d) { d.address = "second"; };
  manager_->RunPass();
  EXPECT_TRUE(Documents().empty());

  Fakes().script.changing.clear();
  Fakes().script.onHandle = nullptr;
  Post(kMsgWrite, "raw", 0x00290100);
  CloseAfterTicks(3);
  manager_->RunLoop();
  const std::vector<CapturedRecord> records = host_.Records();
  std::vector<uint64_t> kinds;
  for (const CapturedRecord& r : records)
    if (r.kind() == kRecordConfig || r.kind() == kRecordRelease) kinds.push_back(r.kind());
  EXPECT_EQ(kinds, (std::vector<uint64_t>{kRecordConfig, kRecordRelease}));
  ASSERT_EQ(Documents().size(), 1u);
  EXPECT_EQ(Listed(Documents()[0]).at(1), "second");
  EXPECT_NE(ReadWholeFile(settings_).find("ipAddress=\"second\""), std::string::npos);
}

// A list still owed when Close comes is sent and saved before Read returns.
TEST_F(PublishSchedule, OwedListGoesOutBeforeReadReturns) {
  Fakes().script.fd = pipe_.fd();
  AddDevices({1});
  Fakes().script.changing = {1};
  Fakes().script.onHandle = [](FakeDevice& d) {
    Clock::AdvanceNs(ipManager::kPublishDeferNs);
    d.address = "last";
  };
  CloseAfterTicks(1);
  manager_->RunLoop();
  ASSERT_EQ(Documents().size(), 1u);
  EXPECT_EQ(Listed(Documents()[0]).at(1), "last");
  EXPECT_NE(ReadWholeFile(settings_).find("ipAddress=\"last\""), std::string::npos);
}

// Every device that wants to open gets its open, at most kOpensPerPass per
// pass and fewer once the opens have taken kWorkNs; a pass that put opens off
// is followed without a wait (here, without the 1-second nap of a pass with
// nothing to wait on).
TEST_F(PublishSchedule, EveryDeviceGetsItsOpenOverPassesWithoutWaiting) {
  const struct {
    const char* what;
    int64_t costNs;  // one open
    int perPass;
  } cases[] = {
      {"cheap opens: the count bounds", 0, PassBudget::kOpensPerPass},
      {"1 ms opens: the work span bounds", kMs, static_cast<int>(PassBudget::kWorkNs / kMs)},
      {"slow opens: the few of every pass", 20 * kMs, PassBudget::kAlwaysPerPass},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fakes() = FakeLog();
    manager_.reset(new ipManager);
    Clock::Freeze(kStart);
    Fakes().script.fd = -1;
    std::vector<int> numbers;
    for (int n = 1; n <= 80; ++n) numbers.push_back(n);
    std::string text = "<Nexo Delta=\"1\"><Devices ID=\"2686976\">";
    for (int n : numbers) text += "<Device Number=\"" + std::to_string(n) + "\" ipAddress=\"h\" />";
    TiXmlDocument document;
    document.Parse((text + "</Devices></Nexo>").c_str());
    manager_->ApplyConfig(document, false);

    std::set<uint32_t> opened;
    int openedThisPass = 0;
    const int64_t cost = c.costNs;
    Fakes().script.onFill = [&](FakeDevice& d) {
      if (opened.count(d.number) == 0 && PassBudget::TakeOpen()) {
        opened.insert(d.number);
        ++openedThisPass;
        Clock::AdvanceNs(cost);
      }
    };
    const int expectedPasses = (80 + c.perPass - 1) / c.perPass;
    for (int pass = 1; pass <= expectedPasses; ++pass) {
      openedThisPass = 0;
      const int64_t before = Clock::NowMs();
      manager_->RunPass();
      EXPECT_EQ(openedThisPass, std::min(c.perPass, 80 - (pass - 1) * c.perPass)) << "pass " << pass;
      const bool putOff = opened.size() < 80;
      // Only the open costs moved the clock when the pass did not nap.
      EXPECT_EQ(Clock::NowMs() - before < 1000, putOff) << "pass " << pass;
    }
    EXPECT_EQ(opened.size(), 80u);
  }
}

}  // namespace
