// FdSet and SelectSets: select(2) semantics over poll(2), for descriptors
// far above FD_SETSIZE as for low ones.
#include "net/fd_sets.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace {

TEST(FdSet, HoldsAnyDescriptorAndIgnoresNegativeOnes) {
  FdSet set;
  EXPECT_TRUE(set.Empty());
  // The pairs 63 and 64, and 1023 and 1024, lie on either side of a 64-bit word boundary. Together
  // with the neighbours probed below, they would reveal a bit stored in the wrong word or place.
  const std::vector<int> fds = {0, 63, 64, 1023, 1024, 4000};
  for (int fd : fds) set.Set(fd);
  set.Set(-1);
  for (int fd : fds) EXPECT_TRUE(set.IsSet(fd)) << fd;
  for (int fd : {1, 62, 65, 1025, 3999, 4001, 100000, -1}) EXPECT_FALSE(set.IsSet(fd)) << fd;
  set.Clear(64);
  set.Clear(100000);  // beyond the storage: nothing to clear
  set.Clear(-5);
  EXPECT_FALSE(set.IsSet(64));
  EXPECT_TRUE(set.IsSet(63));
  EXPECT_TRUE(set.IsSet(1024));
  EXPECT_FALSE(set.Empty());
  set.Zero();
  EXPECT_TRUE(set.Empty());
  for (int fd : fds) EXPECT_FALSE(set.IsSet(fd)) << fd;
}

class SelectSetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, a_), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, b_), 0);
  }
  void TearDown() override {
    for (int fd : {a_[0], a_[1], b_[0], b_[1]})
      if (fd >= 0) close(fd);
  }
  // A value of -1 marks an end that is not open. A test that closes an end itself writes -1 back,
  // so that TearDown does not close the same number twice.
  int a_[2] = {-1, -1};
  int b_[2] = {-1, -1};
};

TEST_F(SelectSetsTest, LeavesOnlyWhatIsReadyInEachSet) {
  ASSERT_EQ(write(a_[1], "x", 1), 1);
  FdSet r, w, e;
  r.Set(a_[0]);   // readable
  r.Set(b_[0]);   // not readable
  w.Set(b_[0]);   // writable
  e.Set(a_[0]);   // no out-of-band data
  int count = std::max(a_[0], b_[0]) + 1;
  // The two are a_[0] for reading and b_[0] for writing. b_[0] was also asked about for reading,
  // but adds nothing there.
  EXPECT_EQ(SelectSets(count, &r, &w, &e, 1000), 2);
  EXPECT_TRUE(r.IsSet(a_[0]));
  EXPECT_FALSE(r.IsSet(b_[0]));
  EXPECT_TRUE(w.IsSet(b_[0]));
  EXPECT_FALSE(w.IsSet(a_[0]));  // not asked for
  EXPECT_TRUE(e.Empty());
}

TEST_F(SelectSetsTest, TimeoutEmptiesTheSets) {
  FdSet r, w, e;
  r.Set(a_[0]);
  r.Set(b_[0]);
  EXPECT_EQ(SelectSets(std::max(a_[0], b_[0]) + 1, &r, &w, &e, 20), 0);
  EXPECT_TRUE(r.Empty());
}

TEST_F(SelectSetsTest, DescriptorsAtOrAboveTheCountAreNotWaitedOn) {
  ASSERT_EQ(write(a_[1], "x", 1), 1);
  FdSet r;
  r.Set(a_[0]);
  // As with select, the count is one past the highest descriptor considered, so a_[0] itself lies
  // just outside. Though it has data, the call runs into its timeout, and its bit is dropped.
  EXPECT_EQ(SelectSets(a_[0], &r, nullptr, nullptr, 20), 0);
  EXPECT_FALSE(r.IsSet(a_[0]));
}

TEST_F(SelectSetsTest, HungUpPeerIsReadableSoTheOwnerSeesTheEnd) {
  close(a_[1]);
  a_[1] = -1;
  FdSet r;
  r.Set(a_[0]);
  // poll reports a hang-up as an event of its own, while select counts it as readable. The owner
  // can then read and get the 0 that means end of stream.
  EXPECT_EQ(SelectSets(a_[0] + 1, &r, nullptr, nullptr, 1000), 1);
  EXPECT_TRUE(r.IsSet(a_[0]));
  char c;
  EXPECT_EQ(read(a_[0], &c, 1), 0);
}

TEST_F(SelectSetsTest, ClosedDescriptorIsLeftOutAndNamed) {
  // Nothing opens a descriptor between this close and the wait, so the number stays unused.
  int stale = b_[0];
  close(b_[0]);
  b_[0] = -1;
  ASSERT_EQ(write(a_[1], "x", 1), 1);
  FdSet r, w, e;
  r.Set(stale);
  w.Set(stale);
  e.Set(stale);
  r.Set(a_[0]);  // a healthy neighbour is still judged on its own
  std::vector<int> notOpen;
  // select itself would fail the whole call with EBADF. Here the result counts the healthy
  // descriptor alone, and the stale one is named once although it is in three sets.
  EXPECT_EQ(SelectSets(std::max(stale, a_[0]) + 1, &r, &w, &e, 1000, &notOpen), 1);
  EXPECT_EQ(notOpen, std::vector<int>{stale});
  EXPECT_FALSE(r.IsSet(stale) || w.IsSet(stale) || e.IsSet(stale));
  EXPECT_TRUE(r.IsSet(a_[0]));
}

// FD_SET on these would write past an fd_set; here they are ordinary.
TEST_F(SelectSetsTest, DescriptorsFarAboveFdSetSizeWork) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const int high = 4000;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= static_cast<rlim_t>(high) + 2)
    GTEST_SKIP() << "descriptor hard limit " << limit.rlim_max;
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  ASSERT_EQ(dup2(a_[0], high), high);
  ASSERT_EQ(dup2(b_[0], 1500), 1500);
  ASSERT_EQ(write(a_[1], "x", 1), 1);

  FdSet r, w, e;
  r.Set(high);
  r.Set(1500);
  w.Set(1500);
  e.Set(high);
  // The two are 4000 for reading and 1500 for writing.
  EXPECT_EQ(SelectSets(high + 1, &r, &w, &e, 1000), 2);
  EXPECT_TRUE(r.IsSet(high));
  EXPECT_FALSE(r.IsSet(1500));
  EXPECT_TRUE(w.IsSet(1500));
  EXPECT_FALSE(e.IsSet(high));
  // Only the copies are closed here, before the soft limit goes back down; the originals are left
  // to TearDown.
  close(high);
  close(1500);
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace
